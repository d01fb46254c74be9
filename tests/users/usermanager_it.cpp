/*
 * Exercises UserManager end to end against a PostgreSQL database and, in the later suites, a test
 * LDAP server. Each test starts from truncated tables: a configuration store writes its
 * first-start rows, SQL adds users and directories whose ids follow from the insert order, and the
 * manager is then initialised with that store and a scripted session handler. A derived fixture
 * adds an LDAP directory, a group account and a password for the local user. Tests call the
 * manager and judge it by return values, in/out arguments, captured log lines, what the handler
 * recorded and what the user store then holds. The manager deletes the handler it was given, so
 * the raw handler pointer is valid only as long as the manager.
 */
#include "users/usermanager.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/textutils.h"
#include "rest/configdb.h"
#include "rest/entitytestsupport.h"
#include "rest/sessionsettings.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"
#include "support/rowname.h"
#include "users/basesessionhandler.h"
#include "users/directoryspellings.h"
#include "users/downloadhandler.h"
#include "users/entityfeatures.h"
#include "users/ldaptestserver.h"
#include "users/rolefeature.h"
#include "users/ssotestbodies.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/userfeaturetestaccess.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using tesk::rest::User;
using tesk::rest::UserManager;
namespace sessionsetting = tesk::rest::sessionsetting;

namespace tesk::rest {

// Returns two inner objects of a manager as plain QObject pointers, which is enough to connect to
// their destroyed signals. The manager keeps ownership, so a caller must not delete them or use
// them once the manager is gone.
class UserManagerTestAccess
{
public:
    static QObject* downloadHandler(UserManager& manager) { return manager.downloadHandler.get(); }
    static QObject* ldapManager(UserManager& manager) { return &manager.ldapManager; }
};

} // namespace tesk::rest

namespace {

// The address most calls come from. Tests that care about the address use a second one next to it,
// so that a result can be tied to where the call came from.
const QString SOURCE = QStringLiteral("10.1.2.3");
// The key in plain text, as a caller presents it. SetUp stores only its SHA-256 hash in ann's
// api_key column, so a lookup has to hash before it compares.
const QString KEY = QStringLiteral("0123456789abcdef0123456789abcdef0123");
// Also the plain text; ann's settings hold its MD5 hash. A wrong token in the tests differs from
// it in the last character only.
const QString RESET_TOKEN = QStringLiteral("reset-me-7");
// Milliseconds since the epoch, far enough ahead that ann's pending reset has not expired when the
// tests run. The value needs more than 32 bits, hence qint64.
constexpr qint64 YEAR_2100 = 4102444800000;

// Sessions the test scripts, each a user id and a token; counts the look-ups
// and notes what the manager hands over.
class ScriptedSessionHandler : public tesk::rest::BaseSessionHandler
{
public:
    // The list may be null, and then the destructor notes nothing. A list that is passed must
    // outlive the handler, which appends to it while being destroyed. The user feature may be null
    // too, as long as no scripted session is looked up.
    explicit ScriptedSessionHandler(tesk::rest::UserFeature* users, QStringList* destroyed = nullptr)
        : BaseSessionHandler(users)
        , destroyed(destroyed)
    {
    }
    ~ScriptedSessionHandler() override
    {
        if (destroyed)
            destroyed->append(QStringLiteral("session handler"));
    }

    // Tests fill the sessions map directly, so the handler refuses to open sessions itself.
    bool addSession(const QString&, const QString&, const QString&, QString&, QString&) override { return false; }
    // Address and token are recorded but not compared with the scripted session. A test therefore
    // sees what the manager passed on, and a refusal for a missing token has to come from the
    // manager.
    User getUserForSession(const QString& sessionId, const QString& source, const QString& token) override
    {
        // Recorded before the search, so look-ups that find nothing are counted as well.
        lookups.append(QStringList{sessionId, source, token});
        const auto it = sessions.constFind(sessionId);
        // An unknown session gives a default User, whose id is 0, without touching the user
        // feature.
        return it == sessions.cend() ? User() : userFeature->getUserById(it->first);
    }
    // An unknown id yields a default pair and so an empty token; the map gains no entry by asking.
    QString getTokenForSession(const QString& sessionId) override { return sessions.value(sessionId).second; }
    // The setters file each value under its configuration key, so the recorded map can be compared
    // directly with the settings as written in the configuration.
    void setAllowCrossIpSessions(bool allow) override { settings[sessionsetting::ALLOW_CROSS_IP] = allow; }
    void setAllowDuplicateSession(bool allow) override { settings[sessionsetting::ALLOW_DUPLICATE] = allow; }
    void setSessionTimeout(int ms) override { settings[sessionsetting::TIMEOUT] = ms; }
    void setSessionAbsoluteTimeout(int ms) override
    {
        settings[sessionsetting::ABSOLUTE_TIMEOUT] = ms;
        // Counted in this setter alone, so that handing over the whole group of settings adds one
        // and not four. The count relies on this setter being called once per hand-over.
        ++notifications;
    }
    bool removeSession(const QString&, QString&) override { return false; }
    // Succeeds for whatever user it is given, also for one with id 0, so the list shows exactly
    // whom the manager passed on.
    bool removeSessionsByUser(const User& user, QString&) override
    {
        removedUsers.append(user.id());
        return true;
    }
    bool removeOtherSessionsOfUser(const User&, const QString&, QString&) override { return false; }
    bool removeAllSessions(const QSet<QString>&) override { return true; }

    // Session id to user id and token. Public so that a test scripts a session with one insert.
    QMap<QString, std::pair<quint64, QString>> sessions;
    // One entry per look-up in call order: session id, address, token. Comparing the whole list
    // also proves that no further look-up took place.
    QList<QStringList> lookups;
    QList<quint64> removedUsers;
    QVariantMap settings;
    int notifications = 0;

private:
    QStringList* const destroyed;
};

// A fresh first start for every test: directories LOCAL (1) and SYSTEM (2),
// roles admin (1) and operators (2), the first-start account (1). The
// fixture adds the LDAP directories SALES (3, enabled) and CORP (4,
// disabled), the local "ann" (2, API key KEY, a pending reset token), the
// SALES user "jdoe" (3) and the CORP user "kim" (4).
class UserManagerIT : public testsupport::DbpgSuite<UserManagerIT>
{
public:
    static constexpr const char* database = "usermanager_it";
    static constexpr const char* instance = "usermanager-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // This is the suite's database access from the base class, not the UserManager under test.
        // The fatal assertion ends the set-up here, before anything uses the pointer.
        ASSERT_NE(manager, nullptr);
        // Has to run before the store starts, because the start writes the first directories,
        // roles and the first account. RESTART IDENTITY sets the id counters back, so the rows
        // inserted below get the same ids in each test: SALES 3 after LOCAL and SYSTEM, ann 2
        // after the first-start account. Without it the literal ids in the tests would drift.
        sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                           "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
        store = startStore(true, true);
        users = qobject_cast<tesk::rest::UserFeature*>(store->selectConfigFeature(tesk::rest::USER));
        // Written straight to the tables, past the checks of the features. The first arg call
        // fills %1 and %2 in one pass with the two hashes, the second fills %3 with the expiry,
        // which stays an unquoted JSON number.
        sql(QStringLiteral(
                "INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('SALES', 'LDAP', 1), "
                "('CORP', 'LDAP', 0);"
                "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) VALUES "
                "('ann', 'Ann', 1, '%1', '{\"reset_password_token\": \"%2\", "
                "\"reset_password_token_expiry_date\": %3}'), ('jdoe', 'J', 3, '', '{}'), ('kim', 'K', 4, '', '{}')")
                .arg(tesk::hashString(KEY, QCryptographicHash::Sha256),
                     tesk::hashString(RESET_TOKEN, QCryptographicHash::Md5))
                .arg(YEAR_2100));
        userManager = std::make_unique<UserManager>(dataFolder.path());
        // A raw new, because init hands the handler over to the manager. The fixture keeps the
        // pointer only to script sessions and to read what was recorded.
        handler = new ScriptedSessionHandler(users);
        userManager->init(store.get(), handler);
    }

    // The manager was given a bare pointer to the store, so it goes first. Tests that have already
    // reset one or both are covered too, since resetting an empty unique_ptr does nothing.
    void TearDown() override
    {
        userManager.reset();
        store.reset();
    }

    // A store with the role feature and the features asked for.
    std::unique_ptr<tesk::rest::ConfigDb> startStore(bool withUsers, bool withDirectories)
    {
        // The store gets its database access, entity types and registry entry before the features
        // are built, which receive only the registry. Leaving out the user or the directory
        // feature produces the incomplete stores that init must refuse. The role feature is there
        // in either case.
        auto started = std::make_unique<tesk::rest::ConfigDb>();
        started->init(manager);
        tesk::rest::registerEntityFeatureTypes(*started);
        registry.add(started.get());
        // The key is the meta type id of the pointer type, so a feature has to be entered under
        // its own class for the store to tell which one it is.
        QMap<int, tesk::rest::ConfigFeature*> features{
            {qMetaTypeId<tesk::rest::RoleFeature*>(),
             new tesk::rest::RoleFeature(&registry, testsupport::ssoRoleSetup())}};
        if (withDirectories)
            features.insert(qMetaTypeId<tesk::rest::UserDirectoryFeature*>(),
                            new tesk::rest::UserDirectoryFeature(&registry, dataFolder.path()));
        if (withUsers) {
            auto* made = new tesk::rest::UserFeature(&registry, QString());
            // Set before the store receives the feature, so password hashes computed from then on
            // use the cheap cost. The setting belongs to this one object and has to be repeated
            // for each store started.
            tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*made);
            features.insert(qMetaTypeId<tesk::rest::UserFeature*>(), made);
        }
        started->setFeatures(features);
        return started;
    }

    // Runs on the setup connection and returns the result as text, which is how a caller reads an
    // id from a RETURNING clause.
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    QTemporaryDir dataFolder;
    // Declared before the store and the manager, so it is destroyed after them: the features are
    // built with its address, and the store and, in one test, the manager are entered in it.
    tesk::ServiceRegistry registry;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    // Points into the store and dangles once the store is reset.
    tesk::rest::UserFeature* users = nullptr;
    std::unique_ptr<UserManager> userManager;
    ScriptedSessionHandler* handler = nullptr;
};

// The split is a static function and needs no database. One separator, a slash or a backslash,
// divides directory from account: "corp\jdoe" gives the account "jdoe", its case kept, and the
// directory "CORP" in upper case. With two separators, as in "a/b/c", nothing is split: the whole
// text is the account and the directory stays empty, as for a bare name.
TEST(UserManagerTest, LoginNamesSplitIntoAccountAndUpperCaseDirectory)
{
    const QList<std::pair<QString, QPair<QString, QString>>> cases{
        {QStringLiteral("corp\\jdoe"), {QStringLiteral("jdoe"), QStringLiteral("CORP")}},
        {QStringLiteral("CORP/jdoe"), {QStringLiteral("jdoe"), QStringLiteral("CORP")}},
        {QStringLiteral("corp/jdoe"), {QStringLiteral("jdoe"), QStringLiteral("CORP")}},
        {QStringLiteral("jdoe"), {QStringLiteral("jdoe"), QString()}},
        {QStringLiteral("a/b/c"), {QStringLiteral("a/b/c"), QString()}},
    };
    for (const auto& [name, pair] : cases)
        EXPECT_EQ(UserManager::getUserNamePair(name), pair) << name.toStdString();
}

// The key is tried first and works from an address other than the usual one. Only text that is no
// key reaches the session handler, together with an empty token. The final list comparison shows
// that the unknown session was asked for as well and that the key never was.
TEST_F(UserManagerIT, ACallerIsFoundByApiKeyFirstThenBySession)
{
    handler->sessions.insert(QStringLiteral("s1"), {3, QString()});

    EXPECT_EQ(userManager->getUserForSession(KEY, QStringLiteral("192.0.2.9")).name, QStringLiteral("LOCAL/ann"));
    EXPECT_TRUE(handler->lookups.isEmpty()) << "a key needs no session";

    EXPECT_EQ(userManager->getUserForSession(QStringLiteral("s1"), SOURCE).id(), 3u);
    EXPECT_EQ(userManager->getUserForSession(QStringLiteral("nothing"), SOURCE).id(), 0u);
    EXPECT_EQ(handler->lookups, (QList<QStringList>{{"s1", SOURCE, ""}, {"nothing", SOURCE, ""}}));
}

// The scripted handler would accept s1 whatever the token, so the first result of 0 can only come
// from the manager's own check. The second call shows that a given token is passed on unchanged.
TEST_F(UserManagerIT, ASessionWithoutATokenIsNobodysWithoutAskingTheHandler)
{
    handler->sessions.insert(QStringLiteral("s1"), {3, QStringLiteral("t")});
    EXPECT_EQ(userManager->getUserForSessionAndToken(QStringLiteral("s1"), SOURCE, QString()).id(), 0u);
    EXPECT_TRUE(handler->lookups.isEmpty());
    EXPECT_EQ(userManager->getUserForSessionAndToken(QStringLiteral("s1"), SOURCE, QStringLiteral("t")).id(), 3u);
    EXPECT_EQ(handler->lookups, (QList<QStringList>{{"s1", SOURCE, "t"}}));
}

TEST_F(UserManagerIT, DownloadIdsAndSessionRemovalsReachTheirHandlers)
{
    // User id 0 means nobody, so no download id may be bound to it. The same id "d1" is still free
    // for ann afterwards.
    EXPECT_FALSE(userManager->addDownloadId(0, QStringLiteral("d1"), SOURCE));
    ASSERT_TRUE(userManager->addDownloadId(2, QStringLiteral("d1"), SOURCE));
    // The wrong address gets nobody and does not use the id up: the next call, from the right
    // address, still finds ann. Only that successful call consumes it.
    EXPECT_EQ(userManager->getUserForDownload(QStringLiteral("d1"), QStringLiteral("10.9.9.9")).id(), 0u);
    const User user = userManager->getUserForDownload(QStringLiteral("d1"), SOURCE);
    EXPECT_EQ(user.name, QStringLiteral("LOCAL/ann"));
    EXPECT_EQ(userManager->getUserForDownload(QStringLiteral("d1"), SOURCE).id(), 0u) << "used once";

    QString error;
    EXPECT_TRUE(userManager->removeSessionsByUser(3, error));
    // User 99 does not exist. The manager still calls the handler, with an empty user of id 0, and
    // returns the handler's answer, which is why the recorded list reads 3, 0.
    EXPECT_TRUE(userManager->removeSessionsByUser(99, error));
    EXPECT_EQ(handler->removedUsers, (QList<quint64>{3, 0}));
    EXPECT_EQ(userManager->getSessionHandler(), handler);
}

// A bare name is looked up in the first directory of the order and nowhere else. That is why "ann"
// gives 2, while "jdoe" gives 0 although SALES has such a user. A named directory is matched
// regardless of case but has to be enabled.
TEST_F(UserManagerIT, ALoginNameFindsItsUserOnlyInAnEnabledDirectory)
{
    const QList<std::pair<QString, quint64>> cases{
        {QStringLiteral("ann"), 2},          // the first directory of the order
        {QStringLiteral("local\\ann"), 2},
        {QStringLiteral("SALES/jdoe"), 3},
        {QStringLiteral("jdoe"), 0},         // not in the first directory
        {QStringLiteral("corp/kim"), 0},     // disabled
        {QStringLiteral("nowhere/ann"), 0},
        {QString(), 0},
    };
    testsupport::LogCapture log;
    for (const auto& [name, id] : cases)
        EXPECT_EQ(userManager->validateUsername(name).id(), id) << name.toStdString();
    EXPECT_TRUE(testsupport::linesOf(log.sync(), 1859).isEmpty());
}

TEST_F(UserManagerIT, OnlyLocalUsersLogInByToken)
{
    // Becomes user 5, after the four users of the fixture. Its directory 77 does not exist, which
    // gives the case of a user without a directory.
    sql(QStringLiteral("INSERT INTO setup.shared_user (name, directory_id) VALUES ('lost', 77)"));
    struct Case
    {
        const char* name;
        quint64 userId;
        QString token;
        quint64 logId; // 0: accepted
        QString logText;
    };
    const QList<Case> cases{
        {"no such user", 99, RESET_TOKEN, 3504, QStringLiteral("error='User not found'")},
        {"no such directory", 5, RESET_TOKEN, 3505, QStringLiteral("error='User directory not found'")},
        {"disabled directory", 4, RESET_TOKEN, 3506, QStringLiteral("user='CORP/kim', dir_id='4'")},
        {"directory user", 3, RESET_TOKEN, 3507, QStringLiteral("user='SALES/jdoe'")},
        {"wrong token", 2, QStringLiteral("reset-me-8"), 3508, QStringLiteral("user name='LOCAL/ann'")},
        {"the pending token", 2, RESET_TOKEN, 0, {}},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that a refusal leaves the in/out name alone; only the accepted
        // token replaces it.
        QString fullName = QStringLiteral("as before");
        testsupport::LogCapture log;
        EXPECT_EQ(userManager->validateUserByLoginToken(c.userId, c.token, fullName), c.logId == 0) << c.name;
        EXPECT_EQ(fullName, c.logId == 0 ? QStringLiteral("LOCAL/ann") : QStringLiteral("as before")) << c.name;
        const QList<QString> lines = log.sync();
        // The expected id must occur once with its text. The other ids are searched without a
        // text, so a line with any wording counts as a failure. For the accepted row logId is 0,
        // and none of the five may occur.
        for (const quint64 id : {3504, 3505, 3506, 3507, 3508}) {
            EXPECT_EQ(testsupport::linesOf(lines, id, id == c.logId ? c.logText : QString()).size(), id == c.logId ? 1 : 0)
                << c.name << " " << id;
        }
    }
}

// Compares the reply for an API key with the one for a session. The directory comes as a nested
// map with id, name and type instead of a bare directory_id, and the token is present only for the
// session.
TEST_F(UserManagerIT, TheCurrentUserReplyNamesTheUserItsDirectoryAndItsToken)
{
    handler->sessions.insert(QStringLiteral("s1"), {3, QStringLiteral("csrf-1")});

    const QVariantMap byKey = userManager->getCurrentUserDataForRestApi(KEY, SOURCE);
    EXPECT_EQ(byKey.value("name"), QStringLiteral("LOCAL/ann"));
    EXPECT_EQ(byKey.value("display_name"), QStringLiteral("Ann"));
    EXPECT_FALSE(byKey.contains("directory_id"));
    EXPECT_EQ(byKey.value("directory"), (QVariantMap{{"id", 1}, {"name", "LOCAL"}, {"type", "Local"}}));
    EXPECT_FALSE(byKey.contains("yvo-csrf-token"));

    const QVariantMap bySession = userManager->getCurrentUserDataForRestApi(QStringLiteral("s1"), SOURCE);
    EXPECT_EQ(bySession.value("name"), QStringLiteral("SALES/jdoe"));
    EXPECT_EQ(bySession.value("directory"), (QVariantMap{{"id", 3}, {"name", "SALES"}, {"type", "LDAP"}}));
    EXPECT_EQ(bySession.value("yvo-csrf-token"), QStringLiteral("csrf-1"));

    // An unknown caller gets an empty map, not a map with empty fields.
    EXPECT_EQ(userManager->getCurrentUserDataForRestApi(QStringLiteral("unknown"), SOURCE), QVariantMap());

    // With its directory inactive, jdoe still gets a reply. Only the directory entry is dropped,
    // and the session's token stays, so callers have to allow for a reply without a directory.
    sql(QStringLiteral("UPDATE setup.shared_directory SET active = 0 WHERE directory_id = 3"));
    const QVariantMap orphan = userManager->getCurrentUserDataForRestApi(QStringLiteral("s1"), SOURCE);
    EXPECT_FALSE(orphan.contains("directory"));
    EXPECT_EQ(orphan.value("yvo-csrf-token"), QStringLiteral("csrf-1"));
}

TEST_F(UserManagerIT, InitHandsTheSessionSettingsToTheHandlerAndGuardsTheirChanges)
{
    // Init itself hands over the settings, before any change is made; the count of 1 comes from
    // the call in SetUp. Both timeouts are in milliseconds.
    EXPECT_EQ(handler->notifications, 1);
    EXPECT_EQ(handler->settings, (QVariantMap{{"allowCrossIpSessions", false},
                                              {"allowDuplicateSession", true},
                                              {"sessionTimeout", 300000},
                                              {"absoluteSessionTimeout", 0}}));

    // Three of the four values differ from those handed over by init, so an accepted change can be
    // seen: the session timeout, for one, goes from 300000 to 60000.
    const QVariantMap valid{{"allowCrossIpSessions", true},
                            {"allowDuplicateSession", false},
                            {"sessionTimeout", 60000},
                            {"absoluteSessionTimeout", 0}};
    QVariantMap withoutTimeout = valid;
    withoutTimeout.remove("sessionTimeout");
    QVariantMap textTimeout = valid;
    textTimeout.insert("sessionTimeout", "x");
    // The refused values come first. If one of them were announced after all, the count checked
    // after the loop would be 3 or 4: one from init, one from the accepted value and one for each
    // refusal that slipped through.
    const QList<std::pair<QVariantMap, QString>> cases{
        {withoutTimeout, QStringLiteral("Missing key: sessionTimeout")},
        {textTimeout, QStringLiteral("Invalid value: sessionTimeout")},
        {valid, QString()},
    };
    for (const auto& [value, expected] : cases) {
        QString error;
        EXPECT_EQ(store->setConfiguration(sessionsetting::PATH, value, QString(), error), expected.isEmpty());
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(handler->notifications, 2) << "only the accepted change is announced";
    EXPECT_EQ(handler->settings.value("sessionTimeout"), 60000);
}

TEST_F(UserManagerIT, InitRefusesAStoreWithoutTheUserOrTheDirectoryFeature)
{
    // The fixture's manager and store are dropped before the incomplete stores are started on the
    // same database.
    userManager.reset();
    store.reset();
    const struct
    {
        bool users;
        bool directories;
        QString message;
    } cases[] = {
        {false, true, QStringLiteral("Cannot start the user manager: the configuration store has no user feature")},
        {true, false,
         QStringLiteral("Cannot start the user manager: the configuration store has no user directory feature")},
    };
    for (const auto& c : cases) {
        // Declared before the manager, so the store is still there when the manager is destroyed
        // at the end of the loop body.
        auto partial = startStore(c.users, c.directories);
        // Outlives the manager, whose destruction deletes the handler that writes to it.
        QStringList destroyed;
        UserManager refused(dataFolder.path());
        // Init throws, and the handler was created inside the call, so the manager has to take it
        // over before it throws. The list is still empty after the exception; the handler goes
        // only with the manager at the end of the scope.
        EXPECT_EQ(testsupport::thrownMessage(
                      [&] { refused.init(partial.get(), new ScriptedSessionHandler(nullptr, &destroyed)); }, 0),
                  c.message);
        EXPECT_TRUE(destroyed.isEmpty()) << "the manager keeps the handler it was given";
    }
}

TEST_F(UserManagerIT, DestructionEndsTheSessionsThenTheDownloadIdsThenTheLdapManager)
{
    // Declared before the manager under test, because the handler's destructor and both signal
    // connections write to it during destruction.
    QStringList destroyed;
    // A second manager beside the fixture's, on the same store, since its handler needs the list
    // that the fixture's handler was not given.
    auto owner = std::make_unique<UserManager>(dataFolder.path());
    owner->init(store.get(), new ScriptedSessionHandler(users, &destroyed));
    // The session handler reports from its own destructor, while these two report through
    // QObject's destroyed signal. All three append to the same list, so its order is the order of
    // destruction.
    QObject::connect(tesk::rest::UserManagerTestAccess::downloadHandler(*owner), &QObject::destroyed,
                     [&] { destroyed.append(QStringLiteral("download-id handler")); });
    QObject::connect(tesk::rest::UserManagerTestAccess::ldapManager(*owner), &QObject::destroyed,
                     [&] { destroyed.append(QStringLiteral("LDAP manager")); });
    // The store would tell the handler of changes after it is gone.
    store.reset();
    owner.reset();
    EXPECT_EQ(destroyed, (QStringList{"session handler", "download-id handler", "LDAP manager"}));
}

} // namespace

namespace {

TEST_F(UserManagerIT, ARoleInUseByAUserOrADirectoryIsNotDeleted)
{
    // The role feature was built with this registry, so entering the manager here makes it
    // reachable for the question of who still uses a role.
    registry.add(userManager.get());
    auto* roles = qobject_cast<tesk::rest::RoleFeature*>(store->selectConfigFeature(tesk::rest::ROLE));
    auto* directories =
        qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY));
    ASSERT_TRUE(roles && directories);
    // The roles become 3 (viewer) and 4 (unused), after the two first-start roles. Ann, user 2,
    // gets role 3.
    sql(QStringLiteral("INSERT INTO setup.shared_role (name, display_name, rights) VALUES ('viewer', 'V', '{}'), "
                       "('unused', 'U', '{}');"
                       "INSERT INTO setup.shared_user_role VALUES (2, 3)"));
    tesk::rest::UserDirectory sso;
    sso.name = QStringLiteral("Sso");
    sso.type = tesk::rest::UserDirectoryType::Saml;
    // The second use of role 3: the directory gives it as the default role. The role is now held
    // by a user and by a directory at the same time.
    sso.settings = {{"role", testsupport::defaultRole(3)}};
    QString error;
    ASSERT_NE(directories->addDirectory(sso, error), 0u) << error.toStdString();

    const auto deleteError = [](const char* message) {
        return tesk::createDeleteErrorJson(400, QString::fromLatin1(message));
    };
    // With both uses in place the message about users is reported, so users are checked before
    // directories. Once ann's assignment is deleted, the same call fails with the message about
    // directories, which the first answer had hidden.
    EXPECT_FALSE(roles->deleteEntity(tesk::rest::ROLE, 3, error));
    EXPECT_EQ(error, deleteError("Failed to delete the user role, still being assigned to existing users"));
    sql(QStringLiteral("DELETE FROM setup.shared_user_role WHERE role_id = 3"));
    EXPECT_FALSE(roles->deleteEntity(tesk::rest::ROLE, 3, error));
    EXPECT_EQ(error, deleteError("Failed to delete the user role, still being used in user directories"));

    // The role without any use goes, which shows that the refusals above depend on the uses.
    // Afterwards the look-up by id returns a role with id 0.
    EXPECT_TRUE(roles->deleteEntity(tesk::rest::ROLE, 4, error));
    EXPECT_EQ(roles->getRoleById(4, false).id(), 0u);
}

} // namespace

namespace {

using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryType;
using testsupport::LdapTestServer;

const QString ANN_PASSWORD = QStringLiteral("Ann-secret-1");
const QString ALICE_DN = QStringLiteral("uid=alice,") + testsupport::LDAP_PEOPLE;
const QString ADMINS_DN = QStringLiteral("cn=admins,") + testsupport::LDAP_GROUPS;
const QString OPERATORS_DN = QStringLiteral("cn=operators,") + testsupport::LDAP_GROUPS;
// The messages of a login check; a case expects one of them or none.
const QList<quint64> LOGIN_LOG_IDS{1859, 3934, 4545, 2089, 3503};

// The text with "%1" standing for the fixture's suffix.
QString withSuffix(const char* text)
{
    // A text without "%1" comes back unchanged, which the membership rows without a DN rely on.
    return QString::fromUtf8(text).arg(LdapTestServer::SUFFIX);
}

// UserManagerIT with the LDAP directory ACME (5) on the test slapd, last in
// the order, and its group account "operators" (role 2, UI settings
// {"theme": "operators"}): alice belongs to that group by gidNumber, bob to
// none of it. ann of LOCAL gets the password ANN_PASSWORD and role 2.
class UserManagerLdapIT : public UserManagerIT
{
protected:
    void SetUp() override
    {
        // Checked before the database work, so a missing LDAP server ends the set-up with a clear
        // message instead of a row of failed logins.
        ASSERT_TRUE(testsupport::ldapServers()) << "the LDAP test server did not start";
        UserManagerIT::SetUp();
        directories =
            qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY));
        // Entered as "acme", while users of this directory are named "ACME/...": the directory
        // name is stored in upper case. The id is needed by the user records added further down,
        // so the directory has to come first.
        acme = addDirectory(QStringLiteral("acme"), UserDirectoryType::Ldap, {testsupport::ldapFixtureServerEntry()});
        ASSERT_NE(acme, 0u);
        const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
        // The jsonb operator || merges the password and salt into the existing settings, so ann
        // keeps her pending reset token; the login tests check what becomes of it. The hash comes
        // from the feature itself, so it has the form and cost the login will check against.
        sql(QStringLiteral("UPDATE setup.shared_user SET settings = (settings::jsonb || "
                           "jsonb_build_object('password', '%1', 'salt', '%2'))::text WHERE user_id = 2;"
                           "INSERT INTO setup.shared_user_role VALUES (2, 2)")
                .arg(users->_hashPassword(ANN_PASSWORD, salt), salt));
        addDirectoryUser(QStringLiteral("operators"), OPERATORS_DN, true);
    }

    // Goes through the directory feature and not through SQL, so the entry passes the normal
    // checks. The servers matter only for LDAP; the other types get no settings at all. A failure
    // is recorded without ending the function, because it has to return a value, and the caller
    // then receives 0.
    quint64 addDirectory(const QString& name, UserDirectoryType type, const QVariantList& servers)
    {
        UserDirectory directory;
        directory.name = name;
        directory.type = type;
        directory.enabled = true;
        if (type == UserDirectoryType::Ldap) {
            directory.settings = {
                {"servers", servers},
                {"user", testsupport::LDAP_READER},
                {"password", testsupport::LDAP_READER_PASSWORD},
                {"user_base_dn", testsupport::LDAP_PEOPLE},
                {"group_base_dn", testsupport::LDAP_GROUPS},
                {"schema", testsupport::jsonMap(R"({
                    "user": {"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"],
                             "display_name_attributes": ["displayName"], "email_attributes": ["mail"]},
                    "group": {"object_classes": ["groupOfNames", "posixGroup"], "account_attributes": ["cn"],
                              "display_name_attributes": ["cn"]}})")},
            };
        }
        QString error;
        const quint64 id = directories->addDirectory(directory, error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    // A user record of ACME holding role 2, stored as an administrator
    // would add it; a group account has the UI settings {"theme": account}.
    quint64 addDirectoryUser(const QString& account, const QString& dn, bool group)
    {
        // The first arg fills both places of %1 with the account, the second puts in the
        // directory, and the last fills %3 to %5 in one pass. The group flag and the DN are part
        // of the JSON in the settings column; the flag is what separates a group account from an
        // ordinary user.
        const QString id = sql(
            QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, ui_settings, settings) "
                           "VALUES ('%1', '%1', %2, '%3', '{\"group\": %4, \"dn\": \"%5\"}') RETURNING user_id")
                .arg(account)
                .arg(acme)
                .arg(group ? QStringLiteral("{\"theme\": \"%1\"}").arg(account) : QStringLiteral("{}"),
                     group ? QStringLiteral("true") : QStringLiteral("false"), dn));
        sql(QStringLiteral("INSERT INTO setup.shared_user_role VALUES (%1, 2)").arg(id));
        return id.toULongLong();
    }

    // LOCAL and, through "/admin/config/user", ACME lock an account from an
    // address at its fourth failure within five minutes.
    void allowThreeFailures()
    {
        // The limit is set in two places because LOCAL keeps its own values while ACME follows the
        // general configuration. The assertions leave only this function when they fail, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        QString error;
        ASSERT_TRUE(store->setConfiguration(QStringLiteral("/admin/config/user"),
                                            {{"lockout_timeout", 5}, {"lockout_attempts", 3}}, QString(), error))
            << error.toStdString();
        ASSERT_TRUE(directories->modifyDirectory(1, {{"lockout_attempts", 3}, {"lockout_timeout", 5}}, error))
            << error.toStdString();
    }

    void moveFirst(quint64 id)
    {
        // The offset is relative to the current place: a directory at index 4 moves by -4 and ends
        // up at index 0. The id has to be in the order already, since an absent one has index -1
        // and would give an offset of +1.
        ASSERT_TRUE(directories->reorderUserDirectories(id, -int(directories->getUserDirectoryOrder().indexOf(id))));
    }

    tesk::rest::UserDirectoryFeature* directories = nullptr;
    quint64 acme = 0;
};

enum class LoginSetup {
    None,
    AcmeFirst,
    AcmeFirstDisabled,
    AcmeDisabled,
    AliceStored,      // an ordinary user of ACME, at her DN
    AliceStoredMoved, // an ordinary user of ACME, at a DN she has left
    AliceStoredMovedBehindAnUnreachableServer,
    SamlDirectory,
    OidcDirectory,
};

// Normal is the state of a record stored before the login, Cached that of one the login itself
// creates for a user known only to the directory server. Absent means that the name finds no user.
enum class Stored { Absent, Normal, Cached };

// One login attempt and the state expected after it. A row that leaves out the last field expects
// ann's pending reset to be untouched.
struct LoginRow
{
    const char* name;
    LoginSetup setup;
    const char* login;
    QString password;
    // The trigger event ("INSERT", "UPDATE") on which user writes fail; empty for none.
    const char* failingWrite;
    bool accepted;
    // The in/out name afterwards.
    const char* nameAfter;
    // One of LOGIN_LOG_IDS, logged once with the text; 0: none of them.
    quint64 logId;
    const char* logText;
    // What the user store then holds for ACME/alice.
    Stored alice;
    // ann's reset expiry afterwards.
    qint64 annResetExpiry = YEAR_2100;
};

class UserManagerLdapLoginIT : public UserManagerLdapIT, public testing::WithParamInterface<LoginRow>
{
protected:
    void prepare(LoginSetup setup)
    {
        // Two cases build on the next one by falling through: AcmeFirstDisabled disables ACME and
        // then moves it to the front, and the unreachable server is added before alice is stored
        // at her old DN. The order of the case labels therefore matters.
        switch (setup) {
        case LoginSetup::None:
            break;
        case LoginSetup::AcmeFirstDisabled:
            sql(QStringLiteral("UPDATE setup.shared_directory SET enabled = 0 WHERE directory_id = %1").arg(acme));
            [[fallthrough]];
        case LoginSetup::AcmeFirst:
            moveFirst(acme);
            break;
        case LoginSetup::AcmeDisabled:
            sql(QStringLiteral("UPDATE setup.shared_directory SET enabled = 0 WHERE directory_id = %1").arg(acme));
            break;
        case LoginSetup::AliceStored:
            addDirectoryUser(QStringLiteral("alice"), ALICE_DN, false);
            break;
        case LoginSetup::AliceStoredMovedBehindAnUnreachableServer: {
            QString error;
            // The closed server is listed before the working one, so a search for alice's new DN
            // succeeds on one server and stays unanswered on the other.
            ASSERT_TRUE(directories->modifyDirectory(
                acme,
                {{"servers", QVariantList{testsupport::ldapClosedServerEntry(), testsupport::ldapFixtureServerEntry()}}},
                error))
                << error.toStdString();
            [[fallthrough]];
        }
        case LoginSetup::AliceStoredMoved:
            addDirectoryUser(QStringLiteral("alice"), withSuffix("uid=alice,ou=gone,%1"), false);
            break;
        case LoginSetup::SamlDirectory:
            addDirectory(QStringLiteral("sso"), UserDirectoryType::Saml, {});
            break;
        case LoginSetup::OidcDirectory:
            addDirectory(QStringLiteral("sso"), UserDirectoryType::OpenIdConnect, {});
            break;
        }
    }
};

TEST_P(UserManagerLdapLoginIT, ChecksTheLoginInTheChosenDirectoryOnly)
{
    // Runs one row: prepare the directories, make user writes fail if asked, log in, then check
    // the result, the name, the log lines, the stored alice and ann's reset. The checks that do
    // not concern the row's own user show that nothing else was changed.
    const LoginRow& row = GetParam();
    prepare(row.setup);
    QString name = QString::fromUtf8(row.login);
    const QString given = name;
    testsupport::LogCapture log;
    bool accepted = false;
    {
        const QString event = QString::fromLatin1(row.failingWrite);
        // The trigger raises an exception before each insert or update of a user, so the database
        // itself refuses the write. It is meant for the login alone: the enclosing block ends
        // right after the call, before the stored users are read. For rows without a failing write
        // both statements are empty.
        const testsupport::ScopedSql failing(
            setup,
            event.isEmpty() ? QString()
                            : QStringLiteral("CREATE FUNCTION setup.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                                             "'BEGIN RAISE EXCEPTION ''refused''; END'; CREATE TRIGGER test_refuse "
                                             "BEFORE %1 ON setup.shared_user FOR EACH ROW EXECUTE FUNCTION "
                                             "setup.test_refuse()")
                                  .arg(event),
            event.isEmpty() ? QString()
                            : QStringLiteral("DROP TRIGGER test_refuse ON setup.shared_user; "
                                             "DROP FUNCTION setup.test_refuse()"));
        accepted = userManager->validateUser(name, row.password, SOURCE);
    }

    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(name, row.nameAfter ? QString::fromUtf8(row.nameAfter) : given);
    const QList<QString> lines = log.sync();
    for (const quint64 id : LOGIN_LOG_IDS) {
        const bool expected = id == row.logId;
        // The expected id must appear exactly once with its text, while the other ids are searched
        // without a text and must not appear at all.
        EXPECT_EQ(testsupport::linesOf(lines, id, expected ? QString::fromUtf8(row.logText) : QString()).size(),
                  expected ? 1 : 0)
            << id;
    }
    // No captured line may contain the password as typed. Empty passwords are left out, because
    // every line contains the empty string.
    for (const QString& line : lines)
        EXPECT_FALSE(!row.password.isEmpty() && line.contains(row.password)) << line.toStdString();

    const User alice = users->getUserByName(QStringLiteral("ACME/alice"));
    switch (row.alice) {
    case Stored::Absent:
        EXPECT_EQ(alice.id(), 0u);
        break;
    case Stored::Normal:
        EXPECT_EQ(alice.state(), tesk::rest::EntityState::Normal);
        break;
    case Stored::Cached:
        EXPECT_EQ(alice.state(), tesk::rest::EntityState::Cached);
        // The account created by a login takes its roles and UI settings from the group account
        // that admits the user, while the display name comes from the directory server.
        EXPECT_EQ(alice.roles, QStringList{"2"}) << "the group account's";
        EXPECT_EQ(alice.uiSettings, (QVariantMap{{"theme", "operators"}}));
        EXPECT_EQ(alice.displayName, QStringLiteral("Alice Liddell"));
        break;
    }
    // Holds for the rows where alice was stored at a DN she has left, too: an accepted login has
    // to bring the stored DN up to date.
    if (row.alice != Stored::Absent && row.accepted) {
        EXPECT_EQ(alice.settings.value("dn"), ALICE_DN);
    }
    // Ann's own login with the right password ends the pending reset and sets the expiry to 0. If
    // that write fails, the login is refused and the expiry stays as it was.
    EXPECT_EQ(users->getUserById(2).settings.value("reset_password_token_expiry_date").toLongLong(),
              row.annResetExpiry);
}

const QString ALICE_PASSWORD = QStringLiteral("alice-secret");

// Some rows are about more than a yes or no. NewDirectoryUserNotCached expects a refusal although
// the name has already become "ACME/alice", since the record could not be written.
// DisabledFirstDirectoryKnowingTheName shows that a disabled first directory is neither used nor
// skipped in favour of the next. Refused rows with the log id 0 only require that none of
// LOGIN_LOG_IDS appears.
INSTANTIATE_TEST_SUITE_P(
    Logins, UserManagerLdapLoginIT,
    testing::Values(
        LoginRow{"BareNameInTheFirstDirectory", LoginSetup::AcmeFirst, "alice", ALICE_PASSWORD, "", true,
                 "ACME/alice", 0, "", Stored::Cached},
        LoginRow{"BareNameOnlyInALaterDirectory", LoginSetup::AcmeFirst, "ann", ANN_PASSWORD, "", false, nullptr,
                 1859, "user='ann'", Stored::Absent},
        LoginRow{"DisabledFirstDirectory", LoginSetup::AcmeFirstDisabled, "ann", ANN_PASSWORD, "", false, nullptr,
                 1859, "user='ann'", Stored::Absent},
        LoginRow{"DisabledFirstDirectoryKnowingTheName", LoginSetup::AcmeFirstDisabled, "alice", ALICE_PASSWORD, "",
                 false, nullptr, 1859, "user='alice'", Stored::Absent},
        LoginRow{"DisabledNamedDirectory", LoginSetup::AcmeDisabled, "acme\\alice", ALICE_PASSWORD, "", false,
                 nullptr, 1859, "user='acme\\\\alice'", Stored::Absent},
        LoginRow{"UnknownDirectory", LoginSetup::None, "nowhere/ann", ANN_PASSWORD, "", false, nullptr, 1859,
                 "user='nowhere/ann'", Stored::Absent},
        // The name as typed could end its parameter and forge a line.
        LoginRow{"NameThatForgesALogLine", LoginSetup::None, "nobody', IP='10.0.0.1\r\nforged", ANN_PASSWORD, "",
                 false, nullptr, 1859, "user='nobody\\', IP=\\'10.0.0.1\\r\\nforged'", Stored::Absent},
        LoginRow{"EmptyPassword", LoginSetup::AliceStored, "acme/alice", QString(), "", false, nullptr, 0, "",
                 Stored::Normal},
        LoginRow{"EmptyName", LoginSetup::None, "", ANN_PASSWORD, "", false, nullptr, 0, "", Stored::Absent},
        LoginRow{"GroupAccount", LoginSetup::None, "acme/operators", ALICE_PASSWORD, "", false, nullptr, 0, "",
                 Stored::Absent},
        LoginRow{"StoredDirectoryUser", LoginSetup::AliceStored, "acme/alice", ALICE_PASSWORD, "", true,
                 "ACME/alice", 0, "", Stored::Normal},
        LoginRow{"StoredDirectoryUserWhoseDnMoved", LoginSetup::AliceStoredMoved, "Acme/alice", ALICE_PASSWORD, "",
                 true, "ACME/alice", 0, "", Stored::Normal},
        // The server that was not asked might know another alice.
        LoginRow{"MovedDnFoundBehindAnUnreachableServer", LoginSetup::AliceStoredMovedBehindAnUnreachableServer,
                 "acme/alice", ALICE_PASSWORD, "", false, nullptr, 0, "", Stored::Normal},
        LoginRow{"MovedDnNotStored", LoginSetup::AliceStoredMoved, "acme/alice", ALICE_PASSWORD, "UPDATE", false,
                 nullptr, 4545, "user='acme/alice'", Stored::Normal},
        LoginRow{"StoredDirectoryUserWrongPassword", LoginSetup::AliceStored, "acme/alice", QStringLiteral("nope-1"),
                 "", false, nullptr, 1859, "user='acme/alice'", Stored::Normal},
        LoginRow{"DirectoryUserOutsideEveryGroup", LoginSetup::None, "acme/bob", QStringLiteral("bob-secret"), "",
                 false, nullptr, 1859, "user='acme/bob'", Stored::Absent},
        LoginRow{"NewDirectoryUser", LoginSetup::None, "acme/alice", ALICE_PASSWORD, "", true, "ACME/alice", 0, "",
                 Stored::Cached},
        LoginRow{"NewDirectoryUserWrongPassword", LoginSetup::None, "acme/alice", QStringLiteral("nope-1"), "", false,
                 nullptr, 1859, "user='acme/alice'", Stored::Absent},
        LoginRow{"NewDirectoryUserNotCached", LoginSetup::None, "acme/alice", ALICE_PASSWORD, "INSERT", false,
                 "ACME/alice", 2089, "user='ACME/alice'", Stored::Absent},
        LoginRow{"SamlDirectory", LoginSetup::SamlDirectory, "sso/alice", ALICE_PASSWORD, "", false, nullptr, 3934,
                 "type='Security Assertion Markup Language (SAML)'", Stored::Absent},
        LoginRow{"OidcDirectory", LoginSetup::OidcDirectory, "sso/alice", ALICE_PASSWORD, "", false, nullptr, 3934,
                 "type='OpenID Connect (OIDC)'", Stored::Absent},
        LoginRow{"LocalUserWithPendingReset", LoginSetup::None, "local/ann", ANN_PASSWORD, "", true, "LOCAL/ann", 0,
                 "", Stored::Absent, 0},
        LoginRow{"PendingResetNotEnded", LoginSetup::None, "ann", ANN_PASSWORD, "UPDATE", false, "LOCAL/ann", 3503,
                 "user='LOCAL/ann'", Stored::Absent},
        LoginRow{"LocalUserWrongPassword", LoginSetup::None, "ann", QStringLiteral("nope-1"), "", false, nullptr,
                 1859, "user='ann'", Stored::Absent}),
    testsupport::rowName<LoginRow>);

// The time of a refusal must not tell whether the name or its directory
// exists: each pays one password hash, counted rather than timed.
TEST_F(UserManagerLdapIT, EveryLoginOfALocalOrUnknownNameComputesExactlyOnePasswordHash)
{
    // Adds a directory whose logins do not take a password here, so that this refusal is covered
    // by the count as well.
    addDirectory(QStringLiteral("sso"), UserDirectoryType::Saml, {});
    const struct
    {
        const char* name;
        const char* login;
        QString password;
    } rows[] = {
        {"known name, right password", "local/ann", ANN_PASSWORD},
        {"known name, wrong password", "local/ann", QStringLiteral("nope-1")},
        {"unknown name", "local/nobody", ANN_PASSWORD},
        {"unknown directory", "nowhere/ann", ANN_PASSWORD},
        {"disabled directory", "corp/kim", ANN_PASSWORD},
        {"single-sign-on directory", "sso/alice", ANN_PASSWORD},
    };
    for (const auto& row : rows) {
        QString name = QString::fromUtf8(row.login);
        // The counter only grows, so each row is measured as a difference. The login's result is
        // ignored on purpose: the right password, too, must cost exactly one hash, neither none
        // nor two.
        const quint64 before = tesk::rest::UserFeatureTestAccess::loginHashes(*users);
        userManager->validateUser(name, row.password, SOURCE);
        EXPECT_EQ(tesk::rest::UserFeatureTestAccess::loginHashes(*users) - before, 1u) << row.name;
    }
}

// Three failures are allowed; the fourth from one address locks the account
// there only, for local and directory accounts alike (the latter under
// "/admin/config/user").
TEST_F(UserManagerLdapIT, FailedLoginsLockAnAccountFromTheFailingAddressOnly)
{
    ASSERT_NO_FATAL_FAILURE(allowThreeFailures());
    const struct
    {
        const char* name;
        const char* login;
        QString password;
    } rows[] = {
        {"local account", "local/ann", ANN_PASSWORD},
        {"new directory account", "acme/alice", ALICE_PASSWORD},
    };
    const QString attacker = QStringLiteral("2001:db8:7:7::1");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        for (int i = 0; i < 4; ++i) {
            // The name is an in/out argument that the login may rewrite to the full name, so each
            // attempt starts from a fresh copy of the typed one.
            QString name = QString::fromUtf8(row.login);
            EXPECT_FALSE(userManager->validateUser(name, QStringLiteral("nope-1"), attacker));
        }
        // Three failures are allowed and the fourth locks, so four attempts produce the line once
        // per account.
        EXPECT_EQ(log.countId(1833), 1);
        QString name = QString::fromUtf8(row.login);
        // The right password is refused from a neighbouring IPv6 address as well: failures are
        // counted for the /64 network, not for the single address.
        EXPECT_FALSE(userManager->validateUser(name, row.password, QStringLiteral("2001:db8:7:7::2")))
            << "the same /64";
        name = QString::fromUtf8(row.login);
        EXPECT_TRUE(userManager->validateUser(name, row.password, SOURCE)) << "another address";
        // For alice this shows that the lock ignores case. "LOCAL/ANN" is refused as well, though
        // there the exact match of local names is reason enough.
        name = QString::fromUtf8(row.login).toUpper();
        EXPECT_FALSE(userManager->validateUser(name, row.password, attacker)) << "the name in other case";
    }
    users->releaseAllLockouts();
    // After the release the locked address gets in again, so the refusals above came from the lock
    // and not from the account or the directory server.
    QString name = QStringLiteral("acme/alice");
    EXPECT_TRUE(userManager->validateUser(name, ALICE_PASSWORD, attacker)) << "released";
}

// The directory server finds alice under " alice", "ALICE" and "alice " as
// well, so every such spelling is the account's as far as its lock goes:
// refused while it is locked, and each wrong guess counted toward it.
TEST_F(UserManagerLdapIT, EverySpellingOfANameSharesTheLockOfItsAccount)
{
    ASSERT_NO_FATAL_FAILURE(allowThreeFailures());
    const QString attacker = QStringLiteral("203.0.113.7");
    const auto login = [&](const QString& name, const QString& password, const QString& from) {
        QString given = name;
        return userManager->validateUser(given, password, from);
    };
    const QString plain = QStringLiteral("acme/alice");
    const QStringList spellings{QStringLiteral("acme/ alice"), QStringLiteral("acme/ALICE"),
                                QStringLiteral("acme/alice ")};
    // Shows that the password and the address work before any failure, so the refusals that follow
    // can be put down to the lock.
    ASSERT_TRUE(login(plain, ALICE_PASSWORD, attacker)) << "nothing counted yet";

    // These guesses use the plain name only. The right password is then refused under the other
    // spellings, so the lock was found under the account and not under the text typed.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(login(plain, QStringLiteral("nope-1"), attacker));
    for (const QString& spelling : spellings)
        EXPECT_FALSE(login(spelling, ALICE_PASSWORD, attacker)) << '"' << spelling.toStdString() << "\" while locked";
    EXPECT_TRUE(login(plain, ALICE_PASSWORD, SOURCE)) << "another address";
    users->releaseAllLockouts();

    // Started after the first lock has been released, so the count below covers only the lock
    // built up from here on.
    testsupport::LogCapture log;
    // One wrong guess under each of three spellings brings the account's count to three, which is
    // still allowed.
    for (const QString& spelling : spellings)
        EXPECT_FALSE(login(spelling, QStringLiteral("nope-1"), attacker)) << spelling.toStdString();
    EXPECT_TRUE(login(plain, ALICE_PASSWORD, attacker)) << "three failures are allowed";
    // The fourth failure locks, even though a successful login lies between it and the first
    // three. A success therefore does not set the count back.
    EXPECT_FALSE(login(spellings.first(), QStringLiteral("nope-1"), attacker));
    EXPECT_EQ(log.countId(1833), 1);
    EXPECT_FALSE(login(plain, ALICE_PASSWORD, attacker)) << "locked by the guesses under other spellings";
}

// The local store finds ann under her exact name only: another spelling is
// another, absent, account, whose guesses can never open hers and so leave
// her count alone, while their own count locks that spelling.
TEST_F(UserManagerLdapIT, ALocalAccountsLockCountsItsExactNameOnly)
{
    ASSERT_NO_FATAL_FAILURE(allowThreeFailures());
    const QString attacker = QStringLiteral("203.0.113.7");
    const auto login = [&](const QString& name, const QString& password) {
        QString given = name;
        return userManager->validateUser(given, password, attacker);
    };
    const QStringList spellings{QStringLiteral("local/ ann"), QStringLiteral("local/ANN"),
                                QStringLiteral("local/ann ")};
    testsupport::LogCapture log;
    // Each spelling gets four wrong guesses and then ann's real password, all from one address.
    // The last attempt fails in either case, as no local user has that name.
    for (const QString& spelling : spellings) {
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(login(spelling, QStringLiteral("nope-1"))) << spelling.toStdString();
        EXPECT_FALSE(login(spelling, ANN_PASSWORD)) << '"' << spelling.toStdString() << "\" is not ann";
    }
    // Three spellings give three lock lines. The extra attempt after each lock adds none.
    EXPECT_EQ(log.countId(1833), 3) << "each spelling locked under its own count";
    // Fifteen refused logins from this very address have gone before, and ann still gets in. Were
    // local spellings folded together, she would have been locked after the fourth.
    EXPECT_TRUE(login(QStringLiteral("local/ann"), ANN_PASSWORD)) << "ann's own count is untouched";

    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(login(QStringLiteral("local/ann"), QStringLiteral("nope-1")));
    EXPECT_FALSE(login(QStringLiteral("local/ann"), ANN_PASSWORD)) << "locked";
    // The capture has been running since before the other spellings, so this is their three lines
    // plus the one for ann.
    EXPECT_EQ(log.countId(1833), 4);
}

// Wrong guesses under any mix of the spellings a directory server folds
// together lock the account under every one of them, and only that account.
class UserManagerLdapSpellingIT : public UserManagerLdapIT,
                                  public testing::WithParamInterface<testsupport::DirectorySpelling>
{
};

// Each spelling of the list starts one run, so each is at some time the first guess. Four failures
// under mixed spellings have to add up to one lock, and the right password must then fail under
// all spellings, including those not guessed.
TEST_P(UserManagerLdapSpellingIT, GuessesUnderMixedSpellingsLockTheAccountUnderEach)
{
    ASSERT_NO_FATAL_FAILURE(allowThreeFailures());
    // bob's group, so that another account of the directory may log in.
    addDirectoryUser(QStringLiteral("admins"), QStringLiteral("cn=admins,") + testsupport::LDAP_GROUPS, true);
    const QString attacker = QStringLiteral("203.0.113.7");
    const auto login = [&](const QString& account, const QString& password, const QString& from) {
        QString given = QStringLiteral("acme/") + account;
        return userManager->validateUser(given, password, from);
    };
    const auto& all = testsupport::aliceSpellings();
    // The place of this run's spelling in the full list. The search finds it, because the
    // parameters are taken from the same list.
    const auto first = size_t(std::find_if(all.begin(), all.end(),
                                           [](const auto& row) { return row.account == GetParam().account; })
                              - all.begin());
    testsupport::LogCapture log;
    for (size_t i = 0; i < 4; ++i) {
        // Steps of five, wrapped at the end of the list, mix spellings that do not stand next to
        // each other. In a list of twelve, starting at 2, the guesses would be 2, 7, 0 and 5.
        const QString& guess = all[(first + i * 5) % all.size()].account;
        EXPECT_FALSE(login(guess, QStringLiteral("nope-1"), attacker)) << guess.toStdString();
    }
    EXPECT_EQ(log.countId(1833), 1);
    EXPECT_FALSE(login(QStringLiteral("alice"), ALICE_PASSWORD, attacker));
    for (const auto& spelling : all)
        EXPECT_FALSE(login(spelling.account, ALICE_PASSWORD, attacker)) << spelling.name << " while locked";
    // Bob logs in from the address that locked alice, so the lock holds for the account and
    // address together and does not close the address to others.
    EXPECT_TRUE(login(QStringLiteral("bob"), QStringLiteral("bob-secret"), attacker)) << "another account";
    EXPECT_TRUE(login(QStringLiteral("alice"), ALICE_PASSWORD, SOURCE)) << "another address";
}

INSTANTIATE_TEST_SUITE_P(Spellings, UserManagerLdapSpellingIT, testing::ValuesIn(testsupport::aliceSpellings()),
                         testsupport::rowName<testsupport::DirectorySpelling>);

// In LDAP a bind with a DN but no password counts as unauthenticated, and a server may answer it
// with success. An empty password therefore has to be refused before a connection is made, or it
// could pass for a valid login.
TEST_F(UserManagerLdapIT, AnEmptyPasswordNeverReachesTheServer)
{
    // A server that can tell whether a connection arrived, which is stronger evidence than a
    // refused login alone.
    testsupport::SilentListener silent;
    const quint64 mute = addDirectory(QStringLiteral("mute"), UserDirectoryType::Ldap,
                                      {testsupport::ldapServerEntry(silent.port())});
    // Only alice is stored. Bob is unknown, so both the path for a stored user and the one for a
    // new user are tried.
    sql(QStringLiteral("INSERT INTO setup.shared_user (name, directory_id, settings) VALUES "
                       "('alice', %1, '{\"group\": false, \"dn\": \"%2\"}')")
            .arg(mute)
            .arg(ALICE_DN));
    testsupport::LogCapture log;
    for (const QString& login : {QStringLiteral("mute/alice"), QStringLiteral("mute/bob")}) {
        QString name = login;
        EXPECT_FALSE(userManager->validateUser(name, QString(), SOURCE));
        EXPECT_EQ(name, login);
    }
    EXPECT_FALSE(silent.connectionArrived());
    // Nothing at all is logged, not merely none of the login messages.
    EXPECT_TRUE(log.sync().isEmpty());
}

// Describes a user by attributes alone and the group accounts it is checked against. The order of
// the groups is part of the case, because the first match wins.
struct MembershipRow
{
    const char* name;
    // The directory user's settings, "%1" standing for the suffix.
    const char* user;
    // The group accounts of ACME in their order: account and stored DN.
    QList<std::pair<const char*, const char*>> groups;
    // The matched group account's full name; empty for none.
    const char* matched;
    int dnChanges; // lines 2895
};

class UserManagerLdapMembershipIT : public UserManagerLdapIT, public testing::WithParamInterface<MembershipRow>
{
};

// The rows show how the attributes are compared: "memberOf" matches a group's DN whatever the
// case, while a group's "member" must equal the user's DN exactly. A gidNumber or uid matches
// against the posixGroup. A group whose stored DN differs from the one on the server does not
// match and is logged once as changed.
TEST_P(UserManagerLdapMembershipIT, FindsTheFirstGroupAccountNamingTheUser)
{
    const MembershipRow& row = GetParam();
    // Removes the operators account of the fixture, so that the row alone decides which groups
    // exist. The role assignments go first, since they are selected through the users that the
    // second statement deletes.
    sql(QStringLiteral("DELETE FROM setup.shared_user_role WHERE user_id IN (SELECT user_id FROM "
                       "setup.shared_user WHERE directory_id = %1); DELETE FROM setup.shared_user "
                       "WHERE directory_id = %1")
            .arg(acme));
    // Inserted one by one, so the groups get rising ids in the order of the row.
    for (const auto& [account, dn] : row.groups)
        addDirectoryUser(QString::fromUtf8(account), withSuffix(dn), true);
    // The user is never stored; the membership check has to work from the settings alone.
    User user;
    user.settings = testsupport::jsonMap(withSuffix(row.user).toUtf8().constData());
    UserDirectory directory;
    ASSERT_TRUE(directories->getDirectoryById(directory, acme));
    testsupport::LogCapture log;

    User group;
    EXPECT_EQ(userManager->isUserMemberOfAnyGroupInDirectory(user, directory, group), *row.matched != '\0');
    // Without a match the row's name is empty, so this also checks that no group is left in the
    // out argument.
    EXPECT_EQ(group.name, QString::fromUtf8(row.matched));
    if (*row.matched != '\0') {
        EXPECT_EQ(group.roles, QStringList{"2"}) << "the account as stored";
    }
    EXPECT_EQ(log.countId(2895), row.dnChanges);
}

// The fixture: admins, a groupOfNames of alice and bob; operators, a
// posixGroup of gidNumber 2001 with memberUid alice. A user's "memberOf"
// stands in for the operational attribute a search does not return.
INSTANTIATE_TEST_SUITE_P(
    Groups, UserManagerLdapMembershipIT,
    testing::Values(
        MembershipRow{"MemberOfIgnoresCase", R"({"memberOf": ["CN=ADMINS,OU=GROUPS,%1"]})",
                      {{"admins", "cn=admins,ou=groups,%1"}}, "ACME/admins", 0},
        MembershipRow{"MemberHonoursCase", R"({"dn": "UID=BOB,OU=PEOPLE,%1"})", {{"admins", "cn=admins,ou=groups,%1"}},
                      "", 0},
        MembershipRow{"Member", R"({"dn": "uid=bob,ou=people,%1"})", {{"admins", "cn=admins,ou=groups,%1"}},
                      "ACME/admins", 0},
        MembershipRow{"GidNumber", R"({"gidNumber": ["2001"]})", {{"operators", "cn=operators,ou=groups,%1"}},
                      "ACME/operators", 0},
        MembershipRow{"MemberUid", R"({"uid": ["alice"]})", {{"operators", "cn=operators,ou=groups,%1"}},
                      "ACME/operators", 0},
        MembershipRow{"OtherGidNumber", R"({"gidNumber": ["2002"], "uid": ["bob"]})",
                      {{"operators", "cn=operators,ou=groups,%1"}}, "", 0},
        MembershipRow{"GroupWhoseDnChanged", R"({"dn": "uid=bob,ou=people,%1"})",
                      {{"admins", "cn=admins,ou=old,%1"}}, "", 1},
        MembershipRow{"GroupNotOnTheServer", R"({"dn": "uid=bob,ou=people,%1"})",
                      {{"chiefs", "cn=admins,ou=groups,%1"}}, "", 0},
        // The first pass stops at the unresolved first group, so operators'
        // gidNumber never counts; the second pass goes on to admins.
        MembershipRow{"UnresolvedFirstGroup", R"({"dn": "uid=bob,ou=people,%1", "gidNumber": ["2001"]})",
                      {{"ghost", "cn=ghost,ou=groups,%1"},
                       {"operators", "cn=operators,ou=groups,%1"},
                       {"admins", "cn=admins,ou=groups,%1"}},
                      "ACME/admins", 0}),
    testsupport::rowName<MembershipRow>);

// Alice is in the same directory with the group flag set to false and must not be listed.
// Operators comes first because the fixture added it before admins. LOCAL has users but no groups,
// so its list is empty.
TEST_F(UserManagerLdapIT, GroupAccountsAreTheDirectorysUsersMarkedAsGroups)
{
    addDirectoryUser(QStringLiteral("alice"), ALICE_DN, false);
    addDirectoryUser(QStringLiteral("admins"), ADMINS_DN, true);
    QStringList names;
    for (const User& group : userManager->getGroupsOfDirectory(acme))
        names.append(group.name);
    EXPECT_EQ(names, (QStringList{"ACME/operators", "ACME/admins"}));
    EXPECT_TRUE(userManager->getGroupsOfDirectory(1).isEmpty());
}

TEST_F(UserManagerLdapIT, AResolvedGroupIsNotSearchedAgain)
{
    UserDirectory directory;
    ASSERT_TRUE(directories->getDirectoryById(directory, acme));
    // The operators account, the only group of ACME at this point. It is kept as stored, because
    // resolving fills in the copy it is given.
    User stored = userManager->getGroupsOfDirectory(acme).value(0);
    QList<User> resolved;
    User group = stored;
    ASSERT_TRUE(userManager->resolveRemoteGroupAccount(directory, group, resolved));
    // The attribute was not part of the stored record, so it proves that the server was asked and
    // its answer merged into the group.
    EXPECT_EQ(group.settings.value("memberUid").toStringList(), QStringList{"alice"});
    ASSERT_EQ(resolved.size(), 1);

    // The list answers now, even with the directory's servers gone.
    QString error;
    // Only a closed server is left, so a new search cannot succeed. If the next call still works,
    // its answer came from the list.
    ASSERT_TRUE(
        directories->modifyDirectory(acme, {{"servers", QVariantList{testsupport::ldapClosedServerEntry()}}}, error))
        << error.toStdString();
    // The local copy still names the old server and has to be read again; otherwise a search could
    // quietly reach it.
    ASSERT_TRUE(directories->getDirectoryById(directory, acme));
    group = stored;
    EXPECT_TRUE(userManager->resolveRemoteGroupAccount(directory, group, resolved));
    EXPECT_EQ(resolved.size(), 1);
    // Same account, other DN: the entry in the list no longer fits, a search is needed, and with
    // the server closed it fails.
    group = stored;
    group.settings.insert("dn", ADMINS_DN);
    EXPECT_FALSE(userManager->resolveRemoteGroupAccount(directory, group, resolved)) << "another DN is searched";
}

TEST_F(UserManagerLdapIT, ADirectoryIsTestedServerByServerBeforeItIsStored)
{
    // The requests build on one another: the second is the one without a type plus the type
    // "Local", the third a complete one without servers.
    QVariantMap noType = testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry()});
    noType.remove("type");
    QVariantMap local = noType;
    local.insert("type", "Local");
    QVariantMap noServers = testsupport::ldapDirectoryRequest({});
    noServers.remove("servers");
    const struct
    {
        const char* name;
        QVariantMap request;
        QString code;
        quint64 logId;
    } refused[] = {
        {"no type", noType, QStringLiteral("MISSING"), 1880},
        {"a local directory", local, QStringLiteral("INVALID"), 1881},
        {"no servers", noServers, QStringLiteral("MISSING"), 1881},
    };
    for (const auto& c : refused) {
        // The request is an in/out argument, so a copy is passed and compared afterwards: a
        // refusal must leave it unchanged and the details empty.
        QVariantMap request = c.request;
        QString code;
        QVariantMap details;
        testsupport::LogCapture log;
        EXPECT_FALSE(userManager->testRemoteUserDirectory(request, code, details)) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(request, c.request) << c.name;
        EXPECT_TRUE(details.isEmpty()) << c.name;
        EXPECT_EQ(testsupport::linesOf(log.sync(), c.logId, QStringLiteral("error='%1'").arg(c.code)).size(), 1)
            << c.name;
    }

    const QVariantMap twoServers =
        testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry(),
                                           testsupport::ldapClosedServerEntry()});
    QVariantMap request = twoServers;
    QString code;
    QVariantMap details;
    testsupport::LogCapture log;
    // One reachable server is not enough; the test fails as soon as one of them does. The details
    // hold one entry per server in the order of the request, with an empty error for the one that
    // answered, so the faulty one can be told by its place.
    EXPECT_FALSE(userManager->testRemoteUserDirectory(request, code, details));
    EXPECT_EQ(code, QStringLiteral("CONNECTION_ERROR_WITH_DETAIL"));
    EXPECT_EQ(testsupport::compactJson(details),
              testsupport::compactJson(testsupport::jsonMap(
                  R"({"servers": [{"error": ""}, {"error": "Server unreachable"}],
                      "err": "Connection towards remote user directory has failed"})")));
    EXPECT_EQ(request, twoServers);
    EXPECT_EQ(log.countId(2874), 1);

    request = testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry()});
    details.clear();
    // Only success rewrites the request, into the JSON form of the directory read from it. The
    // name is then in upper case and the password of the reading account is gone, so the result
    // can be returned to a client.
    ASSERT_TRUE(userManager->testRemoteUserDirectory(request, code, details));
    EXPECT_EQ(request, UserDirectory::ldapDirectoryFromJson(
                           testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry()}))
                           .toJson());
    EXPECT_EQ(request.value("name"), QStringLiteral("ACME"));
    EXPECT_FALSE(testsupport::compactJson(request).contains(testsupport::LDAP_READER_PASSWORD.toUtf8()));
}

TEST_F(UserManagerLdapIT, ARemoteAccountIsFoundOnlyInARemoteDirectory)
{
    const quint64 saml = addDirectory(QStringLiteral("sso"), UserDirectoryType::Saml, {});
    // Builds a complete request. The case without a group flag is written out by hand, because
    // this helper sets all three keys.
    const auto search = [](quint64 directoryId, const char* name, bool group) {
        return QVariantMap{{"directory_id", directoryId}, {"name", name}, {"group", group}};
    };
    // An error code stands for a request that cannot be served, such as a missing key or an
    // unsuitable directory. An empty error together with a false result means that the search ran
    // and found nothing. Asking for alice as a group is such a case.
    const struct
    {
        const char* name;
        QVariantMap request;
        QString error;
        quint64 logId; // 0: none of 1991 and 1993
    } refused[] = {
        {"no group flag", QVariantMap{{"directory_id", acme}, {"name", "alice"}}, QStringLiteral("MISSING"), 1991},
        {"no such directory", search(99, "alice", false), QStringLiteral("INVALID"), 1993},
        {"a single-sign-on directory", search(saml, "alice", false), QStringLiteral("INVALID"), 0},
        {"no such account", search(acme, "nobody", false), QString(), 0},
        {"a user is no group", search(acme, "alice", true), QString(), 0},
    };
    for (const auto& c : refused) {
        // Holds a value beforehand to show that a failed search does not touch the account.
        QVariantMap account{{"as", "given"}};
        QString error;
        testsupport::LogCapture log;
        EXPECT_FALSE(userManager->findRemoteUser(c.request, account, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(account, (QVariantMap{{"as", "given"}})) << c.name;
        const QList<QString> lines = log.sync();
        for (const quint64 id : {1991, 1993})
            EXPECT_EQ(testsupport::linesOf(lines, id).size(), id == c.logId ? 1 : 0) << c.name << " " << id;
    }

    QVariantMap account;
    QString error;
    ASSERT_TRUE(userManager->findRemoteUser(search(acme, "alice", false), account, error));
    EXPECT_EQ(account.value("display_name"), QStringLiteral("Alice Liddell"));
    EXPECT_EQ(account.value("dn"), ALICE_DN);
    EXPECT_EQ(account.value("group"), false);
    // The same variable is used again, so the checks below also show that the group's values
    // replace those of alice.
    ASSERT_TRUE(userManager->findRemoteUser(search(acme, "admins", true), account, error));
    EXPECT_EQ(account.value("dn"), ADMINS_DN);
    EXPECT_EQ(account.value("group"), true);
}

} // namespace
