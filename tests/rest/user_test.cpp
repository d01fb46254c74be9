/*
 * Checks how a User record is built from JSON, changed by JSON and shown as JSON, together with
 * the joining and splitting of directory and account names. The update functions edit the record
 * in place and return an empty string on success or an error word on refusal. Rows in tables feed
 * the parameterised tests, while single tests walk through the steps of a password change, a reset
 * or a pruning. Several of them start from the same prepared local user, and a snapshot of the
 * record taken before a call shows whether that call changed anything.
 */
#include "rest/user.h"

#include "rest/entitytestsupport.h"

#include <QtCore/QDateTime>

using tesk::rest::EntityState;
using tesk::rest::User;
using tesk::rest::UserDirectoryType;
using testsupport::jsonMap;

namespace {

// One case of joining: account and directory go in, combined must come out.
struct CombineRow
{
    const char* name;
    const char* account;
    const char* directory;
    const char* combined;
};

// Only the directory is turned to upper case: "corp" and "alice" give "CORP/alice", while "Alice"
// keeps its capital. An empty directory drops the slash too, so the result is the bare account.
const CombineRow COMBINE_TABLE[] = {
    {"Directory", "alice", "corp", "CORP/alice"},
    {"NoDirectory", "alice", "", "alice"},
    {"DirectoryWithBlank", "alice", "Corp Dir", "CORP DIR/alice"},
    {"AccountKeepsItsCase", "Alice", "CORP", "CORP/Alice"},
};

// TEST_P needs a fixture class derived from TestWithParam of the row type; it adds nothing beyond
// GetParam().
class CombineUserNameTest : public testing::TestWithParam<CombineRow>
{
};

// One case of splitting: full and separator go in, account and directory are the two expected
// parts.
struct SplitRow
{
    const char* name;
    const char* full;
    char separator;
    const char* account;
    const char* directory;
};

// With one separator the name is split, with none it is all account. Two separators make it
// ambiguous, so "a/b/c" gives two empty parts. A part may be empty: "/alice" has no directory and
// "corp/" no account. Only the separator asked for counts, so "corp\alice" split at '/' stays
// whole, in its own case.
const SplitRow SPLIT_TABLE[] = {
    {"Combined", "CORP/alice", '/', "alice", "CORP"},
    {"LowerCaseDirectory", "corp/alice", '/', "alice", "CORP"},
    {"NoSeparator", "alice", '/', "alice", ""},
    {"TwoSeparators", "a/b/c", '/', "", ""},
    {"EmptyName", "", '/', "", ""},
    {"LeadingSeparator", "/alice", '/', "alice", ""},
    {"TrailingSeparator", "corp/", '/', "", "CORP"},
    {"Backslash", "corp\\alice", '\\', "alice", "CORP"},
    {"OtherSeparatorIsText", "corp\\alice", '/', "corp\\alice", ""},
};

class SplitUserNameTest : public testing::TestWithParam<SplitRow>
{
};

// QMap keeps its keys sorted, so the lists compared with this result must be written in ascending
// order.
QStringList keysOf(const QVariantMap& map)
{
    return map.keys();
}

// The record starts with a hashed password, its salt, a pending reset and an expiry date, so that
// a password change has something of each to move or clear. In the call below, 7 is the user's id
// and 1 the id of its directory.
User localUser()
{
    return User::createUserBase(QStringLiteral("alice"), QStringLiteral("Alice"), {QStringLiteral("1")},
        {{QStringLiteral("theme"), QStringLiteral("dark")}},
        jsonMap(R"({"password": "hash", "salt": "pepper", "email": "alice@example.com", "api_key": "k",
                    "reset_password_token": "token", "reset_password_token_expiry_date": 99,
                    "password_expiry_date": 77})"),
        7, 1, UserDirectoryType::Local, EntityState::Normal);
}

// Every field of the record, to see that a refused change touched nothing.
QVariantMap everything(const User& user)
{
    // The two enums are stored as int so that the snapshots compare them as plain numbers.
    return {{"name", user.name}, {"display_name", user.displayName}, {"ui", user.uiSettings},
        {"roles", user.roles}, {"directory", user.directoryId}, {"type", int(user.directoryType)},
        {"settings", user.settings}, {"id", user.id()}, {"state", int(user.state())}};
}

} // namespace

TEST_P(CombineUserNameTest, JoinsTheUpperCaseDirectoryAndTheAccount)
{
    const CombineRow& row = GetParam();
    const QString account = QString::fromUtf8(row.account);
    const QString directory = QString::fromUtf8(row.directory);
    // The two overloads must agree. The second takes both parts as one argument, account first,
    // which is the order splitUserName returns them in.
    EXPECT_EQ(User::getCombinedUserName(account, directory), QString::fromUtf8(row.combined));
    EXPECT_EQ(User::getCombinedUserName({account, directory}), QString::fromUtf8(row.combined));
}

// The last argument makes the name of each case. GoogleTest needs these names to be unique within
// the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, CombineUserNameTest, testing::ValuesIn(COMBINE_TABLE), testsupport::rowName<CombineRow>);

TEST_P(SplitUserNameTest, GivesTheAccountAndTheUpperCaseDirectory)
{
    const SplitRow& row = GetParam();
    // The first part is the account and the second the directory, the reverse of their order in
    // the text.
    const QPair<QString, QString> parts = User::splitUserName(QString::fromUtf8(row.full), QChar(row.separator));
    EXPECT_EQ(parts.first, QString::fromUtf8(row.account));
    EXPECT_EQ(parts.second, QString::fromUtf8(row.directory));
}

INSTANTIATE_TEST_SUITE_P(Names, SplitUserNameTest, testing::ValuesIn(SPLIT_TABLE), testsupport::rowName<SplitRow>);

TEST(UserTest, ADefaultUserIsAnEmptyUserOfStateNormal)
{
    const User user;
    EXPECT_EQ(user.entityType(), tesk::rest::USER);
    // A user just built from JSON has id 0 as well, so 0 does not tell the two apart.
    EXPECT_EQ(user.id(), 0u);
    EXPECT_EQ(user.state(), EntityState::Normal);
    EXPECT_TRUE(user.name.isEmpty() && user.roles.isEmpty() && user.settings.isEmpty() && user.rights.isEmpty());
}

// Numbers sent as text are converted: directory_id "1" becomes 1 and the expiry date "5" becomes
// 5. The body holds no api_key, yet an empty one is stored.
TEST(UserTest, ALocalUserIsBuiltWithAnApiKeyAlwaysPresent)
{
    const User user = User::createLocalUserFromJson(jsonMap(
        R"({"name": "alice", "display_name": "Alice", "directory_id": "1", "roles": ["1", "2"],
            "ui_settings": {"theme": "dark"}, "password": "Secret12", "email": "alice@example.com",
            "reset_password_token_expiry_date": "5"})"));

    EXPECT_EQ(user.name, QStringLiteral("alice"));
    EXPECT_EQ(user.displayName, QStringLiteral("Alice"));
    EXPECT_EQ(user.directoryId, 1u);
    EXPECT_EQ(user.directoryType, UserDirectoryType::Local);
    EXPECT_EQ(user.roles, QStringList({"1", "2"}));
    EXPECT_EQ(user.uiSettings, jsonMap(R"({"theme": "dark"})"));
    EXPECT_EQ(user.id(), 0u);
    EXPECT_EQ(user.state(), EntityState::Normal);
    // The map is compared whole, so a name, role or directory key left among the settings would
    // fail here. The outer parentheses keep the preprocessor from cutting the braced list into
    // macro arguments at its commas.
    EXPECT_EQ(user.settings,
        (QVariantMap{{"password", "Secret12"}, {"email", "alice@example.com"}, {"api_key", ""},
            {"reset_password_token_expiry_date", qint64(5)}}));
}

TEST(UserTest, AnLdapOrActiveDirectoryUserIsBuiltAsLdap)
{
    // The function takes no directory type, and the record comes out as Ldap. The text "TRUE" for
    // group is stored as a real boolean, and the name keeps its directory prefix.
    const User user = User::createLdapUserFromJson(jsonMap(
        R"({"name": "CORP/alice", "display_name": "Alice", "directory_id": 3, "roles": ["4"],
            "dn": "cn=alice,dc=corp", "group": "TRUE"})"));

    EXPECT_EQ(user.name, QStringLiteral("CORP/alice"));
    EXPECT_EQ(user.directoryId, 3u);
    EXPECT_EQ(user.directoryType, UserDirectoryType::Ldap);
    EXPECT_TRUE(user.uiSettings.isEmpty());
    EXPECT_EQ(user.settings, (QVariantMap{{"dn", "cn=alice,dc=corp"}, {"group", true}}));
}

TEST(UserTest, ASingleSignOnUserKeepsEveryClaimButTheFourItIsBuiltFrom)
{
    const User user = User::createSSOUserFromJson(
        jsonMap(R"({"sso_user": "IDP/alice", "sso_display_name": "Alice", "directory_id": 4, "roles": ["2"],
                    "ui_settings": {"theme": "dark"}, "email": "alice@example.com"})"),
        UserDirectoryType::Saml);

    EXPECT_EQ(user.name, QStringLiteral("IDP/alice"));
    EXPECT_EQ(user.displayName, QStringLiteral("Alice"));
    EXPECT_EQ(user.directoryId, 4u);
    EXPECT_EQ(user.directoryType, UserDirectoryType::Saml);
    EXPECT_EQ(user.roles, QStringList({"2"}));
    EXPECT_EQ(user.uiSettings, jsonMap(R"({"theme": "dark"})"));
    // The name, display name, directory and roles are taken out of the claims. ui_settings is
    // copied into its own field but also stays among the settings.
    EXPECT_EQ(keysOf(user.settings), QStringList({"email", "ui_settings"}));
}

TEST(UserTest, ANewLocalPasswordSeedsTheHistoryOnceAndEndsAPendingReset)
{
    User user = localUser();
    // The exact time of the change cannot be known, so it is held between a clock reading taken
    // before the call and one taken after it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    EXPECT_EQ(User::updateLocalUserWithModificationFromJson(jsonMap(R"({"password": "New12345"})"), user), QString());

    const QVariantMap settings = user.settings;
    // The old hash moves into the history together with its salt, since one is of no use without
    // the other. The salt is then gone from the settings, because it does not belong to the new
    // password, which is stored here just as it was sent.
    EXPECT_EQ(settings.value("old_passwords"), QVariantList({QVariantMap{{"password", "hash"}, {"salt", "pepper"}}}));
    EXPECT_EQ(settings.value("password"), QStringLiteral("New12345"));
    EXPECT_FALSE(settings.contains("salt"));
    EXPECT_FALSE(settings.contains("password_expiry_date"));
    EXPECT_FALSE(settings.contains("reset_password_token"));
    EXPECT_FALSE(settings.contains("reset_password_token_expiry_date"));
    const qint64 changed = settings.value("last_password_change_timestamp").toLongLong();
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, QDateTime::currentMSecsSinceEpoch());

    // The store keeps the history from here on; a second change adds nothing.
    user.settings.insert("salt", "pepper2");
    // Password and salt are both present again, so this change would qualify for seeding a
    // history. Only the old_passwords entry already there prevents it, and the count stays at 1.
    EXPECT_EQ(User::updateLocalUserWithModificationFromJson(jsonMap(R"({"password": "Newer123"})"), user), QString());
    EXPECT_EQ(user.settings.value("old_passwords").toList().size(), 1);
}

// Dates in the body win over the defaults: 1000 is stored instead of the current time, and the
// expiry date, which a password change otherwise removes, is replaced by 2000. Sent as a number or
// as text, both end up as numbers.
TEST(UserTest, ANewLocalPasswordTakesTheGivenDates)
{
    User user = localUser();
    User::updateLocalUserWithModificationFromJson(
        jsonMap(R"({"password": "New12345", "last_password_change_timestamp": 1000,
                    "password_expiry_date": "2000"})"),
        user);
    EXPECT_EQ(user.settings.value("last_password_change_timestamp"), QVariant(quint64(1000)));
    EXPECT_EQ(user.settings.value("password_expiry_date"), QVariant(quint64(2000)));
}

TEST(UserTest, ANewPasswordWithoutAStoredOneSeedsNoHistory)
{
    // Seeding needs the password and the salt together. The three records have neither, only a
    // password, or only a salt, and the new password must be stored in each case.
    for (const char* settings : {"{}", R"({"password": "plain"})", R"({"salt": "pepper"})"}) {
        User user = User::createUserBase(QStringLiteral("bob"), QStringLiteral("Bob"), {}, {}, jsonMap(settings), 0,
            1, UserDirectoryType::Local, EntityState::Normal);
        User::updateLocalUserWithModificationFromJson(jsonMap(R"({"password": "New12345"})"), user);
        EXPECT_FALSE(user.settings.contains("old_passwords")) << settings;
        EXPECT_EQ(user.settings.value("password"), QStringLiteral("New12345")) << settings;
    }
}

// A new password clears the stored reset only if the body brings none of its own; here "fresh" and
// 5 replace "token" and 99. The second call sends no password and relies on the reset left by the
// first, since removing keys that were not there would prove nothing.
TEST(UserTest, AResetTokenSentWithAPasswordStaysAndExpiryZeroCancelsTheReset)
{
    User user = localUser();
    User::updateLocalUserWithModificationFromJson(
        jsonMap(R"({"password": "New12345", "reset_password_token": "fresh", "reset_password_token_expiry_date": 5})"),
        user);
    EXPECT_EQ(user.settings.value("reset_password_token"), QStringLiteral("fresh"));
    EXPECT_EQ(user.settings.value("reset_password_token_expiry_date"), QVariant(qint64(5)));

    User::updateLocalUserWithModificationFromJson(jsonMap(R"({"reset_password_token_expiry_date": 0})"), user);
    EXPECT_FALSE(user.settings.contains("reset_password_token"));
    EXPECT_FALSE(user.settings.contains("reset_password_token_expiry_date"));
}

// A local user may be renamed, which is refused for LDAP and single sign-on users further down.
// The timestamp sent as the text "42" is stored as a number.
TEST(UserTest, ALocalChangeAppliesEveryKeyItCarries)
{
    User user = localUser();
    EXPECT_EQ(User::updateLocalUserWithModificationFromJson(
                  jsonMap(R"({"name": "alicia", "display_name": "Alicia", "roles": ["3"], "ui_settings": {"a": 1},
                              "api_key": "new-key", "email": "alicia@example.com", "last_seen_ip": "::1",
                              "last_seen_timestamp": "42"})"),
                  user),
        QString());
    EXPECT_EQ(user.name, QStringLiteral("alicia"));
    EXPECT_EQ(user.displayName, QStringLiteral("Alicia"));
    EXPECT_EQ(user.roles, QStringList({"3"}));
    EXPECT_EQ(user.uiSettings, jsonMap(R"({"a": 1})"));
    EXPECT_EQ(user.settings.value("api_key"), QStringLiteral("new-key"));
    EXPECT_EQ(user.settings.value("email"), QStringLiteral("alicia@example.com"));
    EXPECT_EQ(user.settings.value("last_seen_ip"), QStringLiteral("::1"));
    EXPECT_EQ(user.settings.value("last_seen_timestamp"), QVariant(qint64(42)));
    // No new password: the hash and the reset stay.
    EXPECT_EQ(user.settings.value("salt"), QStringLiteral("pepper"));
    EXPECT_EQ(user.settings.value("reset_password_token"), QStringLiteral("token"));
}

namespace {

using Update = QString (*)(const QVariantMap&, User&);

// One refused change: settings go into the user beforehand, modification is the body sent, error
// is the word that must come back. The function pointer lets one test body drive all three update
// functions.
struct RefusedRow
{
    const char* name;
    Update update;
    UserDirectoryType type;
    const char* settings;
    const char* modification;
    const char* error;
};

// Each body pairs the refused key with others that would be applied on their own, such as
// display_name next to name. A function that wrote values before finishing its checks would
// therefore leave a trace. In the last row the lock comes from role_modifiable in the user's own
// settings, not from the body.
const RefusedRow REFUSED_TABLE[] = {
    {"LocalDirectory", &User::updateLocalUserWithModificationFromJson, UserDirectoryType::Local, "{}",
        R"({"directory_id": 2, "password": "New12345", "display_name": "X"})", "INVALID"},
    {"LdapName", &User::updateLdapUserWithModificationFromJson, UserDirectoryType::Ldap, "{}",
        R"({"name": "bob", "display_name": "X"})", "INVALID"},
    {"LdapDirectory", &User::updateLdapUserWithModificationFromJson, UserDirectoryType::ActiveDirectory, "{}",
        R"({"directory_id": 2, "dn": "cn=x"})", "INVALID"},
    {"SsoName", &User::updateSSOUserWithModificationFromJson, UserDirectoryType::OpenIdConnect, "{}",
        R"({"name": "bob", "ui_settings": {"a": 1}})", "INVALID"},
    {"SsoLockedRoles", &User::updateSSOUserWithModificationFromJson, UserDirectoryType::Saml,
        R"({"role_modifiable": false})", R"({"roles": ["2"], "ui_settings": {"a": 1}, "last_seen_ip": "::1"})",
        "FORBIDDEN"},
};

class RefusedUpdateTest : public testing::TestWithParam<RefusedRow>
{
};

} // namespace

TEST_P(RefusedUpdateTest, LeavesTheUserUnchanged)
{
    const RefusedRow& row = GetParam();
    User user = User::createUserBase(QStringLiteral("CORP/alice"), QStringLiteral("Alice"), {QStringLiteral("1")},
        {{"theme", "dark"}}, jsonMap(row.settings), 9, 3, row.type, EntityState::Normal);
    // Must be taken before the update, which edits the user in place. The user's directory id is
    // 3, so the 2 in the rows is a real change.
    const QVariantMap before = everything(user);

    EXPECT_EQ(row.update(jsonMap(row.modification), user), QString::fromUtf8(row.error));
    EXPECT_EQ(everything(user), before);
}

INSTANTIATE_TEST_SUITE_P(Updates, RefusedUpdateTest, testing::ValuesIn(REFUSED_TABLE), testsupport::rowName<RefusedRow>);

TEST(UserTest, AnLdapChangeSetsItsOwnKeysAndIgnoresOthers)
{
    User user = User::createLdapUserFromJson(
        jsonMap(R"({"name": "CORP/alice", "display_name": "Alice", "directory_id": 3, "dn": "cn=a", "group": false})"));
    EXPECT_EQ(User::updateLdapUserWithModificationFromJson(
                  jsonMap(R"({"display_name": "Al", "roles": ["5"], "dn": "cn=b", "group": "true",
                              "email": "a@corp", "password": "ignored", "last_seen_timestamp": 8})"),
                  user),
        QString());
    EXPECT_EQ(user.displayName, QStringLiteral("Al"));
    EXPECT_EQ(user.roles, QStringList({"5"}));
    // Comparing the whole map proves that the password was dropped and not stored. The call still
    // returned an empty string, so a key that does not apply is ignored rather than refused.
    EXPECT_EQ(user.settings,
        (QVariantMap{{"dn", "cn=b"}, {"group", true}, {"email", "a@corp"}, {"last_seen_timestamp", qint64(8)}}));
}

TEST(UserTest, ASingleSignOnChangeTouchesOnlyRolesUiSettingsAndLastSeen)
{
    User user = User::createSSOUserFromJson(
        jsonMap(R"({"sso_user": "IDP/alice", "sso_display_name": "Alice", "directory_id": 4, "email": "a@idp"})"),
        UserDirectoryType::OpenIdConnect);
    // The first body holds only keys that do not apply to this kind of user, so it must succeed
    // and leave the record equal to this snapshot. The second body then carries the three that do
    // apply.
    const QVariantMap before = everything(user);

    EXPECT_EQ(User::updateSSOUserWithModificationFromJson(
                  jsonMap(R"({"display_name": "Other", "email": "other@idp"})"), user),
        QString());
    EXPECT_EQ(everything(user), before);

    EXPECT_EQ(User::updateSSOUserWithModificationFromJson(
                  jsonMap(R"({"roles": ["2"], "ui_settings": {"a": 1}, "last_seen_ip": "::1"})"), user),
        QString());
    EXPECT_EQ(user.roles, QStringList({"2"}));
    EXPECT_EQ(user.uiSettings, jsonMap(R"({"a": 1})"));
    EXPECT_EQ(user.settings.value("last_seen_ip"), QStringLiteral("::1"));
}

TEST(UserTest, PruningKeepsOnlyDnGroupAndEmailOfRemoteUsers)
{
    const QVariantMap settings
        = jsonMap(R"({"dn": "cn=a", "group": true, "email": "a@corp", "last_seen_ip": "::1", "memberOf": ["x"]})");
    // Both directory kinds lose last_seen_ip and memberOf, while the loop after this one shows
    // that local and SAML users keep their settings whole.
    for (const UserDirectoryType type : {UserDirectoryType::Ldap, UserDirectoryType::ActiveDirectory}) {
        User user = User::createUserBase({}, {}, {}, {}, settings, 0, 2, type, EntityState::Normal);
        user.pruneLdapSettingsInfo();
        EXPECT_EQ(keysOf(user.settings), QStringList({"dn", "email", "group"}));
    }
    for (const UserDirectoryType type : {UserDirectoryType::Local, UserDirectoryType::Saml}) {
        User user = User::createUserBase({}, {}, {}, {}, settings, 0, 1, type, EntityState::Normal);
        user.pruneLdapSettingsInfo();
        EXPECT_EQ(user.settings, settings);
    }
}

namespace {

// Every setting that must stay inside the server, plus the last-seen values
// every kind shows.
const char* const ALL_SETTINGS = R"({
    "password": "hash", "salt": "pepper", "old_passwords": [{"password": "h0", "salt": "s0"}],
    "reset_password_token": "token", "reset_password_token_expiry_date": 5, "password_expiry_date": 6,
    "sso_claim": "claim", "last_seen_ip": "::1", "last_seen_timestamp": 7, "last_password_change_timestamp": 8})";

// extraSettings is laid over ALL_SETTINGS to build the user, and expected is laid over the keys
// common to all kinds to build the answer.
struct FormRow
{
    const char* name;
    UserDirectoryType type;
    EntityState state;
    const char* extraSettings;
    const char* expected;
};

// A missing value is not treated alike everywhere: a local user shows an empty email, an LDAP user
// shows none at all, but does show an empty dn and a false group. api_key appears only when it is
// set. cached comes from the state of the record and not from its settings. Single sign-on users
// show the display name as name, and their roles count as modifiable unless the settings say
// otherwise. Type 0 matches no kind and adds nothing to the common keys.
const FormRow FORM_TABLE[] = {
    {"LocalWithoutEmail", UserDirectoryType::Local, EntityState::Normal, "{}", R"({"email": ""})"},
    {"LocalWithApiKey", UserDirectoryType::Local, EntityState::Normal, R"({"email": "a@x", "api_key": "k"})",
        R"({"email": "a@x", "api_key": "k"})"},
    {"LdapWithoutDnAndGroup", UserDirectoryType::Ldap, EntityState::Normal, "{}",
        R"({"cached": false, "dn": "", "group": false})"},
    {"CachedActiveDirectoryWithEmail", UserDirectoryType::ActiveDirectory, EntityState::Cached,
        R"({"dn": "cn=a", "group": true, "email": "a@corp"})",
        R"({"cached": true, "dn": "cn=a", "group": true, "email": "a@corp"})"},
    {"OidcShowsTheDisplayName", UserDirectoryType::OpenIdConnect, EntityState::Normal, "{}",
        R"({"name": "Alice Doe", "role_modifiable": true})"},
    {"SamlWithLockedRoles", UserDirectoryType::Saml, EntityState::Normal, R"({"role_modifiable": false})",
        R"({"name": "Alice Doe", "role_modifiable": false})"},
    {"UnknownKind", UserDirectoryType(0), EntityState::Normal, "{}", "{}"},
};

class UserRestFormTest : public testing::TestWithParam<FormRow>
{
};

} // namespace

TEST_P(UserRestFormTest, ShowsExactlyTheKeysOfItsKind)
{
    const FormRow& row = GetParam();
    QVariantMap settings = jsonMap(ALL_SETTINGS);
    // Inserting a map replaces values whose keys are already present, so the row has the last word
    // over ALL_SETTINGS.
    settings.insert(jsonMap(row.extraSettings));
    User user = User::createUserBase(QStringLiteral("CORP/alice"), QStringLiteral("Alice Doe"),
        {QStringLiteral("1"), QStringLiteral("2")}, {{"theme", "dark"}}, settings, 12, 3, row.type, row.state);
    user.rights = {{"scan", {"read"}}};

    QVariantMap expected = jsonMap(R"({"id": 12, "name": "alice", "display_name": "Alice Doe",
        "ui_settings": {"theme": "dark"}, "roles": ["1", "2"], "rights": {"scan": ["read"]}, "directory_id": 3,
        "last_seen_ip": "::1", "last_seen_timestamp": 7, "last_password_change_timestamp": 8})");
    // This may also replace a common key: "name" is "alice" in the base, cut from "CORP/alice",
    // but becomes "Alice Doe" in the single sign-on rows.
    expected.insert(jsonMap(row.expected));
    // The whole map is compared, so a hash, salt, reset token or unknown claim that slipped into
    // the answer would fail the row, as would a missing key.
    EXPECT_EQ(user.toJson(), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UserRestFormTest, testing::ValuesIn(FORM_TABLE), testsupport::rowName<FormRow>);

TEST(UserTest, TheRestFormShowsOnlyTheAccountOfTheName)
{
    User user;
    // The type matters, because single sign-on kinds show the display name in place of the
    // account.
    user.directoryType = UserDirectoryType::Ldap;
    // Naming std::pair in the first element fixes the type for the other two. "a/b/c" is shown as
    // an empty name, since a name with two separators splits into two empty parts.
    for (const auto& [full, shown] : {std::pair{"CORP/alice", "alice"}, {"a/b/c", ""}, {"alice", "alice"}}) {
        user.name = QString::fromUtf8(full);
        EXPECT_EQ(user.toJson().value("name"), QString::fromUtf8(shown)) << full;
    }
    // Without last-seen settings, none of them is shown.
    EXPECT_FALSE(user.toJson().contains("last_seen_ip"));
}
