#include "core/scandb/coredbprivate.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"

#include "support/dbpgmodule.h"
#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using tesk::core::CoreConfigLoader;
using tesk::core::CoreDbPrivate;
using tesk::core::DbModeType;
using testsupport::thrownMessage;

using tesk::sql::DbPrivateTestAccess;

namespace {

constexpr qint64 HOUR = 3600000;

const DbModeType allModes[] = {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Instance,
                               DbModeType::Impersistent, DbModeType::Shared};

// A store of the "quarantine" schema that counts its retention passes and
// finishes each at once.
class TestStore : public CoreDbPrivate
{
public:
    TestStore()
        : CoreDbPrivate(QStringLiteral("quarantine"), 6)
    {
    }

    bool doCleanup(qint64) override
    {
        ++passes;
        return false;
    }

    std::atomic<int> passes{0};
};

// The real database module and the clean-up thread; each test brings the
// core configuration it needs.
class CoreDbPrivateIT : public testsupport::DbpgSuite<CoreDbPrivateIT>
{
public:
    static constexpr const char* database = "coredbprivate_it";
    static constexpr const char* instance = "coredb-core";
    static constexpr bool requireCluster = true;

protected:
    // A registry with the module and a configuration holding these lines of [global].
    tesk::ServiceRegistry& registryWith(const QByteArray& globalLines)
    {
        const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\n" + globalLines);
        config = std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(manager);
        registry.add(config.get());
        return registry;
    }

    static QByteArray modeLine(DbModeType mode) { return "dbmode=" + QByteArray::number(int(mode)) + '\n'; }

    static void expectOnlyMode(const CoreDbPrivate& store, DbModeType mode)
    {
        for (const DbModeType other : allModes)
            EXPECT_EQ(store.isCoreDbModeMatch(other), other == mode) << int(mode) << " " << int(other);
    }

    testsupport::IniFiles files;
    std::unique_ptr<CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
};

} // namespace

TEST_F(CoreDbPrivateIT, BeforeInitTheStoreIsStandaloneWithoutAName)
{
    const TestStore store;
    expectOnlyMode(store, DbModeType::Standalone);
    EXPECT_EQ(store.getInstanceName(), QString());
    EXPECT_FALSE(DbPrivateTestAccess::cleanupRegistered(store));
}

TEST_F(CoreDbPrivateIT, PersistentModesRegisterASilentCleanupThatARangeArms)
{
    for (const DbModeType mode : {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Instance, DbModeType::Shared}) {
        SCOPED_TRACE(int(mode));
        TestStore store;
        store.init(&registryWith(modeLine(mode) + "instance_name=core-a\n"));

        expectOnlyMode(store, mode);
        EXPECT_EQ(store.getInstanceName(), QStringLiteral("core-a"));
        EXPECT_TRUE(DbPrivateTestAccess::cleanupRegistered(store));
        EXPECT_EQ(DbPrivateTestAccess::cleanupInterval(store), 500);
        EXPECT_FALSE(DbPrivateTestAccess::cleanupArmed(store));
        EXPECT_EQ(store.passes.load(), 0);

        store.setCleanupRange(HOUR);
        EXPECT_TRUE(testsupport::spinUntil([&] { return store.passes > 0; }));
        // Off again, so that no pass reaches the store while it goes.
        store.setCleanupRange(-1);
    }
}

TEST_F(CoreDbPrivateIT, TheImpersistentModeRegistersNoCleanup)
{
    TestStore store;
    store.init(&registryWith(modeLine(DbModeType::Impersistent) + "instance_name=core-a\n"));
    expectOnlyMode(store, DbModeType::Impersistent);
    EXPECT_EQ(store.getInstanceName(), QStringLiteral("core-a"));
    EXPECT_FALSE(DbPrivateTestAccess::cleanupRegistered(store));
}

TEST_F(CoreDbPrivateIT, AConfigurationWithoutInstanceNameGivesAnEmptyName)
{
    for (const QByteArray& line : {QByteArray(), QByteArray("instance_name=\n")}) {
        TestStore store;
        store.init(&registryWith(line));
        EXPECT_EQ(store.getInstanceName(), QString()) << line.toStdString();
        // No mode configured is the standalone mode.
        expectOnlyMode(store, DbModeType::Standalone);
    }
}

TEST_F(CoreDbPrivateIT, ASchemaVersionMismatchLeavesTheStoreUntouched)
{
    const testsupport::ScopedSql otherVersion(
        setup,
        QStringLiteral("INSERT INTO quarantine.schema_version SELECT instance_id, 5 FROM register.instance "
                       "WHERE instance_name = 'coredb-core' ON CONFLICT (instance_id) DO UPDATE SET version = 5"),
        QStringLiteral("DELETE FROM quarantine.schema_version"));
    TestStore store;
    EXPECT_EQ(thrownMessage([&] { store.init(&registryWith(modeLine(DbModeType::Shared) + "instance_name=core-a\n")); }),
              QStringLiteral("Schema version doesn't match expected version, expected = 6, actually = 5. "
                             "Schema = quarantine"));
    expectOnlyMode(store, DbModeType::Standalone);
    EXPECT_EQ(store.getInstanceName(), QString());
    EXPECT_FALSE(DbPrivateTestAccess::cleanupRegistered(store));
}

TEST_F(CoreDbPrivateIT, InitNeedsTheModuleAndTheConfigurationRegistered)
{
    TestStore withoutConfig;
    tesk::ServiceRegistry modulesOnly;
    modulesOnly.add(manager);
    EXPECT_EQ(thrownMessage([&] { withoutConfig.init(&modulesOnly); }),
              QStringLiteral("Cannot initialise the database of schema \"quarantine\": the core configuration is "
                             "not registered"));
    expectOnlyMode(withoutConfig, DbModeType::Standalone);
}
