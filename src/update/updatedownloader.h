#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "rest/configdb.h"
#include "rest/disabledtime.h"
#include "update/remotefile.h"
#include "update/updatecommon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QReadWriteLock>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

namespace tesk {
class HttpDownloader;
struct DownloadResource;
}

namespace tesk::update {

class MetaDescriptor;
class UpdatePool;
class UpdateWatcher;

// The update status that the REST layer reports. Written on the
// downloader's thread (and by updateFailed on its caller's), read from any
// thread without a lock: each member is read and written whole, so a
// reader may see values of two different moments but never a torn one.
class UpdateInfo
{
public:
    virtual ~UpdateInfo() = default;

    // Exactly "next_update", "update_running", "last_update" and
    // "last_update_was_successful".
    virtual QVariantMap toJson() const;

    // Milliseconds since the epoch; 0 for never (none scheduled).
    std::atomic<qint64> lastUpdate{0};
    std::atomic<qint64> nextUpdate{0};
    std::atomic<bool> lastUpdateWasSuccessful{true};
    std::atomic<bool> updateRunning{false};
};

// The online update downloader: on a schedule or when asked, it fetches the
// update server's signed metadescriptor, asks the pool which package
// descriptors to fetch, fetches and verifies each descriptor and then the
// package's archive (or, for a database of which a version is stored, only
// the files that changed, the others copied from the stored package), and
// hands every complete package folder to the pool. It also owns the pickup
// folder watcher and keeps the update status record.
//
// Threads: an event-loop thread of its own. Checks, downloads' receptions
// and the watcher run there; notify runs on the thread that registers or
// changes the configuration and hands its work over as queued signals. The
// HTTP downloader, the pool and the configuration store are not owned and
// must outlive the downloader; the status record is owned. Stop the
// downloader's thread before the HTTP downloader's and the pool's.
// Failures: logged ("common.update"); a failed package ends only itself and
// clears the last check's success, a failed metadescriptor ends the check.
class UpdateDownloader : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // Keeps the HTTP downloader's base address of now as the address an
    // empty "updateurl" returns to. Takes updateInfo over; starts nothing.
    UpdateDownloader(HttpDownloader* downloader, UpdatePool* pool, rest::ConfigDb* configDb, UpdateInfo* updateInfo);
    // Deletes the watcher, the status record and, once the HTTP downloader
    // has stopped, the files of downloads that never came back.
    ~UpdateDownloader() override;

    QList<QString> registerFor() override;
    // Takes the settings of "/admin/config/update" (source, period, pickup
    // folder, deletion after import, disabled windows) and of
    // "/admin/config/updateurl" (base address, update mode). A change of the
    // first restarts the watcher and the schedule on the downloader's
    // thread; a new period starts a check at once. Any thread.
    void notify(const QString& path, const QVariantMap& values) override;

    // The record itself; any thread.
    UpdateInfo* getUpdateInfo() const;
    // Whether a package was refused for lack of disk space since the last
    // check began. Any thread.
    bool getDiskSpaceLow() const;
    // Bytes received so far into that target file; -1 when no download of
    // it runs. Any thread but the HTTP downloader's.
    qint64 getDownloadedSizeOfFile(const QString& fileName) const;
    // Whether files of a check are being fetched or wait for it. Any thread.
    bool isDownloading() const;
    // Marks the last check failed and over. Any thread.
    void updateFailed();

Q_SIGNALS:
    // Starts a check on the downloader's thread; a manual one ignores the
    // disabled windows.
    void update_signal(bool isManual);
    void modifyUpdateInterval_signal();
    void stopWatching_signal();
    void setupWatching_signal();

protected:
    void deinit() override;
    void init() override;

protected Q_SLOTS:
    void update_slot(bool isManual);
    void modifyUpdateInterval_slot();
    // Takes the finished download over and frees it.
    void fileReceived_slot(tesk::DownloadResource* resource);
    // The number of files queued for the descriptor's package, -1 when the
    // descriptor failed (the package is removed) or the threads stop.
    int descriptorReceived_slot(QFile* file, const QUrl& url, const QString& hash);
    // Sets file to null when the pool took it over.
    void archiveReceived_slot(QFile*& file);
    virtual void packageValidated_slot(tesk::update::PackageState state);
    void stopWatching_slot();
    void setupWatching_slot();
    // Starts queued downloads while fewer than MAX_DOWNLOADS run.
    void getNextPackage_slot();

protected:
    // Whether twice the bytes are free on the file system of the path;
    // sets the disk-space flag when not.
    virtual bool canDownloadPackage(quint64 size, const QString& path);
    // The end of a check: no download in flight and none waiting.
    virtual void updateFinished();
    // Reads and verifies the metadescriptor (taking the file over) and
    // queues the descriptors the pool asks for. Throws tesk::Exception.
    virtual void handleMetadescriptor(QFile* file, const QUrl* baseUrl);
    // Starts the download of one file; a target that cannot be opened
    // fails its package.
    virtual void getUpdateResource(const RemoteFile& file);

    // Fetches the metadescriptor into the pool's file and returns it,
    // closed, for the caller to own; baseUrl receives the HTTP downloader's
    // base address. Throws tesk::Exception when the download fails.
    std::unique_ptr<QFile> getMetadata(QUrl& baseUrl);
    void getPackages(const MetaDescriptor& metaDescriptor, const QUrl* baseUrl);
    // Appends the item "version" = the product version to the URL's query.
    static void updateUrlWithStandardQueryParams(QUrl& url);

    // At most this many downloads are in flight.
    static constexpr qsizetype MAX_DOWNLOADS = 1000;

private:
    friend class UpdateDownloaderTestAccess;

    bool isStopping() const;
    // Fails the package of the folder and forgets its files still waiting.
    void failPackage(const QDir& folder);
    void removeFailedPackage(const QDir& folder);
    void dropQueuedBelow(const QDir& folder);
    // Whether a record of the list lies below the folder, whole path
    // components compared.
    static bool anyBelow(const QList<RemoteFile>& records, const QString& folder);
    void countDownloads();
    // The completion test of a received file's package: the folder goes to
    // the pool once nothing of it is in flight or waiting.
    void handOverWhenComplete(const QString& targetPath);
    // Ends the check once nothing is in flight or waiting.
    void finishWhenIdle();

    HttpDownloader* const downloader;
    UpdatePool* const pool;
    rest::ConfigDb* const configDb;
    QTimer updateTimer;
    QHash<QString, RemoteFile> downloads;
    // The devices of the downloads in flight, by target path.
    QHash<QString, QFile*> devices;
    UpdateInfo* const updateInfo;
    QList<rest::DisabledTime> disabledTimes;
    int autoUpdatePeriod = 0;
    QString source;
    QString pickupFolder;
    bool deleteAfterImport = false;
    std::unique_ptr<UpdateWatcher> watcher;
    std::atomic<bool> diskSpaceLow{false};
    QString updateMode;
    mutable QReadWriteLock settingsLock;
    QList<RemoteFile> queue;
    // Files in flight or waiting, readable from any thread.
    std::atomic<qsizetype> downloadCount{0};
    // The HTTP downloader's base address at construction, without the "/"
    // it appended: where an empty "updateurl" points.
    QString iniAddress;
    // Whether twice a package's bytes fit on the file system of the path.
    std::function<bool(quint64 bytes, const QString& path)> hasDiskSpace;
};

} // namespace tesk::update
