#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QStringList>

namespace tesk::core {

class AgentPool;

// Chooses an agent for the run and writes its id under "output" (a literal
// name): the agent pool's choice for the platform "platform" (a reference;
// absent, empty or unknown: any platform), passing over agents with issues
// when "checkissue" (a literal) is true. The pool's exceptions ("No
// available agent", "No available agent for the specific platform") leave
// run() unchanged and nothing is written. Fails without the agent pool.
class SelectAgentBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SelectAgentBlock(workflow::WorkflowContext& context);
    ~SelectAgentBlock() override;
    static QString blockName() { return QStringLiteral("SelectAgent"); }
    bool run() override;

protected:
    // The id of the chosen agent; checkIssues passes over agents that
    // report issues. Throws what the agent pool throws.
    virtual QString selectAgent(bool checkIssues);

    // Set by run() before selectAgent() is called; not owned.
    AgentPool* m_agentPool = nullptr;
    QString m_platform;
    QString m_agentId;
};

// Chooses the agent that scans the run's file: among the agents of the
// platform (attached locally only when "local" is true) that, when
// "check_av_engine" is true, report "av_engine_number" anti-malware engines
// outside "excluded_engines", the pool's choice whose queue is below
// "max_queue_per_agent" of "/admin/config/scan" (0 when absent, so none).
// Writes its id as SelectAgentBlock does; the inherited "checkissue" has no
// effect. Then, for a non-empty "data_id", writes whether the agent is local
// under the variable "isLocalAgent" names (a literal; none when absent),
// caches a pending scan request of the run's caller and rule received and
// started now, and writes that time as "file_info.receive_data_timestamp".
// The pool's exceptions, 503 "Server is too busy. Try again later." among
// them, and "Could not allocate data id" leave run() unchanged.
class SelectAgentForScanBlock : public SelectAgentBlock
{
public:
    explicit SelectAgentForScanBlock(workflow::WorkflowContext& context);
    ~SelectAgentForScanBlock() override;
    static QString blockName() { return QStringLiteral("SelectAgentForScan"); }
    bool run() override;

protected:
    QString selectAgent(bool checkIssues) override;

private:
    bool m_local = false;
    bool m_checkAvEngine = false;
    int m_avEngineNumber = 0;
    QStringList m_excludedEngines;
};

} // namespace tesk::core
