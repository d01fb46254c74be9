/*
 * Integration tests that run the user store against a PostgreSQL cluster and check both what its
 * methods answer and what ends up in the setup.shared_user rows. The fixture empties the tables,
 * starts a core on them and then adds more directories and roles by SQL, so the ids the tests use
 * follow from insertion order. A test often writes a row with raw SQL and reads it through the
 * feature, or calls the feature and reads the row back with SQL. Numbered log messages are checked
 * beside the results, because several failing steps give the same return value and differ only in
 * what they log.
 */
#include "users/userfeature.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/hashutils.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/ssotestbodies.h"
#include "users/unsecureuserfeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeaturetestaccess.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace userstore_it {

using tesk::rest::EntityState;
using tesk::rest::User;
using tesk::rest::UserDirectoryType;
using tesk::rest::UserFeature;

namespace {

const QString EMAIL = QStringLiteral("admin@example.test");
const QString KEY = QStringLiteral("0123456789abcdef0123456789abcdef0123");
const QString OTHER_KEY = QStringLiteral("fedcba9876543210fedcba9876543210fedc");
// Eight characters, so it is too short for the policies of 20 and 12 characters that the create
// and change tests store, and accepted where no policy is set.
const QString PASSWORD = QStringLiteral("Right-1!");

// The lower-case hex SHA-256 of the key's UTF-8 bytes, 64 characters long. It is computed with Qt
// directly, so the stored column is compared with an independent value and not with the output of
// tesk::hashString.
QString digest(const QString& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Text that is not a JSON object gives an empty map, so a broken column shows up as a failed
// comparison in the test.
QVariantMap jsonOf(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
}

// A new database on the test cluster for every test. The first start makes
// the directories LOCAL (1) and SYSTEM (2), the roles admin (1) and
// operators (2) and the first-start account (user 1); the fixture adds the
// directories Sales (3, LDAP), Corp (4, OpenID Connect), Ldap1 (5, LDAP),
// Sso (6, SAML) and the roles viewer (3) and editor (4). The registry holds
// a schema configuration whose "policy" page has the fields "rule" and
// "workflow".
class UserStoreIT : public testsupport::DbpgSuite<UserStoreIT>
{
public:
    static constexpr const char* database = "userstore_it";
    static constexpr const char* instance = "userstore-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, before a null manager reaches
        // the store and the registry. TearDown still runs, and its stop() then only resets empty
        // pointers.
        ASSERT_NE(manager, nullptr);
        // This has to come before start(): the first-start account and the built-in directories
        // and roles are expected with ids counted from 1, which needs empty tables and restarted
        // sequences.
        sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                           "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
        start();
        // Runs after start(), which has by then used ids 1 and 2 in both tables, so Sales becomes
        // directory 3 and viewer becomes role 3. The editor's rights are listed with "write"
        // before "fetch" on purpose: the rights test tells a merged list, which comes back sorted,
        // from a list passed on as stored.
        sql(QStringLiteral(
            "INSERT INTO setup.shared_directory (name, type) VALUES ('Sales', 'LDAP'), "
            "('Corp', 'OpenID Connect (OIDC)'), ('Ldap1', 'LDAP'), "
            "('Sso', 'Security Assertion Markup Language (SAML)');"
            "INSERT INTO setup.shared_role (name, display_name, rights) VALUES "
            "('viewer', 'V', '{\"scan\": [\"fetch\"], \"rule\": [\"fetch\"]}'), "
            "('editor', 'E', '{\"rule\": [\"write\", \"fetch\"], \"scan\": [\"write\", \"fetch\"], "
            "\"workflow\": [\"write\"]}')"));
    }

    void TearDown() override { stop(); }

    // A core's start on the database as it is, with the given user store.
    void start(std::function<UserFeature*(tesk::ServiceRegistry*)> makeUsers = {})
    {
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        tesk::rest::registerEntityFeatureTypes(*store);
        registry = std::make_unique<tesk::ServiceRegistry>();
        // The features below are built from this registry, so the store, the database manager and
        // the schema configuration are entered first.
        registry->add(store.get());
        registry->add(manager);
        registry->add(&policy.store);
        // Without a factory the plain UserFeature is made. The fixture keeps a bare pointer that
        // it does not delete, and each start() replaces it.
        users = makeUsers ? makeUsers(registry.get()) : new UserFeature(registry.get(), EMAIL);
        // Lowers the cost of password hashing for the tests. With this setting a new hash begins
        // with "pbkdf2-sha256$1000$", which the test on fewer iterations depends on.
        tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*users);
        store->setFeatures(
            {{qMetaTypeId<tesk::rest::UserDirectoryFeature*>(),
              new tesk::rest::UserDirectoryFeature(registry.get(), keyFolder.path())},
             {qMetaTypeId<tesk::rest::RoleFeature*>(),
              new tesk::rest::RoleFeature(registry.get(), testsupport::ssoRoleSetup())},
             {qMetaTypeId<UserFeature*>(), users}});
    }

    // The store goes first, because the features handed to it were built with the registry's
    // address. Left to the destructor, the members would go in the opposite order, registry before
    // store. Calling it twice does no harm, since resetting an empty pointer does nothing.
    void stop()
    {
        store.reset();
        registry.reset();
    }

    tesk::rest::BaseConfig* baseConfig() const { return tesk::rest::ConfigDbTestAccess::baseConfig(*store); }

    // Callers read a single value from it, so queries over several rows fold them into one text
    // with string_agg.
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Stores a user row as it is, roles given as "3,4"; its id.
    static quint64 addRow(const QString& name, int directory, const QString& roles, int state = 1,
                          const QString& display = QString(), const QString& settings = QStringLiteral("{}"))
    {
        // Both inserts are one statement, so the new user_id can feed the role rows. Roles "3,4"
        // give two rows, and an empty text gives none; the id still comes back then, because the
        // last SELECT reads from u and not from r. The first arg() call fills %1 and %2, the
        // single ones %3 and %4, the last %5 and %6, so their order matters. Values go between
        // single quotes as they are and must not contain one.
        return sql(QStringLiteral("WITH u AS (INSERT INTO setup.shared_user (name, display_name, directory_id, "
                                  "active, settings) VALUES ('%1', '%2', %3, %4, '%5') RETURNING user_id), "
                                  "r AS (INSERT INTO setup.shared_user_role SELECT u.user_id, x::integer FROM u, "
                                  "unnest(string_to_array('%6', ',')) x WHERE x <> '') SELECT user_id FROM u")
                       .arg(name, display)
                       .arg(directory)
                       .arg(state)
                       .arg(settings, roles))
            .toULongLong();
    }

    // The name is placed in the SELECT as an SQL expression, so callers also pass the system
    // column xmin or a concatenation such as active || ':' || api_key.
    static QString column(const QString& name, quint64 id)
    {
        return sql(QStringLiteral("SELECT %1 FROM setup.shared_user WHERE user_id = %2").arg(name).arg(id));
    }

    // A local account's REST body.
    static QVariantMap localBody(const QString& name, const QVariantMap& extra = {})
    {
        QVariantMap body{{"name", name}, {"display_name", name.toUpper()}, {"directory_id", 1},
                         {"roles", QStringList{"3"}}, {"password", PASSWORD}, {"email", QString(name + QStringLiteral("@example.test"))}};
        // Inserted last, so an extra entry replaces the default of the same key: {"directory_id",
        // 4} moves the same body to the Corp directory and leaves the rest alone.
        body.insert(extra);
        return body;
    }

    // A directory user not yet stored, hence id 0. The "phone" entry is there to be dropped: the
    // caching test expects only "dn" and "group" in the stored settings.
    static User remoteUser(const QString& name, quint64 directory, const QString& dn, const QStringList& roles)
    {
        return User::createUserBase(name, name, roles, {}, {{"dn", dn}, {"group", false}, {"phone", "1"}}, 0,
                                    directory, UserDirectoryType::Ldap, EntityState::Normal);
    }

    // Lives as long as the fixture, so a second start() within one test gets the same key folder
    // as the first.
    QTemporaryDir keyFolder;
    // Declared before the store and the registry and therefore destroyed after them; the registry
    // holds the address of its store member.
    testsupport::PolicyStore policy;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::ServiceRegistry> registry;
    // Valid from start() to the next stop(). A test that restarts the core must read it again and
    // not keep a copy.
    UserFeature* users = nullptr;
};

// Hides the user table while it lives.
struct HiddenUsers : testsupport::ScopedSql
{
    // Renaming makes statements on setup.shared_user fail while the rows stay as they are, so a
    // test can provoke a database error and afterwards look at the same accounts. Reads through
    // column() or the feature belong outside that scope unless their failure is what is tested.
    explicit HiddenUsers(const QVariantMap& setup)
        : ScopedSql(setup, QStringLiteral("ALTER TABLE setup.shared_user RENAME TO shared_user_hidden"),
                    QStringLiteral("ALTER TABLE setup.shared_user_hidden RENAME TO shared_user"))
    {
    }
};

TEST_F(UserStoreIT, TheConfigurationStoreServesUsersThroughTheUserStore)
{
    // Compares addresses: the store has to hand out the very object given to setFeatures, not
    // another instance on the same table.
    EXPECT_EQ(store->selectConfigFeature(tesk::rest::USER), users);
}

TEST_F(UserStoreIT, AFirstStartStoresTheSessionSettingsAndTheWizardAccountOnce)
{
    EXPECT_EQ(baseConfig()->fetch(QStringLiteral("/admin/config/session")),
              QStringLiteral("{ \"allowCrossIpSessions\": false, \"allowDuplicateSession\": true, "
                             "\"sessionTimeout\": 300000, \"absoluteSessionTimeout\": 0 }"));
    // Puts the whole account in one line, fields separated by blanks and in a fixed order. The
    // text serves twice: it is split into fields here and compared as a whole after the second
    // start.
    const QString account = QStringLiteral(
        "SELECT string_agg(user_id || ' ' || name || ' ' || display_name || ' ' || active || ' ' || directory_id "
        "|| ' ' || api_key || ' ' || settings, ';') FROM setup.shared_user");
    const QString before = sql(account);
    const QStringList fields = before.split(QLatin1Char(' '));
    // Guards the access to fields[5] below. The count is a lower bound, because the settings come
    // last and their JSON may contain blanks that split it further.
    ASSERT_GE(fields.size(), 7) << before.toStdString();
    EXPECT_EQ(fields.mid(0, 5).join(QLatin1Char(' ')), QStringLiteral("1 cvwelcomewizard Administrator 1 1"));
    // The API key column holds 64 hex digits, the form digest() gives. The pattern is anchored at
    // both ends, since match() would otherwise accept a longer text that merely contains such a
    // run.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{64}\\z")).match(fields[5]).hasMatch()) << before.toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(role_id::text, ',') FROM setup.shared_user_role")),
              QStringLiteral("1"));

    const User wizard = users->getUserById(1);
    EXPECT_EQ(wizard.name, QStringLiteral("LOCAL/cvwelcomewizard"));
    EXPECT_EQ(wizard.settings.value("email"), EMAIL);
    // The account does have a key digest in its row, as checked above, but the record built from
    // that row must not carry it.
    EXPECT_FALSE(wizard.settings.contains("api_key"));
    EXPECT_TRUE(wizard.settings.value("password").toString().startsWith(QLatin1String("pbkdf2-sha256$")));
    EXPECT_EQ(wizard.settings.value("salt").toString().size(), 32);
    tesk::rest::UserDirectory local;
    // validateUser takes the directory as well as the user, so the LOCAL directory is loaded
    // through its own feature first.
    ASSERT_TRUE(qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY))
                    ->getDirectoryById(local, 1));
    // The generated password must not be any value that is known from the setup: the account's
    // name, its display name, the configured address or the password the tests use.
    for (const QString& guess : {QStringLiteral("cvwelcomewizard"), QStringLiteral("Administrator"), EMAIL, PASSWORD})
        EXPECT_FALSE(users->validateUser(wizard, local, guess, QStringLiteral("127.0.0.1"))) << guess.toStdString();

    stop();
    start();
    // The text includes the key digest, the salt and the password hash, so a second start that
    // renewed any of these would show here, as would a second account.
    EXPECT_EQ(sql(account), before);
}

TEST_F(UserStoreIT, RecordsCarryComposedNamesAndResolveAcrossDirectories)
{
    // Each row stands for one naming case: the same name in two LDAP directories, a directory user
    // whose stored name differs from the display name, an account without roles, and one in state
    // 3, the state cacheUser() gives.
    const quint64 ann = addRow("ann", 1, "3,4", 1, "Ann", R"({"email": "ann@example.test"})");
    const quint64 salesJdoe = addRow("jdoe", 3, "3");
    const quint64 ldapJdoe = addRow("jdoe", 5, "");
    const quint64 jane = addRow("a1b2", 4, "3", 1, "Jane");
    const quint64 bob = addRow("bob", 3, "3", 3);
    // Fills the api_key column and, separately, a settings entry that happens to have the same
    // name. The record must show the entry from the settings and not the digest from the column.
    sql(QStringLiteral("UPDATE setup.shared_user SET api_key = '%1', settings = '{\"api_key\": \"inside\"}' "
                       "WHERE user_id = %2")
            .arg(digest(KEY))
            .arg(salesJdoe));

    struct Case
    {
        const char* name;
        quint64 id;
        QString composed;
    };
    // The directory prefix is matched without regard to case, the user name with it. A bare name
    // held in two directories resolves to nobody, as does a name with two slashes. Corp/Jane shows
    // that the composed name may use the display name while the lookup goes by the stored name:
    // "corp/a1b2" finds her, "corp/Jane" does not.
    const QList<Case> cases = {
        {"ann", ann, "LOCAL/ann"},
        {"local/ann", ann, "LOCAL/ann"},
        {"jdoe", 0, {}},
        {"sales/jdoe", salesJdoe, "Sales/jdoe"},
        {"SALES/jdoe", salesJdoe, "Sales/jdoe"},
        {"ldap1/jdoe", ldapJdoe, "Ldap1/jdoe"},
        {"Sales/JDOE", 0, {}},
        {"corp/a1b2", jane, "Corp/Jane"},
        {"corp/Jane", 0, {}},
        {"sales/bob", bob, "Sales/bob"},
        {"a/b/jdoe", 0, {}},
        {"nobody", 0, {}},
    };
    // The id lookup and the record lookup must agree; a miss is id 0 and an empty name in both.
    for (const Case& c : cases) {
        EXPECT_EQ(users->getUserIdByName(c.name), c.id) << c.name;
        const User user = users->getUserByName(c.name);
        EXPECT_EQ(user.id(), c.id) << c.name;
        EXPECT_EQ(user.name, c.composed) << c.name;
    }

    const User jdoe = users->getUserById(salesJdoe);
    EXPECT_EQ(jdoe.directoryType, UserDirectoryType::Ldap);
    EXPECT_EQ(jdoe.settings.value("api_key"), QStringLiteral("inside")) << "the stored digest is never shown";
    // An account without role rows answers one empty role, not an empty list. Code that loops over
    // the roles has to expect that entry.
    EXPECT_EQ(users->getUserById(ldapJdoe).roles, QStringList{QString()});
    EXPECT_EQ(users->getUserById(ann).roles, (QStringList{"3", "4"}));
    EXPECT_EQ(users->getUserById(ann).settings, (QVariantMap{{"email", "ann@example.test"}}));
    EXPECT_EQ(users->getUserByApikey(KEY).id(), salesJdoe);
    // Where getUserByName("jdoe") refuses to choose between two directories, this call returns
    // both accounts.
    EXPECT_EQ(users->getUsersByName("jdoe").size(), 2);

    const auto ids = [](const QList<User>& list) {
        QList<quint64> out;
        for (const User& user : list)
            out.append(user.id());
        return out;
    };
    // The cached account bob, state 3, is left out here but is present in the base list and in the
    // list by directory.
    EXPECT_EQ(ids(users->getUsers()), (QList<quint64>{1, ann, salesJdoe, ldapJdoe, jane}));
    EXPECT_EQ(ids(users->getUsersBase()), (QList<quint64>{1, ann, salesJdoe, ldapJdoe, jane, bob}));
    EXPECT_EQ(ids(users->getUsersByDirectoryId(3)), (QList<quint64>{salesJdoe, bob}));
    // The list starts with one default record of id 0 to show that the call appends to what it is
    // given and does not clear it.
    QList<User> holders{User()};
    users->getUserListForRoleId(4, holders);
    EXPECT_EQ(ids(holders), (QList<quint64>{0, ann}));

    // An id without a row gives an empty map from getEntity and a record with id 0 from
    // getUserById. The latter must hold for 65537 too, whose low 16 bits are the id of the
    // first-start account.
    EXPECT_EQ(users->getEntity(tesk::rest::USER, 99), QVariantMap());
    EXPECT_EQ(users->getUserById(65537).id(), 0u);
    EXPECT_EQ(users->getEntity(tesk::rest::USER, ann), users->getUserById(ann).toJson());
    EXPECT_FALSE(users->getEntity(tesk::rest::USER, ann).isEmpty());
    // The same five accounts as getUsers(), again without the cached one.
    EXPECT_EQ(users->getEntities(tesk::rest::USER).size(), 5);
    // The user store answers for the USER type only; a request for another type throws before any
    // result is given.
    EXPECT_EQ(testsupport::thrownMessage([&] { users->getEntity(tesk::rest::ROLE, ann); }, 0),
              QStringLiteral("Invalid entity type requested"));
}

TEST_F(UserStoreIT, RightsAreTheUnionOfTheRolesNarrowedWhileTheManagementAccountExists)
{
    const quint64 ann = addRow("ann", 1, "3,4");
    const QStringList fetch{"fetch"};
    const QStringList fetchWrite{"fetch", "write"};
    // Role 3 gives "fetch" on rule and scan; role 4 gives "write" and "fetch" on both and "write"
    // on workflow. The union names each right once, in sorted order.
    EXPECT_EQ(users->getUserById(ann).rights,
              (tesk::rest::Rights{{"rule", fetchWrite}, {"scan", fetchWrite}, {"workflow", {"write"}}}));

    // The row alone is enough to change other users' rights, with no restart. For ann, rule falls
    // from fetch and write to fetch, workflow keeps its key with an empty list, and scan is not
    // touched.
    const quint64 management = addRow("management", 2, "4");
    EXPECT_EQ(users->getUserById(ann).rights,
              (tesk::rest::Rights{{"rule", fetch}, {"scan", fetchWrite}, {"workflow", {}}}));
    // The management account itself is not narrowed, and its lists keep the order in which the
    // role stores them, "write" first.
    EXPECT_EQ(users->getUserById(management).rights,
              (tesk::rest::Rights{{"rule", {"write", "fetch"}}, {"scan", {"write", "fetch"}}, {"workflow", {"write"}}}));
}

TEST_F(UserStoreIT, SettingsThatAreNotJsonReadEmptyAndRefuseTheLogin)
{
    // The account must still load with its id, so that it can be listed and repaired; only its
    // settings are empty, which leaves no salt or hash to check a password against.
    const quint64 id = addRow("broken", 1, "3", 1, "B", "not json");
    const User user = users->getUserById(id);
    EXPECT_EQ(user.id(), id);
    EXPECT_TRUE(user.settings.isEmpty());
    testsupport::LogCapture log;
    EXPECT_FALSE(users->validateUser(user, {}, PASSWORD, QStringLiteral("127.0.0.1")));
    EXPECT_EQ(log.countId(1861), 1);
}

TEST_F(UserStoreIT, AddingAUserHashesItsPasswordUnderAFreshSaltAndSeedsTheHistory)
{
    struct Case
    {
        const char* name;
        QVariantMap extra;
        bool history;
    };
    // The history is started only when the settings carry an "old_passwords" entry, even an empty
    // one. A salt that comes with the settings is replaced by a fresh one.
    const QList<Case> cases = {
        {"plain", {}, false},
        {"with a history", {{"old_passwords", QVariantList{}}}, true},
        {"with a salt of its own", {{"salt", "0123456789abcdef0123456789abcdef"}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        QVariantMap settings{{"password", PASSWORD}, {"email", "x@example.test"}};
        settings.insert(c.extra);
        // The names run u1, u2, u3, so no case meets the account of the one before.
        const User user = User::createUserBase(QStringLiteral("u%1").arg(++n), "U", {"3"}, {}, settings, 0, 1,
                                               UserDirectoryType::Local, EntityState::Normal);
        QString error;
        // Called directly because createUser() refuses a body that has a salt or a history, as the
        // test on creating users shows.
        const quint64 id = users->_addUser(user, error);
        ASSERT_NE(id, 0u) << c.name << " " << error.toStdString();
        const QVariantMap stored = jsonOf(column("settings", id));
        const QString salt = stored.value("salt").toString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z")).match(salt).hasMatch()) << c.name;
        EXPECT_NE(salt, QStringLiteral("0123456789abcdef0123456789abcdef")) << c.name;
        // Checks the stored pair as a login would, so a hash made with a different salt than the
        // one saved would fail here.
        EXPECT_TRUE(UserFeature::verifyPassword(PASSWORD, salt, stored.value("password").toString())) << c.name;
        EXPECT_TRUE(stored.value("password").toString().startsWith(QLatin1String("pbkdf2-sha256$"))) << c.name;
        EXPECT_EQ(stored.contains("old_passwords"), c.history) << c.name;
        if (c.history) {
            // The first history entry is the current password: the same salt and the same hash as
            // in the settings.
            EXPECT_EQ(stored.value("old_passwords").toList(),
                      (QVariantList{QVariantMap{{"salt", salt}, {"password", stored.value("password")}}}))
                << c.name;
        }
    }
}

TEST_F(UserStoreIT, ApiKeysAreStoredAsDigestsAndOnlyAChangeCarryingOneTouchesThem)
{
    QString error;
    const quint64 id = users->createUser(localBody("ann", {{"api_key", KEY}}), error);
    ASSERT_NE(id, 0u) << error.toStdString();
    EXPECT_EQ(column("api_key", id), digest(KEY));
    // Ties the test's own digest to the program's hash function, so the comparisons with digest()
    // in this file hold for both.
    EXPECT_EQ(digest(KEY), tesk::hashString(KEY, QCryptographicHash::Sha256));
    // Searches the raw settings text, so the plain key would be found under whatever entry it was
    // left.
    EXPECT_FALSE(column("settings", id).contains(KEY));
    EXPECT_FALSE(users->getUserById(id).settings.contains("api_key"));

    // A read-modify-write keeps the key working.
    EXPECT_TRUE(users->modifyUser(id, {{"display_name", "Ann B"}}, error)) << error.toStdString();
    EXPECT_EQ(users->getUserByApikey(KEY).id(), id);
    EXPECT_EQ(column("api_key", id), digest(KEY));

    const quint64 other = users->createUser(localBody("bob"), error);
    ASSERT_NE(other, 0u) << error.toStdString();
    EXPECT_EQ(column("api_key", other), QString()) << "no key: nothing stored";
    const QString taken = QStringLiteral("API keys must be unique; this API key is already assigned to an other user");
    // Uniqueness is checked on creation and on change alike, and both answer the same text. The
    // refused change must leave bob without a key.
    EXPECT_EQ(users->createUser(localBody("carl", {{"api_key", KEY}}), error), 0u);
    EXPECT_EQ(error, taken);
    EXPECT_FALSE(users->modifyUser(other, {{"api_key", KEY}}, error));
    EXPECT_EQ(error, taken);
    // The check must leave out the account itself, or saving a user together with the unchanged
    // key would fail.
    EXPECT_TRUE(users->modifyUser(id, {{"api_key", KEY}}, error)) << "its own key";
    EXPECT_TRUE(users->modifyUser(id, {{"api_key", OTHER_KEY}}, error)) << error.toStdString();
    // After the change the former key finds nobody; an account has one key at a time.
    EXPECT_EQ(users->getUserByApikey(KEY).id(), 0u);
    EXPECT_EQ(users->getUserByApikey(OTHER_KEY).id(), id);

    // An empty key finds nobody without asking the database.
    testsupport::LogCapture log;
    {
        const HiddenUsers hidden(setup);
        // With the table hidden, a query would log message 1196. None after the empty key shows
        // that no query was made, and the lookup of a real key then proves that the message does
        // appear.
        EXPECT_EQ(users->getUserByApikey(QString()).id(), 0u);
        EXPECT_EQ(log.countId(1196), 0);
        EXPECT_EQ(users->getUserByApikey(KEY).id(), 0u);
    }
    EXPECT_EQ(log.countId(1196), 1);
}

TEST_F(UserStoreIT, CachingADirectoryUserWritesOnlyWhatChanged)
{
    // A PostgreSQL system column that holds the transaction which wrote the row version. Each
    // UPDATE changes it, even one that stores equal values, so an equal xmin proves that nothing
    // was written.
    const QString xmin = QStringLiteral("xmin");
    User first = remoteUser("jdoe", 3, "uid=jdoe", {"3"});
    // The caller passes a composed name whose prefix differs in case from the directory name
    // Sales. The account is stored all the same, and the caller's record keeps its name.
    first.name = QStringLiteral("SALES/jdoe");
    const quint64 id = users->cacheUser(first);
    ASSERT_NE(id, 0u);
    // cacheUser() also writes the id into the record it was given, so the caller can go on with
    // it.
    EXPECT_EQ(first.id(), id);
    EXPECT_EQ(first.name, QStringLiteral("SALES/jdoe"));
    EXPECT_EQ(column("active", id), QStringLiteral("3"));
    EXPECT_EQ(jsonOf(column("settings", id)), (QVariantMap{{"dn", "uid=jdoe"}, {"group", false}}));

    sql(QStringLiteral("UPDATE setup.shared_user SET ui_settings = '{\"theme\": \"dark\"}' WHERE user_id = %1").arg(id));
    // Read after the UPDATE above, which changes xmin itself.
    const QString written = column(xmin, id);
    User again = remoteUser("jdoe", 3, "uid=jdoe", {"3"});
    again.name = QStringLiteral("SALES/jdoe");
    EXPECT_EQ(users->cacheUser(again), id);
    EXPECT_EQ(column(xmin, id), written) << "unchanged: no write";
    // Although nothing is written, the stored interface settings are loaded into the caller's
    // record, which came without them.
    EXPECT_EQ(again.uiSettings, (QVariantMap{{"theme", "dark"}}));

    // One more role is enough for a write. The interface settings must survive it, although this
    // record brings none.
    User promoted = remoteUser("jdoe", 3, "uid=jdoe", {"3", "4"});
    promoted.name = QStringLiteral("SALES/jdoe");
    EXPECT_EQ(users->cacheUser(promoted), id);
    EXPECT_NE(column(xmin, id), written);
    EXPECT_EQ(users->getUserById(id).roles, (QStringList{"3", "4"}));
    // The blank after the colon is gone compared with the text set by SQL: the column was written
    // anew from parsed JSON with the same content.
    EXPECT_EQ(column("ui_settings", id), QStringLiteral("{\"theme\":\"dark\"}"));

    // An account in state 1 under the same directory and name is not a cached one and must not be
    // taken over. The call answers 0, logs message 2897 and leaves the caller's record as it was.
    addRow("ann", 3, "3");
    User ordinary = remoteUser("ann", 3, "uid=ann", {"3"});
    ordinary.name = QStringLiteral("SALES/ann");
    testsupport::LogCapture log;
    EXPECT_EQ(users->cacheUser(ordinary), 0u);
    const QList<QString> lines = log.linesWithId(2897);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Can't cache user. Already exists in DB")));
    EXPECT_EQ(ordinary.name, QStringLiteral("SALES/ann"));
}

TEST_F(UserStoreIT, ADuplicateInsertUpdatesACachedDirectoryUserOfTheSameDnOnly)
{
    // The name and directory collide with the insert below, while state 3 and the equal dn allow
    // it to become an update of this row.
    const quint64 cached = addRow("jdoe", 3, "3", 3, "J", R"({"dn": "uid=jdoe"})");
    sql(QStringLiteral("UPDATE setup.shared_user SET ui_settings = '{\"theme\": \"dark\"}' WHERE user_id = %1")
            .arg(cached));
    QString error;
    User renamed = remoteUser("jdoe", 3, "uid=jdoe", {"4"});
    renamed.displayName = QStringLiteral("John");
    // Returns the id of the existing row and leaves the error empty, so the caller sees no
    // difference from a plain insert.
    EXPECT_EQ(users->_addUser(renamed, error), cached) << error.toStdString();
    EXPECT_EQ(error, QString());
    EXPECT_EQ(column("display_name", cached), QStringLiteral("John"));
    EXPECT_EQ(column("ui_settings", cached), QStringLiteral("{\"theme\":\"dark\"}"));

    struct Case
    {
        const char* name;
        User user;
    };
    // Puts the row back into the cached state, so that the case with another dn is refused for its
    // dn and not for the state of the row.
    sql(QStringLiteral("UPDATE setup.shared_user SET active = 3 WHERE user_id = %1").arg(cached));
    User local = User::createUserBase("ann", "A", {"3"}, {}, {}, 0, 1, UserDirectoryType::Local, EntityState::Normal);
    addRow("ann", 1, "3");
    const QList<Case> cases = {
        {"a local duplicate", local},
        {"another dn", remoteUser("jdoe", 3, "uid=other", {"3"})},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(users->_addUser(c.user, error), 0u) << c.name;
        EXPECT_EQ(error, QStringLiteral("UNIQUE")) << c.name;
        const QList<QString> lines = log.linesWithId(1835);
        // Must be fatal, because first() on an empty list is not allowed.
        ASSERT_EQ(lines.size(), 1) << c.name;
        EXPECT_TRUE(lines.first().contains(QLatin1String("out_error"))) << c.name;
    }
}

TEST_F(UserStoreIT, CreatingAUserAnswersTheErrorOfTheFirstFailingStep)
{
    struct Case
    {
        const char* name;
        QVariantMap body;
        QString policy;
        QString error; // empty: created
        quint64 logId;
    };
    // The message id tells how far the call came: 1864 without a directory in the body, 1865 when
    // that directory is not found, 1195 for a refusal after that. The password has 8 characters
    // and fails a minimum of 20. A policy that is valid JSON but not an object demands nothing.
    const QList<Case> cases = {
        {"no directory", {{"name", "x"}}, {}, "MISSING", 1864},
        {"unknown directory", localBody("x", {{"directory_id", 99}}), {}, "INVALID", 1865},
        {"OpenID Connect directory", localBody("x", {{"directory_id", 4}}), {}, "FORBIDDEN", 1195},
        {"SAML directory", localBody("x", {{"directory_id", 6}}), {}, "FORBIDDEN", 1195},
        {"a salt in the body", localBody("x", {{"salt", "00"}}), {}, "INTERNAL", 1195},
        {"a history in the body", localBody("x", {{"old_passwords", QVariantList{}}}), {}, "INTERNAL", 1195},
        {"a missing role", localBody("x", {{"roles", QStringList{"9"}}}), {}, "User role doesn't exist: 9", 1195},
        {"a short password under a policy", localBody("x"), R"({"minimum_password_length": 20})",
         "Password must have at least 20 characters.", 1195},
        {"a policy that is not an object", localBody("x"), "[]", {}, 0},
        {"a local user", localBody("x"), {}, {}, 0},
        {"an LDAP user", {{"name", "x"}, {"display_name", "X"}, {"directory_id", 3}, {"roles", QStringList{"3"}},
                          {"dn", "uid=x"}, {"group", false}}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        // The cases share the name x, so an account made by an earlier case would turn the next
        // one into a duplicate.
        sql(QStringLiteral("DELETE FROM setup.shared_user WHERE name = 'x'"));
        // Written for each case, also with the null text, so that a policy does not carry over
        // into the cases after it.
        baseConfig()->insert(QStringLiteral("/admin/config/password"), c.policy);
        // A text left from before must be cleared on success, since callers may pass the same
        // variable again.
        QString error = QStringLiteral("earlier");
        testsupport::LogCapture log;
        const quint64 id = users->createUser(c.body, error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(id != 0, c.error.isEmpty()) << c.name;
        const QList<QString> lines = log.sync();
        // Expects exactly one message of the case's own id and none of the other two. With logId 0
        // all three counts must be zero.
        for (const quint64 logId : {1864, 1865, 1195})
            EXPECT_EQ(testsupport::linesOf(lines, logId).size(), logId == c.logId ? 1 : 0) << c.name << " " << logId;
        // Holds for the failing cases too, including the one refused because of the password
        // itself.
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(PASSWORD)) << c.name;
        if (id != 0) {
            // Compares the part after the slash, since the prefix is LOCAL in one case and Sales
            // in another.
            EXPECT_EQ(users->getUserById(id).name.section(QLatin1Char('/'), 1), QStringLiteral("x")) << c.name;
        }
    }
    QString entityError;
    EXPECT_NE(users->createEntity(tesk::rest::USER, localBody("y"), entityError), 0u) << entityError.toStdString();
}

TEST_F(UserStoreIT, ChangingAUserChecksThePolicyOnlyForANewPlainPassword)
{
    QString error;
    const quint64 ann = users->createUser(localBody("ann"), error);
    ASSERT_NE(ann, 0u) << error.toStdString();
    const quint64 jdoe = addRow("jdoe", 3, "3", 1, "J", R"({"dn": "uid=jdoe", "group": false})");
    // Directory 42 does not exist; the fixture's directories end at 6. Only raw SQL can leave an
    // account in this state here.
    const quint64 lost = addRow("lost", 42, "3");
    // Stored after ann was created, so her 8-character password breaks the new minimum of 12. The
    // first case shows that she can still change her display name.
    baseConfig()->insert(QStringLiteral("/admin/config/password"), QStringLiteral(R"({"minimum_password_length": 12})"));

    struct Case
    {
        const char* name;
        quint64 id;
        QVariantMap changes;
        QString error; // empty: changed
        quint64 logId;
    };
    // Message 1866 stands for an unknown user, 1867 for a user whose directory is not found, 1868
    // for a later refusal. "Short-1!" has 8 characters and fails the minimum of 12;
    // "Long-enough-1!" has 14 and passes. A password for an LDAP account is refused without regard
    // to the policy.
    const QList<Case> cases = {
        {"display name under a policy", ann, {{"display_name", "Ann"}}, {}, 0},
        {"short password", ann, {{"password", "Short-1!"}}, "Password must have at least 12 characters.", 1868},
        {"long password", ann, {{"password", "Long-enough-1!"}}, {}, 0},
        {"a salt", ann, {{"salt", "00"}}, "INTERNAL", 1868},
        {"a history", ann, {{"old_passwords", QVariantList{}}}, "INTERNAL", 1868},
        {"a missing role", ann, {{"roles", QStringList{"9"}}}, "User role doesn't exist: 9", 1868},
        {"an LDAP user", jdoe, {{"display_name", "John"}}, {}, 0},
        {"an LDAP user's password", jdoe, {{"password", "x"}}, "INTERNAL", 1868},
        {"unknown id", 99, {{"display_name", "X"}}, "NOTEXISTS", 1866},
        // 65537 would be user 1 if it were cut to 16 bits.
        {"an id beyond 16 bits", 65537, {{"display_name", "X"}}, "NOTEXISTS", 1866},
        {"a directory that is gone", lost, {{"display_name", "X"}}, "INVALID", 1867},
    };
    // The cases work on the same rows one after the other, so the accepted changes add up and are
    // checked together after the loop.
    for (const Case& c : cases) {
        QString caseError = QStringLiteral("earlier");
        testsupport::LogCapture log;
        EXPECT_EQ(users->modifyUser(c.id, c.changes, caseError), c.error.isEmpty()) << c.name;
        EXPECT_EQ(caseError, c.error) << c.name;
        const QList<QString> lines = log.sync();
        for (const quint64 logId : {1866, 1867, 1868})
            EXPECT_EQ(testsupport::linesOf(lines, logId).size(), logId == c.logId ? 1 : 0) << c.name << " " << logId;
    }
    const User changed = users->getUserById(ann);
    EXPECT_EQ(changed.displayName, QStringLiteral("Ann"));
    // The refused salt, history and role changes ran after the password was set, so this also
    // shows that they left the salt and hash alone.
    EXPECT_TRUE(UserFeature::verifyPassword("Long-enough-1!", changed.settings.value("salt").toString(),
                                            changed.settings.value("password").toString()));
    EXPECT_EQ(users->getUserById(jdoe).displayName, QStringLiteral("John"));
    EXPECT_EQ(users->getUserById(1).displayName, QStringLiteral("Administrator")) << "user 1 untouched";
}

TEST_F(UserStoreIT, DeletingAUserClearsTheKeyFirstAndAnswersTheStateCommand)
{
    QString error;
    const quint64 ann = users->createUser(localBody("ann", {{"api_key", KEY}}), error);
    ASSERT_NE(ann, 0u) << error.toStdString();
    EXPECT_TRUE(users->deleteUser(ann));
    // Deleting keeps the row, sets its state to 0 and empties the key.
    EXPECT_EQ(column("active || ':' || api_key", ann), QStringLiteral("0:"));
    EXPECT_EQ(users->getUserByApikey(KEY).id(), 0u);

    // Clearing the key runs the role check, which a vanished role fails.
    const quint64 bob = users->createUser(localBody("bob", {{"api_key", OTHER_KEY}}), error);
    // Role 9 does not exist. The row is changed by SQL because modifyUser() would refuse such a
    // role.
    sql(QStringLiteral("UPDATE setup.shared_user_role SET role_id = 9 WHERE user_id = %1").arg(bob));
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(users->deleteUser(bob));
        EXPECT_EQ(log.countId(4824), 1);
    }
    // The key is cleared before the state changes, so when the first step fails the account stays
    // active with its key, not half deleted.
    EXPECT_EQ(column("active || ':' || api_key", bob), QStringLiteral("1:") + digest(OTHER_KEY));

    // A state command that changes no row fails.
    const quint64 jdoe = addRow("jdoe", 3, "3", 1, "J", R"({"dn": "uid=jdoe"})");
    {
        // A BEFORE trigger that returns NULL makes PostgreSQL skip the row: the UPDATE succeeds
        // but counts zero rows. The result therefore has to come from that count and not just from
        // the absence of an error.
        const testsupport::ScopedSql frozen(
            setup,
            QStringLiteral("CREATE FUNCTION setup.test_skip() RETURNS trigger LANGUAGE plpgsql AS "
                           "'BEGIN RETURN NULL; END'; CREATE TRIGGER test_skip BEFORE UPDATE ON setup.shared_user "
                           "FOR EACH ROW EXECUTE FUNCTION setup.test_skip()"),
            QStringLiteral("DROP TRIGGER test_skip ON setup.shared_user; DROP FUNCTION setup.test_skip()"));
        EXPECT_FALSE(users->deleteUser(jdoe));
    }
    EXPECT_EQ(column("active", jdoe), QStringLiteral("1"));
    {
        testsupport::LogCapture log;
        const HiddenUsers hidden(setup);
        // With the table hidden the user cannot be loaded, so the call ends at the directory
        // check, before any state command.
        EXPECT_FALSE(users->deleteUser(jdoe));
        EXPECT_EQ(log.countId(4823), 1) << "the unknown user has no directory";
    }
    QString untouched = QStringLiteral("earlier");
    EXPECT_TRUE(users->deleteEntity(tesk::rest::USER, jdoe, untouched));
    // The second call finds the account already deleted and fails. Neither the success nor the
    // failure writes to the error argument.
    EXPECT_FALSE(users->deleteEntity(tesk::rest::USER, jdoe, untouched));
    EXPECT_EQ(untouched, QStringLiteral("earlier"));

    {
        testsupport::LogCapture log;
        EXPECT_FALSE(users->deleteUser(65537));
        EXPECT_EQ(log.countId(4823), 1);
    }
    EXPECT_EQ(column("active", 1), QStringLiteral("1")) << "user 1 untouched";
}

TEST_F(UserStoreIT, SingleSignOnUsersAreAddedOrUpdatedInTheirDirectoryOnly)
{
    // Carries no sso_subject, only a "sub" entry in its settings, which does not count as a link
    // to the subject.
    const quint64 known = addRow("a1b2", 4, "3", 1, "Jane", R"({"sub": "a1b2"})");
    addRow("jdoe", 3, "3", 1, "J", R"({"dn": "uid=jdoe"})");
    // The record gives the type OpenID Connect for each directory id it is used with, also for 3
    // (LDAP) and 6 (SAML).
    const auto sso = [](const QString& name, quint64 directory, const QVariantMap& settings) {
        return User::createUserBase(name, "Janet", {"4"}, {}, settings, 0, directory, UserDirectoryType::OpenIdConnect,
                                    EntityState::Normal);
    };

    // An account from before subjects were kept (role 3 here) is not the
    // first comer's: it goes, and the login makes a new account with the
    // roles single sign-on gives ("4").
    const QString subject = QStringLiteral("16:https://idp.test/a1b2");
    const QVariantMap claims{{"sub", "a1b2"}, {"mail", "j@x"}};
    QString error;
    {
        testsupport::LogCapture log;
        EXPECT_TRUE(users->createOrModifySSOUser(sso("a1b2", 4, claims), subject, error)) << error.toStdString();
        EXPECT_EQ(log.countId(3955), 1);
    }
    EXPECT_EQ(column("active", known), QStringLiteral("0"));
    // Searches by subject among the rows not deleted, because the name a1b2 now belongs to two
    // rows, the retired one and the new one.
    const quint64 bound =
        sql(QStringLiteral("SELECT user_id FROM setup.shared_user WHERE sso_subject = '%1' AND active <> 0").arg(subject))
            .toULongLong();
    ASSERT_NE(bound, 0u);
    EXPECT_NE(bound, known);
    User stored = users->getUserById(bound);
    EXPECT_EQ(stored.roles, QStringList{"4"}) << "a new user's roles, never the old account's";
    EXPECT_EQ(stored.displayName, QStringLiteral("Janet"));
    EXPECT_EQ(stored.settings, claims);
    EXPECT_EQ(column("name", bound), QStringLiteral("a1b2")) << "the composed name shows the display name";
    // The record shows this user by display name. A change that wrote the shown name back would
    // replace a1b2, the name by which lookups find the account.
    EXPECT_TRUE(users->modifyUser(bound, {{"ui_settings", QVariantMap{{"theme", "dark"}}}}, error)) << error.toStdString();
    EXPECT_EQ(column("name", bound), QStringLiteral("a1b2"));

    // The bound account's roles, changed locally, stay unless the directory
    // maps them.
    sql(QStringLiteral("UPDATE setup.shared_user_role SET role_id = 3 WHERE user_id = %1").arg(bound));
    EXPECT_TRUE(users->createOrModifySSOUser(sso("a1b2", 4, claims), subject, error));
    EXPECT_EQ(users->getUserById(bound).roles, QStringList{"3"}) << "roles kept without role_modifiable";
    // Here the settings say "role_modifiable": false, so role 4 from the sign-on replaces the
    // local role 3. The settings are replaced as a whole too: "sub" and "mail" are gone
    // afterwards.
    EXPECT_TRUE(users->createOrModifySSOUser(sso("a1b2", 4, {{"role_modifiable", false}}), subject, error));
    stored = users->getUserById(bound);
    EXPECT_EQ(stored.roles, QStringList{"4"});
    EXPECT_EQ(stored.settings, (QVariantMap{{"role_modifiable", false}}));

    // An account that cannot be retired is not taken over either.
    const quint64 unbound = addRow("c3d4", 4, "1", 1, "Chris");
    {
        // The trigger makes each UPDATE raise an error while inserts still work. Retiring the old
        // account fails, and the count of rows named c3d4 below shows that no new account was
        // added in its place.
        const testsupport::ScopedSql refused(
            setup,
            QStringLiteral("CREATE FUNCTION setup.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "'BEGIN RAISE EXCEPTION ''refused''; END'; CREATE TRIGGER test_refuse BEFORE UPDATE ON "
                           "setup.shared_user FOR EACH ROW EXECUTE FUNCTION setup.test_refuse()"),
            QStringLiteral("DROP TRIGGER test_refuse ON setup.shared_user; DROP FUNCTION setup.test_refuse()"));
        testsupport::LogCapture log;
        QString refusal;
        EXPECT_FALSE(users->createOrModifySSOUser(sso("c3d4", 4, {}), QStringLiteral("16:https://idp.test/c3d4"), refusal));
        EXPECT_FALSE(refusal.isEmpty());
        EXPECT_EQ(log.countId(3956), 1);
    }
    EXPECT_EQ(column("active", unbound), QStringLiteral("1"));
    EXPECT_EQ(users->getUserById(unbound).roles, QStringList{"1"});
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_user WHERE name = 'c3d4'")), QStringLiteral("1"));

    EXPECT_TRUE(users->createOrModifySSOUser(sso("newbie", 6, {}), QStringLiteral("5:https:n1"), error));
    // The stored name newbie is looked up, not the display name Janet, and the prefix matches the
    // directory Sso in any case.
    const quint64 newbie = users->getUserIdByName("SSO/newbie");
    ASSERT_NE(newbie, 0u);
    EXPECT_EQ(column("sso_subject", newbie), QStringLiteral("5:https:n1"));

    // The subject finds its account under a new name too.
    EXPECT_TRUE(users->createOrModifySSOUser(sso("renamed", 6, {}), QStringLiteral("5:https:n1"), error));
    // The subject decides, not the name: the existing row is kept and its stored name changes from
    // newbie to renamed.
    EXPECT_EQ(users->getUserIdByName("SSO/renamed"), newbie);

    struct Case
    {
        const char* name;
        User user;
        QString subject;
        QString error;
        quint64 logId;
    };
    // Each refusal logs its own message. In the last case the name a1b2 exists but is bound to
    // another subject, so the call must neither update that account nor make a second one.
    const QList<Case> cases = {
        {"known user outside single sign-on", sso("jdoe", 3, {}), "1:x1", "FORBIDDEN", 3938},
        {"unknown directory", sso("x", 99, {}), "1:x1", "INVALID", 3935},
        {"no name at all", User::createUserBase({}, {}, {"4"}, {}, {}, 0, 4, UserDirectoryType::OpenIdConnect,
                                                EntityState::Normal), "1:x1", "INVALID", 3936},
        {"no subject", sso("someone", 4, {}), "", "INVALID", 3952},
        {"the name of another subject's account", sso("a1b2", 4, {{"sub", "mallory"}}), "16:https://idp.test/mallory",
         "SUBJECT_MISMATCH", 3933},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        QString caseError;
        EXPECT_FALSE(users->createOrModifySSOUser(c.user, c.subject, caseError)) << c.name;
        EXPECT_EQ(caseError, c.error) << c.name;
        EXPECT_EQ(log.countId(c.logId), 1) << c.name;
    }
    EXPECT_EQ(users->getUserById(bound).settings, (QVariantMap{{"role_modifiable", false}}))
        << "a refused subject changes nothing";
}

TEST_F(UserStoreIT, AnOlderSingleHashIsRewrittenAtTheFirstGoodLogin)
{
    const QString salt = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The older form: one SHA-256 over the salt followed by the password, as hex and without a
    // prefix naming the method.
    const QString legacy =
        QString::fromLatin1(QCryptographicHash::hash((salt + PASSWORD).toUtf8(), QCryptographicHash::Sha256).toHex());
    const quint64 id = addRow("ann", 1, "3", 1, "Ann",
                              QStringLiteral(R"({"salt": "%1", "password": "%2"})").arg(salt, legacy));
    tesk::rest::UserDirectory local;
    // The id is the only thing set; that is enough for validateUser() to check a local password.
    local.setId(1);

    EXPECT_FALSE(users->validateUser(users->getUserById(id), local, QStringLiteral("wrong"), "127.0.0.1"));
    EXPECT_EQ(jsonOf(column("settings", id)).value("password"), legacy) << "a wrong password rewrites nothing";
    EXPECT_TRUE(users->validateUser(users->getUserById(id), local, PASSWORD, "127.0.0.1"));
    const QVariantMap stored = jsonOf(column("settings", id));
    // The rewrite takes a new salt as well, so salt and hash have to be stored together.
    EXPECT_NE(stored.value("salt"), salt);
    EXPECT_TRUE(stored.value("password").toString().startsWith(QLatin1String("pbkdf2-sha256$")));
    // The second login goes through the new form and shows that the rewritten pair accepts the
    // same password.
    EXPECT_TRUE(users->validateUser(users->getUserById(id), local, PASSWORD, "127.0.0.1"));

    // A rewrite that fails leaves the login accepted.
    sql(QStringLiteral("UPDATE setup.shared_user SET settings = '{\"salt\": \"%1\", \"password\": \"%2\"}'")
            .arg(salt, legacy));
    // Read before the table is hidden, since the record carries the salt and hash and the check
    // needs no query. What fails inside the scope is the rewrite.
    const User user = users->getUserById(id);
    testsupport::LogCapture log;
    {
        const HiddenUsers hidden(setup);
        EXPECT_TRUE(users->validateUser(user, local, PASSWORD, "127.0.0.1"));
    }
    const QList<QString> lines = log.sync();
    const QList<QString> failed = testsupport::linesOf(lines, 0, QStringLiteral("Could not rewrite the stored password"));
    EXPECT_EQ(failed.size(), 1);
    // The rewrite handles both the password and the settings, so its failure message must quote
    // neither the password nor the salt.
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(PASSWORD));
        EXPECT_FALSE(line.contains(salt));
    }
}

TEST_F(UserStoreIT, AHashOfFewerIterationsIsRewrittenAtTheFirstGoodLogin)
{
    const QString salt = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Made while the count set by start() still applies. The check below is fatal, because the
    // test means nothing unless this hash has fewer iterations than the 2000 set later.
    const QString older = users->_hashPassword(PASSWORD, salt);
    ASSERT_TRUE(older.startsWith(QLatin1String("pbkdf2-sha256$1000$")));
    const quint64 id = addRow("ann", 1, "3", 1, "Ann",
                              QStringLiteral(R"({"salt": "%1", "password": "%2"})").arg(salt, older));
    tesk::rest::UserDirectory local;
    local.setId(1);
    // From here on new hashes use 2000 iterations. The stored one names its own count, 1000, so it
    // can still be verified and be recognized as older.
    tesk::rest::UserFeatureTestAccess::setHashIterations(*users, 2000);

    EXPECT_FALSE(users->validateUser(users->getUserById(id), local, QStringLiteral("wrong"), "127.0.0.1"));
    EXPECT_EQ(jsonOf(column("settings", id)).value("password"), older) << "a wrong password rewrites nothing";
    EXPECT_TRUE(users->validateUser(users->getUserById(id), local, PASSWORD, "127.0.0.1"));
    const QString rewritten = jsonOf(column("settings", id)).value("password").toString();
    EXPECT_TRUE(rewritten.startsWith(QLatin1String("pbkdf2-sha256$2000$"))) << rewritten.toStdString();
    EXPECT_TRUE(users->validateUser(users->getUserById(id), local, PASSWORD, "127.0.0.1"));
    // A rewrite would take a fresh salt and so give a different hash; equal text shows that the
    // third login stored nothing.
    EXPECT_EQ(jsonOf(column("settings", id)).value("password").toString(), rewritten)
        << "a current hash is not written again";
}

TEST_F(UserStoreIT, TheUnsecuredVariantMakesTheAccountItIsGiven)
{
    // The null registry is enough here: the name and password are checked before it is needed. One
    // call leaves out the name, the other the password.
    EXPECT_EQ(testsupport::thrownMessage([] { tesk::rest::UnsecureUserFeature(nullptr, EMAIL, {}, "pw"); }, 0),
              QStringLiteral("Cannot create the default account: its name and password must not be empty"));
    EXPECT_EQ(testsupport::thrownMessage([] { tesk::rest::UnsecureUserFeature(nullptr, EMAIL, "admin", {}); }, 0),
              QStringLiteral("Cannot create the default account: its name and password must not be empty"));

    // SetUp() has already run a first start and made the wizard account. The core is stopped and
    // the tables emptied again, so that the next start counts as a first one for the other user
    // store.
    stop();
    sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                       "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
    start([](tesk::ServiceRegistry* registry) {
        return new tesk::rest::UnsecureUserFeature(registry, EMAIL, QStringLiteral("setup"), PASSWORD);
    });
    const User account = users->getUserByName(QStringLiteral("LOCAL/setup"));
    ASSERT_NE(account.id(), 0u);
    EXPECT_EQ(account.displayName, QStringLiteral("Administrator"));
    tesk::rest::UserDirectory local;
    local.setId(1);
    EXPECT_TRUE(users->validateUser(account, local, PASSWORD, "127.0.0.1"));
    // The given account takes the place of the wizard account; it is not made in addition to it.
    EXPECT_EQ(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
}

} // namespace

}  // namespace userstore_it
