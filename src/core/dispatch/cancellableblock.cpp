/*
 * Answers whether the work at hand was cancelled, asking the scan database about the batch first
 * and then about one file. Derived blocks call checkCancelled() and override handleCancelled() to
 * record the outcome.
 */
#include "core/dispatch/cancellableblock.h"

#include "core/batch/batchvariables.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

namespace {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString ARCHIVE_VARIABLE = QStringLiteral("archive");

} // namespace

CancellableBlock::CancellableBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(DATA_ID_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Reference,
                   workflow::BlockOption::String);
}

CancellableBlock::~CancellableBlock() = default;

bool CancellableBlock::checkCancelled()
{
    // Without services or a ScanDb nothing counts as cancelled, and the work goes on.
    ScanDb* const scanDb = m_context.m_services ? m_context.m_services->get<ScanDb>() : nullptr;
    const auto cancelled = [scanDb](const QString& dataId) { return scanDb && scanDb->isCancelled(dataId); };

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    bool found = variables.contains(BATCH_ID_VARIABLE) && cancelled(variables.value(BATCH_ID_VARIABLE).toString());
    if (!found) {
        // The option is read only if the batch is not cancelled and "archive" is absent, so an
        // unreadable "data_id" throws in no other case.
        const QString dataId = variables.contains(ARCHIVE_VARIABLE)
                                   ? variables.value(ARCHIVE_VARIABLE).toString()
                                   : getBlockOptionValue(DATA_ID_OPTION).toString();
        found = cancelled(dataId);
    }
    if (found)
        handleCancelled();
    return found;
}

void CancellableBlock::handleCancelled() {}

} // namespace tesk::core
