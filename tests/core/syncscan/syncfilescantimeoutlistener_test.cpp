#include "core/syncscan/syncfilescantimeoutlistener.h"

#include "rest/syncfilescanvalidator.h"

#include <gtest/gtest.h>

namespace {

// The default is written without asking the validator, so nothing else
// would notice one that the path's validator refuses.
TEST(SyncFileScanTimeoutListenerTest, TheDefaultTimeoutIsFiveMinutesWhichTheValidatorAccepts)
{
    const int minutes = tesk::core::SyncFileScanTimeoutListener::getDefaultTimeout();
    EXPECT_EQ(minutes, 5);
    tesk::rest::SyncFileScanValidator validator;
    EXPECT_EQ(validator.validate({{QStringLiteral("timeout"), minutes}}), QString());
}

} // namespace
