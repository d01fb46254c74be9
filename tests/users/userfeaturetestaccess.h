#pragma once

#include "users/userfeature.h"

#include <atomic>
#include <memory>

namespace tesk::rest {

// Reaches the clock and the hash cost of a user feature.
class UserFeatureTestAccess
{
public:
    // The feature reads the time from the returned counter from now on.
    static std::shared_ptr<std::atomic<qint64>> manualClock(UserFeature& feature, qint64 start)
    {
        auto time = std::make_shared<std::atomic<qint64>>(start);
        feature.clock = [time] { return time->load(); };
        return time;
    }
    static void setHashIterations(UserFeature& feature, int iterations) { feature.hashIterations = iterations; }
    static QMutex& lockoutMutex(UserFeature& feature) { return feature.lockoutMutex; }
};

} // namespace tesk::rest
