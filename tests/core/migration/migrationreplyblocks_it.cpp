// The blocks that answer in migration mode: the migration status, its
// confirmation and the upgrade status, on an installation in a temporary
// folder, with the migration thread running a fixture tool where the record
// must be the one the thread publishes.

#include "core/migration/migrationtestsupport.h"

#include "../coreblockrun.h"
#include "support/scopedmount.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDeadlineTimer>

#include <unistd.h>

namespace migrationreplyblocks_it {

using migrationtest::Installation;
using tesk::core::MigrationThread;

const QVariantMap OUTPUT{{"output", "reply"}};

class MigrationReplyBlocksIT : public testing::Test
{
protected:
    MigrationReplyBlocksIT()
    {
        services.add(&asset);
        services.add(install.loader.get());
        context.m_services = &services;
    }

    bool run(const QString& type) { return coretest::startBlock(type, OUTPUT, context); }
    QVariantMap reply() const { return context.m_variables.value(QStringLiteral("reply")).toMap(); }
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    void setMigration(tesk::MigrationStatus status, int percentage, bool confirmed)
    {
        tesk::MigrationStruct record;
        record.status = status;
        record.percentage = percentage;
        record.confirmed = confirmed;
        asset.updateMigrationStage(record);
    }

    QString logFile(const QString& name) const { return QDir(install.logDir).absoluteFilePath(name); }
    QByteArray progress() const { return Installation::readFile(install.progressFile()); }

    Installation install;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(MigrationReplyBlocksIT, BeforeAnyMigrationTheStatusShowsTheRecordAsTheProcessStarted)
{
    ASSERT_TRUE(run(QStringLiteral("MigrationStatus")));
    EXPECT_EQ(reply(), (QVariantMap{{"percentage", 0},
                                    {"total_records", 0u},
                                    {"migrated_records", 0u},
                                    {"remaining_time", 0u},
                                    {"db_name", ""},
                                    {"stage", ""},
                                    {"start_time", 0},
                                    {"end_time", 0},
                                    {"log_location", "migration_log.log"},
                                    {"overal_status", "NOT_RUNNING"},
                                    {"old_db_location", "old_db"},
                                    {"finish_confirmed", true}}));
    // Numbers keep their widths, as the reply's JSON shows them.
    EXPECT_EQ(reply().value("total_records").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(reply().value("start_time").typeId(), QMetaType::LongLong);
    EXPECT_EQ(reply().value("percentage").typeId(), QMetaType::Int);
}

// The record as the thread's reader makes it of the tool's last progress
// file and the job's outcome.
TEST_F(MigrationReplyBlocksIT, AFinishedMigrationShortOfAHundredReadsFailed)
{
    struct Row
    {
        const char* name;
        QByteArray file;
        tesk::MigrationStatus status;
        const char* overall;
        const char* dbName;
    };
    const Row rows[] = {
        {"finished with 100", R"({"percentage":100,"db_name":"config.db.sqlite","stage":"done"})", tesk::FINISHED,
         "FINISHED", "ALL"},
        {"finished with 99", R"({"percentage":99,"db_name":"config.db.sqlite","stage":"done"})", tesk::FINISHED,
         "FAILED", "ALL"},
        {"failed", R"({"percentage":100,"db_name":"config.db.sqlite","stage":"done"})", tesk::FAILED, "FAILED",
         "config.db.sqlite"},
        {"unknown state", R"({"percentage":100,"db_name":"config.db.sqlite"})", tesk::MigrationStatus(7),
         "NOT_RUNNING", "config.db.sqlite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        install.writeFile(install.progressFile(), row.file);
        MigrationThread::updateStatus(&asset, install.loader.get(), row.status);
        ASSERT_TRUE(run(QStringLiteral("MigrationStatus")));
        EXPECT_EQ(reply().value("overal_status"), QVariant(QString::fromLatin1(row.overall)));
        EXPECT_EQ(reply().value("db_name"), QVariant(QString::fromLatin1(row.dbName)));
        EXPECT_EQ(reply().value("log_location"), QVariant(QStringLiteral("migration_log.log")));
        EXPECT_EQ(reply().value("old_db_location"), QVariant(QStringLiteral("old_db")));
        // The reply judges; the record stays as the thread published it.
        EXPECT_EQ(asset.getMigrationStage().status, row.status);
    }
}

TEST_F(MigrationReplyBlocksIT, WithoutGlobalAssetTheRepliesFailAndSetNothing)
{
    tesk::ServiceRegistry loaderOnly;
    loaderOnly.add(install.loader.get());
    context.m_services = &loaderOnly;
    for (const char* type : {"MigrationStatus", "UpgradeStatus"}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(run(QString::fromLatin1(type)));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("reply")));
    }
}

// While the thread's job runs its tool, the status shows the thread's first
// record and the confirmation is refused without touching the file.
TEST_F(MigrationReplyBlocksIT, WhileTheMigrationRunsTheStatusFollowsItAndConfirmingIsRefused)
{
    const migrationtest::ScopedEnvironment installRoot("INSTALL_ROOT", QFile::encodeName(install.installRoot));
    ASSERT_NO_FATAL_FAILURE(install.linkTool(QStringLiteral("quillon-migrate-db"), migrationtest::fixture("hang")));
    MigrationThread thread(&services, false, true, {});
    tesk::core::MigrationThreadTestAccess::setBounds(thread, 50, 400, 200);
    thread.start();
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !QFileInfo::exists(logFile(QStringLiteral("hang-child.pid"))))
        QThread::msleep(10);

    EXPECT_TRUE(run(QStringLiteral("MigrationStatus")));
    const QVariantMap status = reply();
    EXPECT_EQ(status.value("overal_status"), QVariant(QStringLiteral("RUNNING")));
    EXPECT_EQ(status.value("stage"), QVariant(QStringLiteral("migrating")));
    EXPECT_EQ(status.value("end_time"), QVariant(qint64(1000)));
    EXPECT_EQ(status.value("migrated_records"), QVariant(quint64(1)));

    const QByteArray written = R"({"percentage":40,"confirmed":false})";
    install.writeFile(install.progressFile(), written);
    context.m_variables.clear();
    EXPECT_FALSE(run(QStringLiteral("ConfirmMigrationFinished")));
    EXPECT_EQ(variable("_errorCode"), QVariant(400));
    EXPECT_EQ(variable("_errorMsg"), QVariant(QStringLiteral("Migration is running")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("reply")));
    EXPECT_EQ(progress(), written);

    thread.requestInterruption();
    EXPECT_TRUE(thread.wait(QDeadlineTimer(60000)));
}

TEST_F(MigrationReplyBlocksIT, ConfirmingSetsTheFlagInTheFileAndTheRecord)
{
    struct Row
    {
        const char* name;
        // Nothing written when null.
        const char* file;
        QByteArray confirmed;
        int warnings;
    };
    const Row rows[] = {
        {"a finished migration's file", R"({"percentage":100,"confirmed":false})",
         R"({"confirmed":true,"percentage":100})", 0},
        {"no file", nullptr, R"({"confirmed":true})", 1},
        {"a file that is no JSON object", "percentage: 100", R"({"confirmed":true})", 0},
        {"a JSON array", "[1, 2]", R"({"confirmed":true})", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture capture;
        QFile::remove(install.progressFile());
        if (row.file)
            install.writeFile(install.progressFile(), row.file);
        setMigration(tesk::FINISHED, 100, false);
        context.m_variables.clear();

        ASSERT_TRUE(run(QStringLiteral("ConfirmMigrationFinished")));
        EXPECT_EQ(progress(), row.confirmed);
        EXPECT_TRUE(asset.getMigrationStage().confirmed);
        EXPECT_EQ(reply(), (QVariantMap{{"result", "Migration finish confirmed"}}));
        EXPECT_EQ(variable("_errorCode"), QVariant(500));
        EXPECT_EQ(variable("_errorMsg"), QVariant(QStringLiteral("Unexpected error")));
        const QList<QString> lines = testsupport::linesOf(capture.sync(), 4198);
        ASSERT_EQ(lines.size(), row.warnings);
        if (row.warnings > 0) {
            EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
            EXPECT_TRUE(lines.first().contains(QLatin1String("core.workflow"))) << lines.first().toStdString();
            EXPECT_TRUE(lines.first().contains(QLatin1String("Migration log not found")));
            EXPECT_TRUE(lines.first().contains(QStringLiteral("logPath='%1'").arg(install.progressFile())))
                << lines.first().toStdString();
        }
        // The thread's reader takes the flag back from the file.
        MigrationThread::updateStatus(&asset, install.loader.get(), tesk::FINISHED);
        EXPECT_TRUE(asset.getMigrationStage().confirmed);
    }
}

TEST_F(MigrationReplyBlocksIT, AnUnwritableLogDirectoryLeavesTheFileAndTheRecord)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root: run the tests as root";
    struct Row
    {
        const char* name;
        const char* file;
    };
    const Row rows[] = {
        {"an old file", R"({"percentage":100,"confirmed":false})"},
        {"no file", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(install.progressFile());
        if (row.file)
            install.writeFile(install.progressFile(), row.file);
        setMigration(tesk::FINISHED, 100, false);
        context.m_variables.clear();
        {
            const testsupport::ScopedMount readOnly = testsupport::ScopedMount::readOnly(install.logDir);
            ASSERT_TRUE(readOnly.mounted()) << "the system refused the read-only mount";
            EXPECT_FALSE(run(QStringLiteral("ConfirmMigrationFinished")));
        }
        EXPECT_EQ(variable("_errorCode"), QVariant(500));
        EXPECT_EQ(variable("_errorMsg"), QVariant(QStringLiteral("Could not open log file for writing")));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("reply")));
        EXPECT_EQ(progress(), QByteArray(row.file));
        EXPECT_EQ(QFileInfo::exists(install.progressFile()), row.file != nullptr);
        EXPECT_FALSE(asset.getMigrationStage().confirmed);
        // Nothing half-written stays beside it.
        EXPECT_EQ(QDir(install.logDir).entryList(QDir::Files | QDir::Hidden).size(), row.file ? 2 : 1);
    }
}

// A definition without "output" is refused before anything changes.
TEST_F(MigrationReplyBlocksIT, ConfirmingWithoutOutputChangesNothing)
{
    install.writeFile(install.progressFile(), R"({"percentage":100,"confirmed":false})");
    setMigration(tesk::FINISHED, 100, false);
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("ConfirmMigrationFinished"), {}, context));
    EXPECT_EQ(variable("_errorCode"), QVariant(500));
    EXPECT_EQ(variable("_errorMsg"), QVariant(QStringLiteral("Unexpected error")));
    EXPECT_EQ(progress(), QByteArray(R"({"percentage":100,"confirmed":false})"));
    EXPECT_FALSE(asset.getMigrationStage().confirmed);
}

TEST_F(MigrationReplyBlocksIT, TheUpgradeStatusNamesEachStage)
{
    const struct
    {
        qint32 stage;
        const char* overall;
    } rows[] = {{0, "NOT_RUNNING"}, {1, "RUNNING"}, {2, "FAILED"}, {3, "FINISHED"}, {7, "NOT_RUNNING"}, {-1, "NOT_RUNNING"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stage);
        tesk::UpgradeStruct record;
        record.startTime = 1700000000000 + row.stage;
        record.endTime = 1700000005000;
        record.status = tesk::MigrationStatus(row.stage);
        asset.updateUpgradeStage(record);
        ASSERT_TRUE(run(QStringLiteral("UpgradeStatus")));
        EXPECT_EQ(reply().value("overal_status"), QVariant(QString::fromLatin1(row.overall)));
        EXPECT_EQ(reply().value("start_time"), QVariant(quint64(1700000000000 + row.stage)));
        EXPECT_EQ(reply().value("end_time"), QVariant(quint64(1700000005000)));
    }
}

// An upgrade log of an earlier run, before this process upgraded anything.
TEST_F(MigrationReplyBlocksIT, TheUpgradeLogShowsFileNamesInPlaceOfPaths)
{
    install.writeFile(install.loader->upgradeLogFilePath(),
                      "Upgrading /var/lib/quillon/quillon.db.sqlite now\n"
                      "copied C:\\old\\data\\scan.db and D:\\x\\\n"
                      "into /var/lib/quillon/old_db/ done\n"
                      "two  spaces and  a trailing one \n"
                      "\n"
                      "/ \\ ./relative/file.txt\n"
                      "last line without end");
    ASSERT_TRUE(run(QStringLiteral("UpgradeStatus")));
    EXPECT_EQ(reply(), (QVariantMap{{"start_time", quint64(0)},
                                    {"end_time", quint64(0)},
                                    {"overal_status", "NOT_RUNNING"},
                                    {"log", QVariantList{"Upgrading quillon.db.sqlite now",
                                                         "copied scan.db and ",
                                                         "into  done",
                                                         "two  spaces and  a trailing one ",
                                                         "",
                                                         "  file.txt",
                                                         "last line without end"}}}));
}

TEST_F(MigrationReplyBlocksIT, MissingOrOddFilesStillGiveAnUpgradeStatus)
{
    const QString estimation = logFile(QStringLiteral("quillon-upgradev2_estimation.log"));
    struct Row
    {
        const char* name;
        const char* log;
        const char* estimation;
        QVariantList lines;
        // Absent when invalid.
        QVariant estimated;
    };
    const Row rows[] = {
        {"no files", nullptr, nullptr, {}, {}},
        {"an empty log", "", nullptr, {}, {}},
        {"an estimation array", "one\n", "[1, 2]", {"one"}, QVariantMap()},
        {"an estimation that is no JSON", nullptr, "12 of 14", {}, QVariantMap()},
        {"an estimation object", nullptr, R"({"total_schemas": 14, "upgraded_schemas": 3})", {},
         QVariantMap{{"total_schemas", 14}, {"upgraded_schemas", 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(install.loader->upgradeLogFilePath());
        QFile::remove(estimation);
        if (row.log)
            install.writeFile(install.loader->upgradeLogFilePath(), row.log);
        if (row.estimation)
            install.writeFile(estimation, row.estimation);
        context.m_variables.clear();
        ASSERT_TRUE(run(QStringLiteral("UpgradeStatus")));
        EXPECT_EQ(reply().value("log"), QVariant(row.lines));
        EXPECT_EQ(reply().contains("estimation"), row.estimated.isValid());
        if (row.estimated.isValid()) {
            EXPECT_EQ(QVariant(reply().value("estimation").toMap()), row.estimated);
        }
    }
}

} // namespace migrationreplyblocks_it
