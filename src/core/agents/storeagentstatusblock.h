#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The status of the agents connected to the core. So far only the reading of
// agent ids that the agent pool shares with it.
class StoreAgentStatusBlock
{
public:
    // Whether the agent is attached locally: the text before the last ":"
    // of its id (its address) is empty, or is the path of the core's local
    // socket (an absolute path, which no network address is). An id without
    // ":" is all address. Any thread.
    static bool isAgentLocal(const QString& agentId);
};

} // namespace tesk::core
