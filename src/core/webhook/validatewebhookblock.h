#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "ValidateWebhook": checks a callback URL ("url", a reference, normally a
// request header) before anything is stored or sent to it. A refusal writes
// one of the configured texts into the variable "error" names: "error_not_found"
// for a missing URL that is "required", "error_missing" for an empty one,
// "error_invalid" for one that does not parse or does not read scheme "://"
// rest without blanks, and "error_invalid" followed by ": " and the reason for
// one the outbound policy for webhooks refuses. An accepted URL writes
// nothing, so an earlier error stays. run() is always true and answers
// nothing; the definition decides.
// Option exceptions pass. Runs on the run's executor thread, blocking for the
// name's look-up. Without the outbound policy in the services every URL that
// reaches the check is refused.
class ValidateWebhookBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidateWebhookBlock(workflow::WorkflowContext& context);
    ~ValidateWebhookBlock() override;
    static QString blockName() { return QStringLiteral("ValidateWebhook"); }

    bool run() override;
};

} // namespace tesk::core
