/*
 * Takes an agent id as local when it is empty or its last colon stands first.
 */
#include "core/storeagentstatusblock.h"

namespace tesk::core {

bool StoreAgentStatusBlock::isAgentLocal(const QString& agentId)
{
    const qsizetype colon = agentId.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? agentId.isEmpty() : colon == 0;
}

} // namespace tesk::core
