/*
 * Turns a delivered broker message into a workflow run. startWorkflow() builds the executor on the
 * delivering thread, moves it to the manager's thread and hands it to runWorkflow(). The
 * constructor copies what it needs out of the message, so nothing later reads the map again.
 * preProcess() then either leaves a workflow in m_workflow and returns true, or rejects the
 * message through settleUnrun() and returns false.
 */
#include "core/broker/messageworkflowexecutor.h"

#include "common/foundation/log/logger.h"
#include "core/broker/messagequeuemanager.h"
#include "core/broker/messagesettlement.h"
#include "core/coreconstants.h"
#include "core/coreworkflowmanager.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QFile>
#include <QtCore/QMap>

#include <memory>

namespace tesk::core {

namespace {

const QString KEY_MID = QStringLiteral("mid");
const QString KEY_REDELIVERED = QStringLiteral("redelivered");
const QString KEY_DATA = QStringLiteral("data");
const QString KEY_DATA_ID = QStringLiteral("data_id");
const QString KEY_ACTIVATED_BY_KEY = QStringLiteral("activated_by");
const QString KEY_ACTIVATED_BY_VALUE = QStringLiteral("message_queue");
const QString SHIPPED_WORKFLOW_PREFIX = QStringLiteral(":/workflows/");
const QString MESSAGE_WORKFLOW_NAME = QStringLiteral("filescan_message.workflow");

// A method id without an entry gives an empty name, which createMessageWorkflow() takes as "no
// workflow": 3101 gives filescan_message.workflow, 3102 gives nothing.
const QMap<quint16, QString>& convertMidToWorkflowMap()
{
    static const QMap<quint16, QString> map{{quint16(3101), MESSAGE_WORKFLOW_NAME}};
    return map;
}

// The two stop points of preProcess() share the text and differ by log id: 4957 before the
// workflow is built, 4959 after it.
void logStopRequested(quint64 id, QObject* executor)
{
    TESK_LOG(Log::DEBUG, id, workflowLogCategory(), QStringLiteral("Workflow executor requested to stop"),
             Log::createLogParameter(QStringLiteral("workflow_id"), executor));
}

} // namespace

// A number missing from the message is read as 0. Method id 0 has no workflow, so such a message
// is rejected without requeue unless a stop comes first.
MessageWorkflowExecutor::MessageWorkflowExecutor(const QVariantMap& message, tesk::workflow::WorkflowFactory* factory,
                                                 const QVariantMap& addToContext, const QString& workflowPath)
    : WorkflowExecutor(new tesk::workflow::WorkflowContext(factory->getTemplateContext()), nullptr, false)
    , m_factory(factory)
    , m_mid(quint16(message.value(KEY_MID).toUInt()))
    , m_channelId(quint16(message.value(KEY_CHANNEL_ID).toUInt()))
    , m_messageId(message.value(KEY_MESSAGE_ID).toULongLong())
    , m_workflowPath(workflowPath)
{
    m_context->insert(addToContext);
    m_context->insert(KEY_CHANNEL_ID, int(m_channelId));
    m_context->insert(KEY_MESSAGE_ID, qulonglong(m_messageId));
    m_context->insert(KEY_REDELIVERED, message.value(KEY_REDELIVERED).toBool());
    // The data id sits one level down, in the "data" map; without that map it becomes an empty
    // string.
    m_context->insert(KEY_DATA_ID, message.value(KEY_DATA).toMap().value(KEY_DATA_ID).toString());
    m_context->insert(KEY_ACTIVATED_BY_KEY, KEY_ACTIVATED_BY_VALUE);
}

QString MessageWorkflowExecutor::shippedMessageWorkflowPath()
{
    return SHIPPED_WORKFLOW_PREFIX + MESSAGE_WORKFLOW_NAME;
}

bool MessageWorkflowExecutor::preProcess()
{
    // Channel 3 and message 17 give the name "WF-M-3-17".
    setObjectName(QStringLiteral("WF-M-%1-%2").arg(m_channelId).arg(m_messageId));
    if (isInterruptionRequested()) {
        logStopRequested(4957, this);
        settleUnrun(true);
        return false;
    }
    m_workflow = createMessageWorkflow();
    if (!m_workflow) {
        TESK_LOG(Log::ERROR, 4958, workflowLogCategory(),
                 QStringLiteral("No workflow available for message queue request."),
                 Log::createLogParameter(QStringLiteral("mid"), QString::number(m_mid)));
        // Not requeued, since an instance with the same method id map would turn it down again.
        settleUnrun(false);
        return false;
    }
    // Asked again because a stop may arrive while the workflow is being built; the message then
    // still goes back to the queue instead of starting a run.
    if (isInterruptionRequested()) {
        logStopRequested(4959, this);
        settleUnrun(true);
        return false;
    }
    TESK_LOG(Log::DEBUG, 4960, workflowLogCategory(), QStringLiteral("Parsing message headers"),
             Log::createLogParameter(QStringLiteral("workflow_id"), static_cast<QObject*>(this)));
    return true;
}

tesk::workflow::BaseWorkflow* MessageWorkflowExecutor::createMessageWorkflow() const
{
    const QString name = convertMidToWorkflowMap().value(m_mid);
    if (name.isEmpty())
        return nullptr;
    // The shipped path goes to the factory by bare name; another path is opened as a file and
    // gives null when it does not exist.
    if (m_workflowPath == SHIPPED_WORKFLOW_PREFIX + name)
        return m_factory->createWorkflow(*m_context, name);
    // A definition of a test's own, outside the shipped ones the factory knows.
    if (!QFile::exists(m_workflowPath))
        return nullptr;
    return new tesk::workflow::BaseWorkflow(m_workflowPath, *m_context);
}

void MessageWorkflowExecutor::settleUnrun(bool requeue) const
{
    const MessageQueueManager* client = optionalService<MessageQueueManager>(*m_context);
    if (!client)
        return;
    // The data id is read back from the context because the executor keeps no field for it.
    rejectLogged(*client, m_channelId, m_messageId, requeue, m_context->m_variables.value(KEY_DATA_ID).toString());
}

WorkflowManager::WorkflowManager(tesk::workflow::WorkflowFactory* factory)
    : tesk::workflow::WorkflowManager(factory)
    , m_messageWorkflowPath(MessageWorkflowExecutor::shippedMessageWorkflowPath())
{
}

void WorkflowManager::startWorkflow(const QVariantMap& message)
{
    auto executor = std::make_unique<MessageWorkflowExecutor>(message, m_factory, m_addToContext,
                                                              m_messageWorkflowPath);
    // The module's thread runs no event loop: the clean-up that the start
    // queues on the executor's thread would never run there.
    executor->moveToThread(thread());
    // The move has to come first: Qt lets an object be pushed only from the thread it lives on,
    // which is still the calling one here.
    runWorkflow(executor.release());
}

// Each executor copies the path when it is built, so a change reaches later messages only. No lock
// guards it against startWorkflow() on the delivering thread.
void WorkflowManager::setMessageWorkflowPath(const QString& path)
{
    m_messageWorkflowPath = path;
}

} // namespace tesk::core
