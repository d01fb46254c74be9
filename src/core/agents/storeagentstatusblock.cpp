#include "core/agents/storeagentstatusblock.h"

namespace tesk::core {

bool StoreAgentStatusBlock::isAgentLocal(const QString& agentId)
{
    const qsizetype colon = agentId.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return agentId.isEmpty();
    // A channel of the local socket is named after the socket's path.
    return colon == 0 || agentId.startsWith(QLatin1Char('/'));
}

} // namespace tesk::core
