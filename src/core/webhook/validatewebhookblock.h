#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "ValidateWebhook": checks a callback URL ("url", a reference, normally a
// request header) before anything is stored or sent to it. A refusal writes
// one of the configured texts into the variable "error" names: "error_not_found"
// for a missing URL that is "required", "error_missing" for an empty one,
// "error_invalid" for one that does not parse, does not read scheme "://" rest
// without blanks, or names this server's own REST port on one of this
// machine's addresses (the unspecified address among them). An accepted URL
// writes nothing, so an earlier error stays. run() is always true and answers
// nothing; the definition decides.
// Option exceptions pass. Runs on the run's executor thread; only a URL on the
// REST port costs the interface list and a blocking name lookup. Without the
// core configuration in the services the self-callback check cannot be made
// and every URL that reaches it is refused.
class ValidateWebhookBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidateWebhookBlock(workflow::WorkflowContext& context);
    ~ValidateWebhookBlock() override;
    static QString blockName() { return QStringLiteral("ValidateWebhook"); }

    bool run() override;
};

} // namespace tesk::core
