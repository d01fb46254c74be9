/*
 * Checks the conversions between PackagePlatform and its text in both directions. Reading is
 * lenient in stringToPlatform, where unknown text becomes any, but strict through
 * convertStringToEnumValue, which throws for text outside its table.
 */
#include "update/packageplatform.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

namespace {

using tesk::update::PackagePlatform;

TEST(StringToPlatformTest, ExactNamesGiveTheirPlatformAndAnyOtherTextAny)
{
    // Wrong case and stray blanks count as unknown text: "Linux" and " linux" both give any,
    // without trimming or case folding.
    const std::pair<const char*, PackagePlatform> cases[] = {
        {"any", PackagePlatform::any},       {"linux", PackagePlatform::linux}, {"windows", PackagePlatform::windows},
        {"wine", PackagePlatform::wine},     {"mac", PackagePlatform::mac},     {"Linux", PackagePlatform::any},
        {"WINDOWS", PackagePlatform::any},   {"", PackagePlatform::any},        {"solaris", PackagePlatform::any},
        {" linux", PackagePlatform::any},    {"linux ", PackagePlatform::any},
    };
    for (const auto& [text, platform] : cases)
        EXPECT_EQ(tesk::update::stringToPlatform(QString::fromLatin1(text)), platform) << '"' << text << '"';
    // fromLatin1("") above gives an empty string that is not null, so the null string needs a
    // check of its own.
    EXPECT_EQ(tesk::update::stringToPlatform(QString()), PackagePlatform::any);
}

TEST(PlatformToStringTest, EveryPlatformHasItsNameAndOtherValuesAny)
{
    // Plain ints, so that 5 and -1, which name no platform, can be cast as well.
    const std::pair<int, const char*> cases[]
        = {{0, "any"}, {1, "linux"}, {2, "windows"}, {3, "wine"}, {4, "mac"}, {5, "any"}, {-1, "any"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(tesk::update::platformToString(PackagePlatform(value)), QString::fromLatin1(text)) << value;
}

TEST(PlatformToStringTest, ADescriptorsPlatformMustBeOneOfTheNames)
{
    EXPECT_EQ(tesk::update::convertStringToEnumValue(QStringLiteral("engine platform"), QStringLiteral("wine"),
                                                     tesk::update::StringToEnginePlatform),
              PackagePlatform::wine);
    // Text that stringToPlatform maps to any throws here, and the message quotes it between the
    // apostrophes.
    EXPECT_EQ(testsupport::thrownMessage(
                  [] {
                      tesk::update::convertStringToEnumValue(QStringLiteral("engine platform"), QString(),
                                                             tesk::update::StringToEnginePlatform);
                  },
                  0),
              QStringLiteral("PackageDescriptor: Invalid engine platform ''"));
}

} // namespace
