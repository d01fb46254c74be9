#include "rest/ssocommon.h"

#include "rest/entitytestsupport.h"

using testsupport::compactJson;
using testsupport::jsonMap;

namespace {

struct UrlRow
{
    const char* name;
    const char* url;
    bool accepted;
};

const UrlRow URL_TABLE[] = {
    {"HttpsWithRootPath", "https://h/", true},
    {"HttpWithPath", "http://idp.example:8080/saml/acs?x=1", true},
    {"EmptyPath", "https://h", false},
    {"Ftp", "ftp://h/file", false},
    {"Relative", "/saml/acs", false},
    {"NoScheme", "idp.example/saml", false},
    {"EmptyText", "", false},
    {"EmptyHost", "https:///path", false},
    {"BlankInHost", "https://exa mple/", false},
};

class SsoUrlTest : public testing::TestWithParam<UrlRow>
{
};

} // namespace

TEST_P(SsoUrlTest, AcceptsOnlyAbsoluteHttpUrlsWithAPath)
{
    const UrlRow& row = GetParam();
    QString error;
    EXPECT_EQ(tesk::rest::SSOURL(QString::fromUtf8(row.url), error), row.accepted);
    EXPECT_EQ(error, row.accepted ? QString() : QStringLiteral("INVALID FORMAT"));
}

INSTANTIATE_TEST_SUITE_P(Urls, SsoUrlTest, testing::ValuesIn(URL_TABLE), testsupport::rowName<UrlRow>);

namespace {

struct SpRow
{
    const char* name;
    const char* sp;
    const char* kept;
};

const SpRow SP_TABLE[] = {
    {"FlagOffRemovesItsSettingOnly",
        R"({"support_private_key": false, "private_key": "key", "support_logout_url": true,
            "logout_url": "https://sp/out"})",
        R"({"support_private_key": false, "support_logout_url": true, "logout_url": "https://sp/out"})"},
    {"NoFlagsChangeNothing", R"({"private_key": "key", "logout_url": "u", "entity_id": "e"})",
        R"({"private_key": "key", "logout_url": "u", "entity_id": "e"})"},
    {"TextFalseCountsAsFalse", R"({"support_entity_id": "false", "entity_id": "e"})",
        R"({"support_entity_id": "false"})"},
    {"TextTrueKeeps", R"({"support_entity_id": "true", "entity_id": "e"})",
        R"({"support_entity_id": "true", "entity_id": "e"})"},
    {"EveryFlagOff",
        R"({"support_logout_url": false, "logout_url": "u", "support_private_key": 0, "private_key": "k",
            "support_entity_id": "", "entity_id": "e", "client_id": "c"})",
        R"({"support_logout_url": false, "support_private_key": 0, "support_entity_id": "", "client_id": "c"})"},
    {"FlagOffWithoutItsSetting", R"({"support_logout_url": false})", R"({"support_logout_url": false})"},
    {"UnknownFlagIsIgnored", R"({"support_client_id": false, "client_id": "c"})",
        R"({"support_client_id": false, "client_id": "c"})"},
};

class RemoveUnusedSpKeyTest : public testing::TestWithParam<SpRow>
{
};

} // namespace

TEST_P(RemoveUnusedSpKeyTest, DropsTheSettingsWhoseFlagIsOff)
{
    const SpRow& row = GetParam();
    QVariantMap sp = jsonMap(row.sp);
    tesk::rest::sso::removeUnusedSpKey(sp);
    EXPECT_EQ(compactJson(sp), compactJson(jsonMap(row.kept)));
}

INSTANTIATE_TEST_SUITE_P(Objects, RemoveUnusedSpKeyTest, testing::ValuesIn(SP_TABLE), testsupport::rowName<SpRow>);
