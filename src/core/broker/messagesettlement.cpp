/*
 * Rejects a broker message and puts the outcome in the workflow log, because the client hands its
 * error text back without logging anything itself.
 */
#include "core/broker/messagesettlement.h"

#include "common/foundation/log/logger.h"
#include "core/broker/messagequeuemanager.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "workflow/workflowexecutor.h"

namespace tesk::core {

bool rejectLogged(const MessageQueueManager& client, quint16 channelId, quint64 messageId, bool requeue,
                  const QString& dataId)
{
    QString error;
    // The requeue wish goes to the client unchanged and neither log line records it, so a log
    // reader has to know it from the caller.
    const bool rejected = client.rejectMessage(channelId, messageId, requeue, error);
    if (rejected) {
        TESK_LOG(Log::INFO, 5070, workflowLogCategory(), QStringLiteral("Message rejected"),
                 Log::createLogParameter(KEY_CHANNEL_ID, QString::number(channelId)),
                 Log::createLogParameter(KEY_MESSAGE_ID, QString::number(messageId)),
                 Log::createLogParameter(QStringLiteral("workflow_id"), tesk::workflow::currentWorkflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId));
    } else {
        // A failed rejection is not tried again here. When a caller drops the result, as
        // settleUnrun() does, this line is what keeps the client's error text.
        TESK_LOG(Log::WARNING, 5069, workflowLogCategory(), QStringLiteral("Failed to reject message"),
                 Log::createLogParameter(KEY_CHANNEL_ID, QString::number(channelId)),
                 Log::createLogParameter(KEY_MESSAGE_ID, QString::number(messageId)),
                 Log::createLogParameter(QStringLiteral("workflow_id"), tesk::workflow::currentWorkflowId()),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId));
    }
    return rejected;
}

} // namespace tesk::core
