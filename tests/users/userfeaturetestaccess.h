#pragma once

#include "support/manualclock.h"
#include "users/userfeature.h"

namespace tesk::rest {

// Reaches the clock, the hash cost and the count of login hashes of a user
// feature.
class UserFeatureTestAccess
{
public:
    // The feature reads the time from the returned counter from now on.
    static std::shared_ptr<std::atomic<qint64>> manualClock(UserFeature& feature, qint64 start)
    {
        return testsupport::installManualClock(feature.clock, start);
    }
    static void setHashIterations(UserFeature& feature, int iterations) { feature.hashIterations = iterations; }
    // The cheapest cost whose hashes still verify: suites that store and
    // check many passwords stay fast, the product never hashes below it.
    static void useCheapestVerifiableHashes(UserFeature& feature)
    {
        feature.hashIterations = PBKDF2_MIN_STORED_ITERATIONS;
    }
    // The same for every feature made from now on, the core's own among them.
    static void useCheapestVerifiableHashesInNewFeatures()
    {
        UserFeature::initialHashIterations = PBKDF2_MIN_STORED_ITERATIONS;
    }
    // Password hashes computed by logins so far.
    static quint64 loginHashes(const UserFeature& feature) { return feature.loginHashes; }
    static QMutex& lockoutMutex(UserFeature& feature) { return feature.lockoutMutex; }
};

} // namespace tesk::rest
