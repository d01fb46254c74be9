/*
 * Lets a workflow settle the broker message that started it, or queue a new scan request. The
 * run() methods turn context references into typed values, fetch their services and pass the
 * values to MessageQueueManager, directly or through rejectLogged(). The returned bool becomes the
 * block's result, so a refusal by the broker fails the block as well as being logged. The blocks
 * hold no state of their own: the channel and message ids must reach them unchanged through the
 * context.
 */
#include "core/broker/brokermessageblocks.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/broker/messagequeuemanager.h"
#include "core/broker/messagesettlement.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

namespace {

using tesk::workflow::BlockOption;

// Serves as option name, log parameter and JSON key of the message sent to the broker, so changing
// the text changes the message format too.
const QString MESSAGE_DATA_ID_OPTION = QStringLiteral("data_id");
const QString MESSAGE_REDELIVERED_OPTION = QStringLiteral("redelivered");

void declareReference(tesk::workflow::BaseWorkflowBlock& block, const QString& name, BlockOption::Types type,
                      BlockOption::Ordinality ordinality = BlockOption::Required)
{
    block.addBlockOption(name, ordinality, BlockOption::Reference, type);
}

// The client takes a 16-bit channel, and the cast keeps just the low 16 bits. Ids must therefore
// lie between 0 and 65535; 65537 would turn into 1.
quint16 channelIdOf(tesk::workflow::BaseWorkflowBlock& block)
{
    return quint16(block.getBlockOptionValue(KEY_CHANNEL_ID).toUInt());
}

// Read at full 64-bit width: an id such as 5000000000 does not fit in 32 bits, and a shortened one
// would name another message.
quint64 messageIdOf(tesk::workflow::BaseWorkflowBlock& block)
{
    return block.getBlockOptionValue(KEY_MESSAGE_ID).toULongLong();
}

} // namespace

AckMessageBlock::AckMessageBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareReference(*this, KEY_MESSAGE_ID, BlockOption::Number);
    declareReference(*this, KEY_CHANNEL_ID, BlockOption::Number);
    declareReference(*this, MESSAGE_DATA_ID_OPTION, BlockOption::String);
}

AckMessageBlock::~AckMessageBlock() = default;

bool AckMessageBlock::run()
{
    const quint16 channelId = channelIdOf(*this);
    const quint64 messageId = messageIdOf(*this);
    const QString dataId = getBlockOptionValue(MESSAGE_DATA_ID_OPTION).toString();
    const auto* client = requiredService<MessageQueueManager>(blockName());
    if (!client)
        return false;
    QString error;
    // The client may fill error with a module's remark even when the call succeeds, so the branch
    // goes by the returned bool and never by whether the text is empty.
    const bool acknowledged = client->ackMessage(channelId, messageId, error);
    if (acknowledged) {
        TESK_LOG(Log::INFO, 4977, workflowLogCategory(), QStringLiteral("Message handled"),
                 Log::createLogParameter(KEY_CHANNEL_ID, QString::number(channelId)),
                 Log::createLogParameter(KEY_MESSAGE_ID, QString::number(messageId)),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(MESSAGE_DATA_ID_OPTION, dataId));
    } else {
        TESK_LOG(Log::WARNING, 4976, workflowLogCategory(), QStringLiteral("Failed to ack message"),
                 Log::createLogParameter(KEY_CHANNEL_ID, QString::number(channelId)),
                 Log::createLogParameter(KEY_MESSAGE_ID, QString::number(messageId)),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(MESSAGE_DATA_ID_OPTION, dataId), Log::createLogParameter(QStringLiteral("error"), error));
    }
    return acknowledged;
}

RejectMessageBlock::RejectMessageBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // Unlike in AckMessageBlock, this id is acted on: it selects the request to drop from ScanDb.
    declareReference(*this, MESSAGE_DATA_ID_OPTION, BlockOption::String);
    declareReference(*this, KEY_MESSAGE_ID, BlockOption::Number);
    declareReference(*this, KEY_CHANNEL_ID, BlockOption::Number);
    declareReference(*this, MESSAGE_REDELIVERED_OPTION, BlockOption::Bool, BlockOption::Optional);
}

RejectMessageBlock::~RejectMessageBlock() = default;

bool RejectMessageBlock::run()
{
    const quint16 channelId = channelIdOf(*this);
    const quint64 messageId = messageIdOf(*this);
    const QString dataId = getBlockOptionValue(MESSAGE_DATA_ID_OPTION).toString();
    // An absent or false flag gives requeue true; a true flag gives false. A message that was
    // already redelivered is thus not put back again, which keeps a failing one from circling
    // endlessly.
    const QVariant redelivered = getBlockOptionValue(MESSAGE_REDELIVERED_OPTION);
    // No value: a first delivery.
    const bool requeue = !redelivered.isValid() || !redelivered.toBool();
    auto* scanDb = requiredService<ScanDb>(blockName());
    const auto* client = requiredService<MessageQueueManager>(blockName());
    // Both services must be present before anything changes; otherwise the request could be
    // dropped while its message stays unsettled.
    if (!scanDb || !client)
        return false;
    // Goes before the rejection because a requeued message may be delivered again at once. Dropped
    // afterwards, the entry could already belong to the run started by that new delivery.
    scanDb->removeRequestFromHub(dataId);
    return rejectLogged(*client, channelId, messageId, requeue, dataId);
}

SendScanRequestToBrokerBlock::SendScanRequestToBrokerBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareReference(*this, MESSAGE_DATA_ID_OPTION, BlockOption::String);
}

SendScanRequestToBrokerBlock::~SendScanRequestToBrokerBlock() = default;

bool SendScanRequestToBrokerBlock::run()
{
    const QString dataId = getBlockOptionValue(MESSAGE_DATA_ID_OPTION).toString();
    const auto* client = requiredService<MessageQueueManager>(blockName());
    if (!client)
        return false;
    QString error;
    // Only the id travels, as in {"data_id":"abc"}, so the receiver has to find the request by it.
    // True means the extension call returned no negative code, an answer without a code counting
    // as success; it does not show that a consumer has taken the message.
    const bool sent = client->sendMessage(tesk::mapToJson({{MESSAGE_DATA_ID_OPTION, dataId}}), error);
    if (sent) {
        TESK_LOG(Log::INFO, 5114, workflowLogCategory(), QStringLiteral("Scan request sent to broker"),
                 Log::createLogParameter(MESSAGE_DATA_ID_OPTION, dataId));
    } else {
        TESK_LOG(Log::WARNING, 5113, workflowLogCategory(), QStringLiteral("Failed to send scan request to broker"),
                 Log::createLogParameter(QStringLiteral("error"), error), Log::createLogParameter(MESSAGE_DATA_ID_OPTION, dataId));
    }
    // A failed send is not retried here; the false result leaves that decision to the workflow.
    return sent;
}

} // namespace tesk::core
