#pragma once

#include "workflow/workflowmanager.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// The core's one workflow manager: REST requests and internal events as the
// generic manager starts them, and the messages the broker delivers.
class WorkflowManager : public tesk::workflow::WorkflowManager
{
public:
    using tesk::workflow::WorkflowManager::WorkflowManager;
    using tesk::workflow::WorkflowManager::startWorkflow;

    // Starts the message workflow of a delivered message, which is copied
    // before the call returns; runs on the broker module's thread and
    // returns at once. Defined with the message workflow executor.
    void startWorkflow(const QVariantMap& message);
};

} // namespace tesk::core
