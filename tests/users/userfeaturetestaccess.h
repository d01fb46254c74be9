#pragma once

#include "support/manualclock.h"
#include "users/userfeature.h"

namespace tesk::rest {

// Reaches the clock and the hash cost of a user feature.
class UserFeatureTestAccess
{
public:
    // The feature reads the time from the returned counter from now on.
    static std::shared_ptr<std::atomic<qint64>> manualClock(UserFeature& feature, qint64 start)
    {
        return testsupport::installManualClock(feature.clock, start);
    }
    static void setHashIterations(UserFeature& feature, int iterations) { feature.hashIterations = iterations; }
    static QMutex& lockoutMutex(UserFeature& feature) { return feature.lockoutMutex; }
};

} // namespace tesk::rest
