// The DLP block's pure parts: certainty levels, the file-type rules that
// narrow the preferences it sends, and the merges of its DLP details.

#include "core/dispatch/dlpdetails.h"
#include "core/dispatch/dlplookupv13block.h"

#include "common/foundation/util/jsonutils.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dlpdetails_test {

using tesk::jsonToMap;
using tesk::core::DLPLookupV13Block;
namespace dlp = tesk::core::dlp;

// The expected maps go through the same parser as the inputs, so spacing and key order in the rows
// do not matter.
QVariantMap json(const char* text)
{
    return jsonToMap(QString::fromUtf8(text));
}

// Five engine levels become three: 0 and 1 give 0, 2 gives 1, 3 and 4 give 2. A level outside 0 to
// 4 gives -1, the mark for no level.
TEST(DlpCertaintyTest, EngineLevelsFoldIntoTheThreeCoreLevels)
{
    const std::pair<int, int> rows[] = {{-1, -1}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, -1}};
    for (const auto& [level, core] : rows)
        EXPECT_EQ(DLPLookupV13Block::convertCertaintyToCoreCertainty(level), core) << level;
}

// The expected text holds the complete details after the call, so a row also fails if a key is
// added or lost that it does not mention.
struct CertaintyRow
{
    std::string name;
    const char* details;
    const char* expected;
};

class DlpCalculateCertaintyTest : public testing::TestWithParam<CertaintyRow>
{
};

// The call edits the map in place. It looks through the hit lists of all categories and writes the
// two maxima beside "hits", leaving the hits as they were. The maxima are independent and may come
// from different hits.
TEST_P(DlpCalculateCertaintyTest, AddsTheHighestSeverityAndCertaintyOfTheHits)
{
    QVariantMap details = json(GetParam().details);
    DLPLookupV13Block::calculateCertainty(details);
    EXPECT_EQ(details, json(GetParam().expected));
}

// In the first row "Very High" folds into "High" and beats "Medium", and 5 beats 2. The texts are
// matched by exact case: "high" yields no certainty, yet its severity of 1 is still written. "Very
// Low" folds into "Low", and a hit without a severity counts as 0, which is written too. Where no
// category has a usable hit list, neither key appears.
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpCalculateCertaintyTest,
    testing::Values(
        CertaintyRow{"medium and very high over two categories",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "Medium", "severity": 2}]},
                                  "ssn": {"hits": [{"certainty": "Very High", "severity": 5}]}}})",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "Medium", "severity": 2}]},
                                  "ssn": {"hits": [{"certainty": "Very High", "severity": 5}]}},
                         "certainty": "High", "severity": 5})"},
        CertaintyRow{"lower case certainty is not a level",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "high", "severity": 1}]}}})",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "high", "severity": 1}]}}, "severity": 1})"},
        CertaintyRow{"very low is low and an absent severity counts 0",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "Very Low"}]}}})",
                     R"({"hits": {"ccn": {"hits": [{"certainty": "Very Low"}]}}, "certainty": "Low", "severity": 0})"},
        CertaintyRow{"medium stays medium", R"({"hits": {"a": {"hits": [{"certainty": "Medium", "severity": 3}]}}})",
                     R"({"hits": {"a": {"hits": [{"certainty": "Medium", "severity": 3}]}},
                         "certainty": "Medium", "severity": 3})"},
        CertaintyRow{"a category without a hit list is skipped",
                     R"({"hits": {"a": {"count": 2}, "b": "text"}})", R"({"hits": {"a": {"count": 2}, "b": "text"}})"},
        CertaintyRow{"no hits", R"({"verdict": 1})", R"({"verdict": 1})"},
        CertaintyRow{"hits that are not a map", R"({"hits": [1, 2]})", R"({"hits": [1, 2]})"},
        CertaintyRow{"empty details", "{}", "{}"}),
    testsupport::rowName<CertaintyRow>);

// Shared by two suites that read "features" differently: as file types per preference for
// filterByFeatureList, and as file types per category for filterByCategories. In both, "prefs" is
// the map before the call, "expected" the map after it and "supported" the return value.
struct FilterRow
{
    std::string name;
    const char* features;
    const char* prefs;
    QString fileType;
    bool supported;
    const char* expected;
};

class DlpFeatureListTest : public testing::TestWithParam<FilterRow>
{
};

// The return value and the edited preferences are checked separately, because they can disagree: a
// file may be unsupported while a preference is still on.
TEST_P(DlpFeatureListTest, SwitchesOffEnabledListedPreferencesThatMissTheType)
{
    const FilterRow& row = GetParam();
    QVariantMap prefs = json(row.prefs);
    EXPECT_EQ(dlp::filterByFeatureList(prefs, QString::fromUtf8(row.features), row.fileType), row.supported);
    EXPECT_EQ(prefs, json(row.expected));
}

// A preference counts if it is on and the engine lists it. For DOCX with ccn listed for PDF, ccn
// goes off; ssn is not listed, so it stays on but does not make the type supported, and the result
// is false. With ccn for PDF and ssn for DOCX, a PDF keeps ccn, loses ssn and is supported. The
// comparison is case-sensitive, so "pdf" never matches "PDF". An empty feature text accepts any
// type and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpFeatureListTest,
    testing::Values(
        FilterRow{"a listed type", R"({"ccn": ["PDF"]})", R"({"ccn": true, "ssn": true})", "PDF", true,
                  R"({"ccn": true, "ssn": true})"},
        FilterRow{"an unlisted type ends unsupported although an unlisted preference is on", R"({"ccn": ["PDF"]})",
                  R"({"ccn": true, "ssn": true})", "DOCX", false, R"({"ccn": false, "ssn": true})"},
        FilterRow{"a lower case engine entry never matches", R"({"ccn": ["pdf"]})", R"({"ccn": true})", "PDF", false,
                  R"({"ccn": false})"},
        FilterRow{"a disabled preference does not count", R"({"ccn": ["PDF"]})", R"({"ccn": false})", "PDF", false,
                  R"({"ccn": false})"},
        FilterRow{"one supporting preference is enough", R"({"ccn": ["PDF"], "ssn": ["DOCX"]})",
                  R"({"ccn": true, "ssn": true})", "PDF", true, R"({"ccn": true, "ssn": false})"},
        FilterRow{"empty features take every type", "", R"({"ccn": true})", "EXE", true, R"({"ccn": true})"}),
    testsupport::rowName<FilterRow>);

class DlpCategoryTest : public testing::TestWithParam<FilterRow>
{
};

// A category that misses the type switches off its whole group: "scan" covers ccn, ssn and regex,
// while "redact" covers ccn.redact, ssn.redact and the redact flag of each entry in
// regex.regexlist. The file is supported as soon as one category takes it.
TEST_P(DlpCategoryTest, SwitchesOffTheCategoriesThatMissTheType)
{
    const FilterRow& row = GetParam();
    QVariantMap prefs = json(row.prefs);
    EXPECT_EQ(dlp::filterByCategories(prefs, QString::fromUtf8(row.features), row.fileType), row.supported);
    EXPECT_EQ(prefs, json(row.expected));
}

// The three spellings of pdf are deliberate input: unlike the feature list, the categories are
// compared without regard to case, so a PDF must pass all three.
const char* const CATEGORIES = R"({"scan": ["pdf"], "redact": ["PDF"], "watermark": ["Pdf"],
                                   "metadata_removal": ["JPG"]})";

// For the JPG, scan, redact and watermark miss the type and their groups go off, but metadata
// removal is listed and its jpg preference is on, so the result is true. A category missing from
// the engine's table counts as taking the type: in the DOCX row that lists only metadata_removal,
// removal goes off for lack of a preference and the file is still supported. Switching redact off
// also creates keys that were absent, among them an empty regex.regexlist.
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpCategoryTest,
    testing::Values(
        FilterRow{"metadata removal alone keeps a jpg", CATEGORIES,
                  R"({"metadata_removal.jpg": true, "ccn": true, "ssn": true, "regex": true,
                      "regex.regexlist": [{"redact": true, "pattern": "x"}, {"redact": true}],
                      "watermark": true})",
                  "JPG", true,
                  R"({"metadata_removal.jpg": true, "ccn": false, "ssn": false, "regex": false,
                      "ccn.redact": false, "ssn.redact": false,
                      "regex.regexlist": [{"redact": false, "pattern": "x"}, {"redact": false}],
                      "watermark": false})"},
        FilterRow{"a pdf is taken by every category but metadata removal", CATEGORIES,
                  R"({"metadata_removal.jpg": false, "ccn": true})", "PDF", true,
                  R"({"metadata_removal.jpg": false, "ccn": true, "metadata_removal": false})"},
        FilterRow{"no removal preference on switches metadata removal off whatever the engine lists",
                  R"({"metadata_removal": ["DOCX"]})", R"({"metadata_removal.jpg": false})", "DOCX", true,
                  R"({"metadata_removal.jpg": false, "metadata_removal": false})"},
        FilterRow{"redact unsupported without a regex list adds it empty",
                  R"({"redact": ["PDF"], "scan": ["DOCX"]})", R"({"metadata_removal.jpg": false})", "DOCX", true,
                  R"({"metadata_removal.jpg": false, "ccn.redact": false, "ssn.redact": false,
                      "regex.regexlist": [], "metadata_removal": false})"},
        FilterRow{"empty features take every type", "", R"({"metadata_removal.jpg": false})", "EXE", true,
                  R"({"metadata_removal.jpg": false})"}),
    testsupport::rowName<FilterRow>);

// The two suites use the maps in opposite roles. For mergeWithStored "details" is edited and
// "other" is the stored map; for mergeIntoParent "other" is the parent that is edited and
// "details" comes from the child. "expected" is the edited map in both.
struct MergeRow
{
    std::string name;
    const char* details;
    const char* other;
    const char* expected;
};

class DlpMergeWithStoredTest : public testing::TestWithParam<MergeRow>
{
};

// The new details are edited and the stored ones only read. "current_file_verdict" must come out
// unchanged, since it speaks for the file itself and not for its children.
TEST_P(DlpMergeWithStoredTest, KeepsTheChildrensFindingAndHigherCertainty)
{
    QVariantMap details = json(GetParam().details);
    dlp::mergeWithStored(details, json(GetParam().other));
    EXPECT_EQ(details, json(GetParam().expected));
}

// Finding 1 outranks finding 2 from either side: 1 over a stored 2 stays 1, and 2 over a stored 1
// becomes 1. Either finding stays over a stored 4, but a failure, 3, gives way to that 4.
// Certainty is merged on its own, and only known levels take part, so a stored "Very High" is not
// copied. Without a stored verdict nothing is merged, not even a certainty of "High".
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpMergeWithStoredTest,
    testing::Values(
        MergeRow{"nothing found over a stored finding", R"({"verdict": 0, "current_file_verdict": 0})",
                 R"({"verdict": 1, "certainty": "High"})",
                 R"({"verdict": 1, "current_file_verdict": 0, "certainty": "High"})"},
        MergeRow{"a failure over a stored not processed", R"({"verdict": 3, "current_file_verdict": 3})",
                 R"({"verdict": 4})", R"({"verdict": 4, "current_file_verdict": 3})"},
        MergeRow{"a finding over a stored not processed", R"({"verdict": 2})", R"({"verdict": 4})",
                 R"({"verdict": 2})"},
        MergeRow{"a finding over a stored finding 2", R"({"verdict": 1})", R"({"verdict": 2})", R"({"verdict": 1})"},
        MergeRow{"a finding 2 under a stored finding 1", R"({"verdict": 2})", R"({"verdict": 1})",
                 R"({"verdict": 1})"},
        MergeRow{"the new higher certainty stays", R"({"verdict": 2, "certainty": "High"})",
                 R"({"verdict": 2, "certainty": "Low"})", R"({"verdict": 2, "certainty": "High"})"},
        MergeRow{"an unknown stored certainty never wins", R"({"verdict": 2})",
                 R"({"verdict": 2, "certainty": "Very High"})", R"({"verdict": 2})"},
        MergeRow{"stored details without a verdict change nothing", R"({"verdict": 0})",
                 R"({"certainty": "High"})", R"({"verdict": 0})"},
        MergeRow{"no stored details", R"({"verdict": 0})", "{}", R"({"verdict": 0})"}),
    testsupport::rowName<MergeRow>);

class DlpMergeIntoParentTest : public testing::TestWithParam<MergeRow>
{
};

// The parent is built from "other" and the child's details are passed in, the reverse of the suite
// above.
TEST_P(DlpMergeIntoParentTest, RaisesTheParentButNeverLowersItsFinding)
{
    QVariantMap parent = json(GetParam().other);
    dlp::mergeIntoParent(parent, json(GetParam().details));
    EXPECT_EQ(parent, json(GetParam().expected));
}

// A parent at 1 keeps it against any verdict, and a parent at 2 gives way only to a 1. A parent at
// 0 or 4, or without a verdict, takes the child's. Certainty rises independently: a parent at 1
// with "Low" keeps its verdict against a 2 but takes that child's "High". A parent without
// "current_file_verdict" gets 4 there whatever its own verdict is, while an existing value, such
// as the 0 in the first row, is kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpMergeIntoParentTest,
    testing::Values(
        MergeRow{"a parent at 1 keeps it", R"({"verdict": 2, "certainty": "High"})",
                 R"({"verdict": 1, "certainty": "Low", "current_file_verdict": 0})",
                 R"({"verdict": 1, "certainty": "High", "current_file_verdict": 0})"},
        MergeRow{"a parent at 4 takes the finding", R"({"verdict": 2})", R"({"verdict": 4})",
                 R"({"verdict": 2, "current_file_verdict": 4})"},
        MergeRow{"a parent without details takes verdict and certainty", R"({"verdict": 2, "certainty": "Medium"})",
                 "{}", R"({"verdict": 2, "current_file_verdict": 4, "certainty": "Medium"})"},
        MergeRow{"a parent at 2 takes a 1", R"({"verdict": 1})", R"({"verdict": 2, "current_file_verdict": 4})",
                 R"({"verdict": 1, "current_file_verdict": 4})"},
        MergeRow{"a parent at 2 keeps it over not processed", R"({"verdict": 4})", R"({"verdict": 2})",
                 R"({"verdict": 2, "current_file_verdict": 4})"},
        MergeRow{"a parent at 2 keeps it over nothing found", R"({"verdict": 0})", R"({"verdict": 2})",
                 R"({"verdict": 2, "current_file_verdict": 4})"},
        MergeRow{"a parent at 2 keeps it over a failure", R"({"verdict": 3})", R"({"verdict": 2})",
                 R"({"verdict": 2, "current_file_verdict": 4})"},
        MergeRow{"a parent at 1 keeps it over a time out", R"({"verdict": 5})", R"({"verdict": 1})",
                 R"({"verdict": 1, "current_file_verdict": 4})"},
        MergeRow{"a parent without a finding takes any other verdict", R"({"verdict": 3})", R"({"verdict": 0})",
                 R"({"verdict": 3, "current_file_verdict": 4})"},
        MergeRow{"a lower certainty stays out", R"({"verdict": 1, "certainty": "Low"})",
                 R"({"verdict": 1, "certainty": "High"})",
                 R"({"verdict": 1, "certainty": "High", "current_file_verdict": 4})"}),
    testsupport::rowName<MergeRow>);

// Only the first slash separates the directory, so "A/b/c" gives "b/c" and later slashes belong to
// the account. A name without a slash, or an empty one, comes back unchanged.
TEST(DlpAccountNameTest, TheDirectoryUpToTheFirstSlashIsRemoved)
{
    const std::pair<QString, QString> rows[] = {
        {"LOCAL/admin", "admin"}, {"CORP/jdoe", "jdoe"}, {"jdoe", "jdoe"}, {"A/b/c", "b/c"}, {"", ""}};
    for (const auto& [stored, account] : rows)
        EXPECT_EQ(dlp::accountName(stored), account) << stored.toStdString();
}

// The result is minutes times 60000 plus 10000: half a minute gives 30000 + 10000 = 40000. For -1
// the sum is -50000, which is cut to 0, as an unsigned result would otherwise turn it into a huge
// wait.
TEST(DlpAttemptTimeoutTest, MinutesGetTenSecondsOfGraceAndNeverGoBelowZero)
{
    // Converting NaN or infinity to an integer is undefined in C++, so both need a fixed answer:
    // no wait for NaN and the largest value for infinity.
    const std::pair<double, quint64> rows[] = {{0.5, 40000},
                                               {1, 70000},
                                               {0, 10000},
                                               {-1, 0},
                                               {std::nan(""), 0},
                                               {std::numeric_limits<double>::infinity(),
                                                std::numeric_limits<quint64>::max()}};
    for (const auto& [minutes, ms] : rows)
        EXPECT_EQ(dlp::attemptTimeoutMs(minutes), ms) << minutes;
}

// The rules as the classic engine interface meets them.
INSTANTIATE_TEST_SUITE_P(
    ClassicRows, DlpFeatureListTest,
    testing::Values(
        FilterRow{"a disabled preference is skipped and the enabled one misses the type",
                  R"({"ccn": ["PDF"], "ssn": ["DOC"]})", R"({"ccn": true, "ssn": false})", "DOC", false,
                  R"({"ccn": false, "ssn": false})"},
        FilterRow{"a lower case doc entry misses the type doc", R"({"ccn": ["doc"]})", R"({"ccn": true})", "DOC",
                  false, R"({"ccn": false})"}),
    testsupport::rowName<FilterRow>);

// An empty list and a missing one are opposites: "watermark": [] refuses every type, while a table
// without "watermark" takes the DOC that scan and redact refuse. Metadata removal depends on the
// preference for the file's own type. With jpg on and png off, a JPG is taken even though scan,
// redact and watermark are empty, but a PNG is refused by every category and the result is false.
INSTANTIATE_TEST_SUITE_P(
    ClassicRows, DlpCategoryTest,
    testing::Values(
        FilterRow{"a lower case doc entry takes the type doc", R"({"scan": ["doc"], "watermark": []})",
                  R"({"metadata_removal.jpg": false, "ccn": true})", "DOC", true,
                  R"({"metadata_removal.jpg": false, "ccn": true, "watermark": false, "metadata_removal": false})"},
        FilterRow{"the jpg removal preference takes a jpg", R"({"scan": [], "redact": [], "watermark": []})",
                  R"({"metadata_removal.jpg": true, "metadata_removal.png": false})", "JPG", true,
                  R"({"metadata_removal.jpg": true, "metadata_removal.png": false, "ccn": false, "ssn": false,
                      "regex": false, "ccn.redact": false, "ssn.redact": false, "regex.regexlist": [],
                      "watermark": false})"},
        FilterRow{"a png whose removal preference is off leaves removal unsupported",
                  R"({"scan": [], "redact": [], "watermark": []})",
                  R"({"metadata_removal.jpg": true, "metadata_removal.png": false})", "PNG", false,
                  R"({"metadata_removal.jpg": true, "metadata_removal.png": false, "ccn": false, "ssn": false,
                      "regex": false, "ccn.redact": false, "ssn.redact": false, "regex.regexlist": [],
                      "watermark": false, "metadata_removal": false})"},
        FilterRow{"a table without watermark takes the file the other groups refuse",
                  R"({"scan": ["PDF"], "redact": ["PDF"]})", R"({"metadata_removal.jpg": false, "ccn": true})",
                  "DOC", true,
                  R"({"metadata_removal.jpg": false, "ccn": false, "ssn": false, "regex": false,
                      "ccn.redact": false, "ssn.redact": false, "regex.regexlist": [],
                      "metadata_removal": false})"}),
    testsupport::rowName<FilterRow>);

// Input and complete expected output of one grading, which rewrites the verdict in the details.
struct ThresholdRow
{
    std::string name;
    const char* details;
    // An invalid QVariant stands for a threshold that was not set, which differs from a text that
    // names no level; both leave the findings ungraded.
    QVariant threshold;
    const char* expected;
    // The return value reports a failed scan, not a finding: rows that end with verdict 1 or 2
    // still expect false.
    bool scanFailed;
};

class DlpThresholdTest : public testing::TestWithParam<ThresholdRow>
{
};

// Grading counts the hits whose certainty reaches the threshold and sets the verdict from them,
// adding the highest certainty and severity on the way.
TEST_P(DlpThresholdTest, GradesTheFindingsAgainstTheLowestCountingCertainty)
{
    const ThresholdRow& row = GetParam();
    QVariantMap details = json(row.details);
    EXPECT_EQ(dlp::gradeByThreshold(details, row.threshold), row.scanFailed);
    EXPECT_EQ(details, json(row.expected));
}

// Serves as input and, in the rows without a usable threshold, also as the expected result: there
// not even certainty and severity are added.
const char* const LOW_AND_VERY_HIGH = R"({"verdict": 0, "hits": {"ccn": {"hits": [
    {"certainty": "Low", "severity": 0}, {"certainty": "Very High", "severity": 2}]}}})";

// At "Medium" the "Very High" hit counts as "High" and its severity of 2 gives verdict 2; a
// counting hit of severity 0 gives 1. An engine verdict of 1 stays 1 even at severity 4. If no hit
// reaches the threshold, a verdict of 1 falls to 0, although certainty and severity are still
// written. Hits of unknown certainty leave the verdict alone and add the severity. Empty hits with
// errors.scan become verdict 3 and return true even without a threshold; if "hits" is missing, the
// same error changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, DlpThresholdTest,
    testing::Values(
        ThresholdRow{"no threshold grades nothing", LOW_AND_VERY_HIGH, QVariant(), LOW_AND_VERY_HIGH, false},
        ThresholdRow{"a threshold in lower case grades nothing", LOW_AND_VERY_HIGH, "medium", LOW_AND_VERY_HIGH,
                     false},
        ThresholdRow{"medium with low and very high findings is a finding of severity 2", LOW_AND_VERY_HIGH,
                     "Medium",
                     R"({"verdict": 2, "certainty": "High", "severity": 2, "hits": {"ccn": {"hits": [
                         {"certainty": "Low", "severity": 0}, {"certainty": "Very High", "severity": 2}]}}})",
                     false},
        ThresholdRow{"high with only medium findings is nothing found",
                     R"({"verdict": 1, "hits": {"a": {"hits": [{"certainty": "Medium", "severity": 3}]}}})", "High",
                     R"({"verdict": 0, "certainty": "Medium", "severity": 3,
                         "hits": {"a": {"hits": [{"certainty": "Medium", "severity": 3}]}}})",
                     false},
        ThresholdRow{"severity 0 at the threshold is a finding 1",
                     R"({"verdict": 0, "hits": {"a": {"hits": [{"certainty": "Very Low"}]}}})", "Low",
                     R"({"verdict": 1, "certainty": "Low", "severity": 0,
                         "hits": {"a": {"hits": [{"certainty": "Very Low"}]}}})",
                     false},
        ThresholdRow{"the engine's finding stays at the threshold",
                     R"({"verdict": 1, "hits": {"a": {"hits": [{"certainty": "High", "severity": 4}]}}})", "Low",
                     R"({"verdict": 1, "certainty": "High", "severity": 4,
                         "hits": {"a": {"hits": [{"certainty": "High", "severity": 4}]}}})",
                     false},
        ThresholdRow{"unknown certainty texts give a severity alone",
                     R"({"verdict": 0, "hits": {"a": {"hits": [{"certainty": "very high", "severity": 3},
                                                               {"certainty": "Critical", "severity": 1}]}}})",
                     "Medium",
                     R"({"verdict": 0, "severity": 3,
                         "hits": {"a": {"hits": [{"certainty": "very high", "severity": 3},
                                                 {"certainty": "Critical", "severity": 1}]}}})",
                     false},
        ThresholdRow{"empty hits with a scan error fail whatever the threshold",
                     R"({"verdict": 0, "hits": {}, "errors": {"scan": "Corrupted file"}})", QVariant(),
                     R"({"verdict": 3, "hits": {}, "errors": {"scan": "Corrupted file"}})", true},
        ThresholdRow{"empty hits without a scan error change nothing",
                     R"({"verdict": 0, "hits": {}, "errors": {"other": "x"}})", "Low",
                     R"({"verdict": 0, "hits": {}, "errors": {"other": "x"}})", false},
        ThresholdRow{"details without hits change nothing", R"({"verdict": 2, "errors": {"scan": "x"}})", "Low",
                     R"({"verdict": 2, "errors": {"scan": "x"}})", false}),
    testsupport::rowName<ThresholdRow>);

} // namespace dlpdetails_test
