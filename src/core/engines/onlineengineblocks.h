#pragma once

#include "workflow/baseworkflowblock.h"

// Blocks that answer from the engines the core status manager holds, active
// or not: each takes one snapshot of the manager, runs on its run's thread,
// writes only the variables named below and keeps nothing between runs.
// Each fails, writing nothing, when the run has no status manager.
namespace tesk::core {

// Writes the engines on line, ordered by id as texts compare (capitals
// before small letters), as three parallel text lists under the flat names
// "<output>.ids", "<output>.versions" and "<output>.dbversions" ("output" a
// literal), logging each list after it is set (DEBUG 4568, 4569, 4570).
// Without engines the lists are empty.
class GetCoreOnlineEngineBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetCoreOnlineEngineBlock(workflow::WorkflowContext& context);
    ~GetCoreOnlineEngineBlock() override;
    static QString blockName() { return QStringLiteral("GetCoreOnlineEngine"); }
    bool run() override;
};

// Writes under "output" the first engine id, in the status manager's
// store-key order, that begins with "prefix" (both literals) without regard
// to letter case, in the id's own letter case. Fails, writing and logging
// nothing, when no id does.
class GetEngineIdIfOnlineByPrefixBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetEngineIdIfOnlineByPrefixBlock(workflow::WorkflowContext& context);
    ~GetEngineIdIfOnlineByPrefixBlock() override;
    static QString blockName() { return QStringLiteral("GetEngineIdIfOnlineByPrefix"); }
    bool run() override;
};

// Writes under "output" (a literal) the engine interface version, an
// integer, of the first active engine in store-key order of the type the
// engine name chooses. The name is the "engine" reference when that gives a
// non-empty text, else the literal "engineName"; holding "dlp" it chooses
// the DLP engines, else holding "ds" the sanitization engines (letter case
// significant); nothing else of the name counts. Succeeds also when no type
// or no active engine is chosen, leaving the variable as it was.
class GetEngineInterfaceVersionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetEngineInterfaceVersionBlock(workflow::WorkflowContext& context);
    ~GetEngineInterfaceVersionBlock() override;
    static QString blockName() { return QStringLiteral("GetEngineInterfaceVersion"); }
    bool run() override;
};

} // namespace tesk::core
