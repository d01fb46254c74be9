// The migration thread running its tools: fixture scripts that stand in for
// tools behaving well and badly, and our own tools against the test cluster.
// The tools are found through INSTALL_ROOT, pointed at a folder whose usr/sbin
// links to them.

#include "core/migration/migrationtestsupport.h"

#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservertestsupport.h"
#include "core/postgres/postgresservice.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/dataencrypter.h"

#include "support/pgcluster.h"
#include "support/privatemounts.h"
#include "support/qtprinters.h"
#include "support/toolrun.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>

namespace migrationthread_it {

using migrationtest::fixture;
using migrationtest::Installation;
using migrationtest::ScopedEnvironment;
using tesk::core::MigrationThread;
using tesk::core::MigrationThreadTestAccess;

const QString MIGRATE_TOOL = QStringLiteral("quillon-migrate-db");
const QString UPGRADE_TOOL = QStringLiteral("quillon-upgrade-db-v2");

struct Outcome
{
    QList<bool> signalled;
    bool ended = false;
    QString backupFolder;
};

class MigrationThreadIT : public testing::Test
{
protected:
    MigrationThreadIT()
        : installRoot("INSTALL_ROOT", QFile::encodeName(install.installRoot))
    {
        registry.add(&asset);
        registry.add(install.loader.get());
    }

    void link(const QString& tool, const QString& target) { install.linkTool(tool, target); }

    // Runs the thread to its end; `during` runs on the test's thread while it works.
    Outcome run(bool needUpgrade, bool firstSetup, const tesk::core::DB_CREDENTIAL& credential = {},
                const std::function<void(MigrationThread&)>& during = {})
    {
        MigrationThread thread(&registry, needUpgrade, firstSetup, credential);
        MigrationThreadTestAccess::setBounds(thread, 50, 400, 200);
        std::mutex mutex;
        Outcome outcome;
        QObject::connect(&thread, &MigrationThread::migration_done, [&](bool ok) {
            const std::lock_guard lock(mutex);
            outcome.signalled.append(ok);
        });
        thread.start();
        if (during)
            during(thread);
        outcome.ended = thread.wait(QDeadlineTimer(120000));
        if (!outcome.ended) {
            thread.requestInterruption();
            thread.wait();
        }
        outcome.backupFolder = MigrationThreadTestAccess::backupFolder(thread);
        const std::lock_guard lock(mutex);
        return outcome;
    }

    QString logFile(const QString& name) const { return QDir(install.logDir).absoluteFilePath(name); }
    QString dataFile(const QString& name) const { return QDir(install.dataDir).absoluteFilePath(name); }

    // Interrupts the thread once the "hang" fixture has started its child.
    void interruptWhenHanging(MigrationThread& thread)
    {
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && !QFileInfo::exists(logFile(QStringLiteral("hang-child.pid"))))
            QThread::msleep(10);
        thread.requestInterruption();
    }

    // Whether the child the "hang" fixture started has ended (a zombie
    // waiting for its new parent counts), within a bound.
    bool hangChildEnded() const
    {
        const QByteArray pid = Installation::readFile(logFile(QStringLiteral("hang-child.pid"))).trimmed();
        if (pid.isEmpty())
            return false;
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            const QByteArray stat = Installation::readFile(QStringLiteral("/proc/") + QString::fromLatin1(pid) + "/stat");
            const qsizetype state = stat.lastIndexOf(')') + 2;
            if (stat.isEmpty() || stat.mid(state, 1) == "Z")
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    int positionOf(quint64 id)
    {
        const QList<QString> lines = log.sync();
        const QString tag = QStringLiteral("[msgid: %1]").arg(id);
        for (int i = 0; i < lines.size(); ++i)
            if (lines.at(i).endsWith(tag))
                return i;
        return -1;
    }

    testsupport::LogCapture log;
    Installation install;
    ScopedEnvironment installRoot;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry registry;
};

TEST_F(MigrationThreadIT, NeitherJobSignalsSuccessAtOnceAndWritesNothing)
{
    const Outcome outcome = run(false, false);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.signalled, QList<bool>{true});
    EXPECT_EQ(asset.getMigrationStage().status, tesk::NOT_RUNNING);
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::NOT_RUNNING);
    EXPECT_FALSE(QFileInfo::exists(install.loader->migrationLogFilePath()));
    EXPECT_FALSE(QFileInfo::exists(install.loader->upgradeLogFilePath()));
}

TEST_F(MigrationThreadIT, BothJobsRunMigrationFirstAndSignalTheUpgradesOutcome)
{
    link(MIGRATE_TOOL, fixture("migrate-complete-exit1"));
    link(UPGRADE_TOOL, fixture("upgrade-exit3"));
    const Outcome outcome = run(true, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(asset.getMigrationStage().status, tesk::FINISHED);
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FAILED);
    const int migrated = positionOf(4019);
    ASSERT_GE(migrated, 0);
    EXPECT_GT(positionOf(4188), migrated);
}

// The configured log file's folder is gone: no job runs its tool where
// nothing could follow it.
TEST_F(MigrationThreadIT, WithoutItsLogFolderEitherJobFails)
{
    link(MIGRATE_TOOL, fixture("migrate-complete-exit1"));
    link(UPGRADE_TOOL, fixture("upgrade-blank-stderr"));
    ASSERT_TRUE(QDir(install.logDir).removeRecursively());
    EXPECT_EQ(run(false, true).signalled, QList<bool>{false});
    EXPECT_EQ(run(true, false).signalled, QList<bool>{false});
    EXPECT_TRUE(log.linesWithId(4187).value(0).contains(install.logDir));
    EXPECT_TRUE(log.linesWithId(4009).value(0).contains(install.logDir));
    EXPECT_EQ(log.countId(4010) + log.countId(4188), 0);
    EXPECT_EQ(asset.getMigrationStage().status, tesk::RUNNING);
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FAILED);
}

TEST_F(MigrationThreadIT, AMissingMigrationProgramFailsAndLeavesTheOldFiles)
{
    install.writeFile(dataFile("quillon.db.sqlite"), "old scans");
    link(UPGRADE_TOOL, fixture("upgrade-blank-stderr"));
    const Outcome outcome = run(true, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(log.countId(4013), 1);
    EXPECT_EQ(log.countId(4016), 1);
    EXPECT_EQ(log.countId(4020), 1);
    EXPECT_EQ(log.countId(4249), 0);
    EXPECT_EQ(Installation::readFile(dataFile("quillon.db.sqlite")), QByteArray("old scans"));
    EXPECT_FALSE(QFileInfo::exists(dataFile("old_db")));
    // Without a progress file the record stays as the job first published it.
    const tesk::MigrationStruct record = asset.getMigrationStage();
    EXPECT_EQ(record.stage, QStringLiteral("migrating"));
    EXPECT_EQ(record.migratedRecords, 1u);
    EXPECT_EQ(record.endTime, 1000);
    // The upgrade waits for the next start.
    EXPECT_EQ(log.countId(4188), 0);
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::NOT_RUNNING);
}

TEST_F(MigrationThreadIT, AMigrationReportingAHundredSucceedsWhateverItsExitCode)
{
    install.writeFile(dataFile("quillon.db.sqlite"), "old scans");
    link(MIGRATE_TOOL, fixture("migrate-complete-exit1"));
    const Outcome outcome = run(false, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{true});
    EXPECT_EQ(log.countId(4016), 1);
    EXPECT_EQ(log.linesWithId(4018).value(0).contains(QLatin1String("closing the old database failed")), true);
    EXPECT_EQ(log.countId(4019), 1);
    const tesk::MigrationStruct record = asset.getMigrationStage();
    EXPECT_EQ(record.status, tesk::FINISHED);
    EXPECT_EQ(record.dbName, QStringLiteral("ALL"));
    EXPECT_EQ(record.percentage, 100);
    EXPECT_EQ(outcome.backupFolder, dataFile("old_db"));
    EXPECT_EQ(Installation::readFile(dataFile("old_db/quillon.db.sqlite")), QByteArray("old scans"));
    EXPECT_FALSE(QFileInfo::exists(dataFile("quillon.db.sqlite")));
    const QByteArray copied = Installation::readFile(install.loader->migrationLogFilePath());
    EXPECT_TRUE(copied.contains("moved 3 records")) << copied.toStdString();
    EXPECT_TRUE(copied.contains("closing the old database failed")) << copied.toStdString();
}

TEST_F(MigrationThreadIT, AMigrationEndingBelowAHundredFailsAndLeavesTheOldFiles)
{
    install.writeFile(dataFile("config.db.sqlite"), "old settings");
    link(MIGRATE_TOOL, fixture("migrate-partial"));
    link(UPGRADE_TOOL, fixture("upgrade-blank-stderr"));
    const Outcome outcome = run(true, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(log.countId(4020), 1);
    const tesk::MigrationStruct record = asset.getMigrationStage();
    EXPECT_EQ(record.status, tesk::FAILED);
    EXPECT_EQ(record.percentage, 40);
    EXPECT_EQ(Installation::readFile(dataFile("config.db.sqlite")), QByteArray("old settings"));
    EXPECT_FALSE(QFileInfo::exists(dataFile("old_db")));
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::NOT_RUNNING);
}

TEST_F(MigrationThreadIT, AnInterruptedMigrationStopsTheToolAndEndsWithoutASignal)
{
    link(MIGRATE_TOOL, fixture("hang"));
    const Outcome outcome = run(false, true, {}, [this](MigrationThread& thread) { interruptWhenHanging(thread); });
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.signalled.isEmpty());
    EXPECT_EQ(asset.getMigrationStage().status, tesk::RUNNING);
    EXPECT_TRUE(hangChildEnded());
}

TEST_F(MigrationThreadIT, AnUpgradeToolExitingWithAnErrorFailsTheUpgrade)
{
    link(UPGRADE_TOOL, fixture("upgrade-exit3"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Outcome outcome = run(true, false);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(Installation::readFile(install.loader->upgradeLogFilePath()),
              QByteArray("upgrading\n\nUpgrade process finished with some error\nschema scan: relation is missing\n"));
    const tesk::UpgradeStruct record = asset.getUpgradeStage();
    EXPECT_EQ(record.status, tesk::FAILED);
    EXPECT_GE(record.startTime, before);
    EXPECT_GE(record.endTime, record.startTime);
    EXPECT_EQ(log.countId(4195), 1);
}

TEST_F(MigrationThreadIT, WhiteSpaceOnStandardErrorIsNoWarning)
{
    link(UPGRADE_TOOL, fixture("upgrade-blank-stderr"));
    const Outcome outcome = run(true, false);
    EXPECT_EQ(outcome.signalled, QList<bool>{true});
    EXPECT_EQ(Installation::readFile(install.loader->upgradeLogFilePath()), QByteArray("=== ALL DONE ===\n\n  \n\t\n"));
    EXPECT_EQ(log.countId(4197), 1);
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FINISHED);
}

TEST_F(MigrationThreadIT, AnUpgradeToolReportingFailureFailsWhateverItsExitCode)
{
    link(UPGRADE_TOOL, fixture("upgrade-failed-exit0"));
    const Outcome outcome = run(true, false);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FAILED);
}

TEST_F(MigrationThreadIT, AnUpgradeOutlivingItsTimeLimitIsStoppedAndFails)
{
    install.writeIni("upgrade_timeout=1\n");
    registry.add(install.loader.get());
    link(UPGRADE_TOOL, fixture("hang"));
    const Outcome outcome = run(true, false);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FAILED);
    EXPECT_TRUE(Installation::readFile(install.loader->upgradeLogFilePath())
                    .contains("Upgrade process stopped: it ran longer than 1 minutes"));
}

TEST_F(MigrationThreadIT, AnInterruptedUpgradeStopsTheToolAndFails)
{
    link(UPGRADE_TOOL, fixture("hang"));
    const Outcome outcome = run(true, false, {}, [this](MigrationThread& thread) { interruptWhenHanging(thread); });
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FAILED);
    EXPECT_TRUE(hangChildEnded());
}

TEST_F(MigrationThreadIT, TheToolsGetOnlyTheLibraryAndPluginPaths)
{
    struct Row
    {
        const char* name;
        std::optional<QByteArray> pluginPath;
        QStringList environment;
    };
    const Row rows[] = {
        {"no plugin path", std::nullopt, {"LD_LIBRARY_PATH=/opt/core-libs:/opt/quillon-nginx/lib"}},
        {"an empty plugin path", QByteArray(), {"LD_LIBRARY_PATH=/opt/core-libs:/opt/quillon-nginx/lib"}},
        {"a plugin path",
         QByteArray("/opt/core-plugins"),
         {"LD_LIBRARY_PATH=/opt/core-libs:/opt/quillon-nginx/lib:/opt/core-plugins", "QT_PLUGIN_PATH=/opt/core-plugins"}},
    };
    link(UPGRADE_TOOL, fixture("upgrade-env"));
    // An empty element would make the loader search the tool's working folder.
    const ScopedEnvironment libraries("LD_LIBRARY_PATH", QByteArray("/opt/core-libs::"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedEnvironment plugins("QT_PLUGIN_PATH", row.pluginPath);
        EXPECT_EQ(run(true, false).signalled, QList<bool>{true});
        QStringList environment =
            QString::fromUtf8(Installation::readFile(logFile(QStringLiteral("upgrade-env.txt")))).split(u'\n', Qt::SkipEmptyParts);
        environment.sort();
        EXPECT_EQ(environment, row.environment);
    }
}

// Our tools and the upgrade check against a database of the test cluster.
class MigrationToolsIT : public MigrationThreadIT
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
            GTEST_SKIP() << "no test cluster: run the tests through scripts/test";
        dbName = QStringLiteral("migration_") + testsupport::randomHex(6);
        ASSERT_TRUE(testsupport::ClusterSession(QStringLiteral("postgres"))
                        .exec(QStringLiteral("CREATE DATABASE %1").arg(dbName)));
        credential = install.writeClusterCredential(dbName);
        db.emplace(dbName);
    }

    void TearDown() override
    {
        if (!db)
            return;
        db.reset();
        testsupport::ClusterSession(QStringLiteral("postgres"))
            .exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(dbName));
    }

    testsupport::ToolRun runUpgradeTool()
    {
        QProcess process;
        process.setWorkingDirectory(install.loader->databaseCredentialPath());
        process.start(QStringLiteral(QUILLON_UPGRADE_TOOL), {install.configPath()});
        return testsupport::finishTool(process, "the upgrade tool");
    }

    // Whether the upgrade check could be made and asks for an upgrade.
    std::optional<bool> upgradeNeeded()
    {
        tesk::core::PostgresService service(install.loader.get(), false, false);
        if (!service.checkForUpgrade(credential))
            return std::nullopt;
        return service.isNeedDbUpgrade;
    }

    // Every stored schema version of the instance, one "schema=version" a line.
    QString versions()
    {
        QStringList parts;
        for (auto schema = tesk::pgdb_version::schemaNameAndVersionNumMap.cbegin();
             schema != tesk::pgdb_version::schemaNameAndVersionNumMap.cend(); ++schema)
            parts.append(schema.key() + QLatin1Char('=')
                         + db->column(QStringLiteral("SELECT string_agg(instance_id || ':' || version, ',') "
                                                     "FROM %1.schema_version")
                                          .arg(schema.key()))
                               .value(0));
        parts.append(QStringLiteral("warehouse=")
                     + db->column(QStringLiteral("SELECT string_agg(instance_id || ':' || version, ',') "
                                                 "FROM warehouse.control_schema_version"))
                           .value(0));
        return parts.join(u'\n');
    }

    void installCurrentSchemas()
    {
        const testsupport::ToolRun first = runUpgradeTool();
        ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
        ASSERT_EQ(upgradeNeeded(), std::optional<bool>(false));
    }

    QString dbName;
    tesk::core::DB_CREDENTIAL credential;
    std::optional<testsupport::ClusterSession> db;
};

TEST_F(MigrationToolsIT, OurUpgradeToolBringsASchemaOneVersionBehindUpToDate)
{
    ASSERT_NO_FATAL_FAILURE(installCurrentSchemas());
    const int expected = tesk::pgdb_version::schemaNameAndVersionNumMap.value(QStringLiteral("scan"));
    ASSERT_TRUE(db->exec(QStringLiteral("UPDATE scan.schema_version SET version = %1").arg(expected - 1)));
    ASSERT_EQ(upgradeNeeded(), std::optional<bool>(true));

    const testsupport::ToolRun run = runUpgradeTool();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.endsWith(tesk::core::postgres::UPGRADE_STATUS_ALLDONE + QLatin1Char('\n'))) << run.out.toStdString();
    EXPECT_EQ(upgradeNeeded(), std::optional<bool>(false));
    const int total = int(tesk::pgdb_version::schemaNameAndVersionNumMap.size()) + 1;
    EXPECT_EQ(tesk::jsonToMap(QString::fromUtf8(Installation::readFile(logFile("quillon-upgradev2_estimation.log")))),
              (QVariantMap{{"total_schemas", total}, {"upgraded_schemas", total}}));

    const QString upgraded = versions();
    const testsupport::ToolRun again = runUpgradeTool();
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(versions(), upgraded);
}

TEST_F(MigrationToolsIT, OurUpgradeToolRefusingTheDataLeavesEveryVersion)
{
    ASSERT_NO_FATAL_FAILURE(installCurrentSchemas());
    // A database of a build before the index: two rows of one data id.
    ASSERT_TRUE(db->exec(QStringLiteral("DROP INDEX scan.file_data_id_instance")));
    ASSERT_TRUE(db->exec(QStringLiteral("INSERT INTO scan.file (instance_id, data_id) VALUES (1, 'same'), (1, 'same')")));
    ASSERT_TRUE(db->exec(QStringLiteral("UPDATE scan.schema_version SET version = version - 1")));
    const QString before = versions();

    const testsupport::ToolRun run = runUpgradeTool();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.endsWith(tesk::core::postgres::UPGRADE_STATUS_FAILED + QLatin1Char('\n'))) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("could not create unique index"))) << run.err.toStdString();
    EXPECT_EQ(versions(), before);
    EXPECT_EQ(upgradeNeeded(), std::optional<bool>(true));
}

TEST_F(MigrationToolsIT, OurUpgradeToolThroughTheThreadGetsTheConfigurationFile)
{
    link(UPGRADE_TOOL, QStringLiteral(QUILLON_UPGRADE_TOOL));
    const Outcome outcome = run(true, false, credential);
    EXPECT_EQ(outcome.signalled, QList<bool>{true});
    EXPECT_EQ(asset.getUpgradeStage().status, tesk::FINISHED);
    EXPECT_EQ(upgradeNeeded(), std::optional<bool>(false));
    EXPECT_TRUE(Installation::readFile(install.loader->upgradeLogFilePath()).contains("=== ALL DONE ==="));
}

// A tool that hangs after its success marker is believed only as far as the
// database shows it.
TEST_F(MigrationToolsIT, AToolHangingAfterItsMarkerCountsOnlyWhenTheDatabaseIsCurrent)
{
    ASSERT_NO_FATAL_FAILURE(installCurrentSchemas());
    link(UPGRADE_TOOL, fixture("upgrade-done-hang"));
    tesk::core::DB_CREDENTIAL missing = credential;
    missing.dbname = dbName + QStringLiteral("_missing");
    struct Row
    {
        const char* name;
        const char* statement;
        tesk::core::DB_CREDENTIAL credential;
        bool ok;
    };
    const Row rows[] = {
        {"database current", nullptr, credential, true},
        {"database unreachable", nullptr, missing, false},
        {"schema behind", "UPDATE scan.schema_version SET version = version - 1", credential, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.statement) {
            ASSERT_TRUE(db->exec(QString::fromLatin1(row.statement)));
        }
        const Outcome outcome = run(true, false, row.credential);
        EXPECT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.signalled, QList<bool>{row.ok});
        EXPECT_EQ(asset.getUpgradeStage().status, row.ok ? tesk::FINISHED : tesk::FAILED);
    }
}

class MigrateToolIT : public MigrationThreadIT
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mount namespaces need root: run the tests as root";
        ASSERT_NO_FATAL_FAILURE(install.linkMigrateToolInNamespace());
    }
};

TEST_F(MigrateToolIT, OurMigrationToolFinishesAFreshInstallation)
{
    const Outcome outcome = run(false, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{true});
    const tesk::MigrationStruct record = asset.getMigrationStage();
    EXPECT_EQ(record.status, tesk::FINISHED);
    EXPECT_EQ(record.percentage, 100);
    EXPECT_EQ(record.dbName, QStringLiteral("ALL"));
    EXPECT_EQ(tesk::jsonToMap(QString::fromUtf8(Installation::readFile(install.progressFile()))).value("stage"),
              QVariant(QStringLiteral("done")));
}

TEST_F(MigrateToolIT, OurMigrationToolKeepsADatabaseItCannotRead)
{
    install.writeFile(dataFile("statinfo.db.sqlite"), "old statistics");
    const Outcome outcome = run(false, true);
    EXPECT_EQ(outcome.signalled, QList<bool>{false});
    EXPECT_EQ(asset.getMigrationStage().status, tesk::FAILED);
    EXPECT_LT(asset.getMigrationStage().percentage, 100);
    const QByteArray refusal =
        QByteArray("Cannot migrate ") + QFile::encodeName(dataFile("statinfo.db.sqlite")) + ": unknown database layout";
    EXPECT_TRUE(Installation::readFile(install.loader->migrationLogFilePath()).contains(refusal));
    EXPECT_EQ(Installation::readFile(dataFile("statinfo.db.sqlite")), QByteArray("old statistics"));
}

} // namespace migrationthread_it
