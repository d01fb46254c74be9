/*
 * Sends directory descriptions from their REST form into UserDirectory and back out again. A table
 * row creates a directory, may overwrite its stored settings and may apply a change, in that
 * order; then the JSON shown and the settings stored are compared key by key. Both are needed,
 * since the two differ on purpose: secrets are masked, times change unit and the bind is reshaped.
 * Smaller tests cover what single sign-on settings must not hold, the parsed server list and the
 * names of the directory types.
 */
#include "rest/userdirectory.h"

#include "rest/entitytestsupport.h"

#include <vector>

using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryType;
using testsupport::compactJson;
using testsupport::jsonMap;

namespace {

// Chooses the pair of functions a row goes through, not the directory's type. Active Directory
// rows use Ldap and name their type in the body.
enum class Kind { Local, Ldap, Oidc, Saml };

// A row fills in only what it is about. An empty modification skips the change step, and empty
// maps or lists mean nothing is compared there.
struct DirectoryRow
{
    const char* name;
    Kind kind;
    QVariantMap creation;
    // Set over the created record's settings, as the store would read them.
    QVariantMap stored;
    // Applied after creation when not empty; the merged body for the
    // single-sign-on kinds.
    QVariantMap modification;
    // Keys of toJson, each compared whole.
    QVariantMap json;
    // Keys of the settings, each compared whole.
    QVariantMap settings;
    // Keys toJson must not hold.
    QStringList absent;
};

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// Kind here. The last return is reached only by a value outside the enum.
UserDirectory create(Kind kind, const QVariantMap& json)
{
    switch (kind) {
    case Kind::Local:
        return UserDirectory::localDirectoryFromJson(json);
    case Kind::Ldap:
        return UserDirectory::ldapDirectoryFromJson(json);
    case Kind::Oidc:
        return UserDirectory::oidcDirectoryFromJson(json);
    case Kind::Saml:
        return UserDirectory::samlDirectoryFromJson(json);
    }
    return {};
}

// Changes the directory in place, so it must be given one made by create() with the same kind. The
// functions return void, which allows the return statements.
void modify(Kind kind, const QVariantMap& json, UserDirectory& directory)
{
    switch (kind) {
    case Kind::Local:
        return UserDirectory::localDirectoryFromModificationJson(json, directory);
    case Kind::Ldap:
        return UserDirectory::ldapDirectoryFromModificationJson(json, directory);
    case Kind::Oidc:
        return UserDirectory::oidcDirectoryFromModificationJson(json, directory);
    case Kind::Saml:
        return UserDirectory::samlDirectoryFromModificationJson(json, directory);
    }
}

const char* const LOCAL = R"({"name": "local", "type": "Local", "lockout_timeout": 30, "lockout_attempts": 3})";
// The bind has a user and a password and both schema parts are filled, so that rows can show what
// a change wipes. A schema change that sends only the user part, for example, leaves the group
// part empty instead of keeping groupOfNames.
const char* const LDAP = R"({"name": "corp", "type": "LDAP", "servers": [{"host": "dc1", "port": 389,
    "encryption": "None"}], "bind": {"user": "cn=admin", "password": "secret"}, "user_base_dn": "ou=people",
    "group_base_dn": "ou=groups", "schema": {"user": {"object_classes": ["inetOrgPerson"],
    "account_attributes": ["uid"], "display_name_attributes": ["cn"]}, "group": {"object_classes": ["groupOfNames"],
    "account_attributes": ["cn"], "display_name_attributes": ["cn"]}}})";
// The delimiter j is needed because the type name ends in a bracket followed by a quote, which
// would close a plain raw string. There is no enabled key, so this directory starts out disabled,
// whereas local and LDAP directories start out enabled.
const char* const OIDC = R"j({"name": "okta", "type": "OpenID Connect (OIDC)", "version": 1,
    "user_identified_by": "email", "idp": {"issuer": "https://idp.example/"},
    "sp": {"client_id": "quillon", "client_secret": "s3cr3t!"}, "role": {"option": "default role"}})j";
// enabled and allow_local_user are both true here, so that rows can leave them out of a change and
// see them fall back to false. Local directories differ: a change without enabled keeps the old
// value.
const char* const SAML = R"j({"name": "adfs", "type": "Security Assertion Markup Language (SAML)", "enabled": true,
    "allow_local_user": true, "sp": {"entity_id": "quillon", "private_key": "key"}})j";

// The merge is shallow: a key in more replaces the whole value in base. Giving a bind with only a
// password therefore also drops the user cn=admin from the LDAP body.
QVariantMap with(const char* base, const char* more)
{
    QVariantMap map = jsonMap(base);
    map.insert(jsonMap(more));
    return map;
}

// Takes out a top-level key only; rows that need a smaller nested object replace it through
// with().
QVariantMap without(const char* base, const QString& key)
{
    QVariantMap map = jsonMap(base);
    map.remove(key);
    return map;
}

// Rows come in groups for names, lockout, enabled, bind, servers and schema, and single sign-on.
// Names of local, LDAP and Active Directory directories are stored in upper case, while OIDC and
// SAML names stay as given.
std::vector<DirectoryRow> directoryRows()
{
    // The mask keeps the length of the secret: these 1700 characters must come back as 1700
    // asterisks, and the seven of "s3cr3t!" as seven. The settings still hold the real value. Each
    // kind masks its own secret only, so a client_secret in a SAML directory is shown as it is.
    const QString key1700(1700, u'k');
    QVariantMap longKeySaml = jsonMap(SAML);
    // Replaces the whole sp object, so entity_id is gone and the expected value holds just the
    // key.
    longKeySaml.insert(QStringLiteral("sp"), QVariantMap{{QStringLiteral("private_key"), key1700}});
    const QVariantMap none;
    const QStringList nothingAbsent;
    // The bind arrives nested but is stored as two flat settings, and only the user is ever shown.
    // The rows use this text to prove that the password is still stored when a change does not
    // mention the bind. A change that sends a bind without a password empties it instead. A bind
    // with an empty or missing user is shown as anonymous.
    const char* const ldapSettingsOfAdmin = R"({"user": "cn=admin", "password": "secret"})";
    return {
        {"LocalNameIsUpperCased", Kind::Local, jsonMap(LOCAL), none, none,
            jsonMap(R"({"name": "LOCAL", "type": "Local", "id": 0})"), none, nothingAbsent},
        {"LdapNameIsUpperCased", Kind::Ldap, jsonMap(LDAP), none, none, jsonMap(R"({"name": "CORP"})"), none,
            nothingAbsent},
        {"ActiveDirectoryNameIsUpperCased", Kind::Ldap, with(LDAP, R"({"type": "Active Directory"})"), none, none,
            jsonMap(R"({"name": "CORP", "type": "Active Directory"})"), none, nothingAbsent},
        {"OidcNameIsKept", Kind::Oidc, jsonMap(OIDC), none, none, jsonMap(R"({"name": "okta"})"), none,
            nothingAbsent},
        {"SamlNameIsKept", Kind::Saml, jsonMap(SAML), none, none, jsonMap(R"({"name": "adfs"})"), none,
            nothingAbsent},
        {"LocalChangeUpperCasesTheName", Kind::Local, jsonMap(LOCAL), none, jsonMap(R"({"name": "branch"})"),
            jsonMap(R"({"name": "BRANCH", "lockout_timeout": 30, "lockout_attempts": 3})"), none, nothingAbsent},
        {"OidcChangeKeepsTheNameOfTheMergedBody", Kind::Oidc, jsonMap(OIDC), none, with(OIDC, R"({"name": "Okta"})"),
            jsonMap(R"({"name": "Okta"})"), none, nothingAbsent},

        {"LockoutMinutesAreStoredAsMilliseconds", Kind::Local, jsonMap(LOCAL), none, none,
            jsonMap(R"({"lockout_timeout": 30, "lockout_attempts": 3})"),
            jsonMap(R"({"lockout_timeout": 1800000, "lockout_attempts": 3})"), nothingAbsent},
        {"StoredLockoutIsReadInWholeMinutes", Kind::Local, jsonMap(LOCAL), jsonMap(R"({"lockout_timeout": 90000})"),
            none, jsonMap(R"({"lockout_timeout": 1})"), none, nothingAbsent},
        {"LockoutBeyond32BitMillisecondsComesBack", Kind::Local, with(LOCAL, R"({"lockout_timeout": 71583})"), none,
            none, jsonMap(R"({"lockout_timeout": 71583})"), jsonMap(R"({"lockout_timeout": 4294980000})"),
            nothingAbsent},
        {"LocalChangeOfTheTimeoutOnly", Kind::Local, jsonMap(LOCAL), none, jsonMap(R"({"lockout_timeout": 2})"),
            jsonMap(R"({"name": "LOCAL", "enabled": true, "lockout_timeout": 2, "lockout_attempts": 3})"),
            jsonMap(R"({"lockout_timeout": 120000})"), nothingAbsent},
        {"LocalWithoutLockoutShowsZero", Kind::Local, without(LOCAL, "lockout_timeout"),
            jsonMap(R"({"lockout_attempts": null})"), none, jsonMap(R"({"lockout_timeout": 0, "lockout_attempts": 0})"),
            none, nothingAbsent},

        {"LocalIsEnabledUnlessSaidOtherwise", Kind::Local, jsonMap(LOCAL), none, none,
            jsonMap(R"({"enabled": true})"), none, nothingAbsent},
        {"LocalDisabledByText", Kind::Local, with(LOCAL, R"({"enabled": "False"})"), none, none,
            jsonMap(R"({"enabled": false})"), none, nothingAbsent},
        {"LocalChangeWithoutEnabledKeepsIt", Kind::Local, with(LOCAL, R"({"enabled": false})"), none,
            jsonMap(R"({"lockout_attempts": 4})"), jsonMap(R"({"enabled": false, "lockout_attempts": 4})"), none,
            nothingAbsent},
        {"LdapIsEnabledUnlessSaidOtherwise", Kind::Ldap, jsonMap(LDAP), none, none, jsonMap(R"({"enabled": true})"),
            none, nothingAbsent},
        {"ActiveDirectoryIsEnabledUnlessSaidOtherwise", Kind::Ldap, with(LDAP, R"({"type": "Active Directory"})"),
            none, none, jsonMap(R"({"enabled": true})"), none, nothingAbsent},
        {"OidcIsDisabledUnlessSaidOtherwise", Kind::Oidc, jsonMap(OIDC), none, none,
            jsonMap(R"({"enabled": false})"), none, nothingAbsent},
        {"SamlChangeWithoutEnabledDisables", Kind::Saml, jsonMap(SAML), none, without(SAML, "enabled"),
            jsonMap(R"({"enabled": false})"), none, nothingAbsent},

        {"BindOfANamedUserShowsOnlyTheUser", Kind::Ldap, jsonMap(LDAP), none, none,
            jsonMap(R"({"bind": {"user": "cn=admin"}})"), jsonMap(ldapSettingsOfAdmin), nothingAbsent},
        {"AnonymousBindStoresNoName", Kind::Ldap, with(LDAP, R"({"bind": {"anonymous": true}})"), none, none,
            jsonMap(R"({"bind": {"anonymous": true}})"), jsonMap(R"({"user": "", "password": ""})"), nothingAbsent},
        {"AnonymousBindDropsAGivenName", Kind::Ldap,
            with(LDAP, R"({"bind": {"anonymous": true, "user": "cn=a", "password": "p"}})"), none, none,
            jsonMap(R"({"bind": {"anonymous": true}})"), jsonMap(R"({"user": "", "password": ""})"), nothingAbsent},
        {"BindWithEmptyUserShowsAnonymous", Kind::Ldap,
            with(LDAP, R"({"bind": {"anonymous": false, "user": "", "password": "p"}})"), none, none,
            jsonMap(R"({"bind": {"anonymous": true}})"), none, nothingAbsent},
        {"BindWithoutUserShowsAnonymous", Kind::Ldap, with(LDAP, R"({"bind": {"password": "p"}})"), none, none,
            jsonMap(R"({"bind": {"anonymous": true}})"), none, nothingAbsent},
        {"AnonymousChangeEmptiesNameAndPassword", Kind::Ldap, jsonMap(LDAP), none,
            jsonMap(R"({"bind": {"anonymous": true}})"), jsonMap(R"({"bind": {"anonymous": true}})"),
            jsonMap(R"({"user": "", "password": ""})"), nothingAbsent},
        {"BindChangeWithoutPasswordEmptiesIt", Kind::Ldap, jsonMap(LDAP), none,
            jsonMap(R"({"bind": {"user": "cn=other"}})"), jsonMap(R"({"bind": {"user": "cn=other"}})"),
            jsonMap(R"({"user": "cn=other", "password": ""})"), nothingAbsent},
        {"ChangeWithoutBindKeepsThePassword", Kind::Ldap, jsonMap(LDAP), none,
            jsonMap(R"({"user_base_dn": "ou=staff", "enabled": false})"),
            jsonMap(R"({"user_base_dn": "ou=staff", "group_base_dn": "ou=groups", "enabled": false})"),
            jsonMap(ldapSettingsOfAdmin), nothingAbsent},

        {"ServersAreStoredNormalised", Kind::Ldap,
            with(LDAP, R"({"servers": [{"host": "LDAPS://dc1", "port": 636, "encryption": "SSL", "timeout": 5},
                                       {"host": "dc2", "encryption": "starttls"}]})"),
            none, none,
            jsonMap(R"({"servers": [{"host": "dc1", "port": 636, "encryption": "SSL"},
                                    {"host": "dc2", "port": 0, "encryption": "content_invalid"}]})"),
            none, nothingAbsent},
        {"ServerChangeReplacesTheWholeList", Kind::Ldap, jsonMap(LDAP), none,
            jsonMap(R"({"servers": [{"host": "ldap://dc3", "port": 389, "encryption": "StartTLS"}]})"),
            jsonMap(R"({"servers": [{"host": "dc3", "port": 389, "encryption": "StartTLS"}]})"), none, nothingAbsent},
        {"ActiveDirectoryIgnoresTheSchema", Kind::Ldap, with(LDAP, R"({"type": "Active Directory"})"), none, none,
            none, none, {QStringLiteral("schema")}},
        {"ActiveDirectoryChangeIgnoresTheSchema", Kind::Ldap, with(LDAP, R"({"type": "Active Directory"})"), none,
            jsonMap(R"({"schema": {"user": {"object_classes": ["x"]}}})"), none, none, {QStringLiteral("schema")}},
        {"LdapWithoutSchemaStoresEmptyParts", Kind::Ldap, without(LDAP, "schema"), none, none,
            jsonMap(R"({"schema": {"user": {}, "group": {}}})"), jsonMap(R"({"schema": {"user": {}, "group": {}}})"),
            nothingAbsent},
        {"LdapSchemaKeepsOnlyTheStoredLists", Kind::Ldap,
            with(LDAP, R"({"schema": {"user": {"object_classes": ["person"], "email_attributes": [],
                                               "member_attributes": ["member"]}, "other": {}}})"),
            none, none, jsonMap(R"({"schema": {"user": {"object_classes": ["person"]}, "group": {}}})"), none,
            nothingAbsent},
        {"LdapSchemaChangeReplacesBothParts", Kind::Ldap, jsonMap(LDAP), none,
            jsonMap(R"({"schema": {"user": {"account_attributes": ["mail"]}}})"),
            jsonMap(R"({"schema": {"user": {"account_attributes": ["mail"]}, "group": {}}})"), none, nothingAbsent},

        {"SamlPrivateKeyIsMaskedCharacterByCharacter", Kind::Saml, longKeySaml, none, none,
            QVariantMap{{QStringLiteral("sp"), QVariantMap{{QStringLiteral("private_key"), QString(1700, u'*')}}}},
            QVariantMap{{QStringLiteral("sp"), QVariantMap{{QStringLiteral("private_key"), key1700}}}},
            nothingAbsent},
        {"OidcClientSecretIsMasked", Kind::Oidc, jsonMap(OIDC), none, none,
            jsonMap(R"({"sp": {"client_id": "quillon", "client_secret": "*******"}})"),
            jsonMap(R"({"sp": {"client_id": "quillon", "client_secret": "s3cr3t!"}})"), nothingAbsent},
        {"OidcSpWithoutSecretIsUnchanged", Kind::Oidc, with(OIDC, R"({"sp": {"client_id": "quillon"}})"), none, none,
            jsonMap(R"({"sp": {"client_id": "quillon"}})"), none, nothingAbsent},
        {"SamlMasksOnlyItsOwnSecret", Kind::Saml, with(SAML, R"({"sp": {"client_secret": "abc"}})"), none, none,
            jsonMap(R"({"sp": {"client_secret": "abc"}})"), none, nothingAbsent},
        {"SsoKeysAreKeptAsGiven", Kind::Oidc, with(OIDC, R"({"extra": [1, "two"]})"), none, none,
            jsonMap(R"j({"version": 1, "user_identified_by": "email", "idp": {"issuer": "https://idp.example/"},
                        "role": {"option": "default role"}, "extra": [1, "two"], "type": "OpenID Connect (OIDC)"})j"),
            jsonMap(R"({"version": 1, "extra": [1, "two"]})"), nothingAbsent},
        {"AllowLocalUserIsKeptWhenGiven", Kind::Saml, jsonMap(SAML), none, none, none,
            jsonMap(R"({"allow_local_user": true})"), nothingAbsent},
        {"AllowLocalUserFallsBackToFalse", Kind::Oidc, jsonMap(OIDC), none, none,
            jsonMap(R"({"allow_local_user": false})"), jsonMap(R"({"allow_local_user": false})"), nothingAbsent},
        {"SamlChangeWithoutAllowLocalUserStoresFalse", Kind::Saml, jsonMap(SAML), none,
            without(SAML, "allow_local_user"), jsonMap(R"({"allow_local_user": false})"), none, nothingAbsent},
        {"UnusedSpSettingsAreNotStored", Kind::Saml,
            with(SAML, R"({"sp": {"support_private_key": false, "private_key": "key", "support_logout_url": "true",
                                  "logout_url": "https://sp.example/out"}})"),
            none, none, none,
            jsonMap(R"({"sp": {"support_private_key": false, "support_logout_url": "true",
                               "logout_url": "https://sp.example/out"}})"),
            nothingAbsent},
        {"UnusedSpSettingsOfAChangeAreNotStored", Kind::Oidc, jsonMap(OIDC), none,
            with(OIDC, R"({"sp": {"support_entity_id": "false", "entity_id": "x"}})"), none,
            jsonMap(R"({"sp": {"support_entity_id": "false"}})"), nothingAbsent},
        {"SsoChangeKeepsSettingsTheBodyDoesNotName", Kind::Oidc, jsonMap(OIDC), none,
            jsonMap(R"({"name": "okta", "version": 2})"), jsonMap(R"({"version": 2, "user_identified_by": "email"})"),
            none, nothingAbsent},

        {"UnknownTypeNameIsContentInvalid", Kind::Ldap, with(LDAP, R"({"type": "ldap"})"), none, none,
            jsonMap(R"({"type": "content_invalid", "name": "CORP", "enabled": true})"), none,
            {QStringLiteral("bind"), QStringLiteral("servers"), QStringLiteral("user_base_dn"),
                QStringLiteral("schema")}},
    };
}

class UserDirectoryTest : public testing::TestWithParam<DirectoryRow>
{
};

} // namespace

TEST_P(UserDirectoryTest, ConvertsTheRestFormBothWays)
{
    const DirectoryRow& row = GetParam();
    UserDirectory directory = create(row.kind, row.creation);
    // Laid over the settings that creation produced and before any change, so the change and
    // toJson() both see the values as if they had been read from the store.
    directory.settings.insert(row.stored);
    for (auto it = row.stored.constBegin(); it != row.stored.constEnd(); ++it) {
        // A null in the row means that the key should be missing altogether, which a map of values
        // could not express otherwise. The insert above has put the null in, so it is taken out
        // again here.
        if (it.value().isNull())
            directory.settings.remove(it.key());
    }
    // Skipped for an empty map, so a row cannot use this step to test a change with an empty body.
    if (!row.modification.isEmpty())
        modify(row.kind, row.modification, directory);

    const QVariantMap json = directory.toJson();
    // Only the keys a row names are compared, so other keys in the answer go unnoticed here. Both
    // sides pass through the same conversion, which compares nested values in their JSON form and
    // not by their C++ types.
    for (auto it = row.json.constBegin(); it != row.json.constEnd(); ++it)
        EXPECT_EQ(compactJson(json.value(it.key())), compactJson(it.value())) << it.key().toStdString();
    // Looks behind the REST form at the stored values. Since sp is compared whole, this also shows
    // that a private_key sent with support_private_key false is not stored, while a logout_url
    // whose flag is the text "true" is.
    for (auto it = row.settings.constBegin(); it != row.settings.constEnd(); ++it)
        EXPECT_EQ(compactJson(directory.settings.value(it.key())), compactJson(it.value())) << it.key().toStdString();
    // An Active Directory must not show a schema even if one was sent. The type name "ldap" in
    // lower case is not recognised, so that directory keeps its name and enabled flag but shows
    // none of the LDAP keys.
    for (const QString& key : row.absent)
        EXPECT_FALSE(json.contains(key)) << key.toStdString();
    EXPECT_EQ(directory.entityType(), tesk::rest::DIRECTORY);
    EXPECT_EQ(directory.state(), tesk::rest::EntityState::Normal);
}

// ValuesIn copies the rows, so the vector returned by directoryRows() need not outlive this
// statement.
INSTANTIATE_TEST_SUITE_P(
    Directories, UserDirectoryTest, testing::ValuesIn(directoryRows()), testsupport::rowName<DirectoryRow>);

// These three have their own place in the record, so a copy among the settings could come to
// disagree with it.
TEST(UserDirectoryTest, SsoSettingsHoldNeitherNameTypeNorEnabled)
{
    for (const UserDirectory& directory :
        {UserDirectory::oidcDirectoryFromJson(jsonMap(OIDC)), UserDirectory::samlDirectoryFromJson(jsonMap(SAML))}) {
        EXPECT_FALSE(directory.settings.contains(QStringLiteral("name")));
        EXPECT_FALSE(directory.settings.contains(QStringLiteral("type")));
        EXPECT_FALSE(directory.settings.contains(QStringLiteral("enabled")));
    }
    // The bodies are swapped on purpose: the function called decides the type and the type name in
    // the body has no say, unlike for LDAP, where the body chooses between LDAP and Active
    // Directory.
    EXPECT_EQ(UserDirectory::oidcDirectoryFromJson(jsonMap(SAML)).type, UserDirectoryType::OpenIdConnect);
    EXPECT_EQ(UserDirectory::samlDirectoryFromJson(jsonMap(OIDC)).type, UserDirectoryType::Saml);
}

TEST(UserDirectoryTest, ServersAreReadOnlyForLdapAndActiveDirectory)
{
    UserDirectory directory = UserDirectory::ldapDirectoryFromJson(
        with(LDAP, R"({"servers": [{"host": "ldaps://dc1", "port": 636, "encryption": "SSL"},
                                   {"host": "dc2", "port": 389, "encryption": "StartTLS"}]})"));
    const QList<tesk::rest::LdapServer> servers = directory.getServers();
    // An ASSERT, because reading at(0) and at(1) from a shorter list would stop the whole program
    // instead of failing this test.
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers.at(0).host, QStringLiteral("dc1"));
    EXPECT_EQ(servers.at(0).encryption, tesk::rest::LdapEncryptionType::Ssl);
    EXPECT_EQ(servers.at(1).host, QStringLiteral("dc2"));
    EXPECT_EQ(servers.at(1).port, 389);

    // Only the type changes and the servers are still in the settings, so the empty list shows
    // that getServers() goes by the type.
    directory.type = UserDirectoryType::Local;
    EXPECT_TRUE(directory.getServers().isEmpty());
}

namespace {

// The type is a plain number here and is cast to the enum in the test.
struct TypeNameRow
{
    const char* name;
    quint32 type;
    const char* text;
};

// Writing the numbers 1 to 5 out ties each name to a fixed value, so reordering the enum would
// fail these rows even if its own conversions still agreed with each other.
const TypeNameRow TYPE_NAME_TABLE[] = {
    {"Local", 1, "Local"},
    {"Ldap", 2, "LDAP"},
    {"ActiveDirectory", 3, "Active Directory"},
    {"OpenIdConnect", 4, "OpenID Connect (OIDC)"},
    {"Saml", 5, "Security Assertion Markup Language (SAML)"},
};

class DirectoryTypeNameTest : public testing::TestWithParam<TypeNameRow>
{
};

} // namespace

TEST_P(DirectoryTypeNameTest, NamesAndTypesRoundTrip)
{
    const TypeNameRow& row = GetParam();
    // Both directions are checked against the table and not against each other, so an error made
    // in the same way on both sides is still caught.
    EXPECT_EQ(UserDirectory::userDirectoryTypeToString(UserDirectoryType(row.type)), QString::fromUtf8(row.text));
    EXPECT_EQ(UserDirectory::stringToUserDirectoryType(QString::fromUtf8(row.text)), UserDirectoryType(row.type));
}

INSTANTIATE_TEST_SUITE_P(
    Types, DirectoryTypeNameTest, testing::ValuesIn(TYPE_NAME_TABLE), testsupport::rowName<TypeNameRow>);

// Names must match in full and in case: neither "ldap" nor "OpenID Connect" without its "(OIDC)"
// is known, and both give type 0. In the other direction 0 and 9 share the text content_invalid,
// so an unknown number cannot be recovered from its name.
TEST(DirectoryTypeNameTest, UnknownTypesAndNamesConvertToNothing)
{
    EXPECT_EQ(UserDirectory::userDirectoryTypeToString(UserDirectoryType(0)), QStringLiteral("content_invalid"));
    EXPECT_EQ(UserDirectory::userDirectoryTypeToString(UserDirectoryType(9)), QStringLiteral("content_invalid"));
    EXPECT_EQ(UserDirectory::stringToUserDirectoryType(QStringLiteral("ldap")), UserDirectoryType(0));
    EXPECT_EQ(UserDirectory::stringToUserDirectoryType(QStringLiteral("OpenID Connect")), UserDirectoryType(0));
}
