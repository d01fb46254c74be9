#pragma once

// The core update pool over update folders of the test's own, on the test
// build of our engine-kernel module and the real database module
// (ekmtest::ScriptedEkm), with the real audit log and status manager.

#include "core/update/coreupdatepool.h"

#include "common/extension/auditlog.h"
#include "common/extension/dbprivate.h"
#include "core/engines/coreenginekernel.h"
#include "core/status/corestatusmanager.h"
#include "core/ekm/scriptedekm.h"
#include "support/packagefolder.h"
#include "update/updatepooltestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/manualclock.h"
#include "support/pgcluster.h"
#include "support/rowname.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tesk::core {

class CoreUpdatePoolTestAccess
{
public:
    // Points the pool's clock at a counter; before the pool thread starts.
    static std::shared_ptr<std::atomic<qint64>> installClock(UpdatePool& pool, qint64 start)
    {
        return testsupport::installManualClock(pool.clock, start);
    }

    struct Timer
    {
        bool active = false;
        int interval = -1;
        // A stopped timer's interval means nothing.
        bool operator==(const Timer& other) const
        {
            return active == other.active && (!active || interval == other.interval);
        }
    };
    // Read on the pool thread; once the thread has ended, on the caller's.
    static Timer reportTimer(UpdatePool& pool) { return timerOf(pool, pool.reportTimer); }
    static Timer broadcastTimer(UpdatePool& pool) { return timerOf(pool, pool.broadcastTimer); }

    // The report timer's timeout, on the pool thread.
    static void fireReport(UpdatePool& pool)
    {
        pool.onPoolThread([&] { pool.reportStatInfo_slot(); });
    }

    struct Settings
    {
        bool reporting = false;
        bool manualSource = false;
        qsizetype windows = -1;
    };
    static Settings settings(UpdatePool& pool)
    {
        return pool.onPoolThread(Settings(), [&] {
            return Settings{pool.reportingEnabled, pool.manualUpdateSource, pool.disabledUpdateTimes.size()};
        });
    }

    static void crash(UpdatePool& pool, const QString& engineId)
    {
        pool.onPoolThread([&] { pool.increaseEngineCrashedStat(engineId); });
    }
    static void recordFailedStaged(UpdatePool& pool, const QString& engineId, const QString& engineVersion,
                                   const QString& databaseVersion)
    {
        pool.onPoolThread([&] {
            if (!engineVersion.isEmpty())
                pool.recordPermanentlyFailedStagedEngine(engineId, engineVersion);
            if (!databaseVersion.isEmpty())
                pool.recordPermanentlyFailedStagedDb(engineId, databaseVersion);
        });
    }
    // The quality hook on the pool thread: its answer and the URL it left.
    static std::pair<bool, QString> qualityUrl(UpdatePool& pool, const QString& engineId, const QString& url)
    {
        return pool.onPoolThread(std::pair<bool, QString>(false, QStringLiteral("(stopped)")), [&] {
            QUrl changed(url);
            const bool answer = pool.updateUrlWithQualityStatParameters(engineId, changed);
            return std::pair(answer, changed.toString());
        });
    }
    // How many engine versions have counts; for a pool whose thread ended.
    static qsizetype countedEngines(const UpdatePool& pool) { return pool.engineQualityStats.size(); }
    // The slot itself, as a stopping pool thread would run it.
    static void failedStatSlot(UpdatePool& pool, const QString& engineId)
    {
        pool.increaseEngineFailedStat_slot(engineId);
    }

    // The engine kernel's events the pool has booked, in booking order.
    static QList<quint16> bookedEvents(UpdatePool& pool)
    {
        std::lock_guard locker(pool.bookingMutex);
        return pool.bookedEvents;
    }

    static bool shouldMatch(UpdatePool& pool, const update::Package& engine, const update::Package& database)
    {
        return pool.onPoolThread(false, [&] { return pool.shouldMatchEngineDatabasePackage(engine, database); });
    }

    static bool keepEngine(UpdatePool& pool, const QString& engineId, const QString& version,
                           const QList<QString>& downloadedDatabases, const QList<QString>& productionDatabases)
    {
        return pool.onPoolThread(false, [&] {
            return pool._shouldKeepEngineId(engineId, version, downloadedDatabases, productionDatabases);
        });
    }
    static bool keepDatabase(UpdatePool& pool, const QString& engineId, QList<update::Package> enginePackages)
    {
        return pool.onPoolThread(false,
                                 [&] { return pool._shouldKeepDatabaseId(engineId, std::move(enginePackages)); });
    }
    // The stored result preference's answer and error text.
    static std::pair<bool, QString> saveResultPreference(UpdatePool& pool, const QString& preference)
    {
        return pool.onPoolThread(std::pair<bool, QString>(false, QStringLiteral("(stopped)")), [&] {
            QString error;
            const bool saved = pool._saveResultPreference(preference, &error);
            return std::pair(saved, error);
        });
    }
    // Keeps the periodic clean-up from racing a test that does its work.
    // The running-custom-package mark, read on the pool thread.
    static QString runningCustomPackage(UpdatePool& pool)
    {
        return pool.onPoolThread(QStringLiteral("(stopped)"), [&] { return pool.runningCustomPackage; });
    }
    static void stopBroadcast(UpdatePool& pool)
    {
        pool.onPoolThread([&] { pool.broadcastTimer.stop(); });
    }
    // One cycle of the broadcast timer, on the pool thread, without the
    // timer; the timer stays as the cycle leaves it.
    static void runCycle(UpdatePool& pool)
    {
        pool.onPoolThread([&] { pool.broadcastProductionEngines_slot(); });
    }
    // The broadcast timer restarted with a period of the test's.
    static void setBroadcastInterval(UpdatePool& pool, int milliseconds)
    {
        pool.onPoolThread([&] {
            pool.broadcastTimer.setInterval(milliseconds);
            pool.broadcastTimer.start();
        });
    }
    // "tested=...;databases=...;loaded=...;removed=..." of the in-progress
    // sets, each sorted.
    static QString busy(UpdatePool& pool)
    {
        return pool.onPoolThread(QStringLiteral("(stopped)"), [&] {
            const auto sorted = [](const QSet<QString>& set) {
                QStringList ids(set.cbegin(), set.cend());
                ids.sort();
                return ids.join(u',');
            };
            return QStringLiteral("tested=%1;databases=%2;loaded=%3;removed=%4")
                .arg(sorted(pool.enginesUnderTest), sorted(pool.databasesUnderTest), sorted(pool.enginesBeingLoaded),
                     sorted(pool.enginesBeingRemoved));
        });
    }
    // One broadcast's clean-up, on the pool thread.
    static void cleanupAfterDisable(UpdatePool& pool)
    {
        pool.onPoolThread([&] { pool.cleanupAfterEngineDisable_slot(); });
    }

private:
    static Timer timerOf(UpdatePool& pool, const QTimer& timer)
    {
        const auto read = [&] { return Timer{timer.isActive(), timer.interval()}; };
        if (pool.isFinished())
            return read();
        return pool.onPoolThread(Timer(), read);
    }
};

} // namespace tesk::core

namespace coreupdatetest {

using tesk::core::CoreUpdatePoolTestAccess;

// The built-in engines our engine-kernel module loads; a started pool
// reports them to the status manager as their events arrive.
inline const QStringList MODULE_ENGINES{QStringLiteral("archive_1_linux"), QStringLiteral("compress_1_linux"),
                                        QStringLiteral("filetype_1_linux"), QStringLiteral("sigav_1_linux"),
                                        QStringLiteral("yara_5_linux")};

// Whether the status manager holds every one of them within 20 s.
inline bool moduleEnginesReported(const tesk::core::CoreStatusManager& status)
{
    return testsupport::spinUntil(
        [&] {
            const QList<QString> online = status.getOnlineEngineIds();
            return std::all_of(MODULE_ENGINES.cbegin(), MODULE_ENGINES.cend(),
                               [&](const QString& id) { return online.contains(id); });
        },
        20000);
}
using tesk::update::PackageState;
using updatetest::Row;

// Records of the fixture's stores are those of this instance.
class CoreUpdatePoolIT : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dbpg = testsupport::dbpgSetup(QStringLiteral("coreupdatepool_it"), QStringLiteral("coreupdatepool-core"));
        if (dbpg.isEmpty())
            return;
        tesk::sql::initCleanup();
        scripted = std::make_unique<ekmtest::ScriptedEkm>(dbpg);
    }

    static void TearDownTestSuite()
    {
        scripted.reset();
        if (!dbpg.isEmpty())
            tesk::sql::deinitCleanup();
    }

    void SetUp() override
    {
        ASSERT_FALSE(dbpg.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_TRUE(data.isValid());
        scripted->reset();
        kernel.init(scripted->manager.get());
        updatetest::clearStores(dbpg);
        audit.init(scripted->manager.get());
        ASSERT_FALSE(audit.doCleanup(0));
    }

    void TearDown() override { pool.reset(); }

    // A pool with the receiver of its events (none: the events are dropped).
    void makePool(QObject* receiver = nullptr, bool reporting = true)
    {
        pool = std::make_unique<tesk::core::UpdatePool>(base, &audit, receiver, &statusManager, &kernel, reporting);
    }

    // makePool (unless made), its start-up and its thread.
    void startPool()
    {
        if (!pool)
            makePool();
        pool->init(manager(), &kernel);
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
    }

    void stopPool()
    {
        pool->requestInterruption();
        pool->quit();
        ASSERT_TRUE(pool->wait(QDeadlineTimer(60000)));
    }

    // A new pool started over empty stores, then these records, each with a
    // folder holding a file: its start-up, which puts staging and
    // downloading packages back, is over, and it has no package list to
    // keep from before them. Its periodic cycle stays off.
    void restartWith(const QList<Row>& rows)
    {
        if (pool && pool->isRunning()) {
            ASSERT_NO_FATAL_FAILURE(stopPool());
        }
        pool.reset();
        updatetest::clearStores(dbpg);
        ASSERT_NO_FATAL_FAILURE(startPool());
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        storeWithFolders(rows);
    }

    // The records, each with a folder holding a file.
    void storeWithFolders(const QList<Row>& rows)
    {
        insert(rows);
        for (const Row& row : rows)
            folders(row.store == 1 ? QStringLiteral("av") : QStringLiteral("db"), {QString::fromLatin1(row.folder)});
    }

    static tesk::Extension::ExtensionManager* manager() { return scripted->manager.get(); }

    template <typename Rows>
    void insert(const Rows& rows)
    {
        if (rows.isEmpty())
            return;
        updatetest::insertRows(dbpg, updatetest::instanceIdOf(manager()), rows);
        if (pool)
            tesk::update::UpdatePoolTestAccess::engineRowsWritten(*pool);
    }

    // "<folder>=<state>" of the store's records, by folder.
    QString states(int store)
    {
        return testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY "
                                                        "folder) FROM engine.package WHERE package_type = %1")
                                             .arg(store));
    }

    QString av(const QString& name = QString()) const { return folderOf(QStringLiteral("av"), name); }
    QString db(const QString& name = QString()) const { return folderOf(QStringLiteral("db"), name); }

    // Folders (with a file in each) in "av" or "db".
    void folders(const QString& store, const QStringList& names)
    {
        for (const QString& name : names) {
            ASSERT_TRUE(QDir().mkpath(folderOf(store, name)));
            updatetest::writeFile(folderOf(store, name) + QStringLiteral("/file"), "x");
        }
    }

    // The update pool's audit entries, oldest first.
    QList<QString> auditEntries()
    {
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item : audit.queryAuditLog(
                 QStringLiteral("update"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true))
            lines.prepend(QStringLiteral("%1|%2|%3|%4|%5")
                              .arg(item.module, item.submodule)
                              .arg(item.level)
                              .arg(item.message, item.source));
        return lines;
    }

    static inline QVariantMap dbpg;
    static inline std::unique_ptr<ekmtest::ScriptedEkm> scripted;
    QTemporaryDir data;
    const QString base = data.filePath(QStringLiteral("updates"));
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
    tesk::core::CoreStatusManager statusManager;
    tesk::audit::AuditLog audit{true};
    std::unique_ptr<tesk::core::UpdatePool> pool;

private:
    QString folderOf(const QString& store, const QString& name) const
    {
        return base + u'/' + store + (name.isEmpty() ? QString() : u'/' + name);
    }
};

} // namespace coreupdatetest
