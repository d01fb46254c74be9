#include "common/foundation/globalasset.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tesk;

TEST(GlobalAssetTest, Defaults)
{
    const GlobalAsset asset;
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
    EXPECT_EQ(asset.getVacuumDB(), "VacuumDB");
    EXPECT_EQ(asset.getFail_vacuumDB(), "");
    EXPECT_EQ(asset.getCoreMode(), NORMAL);
    EXPECT_FALSE(asset.getPerformanceWarning());

    const MigrationStruct migration = asset.getMigrationStage();
    EXPECT_EQ(migration.percentage, 0);
    EXPECT_EQ(migration.dbName, "");
    EXPECT_EQ(migration.stage, "");
    EXPECT_EQ(migration.startTime, 0);
    EXPECT_EQ(migration.endTime, 0);
    EXPECT_EQ(migration.remainingTime, 0u);
    EXPECT_EQ(migration.totalRecords, 0u);
    EXPECT_EQ(migration.migratedRecords, 0u);
    EXPECT_EQ(migration.status, NOT_RUNNING);
    EXPECT_TRUE(migration.confirmed);
    EXPECT_FALSE(asset.isMigrationRunning());

    const UpgradeStruct upgrade = asset.getUpgradeStage();
    EXPECT_EQ(upgrade.startTime, 0);
    EXPECT_EQ(upgrade.status, NOT_RUNNING);

    const HealthCheckStruct health = asset.getHealthCheckStatus();
    EXPECT_FALSE(health.database);
    EXPECT_TRUE(health.enabled);
    EXPECT_EQ(health.maxNumberInQueue, 0u);
    EXPECT_FALSE(health.scanQueueOk);
    EXPECT_FALSE(health.activeEnginesOk);
    EXPECT_TRUE(health.engines.isEmpty());
}

TEST(GlobalAssetTest, VacuumStatusTexts)
{
    GlobalAsset asset;
    const std::pair<int, const char*> rows[] = {
        {0, "Not Running"}, {1, "Running"}, {2, "Success"}, {3, "Fail"}, {4, "Not Running"}, {-1, "Not Running"},
    };
    for (const auto& [value, text] : rows) {
        asset.setVacuumDBStatus(static_cast<VacuumDBStatus>(value));
        EXPECT_EQ(asset.getVacuumDBStatus(), text) << value;
    }

    asset.setVacuumDBStatus(VACUUM_FAIL);
    asset.setVacuumDB(QStringLiteral("job-2"));
    asset.setFail_vacuumDB(QStringLiteral("disk full"));
    asset.resetVariableVacuumDB();
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
    EXPECT_EQ(asset.getVacuumDB(), "VacuumDB");
    EXPECT_EQ(asset.getFail_vacuumDB(), "");
}

TEST(GlobalAssetTest, MigrationRunningFollowsStatus)
{
    GlobalAsset asset;
    const std::pair<MigrationStatus, bool> rows[] = {{RUNNING, true}, {FAILED, false}, {RUNNING, true}, {FINISHED, false}};
    for (const auto& [status, running] : rows) {
        asset.updateMigrationProcess(status);
        EXPECT_EQ(asset.isMigrationRunning(), running) << status;
    }
    asset.updateMigrationConfirmed(false);
    EXPECT_FALSE(asset.getMigrationStage().confirmed);
    EXPECT_EQ(asset.getMigrationStage().status, FINISHED);
}

TEST(GlobalAssetTest, ConcurrentReadersSeeWholeRecords)
{
    GlobalAsset asset;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i) {
            MigrationStruct stage;
            stage.percentage = i;
            stage.dbName = QString::number(i);
            stage.totalRecords = quint64(i);
            asset.updateMigrationStage(stage);
            HealthCheckStruct health;
            health.numberInQueue = quint32(i);
            health.engines = {{QString::number(i), true, true}};
            asset.updateHealthCheckStatus(health);
            asset.setCoreMode(i % 2 ? MIGRATION : NORMAL);
            asset.setVacuumDB(QString::number(i));
            asset.setPerformanceWarning(i % 2);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const MigrationStruct stage = asset.getMigrationStage();
                if (stage.percentage != 0
                    && (stage.dbName != QString::number(stage.percentage) || stage.totalRecords != quint64(stage.percentage)))
                    ++torn;
                const HealthCheckStruct health = asset.getHealthCheckStatus();
                if (health.numberInQueue != 0
                    && (health.engines.size() != 1 || health.engines.first().engineId != QString::number(health.numberInQueue)))
                    ++torn;
                asset.getCoreMode();
                asset.getVacuumDB();
                asset.getPerformanceWarning();
            }
        });
    }
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Starts from many threads at once, round after round: the test-and-set must
// let exactly one of them start the job each time.
TEST(GlobalAssetTest, SimultaneousStartsStartTheVacuumJobOnce)
{
    GlobalAsset asset;
    constexpr int threads = 4;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ready{0};
        std::atomic<int> started{0};
        std::atomic<int> notRunning{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < threads; ++t) {
            starters.emplace_back([&] {
                ++ready;
                while (ready.load() < threads)
                    std::this_thread::yield();
                VacuumDBState state;
                if (asset.startVacuumDB(state))
                    ++started;
                if (state.status != QLatin1String("Running") || state.jobId != QLatin1String("VacuumDB"))
                    ++notRunning;
            });
        }
        for (std::thread& starter : starters)
            starter.join();
        ASSERT_EQ(started.load(), 1) << "round " << round;
        ASSERT_EQ(notRunning.load(), 0) << "round " << round;
        EXPECT_EQ(asset.takeVacuumDB().status, "Running");
    }
}

TEST(GlobalAssetTest, AStartKeepsTheFailureTextAndATakeReturnsTheStateItForgets)
{
    GlobalAsset asset;
    asset.setVacuumDB(QStringLiteral("job-2"));
    asset.setVacuumDBStatus(VACUUM_FAIL);
    asset.setFail_vacuumDB(QStringLiteral("disk full"));

    VacuumDBState state;
    EXPECT_TRUE(asset.startVacuumDB(state));
    EXPECT_EQ(state.jobId, "VacuumDB");
    EXPECT_EQ(state.status, "Running");
    EXPECT_EQ(state.failure, "disk full");
    EXPECT_FALSE(asset.startVacuumDB(state));

    const VacuumDBState before = asset.takeVacuumDB();
    EXPECT_EQ(before.status, "Running");
    EXPECT_EQ(before.failure, "disk full");
    const VacuumDBState after = asset.getVacuumDBState();
    EXPECT_EQ(after.jobId, "VacuumDB");
    EXPECT_EQ(after.status, "Not Running");
    EXPECT_EQ(after.failure, "");
}

// The end of a run reaches only the job that run belongs to: not one that was
// forgotten meanwhile, nor a later start's.
TEST(GlobalAssetTest, TheEndOfAVacuumRunReachesOnlyItsOwnRunningJob)
{
    GlobalAsset asset;
    VacuumDBState state;
    quint64 first = 0;
    ASSERT_TRUE(asset.startVacuumDB(state, &first));
    quint64 again = 0;
    EXPECT_FALSE(asset.startVacuumDB(state, &again));
    EXPECT_EQ(again, first);
    EXPECT_TRUE(asset.finishVacuumDB(first, VACUUM_FAIL, QStringLiteral("Vacuum failed: gone")));
    state = asset.getVacuumDBState();
    EXPECT_EQ(state.status, "Fail");
    EXPECT_EQ(state.failure, "Vacuum failed: gone");
    // A finished job is not ended twice.
    EXPECT_FALSE(asset.finishVacuumDB(first, VACUUM_SUCCESS));

    quint64 second = 0;
    ASSERT_TRUE(asset.startVacuumDB(state, &second));
    EXPECT_NE(second, first);
    asset.takeVacuumDB();
    EXPECT_FALSE(asset.finishVacuumDB(second, VACUUM_SUCCESS));
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");

    quint64 third = 0;
    ASSERT_TRUE(asset.startVacuumDB(state, &third));
    EXPECT_FALSE(asset.finishVacuumDB(second, VACUUM_SUCCESS));
    EXPECT_EQ(asset.getVacuumDBStatus(), "Running");
    EXPECT_TRUE(asset.finishVacuumDB(third, VACUUM_SUCCESS));
    state = asset.getVacuumDBState();
    EXPECT_EQ(state.status, "Success");
    EXPECT_EQ(state.failure, "");
}
