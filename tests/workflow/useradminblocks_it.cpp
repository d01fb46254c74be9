// The user and directory administration blocks, run one at a time on the
// real user, role and directory stores of a database on the test cluster,
// and against the test slapd for the remote-directory blocks.

#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/entitytestsupport.h"
#include "rest/passwordsettings.h"
#include "rest/userdirectory.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/useradminstores.h"
#include "users/ldaptestserver.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/userfeaturetestaccess.h"
#include "users/usermanager.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace useradminblocks_it {

using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryType;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

const QString ANN_PASSWORD = QStringLiteral("Ann-secret-1");
// The plain API keys stand here because the tests present them as a client would. SetUp stores
// just their SHA-256 hashes, so a key changed here stays consistent with the table without further
// edits.
const QString ANN_API_KEY = QStringLiteral("0123456789abcdef0123456789abcdef0123");
const QString BOB_API_KEY = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
// Every login in these tests comes from this one source address, which lies in a range reserved
// for documentation and so belongs to no real host.
const QString SOURCE = QStringLiteral("192.0.2.7");
using testsupport::YEAR_2100;

// A fresh first start for every test with the local user "ann" (password
// ANN_PASSWORD, an API key, a password expiry and a pending reset token),
// the local user "bob" without a password but with an API key, who may only
// read users, and the LDAP directory SALES with its user "jdoe"; ann and
// jdoe hold the administrator role.
class UserAdminBlocksIT : public testsupport::DbpgSuite<UserAdminBlocksIT>
{
public:
    static constexpr const char* database = "useradminblocks_it";
    static constexpr const char* instance = "useradminblocks-it";
    static constexpr bool requireCluster = true;

protected:
    // The order matters. The stores must be started before users is set, the password settings
    // need users to be built, and the ids can be looked up once the rows are in. A failed
    // assertion here makes gtest skip the test body but still run TearDown.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(stores.start(manager, setup, services, dataFolder.path()));
        users = stores.users;
        directories = stores.directories;

        // The expiry date and the reset token are set so that a successful password change has
        // something to clear and a refused one has something to leave alone.
        const QString annStored = testsupport::passwordSettings(
            *users, ANN_PASSWORD,
            {{"password_expiry_date", YEAR_2100},
             {"reset_password_token", "5f933566e6a228758725650790720349"},
             {"reset_password_token_expiry_date", YEAR_2100}});
        // The statement goes straight to the tables, past the stores. ann and bob join directory
        // 1, the local one, while the id of SALES is looked up by name. Role 1 goes to ann and
        // jdoe, role 2 to bob. The three-argument form of arg() fills the placeholders in one
        // pass, so a percent sign inside the stored settings is not taken for a placeholder. The
        // settings land inside a quoted SQL literal and must therefore hold no single quote.
        sql(QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('SALES', 'LDAP', 1);"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('ann', 'Ann', 1, '%2', '%1'), ('bob', 'Bob', 1, '%3', '{}'), "
                           "('jdoe', 'J', (SELECT directory_id FROM setup.shared_directory WHERE name = 'SALES'), "
                           "'', '{}');"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                           "CASE name WHEN 'bob' THEN 2 ELSE 1 END FROM setup.shared_user "
                           "WHERE name IN ('ann', 'bob', 'jdoe')")
                .arg(annStored, tesk::hashString(ANN_API_KEY, QCryptographicHash::Sha256),
                     tesk::hashString(BOB_API_KEY, QCryptographicHash::Sha256)));
        // The context gets a pointer to the fixture's own registry, so blocks run through it work
        // on the stores started above.
        context.m_services = &services;
        context.m_variables.insert(QStringLiteral("source"), SOURCE);
        ann = users->getUserIdByName(QStringLiteral("LOCAL/ann"));
        jdoe = users->getUserIdByName(QStringLiteral("SALES/jdoe"));
        // An id of 0 means the name was not found. The product is 0 as soon as one of the two
        // lookups failed, so one check covers both.
        ASSERT_NE(ann * jdoe, 0u);
    }

    void TearDown() override { stores.stop(); }

    QString sql(const QString& statement) const { return testsupport::runSql(setup, statement); }

    // Runs the ChangePassword block with the user and the request body passed by reference through
    // the context. Both keys are overwritten on each call, so calls can follow one another in one
    // test.
    Outcome changePassword(const QString& user, const QVariantMap& input, const QVariant& requireOld = {})
    {
        context.insert(QStringLiteral("who"), user);
        context.insert(QStringLiteral("body"), input);
        // The option require_old_password is left out unless the caller gave a value, which lets
        // the tests see the block's default. A QVariant holding false is valid and is passed on;
        // the default argument is invalid and is not.
        QVariantMap options{{"user", "&who"}, {"input", "&body"}};
        if (requireOld.isValid())
            options.insert(QStringLiteral("require_old_password"), requireOld);
        return runBlock(QStringLiteral("ChangePassword"), options, context);
    }

    // Goes through the real login check, so it has side effects: a failed try counts towards the
    // lockout, and a locked account yields false even for the right password. Tests that provoke
    // failures release the lockouts before they trust the answer.
    bool logsIn(const QString& password)
    {
        QString name = QStringLiteral("LOCAL/ann");
        return stores.userManager->validateUser(name, password, SOURCE);
    }

    // Reads the record anew on each call. A copy taken before a block ran would not show what the
    // block changed.
    QVariantMap annSettings() { return users->getUserById(ann).settings; }

    // Members are destroyed in reverse order of declaration, so the stores go before the context,
    // the service registry and the data folder they were started with. Keep the stores declared
    // after these.
    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    testsupport::UserAdminStores stores;
    // Both pointers are taken over from the stores object and are null until SetUp has started it.
    // The fixture does not delete them.
    tesk::rest::UserFeature* users = nullptr;
    tesk::rest::UserDirectoryFeature* directories = nullptr;
    quint64 ann = 0;
    quint64 jdoe = 0;
};

// A single-sign-on account the store refuses is refused to the caller (403
// with the store's word) and stored nowhere; claims of an unknown directory
// log nobody in.
TEST_F(UserAdminBlocksIT, SingleSignOnAccountsTheStoreRefusesAreNeitherStoredNorLoggedIn)
{
    // The number of users is taken before the refused accounts are offered, so the comparison at
    // the end does not depend on how many users the first start creates.
    const QString before = sql(QStringLiteral("SELECT count(*) FROM setup.shared_user"));
    const struct
    {
        // The two rows fail for different reasons with the same status 403, so the error word is
        // what tells them apart. Directory 99 does not exist; directory 1 does, but it is the
        // local one and already has an ann.
        const char* name;
        QVariantMap claims;
        const char* error;
    } rows[] = {
        {"unknown directory",
         {{"sso_user", "eve"}, {"sso_display_name", "Eve"}, {"sso_subject", "3:idpeve"}, {"directory_id", 99}},
         "INVALID"},
        {"a local account",
         {{"sso_user", "ann"}, {"sso_display_name", "Not Ann"}, {"sso_subject", "3:idpann"}, {"directory_id", 1}},
         "FORBIDDEN"},
    };
    for (const auto& row : rows) {
        context.insert(QStringLiteral("claims"), row.claims);
        const Outcome outcome = runBlock(QStringLiteral("NewSsoUser"), {{"claims", "&claims"}}, context);
        EXPECT_FALSE(outcome.result) << row.name;
        EXPECT_EQ(outcome.status, 403) << row.name;
        EXPECT_EQ(outcome.error, QString::fromLatin1(row.error)) << row.name;
    }
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_user")), before);
    // The second row offered the display name "Not Ann" for an existing name. An unchanged count
    // would not reveal an overwritten record, so the name is checked too.
    EXPECT_EQ(users->getUserById(ann).displayName, QStringLiteral("Ann"));

    workflowtest::expectNoSsoLogin({{"sso_user", "ann"}, {"directory_id", 99}}, context);
}

// SetUp gave ann an expiry date and a reset token, so the three missing keys at the end are the
// work of this one change. The keys must be gone from the settings, not merely emptied.
TEST_F(UserAdminBlocksIT, AChangedPasswordReplacesTheOldOneAndClearsItsExpiryAndTheResetToken)
{
    const Outcome outcome =
        changePassword(QStringLiteral("LOCAL/ann"), {{"old_password", ANN_PASSWORD}, {"new_password", "N3w-passw0rd"}});
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();

    // The new password is tried first and the old one second, which shows that the change replaced
    // the password and did not add another valid one.
    EXPECT_TRUE(logsIn(QStringLiteral("N3w-passw0rd")));
    EXPECT_FALSE(logsIn(ANN_PASSWORD));
    const QVariantMap settings = annSettings();
    EXPECT_FALSE(settings.contains("password_expiry_date"));
    EXPECT_FALSE(settings.contains("reset_password_token"));
    EXPECT_FALSE(settings.contains("reset_password_token_expiry_date"));
}

TEST_F(UserAdminBlocksIT, ARefusedChangeAnswersItsStatusAndLeavesThePassword)
{
    QString error;
    // The limits are set after the stores have started and reach the expected messages: 8 appears
    // in the policy message and 3 in the history message. ann's password and the accepted-looking
    // new one both have 12 characters, so among the rows just "Sh0rt", with 5, falls short of the
    // length.
    ASSERT_TRUE(stores.store->setConfiguration(tesk::rest::passwordsetting::PATH,
                                               {{"minimum_password_length", 8}, {"password_history_range", 3}},
                                               QString(), error))
        << error.toStdString();
    const struct
    {
        // Each row breaks one condition and names the status and message that condition yields.
        // The rows about jdoe and nobody carry complete bodies, so they are refused because of the
        // user and not for a missing key.
        const char* name;
        const char* user;
        QVariantMap input;
        int status;
        const char* message;
    } rows[] = {
        {"the policy", "LOCAL/ann", {{"old_password", ANN_PASSWORD}, {"new_password", "Sh0rt"}}, 400,
         "Password must have at least 8 characters."},
        {"the history", "LOCAL/ann", {{"old_password", ANN_PASSWORD}, {"new_password", ANN_PASSWORD}}, 400,
         "Your new password must be different from your last 3 passwords"},
        {"a wrong old password", "LOCAL/ann", {{"old_password", "guess"}, {"new_password", "N3w-passw0rd"}}, 401,
         "Invalid user name or password"},
        {"no old password", "LOCAL/ann", {{"new_password", "N3w-passw0rd"}}, 400, "Missing key: old_password"},
        {"no new password", "LOCAL/ann", {{"old_password", ANN_PASSWORD}}, 400, "Missing key: new_password"},
        {"a directory user", "SALES/jdoe", {{"old_password", "x"}, {"new_password", "N3w-passw0rd"}}, 403,
         "Password change is only possible for local users"},
        {"nobody", "LOCAL/nobody", {{"old_password", "x"}, {"new_password", "N3w-passw0rd"}}, 404,
         "User does not exist"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = changePassword(QString::fromUtf8(row.user), row.input);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.error, QString::fromUtf8(row.message));
        // The row with the wrong old password counts as a failed login. Releasing the lockouts
        // first means that a failed login on the next line points to a changed password and not to
        // a locked account.
        users->releaseAllLockouts();
        EXPECT_TRUE(logsIn(ANN_PASSWORD));
        // A successful change removes the expiry date, so finding the original value shows that
        // the refusal left the settings alone as well as the password.
        EXPECT_EQ(annSettings().value("password_expiry_date").toLongLong(), YEAR_2100);
    }
}

// Wrong old passwords given to ChangePassword count like failed logins, so the block cannot be
// used to guess a password without limit.
TEST_F(UserAdminBlocksIT, WrongOldPasswordsLockTheAccountUntilTheLockoutsAreReleased)
{
    const QVariantMap wrong{{"old_password", "guess"}, {"new_password", "N3w-passw0rd"}};
    const QVariantMap right{{"old_password", ANN_PASSWORD}, {"new_password", "N3w-passw0rd"}};
    // The local directory allows three failed logins; the fourth locks.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(changePassword(QStringLiteral("LOCAL/ann"), wrong).status, 401);
    // A locked account answers 401, the same status as a wrong password. Only the right password
    // can show the lock, because a wrong one would be refused either way.
    EXPECT_EQ(changePassword(QStringLiteral("LOCAL/ann"), right).status, 401) << "locked";

    const Outcome released = runBlock(QStringLiteral("ReleaseLockout"), {}, context);
    ASSERT_TRUE(released.result) << released.error.toStdString();
    // This is the very request that was refused two steps earlier. The release is all that lies
    // between, so its success shows that the lock was the reason for the refusal.
    const Outcome changed = changePassword(QStringLiteral("LOCAL/ann"), right);
    EXPECT_TRUE(changed.result) << changed.error.toStdString();
    EXPECT_TRUE(logsIn(QStringLiteral("N3w-passw0rd")));
}

TEST_F(UserAdminBlocksIT, ReleasingLockoutsUnlocksEveryUser)
{
    const QString salt = QStringLiteral("ffeeddccbbaa99887766554433221100");
    // bob has no password after SetUp, so he is given one here. The hash must be made with the
    // same salt that is stored beside it, or no login could match. The update replaces his whole
    // settings object.
    sql(QStringLiteral("UPDATE setup.shared_user SET settings = '{\"password\": \"%1\", \"salt\": \"%2\"}' "
                       "WHERE name = 'bob'")
            .arg(users->_hashPassword(QStringLiteral("Bob-secret-1"), salt), salt));
    const auto login = [this](const char* name, const QString& password) {
        QString loginName = QString::fromUtf8(name);
        return stores.userManager->validateUser(loginName, password, SOURCE);
    };
    // The results are ignored on purpose, as only the count of failures matters. Three are allowed
    // and the fourth locks, for each user separately.
    for (int i = 0; i < 4; ++i) {
        login("ann", QStringLiteral("guess"));
        login("bob", QStringLiteral("guess"));
    }
    // Both locks are confirmed with the right passwords before the release. Without this the
    // logins after it would also succeed if nothing had ever been locked.
    ASSERT_FALSE(login("ann", ANN_PASSWORD));
    ASSERT_FALSE(login("bob", QStringLiteral("Bob-secret-1")));

    ASSERT_TRUE(runBlock(QStringLiteral("ReleaseLockout"), {}, context).result);
    EXPECT_TRUE(login("ann", ANN_PASSWORD));
    EXPECT_TRUE(login("bob", QStringLiteral("Bob-secret-1")));
}

// With the option set to false a body without old_password is accepted. The same body under the
// block's default is refused with 400 and "Missing key: old_password", as the table of refused
// changes shows.
TEST_F(UserAdminBlocksIT, WithoutTheOldPasswordOnlyTheNewOneIsNeeded)
{
    const Outcome outcome =
        changePassword(QStringLiteral("LOCAL/ann"), {{"new_password", "N3w-passw0rd"}}, QVariant(false));
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    EXPECT_TRUE(logsIn(QStringLiteral("N3w-passw0rd")));
    EXPECT_FALSE(annSettings().contains("reset_password_token"));
}

TEST_F(UserAdminBlocksIT, ARemovedApiKeyNoLongerFindsItsOwner)
{
    // The key must work first, or its failure later would prove nothing. The lookup takes the
    // plain key although the table holds its hash.
    ASSERT_EQ(users->getUserByApikey(ANN_API_KEY).id(), ann);
    context.insert(QStringLiteral("caller.id"), ann);
    const Outcome removed = runBlock(QStringLiteral("RemoveAPI"), {{"user_id", "&caller.id"}}, context);
    ASSERT_TRUE(removed.result) << removed.error.toStdString();
    EXPECT_EQ(users->getUserByApikey(ANN_API_KEY).id(), 0u);
    // The session lookup accepts API keys too, so it is checked beside the store's own lookup.
    // Both answer with a user of id 0 when nobody matches.
    EXPECT_EQ(stores.userManager->getUserForSession(ANN_API_KEY, SOURCE).id(), 0u);
    EXPECT_EQ(users->getUserById(ann).name, QStringLiteral("LOCAL/ann")) << "the user stays";

    // The remaining calls are refused for two reasons: jdoe exists but belongs to a remote
    // directory, which gives 403, and id 999, given as text, belongs to nobody, which gives 404.
    context.insert(QStringLiteral("caller.id"), jdoe);
    const Outcome directoryUser = runBlock(QStringLiteral("RemoveAPI"), {{"user_id", "&caller.id"}}, context);
    EXPECT_EQ(directoryUser.status, 403);
    context.insert(QStringLiteral("caller.id"), QStringLiteral("999"));
    EXPECT_EQ(runBlock(QStringLiteral("RemoveAPI"), {{"user_id", "&caller.id"}}, context).status, 404);
}

TEST_F(UserAdminBlocksIT, TheAvailableRightsComeInTheRoleStoresOrder)
{
    const Outcome outcome = runBlock(QStringLiteral("GetAvailableUserRights"), {{"output", "rights"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    // The comparison covers the whole list including its order. The expected order is neither by
    // id, which would put audit first, nor by group, since the two Administration entries stand on
    // either side of Logs.
    EXPECT_EQ(testsupport::compactJson(context.m_variables.value("rights")),
              testsupport::compactJson(testsupport::jsonValue(R"([
                  {"id": "users", "display_name": "Users", "group_name": "Administration"},
                  {"id": "audit", "display_name": "Audit log", "group_name": "Logs"},
                  {"id": "config", "display_name": "Settings", "group_name": "Administration"}])")));
}

TEST_F(UserAdminBlocksIT, AUserIsFoundByItsLoginNameInAnEnabledDirectory)
{
    const struct
    {
        // A bare name is looked up in the local directory, so "ann" is found and "jdoe" is not.
        // "sales/jdoe" shows that the case of the directory name does not matter, and "CORP/ann"
        // that an unknown directory does not fall back to the local one.
        const char* name;
        quint64 id; // 0: not found
    } rows[] = {
        {"ann", ann}, {"LOCAL/ann", ann}, {"sales/jdoe", jdoe}, {"nobody", 0}, {"jdoe", 0}, {"CORP/ann", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The context is shared by the rows, so a user found by an earlier row would otherwise
        // still be there and spoil the check that a failed lookup writes no output.
        context.m_variables.remove(QStringLiteral("found"));
        const Outcome outcome =
            runBlock(QStringLiteral("GetUserByName"), {{"name", row.name}, {"output", "found"}}, context);
        EXPECT_EQ(outcome.result, row.id != 0);
        if (row.id == 0) {
            EXPECT_EQ(outcome.status, 404);
            EXPECT_EQ(outcome.error, QStringLiteral("User does not exist"));
            EXPECT_FALSE(context.m_variables.contains("found"));
        } else {
            EXPECT_EQ(context.m_variables.value("found").toMap(), users->getUserById(row.id).toJson());
        }
    }
    // jdoe was found in the loop above, so the enabled flag is the one thing that can turn the
    // answer into 404.
    sql(QStringLiteral("UPDATE setup.shared_directory SET enabled = 0 WHERE name = 'SALES'"));
    EXPECT_EQ(runBlock(QStringLiteral("GetUserByName"), {{"name", "SALES/jdoe"}, {"output", "found"}}, context).status,
              404)
        << "a disabled directory's users are not found";
}

TEST_F(UserAdminBlocksIT, ADirectoryIsFoundByItsNameWithoutItsSecret)
{
    UserDirectory corp;
    corp.name = QStringLiteral("CORP");
    corp.type = UserDirectoryType::Ldap;
    corp.enabled = true;
    // The bind password is an unmistakable text, so the search for it in the output further down
    // cannot hit something else by chance.
    corp.settings = {{"servers", QVariantList{testsupport::ldapServerEntry(389)}},
                     {"user", "cn=reader,dc=corp"},
                     {"password", "bind-secret"},
                     {"user_base_dn", "dc=corp"},
                     {"group_base_dn", "dc=corp"}};
    QString error;
    const quint64 id = directories->addDirectory(corp, error);
    ASSERT_NE(id, 0u) << error.toStdString();

    // The directory was added as CORP and is asked for in lower case, so this also shows that the
    // lookup ignores case. The answer still carries the stored spelling.
    context.insert(QStringLiteral("wanted"), QStringLiteral("corp"));
    const Outcome outcome =
        runBlock(QStringLiteral("GetUserDirectoryByName"), {{"name", "&wanted"}, {"output", "directory"}}, context);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    const QVariantMap directory = context.m_variables.value("directory").toMap();
    EXPECT_EQ(directory.value("id").toULongLong(), id);
    EXPECT_EQ(directory.value("name"), QStringLiteral("CORP"));
    // Searching the whole serialised answer finds the secret under whatever key or depth it might
    // appear, which a check of one key would not.
    EXPECT_FALSE(testsupport::compactJson(directory).contains("bind-secret"));

    const Outcome missing =
        runBlock(QStringLiteral("GetUserDirectoryByName"), {{"name", "EAST"}, {"output", "directory"}}, context);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, QStringLiteral("User directory does not exist"));
}

TEST_F(UserAdminBlocksIT, ADirectoryMovesWithinTheOrderOnly)
{
    // The first start's two directories (SALES came in behind the store's
    // back and is not in the order) and a third one.
    UserDirectory east;
    east.name = QStringLiteral("EAST");
    east.type = UserDirectoryType::Local;
    east.enabled = true;
    QString error;
    const quint64 c = directories->addDirectory(east, error);
    ASSERT_NE(c, 0u) << error.toStdString();
    const QList<quint64> order = directories->getUserDirectoryOrder();
    // Three entries means that SALES is not counted. The positions of a, b and c in the rows below
    // rest on this, hence the assertion.
    ASSERT_EQ(order.size(), 3);
    const quint64 a = order[0];
    const quint64 b = order[1];
    ASSERT_EQ(order[2], c);

    const struct
    {
        // The offset is relative to the directory's present position. With c at index 2, +1 gives
        // 3 and -3 gives -1, both outside 0 to 2, while -2 gives 0 and moves it to the front. The
        // offset 4294967297 is 2^32 + 1 and would become a harmless 1 if it were cut to 32 bits.
        // The rows build on each other: the last one starts from c, a, b and moves c from 0 to 1.
        const char* name;
        QVariant id;
        QVariant offset;
        int status; // 0: moved
        QList<quint64> after;
    } rows[] = {
        {"past the end", c, 1, 400, {a, b, c}},
        {"before the start", c, -3, 400, {a, b, c}},
        {"far past the end", a, 4294967297.0, 400, {a, b, c}},
        {"a directory not in the order", QStringLiteral("999"), -1, 404, {a, b, c}},
        {"no number", QStringLiteral("one"), -1, 404, {a, b, c}},
        {"nowhere", c, 0, 0, {a, b, c}},
        {"to the front", c, -2, 0, {c, a, b}},
        {"back by one, the id as text", QString::number(c), 1, 0, {a, c, b}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        context.insert(QStringLiteral("id"), row.id);
        context.insert(QStringLiteral("offset"), row.offset);
        const Outcome outcome =
            runBlock(QStringLiteral("ReorderUserDirectories"), {{"id", "&id"}, {"offset", "&offset"}}, context);
        EXPECT_EQ(outcome.result, row.status == 0);
        EXPECT_EQ(outcome.status, row.status);
        if (row.status == 400) {
            EXPECT_EQ(outcome.error, QStringLiteral("Invalid position"));
        }
        // The order is compared after refused moves as well, so a request that is turned down must
        // not have shifted anything.
        EXPECT_EQ(directories->getUserDirectoryOrder(), row.after);
    }
}

// The checks a user entity route runs after the session check, as a
// definition chains them: the caller's id and rights come from the flat
// keys the session check leaves.
TEST_F(UserAdminBlocksIT, TheUserChecksTakeTheCallerTheSessionCheckLeaves)
{
    tesk::workflow::WorkflowBlockRegistry registry;
    // The pool must be initialised and registered before the first run. It is local to this test,
    // so the runs have to finish before the test returns.
    tesk::workflow::EvaluationPool pool{1};
    pool.init();
    services.add<tesk::workflow::EvaluationPool>(&pool);
    context.m_blockRegistry = &registry;
    context.m_loader = std::make_shared<tesk::workflow::WorkflowConfigurationLoader>();
    // Each block has just a default transition, so a block that fails ends the run there. The key
    // "done" is written by the last block and is therefore set only if all four checks before it
    // passed.
    const QVariantMap definition = workflowtest::json(R"({"triggers": {}, "blocks": {
        "start": {"type": "ValidateSession", "transition": {"default": "rights"}},
        "rights": {"type": "ValidateUserMgmtRights",
                   "options": {"rights": "&user.rights", "user_id": "&user.id", "target_id": "&target",
                               "access": "&access"},
                   "transition": {"default": "find"}},
        "find": {"type": "GetUserByName", "options": {"name": "&name", "output": "found"},
                 "transition": {"default": "ui"}},
        "ui": {"type": "CheckUserUISetting", "options": {"input": "&ui"}, "transition": {"default": "done"}},
        "done": {"type": "SetInContext", "options": {"name": "done", "value": true}, "transition": {}}}})")
                                         .toVariantMap();
    const QVariantMap ui{{"theme", "dark"}};
    const struct
    {
        // The status tells which block stopped the run: 401 the session check, 403 the rights, 404
        // the user lookup and 400 the UI settings. The first two rows differ in the access word
        // alone, so that word is what bob is refused for.
        const char* name;
        QString key;
        QVariant target;
        const char* access;
        const char* wanted;
        QVariantMap ui;
        int status; // 0: the run got through
    } rows[] = {
        {"a reader reads another user", BOB_API_KEY, ann, "read", "LOCAL/ann", ui, 0},
        {"a reader may not write", BOB_API_KEY, ann, "write", "LOCAL/ann", ui, 403},
        {"an administrator writes", ANN_API_KEY, QString::number(jdoe), "write", "SALES/jdoe", ui, 0},
        {"no caller", QString(), ann, "read", "LOCAL/ann", ui, 401},
        {"no such user", ANN_API_KEY, ann, "read", "LOCAL/nobody", ui, 404},
        {"empty UI settings", ANN_API_KEY, ann, "write", "LOCAL/ann", {}, 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The variables are replaced as a whole for each row. Otherwise the caller, the found
        // user, "done" or the error code of one run would still be there in the next.
        context.m_variables = {{"source", SOURCE}, {"rest.method", "GET"}, {"rest.url", "/admin/user"},
                               {"target", row.target}, {"access", row.access}, {"name", row.wanted},
                               {"ui", row.ui}};
        // An empty key means that no header is set at all, which is the case of a caller who has
        // not logged in.
        if (!row.key.isEmpty())
            context.insert(QStringLiteral("rest.header.apikey"), row.key);
        tesk::workflow::BaseWorkflow(definition, context).run();
        EXPECT_EQ(context.m_variables.value("done").toBool(), row.status == 0);
        // A run without an error leaves the key unset, and an unset QVariant converts to 0, so the
        // same comparison serves both outcomes.
        EXPECT_EQ(context.m_variables.value("_errorCode").toInt(), row.status);
        if (row.status == 0) {
            EXPECT_EQ(context.m_variables.value("found").toMap().value("id").toULongLong(),
                      users->getUserIdByName(QString::fromUtf8(row.wanted)));
        }
    }
    // The loop uses expectations that do not return from the test, so this line is reached even
    // when a row has failed.
    pool.deinit();
}

// The block takes the rights, the ids and the access word from its options, so these cases need
// neither the fixture nor a database.
TEST(UserMgmtRightsTest, TheUsersRightDecidesAndSelfonlyCoversTheCallersOwnRecord)
{
    const struct
    {
        // The caller has id 7 in each row. With selfonly the targets 7 and "7" pass, 8 is refused,
        // and so is a missing target, since nothing then shows that the record is the caller's
        // own. The last two rows ask for a word that the rights do contain and are still refused,
        // so a plain search of the list would not be enough.
        const char* name;
        const char* rights;
        const char* access;
        QVariant target; // invalid: no target
        bool passes;
    } rows[] = {
        {"read with read", R"({"users": ["read"]})", "read", {}, true},
        {"write with read", R"({"users": ["read"]})", "write", {}, false},
        {"write with write", R"({"users": ["read", "write"]})", "write", 9, true},
        {"another right", R"({"audit": ["read", "write"]})", "read", {}, false},
        {"no rights", R"({})", "read", {}, false},
        {"selfonly, own id", R"({"users": ["selfonly"]})", "write", 7, true},
        {"selfonly, own id as text", R"({"users": ["selfonly"]})", "read", QStringLiteral("7"), true},
        {"selfonly, another id", R"({"users": ["selfonly"]})", "read", 8, false},
        {"selfonly, no target", R"({"users": ["selfonly"]})", "read", {}, false},
        {"an access word the right holds but no check asks", R"({"users": ["selfonly"]})", "selfonly", {}, false},
        {"anyone is no access word", R"({"users": ["anyone"]})", "anyone", 7, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tesk::workflow::WorkflowContext context;
        context.insert(QStringLiteral("user.rights"), testsupport::jsonMap(row.rights));
        context.insert(QStringLiteral("user.id"), quint64(7));
        QVariantMap options{{"rights", "&user.rights"}, {"user_id", "&user.id"}, {"access", row.access}};
        // For rows without a target the option is left out entirely instead of being passed with
        // an empty value.
        if (row.target.isValid()) {
            context.insert(QStringLiteral("target"), row.target);
            options.insert(QStringLiteral("target_id"), QStringLiteral("&target"));
        }
        const Outcome outcome = runBlock(QStringLiteral("ValidateUserMgmtRights"), options, context);
        EXPECT_EQ(outcome.result, row.passes);
        if (!row.passes) {
            EXPECT_EQ(outcome.status, 403);
            EXPECT_EQ(outcome.error, QStringLiteral("Permission denied"));
        }
    }
}

TEST(UserUISettingTest, UISettingsMustBeANonEmptyObject)
{
    const struct
    {
        // Everything but a filled object is refused with the same answer, including a text that
        // would parse as a filled object and a list that contains one. The word EMPTY thus also
        // stands for input of the wrong type.
        const char* name;
        QVariant input;
        bool passes;
    } rows[] = {
        {"an object", testsupport::jsonValue(R"({"theme": "dark"})"), true},
        {"an empty object", QVariantMap(), false},
        {"a text", QStringLiteral("{\"theme\": \"dark\"}"), false},
        {"a list", testsupport::jsonValue(R"([{"theme": "dark"}])"), false},
        {"a number", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tesk::workflow::WorkflowContext context;
        context.insert(QStringLiteral("body"), row.input);
        const Outcome outcome = runBlock(QStringLiteral("CheckUserUISetting"), {{"input", "&body"}}, context);
        EXPECT_EQ(outcome.result, row.passes);
        if (!row.passes) {
            EXPECT_EQ(outcome.status, 400);
            EXPECT_EQ(outcome.error, QStringLiteral("EMPTY"));
        }
    }
}

// UserAdminBlocksIT with the LDAP directory ACME on the test slapd.
class UserDirectoryBlocksLdapIT : public UserAdminBlocksIT
{
protected:
    void SetUp() override
    {
        // This check comes before the base class's SetUp, so without the LDAP server the test ends
        // before any store is started.
        ASSERT_TRUE(testsupport::ldapServers()) << "the LDAP test server did not start";
        UserAdminBlocksIT::SetUp();
        UserDirectory acme;
        acme.name = QStringLiteral("ACME");
        acme.type = UserDirectoryType::Ldap;
        acme.enabled = true;
        // The fixture's reader account binds to the server, and the schema is borrowed from the
        // standard test request so that both describe the same server layout.
        acme.settings = {{"servers", QVariantList{testsupport::ldapFixtureServerEntry()}},
                         {"user", testsupport::LDAP_READER},
                         {"password", testsupport::LDAP_READER_PASSWORD},
                         {"user_base_dn", testsupport::LDAP_PEOPLE},
                         {"group_base_dn", testsupport::LDAP_GROUPS},
                         {"schema", testsupport::ldapDirectoryRequest({}).value("schema")}};
        QString error;
        acmeId = directories->addDirectory(acme, error);
        ASSERT_NE(acmeId, 0u) << error.toStdString();
    }

    // Runs the test block on a request. The old output is removed first, so what stands in
    // "tested" afterwards comes from this call and not from an earlier one.
    Outcome test(const QVariantMap& request)
    {
        context.m_variables.remove(QStringLiteral("tested"));
        context.insert(QStringLiteral("body"), request);
        return runBlock(QStringLiteral("TestRemoteUserDirectory"), {{"input", "&body"}, {"output", "tested"}},
                        context);
    }

    // Works like test() above but for the account search. The removal matters most for failed
    // searches, whose callers check that no "account" was written.
    Outcome find(const QVariantMap& request)
    {
        context.m_variables.remove(QStringLiteral("account"));
        context.insert(QStringLiteral("body"), request);
        return runBlock(QStringLiteral("FindRemoteUser"), {{"input", "&body"}, {"output", "account"}}, context);
    }

    quint64 acmeId = 0;
};

TEST_F(UserDirectoryBlocksLdapIT, ADirectoryThatPassesItsTestComesBackNormalised)
{
    const QVariantMap request = testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry()});
    const Outcome outcome = test(request);
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    const QVariant tested = context.m_variables.value("tested");
    // The expected value is the same request put through the directory's own parsing and
    // serialising, so the test follows changes of that format. The check for the password below is
    // separate because this comparison alone would not notice it on both sides.
    EXPECT_EQ(tested.toMap(), UserDirectory::ldapDirectoryFromJson(request).toJson());
    EXPECT_EQ(tested.toMap().value("name"), QStringLiteral("ACME"));
    EXPECT_FALSE(testsupport::compactJson(tested).contains(testsupport::LDAP_READER_PASSWORD.toUtf8()));
}

TEST_F(UserDirectoryBlocksLdapIT, AFailedTestLeavesItsCodeAndDetailsForTheAnswer)
{
    // The request is complete and names a working server, so the missing type is the one thing
    // that can make it fail.
    QVariantMap noType = testsupport::ldapDirectoryRequest({testsupport::ldapFixtureServerEntry()});
    noType.remove("type");
    const struct
    {
        // The server list in the answer keeps the order of the request: the first server works and
        // has an empty error, the second carries the reason. One unreachable server is enough to
        // fail the whole test.
        const char* name;
        QVariantMap request;
        const char* expected;
    } rows[] = {
        {"no type", noType, R"({"code": "MISSING"})"},
        {"an unreachable second server",
         testsupport::ldapDirectoryRequest(
             {testsupport::ldapFixtureServerEntry(), testsupport::ldapClosedServerEntry()}),
         R"({"code": "CONNECTION_ERROR_WITH_DETAIL",
             "servers": [{"error": ""}, {"error": "Server unreachable"}],
             "err": "Connection towards remote user directory has failed"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = test(row.request);
        EXPECT_FALSE(outcome.result);
        // The block fails without setting a status. The reason is in the output instead, so unlike
        // most blocks here it writes its output on failure too.
        EXPECT_EQ(outcome.status, 0) << "the definition answers with the map";
        EXPECT_EQ(testsupport::compactJson(context.m_variables.value("tested")),
                  testsupport::compactJson(testsupport::jsonMap(row.expected)));
    }
}

TEST_F(UserDirectoryBlocksLdapIT, ARemoteAccountIsFoundOrTheSearchSaysWhyNot)
{
    // The group flag selects what is searched for: alice is found as a person with false, and
    // admins as a group with true.
    ASSERT_TRUE(find({{"directory_id", acmeId}, {"name", "alice"}, {"group", false}}).result);
    EXPECT_EQ(context.m_variables.value("account").toMap().value("dn"),
              QString(QStringLiteral("uid=alice,") + testsupport::LDAP_PEOPLE));
    ASSERT_TRUE(find({{"directory_id", acmeId}, {"name", "admins"}, {"group", true}}).result);
    EXPECT_EQ(context.m_variables.value("account").toMap().value("group"), true);

    // This directory differs from ACME mainly in its closed server. Adding it must succeed, so
    // storing a directory may not depend on reaching its server; the failure is expected later, in
    // the search.
    UserDirectory down;
    down.name = QStringLiteral("DOWN");
    down.type = UserDirectoryType::Ldap;
    down.enabled = true;
    down.settings = {{"servers", QVariantList{testsupport::ldapClosedServerEntry()}},
                     {"user", testsupport::LDAP_READER},
                     {"password", testsupport::LDAP_READER_PASSWORD},
                     {"user_base_dn", testsupport::LDAP_PEOPLE},
                     {"group_base_dn", testsupport::LDAP_GROUPS}};
    QString error;
    const quint64 downId = directories->addDirectory(down, error);
    ASSERT_NE(downId, 0u) << error.toStdString();

    const struct
    {
        // Only an account that the search did not find gives 404. A request without the group
        // flag, a local directory (id 1) and an unreachable server each give 400 with their own
        // message, so a failed search is not mistaken for a missing account.
        const char* name;
        QVariantMap request;
        int status;
        const char* message;
    } rows[] = {
        {"no such account", {{"directory_id", acmeId}, {"name", "nobody"}, {"group", false}}, 404,
         "Remote account not found"},
        {"a refused search", {{"directory_id", acmeId}, {"name", "alice"}}, 400, "MISSING"},
        {"a local directory", {{"directory_id", 1}, {"name", "alice"}, {"group", false}}, 400, "INVALID"},
        {"an unreachable server", {{"directory_id", downId}, {"name", "alice"}, {"group", false}}, 400,
         "Server unreachable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = find(row.request);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.error, QString::fromUtf8(row.message));
        EXPECT_FALSE(context.m_variables.contains("account"));
    }
}

} // namespace

}  // namespace useradminblocks_it
