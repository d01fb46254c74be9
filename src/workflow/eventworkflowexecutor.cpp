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
    , m_replyTo(event.replyTo)
{
    m_context->insert(extraValues);
    if (QObject* receiver = event.replyTo) {
        // Runs on the receiver's thread, and only while the receiver exists:
        // Qt checks that under its own locks when the signal is emitted and
        // drops a queued call whose receiver is deleted before it runs.
        connect(
            this, &EventWorkflowExecutor::reply_signal, receiver,
            [receiver](const QString& name, const QVariantMap& data) {
                tesk::TESKEvent reply(name, data);
                QCoreApplication::sendEvent(receiver, &reply);
            },
            Qt::QueuedConnection);
    }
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
    if (!m_event.replyTo)
        return true;
    TESK_LOG(Log::DEBUG, 479, logCategory(), QStringLiteral("Event handled"),
             Log::createLogParameter(QStringLiteral("event"), m_event.event));
    // Only tells the log: the receiver may still go before the reply reaches
    // it, which the connection takes care of.
    if (m_replyTo.isNull()) {
        TESK_LOG(Log::DEBUG, 482, logCategory(), QStringLiteral("Reply dropped: its receiver no longer exists"),
                 Log::createLogParameter(QStringLiteral("event"), m_event.event));
        return true;
    }
    Q_EMIT reply_signal(m_event.replyEvent, std::move(m_event.data), QPrivateSignal());
    return true;
}

} // namespace tesk::workflow
