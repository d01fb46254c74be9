/*
 * Counts a finished file into its batch and, when no file is pending any more, finalizes the batch
 * and posts its report to the stored callback URL. run() reads its options, counts, and ends early
 * while files are pending; otherwise it takes the batch's close callback out of the registry and
 * calls response(). That loads and checks the batch record and hands it to sendReport(), which
 * builds, signs and delivers the body. Both sending functions are static and take their services
 * from the context, so they need no block instance.
 */
#include "core/webhook/batchwebhookblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/verdict.h"
#include "core/batch/batch.h"
#include "core/batch/batchfiledone.h"
#include "core/batch/batchvariables.h"
#include "core/batch/storebatchstatusblock.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/scandb/scandb.h"
#include "core/webhook/webhookdelivery.h"
#include "core/webhook/webhookresponser.h"
#include "workflow/blocks/optionnames.h"

#include <memory>

namespace tesk::core {

namespace batchwebhook {

const QString BATCH_ID_OPTION = QStringLiteral("batch_id");
const QString FILE_ALLOWED_OPTION = QStringLiteral("file_allowed");
const QString FILE_VERDICT_OPTION = QStringLiteral("file_verdict");
const QString ERROR_CODE_OPTION = QStringLiteral("error_code");
// What the variable "error_code" names receives while files are pending.
const QString HAVE_FILE_IN_PROCESS = QStringLiteral("HAVE_FILE_IN_PROCESS");
// The first page of the batch's files that the report carries.
constexpr quint64 REPORT_PAGE_SIZE = 50;

Log::LogParameter batchParameter(const QString& batchId)
{
    return Log::createLogParameter(QStringLiteral("batch_id"), batchId);
}

void logMissing(const QString& batchId, const char* service)
{
    TESK_LOG(Log::WARNING, 0, workflowLogCategory(),
             QStringLiteral("Cannot send the callback of batch \"%1\": the service %2 is not available")
                 .arg(batchId, QLatin1String(service)));
}

} // namespace batchwebhook

BatchWebHookBlock::BatchWebHookBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    using namespace batchwebhook;
    const BlockOption::Values either = BlockOption::Literal | BlockOption::Reference;
    addBlockOption(BATCH_ID_OPTION, BlockOption::Required, either, BlockOption::String);
    // Literals too, so that a definition can report a file whose run left no
    // verdict as failed and blocked.
    addBlockOption(FILE_ALLOWED_OPTION, BlockOption::Required, either, BlockOption::Bool);
    addBlockOption(FILE_VERDICT_OPTION, BlockOption::Required, either, BlockOption::Number);
    workflow::declareVariableName(*this, ERROR_CODE_OPTION);
}

BatchWebHookBlock::~BatchWebHookBlock() = default;

bool BatchWebHookBlock::run()
{
    using namespace batchwebhook;
    const QString batchId = getBlockOptionValue(BATCH_ID_OPTION).toString();
    const bool allowed = getBlockOptionValue(FILE_ALLOWED_OPTION).toBool();
    // The cast keeps the low 16 bits, so 65537 is counted as verdict 1; a value that converts to
    // no int gives 0.
    const Verdict verdict = Verdict(quint16(getBlockOptionValue(FILE_VERDICT_OPTION).toInt()));
    const QString errorVariable = getBlockOptionValue(ERROR_CODE_OPTION).toString();

    // The last argument is the blocked flag, hence the negation of allowed. An empty result means
    // the file was not counted, which differs from a count of 0 pending files.
    const std::optional<int> pending = countFileDoneInBatch(m_context.m_services, batchId, verdict, !allowed);
    if (!pending)
        return false;
    if (*pending > 0) {
        m_context.insert(errorVariable, HAVE_FILE_IN_PROCESS);
        return true;
    }
    // Without the scan database the batch stays registered: dropped, it
    // could never be finalized.
    ScanDb* scans = requiredService<ScanDb>(blockName());
    // UNCHANGED stands in when there is no scan database, so run() returns false below; response()
    // then logs the missing service and sends nothing.
    const int state = scans ? Batch::unCacheCallback(scans, batchId) : Batch::UNCHANGED;
    response(m_context, batchId);
    // A report may have gone out although this is false: the result tells whether this run
    // finalized the batch, not whether the callback was sent.
    return state == Batch::DONE;
}

void BatchWebHookBlock::response(workflow::WorkflowContext& context, const QString& batchId)
{
    using namespace batchwebhook;
    ScanDb* scans = optionalService<ScanDb>(context);
    if (!scans) {
        logMissing(batchId, "ScanDb");
        return;
    }
    // The record is owned here; sendReport() only borrows it, and it is freed when this function
    // returns.
    const std::unique_ptr<ScanRequest> batch = scans->getScanBatch(batchId);
    if (!batch) {
        TESK_LOG(Log::INFO, 3717, workflowLogCategory(), QStringLiteral("Batch not found"), batchParameter(batchId));
        return;
    }
    if (batch->requestType != BATCH_REQUEST_TYPE) {
        TESK_LOG(Log::INFO, 4307, workflowLogCategory(), QStringLiteral("data_id isn't batch"),
                 batchParameter(batchId));
        return;
    }
    // A first delivery starts its retry count at 0; a replay enters at sendReport() with a count
    // of its own.
    sendReport(context, *batch, 0);
}

void BatchWebHookBlock::sendReport(const workflow::WorkflowContext& context, const ScanRequest& batch, int retryCount)
{
    using namespace batchwebhook;
    const QString& batchId = batch.dataId;
    if (batch.callbackUrl.isEmpty()) {
        TESK_LOG(Log::DEBUG, 3998, workflowLogCategory(), QStringLiteral("Callback Url is empty"),
                 batchParameter(batchId));
        return;
    }
    ScanDb* scans = optionalService<ScanDb>(context);
    auto* responder = optionalService<WebhookResponser>(context);
    if (!scans || !responder) {
        // With both services missing the log names ScanDb, since it is tested first.
        logMissing(batchId, scans ? "WebhookResponser" : "ScanDb");
        return;
    }
    // A batch of 120 files is therefore reported with its first 50 only.
    const QVariantMap report = StoreBatchStatusBlock::createMap(&batch, context.m_services, 0, REPORT_PAGE_SIZE);
    if (report.isEmpty()) {
        TESK_LOG(Log::INFO, 3705, workflowLogCategory(), QStringLiteral("Failed to build batch status report"));
        return;
    }
    QByteArray body = compactJson(report);
    QMap<QString, QVariant> headers;
    // Signing needs the final bytes, so it comes after the serialization and before body is moved
    // away; changing body after this line would leave the signature headers out of step with what
    // is sent.
    webhookdelivery::signForRule(context.m_services, batch.ruleId, body, headers);
    webhookdelivery::deliver(*scans, *responder, batchId, batch.callbackUrl, std::move(body), std::move(headers),
                             retryCount);
}

} // namespace tesk::core
