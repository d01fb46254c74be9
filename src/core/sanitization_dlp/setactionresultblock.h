#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "SetActionResult": records the outcome of a post-processing action on the
// request of "data_id". Only sanitization ("post_action_mode" "ds", exact
// letter case) is known: a success becomes the action "Sanitized" (the
// classification "sanitize_classification" 2, the default) or "Sanitized
// Partially" (0 or 1), with that classification kept in the run
// ("_sanitize_classification") and in the request cache, and the request
// verdict folded with Sanitized; a failure becomes the failed action
// "Sanitization Failed". The run's "non_persistent_enabled" true counts as a
// success whatever "post_action_result" says. Any other mode follows error
// and records nothing. On the workflow's thread.
class SetActionResultBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetActionResultBlock(workflow::WorkflowContext& context);
    ~SetActionResultBlock() override;
    static QString blockName() { return QStringLiteral("SetActionResult"); }
    bool run() override;

private:
    void _handleSetDSResult(const QString& dataId, bool success, qint64 classification);
};

} // namespace tesk::core
