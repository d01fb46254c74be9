// The database administration blocks against real PostgreSQL servers: the
// installation's own local server for connection tests, and the test
// cluster's database module for password changes.

#include "dbadmintestsupport.h"

#include "core/postgres/postgresservertestsupport.h"
#include "core/postgres/postgrestestsupport.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "rest/configdb.h"

#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <memory>

using dbadmintest::BlockRunner;
using testsupport::LogCapture;

namespace {

// A running local server of the installation, whose stored record the
// blocks read.
class DbAdminLocalServerIT : public testsupport::PostgresServerTest
{
protected:
    void SetUp() override
    {
        PostgresServerTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be asked for here. Otherwise the lines below would go on without a prepared server.
        if (IsSkipped() || HasFatalFailure())
            return;
        writeRecord(localRecord());
        owner = newService(false);
        ASSERT_TRUE(owner->init(true, true, false));
        ASSERT_EQ(serverStatus(), 0);
        blocks.useLoader(loader.get());
    }

    void TearDown() override
    {
        // The service goes before the base class clears up; left to the destructor, it would
        // outlive that TearDown.
        owner.reset();
        PostgresServerTest::TearDown();
    }

    // Puts both maps into the context and hands them to the block by reference. The result is the
    // block's own, and each call replaces the maps of the call before.
    bool test(const QVariantMap& configs, const QVariantMap& current)
    {
        blocks.context.insert(QStringLiteral("request"), configs);
        blocks.context.insert(QStringLiteral("current"), current);
        return blocks.run(QStringLiteral("TestPgConnection"),
                          {{"configs", "&request"}, {"currentConfig", "&current"}});
    }

    std::unique_ptr<tesk::core::PostgresService> owner;
    BlockRunner blocks;
};

TEST_F(DbAdminLocalServerIT, LocalServerIsTestedOnTheCurrentPortOnlyInNormalMode)
{
    // The submitted port has no server: only a test on the current port connects.
    const int deadPort = testsupport::freeLoopbackPort();
    ASSERT_NE(deadPort, 0);
    struct Case
    {
        const char* name;
        tesk::CoreMode coreMode;
        int dbMode;
        // Whether the run connects. Nothing listens on the submitted port, so true means that the
        // block took the port from currentConfig instead.
        bool reached;
    };
    // Both conditions are needed: core mode NORMAL and dbmode 1 or 0. Changing either one, as with
    // MIGRATION and dbmode 1 or NORMAL and dbmode 2, makes the run fail.
    const Case cases[] = {
        {"normal, standalone", tesk::NORMAL, 1, true},
        {"normal, pelion", tesk::NORMAL, 0, true},
        {"no database", tesk::NO_DATABASE, 1, false},
        {"migration", tesk::MIGRATION, 1, false},
        {"normal, instance", tesk::NORMAL, 2, false},
        {"normal, shared", tesk::NORMAL, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.dbMode, "core-a");
        blocks.useLoader(loader.get());
        blocks.asset.setCoreMode(c.coreMode);
        EXPECT_EQ(test({{"type", "1"}, {"port", deadPort}}, {{"type", "local"}, {"port", port}}), c.reached);
    }
    // An empty type takes the current one.
    writeIni(1, QByteArray());
    blocks.useLoader(loader.get());
    blocks.asset.setCoreMode(tesk::NORMAL);
    EXPECT_TRUE(test({{"type", ""}, {"port", deadPort}}, {{"type", "local"}, {"port", port}}));
    // The same request with "remote" as the current type fails, since the current port stands in
    // only for a local server.
    EXPECT_FALSE(test({{"type", ""}, {"port", deadPort}}, {{"type", "remote"}, {"port", port}}));
    // The block works on a copy: the request is as it was.
    EXPECT_EQ(blocks.variable(QStringLiteral("request")), QVariant(QVariantMap{{"type", ""}, {"port", deadPort}}));
}

TEST_F(DbAdminLocalServerIT, StoredPasswordIsNotSentToAnotherHost)
{
    blocks.asset.setCoreMode(tesk::NORMAL);
    // "localhost" reaches the same server under another name.
    EXPECT_FALSE(test({{"type", "2"}, {"host", "localhost"}}, {}));
    // The same host with the password given connects, which shows that the run before failed for
    // want of a password and not because "localhost" was out of reach.
    EXPECT_TRUE(test({{"type", "2"}, {"host", "localhost"}, {"password", password}}, {}));
    // Without a host in the request the stored record supplies the host and its password together.
    EXPECT_TRUE(test({{"type", "2"}}, {}));
}

// The test cluster's database module behind a configuration store, and a
// credentials data file naming the cluster.
class DbAdminPasswordIT : public testsupport::PostgresFilesTest
{
protected:
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        setup = testsupport::dbpgSetup(QStringLiteral("dbadmin_it"), QStringLiteral("dbadmin-it"));
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        manager = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                      QStringLiteral(QUILLON_MODULE_DIR));
        // The module has to be set up before the store, which is initialised from the manager. The
        // registry below gets a plain pointer, and the fixture keeps the ownership.
        manager->init({{QStringLiteral("dbpg"), setup}});
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager.get());
        blocks.services.add<tesk::rest::ConfigDb>(store.get());
        blocks.useLoader(loader.get());
        writeData(dataPath(), {
                                  {"type", "remote"},
                                  {"host", setup.value("host")},
                                  {"port", setup.value("port")},
                                  {"user", setup.value("user")},
                                  {"password", setup.value("password")},
                                  {"dbname", setup.value("dbname")},
                                  {"pin_code", "Pin-135790"},
                              });
    }

    void TearDown() override
    {
        // The manager is null when SetUp stopped at the missing cluster. The store was initialised
        // with a plain pointer to the manager, so it is released first.
        if (manager)
            manager->deinit();
        store.reset();
        manager.reset();
    }

    QVariantMap setup;
    std::unique_ptr<tesk::Extension::ExtensionManager> manager;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    BlockRunner blocks;
};

TEST_F(DbAdminPasswordIT, AnotherDatabaseUserIsRefusedByTheModule)
{
    LogCapture capture;
    blocks.context.insert(QStringLiteral("request"), QVariantMap{{"user", "somebody_else"}, {"password", "Zx8-secret"}});
    EXPECT_FALSE(blocks.run(QStringLiteral("ChangePasswdPgConnection"), {{"configs", "&request"}}));
    const QList<QString> lines = capture.sync();
    // The one line about the refusal comes from the store's category, common.rest.db, as a
    // warning. The loop below then checks that the block did not report the same failure again and
    // that the submitted password reached no log line.
    const QList<QString> failed = testsupport::linesOf(lines, 4456);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains(QLatin1String("[WARNING]"))) << failed.first().toStdString();
    EXPECT_TRUE(failed.first().contains(QLatin1String("(common.rest.db)"))) << failed.first().toStdString();
    // The block adds no line of its own.
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QLatin1String("core.workflow"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("Zx8-secret"))) << line.toStdString();
    }
}

TEST_F(DbAdminPasswordIT, ChangedPasswordIsSavedAndAsksForARestart)
{
    blocks.asset.setCoreMode(tesk::NORMAL);
    // The module's own user gets the password it has: the cluster stays usable.
    const QString newPassword = setup.value("password").toString();
    blocks.context.insert(QStringLiteral("request"), QVariantMap{{"new_password", newPassword}});
    ASSERT_TRUE(blocks.run(QStringLiteral("VerifyPasswdPgConnection"),
                           {{"configs", "&request"}, {"new_passwd_configs", "next"}}));
    // The blocks run in the order a password change needs: verify builds the full settings in
    // "next", change applies them on the server, save writes them to the data file. Without a true
    // flag here the later steps would not stand for a change on the server.
    ASSERT_EQ(blocks.variable(QStringLiteral("is_changed_pg_password")), QVariant(true));
    EXPECT_TRUE(blocks.run(QStringLiteral("ChangePasswdPgConnection"), {{"configs", "&next"}}));
    EXPECT_TRUE(blocks.run(QStringLiteral("SavePgConnection"), {{"configs", "&next"}, {"do_restart", "restart"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("restart")), QVariant(true));
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("password")), QVariant(newPassword));
    // A query with the cluster's original settings proves that the password still opens the
    // database after the change.
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT 1")), QStringLiteral("1"));
}

} // namespace
