#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The blocks with which a REST workflow switches an installed engine off and
// on again and pins an engine or its definition database to the version it
// has. Each takes the engine id from the reference option "engine"; the
// package states live in the core update pool, which carries every change
// out on its own thread while the block's thread waits. None sends a reply:
// the definition turns the transition and the variables written into one.
// A missing service fails the block before anything changes (WARNING 4756).
namespace tesk::workflow {

// "DisableEngine": the pool moves the engine's live packages to disabled;
// only when it did, the engine's dependency issue leaves the status manager
// and its stored dependency information becomes "{}". A refusal changes
// nothing else and fails the block.
class DisableEngineBlock : public BaseWorkflowBlock
{
public:
    explicit DisableEngineBlock(WorkflowContext& context);
    ~DisableEngineBlock() override;
    static QString blockName() { return QStringLiteral("DisableEngine"); }
    bool run() override;
};

// "EnableEngine": looks at the first engine package of the pool whose id is
// the option's (letter case counts). A disabled one is enabled and the
// pool's answer is the result, with nothing written; otherwise the state
// text ("NOT_EXISTS", "ENABLING", "ALREADY_ENABLED", "FAILED", "OTHERS") goes
// under the variable "engine_state" names and the block succeeds.
class EnableEngineBlock : public BaseWorkflowBlock
{
public:
    explicit EnableEngineBlock(WorkflowContext& context);
    ~EnableEngineBlock() override;
    static QString blockName() { return QStringLiteral("EnableEngine"); }
    bool run() override;
};

// "PinEngine": pins ("pinned" true) or unpins the engine ("type" "engine",
// any letter case), its database ("database") or, without a type, both,
// engine first. Writes "ENGINE", "DATABASE" or "ALL_TYPE" under the variable
// "pinnedType" names; a failed pin of both also writes "Error has occurred.
// Engine is <pinned|unpinned>, Database is <pinned|unpinned>" under
// "errorOutput". Any other type writes nothing and fails.
class PinEngineBlock : public BaseWorkflowBlock
{
public:
    explicit PinEngineBlock(WorkflowContext& context);
    ~PinEngineBlock() override;
    static QString blockName() { return QStringLiteral("PinEngine"); }
    bool run() override;
};

} // namespace tesk::workflow
