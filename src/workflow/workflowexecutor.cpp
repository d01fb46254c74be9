#include "workflow/workflowexecutor.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "workflow/baseworkflow.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QThread>

namespace tesk::workflow {

WorkflowExecutor::WorkflowExecutor(WorkflowContext* context, BaseWorkflow* workflow, bool keepContext)
    : m_context(context)
    , m_workflow(workflow)
    , m_keepContext(keepContext)
{
}

WorkflowExecutor::~WorkflowExecutor()
{
    // The run must be done with the members before they go.
    wait();
    // The workflow refers to the context: it goes first.
    delete m_workflow;
    delete m_context;
}

WorkflowContext* WorkflowExecutor::getContext() const
{
    return m_context;
}

WorkflowContext* WorkflowExecutor::currentContext()
{
    const auto* executor = qobject_cast<const WorkflowExecutor*>(tesk::PooledRun::current());
    return executor ? executor->m_context : nullptr;
}

void WorkflowExecutor::stop()
{
    requestInterruption();
}

void WorkflowExecutor::runInternal()
{
    if (!preProcess())
        throw Exception(QStringLiteral("Workflow not ready to run."), 0);
    TESK_LOG(Log::DEBUG, 34, logCategory(), QStringLiteral("Workflow started"),
             Log::createLogParameter(QStringLiteral("id"), static_cast<const void*>(m_workflow)));
    m_workflow->run();
    postProcess();
    TESK_LOG(Log::DEBUG, 35, logCategory(), QStringLiteral("Workflow finished"),
             Log::createLogParameter(QStringLiteral("id"), static_cast<const void*>(m_workflow)));
    delete m_workflow;
    m_workflow = nullptr;
}

void WorkflowExecutor::deinit()
{
    // A run that threw leaves its workflow behind; it must not outlive the
    // context it refers to.
    delete m_workflow;
    m_workflow = nullptr;
    if (!m_keepContext) {
        delete m_context;
        m_context = nullptr;
    }
}

bool WorkflowExecutor::preProcess()
{
    return true;
}

bool WorkflowExecutor::postProcess()
{
    return true;
}

QObject* currentWorkflowId()
{
    if (tesk::PooledRun* run = tesk::PooledRun::current())
        return run;
    return QThread::currentThread();
}

} // namespace tesk::workflow
