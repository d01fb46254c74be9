// The online update downloader: settings, schedule, the start and end of a
// check, and the status record.
#include "update/updatedownloader.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/network/downloadresource.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/systeminfo.h"
#include "rest/updatevalidators.h"
#include "update/logcategory.h"
#include "update/metadescriptor.h"
#include "update/updatemode.h"
#include "update/updatepool.h"
#include "update/updatesettings.h"
#include "update/updatewatcher.h"

#include <QtCore/QDateTime>
#include <QtCore/QReadLocker>
#include <QtCore/QWriteLocker>

#include <limits>

namespace tesk::update {

namespace {

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

QVariantMap UpdateInfo::toJson() const
{
    return {{QStringLiteral("next_update"), qint64(nextUpdate)},
            {QStringLiteral("update_running"), bool(updateRunning)},
            {QStringLiteral("last_update"), qint64(lastUpdate)},
            {QStringLiteral("last_update_was_successful"), bool(lastUpdateWasSuccessful)}};
}

UpdateDownloader::UpdateDownloader(HttpDownloader* downloader, UpdatePool* pool, rest::ConfigDb* configDb,
                                   UpdateInfo* updateInfo)
    : downloader(downloader)
    , pool(pool)
    , configDb(configDb)
    , updateInfo(updateInfo)
    , hasDiskSpace([](quint64 bytes, const QString& path) { return SystemInfo::isThereEnoughDiskSpace(bytes, path); })
{
    qRegisterMetaType<tesk::DownloadResource*>();
    // The HTTP downloader appended "/" to the address it was built with.
    iniAddress = downloader->getBaseAddress().toString();
    if (iniAddress.endsWith(u'/'))
        iniAddress.chop(1);
    connect(this, &UpdateDownloader::update_signal, this, &UpdateDownloader::update_slot);
    connect(this, &UpdateDownloader::modifyUpdateInterval_signal, this, &UpdateDownloader::modifyUpdateInterval_slot);
    connect(this, &UpdateDownloader::stopWatching_signal, this, &UpdateDownloader::stopWatching_slot);
    connect(this, &UpdateDownloader::setupWatching_signal, this, &UpdateDownloader::setupWatching_slot);
    updateTimer.moveToThread(this);
}

UpdateDownloader::~UpdateDownloader()
{
    if (isRunning())
        waitForeverForQuit();
    watcher.reset();
    delete updateInfo;
    // A running HTTP downloader may still write into them.
    if (!downloader->isRunning())
        qDeleteAll(devices);
}

void UpdateDownloader::init()
{
    watcher = std::make_unique<UpdateWatcher>(pool);
    connect(pool, &UpdatePool::packageValidated_signal, this,
            [this](PackageState state) { packageValidated_slot(state); });
    connect(downloader, &HttpDownloader::downloadDone_signal, this, &UpdateDownloader::fileReceived_slot);
    connect(downloader, &HttpDownloader::downloadDone_signal, this, &UpdateDownloader::getNextPackage_slot);
    connect(&updateTimer, &QTimer::timeout, this, [this] { Q_EMIT update_signal(false); });
}

void UpdateDownloader::deinit()
{
    updateTimer.stop();
    // The watcher's timers belong to this thread.
    watcher.reset();
    disconnect(pool, nullptr, this, nullptr);
    disconnect(downloader, nullptr, this, nullptr);
}

QList<QString> UpdateDownloader::registerFor()
{
    return {UPDATE_CONFIG_PATH, UPDATE_URL_CONFIG_PATH};
}

void UpdateDownloader::notify(const QString& path, const QVariantMap& values)
{
    if (path == UPDATE_CONFIG_PATH) {
        // A bad window is logged by the parser, which returns the windows before it.
        const QList<rest::DisabledTime> windows
            = rest::ConfigDb::getDisabledTimes(values.value(rest::UPDATE_DISABLED_TIMES_KEY).toList());
        bool folderSource = false;
        {
            QWriteLocker locker(&settingsLock);
            source = values.value(rest::UPDATE_SOURCE_KEY).toString();
            autoUpdatePeriod = values.value(rest::UPDATE_PERIOD_KEY).toInt();
            pickupFolder = values.value(rest::UPDATE_PICKUP_FOLDER_KEY).toString();
            deleteAfterImport = values.value(rest::UPDATE_DELETE_AFTER_IMPORT_KEY).toBool();
            disabledTimes = windows;
            folderSource = source == rest::UPDATE_SOURCE_FOLDER;
            if (source != rest::UPDATE_SOURCE_INTERNET)
                autoUpdatePeriod = 0;
        }
        Q_EMIT stopWatching_signal();
        if (folderSource)
            Q_EMIT setupWatching_signal();
        Q_EMIT modifyUpdateInterval_signal();
    } else if (path == UPDATE_URL_CONFIG_PATH) {
        QString address = values.value(rest::UPDATE_URL_KEY).toString();
        // The HTTP downloader appends the "/" itself.
        if (address.endsWith(u'/'))
            address.chop(1);
        downloader->setBaseAddress(address.isEmpty() ? iniAddress : address);
        QWriteLocker locker(&settingsLock);
        updateMode = values.contains(rest::UPDATE_MODE_KEY) ? values.value(rest::UPDATE_MODE_KEY).toString() : UPDATE_MODE_ONLINE;
    }
}

UpdateInfo* UpdateDownloader::getUpdateInfo() const
{
    return updateInfo;
}

bool UpdateDownloader::getDiskSpaceLow() const
{
    return diskSpaceLow;
}

qint64 UpdateDownloader::getDownloadedSizeOfFile(const QString& fileName) const
{
    return downloader->getDownloadedSize(fileName);
}

bool UpdateDownloader::isDownloading() const
{
    return downloadCount > 0;
}

void UpdateDownloader::updateFailed()
{
    updateInfo->lastUpdateWasSuccessful = false;
    updateInfo->updateRunning = false;
}

void UpdateDownloader::stopWatching_slot()
{
    if (watcher)
        watcher->stop();
}

void UpdateDownloader::setupWatching_slot()
{
    if (!watcher)
        return;
    QString folder;
    bool remove = false;
    QList<rest::DisabledTime> windows;
    {
        QReadLocker locker(&settingsLock);
        folder = pickupFolder;
        remove = deleteAfterImport;
        windows = disabledTimes;
    }
    watcher->setup(folder, remove, windows);
}

void UpdateDownloader::modifyUpdateInterval_slot()
{
    int period = 0;
    {
        QReadLocker locker(&settingsLock);
        period = autoUpdatePeriod;
    }
    if (period <= 0) {
        updateInfo->nextUpdate = 0;
        updateTimer.stop();
        return;
    }
    // The validator bounds the period to a week, which fits the timer.
    const qint64 interval = qint64(period) * 60000;
    if (interval > std::numeric_limits<int>::max()) {
        updateInfo->nextUpdate = 0;
        updateTimer.stop();
        return;
    }
    if (updateTimer.isActive() && updateTimer.interval() == int(interval))
        return;
    updateTimer.start(int(interval));
    update_slot(false);
}

void UpdateDownloader::update_slot(bool isManual)
{
    qint64 remaining = updateTimer.remainingTime();
    if (remaining < 1 && updateTimer.isActive())
        remaining = updateTimer.interval();
    updateInfo->nextUpdate = updateTimer.isActive() ? now() + remaining : 0;

    // Files still waiting belong to the running check as much as those in flight.
    if (!downloads.isEmpty() || !queue.isEmpty()) {
        TESK_LOG(Log::DEBUG, 468, updateLogCategory(), QStringLiteral("Downloading in progress"),
                 Log::createLogParameter(QStringLiteral("packages left"), downloads.size() + queue.size()));
        return;
    }
    QList<rest::DisabledTime> windows;
    {
        QReadLocker locker(&settingsLock);
        windows = disabledTimes;
    }
    if (!isManual && rest::ConfigDb::isCurrentTimeIn(windows)) {
        TESK_LOG(Log::DEBUG, 3667, updateLogCategory(), QStringLiteral("Package aborted because current time is disabled"),
                 Log::createLogParameter(QStringLiteral("packages left"), downloads.size()));
        return;
    }

    updateInfo->lastUpdate = now();
    updateInfo->lastUpdateWasSuccessful = true;
    updateInfo->updateRunning = true;
    TESK_LOG(Log::DEBUG, 281, updateLogCategory(), QStringLiteral("Acquiring metadescriptor"));
    diskSpaceLow = false;
    try {
        QUrl baseUrl;
        std::unique_ptr<QFile> file = getMetadata(baseUrl);
        handleMetadescriptor(file.release(), &baseUrl);
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 282, updateLogCategory(), QStringLiteral("Error parsing metadescriptor"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        updateFailed();
    }
}

void UpdateDownloader::updateFinished()
{
    TESK_LOG(Log::DUMP, 323, updateLogCategory(), QStringLiteral("Update process finished"));
    updateInfo->updateRunning = false;
}

void UpdateDownloader::packageValidated_slot(PackageState state)
{
    if (int(state) >= int(PackageState::temporarily_failed))
        updateInfo->lastUpdateWasSuccessful = false;
}

bool UpdateDownloader::canDownloadPackage(quint64 size, const QString& path)
{
    const quint64 needed = size > std::numeric_limits<quint64>::max() / 2 ? std::numeric_limits<quint64>::max()
                                                                           : 2 * size;
    if (hasDiskSpace(needed, path))
        return true;
    diskSpaceLow = true;
    return false;
}

bool UpdateDownloader::isStopping() const
{
    return isInterruptionRequested() || pool->isInterruptionRequested();
}

void UpdateDownloader::countDownloads()
{
    downloadCount = downloads.size() + queue.size();
}

void UpdateDownloader::finishWhenIdle()
{
    if (downloads.isEmpty() && queue.isEmpty())
        updateFinished();
}

} // namespace tesk::update
