#include "users/userfeaturetestaccess.h"

namespace {

// Linked into the test programs whose suites make and log in many users, the
// core's own first-start users among them: at the product's cost those hashes
// took about a fifth of the whole test run's CPU time. Tests of the cost
// itself set it on their feature.
[[maybe_unused]] const bool cheapHashes = [] {
    tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashesInNewFeatures();
    return true;
}();

} // namespace
