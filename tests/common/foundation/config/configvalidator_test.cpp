/*
 * Writes short INI texts to temporary files, opens them as QSettings and checks which exception a
 * validator with four declared keys throws. The validate() helper builds a new TestValidator for
 * each call. Where class and message are enough, expectThrown() compares them; the two tests that
 * also look at unknownKeys catch the exception themselves. The group check is called as a static
 * function and needs no settings.
 */
#include "common/foundation/config/configvalidator.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/exception.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace configvalidator_test {

using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::Thrown;

namespace {

// Declares "a/required", "a/optional", "a/deprecated" and "a/both" (optional
// and deprecated at once).
class TestValidator : public tesk::config::ConfigValidator
{
public:
    explicit TestValidator(const QSettings& settings)
        : ConfigValidator(settings)
    {
        requiredKeys << QStringLiteral("a/required");
        optionalKeys << QStringLiteral("a/optional") << QStringLiteral("a/both");
        // "a/both" stands in two lists on purpose: the second row of the table sets it and expects
        // no exception.
        deprecatedKeys << QStringLiteral("a/deprecated") << QStringLiteral("a/both");
    }

    using ConfigValidator::checkMutualKeys;
};

struct ValidationCase
{
    const char* name;
    const char* content;
    Thrown thrown;
    // Compared only when something is thrown, so rows with Thrown::Nothing leave it empty.
    const char* message;
};

void validate(const QSettings& settings)
{
    TestValidator validator(settings);
    validator.validate();
}

} // namespace

TEST(ConfigValidatorTest, IniFiles)
{
    // The fourth row has two faults, a missing "a/required" and an undeclared "a/Required", and
    // expects the missing key to be reported. Lines starting with '#' still reach QSettings as
    // keys, but in this format they raise nothing by themselves.
    const ValidationCase cases[] = {
        {"required only", "[a]\nrequired=1\n", Thrown::Nothing, ""},
        {"every declared key", "[a]\nrequired=1\noptional=2\ndeprecated=3\nboth=4\n", Thrown::Nothing, ""},
        {"required missing", "[a]\noptional=2\n", Thrown::MissingKey, "Required key missing from config: a/required"},
        {"required in other case", "[a]\nRequired=1\n", Thrown::MissingKey,
         "Required key missing from config: a/required"},
        {"undeclared key", "[a]\nrequired=1\n[b]\nextra=1\n", Thrown::UnknownKey, "Unknown keys in config: b/extra"},
        {"commented keys only", "[a]\nrequired=1\n#optional=2\n[b]\n#extra=1\n", Thrown::Nothing, ""},
        {"commented and undeclared", "[a]\n#x=0\nrequired=1\nz=1\n", Thrown::UnknownKey, "Unknown keys in config: a/z"},
    };
    IniFiles files;
    for (const ValidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        const QSettings settings(files.writeNew(row.content), QSettings::IniFormat);
        expectThrown([&] { validate(settings); }, row.thrown, QString::fromLatin1(row.message));
    }
}

TEST(ConfigValidatorTest, IniFileNamesTheFirstUndeclaredKeyAndCarriesAll)
{
    IniFiles files;
    // Three undeclared keys are left over. The message skips "a/#hidden" and names "b/x", the
    // first without '#', while unknownKeys carries the three of them in order.
    const QSettings settings(files.write(QStringLiteral("test.conf"), "[a]\n#hidden=0\nrequired=1\n[b]\nx=1\ny=2\n"),
                             QSettings::IniFormat);
    try {
        validate(settings);
        FAIL() << "no exception";
    } catch (const tesk::UnknownKeyException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown keys in config: b/x"));
        EXPECT_EQ(e.unknownKeys, (QList<QString>{QStringLiteral("a/#hidden"), QStringLiteral("b/x"), QStringLiteral("b/y")}));
    }
}

TEST(ConfigValidatorTest, OtherFormatsNameEveryLeftoverKey)
{
    IniFiles files;
    // On Linux the native format reads the same syntax.
    const QSettings settings(files.write(QStringLiteral("test.conf"), "[a]\nrequired=1\n#c=0\n[b]\nx=1\n"),
                             QSettings::NativeFormat);
    try {
        validate(settings);
        FAIL() << "no exception";
    } catch (const tesk::UnknownKeyException& e) {
        // Unlike the INI format, '#' keys are not passed over here, and the message joins the
        // leftovers with commas.
        EXPECT_EQ(e.message(), QStringLiteral("Unknown keys in config: a/#c,b/x"));
        EXPECT_EQ(e.unknownKeys, (QList<QString>{QStringLiteral("a/#c"), QStringLiteral("b/x")}));
    }
}

TEST(ConfigValidatorTest, MutualKeys)
{
    const QList<QString> group{QStringLiteral("g/first"), QStringLiteral("g/second")};
    const QString message = QStringLiteral("All or none of 'g/first, g/second' must be set!");
    // One key of two is set, first the later one and then the earlier, so the result cannot depend
    // on position.
    expectThrown([&] { TestValidator::checkMutualKeys({QStringLiteral("g/second")}, group); }, Thrown::MissingKey,
                 message);
    expectThrown([&] { TestValidator::checkMutualKeys({QStringLiteral("g/first")}, group); }, Thrown::MissingKey,
                 message);
    // A key outside the group does not count as setting part of it.
    expectThrown([&] { TestValidator::checkMutualKeys({QStringLiteral("other")}, group); }, Thrown::Nothing, {});
    expectThrown([&] { TestValidator::checkMutualKeys(group, group); }, Thrown::Nothing, {});
    expectThrown([&] { TestValidator::checkMutualKeys({}, {}); }, Thrown::Nothing, {});
}

}  // namespace configvalidator_test
