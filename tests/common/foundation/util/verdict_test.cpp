/*
 * Checks the verdict functions: codes to names and back, ranking, the allowed set and the lists of
 * names. The rows of VERDICT_TABLE run through VerdictTableTest one by one, and later tests refer
 * to the same codes through v(). A smaller priority number ranks higher, and codes without an
 * entry share the number 255. A second parameterized suite checks isVerdictAllowed against
 * ALLOWED_SETTINGS, and the last test holds allowedVerdicts against that function code by code.
 */
#include "common/foundation/util/verdict.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <tuple>

using tesk::Verdict;

namespace {

// Casts without a check, so that codes without a name, such as 4 or 1015, can be passed to the
// functions too.
Verdict v(quint16 code)
{
    return static_cast<Verdict>(code);
}

// One code with what is expected of it. The code is a plain number, so a changed enumerator value
// cannot shift the expectation along with it.
struct VerdictRow
{
    quint16 code;
    const char* name; // nullptr: the code has no name
    int priority;     // 255 also for codes without a priority entry
};

// Every code from 0 to 25, 255 and 1001 to 1014, with the names and
// priorities the rest of the system relies on.
const VerdictRow VERDICT_TABLE[] = {
    {0, "No Threat Detected", 20},
    {1, "Infected", 2},
    {2, "Suspicious", 6},
    {3, "Failed", 23},
    {4, nullptr, 255},
    {5, nullptr, 255},
    {6, nullptr, 255},
    {7, "Whitelisted", 4},
    {8, "Blacklisted", 3},
    {9, "Exceeded Archive Depth", 18},
    {10, "Not Scanned", 22},
    {11, nullptr, 255},
    {12, "Encrypted Archive", 15},
    {13, "Exceeded Archive Size", 13},
    {14, "Exceeded Archive File Number", 14},
    {15, "Password Protected Document", 16},
    {16, "Exceeded Archive Timeout", 19},
    {17, "Mismatch", 17},
    {18, "Potentially Vulnerable File", 8},
    {19, "Cancelled", 1},
    {20, "Sensitive Data Found", 7},
    {21, "Yara Rule Matched", 9},
    {22, "Potentially Unwanted", 5},
    {23, "Unsupported File Type", 21},
    {24, "Extraction Failed", 24},
    {25, "Scan Failed", 25},
    {26, nullptr, 255},
    {255, "In Progress", 255},
    {1001, nullptr, 11},
    {1002, "Has Vulnerability", 255},
    {1003, "Sanitized", 255},
    {1004, "Converted", 255},
    {1005, "Unconverted", 255},
    {1006, nullptr, 12},
    {1007, "Sanitization Failed", 255},
    {1008, "Sanitization Timed Out", 255},
    {1009, "Encryption Failed", 255},
    {1010, "Encryption Timed Out", 255},
    {1011, "Unsupported Sanitization File Type", 255},
    {1012, "Prevent Data Leak Failed", 255},
    {1013, "Prevent Data Leak Timed Out", 255},
    {1014, "Skip Processing Fast Symlink", 26},
    {1015, nullptr, 255},
};

class VerdictTableTest : public testing::TestWithParam<VerdictRow>
{
};

} // namespace

TEST_P(VerdictTableTest, NameAndPriorityOfTheCode)
{
    const VerdictRow row = GetParam();
    const QString expectedName = row.name ? QString::fromLatin1(row.name) : QStringLiteral("Unknown");
    EXPECT_EQ(tesk::verdictToPriority(v(row.code)), row.priority);
    EXPECT_EQ(tesk::verdictToString(v(row.code), false), expectedName);
    // Nameless codes are left out of the way back: they print as Unknown, which stringToVerdict
    // turns into NotScanned.
    if (row.name) {
        EXPECT_EQ(tesk::stringToVerdict(expectedName), v(row.code));
        EXPECT_EQ(tesk::stringToVerdict(expectedName.toUpper()), v(row.code));
        EXPECT_EQ(tesk::stringToVerdict(expectedName.toLower()), v(row.code));
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, VerdictTableTest, testing::ValuesIn(VERDICT_TABLE),
                         [](const testing::TestParamInfo<VerdictRow>& info) {
                             // GoogleTest wants unique test names, so a code may stand in the
                             // table just once.
                             return "Code" + std::to_string(info.param.code);
                         });

TEST(VerdictTest, EnumeratorsCarryTheirCodes)
{
    // Ties enumerators to their numbers, which the table test, working on casts, does not do.
    EXPECT_EQ(static_cast<quint16>(Verdict::NoThreatDetected), 0);
    EXPECT_EQ(static_cast<quint16>(Verdict::ScanFailed), 25);
    EXPECT_EQ(static_cast<quint16>(Verdict::InProgress), 255);
    EXPECT_EQ(static_cast<quint16>(Verdict::HasVulnerability), 1002);
    EXPECT_EQ(static_cast<quint16>(Verdict::SanitizationFailed), 1007);
    EXPECT_EQ(static_cast<quint16>(Verdict::SkipProcessingFastSymlink), 1014);
}

TEST(VerdictTest, UnknownNamesGiveNotScanned)
{
    // Blanks are neither trimmed nor folded. The Allowlisted and Blocklisted wording cannot be
    // read back: a Whitelisted verdict written that way would return as NotScanned.
    for (const char* name : {"Allowlisted", "Blocklisted", "Unknown", "", "Infected ", "No  Threat Detected"})
        EXPECT_EQ(tesk::stringToVerdict(QString::fromLatin1(name)), Verdict::NotScanned) << name;
}

TEST(VerdictTest, HigherPriorityKeepsTheFirstOnTies)
{
    const std::tuple<quint16, quint16, quint16> cases[] = {
        {0, 3, 0},          // 20 beats 23
        {3, 0, 0},          // the second wins when strictly smaller
        {19, 1, 19},        // 1 beats 2
        {1, 19, 19},
        {1007, 255, 1007},  // both 255: the first stays
        {255, 1007, 255},
        {4, 11, 4},         // both without entries
        {1002, 1001, 1001}, // 11 beats 255
    };
    // The pair 1007 and 255 appears in both orders, which shows that a tie is decided by argument
    // position and not by the smaller code.
    for (const auto& [first, second, expected] : cases)
        EXPECT_EQ(tesk::higherPriority(v(first), v(second)), v(expected)) << first << " vs " << second;
}

TEST(VerdictTest, DlpOutcomesRankSensitiveDataFirstAndNoFindingLast)
{
    const QMap<tesk::DLPResult, int> expected{{1, 1}, {2, 2}, {5, 3}, {4, 4}, {3, 5}, {100, 6}, {0, 7}};
    // The whole map is compared, so an extra or missing entry fails as well. The rank does not
    // follow the code: 5 comes third and 3 comes fifth.
    EXPECT_EQ(tesk::DLP_VERDICT_TO_PRIORITY, expected);
}

TEST(VerdictTest, DefaultAllowedSet)
{
    // These are No Threat Detected, Whitelisted, Potentially Vulnerable File, Yara Rule Matched,
    // Unsupported File Type and Skip Processing Fast Symlink. The parentheses around the set keep
    // the commas in its braces from splitting the macro's arguments.
    EXPECT_EQ(tesk::getDefaultAllowedVerdicts(), (QSet<Verdict>{v(0), v(7), v(18), v(21), v(23), v(1014)}));
}

TEST(VerdictTest, InoffensiveWording)
{
    EXPECT_EQ(tesk::verdictToString(v(7), true), "Allowlisted");
    EXPECT_EQ(tesk::verdictToString(v(8), true), "Blocklisted");
    EXPECT_EQ(tesk::verdictToString(v(7), false), "Whitelisted");
    EXPECT_EQ(tesk::verdictToString(v(8), false), "Blacklisted");
    EXPECT_EQ(tesk::verdictToString(v(1), true), "Infected");
    EXPECT_EQ(tesk::verdictToString(v(4), true), "Unknown");
    // The swap needs an exact match, letter case and blanks included, unlike stringToVerdict,
    // which ignores case.
    EXPECT_EQ(tesk::toInoffensiveVerdict("whitelisted"), "whitelisted");
    EXPECT_EQ(tesk::toInoffensiveVerdict("Blacklisted "), "Blacklisted ");
    EXPECT_EQ(tesk::toInoffensiveVerdict("Whitelisted"), "Allowlisted");
    EXPECT_EQ(tesk::toInoffensiveVerdict("Blacklisted"), "Blocklisted");
}

TEST(VerdictTest, SetToStringInPriorityOrder)
{
    EXPECT_EQ(tesk::verdictsSetToString({v(0), v(1)}, false), "Infected | No Threat Detected");
    // Both have priority 255, and the smaller code goes first. A QSet has no order of its own, so
    // without a rule for ties the text could differ between runs.
    EXPECT_EQ(tesk::verdictsSetToString({v(1007), v(1002)}, false), "Has Vulnerability | Sanitization Failed");
    EXPECT_EQ(tesk::verdictsSetToString({v(4)}, false), "Unknown");
    EXPECT_EQ(tesk::verdictsSetToString({}, false), "");
    // Priorities 1, 3, 4 and 20 set the order; the milder wording changes words without moving
    // them.
    EXPECT_EQ(tesk::verdictsSetToString({v(0), v(7), v(8), v(19)}, true),
              "Cancelled | Blocklisted | Allowlisted | No Threat Detected");
    EXPECT_EQ(tesk::verdictsSetToString({v(0), v(7), v(8), v(19)}, false),
              "Cancelled | Blacklisted | Whitelisted | No Threat Detected");
}

TEST(VerdictTest, SetToStringListInPriorityOrder)
{
    EXPECT_EQ(tesk::verdictsSetToStringList({}), QList<QString>{});
    // Code 7 has priority 4, 1001 has 11 and 3 has 23; codes 5 and 255 tie at 255 and go by code.
    // Both nameless codes stay, so Unknown appears twice.
    EXPECT_EQ(tesk::verdictsSetToStringList({v(255), v(1001), v(3), v(7), v(5)}),
              (QList<QString>{"Whitelisted", "Unknown", "Failed", "Unknown", "In Progress"}));
}

TEST(VerdictTest, FilterKeepsTheMembers)
{
    QSet<Verdict> verdicts{v(255), v(0), v(1), v(4), v(1014)};
    // Copied first, as the call works on the set itself. The nameless code 4 has to stay in too.
    const QSet<Verdict> before = verdicts;
    tesk::filterVerdicts(verdicts);
    EXPECT_EQ(verdicts, before);

    QSet<Verdict> empty;
    tesk::filterVerdicts(empty);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(VerdictTest, WarehouseVerdictsInPriorityOrder)
{
    // Follows the priorities up to 26, then the 255 group by code from 1002 on. Codes 1001 and
    // 1006 have priorities 11 and 12 but no name, so nothing stands between Yara Rule Matched (9)
    // and Exceeded Archive Size (13).
    const QList<QString> expected{
        "Cancelled",
        "Infected",
        "Blacklisted",
        "Whitelisted",
        "Potentially Unwanted",
        "Suspicious",
        "Sensitive Data Found",
        "Potentially Vulnerable File",
        "Yara Rule Matched",
        "Exceeded Archive Size",
        "Exceeded Archive File Number",
        "Encrypted Archive",
        "Password Protected Document",
        "Mismatch",
        "Exceeded Archive Depth",
        "Exceeded Archive Timeout",
        "No Threat Detected",
        "Unsupported File Type",
        "Not Scanned",
        "Failed",
        "Extraction Failed",
        "Scan Failed",
        "Skip Processing Fast Symlink",
        "Has Vulnerability",
        "Sanitized",
        "Converted",
        "Unconverted",
        "Sanitization Failed",
        "Sanitization Timed Out",
        "Encryption Failed",
        "Encryption Timed Out",
        "Unsupported Sanitization File Type",
        "Prevent Data Leak Failed",
        "Prevent Data Leak Timed Out",
    };
    const QList<QString> names = tesk::getVeltrixWarehouseVerdicts();
    EXPECT_EQ(names, expected);
    // The table names 35 codes, and In Progress is left out.
    EXPECT_EQ(names.size(), 34);
    EXPECT_FALSE(names.contains("In Progress"));
}

namespace {

// One call of isVerdictAllowed with its answer. The %1 in keyTemplate stands for the code, so
// allowed.%1 with code 7 looks up allowed.7.
struct AllowedRow
{
    const char* name;
    quint16 code;
    bool useCustom;
    const char* keyTemplate;
    bool expected;
};

// Values need not be bool: the text true counts as yes and the number 0 as no. There is no
// allowed.0, which provides the case of an absent key.
const QMap<QString, QVariant> ALLOWED_SETTINGS{
    {"allowed.1", true},
    {"allowed.23", false},
    {"allowed.7", false},
    {"allowed.2", QStringLiteral("true")},
    {"allowed.3", 0},
};

class VerdictAllowedTest : public testing::TestWithParam<AllowedRow>
{
};

} // namespace

TEST_P(VerdictAllowedTest, Decision)
{
    const AllowedRow row = GetParam();
    // Code 23 is allowed outright; for other codes the setting decides if the flag is on and the
    // template holds %1, and the default set decides otherwise. Code 7 is refused under
    // allowed.%1, whose setting is false, yet allowed with the template %2.
    EXPECT_EQ(tesk::isVerdictAllowed(v(row.code), row.useCustom, QString::fromLatin1(row.keyTemplate),
                                     ALLOWED_SETTINGS),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictAllowedTest,
    testing::Values(
        // Unsupported File Type is allowed whatever the custom setting says.
        AllowedRow{"UnsupportedFileTypeAgainstItsSetting", 23, true, "allowed.%1", true},
        AllowedRow{"UnsupportedFileTypeByDefault", 23, false, "", true},
        // Custom settings decide when the template holds %1.
        AllowedRow{"SettingTrue", 1, true, "allowed.%1", true},
        AllowedRow{"SettingFalse", 7, true, "allowed.%1", false},
        AllowedRow{"SettingTextTrue", 2, true, "allowed.%1", true},
        AllowedRow{"SettingZero", 3, true, "allowed.%1", false},
        // An absent key is not allowed, even for No Threat Detected.
        AllowedRow{"SettingAbsent", 0, true, "allowed.%1", false},
        // Without the flag, without %1 or with an empty template: the default set.
        AllowedRow{"NoThreatWithoutTheFlag", 0, false, "allowed.%1", true},
        AllowedRow{"InfectedWithoutTheFlag", 1, false, "allowed.%1", false},
        AllowedRow{"NoThreatWithoutPlaceholder", 0, true, "allowed.", true},
        AllowedRow{"InfectedWithoutPlaceholder", 1, true, "allowed.", false},
        AllowedRow{"NoThreatWithEmptyTemplate", 0, true, "", true},
        AllowedRow{"InfectedWithEmptyTemplate", 1, true, "", false},
        AllowedRow{"WhitelistedWithOtherPlaceholder", 7, true, "%2", true},
        AllowedRow{"PotentiallyVulnerableByDefault", 18, false, "", true},
        AllowedRow{"YaraRuleMatchedByDefault", 21, false, "", true},
        AllowedRow{"SkipProcessingFastSymlinkByDefault", 1014, false, "", true},
        AllowedRow{"InProgressByDefault", 255, false, "", false},
        AllowedRow{"BlacklistedByDefault", 8, false, "", false}),
    testsupport::rowName<AllowedRow>);

// The set holds exactly the verdicts the decision allows, for every way the
// flag and the template can choose.
TEST(VerdictTest, TheAllowedSetHoldsWhatTheDecisionAllows)
{
    // The first choice goes by the settings; the other four end at the default set.
    const std::pair<bool, const char*> choices[] = {
        {true, "allowed.%1"}, {false, "allowed.%1"}, {true, "allowed."}, {true, ""}, {false, ""}};
    for (const auto& [useCustom, keyTemplate] : choices) {
        // The same codes run for each choice, so the trace tells which choice failed.
        SCOPED_TRACE(std::string(keyTemplate) + (useCustom ? " custom" : ""));
        const QSet<Verdict> allowed = tesk::allowedVerdicts(useCustom, QString::fromLatin1(keyTemplate), ALLOWED_SETTINGS);
        // Runs past 1014 and over the gaps between codes, so verdicts the set must not hold are
        // compared as well. Under the first choice the members are 1, 2 and 23.
        for (int code = 0; code <= 1100; ++code) {
            const Verdict verdict = v(quint16(code));
            EXPECT_EQ(allowed.contains(verdict),
                      tesk::isVerdictAllowed(verdict, useCustom, QString::fromLatin1(keyTemplate), ALLOWED_SETTINGS))
                << code;
        }
    }
}
