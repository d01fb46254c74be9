/*
 * Adds the offline export to the update downloader: events of the downloader and changed settings
 * become export requests, and savePackages_slot decides whether an exporter thread starts. While
 * one runs, requests only raise a counter, which exportFinished_slot turns into a single further
 * run. Settings arrive through notify and are shared under a lock, so a run works on the copy
 * taken at its start. On shutdown the thread is asked to stop before the object goes away.
 */
#include "update/updatedownloaderandexporter.h"

#include "common/foundation/log/logger.h"
#include "rest/updatevalidators.h"
#include "update/logcategory.h"
#include "update/updateexporter.h"
#include "update/updatesettings.h"

#include <QtCore/QReadLocker>
#include <QtCore/QWriteLocker>

namespace tesk::update {

namespace {

// The clean-up interval is configured in hours, the exporter works in milliseconds: 48 hours
// become 172800000.
constexpr qint64 MS_PER_HOUR = 3600000;
constexpr unsigned long STOP_WAIT_MS = 5000;

} // namespace

QVariantMap UpdateInfoExporter::toJson() const
{
    QVariantMap json = UpdateInfo::toJson();
    json.insert(QStringLiteral("export_running"), bool(exportRunning));
    return json;
}

// The status object handed to the base must be an UpdateInfoExporter, because info() casts to that
// type without a check. The clock and the exporter factory are members, so both can be replaced
// without touching the export logic.
UpdateDownloaderAndExporter::UpdateDownloaderAndExporter(HttpDownloader* downloader, UpdatePool* pool,
                                                         rest::ConfigDb* configDb)
    : UpdateDownloader(downloader, pool, configDb, new UpdateInfoExporter)
    , clock([] { return QDateTime::currentDateTime(); })
    , makeExporter([pool](const QString& path, bool save, bool legacy, qint64 interval) {
        return new UpdateExporter(path, pool, save, legacy, interval);
    })
{
    // Queued, so that notify, which may run on any thread, never executes the slot itself.
    connect(this, &UpdateDownloaderAndExporter::exportPackages_signal, this,
            &UpdateDownloaderAndExporter::savePackages_slot, Qt::QueuedConnection);
}

// The thread must have ended before the members it uses are destroyed. The deinit call then
// resolves to this class's version, and its base part is skipped because the thread no longer
// runs.
UpdateDownloaderAndExporter::~UpdateDownloaderAndExporter()
{
    if (isRunning())
        waitForeverForQuit();
    // A thread never started, or one that ended without its deinit.
    deinit();
}

UpdateInfoExporter* UpdateDownloaderAndExporter::info() const
{
    return static_cast<UpdateInfoExporter*>(getUpdateInfo());
}

void UpdateDownloaderAndExporter::notify(const QString& path, const QVariantMap& values)
{
    UpdateDownloader::notify(path, values);
    if (path != UPDATE_CONFIG_PATH)
        return;
    // A bad window is logged by the parser, which returns the windows before it.
    const QList<rest::DisabledTime> windows
        = rest::ConfigDb::getDisabledTimes(values.value(rest::UPDATE_DISABLED_TIMES_KEY).toList());
    bool switched = false;
    {
        QWriteLocker locker(&updateSavePathLock);
        // The windows are replaced on every call, while each setting below keeps its value when
        // its key is absent.
        disabledTimes = windows;
        if (values.contains(UPDATE_SAVE_PATH_KEY))
            updateSavePath = values.value(UPDATE_SAVE_PATH_KEY).toString();
        const bool wasSaving = saveUpdate;
        const bool wasSavingLegacy = saveLegacyUpdate;
        if (values.contains(UPDATE_SAVE_KEY))
            saveUpdate = values.value(UPDATE_SAVE_KEY).toBool();
        if (values.contains(UPDATE_SAVE_LEGACY_KEY))
            saveLegacyUpdate = values.value(UPDATE_SAVE_LEGACY_KEY).toBool();
        if (values.contains(UPDATE_CLEANUP_INTERVAL_KEY))
            cleanupInterval = values.value(UPDATE_CLEANUP_INTERVAL_KEY).toLongLong() * MS_PER_HOUR;
        // Compares old and new values, so a repeated notification with the same flags requests no
        // export. The signal is sent after the lock is released, since the slot needs the same
        // lock.
        switched = wasSaving != saveUpdate || wasSavingLegacy != saveLegacyUpdate;
    }
    if (switched)
        Q_EMIT exportPackages_signal();
}

QString UpdateDownloaderAndExporter::getUpdateSavePath() const
{
    QReadLocker locker(&updateSavePathLock);
    return updateSavePath;
}

bool UpdateDownloaderAndExporter::exportAllowed()
{
    return true;
}

void UpdateDownloaderAndExporter::exportFinished()
{
    info()->exportRunning = false;
}

void UpdateDownloaderAndExporter::settleRunning()
{
    info()->exportRunning = exporter != nullptr;
}

// The checks run in a fixed order: disabled window, interruption, save path, running exporter,
// flags, permission. A request made inside a disabled window is therefore dropped, not counted,
// even while an export runs.
void UpdateDownloaderAndExporter::savePackages_slot()
{
    QList<rest::DisabledTime> windows;
    bool save = false;
    bool legacy = false;
    qint64 interval = 0;
    {
        QReadLocker locker(&updateSavePathLock);
        windows = disabledTimes;
        save = saveUpdate;
        legacy = saveLegacyUpdate;
        interval = cleanupInterval;
    }
    if (rest::ConfigDb::isTimeIn(windows, clock())) {
        TESK_LOG(Log::DEBUG, 1197, updateLogCategory(), QStringLiteral("Exporting packages aborted, current time is disabled"));
        settleRunning();
        return;
    }
    if (isInterruptionRequested()) {
        settleRunning();
        return;
    }
    const QString savePath = getUpdateSavePath();
    if (savePath.isEmpty()) {
        settleRunning();
        return;
    }
    if (exporter) {
        const int pending = ++pendingExports;
        TESK_LOG(Log::DEBUG, 943, updateLogCategory(), QStringLiteral("Package registered to export"),
                 Log::createLogParameter(QStringLiteral("inqueue"), pending));
        return;
    }
    if (!save && !legacy)
        return;
    // exportRunning is still set when a follow-up run starts, so permission is asked only at the
    // beginning of a chain.
    if (!info()->exportRunning && !exportAllowed()) {
        TESK_LOG(Log::DEBUG, 3466, updateLogCategory(), QStringLiteral("Exporting packages not allowed right now"));
        return;
    }
    TESK_LOG(Log::INFO, 944, updateLogCategory(), QStringLiteral("Exporting packages"),
             Log::createLogParameter(QStringLiteral("inqueue"), pendingExports.load()));
    // Reset at the start, so three requests counted during the last run are answered by this one.
    pendingExports = 0;
    info()->exportRunning = true;
    exporter = makeExporter(savePath, save, legacy, interval);
    // Connected before deleteLater, so the slot clears the exporter pointer before the object it
    // names is deleted.
    connect(exporter, &QThread::finished, this, &UpdateDownloaderAndExporter::exportFinished_slot);
    connect(exporter, &QThread::finished, exporter, &QObject::deleteLater);
    exporter->start(QThread::InheritPriority);
}

// The pointer must be cleared first: savePackages_slot would otherwise see a running exporter and
// count the request instead of starting the follow-up.
void UpdateDownloaderAndExporter::exportFinished_slot()
{
    exporter = nullptr;
    if (pendingExports > 0 && !isInterruptionRequested()) {
        savePackages_slot();
        return;
    }
    exportFinished();
}

void UpdateDownloaderAndExporter::packageValidated_slot(PackageState state)
{
    UpdateDownloader::packageValidated_slot(state);
    savePackages_slot();
}

void UpdateDownloaderAndExporter::updateFinished()
{
    UpdateDownloader::updateFinished();
    savePackages_slot();
}

void UpdateDownloaderAndExporter::deinit()
{
    // The base part runs only on the downloader's own running thread; the destructor calls this
    // method from outside, just for the exporter.
    if (isRunning() && QThread::currentThread() == this)
        UpdateDownloader::deinit();
    if (!exporter)
        return;
    // Removes only the connection to this object. The one to deleteLater stays, so the exporter
    // still deletes itself and is not deleted here.
    disconnect(exporter, &QThread::finished, this, nullptr);
    exporter->requestInterruption();
    exporter->wait(QDeadlineTimer(STOP_WAIT_MS));
    exporter = nullptr;
}

} // namespace tesk::update
