#include "update/packageplatform.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace {

using tesk::update::PackagePlatform;

TEST(StringToPlatformTest, ExactNamesGiveTheirPlatformAndAnyOtherTextAny)
{
    const std::pair<const char*, PackagePlatform> cases[] = {
        {"any", PackagePlatform::any},       {"linux", PackagePlatform::linux}, {"windows", PackagePlatform::windows},
        {"wine", PackagePlatform::wine},     {"mac", PackagePlatform::mac},     {"Linux", PackagePlatform::any},
        {"WINDOWS", PackagePlatform::any},   {"", PackagePlatform::any},        {"solaris", PackagePlatform::any},
        {" linux", PackagePlatform::any},    {"linux ", PackagePlatform::any},
    };
    for (const auto& [text, platform] : cases)
        EXPECT_EQ(tesk::update::stringToPlatform(QString::fromLatin1(text)), platform) << '"' << text << '"';
    EXPECT_EQ(tesk::update::stringToPlatform(QString()), PackagePlatform::any);
}

} // namespace
