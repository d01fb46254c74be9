#pragma once

// Engine statuses in the form our engine-kernel module reports them, a
// manager that publishes to a real rule feature, and a listener that records
// what it is told.

#include "common/extension/ekmwire.h"
#include "core/status/corestatuslistener.h"
#include "core/status/corestatusmanager.h"
#include "users/rulefeature.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <mutex>
#include <string>
#include <utility>

namespace statustest {

inline QVariantMap engineStatus(quint32 type = 1, const QString& version = QStringLiteral("1.0"), bool active = true,
                                const QString& features = QString(),
                                const QString& databaseVersion = QStringLiteral("100"))
{
    using namespace tesk::ekm;
    QVariantMap status{
        {status::engineType(), type},
        {status::engineName(), QStringLiteral("Engine")},
        {status::engineVersion(), version},
        {status::databaseVersion(), databaseVersion},
        {status::definitionTime(), quint64(0)},
        {status::engineInterfaceVersion(), 1},
        {status::active(), active},
    };
    if (!features.isEmpty())
        status.insert(status::engineFeatures(), features);
    return status;
}

// The one-entry table an update of one engine carries.
inline QVariantMap table(const QString& engineId, const QVariantMap& status)
{
    return {{engineId, status}};
}

inline QJsonArray jsonArray(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

inline QJsonArray jsonArray(const QVariant& value)
{
    return QJsonArray::fromVariantList(value.toList());
}

inline std::string compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

// Raises or lowers the manager's scan-queue counter to the count.
inline void setQueued(tesk::core::CoreStatusManager& manager, quint32 count)
{
    while (manager.getScanQueueInformation() < count)
        manager.increaseScanQueue();
    while (manager.getScanQueueInformation() > count)
        manager.decreaseScanQueue();
}

// A manager that publishes to a real rule feature.
struct PublishingManager
{
    PublishingManager() { manager.setRuleFeature(&rules); }

    // Replaces every engine by these (id -> status).
    void report(const QVariantMap& engines) { manager.setEngineStatus(QString(), engines); }

    QJsonArray published(const char* key) const { return jsonArray(rules.getMappingValue(QString::fromLatin1(key))); }

    tesk::rest::RuleFeature rules{nullptr, nullptr};
    tesk::core::CoreStatusManager manager;
};

// Records "<name>:<topic>" of each call into a log shared by several listeners.
class RecordingListener : public tesk::core::CoreStatusListener
{
public:
    RecordingListener(QString name, QList<QString> topics, QStringList* log, std::mutex* logLock)
        : m_name(std::move(name))
        , m_topics(std::move(topics))
        , m_log(log)
        , m_logLock(logLock)
    {
    }

    void coreStatusNotify(const QString& topic) override
    {
        std::lock_guard locker(*m_logLock);
        m_log->append(m_name + QLatin1Char(':') + topic);
    }

    QList<QString> coreStatusRegisterFor() override
    {
        ++registerCalls;
        return m_topics;
    }

    int registerCalls = 0;

private:
    QString m_name;
    QList<QString> m_topics;
    QStringList* m_log;
    std::mutex* m_logLock;
};

} // namespace statustest
