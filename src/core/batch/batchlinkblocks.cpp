#include "core/batch/batchlinkblocks.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/verdict.h"
#include "core/batch/batch.h"
#include "core/batch/batchfiledone.h"
#include "core/batch/batchvariables.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

#include <memory>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace batchlink {

const QString METADATA_OPTION = QStringLiteral("metadata");
const QString STORE_ERROR_OPTION = QStringLiteral("error");
const QString LINK_DATA_ID_OPTION = QStringLiteral("data_id");
const QString LINK_ERROR_OPTION = QStringLiteral("error");
const QString FILE_ALLOWED_OPTION = QStringLiteral("file_allowed");
const QString FILE_VERDICT_OPTION = QStringLiteral("file_verdict");

// The client's metadata is kept to this many characters.
constexpr int MAX_METADATA_LENGTH = 1024;

// Text that may be empty: an empty batch id means no batch.
constexpr workflow::BlockOption::Types TEXT_OR_EMPTY =
    workflow::BlockOption::String | workflow::BlockOption::ConvertibleToString;

// What the shared cache's link answers for a batch that is missing or closed.
constexpr int NOT_OPEN_SHARED_BATCH = 0;

void declareLinkOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(LINK_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(BATCH_ID_OPTION, BlockOption::Required, BlockOption::Reference, TEXT_OR_EMPTY);
}

// Links the file of the block's "data_id" to its "batch_id" with link
// (true: linked) and leaves the variables the link blocks' header tells;
// logs refusals under the log id. Always true.
template<typename Link>
bool linkFile(workflow::BaseWorkflowBlock& block, workflow::WorkflowContext& context, quint64 logId, Link link)
{
    const QString dataId = block.getBlockOptionValue(LINK_DATA_ID_OPTION).toString();
    const QString batchId = block.getBlockOptionValue(BATCH_ID_OPTION).toString();
    if (batchId.isEmpty())
        return true;
    if (link(batchId)) {
        context.insert(block.getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), true);
        return true;
    }
    TESK_LOG(Log::INFO, logId, workflowLogCategory(), QStringLiteral("Batch closed during file upload"),
             Log::createLogParameter(QStringLiteral("batch_id"), batchId),
             Log::createLogParameter(QStringLiteral("data_id"), dataId));
    if (auto* scanDb = optionalService<ScanDb>(context))
        scanDb->removePendingDataId(dataId);
    context.insert(BATCH_ALREADY_CLOSED_VARIABLE, true);
    return true;
}

} // namespace batchlink

StoreBatchInCacheDbBlock::StoreBatchInCacheDbBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(batchlink::METADATA_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(USE_CUSTOM_ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    // An empty template is allowed and means the default set.
    addBlockOption(ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, batchlink::TEXT_OR_EMPTY);
    workflow::declareVariableName(*this, batchlink::STORE_ERROR_OPTION, BlockOption::Optional);
}

StoreBatchInCacheDbBlock::~StoreBatchInCacheDbBlock() = default;

bool StoreBatchInCacheDbBlock::run()
{
    using namespace batchlink;
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString metadata = getBlockOptionValue(METADATA_OPTION).toString();

    ScanRequest batch;
    batch.requestType = BATCH_REQUEST_TYPE;
    batch.dataId = variables.value(BATCH_ID_VARIABLE).toString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    batch.receiveDataTimestamp = now;
    batch.uploadTimestamp = quint64(now);
    batch.source = workflow::requestSource(m_context);
    batch.rule = variables.value(RULE_NAME_VARIABLE).toString();
    // The request record keeps rule ids in 32 bits.
    batch.ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    batch.userAgent = variables.value(WORKFLOW_USER_AGENT_VARIABLE).toString();
    batch.userId = variables.value(USER_ID_VARIABLE).toUInt();
    batch.userData =
        QString::fromUtf8(QByteArray::fromPercentEncoding(metadata.left(MAX_METADATA_LENGTH).toUtf8()));
    // A text column cannot hold it, and a client's bad input is no store failure.
    if (batch.userData.contains(QChar(0))) {
        m_context.insert(getBlockOptionValue(STORE_ERROR_OPTION).toString(), batcherror::INVALID_METADATA);
        return false;
    }

    const QVariantMap optionValues = variables.value(WORKFLOW_OPTION_VALUES_VARIABLE).toMap();
    const QString switchName = getBlockOptionValue(USE_CUSTOM_ALLOWED_RESULTS_OPTION).toString();
    batch.allowedResults = allowedVerdicts(optionValues.value(switchName).toBool(),
                                           getBlockOptionValue(ALLOWED_RESULTS_OPTION).toString(), optionValues);

    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    QString error;
    scanDb->insertBatchRequest(error, batch);
    if (!error.isEmpty()) {
        TESK_LOG(Log::WARNING, 2384, workflowLogCategory(), QStringLiteral("ScanDb insert batch error"),
                 Log::createLogParameter(QStringLiteral("reason"), error),
                 Log::createLogParameter(QStringLiteral("batchId"), batch.dataId));
        // The copy the refused store cached has no row behind it (request id
        // 0); a batch cached under the id before is left alone.
        const std::unique_ptr<ScanRequest> cached = scanDb->getScanBatch(batch.dataId);
        if (cached && cached->requestId == 0)
            scanDb->removePendingDataId(batch.dataId);
        return false;
    }
    // Registered only once its row exists: a file linked to it can be
    // reported, closed and read back.
    Batch::cacheBatch(batch.dataId, Verdict::InProgress);
    scanDb->insertScanWorkflow(batch.dataId, variables.value(WORKFLOW_NAME_VARIABLE).toString());
    scanDb->setStartTime(batch.dataId, quint64(QDateTime::currentMSecsSinceEpoch()));
    return true;
}

LinkLocalFileToBatchBlock::LinkLocalFileToBatchBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    batchlink::declareLinkOptions(*this);
    workflow::declareVariableName(*this, batchlink::LINK_ERROR_OPTION);
    workflow::declareVariableName(*this);
}

LinkLocalFileToBatchBlock::~LinkLocalFileToBatchBlock() = default;

bool LinkLocalFileToBatchBlock::run()
{
    // Declared and read for the definitions that give it; nothing is written there.
    getBlockOptionValue(batchlink::LINK_ERROR_OPTION);
    return batchlink::linkFile(*this, m_context, 3611, [](const QString& batchId) {
        return Batch::fileLinkToBatch(batchId) != Batch::NOT_REGISTERED;
    });
}

LinkFileToSharedBatchBlock::LinkFileToSharedBatchBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    batchlink::declareLinkOptions(*this);
    workflow::declareVariableName(*this);
}

LinkFileToSharedBatchBlock::~LinkFileToSharedBatchBlock() = default;

bool LinkFileToSharedBatchBlock::run()
{
    return batchlink::linkFile(*this, m_context, 5117, [this](const QString& batchId) {
        // Without the client the link fails as a failed call does: counted as
        // linked, so that the file's report is counted too.
        RedisManager* cache = requiredService<RedisManager>(blockName());
        return !cache || cache->fileLinkToBatch(batchId) != batchlink::NOT_OPEN_SHARED_BATCH;
    });
}

SetFileDoneInBatchBlock::SetFileDoneInBatchBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(BATCH_ID_OPTION, BlockOption::Required, BlockOption::Reference, batchlink::TEXT_OR_EMPTY);
    // Literals too, so that a definition can report a file whose run left no
    // verdict as failed and blocked.
    addBlockOption(batchlink::FILE_ALLOWED_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Literal,
                   BlockOption::Bool);
    addBlockOption(batchlink::FILE_VERDICT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Literal,
                   BlockOption::Number);
}

SetFileDoneInBatchBlock::~SetFileDoneInBatchBlock() = default;

bool SetFileDoneInBatchBlock::run()
{
    using namespace batchlink;
    const QString batchId = getBlockOptionValue(BATCH_ID_OPTION).toString();
    const bool blocked = !getBlockOptionValue(FILE_ALLOWED_OPTION).toBool();
    const Verdict verdict = Verdict(quint16(getBlockOptionValue(FILE_VERDICT_OPTION).toInt()));
    countFileDoneInBatch(m_context.m_services, batchId, verdict, blocked);
    return true;
}

} // namespace tesk::core
