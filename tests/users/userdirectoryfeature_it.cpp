/*
 * Tests the store of user directories on a real PostgreSQL database. Directories are rows of one
 * table, while their order is a JSON list in a parameter row that the store caches and reloads
 * when the database reports a change. The tests act through the feature and check the rows with
 * plain SQL, since cached and decrypted values would hide what is stored. Failures are forced by
 * renaming tables, adding a constraint or switching a trigger off for a while. Change notices
 * arrive some time after the write, so a test either waits for them or holds them back.
 */
#include "users/userdirectoryfeature.h"

#include "common/extension/authwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/testcertificates.h"
#include "support/thrown.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/ssotestbodies.h"
#include "users/userfeature.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using tesk::rest::UserDirectory;
using tesk::rest::UserDirectoryFeature;
using testsupport::changed;

namespace {

// The parameter row under this key holds the order as text such as "[1,2]". Its last_time tells
// the store's own writes from those of others.
const QString ORDER_KEY = QStringLiteral("/admin/userdirectory");

// A failed deletion is reported as JSON with the code 400, whereas create and modify answer with a
// bare text such as "MISSING".
QString deleteError(const char* message)
{
    return tesk::createDeleteErrorJson(400, QString::fromLatin1(message));
}

QList<quint64> idsOf(const QList<UserDirectory>& directories)
{
    QList<quint64> ids;
    for (const UserDirectory& directory : directories)
        ids.append(directory.id());
    return ids;
}

// A body the validator accepts. The cases further down take "type" or "lockout_attempts" away or
// spoil one value, so that each refusal has a single cause.
QVariantMap localBody(const QString& name)
{
    return {{"name", name}, {"type", "Local"}, {"lockout_timeout", 5}, {"lockout_attempts", 2}};
}

// The bind part is left to the caller because it decides about the secret: with a user and
// password there is one to encrypt, with an anonymous bind there is none.
QVariantMap ldapBody(const QString& name, const QVariantMap& bind)
{
    const QVariantMap part{{"object_classes", QVariantList{"person"}},
                           {"account_attributes", QVariantList{"uid"}},
                           {"display_name_attributes", QVariantList{"cn"}}};
    return {{"name", name},
            {"type", "LDAP"},
            {"servers", QVariantList{QVariantMap{{"host", "ldap.example"}, {"port", 389}, {"encryption", "None"}}}},
            {"bind", bind},
            {"user_base_dn", "ou=people,dc=example"},
            {"group_base_dn", "ou=groups,dc=example"},
            {"schema", QVariantMap{{"user", part}, {"group", part}}}};
}

// A new database on the test cluster for every test: the first start makes
// LOCAL (1) and the system directory (2). The role store holds the
// administrator (1) and "operators" (2); the directory users are
// "ann" (LOCAL) and "bob", "carl" (directory 3); the first start adds the
// first-start account "cvwelcomewizard" to LOCAL.
class UserDirectoryFeatureIT : public testsupport::DbpgSuite<UserDirectoryFeatureIT>
{
public:
    static constexpr const char* database = "userdirectory_it";
    static constexpr const char* instance = "userdirectory-it";
    static constexpr bool requireCluster = true;

    // The auth module is loaded beside the database module, because single-sign-on bodies have to
    // be accepted by it as well.
    static QList<QString> otherModules() { return {tesk::auth::moduleName()}; }

    static void startedDbpg()
    {
        // Kept in a static member, so that saml() can put a real certificate into every body
        // without making a new one each time.
        certificate = QString::fromLatin1(testsupport::makeTestPki().authority.certificate.toPem());
    }

protected:
    // The users are inserted before the store starts. The directory 3 of bob and carl does not
    // exist yet: it is the id of the first directory a test creates, after LOCAL (1) and SYSTEM
    // (2).
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                           "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY;"
                           "INSERT INTO setup.shared_user (name, directory_id) VALUES ('ann', 1), ('bob', 3), "
                           "('carl', 3)"));
        start();
    }

    void TearDown() override { stop(); }

    // A core's start on the database as it is.
    void start()
    {
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        tesk::rest::registerEntityFeatureTypes(*store);
        registry = std::make_unique<tesk::ServiceRegistry>();
        registry->add(store.get());
        registry->add(manager);
        // Every start makes new features, so a pointer copied before a stop() must not be used
        // after it.
        directories = new UserDirectoryFeature(registry.get(), keyFolder.path());
        roles = new tesk::rest::RoleFeature(registry.get(), testsupport::ssoRoleSetup());
        store->setFeatures({{qMetaTypeId<UserDirectoryFeature*>(), directories},
                            {qMetaTypeId<tesk::rest::RoleFeature*>(), roles},
                            {qMetaTypeId<tesk::rest::UserFeature*>(), new tesk::rest::UserFeature(registry.get(), QString())}});
    }

    // The store goes before the registry, because its features were built with the registry's
    // address. Until the next start(), directories and roles must not be used.
    void stop()
    {
        store.reset();
        registry.reset();
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Reads the row itself, past the cache, so it can differ from what getUserDirectoryOrder()
    // answers.
    QString storedOrder() const
    {
        return sql(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '%1'").arg(ORDER_KEY));
    }

    // The settings as they lie in the table, with the secrets still encrypted; read() gives them
    // in clear.
    static QVariantMap storedSettings(quint64 id)
    {
        return tesk::jsonToMap(sql(QStringLiteral("SELECT settings FROM setup.shared_directory WHERE directory_id = %1").arg(id)));
    }

    // Lists the users by id as name and state, for example "ann:1,bob:0". A deleted user keeps its
    // row and shows 0.
    QString userStates() const
    {
        return sql(QStringLiteral("SELECT string_agg(name || ':' || active, ',' ORDER BY user_id) FROM setup.shared_user"));
    }

    // Returns the new id. A refusal is reported with its error text, but the test runs on with the
    // id 0.
    quint64 create(const QVariantMap& body)
    {
        QString error;
        const quint64 id = directories->createDirectory(body, error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    // Goes through the feature, so the secrets in the settings come back decrypted.
    UserDirectory read(quint64 id)
    {
        UserDirectory directory;
        EXPECT_TRUE(directories->getDirectoryById(directory, id)) << id;
        return directory;
    }

    QVariantMap saml() const { return testsupport::samlBody(certificate); }

    static inline QString certificate;
    QTemporaryDir keyFolder;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::ServiceRegistry> registry;
    UserDirectoryFeature* directories = nullptr;
    tesk::rest::RoleFeature* roles = nullptr;
};

TEST_F(UserDirectoryFeatureIT, ANewDatabaseStartsWithTheLocalAndTheSystemDirectoryOnce)
{
    EXPECT_EQ(store->selectConfigFeature(tesk::rest::DIRECTORY), directories);
    EXPECT_EQ(storedOrder(), QStringLiteral("[1,2]"));
    const UserDirectory local = read(1);
    EXPECT_EQ(local.name, QStringLiteral("LOCAL"));
    EXPECT_EQ(local.type, tesk::rest::UserDirectoryType::Local);
    EXPECT_TRUE(local.enabled);
    EXPECT_EQ(local.settings.value("lockout_attempts").toInt(), 3);
    EXPECT_EQ(local.settings.value("lockout_timeout").toInt(), 300000);
    const UserDirectory system = read(2);
    EXPECT_EQ(system.name, QStringLiteral("SYSTEM"));
    EXPECT_TRUE(system.enabled);
    EXPECT_EQ(system.settings, (QVariantMap{{"lockout_attempts", 0}, {"lockout_timeout", 0}}));

    // A second start on the same database has to find the two directories and their order and add
    // nothing.
    stop();
    start();
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_directory")), QStringLiteral("2"));
    EXPECT_EQ(directories->getUserDirectoryOrder(), (QList<quint64>{1, 2}));
}

TEST_F(UserDirectoryFeatureIT, AFailedLocalDirectoryIsLoggedAndStartUpGoesOn)
{
    // The store was already started by SetUp, so its first start is undone: it is stopped and the
    // directories and their order are emptied.
    stop();
    sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_directory RESTART IDENTITY"));
    testsupport::LogCapture log;
    {
        // The constraint refuses exactly the row named LOCAL and is dropped again at the end of
        // the block, so start() has to run inside it.
        const testsupport::ScopedSql refuse(
            setup, QStringLiteral("ALTER TABLE setup.shared_directory ADD CONSTRAINT no_local CHECK (name <> 'LOCAL')"),
            QStringLiteral("ALTER TABLE setup.shared_directory DROP CONSTRAINT no_local"));
        start();
    }
    const QList<QString> lines = log.linesWithId(1850);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Could not create default Local user directory")));
    // SYSTEM still gets the id 2: PostgreSQL does not give a sequence value back when an insert
    // fails, so the refused LOCAL row used up the 1.
    EXPECT_EQ(storedOrder(), QStringLiteral("[2]"));
    EXPECT_EQ(read(2).name, QStringLiteral("SYSTEM"));
}

TEST_F(UserDirectoryFeatureIT, CreateModifyAndDeleteAnswerTheirErrorTexts)
{
    const quint64 corp = create(localBody("Corp"));
    // The rows below count on this id. The stray row inserted next gets 4, which one of the
    // deletions uses.
    ASSERT_EQ(corp, 3u);
    // In the database but in no order.
    sql(QStringLiteral("INSERT INTO setup.shared_directory (name, type) VALUES ('STRAY', 'Local')"));

    struct Case
    {
        const char* name;
        // Returns whether the call succeeded, so every row expects false; a create is turned into
        // that by comparing its id with 0.
        std::function<bool(QString&)> call;
        QString error;
    };
    // Put into the error beforehand by two of the deletions: an id that is not in the order is
    // refused without touching the text.
    const QString before = QStringLiteral("as before");
    // The ids beyond 16 bits are 65536 + 3 = 65539. Cut to 16 bits that would be 3 again, so a
    // narrowing anywhere on the way would change or delete "Corp". The taken names differ from the
    // stored ones in case, because names are unique regardless of it.
    const QList<Case> cases = {
        {"create without type", [&](QString& e) { return directories->createDirectory({{"name", "x"}}, e) != 0; },
         "MISSING"},
        {"create of an unknown type",
         [&](QString& e) { return directories->createDirectory(changed(localBody("x"), "type", "ldap"), e) != 0; },
         "INVALID"},
        {"create the validator refuses",
         [&](QString& e) { return directories->createDirectory(changed(localBody("x"), "lockout_attempts", {}), e) != 0; },
         "MISSING"},
        {"create under a taken name",
         [&](QString& e) { return directories->createDirectory(localBody("corp"), e) != 0; }, "UNIQUE"},
        {"modify of an unknown id", [&](QString& e) { return directories->modifyDirectory(99, {}, e); }, "NOTEXISTS"},
        {"modify of an id beyond 16 bits",
         [&](QString& e) { return directories->modifyDirectory(65536 + corp, {}, e); }, "NOTEXISTS"},
        {"modify the validator refuses",
         [&](QString& e) { return directories->modifyDirectory(corp, {{"lockout_timeout", "ten"}}, e); },
         "INVALID FORMAT"},
        {"modify to a taken name",
         [&](QString& e) { return directories->modifyDirectory(corp, {{"name", "local"}}, e); }, "UNIQUE"},
        {"update of a row that is gone",
         [&](QString& e) {
             // The row is called through _modDirectory() because modifyDirectory() would answer
             // NOTEXISTS for the id 77 before any update was tried.
             UserDirectory gone = read(corp);
             gone.setId(77);
             return directories->_modDirectory(gone, e);
         },
         "INTERNAL"},
        {"delete of an id in no order", [&](QString& e) { e = before; return directories->deleteDirectory(4, e); },
         before},
        {"delete of an id beyond 16 bits",
         [&](QString& e) { e = before; return directories->deleteDirectory(65536 + corp, e); }, before},
        {"delete of LOCAL", [&](QString& e) { return directories->deleteDirectory(1, e); },
         deleteError("Could not delete user directory")},
        {"delete of SYSTEM", [&](QString& e) { return directories->deleteEntity(tesk::rest::DIRECTORY, 2, e); },
         deleteError("Could not delete user directory")},
        {"delete without directory table",
         [&](QString& e) {
             // The table is away only while this call runs; the next row finds it under its own
             // name again.
             const testsupport::ScopedSql hidden(
                 setup, QStringLiteral("ALTER TABLE setup.shared_directory RENAME TO shared_directory_hidden"),
                 QStringLiteral("ALTER TABLE setup.shared_directory_hidden RENAME TO shared_directory"));
             return directories->deleteDirectory(corp, e);
         },
         deleteError("Failed to delete userdirectory from database")},
        {"delete without user table",
         [&](QString& e) {
             // Here the directory table is present and the failure comes from the users, which
             // gives another text than the case before.
             const testsupport::ScopedSql hidden(
                 setup, QStringLiteral("ALTER TABLE setup.shared_user RENAME TO shared_user_hidden"),
                 QStringLiteral("ALTER TABLE setup.shared_user_hidden RENAME TO shared_user"));
             return directories->deleteDirectory(corp, e);
         },
         deleteError("Could not delete related users")},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(c.call(error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Marked by the delete whose users stayed: the order keeps it.
    EXPECT_EQ(directories->getUserDirectoryOrder(), (QList<quint64>{1, 2, corp}));
    // None of the failed deletions may leave a user marked as deleted.
    EXPECT_EQ(userStates(), QStringLiteral("ann:1,bob:1,carl:1,cvwelcomewizard:1"));
}

TEST_F(UserDirectoryFeatureIT, DeletingWithoutCoreServicesIsRefused)
{
    const quint64 corp = create(localBody("Corp"));
    // Built by hand with no registry, so it cannot find the services a deletion needs.
    UserDirectoryFeature alone(nullptr, keyFolder.path());
    // Gives it the same database and configuration as the regular store, so the missing services
    // are the only difference.
    alone.initFeature(manager, tesk::rest::ConfigDbTestAccess::baseConfig(*store), store.get());
    QString error;
    EXPECT_FALSE(alone.deleteDirectory(corp, error));
    EXPECT_EQ(error, deleteError("Could not find core services"));
}

TEST_F(UserDirectoryFeatureIT, DeletingRemovesEveryOccurrenceAndMarksTheUsersDeleted)
{
    const quint64 corp = create(localBody("Corp"));
    // Written directly, because the regular calls would hardly list one directory twice. The id
    // stands at the first and the third place, so removing just one occurrence would leave [1,3,2]
    // or [3,1,2].
    directories->_writeUserDirectoryOrder({corp, 1, corp, 2});
    // Called for its effect, not its result: the order just written is loaded before the deletion
    // works on it.
    directories->getUserDirectoryOrder();
    QString error;
    ASSERT_TRUE(directories->deleteDirectory(corp, error)) << error.toStdString();
    EXPECT_EQ(storedOrder(), QStringLiteral("[1,2]"));
    // Only the users of the directory 3 are marked; ann and the first-start account belong to
    // LOCAL.
    EXPECT_EQ(userStates(), QStringLiteral("ann:1,bob:0,carl:0,cvwelcomewizard:1"));
    UserDirectory gone;
    EXPECT_FALSE(directories->getDirectoryById(gone, corp));
    // The name is free again.
    EXPECT_EQ(create(localBody("CORP")), corp + 1);
}

TEST_F(UserDirectoryFeatureIT, TheEntityInterfaceServesDirectoriesInTheirOrder)
{
    const quint64 corp = create(localBody("Corp"));
    // Moves the new directory from the last place to the first, so that the list below cannot pass
    // by being sorted by id.
    directories->reorderUserDirectories(corp, -2);
    QList<quint64> listed;
    for (const QVariant& entity : directories->getEntities(tesk::rest::DIRECTORY))
        listed.append(entity.toMap().value("id").toULongLong());
    EXPECT_EQ(listed, (QList<quint64>{corp, 1, 2}));
    // Created as "Corp" and served as "CORP": names are kept in upper case, and the look-up by
    // "corp" below finds it too.
    EXPECT_EQ(directories->getEntity(tesk::rest::DIRECTORY, corp).value("name"), QVariant("CORP"));
    // An unknown id gives an empty map, while a wrong entity type, tested below, throws.
    EXPECT_EQ(directories->getEntity(tesk::rest::DIRECTORY, 99), QVariantMap());
    UserDirectory byName;
    ASSERT_TRUE(directories->getDirectoryByName("corp", byName));
    EXPECT_EQ(byName.id(), corp);

    QString error;
    // Every call names an entity type other than DIRECTORY, which has to be refused before
    // anything is read or written.
    const QList<std::pair<const char*, std::function<void()>>> calls = {
        {"getEntity", [&] { directories->getEntity(tesk::rest::USER, 1); }},
        {"getEntities", [&] { directories->getEntities(tesk::rest::ROLE); }},
        {"createEntity", [&] { directories->createEntity(tesk::rest::USER, localBody("x"), error); }},
        {"modifyEntity", [&] { directories->modifyEntity(tesk::rest::ZONE, 1, {}, error); }},
        {"deleteEntity", [&] { directories->deleteEntity(tesk::rest::USER, 1, error); }},
    };
    for (const auto& [name, call] : calls)
        EXPECT_EQ(testsupport::thrownMessage(call, 0), QStringLiteral("Invalid entity type requested")) << name;
}

TEST_F(UserDirectoryFeatureIT, ReorderingMovesOneIdWithinTheOrder)
{
    const quint64 c = create(localBody("C"));
    struct Case
    {
        const char* name;
        quint64 id;
        int offset;
        bool done;
        QString order;
    };
    // The offset is added to the place of the id, and the result has to lie within the list. In
    // [1,2,3] the id 2 has the place 1: -2 leads to -1 and +2 to 3, so both are refused and not
    // moved to the nearest end. An offset of 0 succeeds and changes nothing.
    const QList<Case> cases = {
        {"last to the front", c, -2, true, "[3,1,2]"},
        {"first to the end", 1, 2, true, "[2,3,1]"},
        {"offset 0", 2, 0, true, "[1,2,3]"},
        {"unknown id", 9, 1, false, "[1,2,3]"},
        {"before the front", 2, -2, false, "[1,2,3]"},
        {"past the end", 2, 2, false, "[1,2,3]"},
    };
    for (const Case& row : cases) {
        // Sets the order back for every row, so no row depends on the one before.
        directories->_writeUserDirectoryOrder({1, 2, c});
        directories->getUserDirectoryOrder();
        // Taken after the order was set back and before the move, so a difference later can only
        // come from the move.
        const QString time = sql(QStringLiteral("SELECT last_time FROM setup.shared_parameter WHERE key = '%1'").arg(ORDER_KEY));
        EXPECT_EQ(directories->reorderUserDirectories(row.id, row.offset), row.done) << row.name;
        EXPECT_EQ(storedOrder(), row.order) << row.name;
        // The unchanged time shows more than the unchanged order: a refused move must not even
        // write the same value again.
        if (!row.done) {
            EXPECT_EQ(sql(QStringLiteral("SELECT last_time FROM setup.shared_parameter WHERE key = '%1'").arg(ORDER_KEY)),
                      time)
                << row.name << ": nothing written";
        }
    }
}

// Compares three views of each secret: the raw row, the settings read through the feature and, for
// the client secret, the REST form.
TEST_F(UserDirectoryFeatureIT, SecretsAreStoredEncryptedAndReadBackInClear)
{
    const QVariantMap bind{{"user", "cn=reader"}, {"password", "ldap-pass-1"}};
    const quint64 ldap = create(ldapBody("Ldap", bind));
    const QVariantMap oidcBody = testsupport::oidcBody();
    const quint64 oidc = create(oidcBody);
    const QString key = QString::fromLatin1(testsupport::makeTestKey(testsupport::TestKeyKind::Rsa).toPem());
    const QVariantMap samlBody = changed(changed(saml(), "sp/support_private_key", true), "sp/private_key", key);
    const quint64 samlId = create(samlBody);

    struct Secret
    {
        quint64 id;
        // One step for a key at the top of the settings, two steps for a key inside "sp".
        QString path;
        QString clear;
    };
    const QList<Secret> secrets = {
        {ldap, "password", "ldap-pass-1"},
        {oidc, "sp/client_id", "quillon-core"},
        {oidc, "sp/client_secret", "client-secret-1"},
        {oidc, "sp/login_url", "https://core.example/ssologin/oidc/corp"},
        {samlId, "sp/private_key", key},
        {samlId, "sp/login_url", "https://core.example/ssologin/saml/corp"},
    };
    for (const Secret& secret : secrets) {
        // The whole settings text is searched, so the clear text may not appear under some other
        // key either.
        const QString raw = sql(QStringLiteral("SELECT settings FROM setup.shared_directory WHERE directory_id = %1")
                                    .arg(secret.id));
        EXPECT_FALSE(raw.contains(secret.clear)) << secret.path.toStdString();
        const QStringList path = secret.path.split('/');
        QVariantMap stored = storedSettings(secret.id);
        QVariantMap read = this->read(secret.id).settings;
        // Goes one level down in both maps, so the checks below can use the last step alone.
        if (path.size() == 2) {
            stored = stored.value(path.first()).toMap();
            read = read.value(path.first()).toMap();
        }
        // With this option a value that is not Base64 decodes to nothing. A clear text such as
        // "ldap-pass-1", whose "-" is not in the alphabet, would therefore fail the check.
        const QByteArray cipher = QByteArray::fromBase64Encoding(stored.value(path.last()).toString().toLatin1(),
                                                                 QByteArray::AbortOnBase64DecodingErrors)
                                      .decoded;
        EXPECT_FALSE(cipher.isEmpty()) << secret.path.toStdString() << ": Base64 cipher text";
        EXPECT_EQ(read.value(path.last()).toString(), secret.clear) << secret.path.toStdString();
    }
    // The REST form masks the client secret.
    EXPECT_EQ(directories->getEntity(tesk::rest::DIRECTORY, oidc).value("sp").toMap().value("client_secret"),
              QVariant(QString(15, '*')));

    const quint64 anonymous = create(ldapBody("Anonymous", {{"anonymous", true}}));
    // An anonymous bind must leave no password key at all, not even an empty one.
    EXPECT_FALSE(storedSettings(anonymous).contains("password"));
    EXPECT_FALSE(read(anonymous).settings.contains("password"));

    // addDirectory() takes a directory without the checks made on a body, so one without "sp" can
    // be stored. Encrypting and decrypting then have to cope with the missing part, which is
    // stored and read as an empty map.
    UserDirectory withoutSp;
    withoutSp.type = tesk::rest::UserDirectoryType::OpenIdConnect;
    withoutSp.name = QStringLiteral("Bare");
    QString error;
    const quint64 bare = directories->addDirectory(withoutSp, error);
    ASSERT_NE(bare, 0u) << error.toStdString();
    EXPECT_EQ(storedSettings(bare).value("sp"), QVariant(QVariantMap()));
    EXPECT_EQ(read(bare).settings.value("sp"), QVariant(QVariantMap()));
}

TEST_F(UserDirectoryFeatureIT, AnOrderChangedElsewhereIsReloaded)
{
    const quint64 c = create(localBody("C"));
    testsupport::LogCapture log;
    // A notice arrives some time after the write that caused it, so the expected order is waited
    // for and not compared at once.
    const auto ordered = [&](const QList<quint64>& expected) {
        return testsupport::spinUntil([&] { return idsOf(directories->_getDirectories()) == expected; });
    };

    // Another connection, as another instance of the database.
    sql(QStringLiteral("UPDATE setup.shared_parameter SET value = '[%1,2,1]', last_time = 11 WHERE key = '%2'")
            .arg(c)
            .arg(ORDER_KEY));
    EXPECT_TRUE(ordered({c, 2, 1}));
    // At least one, not exactly one: how many notices lead to a reload is not fixed here.
    EXPECT_GE(log.linesWithId(4297).size(), 1);

    // Another store on the same module.
    {
        tesk::rest::ConfigDb other;
        other.init(manager);
        // A write by another store has to count as foreign although it uses the same database
        // module.
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(other)->update(ORDER_KEY, QStringLiteral("[1,2]")));
        EXPECT_TRUE(ordered({1, 2}));
    }

    // The echo of our own write changes nothing; the real one is held back
    // so that only this one arrives.
    {
        const testsupport::ScopedSql silent(
            setup, QStringLiteral("ALTER TABLE setup.shared_parameter DISABLE TRIGGER shared_parameter_changed"),
            QStringLiteral("ALTER TABLE setup.shared_parameter ENABLE TRIGGER shared_parameter_changed"));
        // Writes the order through the store under test, which thereby comes to know the time of
        // its own write.
        ASSERT_TRUE(directories->reorderUserDirectories(1, 1));
    }
    // The time of that write. The notice made by hand below carries it, and that is how the store
    // recognises its own change.
    const quint64 ours = tesk::rest::ConfigDbTestAccess::baseConfig(*store)->getLastTime().value(ORDER_KEY);
    const int reloads = log.linesWithId(4297).size();
    directories->handleEvent({{"event", "on_param_changed"},
                              {"payload", QStringLiteral("{\"key\":\"%1\",\"last_time\":%2}").arg(ORDER_KEY).arg(ours)}});
    // No new reload line: the notice was taken for the echo of the store's own write.
    EXPECT_EQ(log.linesWithId(4297).size(), reloads);

    // A notice without payload names no key. It is logged once and otherwise passed over.
    directories->handleEvent({{"event", "on_param_changed"}, {"payload", ""}});
    const QList<QString> empty = log.linesWithId(4296);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_TRUE(empty.first().contains(QLatin1String("Payload is empty")));
}

TEST_F(UserDirectoryFeatureIT, ALostConnectionDropsTheCachedOrder)
{
    {
        // A change nobody hears of.
        const testsupport::ScopedSql silent(
            setup, QStringLiteral("ALTER TABLE setup.shared_parameter DISABLE TRIGGER shared_parameter_changed"),
            QStringLiteral("ALTER TABLE setup.shared_parameter ENABLE TRIGGER shared_parameter_changed"));
        // The trigger is off, so no notice is sent and the store goes on with the order it has.
        sql(QStringLiteral("UPDATE setup.shared_parameter SET value = '[2]' WHERE key = '%1'").arg(ORDER_KEY));
    }
    // Still the old order, which proves that the answer comes from the cache. Without this check
    // the last one would show nothing.
    EXPECT_EQ(directories->getUserDirectoryOrder(), (QList<quint64>{1, 2}));
    // Notices may be missed while the connection is gone, so the cached order can no longer be
    // relied on. The next read fetches it from the database.
    directories->handleEvent({{"event", "on_lost_connection"}});
    EXPECT_EQ(directories->getUserDirectoryOrder(), (QList<quint64>{2}));
}

TEST_F(UserDirectoryFeatureIT, SingleSignOnChangesKeepTheirKindAndRoleMode)
{
    const QVariantMap oidcBody = testsupport::oidcBody();
    const quint64 oidc = create(oidcBody);
    const quint64 samlId = create(saml());
    // The state before any change, which the refused changes have to leave as it is.
    const UserDirectory storedOidc = read(oidc);

    struct Case
    {
        const char* name;
        quint64 id;
        QVariantMap change;
        QString error;
    };
    // The Corp directory maps roles and the Saml one has a default role; neither may change to the
    // other kind, nor to another type. In the merge case only "login_url" is sent: it is put into
    // the stored "sp", and the result is checked as a whole.
    const QList<Case> refused = {
        {"another role option", oidc, {{"role", testsupport::defaultRole(2)}}, "FORBIDDEN"},
        {"another type", samlId, {{"type", "OpenID Connect (OIDC)"}}, "FORBIDDEN"},
        {"role mapping for a default role", samlId, {{"role", testsupport::mappingRole({1})}}, "FORBIDDEN"},
        {"no role", samlId, {{"role", QVariantMap()}}, "FORBIDDEN"},
        {"the merge is validated whole", oidc, {{"sp", QVariantMap{{"login_url", "https://core.example/x"}}}},
         "Login URL format does not match"},
        {"allow_local_user is no setting of the body", oidc, {{"allow_local_user", true}}, "INTERNAL"},
    };
    for (const Case& c : refused) {
        QString error;
        EXPECT_FALSE(directories->modifyDirectory(c.id, c.change, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(read(oidc).settings, storedOidc.settings);

    QString error;
    // A change names only what is to differ; the parts it leaves out keep their stored values.
    ASSERT_TRUE(directories->modifyEntity(tesk::rest::DIRECTORY, oidc, {{"enabled", false}}, error))
        << error.toStdString();
    UserDirectory changedOidc = read(oidc);
    EXPECT_FALSE(changedOidc.enabled);
    EXPECT_EQ(changedOidc.settings, storedOidc.settings) << "idp, sp and role kept";

    // The merge also works inside "sp": one key is sent, and the others, such as "client_id",
    // stay.
    ASSERT_TRUE(directories->modifyDirectory(oidc, {{"sp", QVariantMap{{"client_secret", "client-secret-2"}}}}, error))
        << error.toStdString();
    QVariantMap expectedSp = storedOidc.settings.value("sp").toMap();
    expectedSp.insert("client_secret", "client-secret-2");
    EXPECT_EQ(read(oidc).settings.value("sp"), QVariant(expectedSp));

    // A stored directory allowing local users falls back unless told again,
    // and one without role settings cannot be changed.
    UserDirectory allowing = read(samlId);
    // Put in through addDirectory(), because a body with this key is refused, as the table above
    // shows.
    allowing.settings.insert("allow_local_user", true);
    allowing.setId(0);
    allowing.name = QStringLiteral("Allowing");
    const quint64 allowingId = directories->addDirectory(allowing, error);
    ASSERT_TRUE(directories->modifyDirectory(allowingId, {{"enabled", true}}, error)) << error.toStdString();
    // The change did not mention the key, and that alone sets it from true to false.
    EXPECT_EQ(read(allowingId).settings.value("allow_local_user"), QVariant(false));

    UserDirectory roleless = read(samlId);
    roleless.settings.remove("role");
    roleless.name = QStringLiteral("Roleless");
    const quint64 rolelessId = directories->addDirectory(roleless, error);
    // Both a change that leaves the role out and one that would supply it are refused: with no
    // stored option there is nothing the new one could agree with.
    for (const QVariantMap& change : {QVariantMap{{"enabled", true}}, QVariantMap{{"role", testsupport::defaultRole(2)}}}) {
        EXPECT_FALSE(directories->modifyDirectory(rolelessId, change, error));
        EXPECT_EQ(error, QStringLiteral("FORBIDDEN"));
    }
}

TEST_F(UserDirectoryFeatureIT, SingleSignOnDirectoriesCountAsUsersOfTheirRoles)
{
    create(saml());  // default role 2
    // Names have to be unique, so only one of the two OpenID Connect directories may keep the name
    // "Corp" from the shared body.
    create(changed(testsupport::oidcBody(), "role", testsupport::mappingRole({2}, "profile")));
    create(changed(changed(testsupport::oidcBody(), "name", "Texts"), "role", testsupport::mappingRole({"1"}, "profile")));
    create(ldapBody("Ldap", {{"anonymous", true}}));

    // The SAML directory with the default role 2 and the mapping to 2 make two. The LDAP directory
    // has no role settings and adds nothing.
    EXPECT_EQ(directories->getUserDirectoryCountForRoleId(2), 2u);
    EXPECT_EQ(directories->getUserDirectoryCountForRoleId(1), 0u) << "a role id given as text does not count";
    EXPECT_EQ(roles->getRoleById(2, true).directoryCount, 2u);
    // The second argument asks for the count; without it the field stays 0 even for a role in use.
    EXPECT_EQ(roles->getRoleById(2, false).directoryCount, 0u);

    QString error;
    // The two directories counted above are what keeps this role from being deleted.
    EXPECT_FALSE(roles->deleteEntity(tesk::rest::ROLE, 2, error));
    EXPECT_EQ(error, deleteError("Failed to delete the user role, still being used in user directories"));
    // Counted by no directory, the administrator role still stays: without a
    // user manager nobody can say that no user holds it.
    EXPECT_FALSE(roles->deleteRole(1, error));
    EXPECT_EQ(roles->getRoleById(1, false).id(), 1u);
}

TEST_F(UserDirectoryFeatureIT, TheActiveSingleSignOnDirectoryIsTheEnabledOne)
{
    testsupport::LogCapture log;
    UserDirectory active;
    EXPECT_FALSE(directories->getActiveSsoDirectory(active));
    // Finding no active directory is logged as well as answered with false.
    EXPECT_EQ(log.linesWithId(3939).size(), 1);

    // Created first and disabled, so a search by type or age alone would return the wrong one.
    create(changed(testsupport::oidcBody(), "enabled", false));
    const quint64 enabled = create(changed(saml(), "enabled", true));
    ASSERT_TRUE(directories->getActiveSsoDirectory(active));
    EXPECT_EQ(active.id(), enabled);
    // This value is encrypted in the table, so reading it in clear shows that the look-up decrypts
    // the settings too.
    EXPECT_EQ(active.settings.value("sp").toMap().value("login_url"),
              QVariant("https://core.example/ssologin/saml/corp"));

    // The type list is compared as values: nothing of it becomes SQL.
    QVariant rows;
    QString error;
    // Pasted into a statement, the last argument would close the list early and add a condition
    // that is true for every row. Compared as a value it equals no type, so no row comes back.
    ASSERT_TRUE(directories->invoke(QStringLiteral("setup.getActiveDirectory"),
                                    QVariantList{quint8(0), quint8(1), QStringLiteral("'Local') OR (true")}, rows, error))
        << error.toStdString();
    EXPECT_EQ(rows.toList().size(), 0);
}

// Deliveries keep arriving while stores come and go: a destroyed store
// withdraws its booking before its members are gone.
TEST_F(UserDirectoryFeatureIT, AStoreDestroyedWhileChangesArriveIsClean)
{
    // Atomic because this thread sets it while the writer reads it.
    std::atomic<bool> done{false};
    // Each update carries a time of its own, from 1000 upwards, so the notices do not repeat one
    // another. The limit of 200 ends the thread even if the flag is never set.
    std::thread writer([&] {
        for (int i = 0; i < 200 && !done; ++i)
            sql(QStringLiteral("UPDATE setup.shared_parameter SET value = '[1,2]', last_time = %1 WHERE key = '%2'")
                    .arg(1000 + i)
                    .arg(ORDER_KEY));
    });
    for (int i = 0; i < 20; ++i) {
        // Not handed to the store, so the pointer here is the only owner and decides when it is
        // destroyed.
        auto transient = std::make_unique<UserDirectoryFeature>(registry.get(), keyFolder.path());
        transient->initFeature(manager, tesk::rest::ConfigDbTestAccess::baseConfig(*store), store.get());
        // Destroyed right after its start, while the writer may still be causing notices. A
        // booking left behind would then call into an object that is gone.
        transient.reset();
    }
    // Lets the writer stop before its 200 updates are through.
    done = true;
    // The thread uses done by reference, and destroying a std::thread that was not joined ends the
    // program. No step that could leave the test early may therefore stand between its start and
    // this line.
    writer.join();
}

} // namespace
