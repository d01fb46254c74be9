#pragma once

#include "common/foundation/util/verdict.h"

namespace tesk::core {

// The scan-result side of a file's processing. Its static operations keep no
// state and may be called from any thread.
class StoreScanStatusBlock
{
public:
    // The verdict that stands when two are combined: `candidate` only when
    // it ranks strictly higher than `current`, so ties keep `current`.
    static Verdict consolidateResult(const Verdict& current, const Verdict& candidate);
};

} // namespace tesk::core
