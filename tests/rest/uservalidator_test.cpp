#include "rest/uservalidator.h"

#include "rest/entitytestsupport.h"
#include "rest/rolevalidator.h"

namespace uservalidator_test {


using testsupport::jsonMap;

namespace {

enum class Kind { LocalUser, LdapUser, RemoteSearch, Role };
enum class Check { New, Modification };

struct BodyRow
{
    const char* name;
    Kind kind;
    Check check;
    // Merged over the kind's valid body for a new entity; the whole body of
    // a modification.
    const char* body;
    // Removed from the new body after merging.
    const char* without;
    const char* expected;
};

const char* validNewBody(Kind kind)
{
    switch (kind) {
    case Kind::LocalUser:
        return R"({"name": "alice", "directory_id": "1", "display_name": "Alice", "roles": ["1"],
                   "password": "secret", "email": "alice@example.com"})";
    case Kind::LdapUser:
        return R"({"name": "alice", "directory_id": "2", "display_name": "Alice", "roles": ["1"],
                   "dn": "cn=alice,dc=example", "group": false})";
    case Kind::RemoteSearch:
        return R"({"name": "alice", "directory_id": "2", "group": false})";
    case Kind::Role:
        return R"({"name": "auditor", "display_name": "Auditor", "rights": {"scan": ["read"]}})";
    }
    return "{}";
}

QString validate(const BodyRow& row)
{
    QVariantMap body = jsonMap(row.body);
    if (row.check == Check::New) {
        QVariantMap merged = jsonMap(validNewBody(row.kind));
        merged.insert(body);
        merged.remove(QString::fromLatin1(row.without));
        body = merged;
    }
    const auto run = [&row, &body](const auto& validator) {
        return row.check == Check::New ? validator.validateNew(body) : validator.validateModification(body);
    };
    switch (row.kind) {
    case Kind::LocalUser:
        return run(tesk::rest::LocalUserValidator());
    case Kind::LdapUser:
        return run(tesk::rest::LdapUserValidator());
    case Kind::RemoteSearch:
        return run(tesk::rest::FindRemoteUserDataValidator());
    case Kind::Role:
        return run(tesk::rest::RoleValidator({QStringLiteral("scan"), QStringLiteral("users")}));
    }
    return QStringLiteral("unknown kind");
}

const char* const ROLES_NOT_TEXTS = "Please use a String Array to create/update the user's role";
const char* const HEX35 = R"({"api_key": "0123456789abcdef0123456789abcdef012"})";

const BodyRow BODY_TABLE[] = {
    {"LocalValid", Kind::LocalUser, Check::New, "{}", "", ""},
    {"LocalWithEveryOptionalKey", Kind::LocalUser, Check::New,
        R"({"ui_settings": {"theme": "dark"}, "last_seen_ip": "::1", "last_seen_timestamp": 1700000000000,
            "api_key": "0123456789ABCDEF0123456789abcdef0123", "last_password_change_timestamp": "1",
            "password_expiry_date": 2, "reset_password_token": "t", "reset_password_token_expiry_date": 3})",
        "", ""},
    {"LocalWithoutEmail", Kind::LocalUser, Check::New, "{}", "email", "MISSING"},
    {"LocalWithoutPassword", Kind::LocalUser, Check::New, "{}", "password", "MISSING"},
    {"LocalWithoutRoles", Kind::LocalUser, Check::New, "{}", "roles", "MISSING"},
    {"LocalCarryingDn", Kind::LocalUser, Check::New, R"({"dn": "cn=alice"})", "", "INTERNAL"},
    {"LocalCarryingSalt", Kind::LocalUser, Check::New, R"({"salt": "s"})", "", "INTERNAL"},
    {"LocalCarryingOldPasswords", Kind::LocalUser, Check::New, R"({"old_passwords": []})", "", "INTERNAL"},
    {"LocalNameWithSlash", Kind::LocalUser, Check::New, R"({"name": "corp/alice"})", "", "INVALID"},
    {"LocalNameWithColon", Kind::LocalUser, Check::New, R"({"name": "a:b"})", "", "INVALID"},
    {"LocalEmptyName", Kind::LocalUser, Check::New, R"({"name": ""})", "", "EMPTY"},
    {"LocalNumericName", Kind::LocalUser, Check::New, R"({"name": 12})", "", "INVALID"},
    {"LocalDirectoryIdText0", Kind::LocalUser, Check::New, R"({"directory_id": "0"})", "", "EMPTY"},
    {"LocalDirectoryIdNumber", Kind::LocalUser, Check::New, R"({"directory_id": 3})", "", ""},
    {"LocalRolesEmpty", Kind::LocalUser, Check::New, R"({"roles": []})", "",
        "Please grant at least one role to this user."},
    {"LocalRolesNumbers", Kind::LocalUser, Check::New, R"({"roles": [1, 2]})", "", ROLES_NOT_TEXTS},
    {"LocalRolesNotNumbers", Kind::LocalUser, Check::New, R"({"roles": ["1", "admin"]})", "",
        "'admin' is invalid integer."},
    {"LocalApiKeyEmpty", Kind::LocalUser, Check::New, R"({"api_key": ""})", "", ""},
    {"LocalApiKey35", Kind::LocalUser, Check::New, HEX35, "", "INVALID FORMAT"},
    {"LocalApiKeyNumber", Kind::LocalUser, Check::New, R"({"api_key": 5})", "", "INVALID"},
    {"LocalUiSettingsEmptyObject", Kind::LocalUser, Check::New, R"({"ui_settings": {}})", "", "EMPTY"},
    {"LocalLastSeenIpNotAnAddress", Kind::LocalUser, Check::New, R"({"last_seen_ip": "here"})", "",
        "INVALID FORMAT"},
    {"LocalEmailWithoutAt", Kind::LocalUser, Check::New, R"({"email": "alice"})", "", "INVALID FORMAT"},
    {"LocalEmailEmpty", Kind::LocalUser, Check::New, R"({"email": ""})", "", "EMPTY"},
    {"LocalResetTokenEmpty", Kind::LocalUser, Check::New, R"({"reset_password_token": ""})", "", "EMPTY"},
    {"LocalPasswordPolicyIsNotCheckedHere", Kind::LocalUser, Check::New, R"({"password": "a"})", "", ""},
    {"LocalChangeOfDisplayNameOnly", Kind::LocalUser, Check::Modification, R"({"display_name": "Al"})", "", ""},
    {"LocalChangeToEmptyPassword", Kind::LocalUser, Check::Modification, R"({"password": ""})", "", "EMPTY"},
    {"LocalChangeCarryingSalt", Kind::LocalUser, Check::Modification, R"({"salt": "s"})", "", "INTERNAL"},
    {"LocalEmptyChange", Kind::LocalUser, Check::Modification, "{}", "", ""},

    {"LdapValidWithoutEmail", Kind::LdapUser, Check::New, "{}", "", ""},
    {"LdapWithEmail", Kind::LdapUser, Check::New, R"({"email": "alice@example.com"})", "", ""},
    {"LdapWithoutGroup", Kind::LdapUser, Check::New, "{}", "group", "MISSING"},
    {"LdapWithoutDn", Kind::LdapUser, Check::New, "{}", "dn", "MISSING"},
    {"LdapCarryingPassword", Kind::LdapUser, Check::New, R"({"password": "secret"})", "", "INTERNAL"},
    {"LdapGroupYes", Kind::LdapUser, Check::New, R"({"group": "yes"})", "", "INVALID FORMAT"},
    {"LdapGroupJsonTrue", Kind::LdapUser, Check::New, R"({"group": true})", "", ""},
    {"LdapGroupTextTRUE", Kind::LdapUser, Check::New, R"({"group": "TRUE"})", "", ""},
    {"LdapEmptyDn", Kind::LdapUser, Check::New, R"({"dn": ""})", "", "EMPTY"},
    {"LdapChangeOfGroupToYes", Kind::LdapUser, Check::Modification, R"({"group": "yes"})", "", "INVALID FORMAT"},

    {"RemoteValid", Kind::RemoteSearch, Check::New, "{}", "", ""},
    {"RemoteExtraKey", Kind::RemoteSearch, Check::New, R"({"dn": "cn=alice"})", "", "INTERNAL"},
    {"RemoteWithoutGroup", Kind::RemoteSearch, Check::New, "{}", "group", "MISSING"},
    {"RemoteDirectoryIdText0", Kind::RemoteSearch, Check::New, R"({"directory_id": "0"})", "", "EMPTY"},
    {"RemoteNameWithSlashIsAllowed", Kind::RemoteSearch, Check::New, R"({"name": "corp/alice"})", "", ""},

    {"RoleValid", Kind::Role, Check::New, "{}", "", ""},
    {"RoleEmptyRights", Kind::Role, Check::New, R"({"rights": {}})", "", ""},
    {"RoleRightWithoutOperations", Kind::Role, Check::New, R"({"rights": {"scan": []}})", "", ""},
    {"RoleEveryOperation", Kind::Role, Check::New,
        R"({"rights": {"scan": ["read", "write"], "users": ["selfonly", "anyone"]}})", "", ""},
    {"RoleSingleTextOperation", Kind::Role, Check::New, R"({"rights": {"scan": "read"}})", "", ""},
    {"RoleUnknownRight", Kind::Role, Check::New, R"({"rights": {"reports": ["read"]}})", "", "EMPTY"},
    {"RoleRightNameCase", Kind::Role, Check::New, R"({"rights": {"Scan": ["read"]}})", "", "EMPTY"},
    {"RoleOperationCase", Kind::Role, Check::New, R"({"rights": {"scan": ["Read"]}})", "", "EMPTY"},
    {"RoleUnknownOperation", Kind::Role, Check::New, R"({"rights": {"scan": ["delete"]}})", "", "EMPTY"},
    {"RoleRightsAsList", Kind::Role, Check::New, R"({"rights": ["scan"]})", "", "EMPTY"},
    {"RoleWithoutRights", Kind::Role, Check::New, "{}", "rights", "MISSING"},
    {"RoleEmptyDisplayName", Kind::Role, Check::New, R"({"display_name": ""})", "", "EMPTY"},
    {"RoleChangeOfRightsOnly", Kind::Role, Check::Modification, R"({"rights": {"users": ["write"]}})", "", ""},
};

class UserValidatorTest : public testing::TestWithParam<BodyRow>
{
};

} // namespace

TEST_P(UserValidatorTest, ReportsTheFirstFailingField)
{
    EXPECT_EQ(validate(GetParam()), QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Bodies, UserValidatorTest, testing::ValuesIn(BODY_TABLE), testsupport::rowName<BodyRow>);

}  // namespace uservalidator_test
