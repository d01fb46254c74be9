/*
 * Keeps the status manager's scan-queue counter in step with a workflow's run: one block raises it
 * when a request comes in, the other lowers it at the end. The blocks share no state of their own;
 * the counter is their only link, so each run of the first needs one run of the second. Both
 * return false without touching the counter when the status manager is missing.
 */
#include "core/dispatch/scanqueueblocks.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "core/status/corestatusmanager.h"
#include "workflow/logcategory.h"


namespace tesk::core {

namespace {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString ISLOG_OPTION = QStringLiteral("islog");
const QString ERROR_OPTION = QStringLiteral("error");
// The one outcome of the earlier scan steps that the success transition
// follows besides none at all.
const QString FAILED_OUTCOME = QStringLiteral("FAILED");

// Builds the variable name from the prefix, so "filename" reads "rest.header.filename". A header
// the request lacks comes through as the empty text.
QString headerForLog(const workflow::WorkflowVariables& variables, const char* name, bool decode)
{
    return requestHeaderForLog(variables.value(QStringLiteral("rest.header.") + QLatin1String(name)).toString(), decode);
}

} // namespace

AddScanQueueBlock::AddScanQueueBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Any text will do: the id only goes into the log line.
    addBlockOption(DATA_ID_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    addBlockOption(ISLOG_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

AddScanQueueBlock::~AddScanQueueBlock() = default;

bool AddScanQueueBlock::run()
{
    auto* statusManager = requiredService<CoreStatusManager>(QStringLiteral("AddScanQueueBlock"));
    if (!statusManager)
        return false;
    // Counted before any option is read, so the request holds its place whether or not it is
    // logged.
    statusManager->increaseScanQueue();

    // Left out, "islog" is an invalid value that reads as false, so nothing is logged.
    const bool log = getBlockOptionValue(ISLOG_OPTION).toBool();
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    if (!log)
        return true;
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    TESK_LOG(Log::INFO, 4799, workflow::logCategory(), QStringLiteral("Asynchronous scan: request accepted"),
             Log::createLogParameter(QStringLiteral("filepath"), headerForLog(variables, "filepath", true)),
             Log::createLogParameter(QStringLiteral("filename"), headerForLog(variables, "filename", true)),
             Log::createLogParameter(QStringLiteral("callbackurl"), headerForLog(variables, "callbackurl", false)),
             Log::createLogParameter(QStringLiteral("sanitizedurl"), headerForLog(variables, "sanitizedurl", false)),
             Log::createLogParameter(QStringLiteral("downloadfrom"), headerForLog(variables, "downloadfrom", false)),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("id"), workflowId()));
    return true;
}

SubScanQueueBlock::SubScanQueueBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Any value: one that is not a text means success, and the empty text
    // failure, which a text-typed option would refuse before the block saw it.
    addBlockOption(ERROR_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String | BlockOption::Any);
}

SubScanQueueBlock::~SubScanQueueBlock() = default;

bool SubScanQueueBlock::run()
{
    auto* statusManager = requiredService<CoreStatusManager>(QStringLiteral("SubScanQueueBlock"));
    if (!statusManager)
        return false;
    // Released before "error" is looked at, so the place is also given back on the failure
    // transition.
    statusManager->decreaseScanQueue();

    const QVariant error = getBlockOptionValue(ERROR_OPTION);
    // The type decides, not the content: an absent option gives an invalid value and ends here as
    // success, while an empty text is still a text and goes on to the comparison.
    if (error.typeId() != QMetaType::QString)
        return true;
    // The comparison is exact: "FAILED" returns true, "failed" and the empty text return false.
    return error.toString() == FAILED_OUTCOME;
}

} // namespace tesk::core
