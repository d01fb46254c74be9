/*
 * Checks how InstanceDb turns the rows of register.instance into CoreInstance values, and what it
 * answers and logs when there are no rows or the command fails. The first suite works on a
 * PostgreSQL cluster and alters the shared table through ScopedSql, whose second statement undoes
 * the first. The second suite puts a scripted module in place of the database one, so a test can
 * hand over rows of an odd width or type. In both, the registry must be given its manager before
 * getAllInstances is called.
 */
#include "core/warehouse/instancedb.h"

#include "common/foundation/logtestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/scriptedmodule.h"

#include <gtest/gtest.h>

namespace instancedb_it {

using tesk::core::CoreInstance;
using tesk::core::InstanceDb;

class InstanceDbIT : public testsupport::DbpgSuite<InstanceDbIT>
{
public:
    static constexpr const char* database = "instancedb_it";
    static constexpr const char* instance = "instancedb-first";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override { registry.init(manager); }

    InstanceDb registry;
};

TEST_F(InstanceDbIT, RegisteredInstancesAreAppendedInIdOrder)
{
    const testsupport::ScopedSql second(setup,
                                        "INSERT INTO register.instance (instance_id, instance_name) "
                                        "VALUES (2, 'instancedb-second')",
                                        "DELETE FROM register.instance WHERE instance_id = 2");
    // The list starts with one entry so that a size of 3 proves rows are appended: 77 stays at
    // index 0, then come the suite's own instance and id 2.
    QList<CoreInstance> instances{CoreInstance{77, QStringLiteral("kept")}};
    ASSERT_TRUE(registry.getAllInstances(instances));
    ASSERT_EQ(instances.size(), 3);
    EXPECT_EQ(instances.at(0).name, QStringLiteral("kept"));
    // Id order puts the suite's own instance before the added one, so this holds only while its id
    // is below 2.
    EXPECT_EQ(instances.at(1).id, registry.getInstanceId());
    EXPECT_EQ(instances.at(1).name, QStringLiteral("instancedb-first"));
    EXPECT_EQ(instances.at(2).id, 2);
    EXPECT_EQ(instances.at(2).name, QStringLiteral("instancedb-second"));
}

TEST_F(InstanceDbIT, NoRegisteredInstanceAnswersFalseWithoutALogLine)
{
    // The rows are copied aside before the delete because the undo has to bring back the suite's
    // own instance, which other tests rely on.
    const testsupport::ScopedSql emptied(setup,
                                         "CREATE TABLE register.instance_saved AS SELECT * FROM register.instance; "
                                         "DELETE FROM register.instance",
                                         "INSERT INTO register.instance SELECT * FROM register.instance_saved; "
                                         "DROP TABLE register.instance_saved");
    testsupport::LogCapture capture;
    QList<CoreInstance> instances;
    EXPECT_FALSE(registry.getAllInstances(instances));
    EXPECT_TRUE(instances.isEmpty());
    // An empty table gives false like a failed command does; only the absence of a 4404 line tells
    // the two apart.
    EXPECT_EQ(capture.countId(4404), 0);
}

TEST_F(InstanceDbIT, AFailedCommandLogsTheServersText)
{
    // Renaming the column makes the command fail on the server while the rows stay intact, and the
    // server's message then names the column it misses.
    const testsupport::ScopedSql broken(setup,
                                        "ALTER TABLE register.instance RENAME COLUMN instance_name TO instance_label",
                                        "ALTER TABLE register.instance RENAME COLUMN instance_label TO instance_name");
    testsupport::LogCapture capture;
    QList<CoreInstance> instances;
    EXPECT_FALSE(registry.getAllInstances(instances));
    EXPECT_TRUE(instances.isEmpty());
    const QList<QString> lines = capture.linesWithId(4404);
    // This has to stop the test, since first() on an empty list is undefined.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Failed to get instances")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("core.db")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("instance_name"))) << lines.first().toStdString();
}

// Row shapes the real command never answers come from the scripted module.
class InstanceDbScriptedTest : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                      QStringLiteral(SCRIPTED_DBPG_DIR));
        manager->init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        testsupport::resetScriptedModule(*manager, QStringLiteral("dbpg"));
        registry.init(manager.get());
    }
    // Runs before the members are destroyed, so the modules shut down while the registry still
    // exists.
    void TearDown() override { manager->deinit(); }

    std::unique_ptr<tesk::Extension::ExtensionManager> manager;
    InstanceDb registry;
};

TEST_F(InstanceDbScriptedTest, RowsOfOneColumnAreSkippedAndCellsConvert)
{
    // The first row has one cell and is skipped; in the second, "x" is no number and becomes id 0,
    // while 42 becomes the text "42".
    testsupport::scriptModuleRows(*manager, QStringLiteral("dbpg"), QStringLiteral("register.getInstanceNames"),
                                  {QVariantList{5}, QVariantList{"x", 42}, QVariantList{70001, "wide"}});
    QList<CoreInstance> instances;
    EXPECT_TRUE(registry.getAllInstances(instances));
    ASSERT_EQ(instances.size(), 2);
    EXPECT_EQ(instances.at(0).id, 0);
    EXPECT_EQ(instances.at(0).name, QStringLiteral("42"));
    // The id is cut to 16 bits: 70001 - 65536 = 4465.
    EXPECT_EQ(instances.at(1).id, quint16(70001));
    EXPECT_EQ(instances.at(1).name, QStringLiteral("wide"));

    // With only a skipped row the answer is still true although nothing was appended, unlike the
    // empty table above, so true does not promise an entry.
    testsupport::scriptModuleRows(*manager, QStringLiteral("dbpg"), QStringLiteral("register.getInstanceNames"),
                                  {QVariantList{5}});
    instances.clear();
    EXPECT_TRUE(registry.getAllInstances(instances));
    EXPECT_TRUE(instances.isEmpty());
}

} // namespace instancedb_it
