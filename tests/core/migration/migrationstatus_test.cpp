// The migration record as updateStatus reads it from the progress file.

#include "core/migration/migrationtestsupport.h"

#include "common/foundation/globalasset.h"

#include <atomic>
#include <thread>
#include <vector>

namespace migrationstatus_test {

using tesk::MigrationStatus;
using tesk::MigrationStruct;
using tesk::core::MigrationThread;

class MigrationStatusTest : public testing::Test
{
protected:
    void writeProgress(const QByteArray& content) { install.writeFile(install.progressFile(), content); }

    MigrationStruct read(MigrationStatus status)
    {
        MigrationThread::updateStatus(&asset, install.loader.get(), status);
        return asset.getMigrationStage();
    }

    migrationtest::Installation install;
    tesk::GlobalAsset asset;
};

const QByteArray FORTY_OF_A_THOUSAND = R"({"db_name":"quillon.db.sqlite","stage":"copying","percentage":40,
"total_records":1000,"migrated_records":400,"remaining_time":90,"start_time":-5,"end_time":7})";

TEST_F(MigrationStatusTest, NoProgressFileLeavesTheRecordAsItWas)
{
    MigrationStruct published;
    published.stage = QStringLiteral("migrating");
    published.percentage = 12;
    published.status = tesk::RUNNING;
    asset.updateMigrationStage(published);
    for (const MigrationStatus status : {tesk::RUNNING, tesk::FAILED, tesk::FINISHED}) {
        const MigrationStruct record = read(status);
        EXPECT_EQ(record.stage, QStringLiteral("migrating"));
        EXPECT_EQ(record.percentage, 12);
        EXPECT_EQ(record.status, tesk::RUNNING);
    }
}

TEST_F(MigrationStatusTest, ARunningToolsProgressIsCopiedAsWritten)
{
    writeProgress(FORTY_OF_A_THOUSAND);
    const MigrationStruct record = read(tesk::RUNNING);
    EXPECT_EQ(record.percentage, 40);
    EXPECT_EQ(record.dbName, QStringLiteral("quillon.db.sqlite"));
    EXPECT_EQ(record.stage, QStringLiteral("copying"));
    EXPECT_EQ(record.totalRecords, 1000u);
    EXPECT_EQ(record.migratedRecords, 400u);
    EXPECT_EQ(record.remainingTime, 90u);
    EXPECT_EQ(record.startTime, -5);
    EXPECT_EQ(record.endTime, 7);
    EXPECT_TRUE(record.confirmed);
    EXPECT_EQ(record.status, tesk::RUNNING);
}

TEST_F(MigrationStatusTest, AFinishedJobNamesAllDatabases)
{
    writeProgress(FORTY_OF_A_THOUSAND);
    const MigrationStruct record = read(tesk::FINISHED);
    EXPECT_EQ(record.dbName, QStringLiteral("ALL"));
    EXPECT_EQ(record.percentage, 40);
    EXPECT_EQ(record.stage, QStringLiteral("copying"));
    EXPECT_EQ(record.totalRecords, 1000u);
    EXPECT_EQ(record.status, tesk::FINISHED);
}

TEST_F(MigrationStatusTest, FilesOfOtherShapesReadAsTheyConvert)
{
    struct Row
    {
        const char* name;
        QByteArray content;
        qint32 percentage;
        bool confirmed;
    };
    const Row rows[] = {
        {"confirmed false", R"({"percentage":100,"confirmed":false})", 100, false},
        {"confirmed absent", R"({"percentage":100})", 100, true},
        {"an array", R"([{"percentage":40}])", 0, true},
        {"an empty file", "", 0, true},
        {"a half-written object", R"({"percentage":40,"db_na)", 0, true},
        {"percentage as digits", R"({"percentage":"40"})", 40, true},
        {"percentage not a number", R"({"percentage":"forty"})", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeProgress(row.content);
        const MigrationStruct record = read(tesk::RUNNING);
        EXPECT_EQ(record.percentage, row.percentage);
        EXPECT_EQ(record.confirmed, row.confirmed);
        EXPECT_EQ(record.status, tesk::RUNNING);
        if (row.percentage == 0) {
            EXPECT_TRUE(record.dbName.isEmpty());
            EXPECT_TRUE(record.stage.isEmpty());
            EXPECT_EQ(record.totalRecords, 0u);
        }
    }
}

// Readers copy whole records while the record is replaced and its flag set;
// run under scripts/test-tsan this shows the locking.
TEST_F(MigrationStatusTest, ReadersSeeWholeRecordsWhileTheRecordIsReplaced)
{
    writeProgress(FORTY_OF_A_THOUSAND);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const MigrationStruct record = asset.getMigrationStage();
                if (record.percentage == 40 && record.totalRecords != 1000)
                    ++torn;
                asset.isMigrationRunning();
            }
        });
    }
    std::thread confirmer([&] {
        while (!stop.load())
            asset.updateMigrationConfirmed(true);
    });
    for (int i = 0; i < 500; ++i)
        MigrationThread::updateStatus(&asset, install.loader.get(), i % 2 ? tesk::RUNNING : tesk::FINISHED);
    stop = true;
    confirmer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace migrationstatus_test
