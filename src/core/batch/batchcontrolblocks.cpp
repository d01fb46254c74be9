#include "core/batch/batchcontrolblocks.h"

#include "common/foundation/log/logger.h"
#include "core/batch/batch.h"
#include "core/batch/batchvariables.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/webhook/batchwebhookblock.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <memory>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace batchcontrol {

const QString ERROR_OPTION = QStringLiteral("error");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString CLOSE_CALLBACK_URL_OPTION = QStringLiteral("callbackurl");
// What "CloseBatchCallback" answers under the batch id.
const QString CALLBACK_SET_ANSWER = QStringLiteral("Callback url set");
// The wording clients of the route already read.
const QString CALLBACK_ALREADY_SET_ANSWER = QStringLiteral("Callback url has already set");

enum class BatchEnd { Close, Cancel };

void declareSessionOption(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                         BlockOption::String);
}

void declareEndOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(BATCH_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(block, ERROR_OPTION);
    declareSessionOption(block);
}

// Why the caller of the block's run may not act on the batch: empty for a
// batch without owner and for its owner's run, APIKEY_MISSING without a
// credential, APIKEY_INVALID for anyone else.
QString ownerRefusal(workflow::BaseValidateRequestBlock& block, const ScanRequest& batch)
{
    if (batch.userId == 0)
        return {};
    QString credential;
    const rest::User caller = block.getUser(credential, block.getBlockOptionValue(SESSION_ID_OPTION).toString(), true);
    if (credential.isEmpty())
        return batcherror::APIKEY_MISSING;
    return caller.id() == quint64(batch.userId) ? QString() : batcherror::APIKEY_INVALID;
}

// The batch record of the id when the caller may end it; else null and the
// refusal: "404" for no batch, the owner check's code, then
// INSTANCE_MISMATCHED for another instance's batch.
template<typename OwnerCheck>
std::unique_ptr<ScanRequest> endableBatch(const ScanDb& scanDb, const QString& batchId, QString& refusal,
                                          OwnerCheck ownerCheck)
{
    std::unique_ptr<ScanRequest> batch = scanDb.getScanBatch(batchId);
    if (!batch || batch->requestType != BATCH_REQUEST_TYPE)
        refusal = batcherror::UNKNOWN;
    else if (refusal = ownerCheck(*batch); refusal.isEmpty() && !isBatchOfThisInstance(*batch, scanDb))
        refusal = batcherror::INSTANCE_MISMATCHED;
    if (!refusal.isEmpty())
        batch.reset();
    return batch;
}

// CloseBatch and CancelBatch: the checks, then the registry's end of the
// batch; see the header.
bool endBatch(workflow::BaseValidateRequestBlock& block, workflow::WorkflowContext& context, ScanDb* scanDb,
              BatchEnd end)
{
    const QString batchId = block.getBlockOptionValue(BATCH_ID_OPTION).toString();
    const QString errorName = block.getBlockOptionValue(ERROR_OPTION).toString();
    if (!scanDb)
        return false;
    const auto refuse = [&](const QString& code) {
        context.insert(errorName, code);
        return true;
    };
    QString refusal;
    const std::unique_ptr<ScanRequest> batch = endableBatch(*scanDb, batchId, refusal, [&](const ScanRequest& found) {
        return ownerRefusal(block, found);
    });
    if (!batch)
        return refuse(refusal);

    QString error;
    const int result = end == BatchEnd::Close ? Batch::close(scanDb, batchId, error)
                                              : Batch::cancel(scanDb, batchId, error);
    if (result == Batch::NOT_REGISTERED)
        return refuse(batcherror::CLOSED);
    if (result == Batch::UNCHANGED)
        return refuse(batcherror::IN_PROGRESS);
    // A batch waiting for its callback stays cached for the callback's report.
    if (end == BatchEnd::Cancel && batch->callbackUrl.isEmpty())
        scanDb->addToCacheIds(batchId);
    return error.isEmpty();
}

} // namespace batchcontrol

bool isBatchOfThisInstance(const ScanRequest& batch, const ScanDb& scanDb)
{
    return quint16(batch.instanceId) == scanDb.getInstanceId();
}

StoreBatchIdBlock::StoreBatchIdBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

StoreBatchIdBlock::~StoreBatchIdBlock() = default;

bool StoreBatchIdBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    m_context.insert(output,
                     QVariantMap{{BATCH_ID_VARIABLE, m_context.m_variables.value(BATCH_ID_VARIABLE).toString()}});
    return true;
}

CheckBatchBlock::CheckBatchBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(BATCH_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this, batchcontrol::ERROR_OPTION, BlockOption::Optional);
    batchcontrol::declareSessionOption(*this);
}

CheckBatchBlock::~CheckBatchBlock() = default;

bool CheckBatchBlock::run()
{
    const QString batchId = getBlockOptionValue(BATCH_ID_OPTION).toString();
    const QString errorName = getBlockOptionValue(batchcontrol::ERROR_OPTION).toString();
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    const std::unique_ptr<ScanRequest> batch = scanDb->getScanBatch(batchId);
    if (!batch || batch->requestType != BATCH_REQUEST_TYPE || !batch->open) {
        TESK_LOG(Log::DEBUG, 2383, workflowLogCategory(), QStringLiteral("No batch found with id"),
                 Log::createLogParameter(QStringLiteral("batchId"), batchId));
        m_context.insert(errorName, batcherror::NOT_FOUND);
        return false;
    }
    // Files count in the batch's verdict and under its certificate: only
    // its owner adds them.
    if (const QString refusal = batchcontrol::ownerRefusal(*this, *batch); !refusal.isEmpty()) {
        m_context.insert(errorName, refusal);
        return false;
    }
    // Without the configuration the instance is checked: the stricter answer.
    const auto* config = m_context.m_services ? m_context.m_services->get<CoreConfigLoader>() : nullptr;
    const bool sharedBatches = config && dbModeType(config->getDBMode()) == DbModeType::Instance;
    if (!sharedBatches && !isBatchOfThisInstance(*batch, *scanDb)) {
        TESK_LOG(Log::DEBUG, 4374, workflowLogCategory(), QStringLiteral("Batch found with mismatched instance id"),
                 Log::createLogParameter(QStringLiteral("batchId"), batchId));
        m_context.insert(errorName, batcherror::INSTANCE_MISMATCHED);
        return false;
    }
    return true;
}

CloseBatchBlock::CloseBatchBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    batchcontrol::declareEndOptions(*this);
}

CloseBatchBlock::~CloseBatchBlock() = default;

bool CloseBatchBlock::run()
{
    return batchcontrol::endBatch(*this, m_context, requiredService<ScanDb>(blockName()),
                                  batchcontrol::BatchEnd::Close);
}

CancelBatchBlock::CancelBatchBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    batchcontrol::declareEndOptions(*this);
}

CancelBatchBlock::~CancelBatchBlock() = default;

bool CancelBatchBlock::run()
{
    return batchcontrol::endBatch(*this, m_context, requiredService<ScanDb>(blockName()),
                                  batchcontrol::BatchEnd::Cancel);
}

CloseBatchCallbackBlock::CloseBatchCallbackBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(BATCH_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this, batchcontrol::ERROR_OPTION);
    workflow::declareVariableName(*this);
    // An API key: kept out of the logs as the other batch blocks keep it.
    batchcontrol::declareSessionOption(*this);
    addBlockOption(batchcontrol::CLOSE_CALLBACK_URL_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
}

CloseBatchCallbackBlock::~CloseBatchCallbackBlock() = default;

bool CloseBatchCallbackBlock::run()
{
    using namespace batchcontrol;
    const QString batchId = getBlockOptionValue(BATCH_ID_OPTION).toString();
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    // The caller is the one "session_id" names, nobody else: no cookie
    // opens this route, so a browser cannot be made to call it.
    const auto ownerCheck = [this](const ScanRequest& batch) {
        if (batch.userId == 0)
            return QString();
        const QString key = getBlockOptionValue(SESSION_ID_OPTION).toString();
        if (key.isEmpty())
            return batcherror::APIKEY_MISSING;
        auto* users = requiredService<rest::UserManager>(blockName());
        const quint64 caller = users ? users->getUserForSession(key, workflow::requestSource(m_context)).id() : 0;
        return caller == quint64(batch.userId) ? QString() : batcherror::APIKEY_INVALID;
    };
    QString refusal;
    if (!endableBatch(*scanDb, batchId, refusal, ownerCheck)) {
        m_context.insert(errorName, refusal);
        return true;
    }

    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString url = getBlockOptionValue(CLOSE_CALLBACK_URL_OPTION).toString();
    quint32 pendingFiles = 0;
    switch (Batch::setCloseCallback(scanDb, batchId, url, pendingFiles)) {
    case Batch::NOT_REGISTERED:
        m_context.insert(errorName, batcherror::CLOSED);
        return true;
    case Batch::CALLBACK_ALREADY_SET:
        m_context.insert(output, QVariantMap{{batchId, CALLBACK_ALREADY_SET_ANSWER}});
        return true;
    default:
        break;
    }
    m_context.insert(output, QVariantMap{{batchId, CALLBACK_SET_ANSWER}});
    // Whoever takes the batch out of the registry sends its callback: a
    // file that was linked and finished since the count may have done so.
    if (pendingFiles == 0 && Batch::unCacheCallback(scanDb, batchId) == Batch::DONE) {
        BatchWebHookBlock::response(m_context, batchId);
        scanDb->addToCacheIds(batchId);
    }
    return true;
}

} // namespace tesk::core
