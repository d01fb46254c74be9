/*
 * Tests single sign-on on three levels: the page map alone under a manual clock, the manager on a
 * real database with a scripted auth module, and the manager driving the loaded auth module
 * through whole OpenID Connect and SAML logins. In the database tests a directory is written
 * through the directory feature, which hands it to the manager found in the registry; the tests
 * then look at the manager's state, the living sessions and the stored rows. The scripted answer
 * is shared state that holds until it is replaced, so it has to be set before the step it is meant
 * for. A login runs in the order activate, login, redirect, match, getRequestedPage.
 */
#include "users/ssomanager.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "scriptedauth.h"
#include "support/dbpgmodule.h"
#include "support/manualclock.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/testcertificates.h"
#include "support/testoidcprovider.h"
#include "support/testsamlprovider.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/sessionhandler.h"
#include "users/ssotestbodies.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/usermanager.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::SsoManager;
using tesk::rest::SsoSessionPageMap;
using tesk::rest::UserDirectory;
using testsupport::changed;

namespace tesk::rest {

// Puts a clock the test sets in place of the map's own, so that ages of minutes are reached
// without waiting.
class SsoSessionPageMapTestAccess
{
public:
    // The returned atomic holds the time in milliseconds, and storing into it moves the map's
    // clock. Install it before the first insert, or that page gets its age from the real clock.
    static std::shared_ptr<std::atomic<qint64>> manualClock(SsoSessionPageMap& map, qint64 start)
    {
        return testsupport::installManualClock(map.clock, start);
    }
};

} // namespace tesk::rest

namespace {

// In milliseconds. The tests depend only on differences from it.
constexpr qint64 START = 1700000000000;
// open() and alive() pass the same host, so a session missing from alive() has ended and was not
// merely asked for from elsewhere.
const QString HOST = QStringLiteral("10.1.2.3");
// The scripted module returns this id for a login; the requested page is then fetched under it.
const QString ATTEMPT = QStringLiteral("attempt-1");
// The key of the test's browser and the digest a login binds.
const QString BROWSER_KEY = QStringLiteral("0123456789abcdef0123456789abcdef");
// Has to stay below BROWSER_KEY: objects at namespace scope in one file are initialised in the
// order of their definitions, and the digest is computed from the key.
const QString BROWSER_DIGEST = tesk::auth::browserKeyDigest(BROWSER_KEY);

// The limit itself still counts as fresh: a page aged exactly 300000 ms stays, and one aged 300001
// ms goes.
TEST(SsoSessionPageMapTest, EntriesOlderThanFiveMinutesGoAtTheNextInsertOrTake)
{
    SsoSessionPageMap map;
    const auto time = tesk::rest::SsoSessionPageMapTestAccess::manualClock(map, START);
    map.insert("kept", "/kept");
    map.insert("dropped", "/dropped");
    // Inserting "dropped" again renews its time. At START + 300001 it is therefore 300000 ms old,
    // while "kept", inserted once at START, is 300001 ms old.
    time->store(START + 1);
    map.insert("dropped", "/dropped");
    time->store(START + 300001);
    // This insert is the purge under test: it removes "kept" and leaves "dropped", which is just
    // at the limit.
    map.insert("other", "/other");
    EXPECT_EQ(map.take("dropped"), "/dropped") << "300000 ms old";
    EXPECT_EQ(map.take("kept"), "") << "300001 ms old";

    // Inserted at START + 300001 and taken at START + 600002, the page is 300001 ms old and still
    // comes back: a take finds its own page before anything is purged by age.
    map.insert("late", "/late");
    time->store(START + 300001 + 300001);
    EXPECT_EQ(map.take("late"), "/late") << "no purge ran before the look-up";
    EXPECT_EQ(map.take("late"), "") << "a page is taken once";
    EXPECT_EQ(map.take("never"), "");
}

// Logins need no caller, so the map stays bounded however many start.
TEST(SsoSessionPageMapTest, BeyondItsCapTheOldestPageMakesRoom)
{
    SsoSessionPageMap map;
    const auto time = tesk::rest::SsoSessionPageMapTestAccess::manualClock(map, START);
    map.insert("oldest", "/oldest");
    // One millisecond makes "oldest" strictly the oldest. "second" and all pages of the loop share
    // the later time.
    time->store(START + 1);
    map.insert("second", "/second");
    // Adds the ids from "id2" to the one numbered MAX_PAGES, which makes MAX_PAGES - 1 pages. With
    // "oldest" and "second" that is one more than the cap, so exactly one page has to go.
    for (int i = 2; i < SsoSessionPageMap::MAX_PAGES + 1; ++i)
        map.insert(QStringLiteral("id%1").arg(i), "/page");

    EXPECT_EQ(map.take("oldest"), "");
    EXPECT_EQ(map.take("second"), "/second");
    EXPECT_EQ(map.take(QStringLiteral("id%1").arg(SsoSessionPageMap::MAX_PAGES)), "/page");
}

// Works without a manual clock, since the steps take far less time than the age limit.
TEST(SsoSessionPageMapTest, ASecondInsertReplacesThePageAndClearEmptiesIt)
{
    SsoSessionPageMap map;
    map.insert("id", "/first");
    map.insert("id", "/second");
    map.insert("other", "/other");
    EXPECT_EQ(map.take("id"), "/second");
    map.clear();
    EXPECT_EQ(map.take("other"), "");
}

// A new database on the test cluster for every test, as a core's start
// makes it: LOCAL (1), the system directory (2), the roles administrator (1)
// and "operators" (2) and the first-start account, whose sessions the tests
// open with the real session store. A scripted module named "auth" stands in
// for ours and answers as told.
class SsoManagerIT : public testsupport::DbpgSuite<SsoManagerIT>
{
public:
    // The base class gets this class as its template argument, so the names given here belong to
    // this suite alone.
    static constexpr const char* database = "ssomanager_it";
    static constexpr const char* instance = "ssomanager-it";
    static constexpr bool requireCluster = true;

protected:
    // Builds the whole set of services anew on empty tables. A service is added to the registry
    // before a later step needs to find it there, and the scripted answer is in place before any
    // directory can be activated.
    void SetUp() override
    {
        // A fatal failure in SetUp also keeps the test body from running, so no test goes on
        // without the database module.
        ASSERT_NE(manager, nullptr);
        // RESTART IDENTITY sets the id sequences back, which is what lets the tests name
        // directories and roles by fixed ids. Naming the tables in one statement lets PostgreSQL
        // empty them even where they refer to each other.
        testsupport::runSql(setup, QStringLiteral(
            "TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, setup.shared_role, "
            "setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
        scripted = std::make_unique<testsupport::ScriptedAuth>();
        // The answer that lets the set-up of a directory succeed. It stays in force until a test
        // replaces it.
        answerWith(tesk::auth::outputAnswer({{"id", "setup-1"}}));
        registry.add(&scripted->manager);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        tesk::rest::registerEntityFeatureTypes(*store);
        registry.add(store.get());
        directories = new tesk::rest::UserDirectoryFeature(&registry, keyFolder.path());
        auto* users = new tesk::rest::UserFeature(&registry, QString());
        // When this returns, the first-start rows are in the database and the features can be
        // used. The fixture itself never deletes the features it hands over here.
        store->setFeatures({{qMetaTypeId<tesk::rest::UserDirectoryFeature*>(), directories},
                            {qMetaTypeId<tesk::rest::RoleFeature*>(),
                             new tesk::rest::RoleFeature(&registry, testsupport::ssoRoleSetup())},
                            {qMetaTypeId<tesk::rest::UserFeature*>(), users}});
        userManager = std::make_unique<tesk::rest::UserManager>(keyFolder.path());
        userManager->init(store.get(), new tesk::rest::SessionHandler(users));
        registry.add(userManager.get());
        // Added last, after the first start has written its directories, so the manager hears of
        // none of them. From here on, an enabled single-sign-on directory is handed to it as soon
        // as it is stored.
        registry.add(&sso);
    }

    // The user manager was initialised with the store and with a session handler on its user
    // feature, so it goes before the store.
    void TearDown() override
    {
        userManager.reset();
        store.reset();
        scripted.reset();
    }

    // The answer serves every later call, whichever step makes it, until the next answerWith().
    void answerWith(const QVariantMap& answer) { scripted->answerWith(answer); }

    // For an enabled directory this is also the activation, which ends sessions; a test that needs
    // living sessions opens them afterwards. The helper expects only that the row was stored: a
    // set-up that fails still gives an id other than 0.
    quint64 create(const QString& name, bool enabled = true, const QVariantMap& body = testsupport::oidcBody())
    {
        QString error;
        const quint64 id = directories->createDirectory(
            changed(changed(body, "name", name), "enabled", enabled), error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    // Asks the directory feature and not the manager, so it shows the stored state, which can
    // differ from what the manager has active.
    UserDirectory read(quint64 id)
    {
        UserDirectory directory;
        EXPECT_TRUE(directories->getDirectoryById(directory, id)) << id;
        return directory;
    }

    // Opens the sessions for the first-start account. An ASSERT leaves only this helper and not
    // the calling test, so after a failure here the test runs on with fewer sessions.
    void open(const QStringList& sessionIds)
    {
        for (const QString& id : sessionIds) {
            QString token;
            QString error;
            userManager->addSession(QStringLiteral("cvwelcomewizard"), id, HOST, token, error);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
    }

    // The sessions of the ids that are still alive.
    QStringList alive(const QStringList& sessionIds)
    {
        QStringList living;
        for (const QString& id : sessionIds) {
            // A user with the id 0 stands for no living session.
            if (userManager->getUserForSession(id, HOST).id() != 0)
                living.append(id);
        }
        return living;
    }

    // Starts a login that keeps the page under ATTEMPT.
    void beginLogin(const QString& page)
    {
        // login() hands "url" back to its caller and keeps the page under "id".
        answerWith(tesk::auth::outputAnswer({{"url", "https://idp.example/authorize?state=1"}, {"id", ATTEMPT}}));
        QString url;
        ASSERT_TRUE(sso.login(page, BROWSER_DIGEST, url));
        EXPECT_EQ(url, "https://idp.example/authorize?state=1");
        // Back to the set-up answer, so that a directory created or updated after the login is set
        // up normally.
        answerWith(tesk::auth::outputAnswer({{"id", "setup-1"}}));
    }

    // Declared first and so destroyed last: the directory feature and the user manager were given
    // its path.
    QTemporaryDir keyFolder;
    std::unique_ptr<testsupport::ScriptedAuth> scripted;
    tesk::ServiceRegistry registry;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    tesk::rest::UserDirectoryFeature* directories = nullptr;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    // Declared after the registry it points to, so it is destroyed first.
    SsoManager sso{&registry};
};

// Only "kept" is ever cached as a backdoor session, so "other" shows whether sessions were ended
// at all.
const QStringList SESSIONS{"kept", "other"};

// Goes through three steps that each end sessions: the first activation, the change to a second
// directory and a change of the active one.
TEST_F(SsoManagerIT, AnAddedEnabledDirectoryBecomesActiveAndEndsAllButTheKeptSessions)
{
    open(SESSIONS);
    const quint64 first = create("First");
    EXPECT_EQ(sso.currentActiveDirId(), first);
    EXPECT_TRUE(sso.ready());
    EXPECT_TRUE(alive(SESSIONS).isEmpty());

    // The first activation ended both sessions, so they are opened again under the same ids.
    open(SESSIONS);
    // Has to come before the create, because the activation inside it ends the sessions not cached
    // by then.
    sso.cacheBackdoorSession("kept");
    const quint64 second = create("Second");

    EXPECT_EQ(sso.currentActiveDirId(), second);
    EXPECT_FALSE(read(first).enabled) << "the one active before is stored disabled";
    EXPECT_TRUE(read(second).enabled);
    EXPECT_EQ(alive(SESSIONS), QStringList{"kept"});

    // Without this, "kept" would survive the update below as well.
    sso.uncacheBackdoorSession("kept");
    EXPECT_FALSE(sso.isBackdoorSession("kept"));
    QString error;
    ASSERT_TRUE(directories->modifyDirectory(second, {{"user_identified_by", "${email}"}}, error))
        << error.toStdString();
    EXPECT_EQ(sso.currentActiveDirId(), second) << "a change of the active directory updates it";
    EXPECT_TRUE(alive(SESSIONS).isEmpty());
}

// Covers the three ways a disabled directory could reach the manager: creation, a direct
// activate() and a change of the stored row.
TEST_F(SsoManagerIT, ADisabledDirectoryChangesNothing)
{
    const quint64 active = create("First");
    open(SESSIONS);

    const quint64 disabled = create("Second", false);
    // The refusal also leaves the active directory alone, as the checks at the end show.
    EXPECT_FALSE(sso.activate(read(disabled)));
    QString error;
    ASSERT_TRUE(directories->modifyDirectory(disabled, {{"user_identified_by", "${email}"}}, error));

    EXPECT_EQ(sso.currentActiveDirId(), active);
    EXPECT_TRUE(read(active).enabled);
    EXPECT_EQ(alive(SESSIONS), SESSIONS);
}

TEST_F(SsoManagerIT, AFailedSetUpLeavesSingleSignOnOffThePreviousDirectoryDisabledAndSessionsAlive)
{
    const quint64 first = create("First");
    // Puts a page into the map while "First" is active, so that its absence at the end shows that
    // the failed activation emptied the map.
    beginLogin("/before");
    // Opened after "First" was activated, since that activation would have ended them.
    open(SESSIONS);

    // Validation accepts a positive code; set-up does not.
    answerWith({{"rc", 1}});
    const quint64 second = create("Second");

    EXPECT_NE(second, 0u) << "the directory is stored all the same";
    EXPECT_FALSE(sso.ready());
    EXPECT_EQ(sso.currentActiveDirId(), 0u);
    // The failure does not bring the previous directory back: it stays disabled, and no directory
    // is active.
    EXPECT_FALSE(read(first).enabled);
    EXPECT_EQ(alive(SESSIONS), SESSIONS);
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");
}

TEST_F(SsoManagerIT, UpdatingTheActiveDirectoryToDisabledSwitchesOffAndEndsSessions)
{
    const quint64 active = create("First");
    open(SESSIONS);
    sso.cacheBackdoorSession("kept");
    beginLogin("/page");

    // A changed copy goes straight to update(), past the store, so that the manager's own part is
    // seen alone.
    UserDirectory disabled = read(active);
    disabled.enabled = false;
    // Switching off by a disabled directory counts as success, unlike a set-up that fails.
    EXPECT_TRUE(sso.update(disabled));

    EXPECT_FALSE(sso.ready());
    EXPECT_EQ(alive(SESSIONS), QStringList{"kept"});
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");
    EXPECT_TRUE(read(active).enabled) << "update does not store the directory";
}

// Differs from a failed activation of another directory, which leaves the sessions alive: here the
// active directory itself was to change, and they end although the update fails.
TEST_F(SsoManagerIT, AFailedUpdateSwitchesOffAndEndsSessionsAnyway)
{
    const quint64 active = create("First");
    open(SESSIONS);
    answerWith({{"rc", -1}});
    EXPECT_FALSE(sso.update(read(active)));
    EXPECT_FALSE(sso.ready());
    EXPECT_TRUE(alive(SESSIONS).isEmpty());
}

TEST_F(SsoManagerIT, DeletingTheActiveDirectorySwitchesOffWithoutEndingSessions)
{
    const quint64 other = create("Other");
    // Activating this one takes "Other" out of service, so the first deletion below meets a
    // directory that is not active.
    const quint64 active = create("Active");
    open(SESSIONS);
    QString error;

    ASSERT_TRUE(directories->deleteDirectory(other, error)) << error.toStdString();
    EXPECT_EQ(sso.currentActiveDirId(), active) << "another directory's deletion leaves it";

    // The page has to be kept before the deletion, which must empty the map although it spares the
    // sessions.
    beginLogin("/page");
    ASSERT_TRUE(directories->deleteDirectory(active, error)) << error.toStdString();
    EXPECT_FALSE(sso.ready());
    EXPECT_EQ(alive(SESSIONS), SESSIONS);
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");
}

TEST_F(SsoManagerIT, OtherDirectoriesAreNeverHandedOver)
{
    const quint64 active = create("First");
    open(SESSIONS);
    QString error;
    // Directory 1 is LOCAL. Handing it over would show as another active id or as ended sessions.
    ASSERT_TRUE(directories->modifyDirectory(1, {{"lockout_attempts", 4}, {"lockout_timeout", 6}}, error))
        << error.toStdString();
    EXPECT_EQ(sso.currentActiveDirId(), active);
    EXPECT_EQ(alive(SESSIONS), SESSIONS);
}

TEST_F(SsoManagerIT, InitActivatesTheEnabledDirectoryOfTheStore)
{
    // A null entry takes the manager out of the registry, so the directory is stored enabled while
    // nobody activates it. That is the state a core finds when it starts on an existing database.
    registry.add<SsoManager>(nullptr);
    const quint64 stored = create("Stored");
    EXPECT_FALSE(sso.ready()) << "no manager, no hand-over";

    sso.init();
    EXPECT_EQ(sso.currentActiveDirId(), stored);
}

TEST_F(SsoManagerIT, WhileOffTheLoginFlowIsRefused)
{
    // Has to exist before the refused calls, because their log lines are counted.
    testsupport::LogCapture log;
    QString url = "unchanged";
    EXPECT_FALSE(sso.login("/page", BROWSER_DIGEST, url));
    EXPECT_EQ(url, "unchanged");
    QVariantMap claims{{"email", "ann@corp"}};
    EXPECT_EQ(sso.match(claims), "NOT_READY");
    QVariantMap output;
    EXPECT_EQ(sso.redirect({}, output), -1);
    // Over the three refused calls together, each of these two ids is logged exactly once.
    EXPECT_EQ(log.countId(3947), 1);
    EXPECT_EQ(log.countId(3948), 1);

    // Switching off while nothing is active has to be possible and leaves the id at 0.
    sso.deactivate(false);
    EXPECT_EQ(sso.currentActiveDirId(), 0u);
}

TEST_F(SsoManagerIT, AMatchedUserIsTheDisplayNameOfItsDirectory)
{
    // The body's rule grants role 1 to the group "admins", and the user is named by the email
    // claim. The three matches below vary one of these at a time.
    const quint64 active = create("First", true, changed(testsupport::oidcBody(), "user_identified_by", "${email}"));

    QVariantMap unmatched{{"groups", "users"}, {"email", "ann@corp"}, {"email_verified", true}};
    EXPECT_EQ(sso.match(unmatched), "NOROLE_MATCHED");
    // A refused match leaves the claims as they came, with no roles or names added.
    EXPECT_EQ(unmatched, (QVariantMap{{"groups", "users"}, {"email", "ann@corp"}, {"email_verified", true}}));
    testsupport::LogCapture log;

    // A provider that has not verified the address does not name the user by it.
    QVariantMap unverified{{"groups", "admins"}, {"email", "ann@corp"}, {"email_verified", false}};
    EXPECT_EQ(sso.match(unverified), "NOROLE_MATCHED");
    EXPECT_EQ(log.countId(3954), 1);

    QVariantMap claims{{"groups", "admins"}, {"email", "ann@corp"}, {"email_verified", true}};
    // An empty text means success, and the results are then added to the claims passed in.
    EXPECT_EQ(sso.match(claims), "");
    EXPECT_EQ(claims.value("sso_display_name"), QVariant("ann@corp"));
    EXPECT_EQ(claims.value("sso_user"), claims.value("sso_display_name"));
    EXPECT_EQ(claims.value("directory_id"), QVariant(active));
    EXPECT_EQ(claims.value("roles"), QVariant(QVariantList{1}));
}

TEST_F(SsoManagerIT, LoginKeepsTheRequestedPageUnderTheAttemptOnce)
{
    create("First");
    beginLogin("/first");
    // The scripted module gives both logins the same id, so the second page replaces the first.
    beginLogin("/second");
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "/second");
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");

    beginLogin("");
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "") << "an empty page is not kept";

    // When the module refuses, login() returns false and leaves the caller's url as it was.
    answerWith({{"rc", -1}});
    QString url = "unchanged";
    EXPECT_FALSE(sso.login("/refused", BROWSER_DIGEST, url));
    EXPECT_EQ(url, "unchanged");
}

TEST_F(SsoManagerIT, EveryDeactivationEmptiesThePageMap)
{
    create("First");
    beginLogin("/page");
    sso.deactivate(false);
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");

    // The login below needs an active directory again, and the first was just switched off.
    const quint64 second = create("Second");
    beginLogin("/page");
    // With true, the directory is also stored as disabled, which the last check reads back.
    sso.deactivate(true);
    EXPECT_EQ(sso.getRequestedPage(ATTEMPT), "");
    EXPECT_FALSE(read(second).enabled);
}

// Our module loaded as the core loads it, and a single-sign-on directory,
// 9 "Corp", activated on it whose role comes from one mapping rule.
class SsoManagerLoginIT : public testing::Test
{
protected:
    // This registry holds only the module: there is no store and no user manager, so the tests
    // hand their directory to the manager themselves.
    void SetUp() override
    {
        auth.init({});
        registry.add(&auth);
    }

    void TearDown() override
    {
        // The manager is switched off while the module is still initialised, and only then is the
        // module taken down. False fits here because the directory has no stored row to disable.
        sso.deactivate(false);
        auth.deinit();
    }

    // Builds the directory in memory only, so the id 9 reaches the claims without any row behind
    // it. The single rule is wrapped into the list that "role mapping" expects.
    bool activate(tesk::rest::UserDirectoryType type, const QVariantMap& idp, const QVariantMap& sp,
                  const QString& userIdentifiedBy, const QVariantMap& rule)
    {
        UserDirectory directory;
        directory.setId(9);
        directory.name = QStringLiteral("Corp");
        directory.type = type;
        directory.enabled = true;
        directory.settings = {{"idp", idp},
                              {"sp", sp},
                              {"user_identified_by", userIdentifiedBy},
                              {"role", QVariantMap{{"option", "role mapping"}, {"details", QVariantList{rule}}}}};
        return sso.activate(directory);
    }

    // Declared before the registry and the manager, so the module outlives both.
    tesk::Extension::ExtensionManager auth{QList<QString>{tesk::auth::moduleName()},
                                           QStringLiteral(QUILLON_MODULE_DIR)};
    tesk::ServiceRegistry registry;
    SsoManager sso{&registry};
};

// The role comes from a mapping rule on the provider's "email" claim.
TEST_F(SsoManagerLoginIT, ALoginThroughTheProviderGivesTheMappedRolesAndThePageAskedFor)
{
    TestOidcProvider provider;
    // Trusts the provider's certificate authority until the test ends. It has to stand before the
    // first step that may contact the provider.
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    const QVariantMap rule{{"key", "email"}, {"scope", "email"},
                           {"values", QVariantList{QVariantMap{{"type", "regex"}, {"condition", ".*@example\\.test$"},
                                                               {"role_ids", QVariantList{2}}}}}};
    // The empty value makes changed() remove "scopes" from the body and not set it to something
    // empty.
    ASSERT_TRUE(activate(tesk::rest::UserDirectoryType::OpenIdConnect, provider.idp(),
                         changed(provider.sp(), "scopes", {}), "${name}", rule));

    QString url;
    ASSERT_TRUE(sso.login(QStringLiteral("/history/7"), BROWSER_DIGEST, url));
    QVariantMap callback = provider.authorize(QUrl(url));
    // A refusal by the provider would come back without a code; printing the whole map then shows
    // what it answered.
    ASSERT_TRUE(callback.contains("code")) << testing::PrintToString(callback);
    // login() was given only the digest, so the callback has to bring the key it was computed
    // from.
    callback.insert("browser_key", BROWSER_KEY);
    QVariantMap claims;
    // redirect() fills the claims and match() adds the roles and names to the same map, so the two
    // cannot change places.
    ASSERT_EQ(sso.redirect(callback, claims), 0);
    ASSERT_EQ(sso.match(claims), QString());

    EXPECT_EQ(claims.value("roles"), QVariant(QVariantList{2}));
    EXPECT_EQ(claims.value("role_modifiable"), QVariant(false));
    EXPECT_EQ(claims.value("sso_user"), QVariant("Ann Example"));
    // The text starts with the length of the issuer, which keeps different pairs apart: issuer
    // "ab" with subject "c" gives "2:abc", and issuer "a" with subject "bc" gives "1:abc".
    EXPECT_EQ(claims.value("sso_subject"),
              QVariant(QStringLiteral("%1:%2%3").arg(provider.issuer().size()).arg(provider.issuer(), provider.subject())));
    EXPECT_EQ(claims.value("directory_id"), QVariant(quint64(9)));
    // The claims carry the id of the attempt, which is the key the page was kept under.
    EXPECT_EQ(sso.getRequestedPage(claims.value("id").toString()), "/history/7");
}

// The SAML provider signs its answers with the xmlsec1 command; the role
// comes from a mapping rule on a single-valued attribute of the assertion,
// so a user of another department logs in but matches no role.
TEST_F(SsoManagerLoginIT, ASamlLoginMapsTheUserToRolesByAnAttribute)
{
    TestSamlProvider provider;
    const auto value = [](const char* condition, int roleId) {
        return QVariantMap{{"type", "regex"}, {"condition", condition}, {"role_ids", QVariantList{roleId}}};
    };
    // The order of the values decides. "Security" matches both patterns and gets role 2 from the
    // first, "Security Audit" matches only the second and gets role 1, and "Sales" matches
    // neither.
    const QVariantMap rule{{"key", "department"},
                           {"values", QVariantList{value("^Security$", 2), value("^Security.*", 1)}}};
    ASSERT_TRUE(activate(tesk::rest::UserDirectoryType::Saml, provider.idp(), provider.sp(), "${name_id}", rule));

    // An empty error stands for a successful match. The invalid QVariant in roles means that the
    // claims must hold no "roles" at all.
    const struct
    {
        const char* nameId;
        const char* department;
        const char* page;
        QString error;
        QVariant roles;
    } rows[] = {
        {"alice@corp.test", "Security", "/history/7", QString(), QVariantList{2}},
        {"bob@corp.test", "Security Audit", "", QString(), QVariantList{1}},
        {"carol@corp.test", "Sales", "/history/8", QStringLiteral("NOROLE_MATCHED"), QVariant()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.nameId);
        QString url;
        ASSERT_TRUE(sso.login(QString::fromLatin1(row.page), BROWSER_DIGEST, url));
        // The answer has to refer to the id of this very request and bring its relay state back,
        // so both are read from the login URL.
        const TestSamlProvider::Request request = TestSamlProvider::readRequest(QUrl(url));
        ASSERT_FALSE(request.id.isEmpty()) << url.toStdString();
        TestSamlProvider::Response response = provider.responseTo(request);
        response.nameId = QString::fromLatin1(row.nameId);
        // "groups" carries two values, but no rule asks for it; only "department", with one value,
        // decides the role.
        response.attributes = {{"department", {row.department}}, {"groups", {"scanners", "auditors"}}};

        QVariantMap claims;
        QVariantMap post = TestSamlProvider::post(provider.document(response), request.relayState);
        post.insert("browser_key", BROWSER_KEY);
        // Expected for carol too: her login itself succeeds, and only the match refuses her.
        ASSERT_EQ(sso.redirect(post, claims), 0);
        EXPECT_EQ(claims.value("id"), QVariant(request.relayState));
        EXPECT_EQ(sso.match(claims), row.error);

        EXPECT_EQ(claims.value("roles"), row.roles);
        // After a refused match the claims hold no user or directory to check, and the page asked
        // for is not fetched.
        if (!row.error.isEmpty())
            continue;
        EXPECT_EQ(claims.value("role_modifiable"), QVariant(false));
        EXPECT_EQ(claims.value("sso_user"), QVariant(row.nameId));
        EXPECT_EQ(claims.value("directory_id"), QVariant(quint64(9)));
        // For bob the page was empty, so nothing was kept and the answer is empty as well.
        EXPECT_EQ(sso.getRequestedPage(request.relayState), row.page);
    }
}

} // namespace
