/*
 * Checks the role feature against a real PostgreSQL database: seeding at start, creation,
 * modification, deletion and the generic entity calls. Each test begins with empty tables and
 * restarted ids, so the literal ids in the tests follow from the order of inserts, with the
 * administrator as 1. A test takes either a lone feature from initialised() or one inside a
 * complete store from storedRoles(), which can also count users. Faults are provoked by ScopedSql,
 * which changes the schema and takes the change back at the end of its scope. Results are compared
 * with the answer, the rows read by SQL and the captured log.
 */
#include "users/rolefeature.h"

#include "common/foundation/logtestsupport.h"
#include "rest/configdb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"
#include "support/useradminstores.h"
#include "common/foundation/util/textutils.h"
#include "users/entityfeatures.h"
#include "users/featuredb.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::RoleFeature;

namespace {

using SetupConfig = RoleFeature::SetupConfig;

// The order counts where a test compares the stored JSON text, which lists "read" before "write".
const QStringList READ_WRITE{QStringLiteral("read"), QStringLiteral("write")};
// The administrator gets this single method for "fetch" and "download", where the other rights
// used here get READ_WRITE.
const QStringList ANYONE{QStringLiteral("anyone")};

// Turns each id into a full right: "scan" becomes "scan", "scan page" and "group".
SetupConfig setupConfig(const QStringList& rightIds, const QList<SetupConfig::Role>& roles = {})
{
    SetupConfig config;
    for (const QString& id : rightIds)
        config.availableRights.append({id, id + QStringLiteral(" page"), QStringLiteral("group")});
    config.roles = roles;
    return config;
}

// Holds less than the administrator gets for the same right, so a mix-up of the two shows. Its
// name is repeated in SQL text and constraints below and must change together with them.
const SetupConfig::Role OPERATORS{QStringLiteral("operators"), QStringLiteral("Operators"),
                                  {{QStringLiteral("scan"), QStringList{QStringLiteral("read")}}}};

QVariantMap roleData(const QString& name, const QString& displayName, const QVariantMap& rights)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("display_name"), displayName},
            {QStringLiteral("rights"), rights}};
}

// Roles on the test cluster; each test starts with no role and the ids
// counting from 1 again.
class RoleFeatureIT : public testsupport::DbpgSuite<RoleFeatureIT>
{
public:
    static constexpr const char* database = "rolefeature_it";
    static constexpr const char* instance = "rolefeature-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal check, because without a database manager the statement below would have nothing
        // to run on.
        ASSERT_NE(manager, nullptr);
        // Restarting the identities is what makes the fixed ids work: without it the administrator
        // would be role 1 in the first test only.
        sql(QStringLiteral("TRUNCATE setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
    }

    void TearDown() override { stores.stop(); }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // A feature initialised on the test database.
    static std::unique_ptr<RoleFeature> initialised(const SetupConfig& config)
    {
        // No user manager is passed on, so this feature cannot count the users of a role and
        // deleteRole() refuses. Tests that need a successful deletion use storedRoles().
        auto feature = std::make_unique<RoleFeature>(nullptr, config);
        feature->initFeature(manager, nullptr, nullptr);
        return feature;
    }

    // The role store of a first start as the core has it, beside a user
    // manager that counts the users of a role: the administrator role (1),
    // held by the first-start account, and "viewer" (2).
    RoleFeature* storedRoles()
    {
        // ASSERT_TRUE needs a function returning void, so a failed start is only recorded here and
        // callers must check the result for null. The feature belongs to the store and must not be
        // used after TearDown().
        EXPECT_TRUE(stores.start(manager, setup, services, dataDirectory.path()));
        return stores.store ? qobject_cast<RoleFeature*>(stores.store->selectConfigFeature(tesk::rest::ROLE)) : nullptr;
    }

    tesk::ServiceRegistry services;
    QTemporaryDir dataDirectory;
    // Declared last so that it is destroyed first, while the registry and the folder it was
    // started with still exist.
    testsupport::UserAdminStores stores;
};

// Both sides are compared as parsed JSON, so spacing and the order of keys play no part.
QVariant deleteError(int code, const char* message)
{
    return QJsonDocument::fromJson(tesk::createDeleteErrorJson(code, QString::fromLatin1(message)).toUtf8()).toVariant();
}

// Text that is not JSON gives an empty variant and so cannot equal an expected error.
QVariant parsed(const QString& error)
{
    return QJsonDocument::fromJson(error.toUtf8()).toVariant();
}

// Renaming makes statements on the table fail but keeps its rows, so they are all back after the
// undo.
const QString HIDE_ROLES = QStringLiteral("ALTER TABLE setup.shared_role RENAME TO shared_role_hidden");
const QString SHOW_ROLES = QStringLiteral("ALTER TABLE setup.shared_role_hidden RENAME TO shared_role");

TEST_F(RoleFeatureIT, InitGivesTheAdministratorEveryRightAndAddsTheMissingDefaultRoles)
{
    auto first = initialised(setupConfig({QStringLiteral("scan"), QStringLiteral("fetch"), QStringLiteral("download")},
                                         {OPERATORS}));
    const tesk::rest::Role admin = first->getRoleById(1, false);
    EXPECT_EQ(admin.name, QStringLiteral("admin"));
    EXPECT_EQ(admin.displayName, QStringLiteral("Administrators"));
    EXPECT_FALSE(admin.editable);
    EXPECT_EQ(admin.rights, (tesk::rest::Rights{{QStringLiteral("scan"), READ_WRITE},
                                                {QStringLiteral("fetch"), ANYONE},
                                                {QStringLiteral("download"), ANYONE}}));
    ASSERT_EQ(first->getRoles(false).size(), 2);

    // The next start knows one more right and other rights for the default
    // role: the administrator follows, the stored default role stays.
    SetupConfig::Role changed = OPERATORS;
    changed.rights = {{QStringLiteral("report"), READ_WRITE}};
    // "fetch" and "download" are missing from this configuration too. The administrator's rights
    // are replaced, not merged: scan, fetch and download become scan and report.
    auto second = initialised(setupConfig({QStringLiteral("scan"), QStringLiteral("report")}, {changed}));
    const QList<tesk::rest::Role> roles = second->getRoles(false);
    // Fatal, since the checks below index into the list.
    ASSERT_EQ(roles.size(), 2);
    EXPECT_EQ(roles[0].id(), 1u);
    EXPECT_EQ(roles[0].rights, (tesk::rest::Rights{{QStringLiteral("scan"), READ_WRITE},
                                                   {QStringLiteral("report"), READ_WRITE}}));
    EXPECT_EQ(roles[1].name, QStringLiteral("operators"));
    EXPECT_TRUE(roles[1].editable);
    EXPECT_EQ(roles[1].rights, (tesk::rest::Rights{{QStringLiteral("scan"), {QStringLiteral("read")}}}));
}

TEST_F(RoleFeatureIT, ADeletedDefaultRoleStaysDeletedAcrossTheNextInit)
{
    initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
    // Deleting a role means setting active to 0; the row stays and tells the next start that the
    // role was once there.
    sql(QStringLiteral("UPDATE setup.shared_role SET active = 0 WHERE name = 'operators'"));
    auto again = initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
    ASSERT_EQ(again->getRoles(false).size(), 1);
    // getRoles() leaves out inactive roles, so only a count over the table shows that no second
    // row was added.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM setup.shared_role WHERE name = 'operators'")),
              QStringLiteral("1"));
}

TEST_F(RoleFeatureIT, InitThrowsWhenTheAdministratorOrADefaultRoleCannotBeStored)
{
    struct Case
    {
        const char* name;
        QString change;
        QString undo;
        QString message;
    };
    // The administrator is stored first, so a missing table fails at that step. The constraint
    // lets the administrator through and refuses just the default role, which reaches the later
    // step.
    const QList<Case> cases = {
        {"no role table", HIDE_ROLES, SHOW_ROLES, QStringLiteral("Unable to insert/update admin role, error: ")},
        {"default role refused",
         QStringLiteral("ALTER TABLE setup.shared_role ADD CONSTRAINT no_operators CHECK (name <> 'operators')"),
         QStringLiteral("ALTER TABLE setup.shared_role DROP CONSTRAINT no_operators"),
         QStringLiteral("Error at creating the default role 'operators': INTERNAL")},
    };
    for (const Case& c : cases) {
        // Lives for one round of the loop, so the first change is undone before the second case
        // begins.
        const testsupport::ScopedSql sabotage(setup, c.change, c.undo);
        RoleFeature feature(nullptr, setupConfig({QStringLiteral("scan")}, {OPERATORS}));
        const QString thrown = testsupport::thrownMessage([&] { feature.initFeature(manager, nullptr, nullptr); }, 0);
        // Compares the beginning only, because the database's own wording can follow.
        EXPECT_TRUE(thrown.startsWith(c.message)) << c.name << ": " << thrown.toStdString();
    }
}

TEST_F(RoleFeatureIT, TheConfigurationStoreServesRolesThroughTheFeature)
{
    tesk::rest::ConfigDb store;
    store.init(manager);
    tesk::rest::registerEntityFeatureTypes(store);
    auto* feature = new RoleFeature(nullptr, setupConfig({QStringLiteral("scan")}));
    store.setFeatures({{qMetaTypeId<RoleFeature*>(), feature}});
    EXPECT_EQ(store.selectConfigFeature(tesk::rest::ROLE), feature);
    // The store was given no feature for users, so it answers null instead of handing out the role
    // feature.
    EXPECT_EQ(store.selectConfigFeature(tesk::rest::USER), nullptr);
}

TEST_F(RoleFeatureIT, CreateAndModifyAnswerTheValidatorsAndTheDatabasesWords)
{
    auto feature = initialised(setupConfig({QStringLiteral("scan")}));
    QString error;
    const quint64 id = feature->createRole(roleData(QStringLiteral("ops"), QStringLiteral("Ops"),
                                                    {{QStringLiteral("scan"), QStringList{QStringLiteral("read")}}}),
                                           error);
    // The administrator took id 1. The cases below rely on this role being 2.
    ASSERT_EQ(id, 2u) << error.toStdString();

    struct Case
    {
        const char* name;
        QVariantMap data;
        QString error;
    };
    const QVariantMap readScan{{QStringLiteral("scan"), QStringList{QStringLiteral("read")}}};
    // The answers differ by cause: a key left out is MISSING, a key the feature does not know is
    // INTERNAL, and an empty name or a right or method outside the configuration is EMPTY.
    const QList<Case> creations = {
        {"no rights", {{QStringLiteral("name"), QStringLiteral("x")}, {QStringLiteral("display_name"), QStringLiteral("X")}},
         QStringLiteral("MISSING")},
        {"unknown key", [&] { QVariantMap d = roleData(QStringLiteral("x"), QStringLiteral("X"), readScan);
                              d.insert(QStringLiteral("editable"), true); return d; }(),
         QStringLiteral("INTERNAL")},
        {"unknown right", roleData(QStringLiteral("x"), QStringLiteral("X"),
                                   {{QStringLiteral("report"), QStringList{QStringLiteral("read")}}}),
         QStringLiteral("EMPTY")},
        {"unknown method", roleData(QStringLiteral("x"), QStringLiteral("X"),
                                    {{QStringLiteral("scan"), QStringList{QStringLiteral("delete")}}}),
         QStringLiteral("EMPTY")},
        {"empty name", roleData(QString(), QStringLiteral("X"), readScan), QStringLiteral("EMPTY")},
        // The first product command that violates a uniqueness.
        {"name of an active role", roleData(QStringLiteral("ops"), QStringLiteral("Other"), readScan),
         QStringLiteral("UNIQUE")},
    };
    for (const Case& c : creations) {
        // A fresh string for each case, so the text of an earlier case cannot satisfy this one.
        QString caseError;
        // Ids start at 1, which leaves 0 free to mean that no role was created.
        EXPECT_EQ(feature->createRole(c.data, caseError), 0u) << c.name;
        EXPECT_EQ(caseError, c.error) << c.name;
    }

    // The last id is 65536 + 2 = 65538, whose low 16 bits are 2. If it were cut to 16 bits, the
    // call would change "ops" instead of answering NOTEXISTS.
    const QList<std::pair<quint64, Case>> modifications = {
        {id, {"name of another active role", {{QStringLiteral("name"), QStringLiteral("admin")}}, QStringLiteral("UNIQUE")}},
        {id, {"unknown key", {{QStringLiteral("id"), 5}}, QStringLiteral("INTERNAL")}},
        {99, {"unknown id", {{QStringLiteral("display_name"), QStringLiteral("X")}}, QStringLiteral("NOTEXISTS")}},
        {65536 + id, {"id beyond 16 bits", {{QStringLiteral("display_name"), QStringLiteral("X")}}, QStringLiteral("NOTEXISTS")}},
    };
    for (const auto& [target, c] : modifications) {
        QString caseError;
        EXPECT_FALSE(feature->modifyRole(target, c.data, caseError)) << c.name;
        EXPECT_EQ(caseError, c.error) << c.name;
    }
    // The refused modifications must not have changed the row, not even in part.
    EXPECT_EQ(feature->getRoleById(id, false).displayName, QStringLiteral("Ops"));

    // A quote reaches the database as a value, not as SQL.
    const QString quoted = QStringLiteral("O'Brien's ops");
    // The name is left out on purpose: a modification touches just the keys it is given, so "ops"
    // must survive.
    ASSERT_TRUE(feature->modifyRole(id, {{QStringLiteral("display_name"), quoted},
                                         {QStringLiteral("rights"), QVariantMap{{QStringLiteral("scan"), READ_WRITE}}}},
                                    error));
    const tesk::rest::Role changed = feature->getRoleById(id, false);
    EXPECT_EQ(changed.name, QStringLiteral("ops"));
    EXPECT_EQ(changed.displayName, quoted);
    EXPECT_EQ(changed.rights, (tesk::rest::Rights{{QStringLiteral("scan"), READ_WRITE}}));
    EXPECT_EQ(sql(QStringLiteral("SELECT rights FROM setup.shared_role WHERE role_id = %1").arg(id)),
              QStringLiteral("{\"scan\":[\"read\",\"write\"]}"));
}

TEST_F(RoleFeatureIT, AnUnusedRoleIsDisabledUnlessTheDeleteValidatorHoldsItBack)
{
    RoleFeature* feature = storedRoles();
    ASSERT_NE(feature, nullptr);
    // The store's start used ids 1 and 2, so this role becomes 3.
    sql(QStringLiteral("INSERT INTO setup.shared_role (name, display_name, rights) VALUES ('ops', 'O', '{}')"));
    // 65538 would turn into 2, the viewer role, if cut to 16 bits. An unknown id gives false and
    // leaves the error text alone, so a caller cannot rely on finding a message there.
    for (const quint64 unknown : {quint64(99), quint64(65536 + 2)}) {
        QString error = QStringLiteral("as before");
        EXPECT_FALSE(feature->deleteRole(unknown, error)) << unknown;
        EXPECT_EQ(error, QStringLiteral("as before")) << unknown;
    }

    // Returning false holds a role back. Here that is "viewer" alone, so role 3 can still be
    // deleted below.
    feature->setDeleteValidator([](const tesk::rest::Role& role) { return role.name != QLatin1String("viewer"); });
    QString error;
    EXPECT_FALSE(feature->deleteEntity(tesk::rest::ROLE, 2, error));
    EXPECT_EQ(parsed(error), deleteError(400, "Failed to delete the user role, still being used in workflow configuration"));
    EXPECT_EQ(feature->getRoleById(2, true).name, QStringLiteral("viewer"));

    {
        // PostgreSQL checks existing rows when a constraint is added, so this works only while no
        // role is disabled yet. From then on setting active to 0 fails in the database, after the
        // validator has agreed.
        const testsupport::ScopedSql keep(setup,
                                          QStringLiteral("ALTER TABLE setup.shared_role ADD CONSTRAINT kept CHECK (active <> 0)"),
                                          QStringLiteral("ALTER TABLE setup.shared_role DROP CONSTRAINT kept"));
        testsupport::LogCapture log;
        EXPECT_FALSE(feature->deleteRole(3, error));
        EXPECT_EQ(parsed(error), deleteError(400, "Failed to delete the user role"));
        EXPECT_EQ(testsupport::linesOf(log.sync(), 380, QStringLiteral("Disable role failed")).size(), 1);
    }
    // The same call succeeds once the constraint is gone, so the refusal above came from the
    // database and left nothing behind.
    EXPECT_TRUE(feature->deleteRole(3, error));
    // A role that is not found comes back as an empty one with id 0.
    EXPECT_EQ(feature->getRoleById(3, false).id(), 0u);
    EXPECT_EQ(sql(QStringLiteral("SELECT active FROM setup.shared_role WHERE role_id = 3")), QStringLiteral("0"));
}

// The database keeps the administrator role and any role a user holds
// whatever the checks before said; a deletion it did not make is reported
// as refused and leaves no audit entry.
TEST_F(RoleFeatureIT, ARoleTheDatabaseKeepsIsNotReportedDeleted)
{
    RoleFeature* feature = storedRoles();
    ASSERT_NE(feature, nullptr);
    // Nobody holds the administrator role, so every check before the
    // statement passes.
    sql(QStringLiteral("DELETE FROM setup.shared_user_role"));
    testsupport::LogCapture log;
    QString error;
    EXPECT_FALSE(feature->remove(error, tesk::rest::ROLE, 1, QStringLiteral("alice")));
    EXPECT_EQ(parsed(error), deleteError(400, "The administrator role cannot be deleted"));
    EXPECT_EQ(feature->getRoleById(1, false).name, QStringLiteral("admin"));

    {
        // A BEFORE trigger that returns NULL makes PostgreSQL skip the row without an error. The
        // statement succeeds but changes nothing, so the feature has to look at the number of rows
        // to notice.
        const testsupport::ScopedSql keep(
            setup,
            QStringLiteral("CREATE FUNCTION public.keep_role() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RETURN NULL; END$$; "
                           "CREATE TRIGGER keep_role BEFORE UPDATE ON setup.shared_role "
                           "FOR EACH ROW EXECUTE FUNCTION public.keep_role()"),
            QStringLiteral("DROP TRIGGER keep_role ON setup.shared_role; DROP FUNCTION public.keep_role()"));
        EXPECT_FALSE(feature->remove(error, tesk::rest::ROLE, 2, QStringLiteral("alice")));
        EXPECT_EQ(parsed(error), deleteError(400, "Failed to delete the user role"));
    }
    EXPECT_EQ(feature->getRoleById(2, false).name, QStringLiteral("viewer"));
    // Covers both refusals above, as the capture began before the first of them.
    EXPECT_EQ(log.countId(1117), 0);

    // With the trigger gone the deletion takes place, and the audit entry appears exactly once.
    EXPECT_TRUE(feature->remove(error, tesk::rest::ROLE, 2, QStringLiteral("alice")));
    EXPECT_EQ(log.countId(1117), 1);
}

TEST_F(RoleFeatureIT, TheDeletingStatementKeepsARoleAUserHoldsAndSaysSo)
{
    auto feature = initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
    sql(QStringLiteral("INSERT INTO setup.shared_user (name, directory_id) VALUES ('u1', 1), ('u2', 1)"));
    // User 1 holds "operators" (2) and user 2 holds role 3, the "ops" role that the next statement
    // adds.
    sql(QStringLiteral("INSERT INTO setup.shared_user_role (user_id, role_id) VALUES (1, 2), (2, 3)"));
    sql(QStringLiteral("INSERT INTO setup.shared_role (name, display_name, rights) VALUES ('ops', 'O', '{}')"));
    // A deleted user holds nothing.
    sql(QStringLiteral("UPDATE setup.shared_user SET active = 0 WHERE user_id = 2"));
    // The expected number of roles the statement disabled, and the value of the active column
    // afterwards.
    struct Case
    {
        quint16 role;
        qint64 disabled;
        int active;
    };
    // The administrator stays, with its own active value 2. Role 2 stays because u1 holds it. Role
    // 3 goes because its one holder is inactive, and a second try finds nothing left to disable.
    // The last two cases depend on their order.
    const Case cases[] = {{1, 0, 2}, {2, 0, 1}, {3, 1, 0}, {3, 0, 0}};
    for (const Case& c : cases) {
        QVariant result;
        QString error;
        // The call itself succeeds for a kept role too; the refusal shows only in the number it
        // returns.
        ASSERT_TRUE(feature->invoke(QStringLiteral("setup.disableRole"), QVariantList{c.role, quint8(0), quint8(1)}, result, error))
            << error.toStdString();
        EXPECT_EQ(tesk::rest::firstValue(result).toLongLong(), c.disabled) << c.role;
        EXPECT_EQ(sql(QStringLiteral("SELECT active FROM setup.shared_role WHERE role_id = %1").arg(c.role)),
                  QString::number(c.active))
            << c.role;
    }
}

// Without the count of its users a role might still be held: it stays, and
// the refusal is the server's (500), not the caller's.
TEST_F(RoleFeatureIT, ARoleWhoseUsersCannotBeCountedIsKept)
{
    const QVariant refused = deleteError(500, "Failed to delete the user role, its users could not be counted");
    {
        // This feature has no user manager to ask, which is the first way the count can be
        // unavailable.
        auto alone = initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
        testsupport::LogCapture log;
        QString error;
        EXPECT_FALSE(alone->deleteRole(2, error));
        EXPECT_EQ(parsed(error), refused);
        EXPECT_EQ(log.countId(4849), 1);
        EXPECT_EQ(alone->getRoleById(2, false).name, QStringLiteral("operators"));
    }

    RoleFeature* feature = storedRoles();
    ASSERT_NE(feature, nullptr);
    // A new capture, so the entry from the first half is not counted again.
    testsupport::LogCapture log;
    QString error;
    {
        // The second way: a user manager exists, but its query fails because the table linking
        // users and roles is gone. The role table stays readable throughout.
        const testsupport::ScopedSql hide(setup,
                                          QStringLiteral("ALTER TABLE setup.shared_user_role RENAME TO hidden_user_role"),
                                          QStringLiteral("ALTER TABLE setup.hidden_user_role RENAME TO shared_user_role"));
        EXPECT_FALSE(feature->deleteRole(2, error));
    }
    EXPECT_EQ(parsed(error), refused);
    // This entry comes with the failing query, while 4849 below marks the refusal and appears in
    // both halves.
    EXPECT_EQ(log.countId(4843), 1);
    EXPECT_EQ(log.countId(4849), 1);
    EXPECT_EQ(feature->getRoleById(2, false).name, QStringLiteral("viewer"));
}

TEST_F(RoleFeatureIT, TheEntityInterfaceServesRolesOnly)
{
    auto feature = initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
    const QVariantMap entity = feature->getEntity(tesk::rest::ROLE, 2);
    EXPECT_EQ(entity.value(QStringLiteral("name")), QStringLiteral("operators"));
    // This feature cannot count users, yet it reports 0, so a 0 here does not prove that a role is
    // unused.
    EXPECT_EQ(entity.value(QStringLiteral("user_count")).toULongLong(), 0u);
    EXPECT_EQ(feature->getEntity(tesk::rest::ROLE, 99), QVariantMap());
    // 65537 has the low 16 bits 1, so a shortened id would return the administrator.
    EXPECT_EQ(feature->getEntity(tesk::rest::ROLE, 65536 + 1), QVariantMap());
    EXPECT_EQ(feature->getEntities(tesk::rest::ROLE).size(), 2);

    QString error;
    // Each call passes a type other than ROLE. The lambdas hold the feature and the error string
    // by reference and run while both still exist.
    const QList<std::pair<const char*, std::function<void()>>> calls = {
        {"getEntity", [&] { feature->getEntity(tesk::rest::USER, 1); }},
        {"getEntities", [&] { feature->getEntities(tesk::rest::RULE); }},
        {"createEntity", [&] { feature->createEntity(tesk::rest::USER, {}, error); }},
        {"modifyEntity", [&] { feature->modifyEntity(tesk::rest::ZONE, 1, {}, error); }},
        {"deleteEntity", [&] { feature->deleteEntity(tesk::rest::USER, 1, error); }},
    };
    // A wrong type is answered with an exception, unlike bad data, which is reported through the
    // error string.
    for (const auto& [name, call] : calls)
        EXPECT_EQ(testsupport::thrownMessage(call, 0), QStringLiteral("Invalid entity type requested")) << name;
}

TEST_F(RoleFeatureIT, RightsOfARoleAreEmptyWhenTheRoleOrTheReadIsMissing)
{
    auto feature = initialised(setupConfig({QStringLiteral("scan")}, {OPERATORS}));
    EXPECT_EQ(feature->getRightsOfRoleById(2), (tesk::rest::Rights{{QStringLiteral("scan"), {QStringLiteral("read")}}}));
    EXPECT_TRUE(feature->getRightsOfRoleById(99).isEmpty());

    // Started after the lookup of the unknown role, so the one line expected below belongs to the
    // failed read.
    testsupport::LogCapture log;
    {
        const testsupport::ScopedSql sabotage(setup, HIDE_ROLES, SHOW_ROLES);
        // The same empty answer as for an unknown role: a caller cannot tell the two apart, and
        // only the log records the failure.
        EXPECT_TRUE(feature->getRightsOfRoleById(2).isEmpty());
    }
    const QList<QString> lines = log.linesWithId(1825);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Query rights of role request failed")));
}

} // namespace
