#include "rest/right.h"

#include "rest/entitytestsupport.h"

using tesk::rest::Rights;

namespace {

struct CoverageRow
{
    const char* name;
    Rights required;
    Rights held;
    bool covered;
};

const QStringList READ{QStringLiteral("read")};

const CoverageRow COVERAGE_TABLE[] = {
    {"NothingRequiredNothingHeld", {}, {}, true},
    {"NothingRequiredSomethingHeld", {}, {{"scan", READ}}, true},
    {"RequiredAgainstNothingHeld", {{"scan", READ}}, {}, false},
    {"EmptyRequiredAgainstEmptyHeld", {{"scan", {}}}, {{"scan", {}}}, false},
    {"EmptyRequiredAgainstHeldRead", {{"scan", {}}}, {{"scan", READ}}, true},
    {"RightNameCase", {{"scan", READ}}, {{"Scan", READ}}, false},
    {"OperationCase", {{"scan", READ}}, {{"scan", {"READ"}}}, false},
    {"DuplicateRequiredOperation", {{"scan", {"read", "read"}}}, {{"scan", READ}}, true},
    {"OneOperationMissing", {{"scan", {"read", "write"}}}, {{"scan", READ}}, false},
    {"HeldInAnotherOrder", {{"scan", {"read", "write"}}}, {{"scan", {"write", "anyone", "read"}}}, true},
    {"SecondRightMissing", {{"scan", READ}, {"users", READ}}, {{"scan", READ}}, false},
    {"EveryRightHeld", {{"scan", READ}, {"users", READ}}, {{"scan", READ}, {"users", READ}, {"x", READ}}, true},
};

class RightsCoverageTest : public testing::TestWithParam<CoverageRow>
{
};

struct TextRow
{
    const char* name;
    const char* text;
    Rights rights;
};

const TextRow TEXT_TABLE[] = {
    {"EmptyText", "", {}},
    {"JsonArray", R"([{"scan": ["read"]}])", {}},
    {"NotJson", "scan: read", {}},
    {"Lists", R"({"users": ["read"], "scan": ["write", "read", "write"]})",
        {{"scan", {"write", "read", "write"}}, {"users", READ}}},
    {"SingleText", R"({"scan": "read"})", {{"scan", READ}}},
    {"NumberValue", R"({"scan": 5})", {{"scan", {}}}},
    {"ObjectValue", R"({"scan": {"read": true}})", {{"scan", {}}}},
    {"NumberInList", R"({"scan": [1, "read"]})", {{"scan", {"1", "read"}}}},
};

class StringToRightsTest : public testing::TestWithParam<TextRow>
{
};

} // namespace

TEST_P(RightsCoverageTest, HeldRightsCoverTheRequired)
{
    EXPECT_EQ(tesk::rest::allRightsSatisified(GetParam().required, GetParam().held), GetParam().covered);
}

INSTANTIATE_TEST_SUITE_P(
    Coverage, RightsCoverageTest, testing::ValuesIn(COVERAGE_TABLE), testsupport::rowName<CoverageRow>);

TEST_P(StringToRightsTest, ReadsTheStoredText)
{
    EXPECT_EQ(tesk::rest::stringToRights(QString::fromUtf8(GetParam().text)), GetParam().rights);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringToRightsTest, testing::ValuesIn(TEXT_TABLE), testsupport::rowName<TextRow>);

TEST(RightsTest, TheVariantFormGoesBackToTheSameRights)
{
    const Rights rights{{"users", {"write", "read", "write"}}, {"scan", READ}, {"empty", {}}};

    const QVariantMap variant = tesk::rest::rightsToQVariant(rights);
    EXPECT_EQ(variant.value(QStringLiteral("users")).typeId(), QMetaType::QStringList);
    EXPECT_EQ(variant.value(QStringLiteral("users")).toStringList(), QStringList({"write", "read", "write"}));
    EXPECT_EQ(tesk::rest::rightsFromQVariant(variant), rights);
    EXPECT_TRUE(tesk::rest::rightsToQVariant({}).isEmpty());
}

TEST(RightsTest, TheVariantFormReadsListsSingleTextsAndNothingElse)
{
    const QVariantMap variant = testsupport::jsonMap(R"({"a": ["read", 2], "b": "write", "c": {"x": 1}, "d": true})");
    const Rights expected{{"a", {"read", "2"}}, {"b", {"write"}}, {"c", {}}, {"d", {}}};
    EXPECT_EQ(tesk::rest::rightsFromQVariant(variant), expected);
}
