#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantList>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::core {

class AgentPool;
class UpdatePool;

// Writes the status of every agent the agent pool holds under "output" (a
// literal) as {"statuses": [node, ...]}, in the pool's (undefined) order:
// the agent's machine figures, its scan queue and the capacity the scan
// settings give ("max_queue_per_agent"), the engines it reports (with the
// engines it reports trouble with, inactive), then the engine packages of
// the update pool that could run on it but are not deployed there, and its
// issues, with one warning counting the engines it lacks. With "hideAgentIP"
// true a remote agent's address and id read "remote"; a local agent is never
// masked. Runs on the run's thread. Fails, writing nothing, without the
// agent pool, the update pool or the configuration store; a pool package
// whose engine id is not of three parts throws its tesk::Exception.
class StoreAgentStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreAgentStatusBlock(workflow::WorkflowContext& context);
    ~StoreAgentStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreAgentStatus"); }
    bool run() override;

    // The node maps of every agent of the pool.
    static QVariantList storeData(AgentPool* agentPool, UpdatePool* updatePool, rest::ConfigDb* configDb,
                                  bool hideAgentIP);

    // The text before the last ":" of the agent id; an id without ":" is
    // all address. Any thread.
    static QString getAgentAddress(const QString& agentId);
    // Whether the agent is attached locally: the text before the last ":"
    // of its id (its address) is empty, or is the path of the core's local
    // socket (an absolute path, which no network address is). An id without
    // ":" is all address. Any thread.
    static bool isAgentLocal(const QString& agentId);
};

} // namespace tesk::core
