/*
 * Filters the events delivered to the handler's thread down to internal ones and passes those to
 * the workflow manager.
 */
#include "core/eventhandler/internaleventhandler.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/teskevent.h"
#include "workflow/workflowmanager.h"

namespace tesk::core {

// The manager is used later without a null check, so it has to be a valid pointer.
InternalEventHandler::InternalEventHandler(workflow::WorkflowManager* workflowManager)
    : m_workflowManager(workflowManager)
{
}

InternalEventHandler::~InternalEventHandler() = default;

void InternalEventHandler::setContext(ServiceRegistry* registry)
{
    m_registry = registry;
}

void InternalEventHandler::customEvent(QEvent* event)
{
    if (isInterruptionRequested() || !event)
        return;
    // QEvent::User has the same type number as TESKEvent, so only the class
    // tells an internal event.
    const auto* internal = dynamic_cast<const TESKEvent*>(event);
    if (!internal)
        return;
    TESK_LOG(Log::DEBUG, 4577, networkLogCategory(), QStringLiteral("Internal event"),
             Log::createLogParameter(QStringLiteral("teskEvent->event"), internal->event));
    // Qt deletes a posted event once this handler returns, so the reference is good only during
    // the call.
    m_workflowManager->startWorkflow(*internal);
}

} // namespace tesk::core
