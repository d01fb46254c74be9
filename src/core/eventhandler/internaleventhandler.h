#pragma once

#include "common/foundation/thread/eventloopthread.h"

class QEvent;

namespace tesk {
class ServiceRegistry;
}

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::core {

// The one receiver of the core's internal events: every tesk::TESKEvent
// posted to it starts, through the workflow manager, the event workflow whose
// internal trigger names the event. The manager runs the workflow on a thread
// of its own and posts the reply to the event's replyTo; the handler keeps
// nothing about the events.
//
// Threads: an event-loop thread that lives in itself; events are handled
// there one at a time, in the order of posting, without waiting for the
// workflows they start. Events posted before start() wait in its queue;
// events of other types, and every event delivered after a stop was
// requested, are dropped without a log line. The workflow manager and the
// registry are not owned and must outlive the thread. Nothing throws.
class InternalEventHandler : public EventLoopThread
{
    Q_OBJECT

public:
    explicit InternalEventHandler(workflow::WorkflowManager* workflowManager);
    ~InternalEventHandler() override;

    // The core's services, given once they are all registered; before
    // start().
    void setContext(ServiceRegistry* registry);

protected:
    void customEvent(QEvent* event) override;

private:
    workflow::WorkflowManager* m_workflowManager;
    // The core hands every service thread its registry at the same point of
    // start-up; the workflows this handler starts take theirs from the
    // workflow factory, so nothing here reads it.
    ServiceRegistry* m_registry = nullptr;
};

} // namespace tesk::core
