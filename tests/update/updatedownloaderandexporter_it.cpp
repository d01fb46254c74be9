/*
 * Runs a real downloader against a real package pool and checks when configuration changes and
 * validated packages start an export. A replaced factory hands out exporters that block at a gate,
 * so a test can act while an export is certainly in progress. The downloader works on its own
 * thread: tests send a change or signal, let that thread drain with settle() or poll until no
 * export runs, and only then compare counters, log lines and the recorded constructor arguments.
 * The clock is fixed as well, so results do not depend on the time of day.
 */
#include "update/updatedownloaderandexporter.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/network/httpdownloader.h"
#include "update/updateexporter.h"
#include "update/updatesettings.h"
#include "updatepackageexportertestsupport.h"

#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tesk::update {

class UpdateDownloaderAndExporterTestAccess
{
public:
    static void setClock(UpdateDownloaderAndExporter& downloader, const QDateTime& localTime)
    {
        // The time is captured by value, so the downloader sees this one instant at every call
        // until the clock is set again.
        downloader.clock = [localTime] { return localTime; };
    }
    static void setExporterFactory(UpdateDownloaderAndExporter& downloader,
                                   std::function<UpdateExporter*(const QString&, bool, bool, qint64)> factory)
    {
        downloader.makeExporter = std::move(factory);
    }
    // Reads the counter without a lock, so callers first drain the downloader's thread or wait for
    // the running export to end.
    static int pending(const UpdateDownloaderAndExporter& downloader) { return downloader.pendingExports; }
    static qint64 cleanupInterval(UpdateDownloaderAndExporter& downloader)
    {
        QReadLocker locker(&downloader.updateSavePathLock);
        return downloader.cleanupInterval;
    }
};

} // namespace tesk::update

namespace updatedownloaderandexporter_it {

using tesk::update::PackageState;
using tesk::update::UpdateDownloaderAndExporter;
using tesk::update::UpdateDownloaderAndExporterTestAccess;
using tesk::update::UpdateExporter;

// Holds every run at its age sweep until opened.
struct Gate
{
    // Called on the exporting thread. The count goes up before the wait, so waitEntered() can see
    // a run that is still blocked here.
    void enter()
    {
        std::unique_lock lock(mutex);
        ++entered;
        // One condition variable serves both the held runs and the waiting test, so everyone is
        // woken and each rechecks its own condition.
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    // Returns false after 60 seconds instead of hanging the suite. The count never goes down, so
    // it covers runs that have already left the gate too.
    bool waitEntered(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= count; });
    }
    // Opens for good: later runs pass straight through, and a second call, such as the one in
    // TearDown, changes nothing.
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
};

class HeldExporter : public UpdateExporter
{
public:
    HeldExporter(Gate& gate, const QString& path, tesk::update::UpdatePool* pool, bool save, bool legacy,
                 qint64 interval)
        : UpdateExporter(path, pool, save, legacy, interval)
        , gate(gate)
    {
    }

protected:
    // Blocks before the real sweep, which still runs once the gate opens. The gate is held by
    // reference, so this const method can change it.
    void deleteOldUpdates() const override
    {
        gate.enter();
        UpdateExporter::deleteOldUpdates();
    }

private:
    // Not owned; the gate has to outlive every run that may still be waiting in it.
    Gate& gate;
};

class UpdateDownloaderAndExporterIT : public testsupport::DbpgSuite<UpdateDownloaderAndExporterIT>
{
public:
    static constexpr const char* database = "updatedownloaderandexporter_it";
    static constexpr const char* instance = "update-downloader-exporter";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        rig = std::make_unique<exportertest::ExporterRig>(manager, setup, folder.filePath(QStringLiteral("unused")));
        http = std::make_unique<tesk::HttpDownloader>(QStringLiteral("http://127.0.0.1:9"));
        downloader = std::make_unique<UpdateDownloaderAndExporter>(http.get(), rig->pool.get(), nullptr);
        // Installed before start(), so no export can be built by the default factory. The recorded
        // flags print as 1 or 0, as in "<path> 1 0 86400000".
        UpdateDownloaderAndExporterTestAccess::setExporterFactory(
            *downloader, [this](const QString& path, bool save, bool legacy, qint64 interval) {
                std::lock_guard lock(madeMutex);
                made.append(QStringLiteral("%1 %2 %3 %4").arg(path).arg(save).arg(legacy).arg(interval));
                return new HeldExporter(gate, path, rig->pool.get(), save, legacy, interval);
            });
        // Outside any window unless a test moves the clock.
        UpdateDownloaderAndExporterTestAccess::setClock(*downloader, QDateTime(QDate(2026, 12, 28), QTime(12, 0)));
        downloader->start();
    }
    void TearDown() override
    {
        // Comes first, because a run still held at the gate would make the stop below use up its
        // grace period.
        gate.release();
        if (downloader)
            downloader->waitForeverForQuit();
        // The downloader was given plain pointers to the HTTP client and the pool, so it must go
        // before both.
        downloader.reset();
        http.reset();
        rig.reset();
    }

    // The interval is given in hours: 24 reaches the exporter as 24 * 3600 * 1000 = 86400000
    // milliseconds.
    QVariantMap settings(bool save, bool legacy = false) const
    {
        return {{tesk::update::UPDATE_SAVE_PATH_KEY, save_},
                {tesk::update::UPDATE_SAVE_KEY, save},
                {tesk::update::UPDATE_SAVE_LEGACY_KEY, legacy},
                {tesk::update::UPDATE_CLEANUP_INTERVAL_KEY, 24}};
    }
    // A partial map is enough: settings whose keys are left out keep their earlier values.
    void notify(const QVariantMap& values) { downloader->notify(tesk::update::UPDATE_CONFIG_PATH, values); }
    // Waits until the downloader's thread served what was queued before.
    void settle() { QMetaObject::invokeMethod(downloader.get(), [] {}, Qt::BlockingQueuedConnection); }
    QStringList exportersMade()
    {
        std::lock_guard lock(madeMutex);
        return made;
    }
    // A missing key would also read as false, so a test that expects false shows only that no
    // running export is reported.
    bool exportRunning() const
    {
        return downloader->getUpdateInfo()->toJson().value(QStringLiteral("export_running")).toBool();
    }

    QTemporaryDir folder;
    // Initialised from folder, which therefore has to be declared above it.
    const QString save_ = folder.filePath(QStringLiteral("save"));
    std::unique_ptr<exportertest::ExporterRig> rig;
    std::unique_ptr<tesk::HttpDownloader> http;
    std::unique_ptr<UpdateDownloaderAndExporter> downloader;
    Gate gate;
    std::mutex madeMutex;
    QStringList made;
};

// Requests during an export are counted and answered by one follow-up
// export; "export_running" holds across the chain.
TEST_F(UpdateDownloaderAndExporterIT, RequestsDuringAnExportGiveOneFollowUpExport)
{
    testsupport::LogCapture log;
    notify(settings(true));
    // The run must be held before the signals are sent, or they could arrive with no export in
    // progress and start one themselves.
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_TRUE(exportRunning());
    for (int i = 0; i < 3; ++i)
        Q_EMIT rig->pool->packageValidated_signal(PackageState::downloaded);
    settle();
    EXPECT_EQ(UpdateDownloaderAndExporterTestAccess::pending(*downloader), 3);
    gate.release();
    // If the flag dropped between the two runs, this wait could end early and the checks below
    // would find only one exporter.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !exportRunning(); }, 60000));
    EXPECT_EQ(updatetest::logged(log, {943, 944}),
              (QList<QString>{QStringLiteral("[INFO] (common.update) Exporting packages, inqueue='0'"),
                              QStringLiteral("[DEBUG] (common.update) Package registered to export, inqueue='1'"),
                              QStringLiteral("[DEBUG] (common.update) Package registered to export, inqueue='2'"),
                              QStringLiteral("[DEBUG] (common.update) Package registered to export, inqueue='3'"),
                              QStringLiteral("[INFO] (common.update) Exporting packages, inqueue='3'")}));
    EXPECT_EQ(UpdateDownloaderAndExporterTestAccess::pending(*downloader), 0);
    // Three requests, yet two exporters in total: the first run and a single follow-up that takes
    // the whole queue.
    EXPECT_EQ(exportersMade(), QStringList(2, QStringLiteral("%1 1 0 86400000").arg(save_)));
}

TEST_F(UpdateDownloaderAndExporterIT, NoExportStartsInADisabledWindow)
{
    UpdateDownloaderAndExporterTestAccess::setClock(*downloader, QDateTime(QDate(2026, 12, 28), QTime(12, 0)));
    // The window from 700 to 740 is 11:40 to 12:20 in minutes of the day, so the fixed noon falls
    // inside it.
    QVariantMap values = settings(true);
    // 28 December 2026 is a Monday (1); 12:00 is minute 720.
    values.insert(QStringLiteral("disabledupdate"),
                  QVariantList{QVariantMap{{"days", "1"}, {"from", 700}, {"to", 740}}});
    testsupport::LogCapture log;
    notify(values);
    settle();
    EXPECT_EQ(log.countId(1197), 1);
    EXPECT_TRUE(exportersMade().isEmpty());
    EXPECT_FALSE(exportRunning());
    // The refused request is dropped, not kept for when the window ends.
    EXPECT_EQ(UpdateDownloaderAndExporterTestAccess::pending(*downloader), 0);
}

// Only a switched flag starts an export; the path and the interval apply to
// the next one. The interval's hours become 64-bit milliseconds.
TEST_F(UpdateDownloaderAndExporterIT, OnlyASwitchedFlagStartsAnExport)
{
    gate.release();
    testsupport::LogCapture log;
    notify(settings(true));
    // The exporter count is needed too, since no export is running before the first one starts
    // either.
    ASSERT_TRUE(testsupport::spinUntil([&] { return exportersMade().size() == 1 && !exportRunning(); }, 60000));
    EXPECT_EQ(UpdateDownloaderAndExporterTestAccess::cleanupInterval(*downloader), 86400000);

    notify({{tesk::update::UPDATE_SAVE_PATH_KEY, folder.filePath(QStringLiteral("other"))}});
    notify({{tesk::update::UPDATE_CLEANUP_INTERVAL_KEY, 1000}});
    settle();
    EXPECT_EQ(exportersMade().size(), 1);
    // 1000 hours are 3600000000 milliseconds, more than a signed 32-bit integer can hold
    // (2147483647).
    EXPECT_EQ(UpdateDownloaderAndExporterTestAccess::cleanupInterval(*downloader), qint64(3600000000));

    // Switched off, the request finds nothing to do.
    notify({{tesk::update::UPDATE_SAVE_KEY, false}});
    settle();
    EXPECT_EQ(exportersMade().size(), 1);
    EXPECT_EQ(log.countId(944), 1);
    // The signal that queued exports in the first test starts nothing while both save flags are
    // off.
    Q_EMIT rig->pool->packageValidated_signal(PackageState::downloaded);
    settle();
    EXPECT_EQ(exportersMade().size(), 1);

    notify({{tesk::update::UPDATE_SAVE_LEGACY_KEY, true}});
    ASSERT_TRUE(testsupport::spinUntil([&] { return exportersMade().size() == 2 && !exportRunning(); }, 60000));
    // The new run carries the path and interval from the two earlier notifications, with save off
    // and legacy on.
    EXPECT_EQ(exportersMade().value(1), QStringLiteral("%1 0 1 3600000000").arg(folder.filePath(QStringLiteral("other"))));
}

// A stop does not wait for a held export beyond its grace period.
TEST_F(UpdateDownloaderAndExporterIT, StoppingWaitsAtMostFiveSecondsForAnExport)
{
    // Kept so that the test can wait for the exporter and delete it after the downloader has
    // stopped.
    UpdateExporter* held = nullptr;
    UpdateDownloaderAndExporterTestAccess::setExporterFactory(
        *downloader, [&](const QString& path, bool save, bool legacy, qint64 interval) {
            held = new HeldExporter(gate, path, rig->pool.get(), save, legacy, interval);
            return held;
        });
    notify(settings(true));
    ASSERT_TRUE(gate.waitEntered(1));
    QElapsedTimer clock;
    clock.start();
    // The gate is still closed, so the export cannot finish and the stop has to run out its grace
    // period.
    downloader->waitForeverForQuit();
    EXPECT_LT(clock.elapsed(), 15000);
    // Slightly under five seconds to allow for timer granularity; the upper bound is loose for
    // slow machines.
    EXPECT_GE(clock.elapsed(), 4900);
    // Its self-deletion went with the downloader's loop.
    gate.release();
    // The thread must have ended before the delete, because destroying a running QThread aborts
    // the program.
    ASSERT_TRUE(held->wait(QDeadlineTimer(60000)));
    delete held;
}

} // namespace updatedownloaderandexporter_it
