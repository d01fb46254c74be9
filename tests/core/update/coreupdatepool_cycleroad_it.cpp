// The update cycle as the core runs it: packages of our signature engine
// taken in by the pool's intake, the cycle on a short period, the real
// internal event handler starting the shipped event workflows, and our
// engine-kernel module installing, testing, loading and removing the engine.

#include "coreupdatecyclefixture.h"

#include <QtCore/QFileInfo>

namespace coreupdatecycleroad_it {

using tesk::update::ContentType;
using tesk::update::PackageState;

class CoreUpdateCycleRoadIT : public coreupdatetest::CoreUpdateCycleIT
{
protected:
    QString engine(const QString& version)
    {
        return downloaded(ContentType::Engine, version,
                          {updatetest::fileEntry(QStringLiteral("engine.json"), R"({"kind": "signature"})")});
    }
    // A database that finds the test file, or one that does not.
    QString database(const QString& version, bool detects = true)
    {
        const QByteArray signature = detects ? testsupport::eicar().toHex() : QByteArray("5175696c6c6f6e");
        return downloaded(ContentType::Database, version,
                          {updatetest::fileEntry(QStringLiteral("package.ndb"), "Cycle.Test:0:*:" + signature + "\n")});
    }

    QString stateOf(int store, const QString& folder)
    {
        return testsupport::runSql(dbpg, QStringLiteral("SELECT state FROM engine.package WHERE package_type = %1 "
                                                        "AND folder = '%2'")
                                             .arg(store)
                                             .arg(QFileInfo(folder).fileName()));
    }
};

TEST_F(CoreUpdateCycleRoadIT, NewPackagesReachProductionABadDatabaseFailsAndALostDatabaseUnloadsTheEngine)
{
    const QString engine1 = engine(QStringLiteral("1"));
    const QString database1 = database(QStringLiteral("1"));
    ASSERT_TRUE(runs(QStringLiteral("1"), QStringLiteral("1")));

    const QString engine2 = engine(QStringLiteral("2"));
    const QString database2 = database(QStringLiteral("2"));
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return stateOf(1, engine2) == QStringLiteral("3") && stateOf(2, database2) == QStringLiteral("3"); },
        CYCLES_MS, 50));
    EXPECT_TRUE(testsupport::spinUntil([&] { return !QDir(engine1).exists() && !QDir(database1).exists(); },
                                       CYCLES_MS, 50));
    EXPECT_EQ(auditEntries().filter(QStringLiteral("|Activated version 2|")).size(), 2) << auditEntries().join(u'\n').toStdString();

    const QString database3 = database(QStringLiteral("3"), false);
    EXPECT_TRUE(testsupport::spinUntil([&] { return stateOf(2, database3) == QStringLiteral("6"); }, CYCLES_MS, 50));
    EXPECT_EQ(statusManager.getEngineStatus(SIGNATURE_ENGINE).engineVersion, QStringLiteral("2"));
    EXPECT_EQ(stateOf(2, database2), QStringLiteral("3"));

    ASSERT_TRUE(pool->removeDatabase(SIGNATURE_ENGINE, false));
    EXPECT_TRUE(testsupport::spinUntil([&] { return !statusManager.isEngineOnline(SIGNATURE_ENGINE); }, CYCLES_MS,
                                       50));
}

// The engine kernel starts without engines; a pool started again over the
// same update folder loads the production engine.
TEST_F(CoreUpdateCycleRoadIT, APoolStartedAgainLoadsTheProductionEngine)
{
    engine(QStringLiteral("2"));
    database(QStringLiteral("2"));
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    stopCyclingPool();
    QString error;
    ASSERT_TRUE(kernel.removeEngine(SIGNATURE_ENGINE, QStringLiteral("2"), 60000, QStringLiteral("production"), error))
        << error.toStdString();
    statusManager.removeEngineStatus(SIGNATURE_ENGINE);

    testsupport::LogCapture log;
    startCyclingPool();
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    EXPECT_TRUE(testsupport::spinUntil([&] { return log.countId(411) > 0; }, CYCLES_MS, 50));
    EXPECT_EQ(log.countId(2639), 0);
}

} // namespace coreupdatecycleroad_it
