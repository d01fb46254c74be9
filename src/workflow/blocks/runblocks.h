#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The deepest context a child workflow runs on. A scan reaches depth 4 on
// its rule's definition and three more with every archive level, so the
// extraction child of the archive one past the deepest nesting level a
// scan rule may set (20) runs at 5 + 3 x 21 = 68.
inline constexpr int maxContextDepth = 68;

// Blocks that hand work to something else on the run's thread: a child
// workflow, the script evaluation pool, an extension module.

// Runs a child workflow, given inline as "definition" or as the "path" of a
// definition under ":/workflows/", on a copy of the run's context that also
// holds the entries of "variables". What the child added or changed comes
// back into the run's context, except "workflow.result" and
// "_wf_finished_wait_condition"; the child's "workflow.result" is the
// result. Copies deeper than maxContextDepth are refused.
class ChildWorkflowBlock : public BaseWorkflowBlock
{
public:
    explicit ChildWorkflowBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ChildWorkflow"); }
    bool run() override;
};

// Evaluates "script", with its placeholders filled as in transition
// expressions; the truth value is the result and goes under "output" when
// given. A script that fails is false.
class JsBlock : public BaseWorkflowBlock
{
public:
    explicit JsBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("Js"); }
    bool run() override;
};

// Sends {"module", "mid", "input"} to an extension module, both named by
// literals only. Success (no "rc" or "rc" at least 0) puts the answer's
// "output" under "output"; a negative "rc" or a manager failure (module not
// loaded) puts the error text under "error" and fails.
class InvokeExtensionBlock : public BaseWorkflowBlock
{
public:
    explicit InvokeExtensionBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("InvokeExtension"); }
    bool run() override;
};

} // namespace tesk::workflow
