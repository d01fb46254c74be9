#include "rest/ldapschema.h"

#include "rest/entitytestsupport.h"
#include "rest/ldapserver.h"
#include "rest/userdirectory.h"

#include <string>
#include <vector>

using tesk::rest::LdapEncryptionType;
using tesk::rest::LdapFullSchema;
using tesk::rest::LdapSchema;
using tesk::rest::LdapServer;
using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryType;
using testsupport::compactJson;
using testsupport::jsonMap;

namespace {

struct ServerRow
{
    const char* name;
    const char* json;
    const char* host;
    int port;
    LdapEncryptionType encryption;
    // What toJson writes back.
    const char* written;
};

const ServerRow SERVER_TABLE[] = {
    {"BareHost", R"({"host": "dc1.corp", "port": 389, "encryption": "None"})", "dc1.corp", 389,
        LdapEncryptionType::None, R"({"encryption": "None", "host": "dc1.corp", "port": 389})"},
    {"LdapPrefix", R"({"host": "ldap://dc1.corp", "port": 389, "encryption": "None"})", "dc1.corp", 389,
        LdapEncryptionType::None, R"({"encryption": "None", "host": "dc1.corp", "port": 389})"},
    {"CapitalLdapsPrefix", R"({"host": "LDAPS://dc1.corp", "port": 636, "encryption": "SSL"})", "dc1.corp", 636,
        LdapEncryptionType::Ssl, R"({"encryption": "SSL", "host": "dc1.corp", "port": 636})"},
    {"MixedCasePrefix", R"({"host": "LdAp://dc1.corp", "port": 389, "encryption": "SSL"})", "dc1.corp", 389,
        LdapEncryptionType::Ssl, R"({"encryption": "SSL", "host": "dc1.corp", "port": 389})"},
    {"PrefixesAnywhere", R"({"host": "ldaps://dc1ldap://.corp", "port": 389, "encryption": "SSL"})", "dc1.corp", 389,
        LdapEncryptionType::Ssl, R"({"encryption": "SSL", "host": "dc1.corp", "port": 389})"},
    {"WithoutPort", R"({"host": "dc1", "encryption": "None"})", "dc1", 0, LdapEncryptionType::None,
        R"({"encryption": "None", "host": "dc1", "port": 0})"},
    {"PortText", R"({"host": "dc1", "port": "ldap", "encryption": "None"})", "dc1", 0, LdapEncryptionType::None,
        R"({"encryption": "None", "host": "dc1", "port": 0})"},
    {"StartTls", R"({"host": "dc1", "port": 389, "encryption": "StartTLS"})", "dc1", 389,
        LdapEncryptionType::StartTls, R"({"encryption": "StartTLS", "host": "dc1", "port": 389})"},
    {"StartTlsLowerCase", R"({"host": "dc1", "port": 389, "encryption": "starttls"})", "dc1", 389,
        LdapEncryptionType(0), R"({"encryption": "content_invalid", "host": "dc1", "port": 389})"},
    {"WithoutEncryption", R"({"host": "dc1", "port": 389})", "dc1", 389, LdapEncryptionType(0),
        R"({"encryption": "content_invalid", "host": "dc1", "port": 389})"},
    {"Empty", "{}", "", 0, LdapEncryptionType(0), R"({"encryption": "content_invalid", "host": "", "port": 0})"},
};

class LdapServerTest : public testing::TestWithParam<ServerRow>
{
};

} // namespace

TEST_P(LdapServerTest, ReadsLenientlyAndWritesBackTheNormalisedForm)
{
    const ServerRow& row = GetParam();
    const LdapServer server = LdapServer::fromJson(jsonMap(row.json));
    EXPECT_EQ(server.host, QString::fromUtf8(row.host));
    EXPECT_EQ(server.port, row.port);
    EXPECT_EQ(server.encryption, row.encryption);
    EXPECT_EQ(compactJson(server.toJson()), compactJson(jsonMap(row.written)));
}

INSTANTIATE_TEST_SUITE_P(Servers, LdapServerTest, testing::ValuesIn(SERVER_TABLE), testsupport::rowName<ServerRow>);

namespace {

struct SchemaPartRow
{
    const char* name;
    const char* json;
    const char* written;
};

const SchemaPartRow SCHEMA_PART_TABLE[] = {
    {"OnlyAccountAttributes", R"({"account_attributes": ["uid"]})", R"({"account_attributes": ["uid"]})"},
    {"AllFourLists",
        R"({"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"], "display_name_attributes": ["cn"],
            "email_attributes": ["mail", "alias"]})",
        R"({"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"], "display_name_attributes": ["cn"],
            "email_attributes": ["mail", "alias"]})"},
    {"EmptyListsAreNotWritten", R"({"object_classes": [], "email_attributes": ["mail"]})",
        R"({"email_attributes": ["mail"]})"},
    {"SingleTextIsAListOfOne", R"({"object_classes": "person"})", R"({"object_classes": ["person"]})"},
    {"ListsWithoutJsonKeyAreNeitherReadNorWritten",
        R"({"member_attributes": ["member"], "dn_attributes": ["dn"], "display_name_attributes": ["cn"]})",
        R"({"display_name_attributes": ["cn"]})"},
    {"Empty", "{}", "{}"},
};

class LdapSchemaPartTest : public testing::TestWithParam<SchemaPartRow>
{
};

} // namespace

TEST_P(LdapSchemaPartTest, WritesOnlyTheNonEmptyStoredLists)
{
    const SchemaPartRow& row = GetParam();
    EXPECT_EQ(compactJson(LdapSchema::fromJson(jsonMap(row.json)).toJson()), compactJson(jsonMap(row.written)));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, LdapSchemaPartTest, testing::ValuesIn(SCHEMA_PART_TABLE), testsupport::rowName<SchemaPartRow>);

namespace {

// Every field of a schema part under a short name, so that a row names the
// whole expected part.
QVariantMap partFields(const LdapFullSchema::LdapSchemaPart& part)
{
    return {{"classes", part.objectClasses}, {"categories", part.objectCategories},
        {"account", part.accountAttributes}, {"email", part.emailAttributes},
        {"display", part.displayNameAttributes}, {"memberOf", part.memberOfAttributes},
        {"member", part.memberAttributes}, {"dn", part.dnAttributes}, {"relation", part.relationAttributes},
        {"filter", part.searchFilter}, {"baseDn", part.baseDn}};
}

// An all-empty part with the fields the text sets.
QVariantMap expectedPart(const char* fields)
{
    QVariantMap part = partFields({});
    part.insert(jsonMap(fields));
    return part;
}

struct EffectiveSchemaRow
{
    const char* name;
    UserDirectoryType type;
    const char* settings;
    std::string user;
    std::string group;
};

const char* const AD_USER = R"({"classes": ["user", "person", "organizationalPerson"], "categories": ["person"],
    "account": ["samaccountname"], "email": ["mail"], "display": ["displayName"], "memberOf": ["memberOf"],
    "dn": ["distinguishedName"]})";
const char* const AD_GROUP = R"({"classes": ["group"], "categories": ["group"], "account": ["samaccountname"],
    "email": ["mail"], "display": ["displayName"], "member": ["member"], "dn": ["distinguishedName"]})";
const char* const LDAP_GROUP = R"({"categories": ["group"], "member": ["member", "uniqueMember", "memberUid"],
    "dn": ["dn"], "relation": ["gidNumber"]})";

std::vector<EffectiveSchemaRow> effectiveSchemaRows()
{
    // The fields of a built-in part, then more that replace some of them.
    const auto with = [](const char* builtIn, const char* more) {
        std::string text(builtIn);
        text.pop_back();
        return text + ", " + (more + 1);
    };
    return {
        {"ActiveDirectoryIsTheBuiltInPlusItsBaseDns", UserDirectoryType::ActiveDirectory,
            R"({"user_base_dn": "ou=people,dc=corp", "group_base_dn": "ou=groups,dc=corp"})",
            with(AD_USER, R"({"baseDn": "ou=people,dc=corp"})"), with(AD_GROUP, R"({"baseDn": "ou=groups,dc=corp"})")},
        {"LdapStoredUserPartKeepsTheBuiltInLists", UserDirectoryType::Ldap,
            R"({"schema": {"user": {"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"]},
                           "group": {}}, "user_base_dn": "ou=people"})",
            R"({"classes": ["inetOrgPerson"], "account": ["uid"], "memberOf": ["memberOf", "gidNumber"],
                "dn": ["dn"], "relation": ["uid"], "baseDn": "ou=people"})",
            LDAP_GROUP},
        {"StoredListReplacesABuiltInListWhole", UserDirectoryType::ActiveDirectory,
            R"({"schema": {"user": {"object_classes": ["inetOrgPerson"]},
                           "group": {"display_name_attributes": ["cn"]}}})",
            with(AD_USER, R"({"classes": ["inetOrgPerson"]})"), with(AD_GROUP, R"({"display": ["cn"]})")},
        {"EmptyStoredListsNeverClearABuiltInList", UserDirectoryType::ActiveDirectory,
            R"({"schema": {"user": {"object_classes": [], "account_attributes": []}, "group": {}},
                "user_base_dn": ""})",
            AD_USER, AD_GROUP},
        {"LocalHasNoBuiltInSchema", UserDirectoryType::Local, "{}", "{}", "{}"},
        {"OpenIdConnectHasNoBuiltInSchema", UserDirectoryType::OpenIdConnect, "{}", "{}", "{}"},
        {"SamlHasNoBuiltInSchema", UserDirectoryType::Saml, R"({"user_base_dn": "ou=x"})", R"({"baseDn": "ou=x"})",
            "{}"},
    };
}

class EffectiveSchemaTest : public testing::TestWithParam<EffectiveSchemaRow>
{
};

} // namespace

TEST_P(EffectiveSchemaTest, LaysTheStoredSchemaOverTheBuiltInOneOfTheType)
{
    const EffectiveSchemaRow& row = GetParam();
    UserDirectory directory;
    directory.type = row.type;
    directory.settings = jsonMap(row.settings);

    const LdapFullSchema schema = directory.getSchema();
    EXPECT_EQ(compactJson(partFields(schema.user)), compactJson(expectedPart(row.user.c_str())));
    EXPECT_EQ(compactJson(partFields(schema.group)), compactJson(expectedPart(row.group.c_str())));
}

INSTANTIATE_TEST_SUITE_P(Directories, EffectiveSchemaTest, testing::ValuesIn(effectiveSchemaRows()),
    testsupport::rowName<EffectiveSchemaRow>);

TEST(LdapFullSchemaTest, TheOverlayTakesFiltersButNeverTheRelationAttributes)
{
    LdapFullSchema source;
    source.user.searchFilter = QStringLiteral("(uid=%accountName%)");
    source.user.relationAttributes = QStringList{QStringLiteral("cn")};
    source.group.memberOfAttributes = QStringList{QStringLiteral("isMemberOf")};
    LdapFullSchema target = tesk::rest::getDefaultLdapSchema();

    LdapFullSchema::UpdateTargetFullSchema(source, target);

    EXPECT_EQ(target.user.searchFilter, source.user.searchFilter);
    EXPECT_EQ(target.user.relationAttributes, QStringList{QStringLiteral("uid")});
    EXPECT_EQ(target.group.memberOfAttributes, source.group.memberOfAttributes);
    EXPECT_EQ(target.group.relationAttributes, QStringList{QStringLiteral("gidNumber")});
}

namespace {

struct RelationRow
{
    const char* name;
    const char* attribute;
    const char* refersTo;
};

const RelationRow RELATION_TABLE[] = {
    {"MemberOf", "memberOf", "dn"},
    {"GidNumber", "gidNumber", "gidNumber"},
    {"Member", "member", "dn"},
    {"UniqueMember", "uniqueMember", "dn"},
    {"MemberUid", "memberUid", "uid"},
    {"MemberUidLowerCase", "memberuid", ""},
    {"Unknown", "owner", ""},
    {"Empty", "", ""},
};

class MembershipRelationTest : public testing::TestWithParam<RelationRow>
{
};

} // namespace

TEST_P(MembershipRelationTest, NamesTheAttributeTheValuesReferTo)
{
    const RelationRow& row = GetParam();
    EXPECT_EQ(tesk::rest::getMemberShipRelationAttribute(QString::fromUtf8(row.attribute)),
        QString::fromUtf8(row.refersTo));
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, MembershipRelationTest, testing::ValuesIn(RELATION_TABLE), testsupport::rowName<RelationRow>);

TEST(LdapEncryptionTypeTest, AValueWithoutNameIsContentInvalidAndNamesKeepTheirCase)
{
    EXPECT_EQ(tesk::rest::ldapEncryptionTypeToString(LdapEncryptionType(0)), QStringLiteral("content_invalid"));
    EXPECT_EQ(tesk::rest::ldapEncryptionTypeToString(LdapEncryptionType(4)), QStringLiteral("content_invalid"));
    EXPECT_EQ(tesk::rest::stringToLdapEncryptionType(QStringLiteral("ssl")), LdapEncryptionType(0));
}
