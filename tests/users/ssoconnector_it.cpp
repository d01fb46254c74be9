/*
 * Drives SsoConnector through its whole life against a scripted module and checks both what the
 * connector sends and what it makes of the answers. A test first scripts an answer, then has
 * getConnector() build a connector from a directory and a service registry, then calls login(),
 * redirect(), match() or teardown() on it. The scripted answer stays in force until it is
 * replaced, and reading the received messages also empties their list, so the order of these steps
 * decides what a check sees. The last tests do without the fixture: one uses a manager that has no
 * module, the other maps result codes to words.
 */
#include "users/ssoconnector.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "scriptedauth.h"
#include "support/qtprinters.h"
#include "users/ssotestbodies.h"

#include <gtest/gtest.h>

#include <algorithm>

using tesk::rest::SsoConnector;
using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryType;
using testsupport::changed;

namespace {

// The default id 7 is the number that dirIdx() must hand back in the connector test.
UserDirectory directoryOf(UserDirectoryType type, const QVariantMap& settings, quint64 id = 7)
{
    UserDirectory directory;
    directory.setId(id);
    directory.name = QStringLiteral("Corp");
    directory.type = type;
    directory.enabled = true;
    directory.settings = settings;
    return directory;
}

UserDirectory oidc(const QVariantMap& settings = testsupport::oidcBody())
{
    return directoryOf(UserDirectoryType::OpenIdConnect, settings);
}

// A scripted module named "auth" answers every connector message as told
// and reports what it received.
class SsoConnectorIT : public testing::Test
{
protected:
    void SetUp() override { registry.add(&scripted.manager); }

    void answerWith(const QVariantMap& answer) { scripted.answerWith(answer); }
    QVariantList received() { return scripted.received(); }

    // Scripts the set-up answer, builds the connector and throws the set-up message away, so that
    // the next received() begins with the calls of the test itself. The result may be null, which
    // is why callers assert on it before use.
    std::shared_ptr<SsoConnector> connect(const UserDirectory& directory)
    {
        answerWith(tesk::auth::outputAnswer({{"id", "setup-1"}}));
        std::shared_ptr<SsoConnector> connector = SsoConnector::getConnector(directory, &registry);
        received();
        return connector;
    }

    // Members are destroyed in reverse order, so the registry goes before the scripted manager
    // whose address it was given.
    testsupport::ScriptedAuth scripted;
    tesk::ServiceRegistry registry;
};

// The same four calls are made for both single-sign-on kinds, so a difference in the message
// numbers comes from the directory type alone.
TEST_F(SsoConnectorIT, OnlySingleSignOnDirectoriesGetAConnectorWithTheirKindsMessages)
{
    struct Row
    {
        UserDirectoryType type;
        QList<int> mids; // set-up, log-in, redirect, tear-down
    };
    const QList<Row> rows = {
        {UserDirectoryType::Local, {}},
        {UserDirectoryType::Ldap, {}},
        {UserDirectoryType::ActiveDirectory, {}},
        {UserDirectoryType::OpenIdConnect, {2012, 2020, 2021, 2013}},
        {UserDirectoryType::Saml, {1013, 1020, 1021, 1014}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        // Scripted anew for each row, and also for rows that expect no message: a null connector
        // there cannot be blamed on a refusing module.
        answerWith(tesk::auth::outputAnswer({{"id", "setup-1"}}));
        const std::shared_ptr<SsoConnector> connector =
            SsoConnector::getConnector(directoryOf(row.type, testsupport::oidcBody()), &registry);
        // A directory without single sign-on yields null and sends nothing. The loop must go on to
        // the next row here, because the calls below would go through a null pointer.
        if (row.mids.isEmpty()) {
            EXPECT_EQ(connector, nullptr);
            EXPECT_TRUE(received().isEmpty());
            continue;
        }
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->dirIdx(), 7u);
        QVariantMap output;
        connector->login(QStringLiteral("digest-1"), output);
        connector->redirect({{"state", "s"}}, output);
        connector->teardown();
        QList<int> mids;
        QVariantList inputs;
        // One call to received() collects the whole row, from set-up to tear-down, and leaves an
        // empty list for the next row.
        for (const QVariant& message : received()) {
            mids.append(message.toMap().value("mid").toInt());
            inputs.append(message.toMap().value("input"));
        }
        EXPECT_EQ(mids, row.mids);
        // Stops the test before the fixed indexes below could reach past the end of the list.
        ASSERT_EQ(inputs.size(), 4);
        // The id "setup-1" came from the set-up answer. The connector has to keep it and send it
        // again at log-in and at tear-down, since the caller passes only the browser digest.
        EXPECT_EQ(inputs[1], QVariant(QVariantMap{{"id", "setup-1"}, {"browser_digest", "digest-1"}}));
        EXPECT_EQ(inputs[2], QVariant(QVariantMap{{"state", "s"}})) << "redirect input goes as it is";
        EXPECT_EQ(inputs[3], QVariant(QVariantMap{{"id", "setup-1"}}));
    }
}

// The module is present in the registry, so null together with an empty message list shows that
// the role settings are judged before the module is called.
TEST_F(SsoConnectorIT, RoleSettingsThatMakeNoStrategyGiveNoConnectorWithoutAskingTheModule)
{
    const QVariantMap body = testsupport::oidcBody();
    struct Row
    {
        const char* name;
        QVariantMap role;
        quint64 logId;
    };
    // Log id 3940 goes with an option that is empty or absent, 3941 with an option whose details
    // do not fit. "Default Role" is not equal to "default role", so it is read as a mapping, and a
    // mapping cannot be built from an object such as {"default": 1}.
    const QList<Row> rows = {
        {"empty option", {{"option", ""}, {"details", QVariantMap{{"default", 1}}}}, 3940},
        {"no role", {}, 3940},
        {"default role in other case selects mapping", {{"option", "Default Role"}, {"details", QVariantMap{{"default", 1}}}},
         3941},
        {"default role without details", {{"option", "default role"}, {"details", QVariantMap()}}, 3941},
    };
    for (const Row& row : rows) {
        // A new capture for each row keeps the count at 1; a shared one would also count the rows
        // before.
        testsupport::LogCapture log;
        EXPECT_EQ(SsoConnector::getConnector(oidc(changed(body, "role", row.role)), &registry), nullptr) << row.name;
        EXPECT_EQ(log.countId(row.logId), 1) << row.name;
        EXPECT_TRUE(received().isEmpty()) << row.name;
    }
}

TEST_F(SsoConnectorIT, OpenIdConnectAsksForTheScopesOfItsMappingRulesOrProfile)
{
    const QVariantMap body = testsupport::oidcBody();
    const QVariantMap mapping = body.value("role").toMap().value("details").toList().first().toMap();
    // Two of the three rules ask for "email". The expected scopes are just "email" and "groups",
    // so a repeated scope is sent once.
    const QVariantList threeRules{changed(mapping, "scope", "email"), changed(mapping, "scope", "groups"),
                                  changed(mapping, "scope", "email")};
    // A default role has no rules to take scopes from and falls back to "profile". A mapping rule
    // without a scope does not fall back: its list stays empty.
    const QList<std::pair<QVariantMap, QStringList>> rows = {
        {changed(body, "role", testsupport::defaultRole(1)), {"profile"}},
        {changed(body, "role/details", threeRules), {"email", "groups"}},
        {changed(body, "role/details/0/scope", {}), {}},
    };
    for (const auto& [settings, scopes] : rows) {
        answerWith(tesk::auth::outputAnswer({{"id", "setup-1"}}));
        ASSERT_NE(SsoConnector::getConnector(oidc(settings), &registry), nullptr);
        const QVariantMap input = received().first().toMap().value("input").toMap();
        QStringList sent = input.value("sp").toMap().value("scopes").toStringList();
        // Sorted because the order of the scopes is not part of what is checked; the expected
        // lists are written in sorted order.
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, scopes);
        EXPECT_EQ(input.value("idp"), settings.value("idp"));
        // Taking the scopes out again must give back the configured "sp" map, which shows that the
        // connector adds this one key and changes no other.
        EXPECT_EQ(changed(input.value("sp").toMap(), "scopes", {}), settings.value("sp").toMap());
    }
}

TEST_F(SsoConnectorIT, TheSetUpAnswerDecidesAndAnAnswerWithoutCodeIsASuccess)
{
    // This answer has neither "rc" nor an id. The connector is still made, and its later messages
    // carry an empty id.
    answerWith({{"output", QVariantMap()}});
    const std::shared_ptr<SsoConnector> connector = SsoConnector::getConnector(oidc(), &registry);
    ASSERT_NE(connector, nullptr);
    received();
    // Starts with an entry so that replacing the map can be told apart from leaving it alone.
    QVariantMap output{{"kept", 1}};
    EXPECT_EQ(connector->login(QStringLiteral("d"), output), 0);
    EXPECT_EQ(received().first().toMap().value("input"), QVariant(QVariantMap{{"id", ""}, {"browser_digest", "d"}}));
    EXPECT_TRUE(output.isEmpty()) << "rc 0 replaces the output, also with nothing";

    // Set-up accepts no code but 0 here: 1 is refused just like -1, even though the answer brings
    // an id.
    for (const int rc : {1, -1}) {
        answerWith({{"rc", rc}, {"output", QVariantMap{{"id", "x"}}}});
        EXPECT_EQ(SsoConnector::getConnector(oidc(), &registry), nullptr) << rc;
    }
}

TEST_F(SsoConnectorIT, LogInAndRedirectHandOverTheModulesCodeAndOutput)
{
    const std::shared_ptr<SsoConnector> connector = connect(oidc());
    ASSERT_NE(connector, nullptr);
    const QVariantMap claims{{"email", "ann@corp"}};
    // Code 1 is positive, and the output still reaches the caller together with the code.
    answerWith(tesk::auth::outputAnswer(claims, 1));
    QVariantMap output;
    EXPECT_EQ(connector->redirect({}, output), 1);
    EXPECT_EQ(output, claims);

    // With a negative code the module's output is dropped and the caller's map keeps its content;
    // only the code is passed on.
    answerWith({{"rc", -707}, {"output", QVariantMap{{"x", 1}}}});
    QVariantMap untouched{{"kept", 1}};
    EXPECT_EQ(connector->login(QStringLiteral("d"), untouched), -707);
    EXPECT_EQ(untouched, (QVariantMap{{"kept", 1}}));
}

TEST_F(SsoConnectorIT, AMatchedUserGetsRolesAndTheDisplayNameOfTheTemplate)
{
    const QVariantMap claims{{"given", "Ann"}, {"family", "Lee"}, {"groups", "admins"}};
    // A claim that is missing becomes an empty text and the blank before it stays, so "${given}
    // ${missing}" gives "Ann ". "${}" names no claim and is kept as it stands.
    const QList<std::pair<QString, QString>> rows = {
        {"${given} ${missing}", "Ann "},
        {"${given}${given}", "AnnAnn"},
        {"${given} ${family}", "Ann Lee"},
        {"${}", "${}"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [nameTemplate, name] : rows) {
        const std::shared_ptr<SsoConnector> connector =
            connect(oidc(changed(testsupport::oidcBody(), "user_identified_by", nameTemplate)));
        ASSERT_NE(connector, nullptr);
        QVariantMap matched = claims;
        ASSERT_TRUE(connector->match(matched)) << nameTemplate.toStdString();
        // The whole map is compared, so match() has to keep the claims and may add nothing beyond
        // these three keys.
        QVariantMap expected = claims;
        expected.insert("sso_display_name", name);
        expected.insert("roles", QVariantList{1});
        expected.insert("role_modifiable", false);
        EXPECT_EQ(matched, expected) << nameTemplate.toStdString();
    }

    // With a default role even a user without a single claim is matched. The roles are then
    // reported as modifiable, whereas roles won by a mapping rule above are not.
    const std::shared_ptr<SsoConnector> byDefault = connect(oidc(changed(
        changed(testsupport::oidcBody(), "role", testsupport::defaultRole(2)), "user_identified_by", "${name}")));
    QVariantMap anyone;
    ASSERT_TRUE(byDefault->match(anyone));
    EXPECT_EQ(anyone.value("role_modifiable"), QVariant(true));
    EXPECT_EQ(anyone.value("roles"), QVariant(QVariantList{2}));
}

// Anyone may enter an address at a provider that does not check it, so a
// name made of the "email" claim needs the provider's "email_verified".
TEST_F(SsoConnectorIT, AnAddressNamesTheUserOnlyWhenTheProviderVerifiedIt)
{
    const std::shared_ptr<SsoConnector> connector = connect(oidc());
    ASSERT_NE(connector, nullptr);
    // The boolean true and the text "true" count as verified. The number 1 does not, and neither
    // does an absent claim, which the invalid QVariant stands for.
    const QList<std::pair<QVariant, bool>> rows = {
        {true, true}, {"true", true}, {false, false}, {"false", false}, {QVariant(), false}, {1, false},
    };
    for (const auto& [verified, matched] : rows) {
        QVariantMap claims{{"groups", "admins"}, {"email", "ann@corp"}};
        if (verified.isValid())
            claims.insert("email_verified", verified);
        EXPECT_EQ(connector->match(claims), matched) << verified.toString().toStdString();
    }
    // Without "${email}" in the template nothing is asked of the provider.
    const std::shared_ptr<SsoConnector> byName =
        connect(oidc(changed(testsupport::oidcBody(), "user_identified_by", "${name}")));
    QVariantMap claims{{"groups", "admins"}, {"email", "ann@corp"}, {"name", "Ann"}};
    EXPECT_TRUE(byName->match(claims));
}

// match() writes into the map it is given, so a refusal must not leave roles or a display name
// behind in it.
TEST_F(SsoConnectorIT, AUserWithoutRolesLeavesTheClaimsAsTheyWere)
{
    const std::shared_ptr<SsoConnector> connector = connect(oidc());
    ASSERT_NE(connector, nullptr);
    const QVariantMap claims{{"groups", "users"}, {"email", "ann@corp"}};
    QVariantMap matched = claims;
    EXPECT_FALSE(connector->match(matched));
    EXPECT_EQ(matched, claims);
}

TEST(SsoConnectorTest, AFailedModuleCallIsLoggedWithItsSecretsMasked)
{
    // The list of modules is empty, so the call to "auth" has to fail inside the manager instead
    // of being answered.
    tesk::Extension::ExtensionManager empty{QList<QString>{}, QStringLiteral(SCRIPTED_AUTH_DIR)};
    empty.init({});
    tesk::ServiceRegistry registry;
    registry.add(&empty);
    testsupport::LogCapture log;

    EXPECT_EQ(SsoConnector::getConnector(oidc(), &registry), nullptr);

    const QList<QString> lines = log.linesWithId(3942);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Extension 'auth' not found")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("***")) << lines.first().toStdString();
    // Finding "***" proves only that something was masked, so each text is also searched for by
    // itself.
    for (const char* secret : {"client-secret-1", "quillon-core"})
        EXPECT_FALSE(lines.first().contains(QLatin1String(secret))) << secret;
    empty.deinit();
}

TEST(SsoConnectorTest, RedirectCodesBecomeErrorWords)
{
    // 1 and 42 give the same word, as do -706 and -605. -709 lies right beside the listed codes
    // and still gets the general word, so the codes are matched one by one and not as a range.
    const QList<std::pair<int, QString>> rows = {
        {1, "CANCEL_LOGIN"},
        {42, "CANCEL_LOGIN"},
        {-708, "DECRYPTION_FAILED_ERROR"},
        {-707, "INVALID_SIGNATURE_ERROR"},
        {-706, "WRONG_URL_ERROR"},
        {-605, "WRONG_URL_ERROR"},
        {-1, "GENERAL_ERROR"},
        {-709, "GENERAL_ERROR"},
    };
    for (const auto& [code, word] : rows)
        EXPECT_EQ(tesk::rest::ssoRedirectError(code), word) << code;
}

} // namespace
