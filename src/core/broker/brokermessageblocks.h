#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks between a workflow and the broker client. Every option is a
// context reference; a missing or ill-typed one fails the block before any
// call. Each takes its services from the run's registry and fails, after
// WARNING 4756, without one. run() returns the broker call's result, which
// is logged; nothing is written to the context. Run's thread.

// Acknowledges the message that started the run ("channel_id",
// "message_id"; "data_id" only for the log): INFO 4977 or WARNING 4976.
class AckMessageBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit AckMessageBlock(tesk::workflow::WorkflowContext& context);
    ~AckMessageBlock() override;
    static QString blockName() { return QStringLiteral("AckMessage"); }
    bool run() override;
};

// Rejects the message that started the run, requeued unless "redelivered"
// is true, after dropping "data_id" from the scan database's request cache
// whatever the broker answers: INFO 5070 or WARNING 5069.
class RejectMessageBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RejectMessageBlock(tesk::workflow::WorkflowContext& context);
    ~RejectMessageBlock() override;
    static QString blockName() { return QStringLiteral("RejectMessage"); }
    bool run() override;
};

// Puts {"data_id": <data id>} (compact JSON) on the broker's work queue:
// INFO 5114 or WARNING 5113.
class SendScanRequestToBrokerBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit SendScanRequestToBrokerBlock(tesk::workflow::WorkflowContext& context);
    ~SendScanRequestToBrokerBlock() override;
    static QString blockName() { return QStringLiteral("SendScanRequestToBroker"); }
    bool run() override;
};

} // namespace tesk::core
