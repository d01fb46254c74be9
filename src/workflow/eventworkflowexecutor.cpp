#include "workflow/eventworkflowexecutor.h"

#include "common/foundation/log/logger.h"
#include "workflow/baseworkflow.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <utility>

namespace tesk::workflow {

namespace {

const QString resultKey = QStringLiteral("workflow.result");

} // namespace

EventWorkflowExecutor::EventWorkflowExecutor(const tesk::TESKEvent& event, WorkflowFactory* factory,
                                             const QVariantMap& extraValues)
    : WorkflowExecutor(new WorkflowContext(factory->getTemplateContext()), nullptr, false)
    , m_event(event)
    , m_factory(factory)
{
    m_context->insert(extraValues);
}

EventWorkflowExecutor::~EventWorkflowExecutor() = default;

bool EventWorkflowExecutor::preProcess()
{
    m_workflow = m_factory->createWorkflow(*m_context, m_event);
    if (!m_workflow) {
        TESK_LOG(Log::ERROR, 1869, logCategory(), QStringLiteral("No workflow available for internal event."),
                 Log::createLogParameter(QStringLiteral("this->m_event.event"), m_event.event));
        return false;
    }
    for (const QVariant& value : std::as_const(m_event.data)) {
        if (!value.metaType().flags().testFlag(QMetaType::PointerToQObject))
            continue;
        if (QObject* object = value.value<QObject*>()) {
            object->setParent(nullptr);
            object->moveToThread(QThread::currentThread());
        }
    }
    return true;
}

bool EventWorkflowExecutor::postProcess()
{
    m_event.data.insert(resultKey, m_context->m_variables.value(resultKey));
    if (m_event.replyTo) {
        TESK_LOG(Log::DEBUG, 479, logCategory(), QStringLiteral("Event handled"),
                 Log::createLogParameter(QStringLiteral("event"), m_event.event));
        QCoreApplication::postEvent(m_event.replyTo, new tesk::TESKEvent(m_event.replyEvent, std::move(m_event.data)),
                                    Qt::NormalEventPriority);
    }
    return true;
}

} // namespace tesk::workflow
