#include "core/sharedcache/redismanager.h"
#include "core/sharedcache/redismanagerinternal.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/batch/batch.h"
#include "core/logcategory.h"
#include "core/status/partconnection.h"

namespace tesk::core {

namespace {

namespace key = cshrd::key;
namespace mid = cshrd::mid;

const QString CSHRD_MODULE = cshrd::moduleName();
const QString CSHRD_KEY_KEY = key::key();
const QString CSHRD_KEY_VALUE = key::value();
const QString CSHRD_KEY_KEYS = key::keys();
const QString CSHRD_KEY_ARGS = key::args();
const QString CSHRD_KEY_FIELDS = key::fields();
const QString CSHRD_KEY_REQUEST = QStringLiteral("request");
const QString CSHRD_KEY_STATIC = cshrd::field::requestStatic();
const QString CSHRD_KEY_FILE_ID = QStringLiteral("file_id");
const QString CSHRD_KEY_RESULTS = key::results();

// Members of the cached JSON objects and keys the callers' maps receive.
const QString REQUEST_SOURCE = QStringLiteral("source");
const QString BATCH_REQUEST_ID = cshrd::field::requestId();
const QString BATCH_INSTANCE_ID = QStringLiteral("instance_id");
// Names of the log parameters.
const QString CACHE_ERROR_PARAMETER = QStringLiteral("error");
const QString CACHE_DATA_ID_PARAMETER = QStringLiteral("data_id");

// The script answers a link to an open batch as the in-process table does.
static_assert(cshrd::script::LinkedToBatch == Batch::DONE);

constexpr int PRE_CACHED_FIELDS = 3;

// The shared cache's outages: found, ended.
constexpr PartConnection::LogIds CACHE_LOG_IDS{9308, 9309};

QString serverOf(const QVariantMap& configuration)
{
    return QStringLiteral("%1:%2").arg(configuration.value(cshrd::setting::host()).toString(),
                                       configuration.value(cshrd::setting::port()).toString());
}

int scriptResultOf(const QVariantMap& output)
{
    return output.value(CSHRD_KEY_RESULTS).toInt();
}

void logScriptFailure(int id, const QString& message, const QString& error)
{
    TESK_LOG(Log::ERROR, id, cachingLogCategory(), message, Log::createLogParameter(CACHE_ERROR_PARAMETER, error));
}

void logBatchFailure(int id, const QString& message, const QString& batchId)
{
    TESK_LOG(Log::ERROR, id, cachingLogCategory(), message, Log::createLogParameter(CACHE_DATA_ID_PARAMETER, batchId));
}

QString batchKey(const QString& batchId)
{
    return cshrd::field::batchKeyPrefix() + batchId;
}

QVariant scriptFlag(bool value)
{
    return value ? 1 : 0;
}

} // namespace

namespace Internal {

bool invokeFunction(tesk::Extension::ExtensionManager* manager, quint16 methodId, QVariantMap&& input,
                    QVariantMap& output, QString& error)
{
    try {
        if (!manager)
            return false;
        QVariantMap answer;
        manager->invoke({{key::module(), CSHRD_MODULE}, {key::mid(), int(methodId)}, {key::input(), std::move(input)}},
                        answer);
        output = answer.value(key::output()).toMap();
        error = output.value(key::error()).toString();
        const int rc = answer.value(key::rc(), 0).toInt();
        if (rc < 0) {
            error = answer.value(key::error()).toString();
            output.insert(QStringLiteral("error_rc"), rc);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Internal

RedisManager::RedisManager(const QVariantMap& configuration)
    : m_configuration(configuration)
    , m_connection(std::make_unique<PartConnection>(QStringLiteral("shared cache"), serverOf(configuration),
                                                    cachingLogCategory(), CACHE_LOG_IDS))
{
}

RedisManager::~RedisManager() = default;

void RedisManager::init(tesk::Extension::ExtensionManager* extensionManager)
{
    m_extensionManager = extensionManager;
}

QVariantMap RedisManager::getInitConfig() const
{
    return m_configuration;
}

bool RedisManager::checkConnection() const
{
    // Before init() nothing is known yet: no outage to log.
    if (!m_extensionManager)
        return false;
    QVariantMap output;
    QString error;
    const bool answered = Internal::invokeFunction(m_extensionManager, mid::ConnectionState, {}, output, error);
    // The helper gives no text when the manager threw.
    if (!answered && error.isEmpty())
        error = QStringLiteral("the module \"%1\" did not answer").arg(CSHRD_MODULE);
    return m_connection->recordAnswer(answered, output, key::connected(), error);
}

QStringList RedisManager::getCachingValues(const QString& key, QStringList&& fields)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::GetFields,
                                  {{CSHRD_KEY_KEY, key}, {CSHRD_KEY_FIELDS, std::move(fields)}}, output, error)) {
        TESK_LOG(Log::ERROR, 5084, cachingLogCategory(), QStringLiteral("Error occur while getting cached values"),
                 Log::createLogParameter(CACHE_ERROR_PARAMETER, error));
        return {};
    }
    QStringList values;
    for (const QVariant& value : output.value(CSHRD_KEY_RESULTS).toList())
        values.append(value.toString());
    return values;
}

bool RedisManager::insertCachingValues(const QString& key, QVariantMap&& values)
{
    QVariantMap output;
    QString error;
    return Internal::invokeFunction(m_extensionManager, mid::SetFields,
                                    {{CSHRD_KEY_KEY, key}, {CSHRD_KEY_VALUE, std::move(values)}}, output, error);
}

bool RedisManager::removeCachingKey(const QString& key)
{
    QVariantMap output;
    QString error;
    return Internal::invokeFunction(m_extensionManager, mid::DeleteKeys, {{CSHRD_KEY_KEYS, QStringList{key}}}, output,
                                    error);
}

int RedisManager::getPreCachingValues(const QString& dataId, QVariantMap& request, QVariantMap& extras)
{
    QVariantMap output;
    QString error;
    const QStringList fields{CSHRD_KEY_REQUEST, CSHRD_KEY_STATIC, CSHRD_KEY_FILE_ID};
    if (!Internal::invokeFunction(m_extensionManager, mid::GetFields, {{CSHRD_KEY_KEY, dataId}, {CSHRD_KEY_FIELDS, fields}},
                                  output, error)) {
        TESK_LOG(Log::WARNING, 4963, cachingLogCategory(),
                 QStringLiteral("Failed to get cached value from caching server"),
                 Log::createLogParameter(CACHE_DATA_ID_PARAMETER, dataId), Log::createLogParameter(CACHE_ERROR_PARAMETER, error));
        return 1;
    }
    const QVariantList values = output.value(CSHRD_KEY_RESULTS).toList();
    if (values.size() < PRE_CACHED_FIELDS || values[2].toString().isEmpty()) {
        TESK_LOG(Log::WARNING, 4964, cachingLogCategory(), QStringLiteral("No cached results found"),
                 Log::createLogParameter(CACHE_DATA_ID_PARAMETER, dataId));
        return 2;
    }
    request = jsonToMap(values[0].toString());
    extras.insert(REQUEST_SOURCE, jsonToMap(values[1].toString()).value(REQUEST_SOURCE).toString());
    extras.insert(CSHRD_KEY_FILE_ID, values[2].toString());
    return 0;
}

std::pair<quint64, qint64> RedisManager::getBatchRequestIdAndInstanceId(const QString& batchId)
{
    const QStringList values = getCachingValues(batchId, {CSHRD_KEY_STATIC});
    if (values.isEmpty()) {
        TESK_LOG(Log::WARNING, 5090, cachingLogCategory(), QStringLiteral("No batch request id found"),
                 Log::createLogParameter(CACHE_DATA_ID_PARAMETER, batchId));
        return {0, -1};
    }
    const QVariantMap batch = jsonToMap(values.first());
    return {batch.value(BATCH_REQUEST_ID, 0).toULongLong(), batch.value(BATCH_INSTANCE_ID, -1).toLongLong()};
}

bool RedisManager::checkArchiveExceedNumberOrSize(const QString& rootDataId, const quint64& files, const quint64& bytes,
                                                  const quint64& maxFiles, const quint64& maxBytes, int& result)
{
    QVariantMap output;
    QString error;
    const QVariantList args{qulonglong(files),    qulonglong(bytes), qulonglong(maxFiles), qulonglong(maxBytes),
                            int(EXTRACT_EXCEED_MAX_NUMBER), int(EXTRACT_EXCEED_MAX_SIZE)};
    if (!Internal::invokeFunction(m_extensionManager, mid::CheckArchiveLimits,
                                  {{CSHRD_KEY_KEYS, QStringList{rootDataId}}, {CSHRD_KEY_ARGS, args}}, output, error)) {
        logScriptFailure(5085, QStringLiteral("Error occur while checking archive exceed number or size"), error);
        result = EXTRACT_FAILED;
        return true;
    }
    const int code = scriptResultOf(output);
    if (code != EXTRACT_EXCEED_MAX_NUMBER && code != EXTRACT_EXCEED_MAX_SIZE)
        return false;
    result = code;
    return true;
}

void RedisManager::updateExtractedFilesAndSize(const QString& rootDataId, const QString& parentDataId,
                                               const quint64& size, bool isDirectory)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::AddExtractedFile,
                                  {{CSHRD_KEY_KEYS, QStringList{rootDataId, parentDataId}},
                                   {CSHRD_KEY_ARGS, QVariantList{qulonglong(size), scriptFlag(isDirectory)}}},
                                  output, error))
        logScriptFailure(5086, QStringLiteral("Error occur while updating extracted files and size"), error);
}

void RedisManager::finallizeDistributeExtractedRequest(const QString& dataId, QVariantList&& values)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::FoldExtractedFile,
                                  {{CSHRD_KEY_KEYS, QStringList{dataId}}, {CSHRD_KEY_ARGS, std::move(values)}}, output,
                                  error))
        logScriptFailure(5087, QStringLiteral("Error occur while finalizing distribute extracted request"), error);
}

RedisManager::ChildrenCompletion RedisManager::checkAllChildExtractedFilesCompleted(const QString& dataId)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::ChildrenCompleted,
                                  {{CSHRD_KEY_KEYS, QStringList{dataId}}, {CSHRD_KEY_ARGS, QVariantList()}}, output,
                                  error)) {
        logScriptFailure(5088, QStringLiteral("Error occur while checking extraction complete"), error);
        return ChildrenCompletion::Unknown;
    }
    // Below 0: the cache holds no record of the archive (lost in a restart).
    const int result = scriptResultOf(output);
    if (result < 0)
        return ChildrenCompletion::Lost;
    return result != 0 ? ChildrenCompletion::Completed : ChildrenCompletion::Pending;
}

void RedisManager::updateExtractedFileDetails(const QString& dataId, const int& result, int priority)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::KeepExtractionDetails,
                                  {{CSHRD_KEY_KEYS, QStringList{dataId}}, {CSHRD_KEY_ARGS, QVariantList{result, priority}}},
                                  output, error))
        logScriptFailure(5089, QStringLiteral("Error occur while updating extracted file details"), error);
}

int RedisManager::fileLinkToBatch(const QString& batchId)
{
    QVariantMap output;
    QString error;
    if (!Internal::invokeFunction(m_extensionManager, mid::LinkToBatch, {{CSHRD_KEY_KEYS, QStringList{batchKey(batchId)}}},
                                  output, error)) {
        logBatchFailure(5091, QStringLiteral("Error occur while linking file to batch"), batchId);
        return 1;
    }
    return scriptResultOf(output);
}

std::optional<int> RedisManager::fileDoneInBatch(const QString& batchId, Verdict verdict, bool blocked)
{
    QVariantMap output;
    QString error;
    const QVariantList args{int(verdict), verdictToPriority(verdict), scriptFlag(blocked)};
    if (!Internal::invokeFunction(m_extensionManager, mid::FileDoneInBatch,
                                  {{CSHRD_KEY_KEYS, QStringList{batchKey(batchId)}}, {CSHRD_KEY_ARGS, args}}, output,
                                  error)) {
        logBatchFailure(5092, QStringLiteral("Error occur while finalizing file in batch"), batchId);
        return std::nullopt;
    }
    return scriptResultOf(output);
}

} // namespace tesk::core
