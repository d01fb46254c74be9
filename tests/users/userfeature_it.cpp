/*
 * Runs UserFeature against a PostgreSQL database and compares both its answers and the rows it
 * leaves behind. SetUp refills the three tables before a test, so the ids written into the tests
 * follow from the insert order. Failure paths are driven by renaming the user table for the length
 * of a scope, after which a test looks for the error result and for a log line by its id. The role
 * check takes its roles from a ServiceRegistry instead, so that test builds several registries and
 * a new feature for each case.
 */
#include "users/userfeature.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"

#include <gtest/gtest.h>

using tesk::rest::UserFeature;

namespace {

// Users on the test cluster: directory 5 holds "ann" (roles 2 and 3), the
// cached "bob" (role 2) and the deleted "dan" (role 2); directory 6 holds
// "carol" (role 3).
class UserFeatureIT : public testsupport::DbpgSuite<UserFeatureIT>
{
public:
    static constexpr const char* database = "userfeature_it";
    static constexpr const char* instance = "userfeature-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and makes gtest skip the test body, so no test runs on a
        // null manager.
        ASSERT_NE(manager, nullptr);
        // RESTART IDENTITY sets the id sequences back, so the roles become root 1, ops 2, audit 3
        // and the users ann 1, bob 2, carol 3, dan 4. The last insert relies on these numbers: (1,
        // 2) gives ann the role ops.
        sql(QStringLiteral(
            "TRUNCATE setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY;"
            "INSERT INTO setup.shared_role (name, display_name, rights) VALUES "
            "('root', 'R', '{}'), ('ops', 'O', '{}'), ('audit', 'U', '{}');"
            "INSERT INTO setup.shared_user (name, directory_id, active) VALUES "
            "('ann', 5, 1), ('bob', 5, 3), ('carol', 6, 1), ('dan', 5, 0);"
            "INSERT INTO setup.shared_user_role VALUES (1, 2), (1, 3), (2, 2), (3, 3), (4, 2)"));
        feature.initFeature(manager, nullptr, nullptr);
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    UserFeature feature{nullptr, QString()};
};

// Hides the user table while it lives.
struct HiddenUsers : testsupport::ScopedSql
{
    // While the table has its other name, a statement on setup.shared_user fails in the server,
    // which gives a real database error with the connection intact. The object must be gone before
    // a test reads the table again.
    explicit HiddenUsers(const QVariantMap& setup)
        : ScopedSql(setup, QStringLiteral("ALTER TABLE setup.shared_user RENAME TO shared_user_hidden"),
                    QStringLiteral("ALTER TABLE setup.shared_user_hidden RENAME TO shared_user"))
    {
    }
};

TEST_F(UserFeatureIT, DeletingTheUsersOfADirectoryLeavesOtherDirectoriesAlone)
{
    EXPECT_TRUE(feature.deleteUsersOfDirectory(5));
    // The rows stay and their active column goes to 0: ann from 1, bob from 3, while dan was there
    // already. Carol, in directory 6, keeps her 1.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(name || ':' || active, ',' ORDER BY user_id) FROM setup.shared_user")),
              QStringLiteral("ann:0,bob:0,carol:1,dan:0"));

    testsupport::LogCapture log;
    {
        const HiddenUsers hidden(setup);
        EXPECT_FALSE(feature.deleteUsersOfDirectory(6));
    }
    const QList<QString> lines = log.linesWithId(1883);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Failed to delete users of user directory")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("directoryID")));
}

TEST_F(UserFeatureIT, CountingTheUsersOfARoleSkipsDeletedUsers)
{
    // Ann, bob and dan hold role 2, and dan's active value of 0 leaves him out. Bob counts with
    // his 3, so the filter is not active = 1.
    EXPECT_EQ(feature.countUserInRole(2), 2u);
    EXPECT_EQ(feature.countUserInRole(3), 2u);
    EXPECT_EQ(feature.countUserInRole(1), 0u);
    // 65538 cut to 16 bits is 2, which would give the count of role 2 instead of 0.
    EXPECT_EQ(feature.countUserInRole(65536 + 2), 0u);

    testsupport::LogCapture log;
    {
        const HiddenUsers hidden(setup);
        // A failed query gives the same 0 as a role without users, so the log line is what tells
        // the two apart.
        EXPECT_EQ(feature.countUserInRole(2), 0u);
    }
    EXPECT_EQ(log.countId(4843), 1);
}

TEST_F(UserFeatureIT, LastSeenIsRecordedForExistingUsersOnly)
{
    QString error;
    EXPECT_TRUE(feature.modifyLastseen(1, QStringLiteral("10.0.0.7"), 1700000000123, error)) << error.toStdString();
    // The time does not fit in 32 bits, so reading it back unchanged shows that the full
    // millisecond value is stored.
    EXPECT_EQ(sql(QStringLiteral("SELECT last_seen_ip || ' ' || last_seen_time FROM setup.shared_user WHERE user_id = 1")),
              QStringLiteral("10.0.0.7 1700000000123"));

    // User 4 is the deleted dan, 99 was not inserted, and 65537 cut to 16 bits would be ann's id
    // 1.
    for (const quint64 missing : {quint64(4), quint64(99), quint64(65536 + 1)}) {
        QString missingError;
        EXPECT_FALSE(feature.modifyLastseen(missing, QStringLiteral("10.0.0.7"), 1, missingError)) << missing;
        EXPECT_EQ(missingError, QStringLiteral("NOTEXISTS")) << missing;
    }

    testsupport::LogCapture log;
    {
        const HiddenUsers hidden(setup);
        EXPECT_FALSE(feature.modifyLastseen(1, QStringLiteral("10.0.0.7"), 1, error));
    }
    // A database failure has its own code, so a caller can tell it from the NOTEXISTS of a missing
    // user.
    EXPECT_EQ(error, QStringLiteral("INTERNAL"));
    const QList<QString> lines = log.linesWithId(0);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Modify Lastseen failed")));
}

} // namespace

namespace {

TEST_F(UserFeatureIT, RolesOfAUserMustAllExistInTheRoleFeature)
{
    tesk::rest::ConfigDb store;
    store.init(manager);
    tesk::rest::registerEntityFeatureTypes(store);
    tesk::ServiceRegistry withStore;
    withStore.add(&store);
    tesk::rest::ConfigDb storeWithoutRoles;
    storeWithoutRoles.init(manager);
    tesk::ServiceRegistry withoutRoles;
    withoutRoles.add(&storeWithoutRoles);
    tesk::ServiceRegistry empty;
    // The fixture's roles 1 to 3 and the administrator role, 4.
    store.setFeatures({{qMetaTypeId<tesk::rest::RoleFeature*>(), new tesk::rest::RoleFeature(nullptr, {})}});

    struct Case
    {
        const char* name;
        tesk::ServiceRegistry* registry;
        QStringList roles;
        QString error; // empty: valid
        quint64 logId;
    };
    // The lookup can stop at a null registry, at a registry without a store, or at a store without
    // a role feature. The error text is the same for all three, and the log id separates the first
    // from the others. A role that is no number is reported as 0, the result of the failed
    // conversion, not as the text given.
    const QList<Case> cases = {
        {"existing roles", &withStore, {QStringLiteral("1"), QStringLiteral("3")}, {}, 0},
        {"no roles", &withStore, {}, QStringLiteral("User roles must not be empty"), 3826},
        {"no registry", nullptr, {QStringLiteral("1")}, QStringLiteral("Error when retrieving user roles"), 3827},
        {"no store", &empty, {QStringLiteral("1")}, QStringLiteral("Error when retrieving user roles"), 3828},
        {"no role feature", &withoutRoles, {QStringLiteral("1")}, QStringLiteral("Error when retrieving user roles"), 3828},
        {"a missing role", &withStore, {QStringLiteral("1"), QStringLiteral("7")}, QStringLiteral("User role doesn't exist: 7"), 3829},
        {"not a number", &withStore, {QStringLiteral("x")}, QStringLiteral("User role doesn't exist: 0"), 3829},
    };
    for (const Case& c : cases) {
        UserFeature users(c.registry, QString());
        tesk::rest::User user;
        user.roles = c.roles;
        QString error;
        testsupport::LogCapture log;
        EXPECT_EQ(users.validateUserRoles(user, error), c.error.isEmpty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        const QList<QString> lines = log.sync();
        // Checking all four ids makes a case fail on a wrong extra line as well as on a missing
        // one.
        for (const quint64 id : {3826, 3827, 3828, 3829})
            EXPECT_EQ(testsupport::linesOf(lines, id).size(), id == c.logId ? 1 : 0) << c.name << " " << id;
    }
}

// The command that removes one user, for the user store's deletes.
TEST_F(UserFeatureIT, ChangingAUsersStateAnswersWhetherItWasDone)
{
    // Two answers are kept apart: invoke must return true in every call, and the first value of
    // the first row says whether a user was changed. An empty result would read as 0 too.
    const auto changeState = [&](quint16 userId) {
        QVariant result;
        QString error;
        EXPECT_TRUE(feature.invoke(QStringLiteral("setup.changeUserState"),
                                   QVariantList{userId, quint8(1), quint8(0)}, result, error))
            << error.toStdString();
        return result.toList().value(0).toList().value(0).toInt();
    };
    EXPECT_EQ(changeState(3), 1);
    EXPECT_EQ(changeState(3), 0) << "already deleted";
    EXPECT_EQ(changeState(99), 0);
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(name || ':' || active, ',' ORDER BY user_id) FROM setup.shared_user")),
              QStringLiteral("ann:1,bob:3,carol:0,dan:0"));
}

} // namespace
