#pragma once

#include "core/archive/completedworkflowhandler.h"

namespace archivetest {

// The completed-workflow handler's steps opened to the tests, as the
// archive's wait blocks run them.
class CompletedHandlerSteps : public tesk::core::CompletedWorkflowHandler
{
public:
    using CompletedWorkflowHandler::CompletedWorkflowHandler;
    using CompletedWorkflowHandler::_canStartExtractedWorkflow;
    using CompletedWorkflowHandler::_handleExtractedWorkflowList;
    using CompletedWorkflowHandler::_isEmptyWorkflowList;
    using CompletedWorkflowHandler::_waitForAnyWorkflowFinished;

    void setOptions(const QVariantMap& options) { m_options = options; }
};

} // namespace archivetest
