#include "core/archive/handlecompletedextractedfileblock.h"

#include "core/archive/archiveconstants.h"

namespace tesk::core {

HandleCompletedExtractedFileBlock::HandleCompletedExtractedFileBlock(workflow::WorkflowContext& context)
    : CompletedWorkflowHandler(context)
{
    addBlockOption(WAIT_CHILD_FILES_TIME_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
}

HandleCompletedExtractedFileBlock::~HandleCompletedExtractedFileBlock() = default;

bool HandleCompletedExtractedFileBlock::run()
{
    bool childrenLeft = _handleExtractedWorkflowList(false);
    qint64 waited = _waitingTime(WAIT_CHILD_FILES_TIME_OPTION);
    if (!childrenLeft)
        return true;
    while (childrenLeft && !_canStartExtractedWorkflow()) {
        if (_stopExtractedWorkflowsWhenInterrupted()) {
            _handleExtractedWorkflowList(false);
            break;
        }
        waited += _waitForAnyWorkflowFinished(EXTRACTED_WAIT_STEP_MS);
        childrenLeft = _handleExtractedWorkflowList(false);
    }
    m_context.insert(getBlockOptionValue(WAIT_CHILD_FILES_TIME_OPTION).toString(), waited);
    return true;
}

} // namespace tesk::core
