/*
 * Runs DbPrivate against a real database server through the real "dbpg" module. The suite set-up
 * creates one ExtensionManager that the tests share, while the DbPrivate objects are built per
 * test and initialised on it. Stored versions live in the shared database, so the tests keep apart
 * by using different schema names: "scan", "register" and "config".
 */
#include "common/extension/dbprivate.h"

#include "common/extension/extensionmanager.h"

#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"


#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using tesk::Extension::ExtensionManager;
using tesk::sql::DbPrivate;
using testsupport::thrownMessage;

namespace {

// The real database module on the test cluster, with a database of its own.
class DbPrivateIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // An empty map means there is no cluster. The assertion then leaves this function before
        // the manager exists, which is why the tests check the pointer first.
        setup = testsupport::dbpgSetup(QStringLiteral("dbprivate_it"), QStringLiteral("core-it"));
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        manager = new ExtensionManager(QList<QString>{QStringLiteral("dbpg")}, QStringLiteral(QUILLON_MODULE_DIR));
        manager->init({{QStringLiteral("dbpg"), setup}});
    }

    static void TearDownTestSuite()
    {
        // The pointer is null when set-up returned early. Teardown of the modules needs the
        // manager, so it comes before the delete.
        if (manager)
            manager->deinit();
        delete manager;
        manager = nullptr;
    }

    static inline QVariantMap setup;
    static inline ExtensionManager* manager = nullptr;
};

class EventWaiter : public DbPrivate
{
public:
    using DbPrivate::DbPrivate;

    void handleEvent(const QVariantMap& event) override
    {
        std::lock_guard locker(mutex);
        events.append(event);
        arrived.notify_all();
    }

    QList<QVariantMap> waitFor(int count)
    {
        std::unique_lock locker(mutex);
        // The predicate also covers an event that came before the wait began. After ten seconds
        // the list is returned as it is, so callers must check its size.
        arrived.wait_for(locker, std::chrono::seconds(10), [&] { return events.size() >= count; });
        return events;
    }

    std::mutex mutex;
    std::condition_variable arrived;
    QList<QVariantMap> events;
};

} // namespace

TEST_F(DbPrivateIT, FreshSchemaStoresItsVersionAndLaterClassesCheckIt)
{
    ASSERT_NE(manager, nullptr);
    DbPrivate first(QStringLiteral("scan"), 39);
    // The database holds no version for "scan" yet, so this init stores 39 and the read below
    // finds it.
    first.init(manager);
    EXPECT_GT(first.getInstanceId(), 0);
    EXPECT_EQ(first.getDbSchemaVersion(QStringLiteral("scan")), 39);

    DbPrivate again(QStringLiteral("scan"), 39);
    EXPECT_EQ(thrownMessage([&] { again.init(manager); }), QStringLiteral("no exception"));
    EXPECT_EQ(again.getInstanceId(), first.getInstanceId());

    // Lowers the stored version behind the back of the next object, which expects 39 and must
    // refuse 38.
    first.setDbSchemaVersion(38);
    DbPrivate newer(QStringLiteral("scan"), 39);
    EXPECT_EQ(thrownMessage([&] { newer.init(manager); }, 0),
              QStringLiteral("Schema version doesn't match expected version, expected = 39, actually = 38. Schema = scan"));
}

TEST_F(DbPrivateIT, UnknownSchemaAndCommandFail)
{
    ASSERT_NE(manager, nullptr);
    DbPrivate db(QStringLiteral("register"), 1);
    db.init(manager);
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("no_such_schema")), -1);

    QVariant result;
    QString error;
    int code = 0;
    // The schema name carries a second SQL statement. The call has to fail, and the version read
    // at the end shows that "register" still holds 1.
    EXPECT_FALSE(db.invoke(QStringLiteral("utils.getSchemaVersion"), QVariantList{db.getInstanceId(), QStringLiteral("x; DROP SCHEMA register")},
                           result, error, &code));
    EXPECT_LT(code, 0);
    EXPECT_FALSE(db.invoke(QStringLiteral("no.suchCommand"), QVariantList(), result, error, &code));
    EXPECT_LT(code, 0);
    EXPECT_TRUE(error.contains(QStringLiteral("no.suchCommand"))) << error.toStdString();
    EXPECT_EQ(db.getDbSchemaVersion(QStringLiteral("register")), 1);
}

TEST_F(DbPrivateIT, BookedEventReachesHandleEvent)
{
    ASSERT_NE(manager, nullptr);
    EventWaiter db(QStringLiteral("config"), 68);
    db.init(manager);
    // PostgreSQL does not keep notifications for sessions that start listening later, so the
    // booking has to come before the change.
    ASSERT_TRUE(db.book(QStringLiteral("config_changed")));
    // The change comes from another session, as it would from another core.
    testsupport::runSql(setup, QStringLiteral("SELECT pg_notify('config_changed', '/admin/config/x')"));
    const QList<QVariantMap> events = db.waitFor(1);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().value(QStringLiteral("payload")), QVariant(QStringLiteral("/admin/config/x")));
}
