#include "core/cloud/clouddb.h"

#include "core/logcategory.h"

#include "common/extension/ekmwire.h"
#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/util/jsonutils.h"

namespace tesk::core {

namespace {

QVariant instanceArgument(quint16 instanceId)
{
    return QVariant::fromValue(qint16(instanceId));
}

QVariantList firstRow(const QVariant& result)
{
    return result.toList().value(0).toList();
}

} // namespace

CloudDb::CloudDb()
    : tesk::sql::DbPrivate(pgdb_version::CLOUD_SCHEMA,
                           pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::CLOUD_SCHEMA))
{
}

CloudDb::~CloudDb() = default;

void CloudDb::init(tesk::Extension::ExtensionManager* extensionManager)
{
    tesk::sql::DbPrivate::init(extensionManager);
    cleanUpInProgressFile();
}

void CloudDb::cleanUpInProgressFile()
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("cloud.cleanUpInProgressFiles"),
                QVariantList{instanceArgument(getInstanceId()), CloudRequestState::NOT_ANALYZED}, result, error)) {
        TESK_LOG(Log::WARNING, 4066, cloudLogCategory(), QStringLiteral("Failed to cleanup in progress files"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
}

void CloudDb::insertRequest(const CloudRequest& request)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("cloud.insert"),
                QVariantList{instanceArgument(getInstanceId()), request.dataId, request.reserved, request.state,
                             QVariant::fromValue<qulonglong>(request.startTime), request.fileId},
                result, error)) {
        TESK_LOG(Log::WARNING, 3338, cloudLogCategory(), QStringLiteral("Error inserting new cloud request"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return;
    }
    Q_EMIT insertCloudRequest_signal(request.fileId);
}

bool CloudDb::updateRequestState(const QString& dataId, const QString& state)
{
    QVariant result;
    QString error;
    if (invoke(QStringLiteral("cloud.updateState"), QVariantList{instanceArgument(getInstanceId()), dataId, state},
               result, error))
        return true;
    TESK_LOG(Log::WARNING, 3346, cloudLogCategory(), QStringLiteral("Error updating cloud request state"),
             Log::createLogParameter(QStringLiteral("dataId"), dataId),
             Log::createLogParameter(QStringLiteral("reason"), error));
    return false;
}

bool CloudDb::finishRequest(const QString& dataId, const QString& state)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("cloud.updateState"), QVariantList{instanceArgument(getInstanceId()), dataId, state},
                result, error)) {
        TESK_LOG(Log::WARNING, 3347, cloudLogCategory(), QStringLiteral("Error finishing cloud request"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    }
    if (!result.toList().isEmpty())
        Q_EMIT finishCloudRequest_signal(firstRow(result).value(0).toString(), state);
    return true;
}

void CloudDb::updateResult(const QString& dataId, const QString& result)
{
    QVariant answer;
    QString error;
    if (!invoke(QStringLiteral("cloud.updateResult"), QVariantList{instanceArgument(getInstanceId()), dataId, result},
                answer, error)) {
        TESK_LOG(Log::WARNING, 3349, cloudLogCategory(), QStringLiteral("Error updating request's rule"),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
}

void CloudDb::setDetails(const QString& dataId, const CloudDetails& details)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("cloud.setDetails"),
                QVariantList{instanceArgument(getInstanceId()), dataId, details.cloudDataId, details.result,
                             details.engineId},
                result, error)) {
        TESK_LOG(Log::WARNING, 3352, cloudLogCategory(), QStringLiteral("Error inserting new cloud details"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
}

void CloudDb::linkCloud(const QString& fileId, const QString& dataId)
{
    QVariant result;
    QString error;
    // The data id goes first, as the command takes it.
    if (!invoke(QStringLiteral("cloud.linkToCloud"), QVariantList{instanceArgument(getInstanceId()), dataId, fileId},
                result, error, nullptr, true)) {
        TESK_LOG(Log::ERROR, 4308, quarantineLogCategory(), QStringLiteral("Error linking cloud process to item"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

bool CloudDb::getRequest(const QString& dataId, CloudRequest& request, short instanceId)
{
    const quint16 instance = instanceId == 0 ? getInstanceId() : quint16(instanceId);
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("cloud.getRequest"), QVariantList{instanceArgument(instance), dataId}, result, error)) {
        TESK_LOG(Log::WARNING, 3350, cloudLogCategory(), QStringLiteral("Error querying cloud request"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    }
    if (result.toList().isEmpty())
        return false;
    const QVariantList row = firstRow(result);
    request.dataId = row.value(0).toString();
    request.reserved = row.value(1).toString();
    request.state = row.value(2).toString();
    request.startTime = quint64(row.value(3).toLongLong());
    request.cloudDataId = row.value(4).toString();
    request.result = row.value(5).toString();
    request.engineId = row.value(6).toString();
    request.fileId = row.value(7).toString();
    return true;
}

bool CloudDb::validateResult(const std::string& result, QString* cloudDataId)
{
    const QVariantMap object = jsonToMap(QString::fromStdString(result));
    if (object.isEmpty())
        return false;
    const auto found = object.constFind(ekm::key::dataId());
    if (found == object.cend())
        return false;
    const QMetaType::Type type = QMetaType::Type(found->typeId());
    const bool usable = type == QMetaType::QString || type == QMetaType::Bool || type == QMetaType::Double
                        || type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::ULongLong;
    if (!usable)
        return false;
    if (cloudDataId)
        *cloudDataId = found->toString();
    return true;
}

void CloudDb::addToInProgressRequestList(const QString& dataId, const CloudRequestInProgress& entry)
{
    if (dataId.isEmpty())
        return;
    const QMutexLocker lock(&m_inProgressMutex);
    m_inProgress.insert(dataId, entry);
}

void CloudDb::removeFromInProgressRequestList(const QString& dataId)
{
    if (dataId.isEmpty())
        return;
    const QMutexLocker lock(&m_inProgressMutex);
    m_inProgress.remove(dataId);
}

CloudRequestInProgress CloudDb::getInProgressRequest(const QString& dataId)
{
    const QMutexLocker lock(&m_inProgressMutex);
    return m_inProgress.value(dataId);
}

QList<QString> CloudDb::getInProgressRequestDataIds()
{
    const QMutexLocker lock(&m_inProgressMutex);
    return m_inProgress.keys();
}

} // namespace tesk::core
