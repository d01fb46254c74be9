#pragma once

#include "update/updatedownloader.h"

#include <QtCore/QDateTime>

#include <atomic>
#include <functional>

namespace tesk::update {

class UpdateExporter;

// The update status with "export_running": whether a chain of offline
// exports is under way. Read and written whole from any thread.
class UpdateInfoExporter : public UpdateInfo
{
public:
    QVariantMap toJson() const override;

    std::atomic<bool> exportRunning{false};
};

// The online update downloader that also keeps an offline copy of the
// packages in the save folder ("updatesavepath" of "/admin/config/update"):
// after every update check, every validation outcome of the pool and every
// switch of "saveupdate" or "savelegacyupdate" it starts an UpdateExporter
// on a thread of its own. One export runs at a time; requests that arrive
// meanwhile are counted and answered by one follow-up export. Nothing
// starts inside a "disabledupdate" window, without a save path, or with
// both flags off.
//
// Threads: as the downloader; the export state is changed on the
// downloader's thread only (the pending count atomically), the settings
// under a lock. Stopping waits at most 5000 ms for a running export.
class UpdateDownloaderAndExporter : public UpdateDownloader
{
    Q_OBJECT

public:
    UpdateDownloaderAndExporter(HttpDownloader* downloader, UpdatePool* pool, rest::ConfigDb* configDb);
    ~UpdateDownloaderAndExporter() override;

    // The base's settings, then the export settings of UPDATE_CONFIG_PATH;
    // a switched flag requests an export. Any thread.
    void notify(const QString& path, const QVariantMap& values) override;

    virtual QString getUpdateSavePath() const;
    // Whether a new chain of exports may begin; always here.
    virtual bool exportAllowed();
    // The end of a chain of exports.
    virtual void exportFinished();

Q_SIGNALS:
    void exportPackages_signal();

protected:
    void deinit() override;
    void updateFinished() override;

protected Q_SLOTS:
    // One export request, on the downloader's thread.
    void savePackages_slot();
    void exportFinished_slot();
    void packageValidated_slot(tesk::update::PackageState state) override;

private:
    friend class UpdateDownloaderAndExporterTestAccess;

    UpdateInfoExporter* info() const;
    // Clears exportRunning unless an export runs.
    void settleRunning();

    mutable QReadWriteLock updateSavePathLock;
    QString updateSavePath;
    bool saveUpdate = false;
    bool saveLegacyUpdate = false;
    qint64 cleanupInterval = 0;
    QList<rest::DisabledTime> disabledTimes;
    // Not owned: it deletes itself once it finished.
    UpdateExporter* exporter = nullptr;
    std::atomic<int> pendingExports{0};
    // The local time the disabled windows are tested against.
    std::function<QDateTime()> clock;
    // Makes the exporter of one run (save path, save, legacy, interval in ms).
    std::function<UpdateExporter*(const QString&, bool, bool, qint64)> makeExporter;
};

} // namespace tesk::update
