// What the YARA rule sources store makes of the rows its commands return,
// and when two sources are the same.

#include "core/yara/yararulesfeature.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace yararulesfeature_test {

using tesk::core::YaraRulesFeature;
using tesk::core::YaraSource;

// processRow is static, so rows can be handed in without a database. It reads the columns by
// position: source, type, state, last update. A short row is no error; what is missing stays empty
// or zero.
TEST(YaraRulesFeatureTest, ARowBecomesASourceWithMissingOrUnreadableColumnsAsEmptyOrZero)
{
    const struct
    {
        const char* what;
        QVariantList row;
        YaraSource expected;
    } cases[] = {
        {"whole row", {"/rules", "local", "enabled", qint64(1700000000)}, {"/rules", "local", "enabled", 1700000000}},
        {"two columns", {"/rules", "local"}, {"/rules", "local", QString(), 0}},
        {"no columns", {}, {QString(), QString(), QString(), 0}},
        {"time as text", {"/rules", "http", "off", "1700000000"}, {"/rules", "http", "off", 1700000000}},
        {"time not a number", {"/rules", "http", "off", "soon"}, {"/rules", "http", "off", 0}},
        {"time after 2038", {"u", "http", "enabled", qint64(1) << 31}, {"u", "http", "enabled", qint64(1) << 31}},
        {"time far on", {"u", "http", "enabled", qint64(99999999999)}, {"u", "http", "enabled", 99999999999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const YaraSource source = YaraRulesFeature::processRow(c.row);
        // The fields are compared one by one, because operator== looks only at the text and would
        // let a wrong type, state or time pass.
        EXPECT_EQ(source.source, c.expected.source);
        EXPECT_EQ(source.type, c.expected.type);
        EXPECT_EQ(source.state, c.expected.state);
        EXPECT_EQ(source.lastUpdate, c.expected.lastUpdate);
    }
}

// The store's callers find a listed source among the stored ones by this equality, so a changed
// state or type must not make it a different source, while a trailing slash must.
TEST(YaraRulesFeatureTest, SourcesAreEqualByTheirTextAloneWithLetterCaseCounting)
{
    const YaraSource stored{"/rules", "local", "enabled", 5};
    const struct
    {
        YaraSource other;
        bool equal;
    } cases[] = {
        {{"/rules", "http", "disabled", 9}, true},
        {{"/rules", QString(), QString(), 0}, true},
        {{"/Rules", "local", "enabled", 5}, false},
        {{"/rules/", "local", "enabled", 5}, false},
        {{"/rule", "local", "enabled", 5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other.source.toStdString());
        // Both operators are checked against the same expectation, so they can not drift apart.
        EXPECT_EQ(stored == c.other, c.equal);
        EXPECT_EQ(stored != c.other, !c.equal);
    }
    // A default source must be fully initialised, time included, since it is used as it stands to
    // address the general row.
    const YaraSource empty;
    EXPECT_TRUE(empty.source.isEmpty() && empty.type.isEmpty() && empty.state.isEmpty());
    EXPECT_EQ(empty.lastUpdate, 0);
}

// processIssuesRecord adds one row to a map the caller passes in. Rows without a readable,
// non-empty list add no entry, and an empty source text is filed under "general".
TEST(YaraRulesFeatureTest, IssuesRowsFillTheMapUnderTheirSourceOrGeneral)
{
    const QVariantMap warning{{"severity", "warning"}, {"message", "Could not fetch source."}};
    const QVariantMap error{{"severity", "error"}, {"message", "Can not copy file: /x"}};
    const QString warningJson = QStringLiteral(R"([{"severity":"warning","message":"Could not fetch source."}])");
    const QString errorJson = QStringLiteral(R"([{"severity":"error","message":"Can not copy file: /x"}])");
    const struct
    {
        const char* what;
        // The order of the rows matters: an entry written later replaces an earlier one with the
        // same key. General row then source "general" ends with the warning; the reverse order
        // ends with the error.
        QList<QVariantList> rows;
        QVariantMap expected;
    } cases[] = {
        {"a source's issues", {{"/rules", warningJson}}, {{"/rules", QVariantList{warning}}}},
        {"the general row", {{"", errorJson}}, {{"general", QVariantList{error}}}},
        {"an empty list", {{"/rules", "[]"}}, {}},
        {"not JSON", {{"/rules", "[{"}}, {}},
        {"a JSON object", {{"/rules", R"({"severity":"warning"})"}}, {}},
        {"no issues column", {{"/rules"}}, {}},
        {"no columns", {{}}, {}},
        {"a source named general after the general row", {{"", errorJson}, {"general", warningJson}},
         {{"general", QVariantList{warning}}}},
        {"the general row after a source named general", {{"general", warningJson}, {"", errorJson}},
         {{"general", QVariantList{error}}}},
        {"an empty list keeps an earlier entry", {{"/rules", warningJson}, {"/rules", "[]"}},
         {{"/rules", QVariantList{warning}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One map is shared by all rows of a case and new for each case, so replacing and keeping
        // of entries can be seen without leftovers.
        QVariantMap issues;
        for (const QVariantList& row : c.rows)
            YaraRulesFeature::processIssuesRecord(row, issues);
        EXPECT_EQ(issues, c.expected);
    }
}

} // namespace yararulesfeature_test
