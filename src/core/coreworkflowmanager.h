#pragma once

#include "workflow/workflowmanager.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// The core's one workflow manager: REST requests and internal events as the
// generic manager starts them, and the messages the broker delivers. Its
// thread must run an event loop: the message executors are cleaned up there.
class WorkflowManager : public tesk::workflow::WorkflowManager
{
public:
    explicit WorkflowManager(tesk::workflow::WorkflowFactory* factory);
    using tesk::workflow::WorkflowManager::startWorkflow;

    // Starts the message workflow of a delivered message, which is copied
    // before the call returns; runs on the broker module's thread and
    // returns at once.
    void startWorkflow(const QVariantMap& message);

    // Where the workflow of the scan-request messages is read from, by
    // default the shipped ":/workflows/filescan_message.workflow"; set it
    // before the first message.
    void setMessageWorkflowPath(const QString& path);

private:
    QString m_messageWorkflowPath;
};

} // namespace tesk::core
