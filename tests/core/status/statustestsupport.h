#pragma once

// Engine statuses in the form our engine-kernel module reports them, and a
// listener that records what it is told.

#include "common/extension/ekmwire.h"
#include "core/status/corestatuslistener.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <mutex>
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
