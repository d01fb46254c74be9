#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes the ids of the agents the agent pool holds, as a string list in no
// defined order, under "output" (a literal variable name). Fails without the
// agent pool.
class AgentsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AgentsBlock(workflow::WorkflowContext& context);
    ~AgentsBlock() override;
    static QString blockName() { return QStringLiteral("Agents"); }
    bool run() override;
};

// Writes the engines of the agent "agent" (a reference) from its last
// status: three parallel string lists of engine ids, engine versions and
// database versions, under the variables "engines", "engineversions" and
// "databaseversions" name (literals). The status's "all_engines" are taken
// when it has any, else its "engine" list. Fails, writing nothing, for an
// agent the pool does not hold or without the agent pool.
class AgentStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AgentStatusBlock(workflow::WorkflowContext& context);
    ~AgentStatusBlock() override;
    static QString blockName() { return QStringLiteral("AgentStatus"); }
    bool run() override;
};

} // namespace tesk::core
