#include "core/results/storescanstatusblock.h"

namespace tesk::core {

Verdict StoreScanStatusBlock::consolidateResult(const Verdict& current, const Verdict& candidate)
{
    return higherPriority(current, candidate);
}

} // namespace tesk::core
