#pragma once

#include <QtCore/QString>

namespace tesk::core {

class MessageQueueManager;

// Rejects the broker message through the client and logs the outcome: INFO
// 5070 "Message rejected", or WARNING 5069 "Failed to reject message" with
// the client's text. "workflow_id" is the run under way on the calling
// thread. Returns the client's result; any thread.
bool rejectLogged(const MessageQueueManager& client, quint16 channelId, quint64 messageId, bool requeue,
                  const QString& dataId);

} // namespace tesk::core
