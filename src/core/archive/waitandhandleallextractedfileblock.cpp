/*
 * Drains the archive's child list in a loop that folds finished children, starts waiting ones and
 * sleeps, then publishes the time waited and the total count. The list is shared through the
 * context's variables, so it is removed only after the loop.
 */
#include "core/archive/waitandhandleallextractedfileblock.h"

#include "core/archive/archiveconstants.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

namespace {

const QString WAIT_ALL_DATA_ID_OPTION = QStringLiteral("data_id");

} // namespace

WaitAndHandleAllExtractedFileBlock::WaitAndHandleAllExtractedFileBlock(workflow::WorkflowContext& context)
    : CompletedWorkflowHandler(context)
{
    using workflow::BlockOption;
    addBlockOption(WAIT_ALL_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(WAIT_CHILD_FILES_TIME_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

WaitAndHandleAllExtractedFileBlock::~WaitAndHandleAllExtractedFileBlock() = default;

bool WaitAndHandleAllExtractedFileBlock::run()
{
    // Read before the loop: afterwards a drained list looks like one that never had a child.
    const bool wasEmpty = _isEmptyWorkflowList();
    qint64 waited = _waitingTime(WAIT_CHILD_FILES_TIME_OPTION);
    while (_handleExtractedWorkflowList(true)) {
        if (_stopExtractedWorkflowsWhenInterrupted()) {
            // Folds children that ended during the stop; the result is ignored, so one still
            // running cannot prolong the loop.
            _handleExtractedWorkflowList(true);
            break;
        }
        _canStartExtractedWorkflow();
        // Starting from 500, passes returning 1000 and 250 give 1750.
        waited += _waitForAnyWorkflowFinished(EXTRACTED_WAIT_STEP_MS);
    }
    if (!wasEmpty)
        m_context.insert(getBlockOptionValue(WAIT_CHILD_FILES_TIME_OPTION).toString(), waited);

    // The archive's context lets go of the list; children still in it (only
    // after a stop) go with it once their runs have ended.
    m_context.m_variables.remove(EXTRACTED_WORKFLOWS);

    // Without the service the count goes unrecorded, yet the run still succeeds.
    if (auto* scanDb = requiredService<ScanDb>(blockName())) {
        scanDb->setTotalExtractedFiles(getBlockOptionValue(WAIT_ALL_DATA_ID_OPTION).toString(),
                                       m_context.m_variables.value(ARCHIVE_TOTAL_EXTRACTED_COUNT).toULongLong());
    }
    return true;
}

} // namespace tesk::core
