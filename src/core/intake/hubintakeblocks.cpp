#include "core/intake/hubintakeblocks.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/intake/filevariables.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

#include <memory>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace hubintake {

using workflow::BlockOption;

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString IS_SKIP_HASH_OPTION = QStringLiteral("is_skip_hash");
const QString CACHE_FAILED_ERROR_OPTION = QStringLiteral("cache_failed_error");
const QString NOT_FOUND_ERROR_OPTION = QStringLiteral("not_found_error");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString METADATA_OPTION = QStringLiteral("metadata");

const QString DATA_ID_PARAMETER = QStringLiteral("data_id");
const QString MESSAGE_FINISHED_VARIABLE = QStringLiteral("message.finished");
const QString ALLOWED_VARIABLE = QStringLiteral("allowed");
const QString HEADER_VARIABLE_TEMPLATE = QStringLiteral("rest.header.%1");
const QString BATCH_HEADER_VARIABLE = HEADER_VARIABLE_TEMPLATE.arg(QStringLiteral("batch"));
// The headers that have their own place in a request and stay out of "headers".
const QStringList SEPARATE_HEADERS{QStringLiteral("batch"), QStringLiteral("filename"), QStringLiteral("callbackurl"),
                                   QStringLiteral("sanitizedurl")};

const QString BATCHED_ORIGIN = QStringLiteral("batched");
const QString EMPTY_METADATA = QStringLiteral("{}");

// getPreCachingValues() answers.
constexpr int CACHE_FOUND = 0;
constexpr int CACHE_NOT_FOUND = 2;

void declareReference(workflow::BaseWorkflowBlock& block, const QString& name, BlockOption::Ordinality ordinality,
                      BlockOption::Types type)
{
    block.addBlockOption(name, ordinality, BlockOption::Reference, type);
}

void declareLiteral(workflow::BaseWorkflowBlock& block, const QString& name)
{
    block.addBlockOption(name, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

quint64 nowMs()
{
    return quint64(QDateTime::currentMSecsSinceEpoch());
}

} // namespace hubintake

GetRequestHeadersFromRedisBlock::GetRequestHeadersFromRedisBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    hubintake::declareReference(*this, hubintake::DATA_ID_OPTION, BlockOption::Required, BlockOption::String);
    hubintake::declareLiteral(*this, workflow::OUTPUT_OPTION);
    hubintake::declareLiteral(*this, hubintake::CACHE_FAILED_ERROR_OPTION);
    hubintake::declareLiteral(*this, hubintake::NOT_FOUND_ERROR_OPTION);
}

GetRequestHeadersFromRedisBlock::~GetRequestHeadersFromRedisBlock() = default;

bool GetRequestHeadersFromRedisBlock::run()
{
    const QString dataId = getBlockOptionValue(hubintake::DATA_ID_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString cacheFailed = getBlockOptionValue(hubintake::CACHE_FAILED_ERROR_OPTION).toString();
    const QString notFound = getBlockOptionValue(hubintake::NOT_FOUND_ERROR_OPTION).toString();

    QVariantMap headers;
    QVariantMap values;
    // Without the client the cache cannot be read: the workflow learns it as such.
    auto* cache = requiredService<RedisManager>(blockName());
    const int result = cache ? cache->getPreCachingValues(dataId, headers, values) : -1;
    if (result == hubintake::CACHE_FOUND) {
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            m_context.insert(hubintake::HEADER_VARIABLE_TEMPLATE.arg(it.key()), it.value());
        for (const QString& name : hubintake::SEPARATE_HEADERS)
            headers.remove(name);
        m_context.insert(HEADERS_VARIABLE, headers);
        m_context.insert(values);
        return true;
    }
    if (result == hubintake::CACHE_NOT_FOUND) {
        TESK_LOG(Log::ERROR, 5079, workflowLogCategory(), QStringLiteral("Request not found"),
                 Log::createLogParameter(hubintake::DATA_ID_PARAMETER, dataId));
        m_context.insert(output, notFound);
        return true;
    }
    TESK_LOG(Log::ERROR, 5080, workflowLogCategory(), QStringLiteral("Failed to get cached values"),
             Log::createLogParameter(hubintake::DATA_ID_PARAMETER, dataId));
    m_context.insert(output, cacheFailed);
    return true;
}

GetAndUpdateRequestFromHubBlock::GetAndUpdateRequestFromHubBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    hubintake::declareReference(*this, hubintake::DATA_ID_OPTION, BlockOption::Required, BlockOption::String);
    hubintake::declareReference(*this, hubintake::IS_SKIP_HASH_OPTION, BlockOption::Optional,
                                BlockOption::String | BlockOption::ConvertibleToString);
}

GetAndUpdateRequestFromHubBlock::~GetAndUpdateRequestFromHubBlock() = default;

bool GetAndUpdateRequestFromHubBlock::run()
{
    const QString dataId = getBlockOptionValue(hubintake::DATA_ID_OPTION).toString();
    const QVariant skip = getBlockOptionValue(hubintake::IS_SKIP_HASH_OPTION);
    // Only a boolean decides: the text "true" of a header does not switch hashing off.
    const bool skipHash = skip.typeId() == QMetaType::Bool && skip.toBool();

    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(dataId);
    if (!request) {
        TESK_LOG(Log::WARNING, 4905, workflowLogCategory(), QStringLiteral("Scan request not found"),
                 Log::createLogParameter(hubintake::DATA_ID_PARAMETER, dataId));
        return false;
    }
    if (request->duration >= 0) {
        // Scanning it again would overwrite the kept result with one made
        // without the stored copy or the cached headers the first run used.
        TESK_LOG(Log::INFO, 9141, workflowLogCategory(),
                 QStringLiteral("Scan request already finished, only its message is settled"),
                 Log::createLogParameter(hubintake::DATA_ID_PARAMETER, dataId));
        m_context.insert(hubintake::MESSAGE_FINISHED_VARIABLE, true);
        m_context.insert(hubintake::ALLOWED_VARIABLE, !request->blocked);
        return true;
    }
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    request->rule = variables.value(RULE_NAME_VARIABLE).toString();
    request->userId = quint32(variables.value(USER_ID_VARIABLE).toULongLong());
    // The request record keeps rule ids in 32 bits.
    request->ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    request->startTime = hubintake::nowMs();
    request->isSkipHash = skipHash;

    m_context.insert(RECEIVE_DATA_TIMESTAMP_VARIABLE, quint64(request->receiveDataTimestamp));
    m_context.insert(UPLOAD_TIMESTAMP_VARIABLE, request->uploadTimestamp);
    m_context.insert(FILE_SIZE_VARIABLE, request->size);

    const auto batch = variables.constFind(hubintake::BATCH_HEADER_VARIABLE);
    if (batch != variables.cend()) {
        const QString batchId = batch->toString();
        auto* cache = requiredService<RedisManager>(blockName());
        // Without the client the batch is as unknown as one the cache does not hold.
        const auto [batchRequestId, batchInstanceId] =
            cache ? cache->getBatchRequestIdAndInstanceId(batchId) : std::pair<quint64, qint64>(0, -1);
        m_context.insert(BATCH_REQUEST_ID_VARIABLE, batchRequestId);
        m_context.insert(BATCH_INSTANCE_ID_VARIABLE, batchInstanceId);
    }

    if (request->isDistributeExtractedRequest) {
        m_context.insert(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION, true);
        m_context.insert(ROOT_DATA_ID, request->archiveRootDataId);
        m_context.insert(ROOT_FILE_NAME_VARIABLE, request->archiveRootFileName);
        m_context.insert(CURRENT_ARCHIVE_DEPTH, request->currentArchiveDepth);
        m_context.insert(THREAT_FOUND_VARIABLE, request->threatFound);
        m_context.insert(THREAT_ITEMS_VARIABLE, request->threatItems);
        m_context.insert(PARENT_ARCHIVE_DATA_ID, request->parentArchiveDataId);
        m_context.insert(PARENT_ARCHIVE_FILE_ID, request->parentArchiveFileId);
        m_context.insert(ENCRYPT_AFTER_SANITIZE_STRING, request->encryptAfterSanitize);
        m_context.insert(NOT_SUPPORT_SANITIZE_STRING, request->notSupportedSanitization);
        m_context.insert(PARENT_ARCHIVE_TYPE_VARIABLE, request->parentArchiveFileType);
    }

    QString error;
    const bool stored = scanDb->updateRequestFromHub(dataId, *request, error);
    if (!stored) {
        TESK_LOG(Log::WARNING, 4906, workflowLogCategory(), QStringLiteral("Failed to update request"),
                 Log::createLogParameter(hubintake::DATA_ID_PARAMETER, dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return stored;
}

FakeHubPreprocessBlock::FakeHubPreprocessBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    hubintake::declareReference(*this, hubintake::DATA_ID_OPTION, BlockOption::Required, BlockOption::String);
    hubintake::declareReference(*this, hubintake::FILE_ID_OPTION, BlockOption::Required, BlockOption::String);
    hubintake::declareReference(*this, BATCH_ID_OPTION, BlockOption::Optional, BlockOption::String);
    hubintake::declareReference(*this, hubintake::SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Bool);
    // An empty metadata header is as good as none.
    hubintake::declareReference(*this, hubintake::METADATA_OPTION, BlockOption::Optional,
                                BlockOption::String | BlockOption::ConvertibleToString);
    hubintake::declareReference(*this, CALLBACK_URL_OPTION, BlockOption::Optional, BlockOption::String);
    hubintake::declareReference(*this, SANITIZED_URL_OPTION, BlockOption::Optional, BlockOption::String);
}

FakeHubPreprocessBlock::~FakeHubPreprocessBlock() = default;

bool FakeHubPreprocessBlock::run()
{
    const QString dataId = getBlockOptionValue(hubintake::DATA_ID_OPTION).toString();
    const QString fileId = getBlockOptionValue(hubintake::FILE_ID_OPTION).toString();
    const QString batchId = getBlockOptionValue(BATCH_ID_OPTION).toString();
    const bool skipHash = getBlockOptionValue(hubintake::SKIP_HASH_OPTION).toBool();
    const QString metadata = getBlockOptionValue(hubintake::METADATA_OPTION).toString();

    ScanRequest request;
    request.dataId = dataId;
    request.requestType = batchId.isEmpty() ? REST_ORIGIN : hubintake::BATCHED_ORIGIN;
    const quint64 now = hubintake::nowMs();
    request.receiveDataTimestamp = qint64(now);
    request.uploadTimestamp = now;

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const auto hashTime = variables.constFind(HASH_TIME_VARIABLE);
    request.hashTime = hashTime == variables.cend() ? -1 : hashTime->toLongLong();
    request.rule = variables.value(RULE_NAME_VARIABLE).toString();
    // The request record keeps rule ids in 32 bits.
    request.ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    request.userAgent = variables.value(WORKFLOW_USER_AGENT_VARIABLE).toString();
    request.userId = quint32(variables.value(USER_ID_VARIABLE).toULongLong());
    request.metadata = metadata.isEmpty() ? hubintake::EMPTY_METADATA : metadata;
    request.isSkipHash = skipHash;
    request.callbackUrl = getBlockOptionValue(CALLBACK_URL_OPTION).toString();
    request.sanitizedCallbackUrl = getBlockOptionValue(SANITIZED_URL_OPTION).toString();

    QString error;
    if (auto* scanDb = requiredService<ScanDb>(blockName()))
        scanDb->insertScanRequest(error, request, true);
    else
        error = QStringLiteral("Cannot reach the scan database: the service is not registered");
    m_context.insert(FILE_ID_VARIABLE, fileId);
    if (error.isEmpty())
        return true;
    TESK_LOG(Log::WARNING, 4967, workflowLogCategory(),
             QStringLiteral("Failed to insert scan request in fake hub preprocess block"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

} // namespace tesk::core
