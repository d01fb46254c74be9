#pragma once

// Runs the statistics blocks with their clock standing at a given instant.

#include "workflow/workflowcontext.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

class StatisticsBlockTestAccess
{
public:
    // Runs the block as start() does, its clock standing at the instant.
    template<typename Block>
    static bool start(workflow::WorkflowContext& context, const QVariantMap& options, qint64 nowMs)
    {
        Block block(context);
        block.m_clock = [nowMs] { return nowMs; };
        return block.start(options);
    }
};

} // namespace tesk::core
