/*
 * Runs two independent cycles on single-shot timers, each restarted by the reply to the event it
 * posted. notify() stores the settings under the mutex and emits a queued signal, and
 * newConfiguration_slot() then applies them on the service's thread and starts the timers.
 * pendingUploads links the sending side: checkQuarantine_slot() counts the files it posted, and
 * customEvent() counts the replies down and starts the next wait at zero. A reply that never comes
 * therefore holds its cycle until the settings change or, for sending, for as long as the count
 * stays above zero.
 */
#include "core/cloud/cloud.h"

#include "core/cloud/clouddb.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/storage/quarantine.h"
#include "core/storage/quarantinedfile.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/teskevent.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

#include <algorithm>

namespace tesk::core {

namespace {

const QString SEND_FILES_KEY = QStringLiteral("cloud_quarantine_files");
const QString SEND_INTERVAL_KEY = QStringLiteral("cloud_quarantine_send_freq");
const QString QUERY_INTERVAL_KEY = QStringLiteral("cloud_query_freq");
const QString FILE_ID_KEY = QStringLiteral("fileId");

// The most seconds whose milliseconds fit a timer's signed 32-bit interval.
constexpr quint64 MaxIntervalSeconds = 2147483;

// Capping before the multiplication keeps both the product and the cast in range: 2147483 s gives
// 2147483000 ms, while one second more would pass the int limit of 2147483647.
int intervalMs(quint64 seconds)
{
    return int(std::min(seconds, MaxIntervalSeconds) * 1000);
}

// Qt's debug text of a value, for the log.
template<typename T>
QString debugText(const T& value)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, which flushes its output, so
    // the text is complete when it is returned.
    QDebug(&text).nospace() << value;
    return text;
}

} // namespace

Cloud::Cloud(QObject* eventReceiver, CloudDb* cloudDb, Quarantine* quarantine)
    : eventReceiver(eventReceiver)
    , cloudDb(cloudDb)
    , quarantine(quarantine)
{
    // Without parent, so that they can follow the service to its thread.
    updateTimer.moveToThread(this);
    sendTimer.moveToThread(this);
    // Queued, so that the slot runs from the service's event loop and not inside notify() on the
    // caller's thread. Two quick changes give two calls, which both read the newest settings.
    connect(this, &Cloud::newConfiguration_signal, this, &Cloud::newConfiguration_slot, Qt::QueuedConnection);
}

Cloud::~Cloud() = default;

QList<QString> Cloud::registerFor()
{
    return {CLOUD_CONFIGURATION_KEY};
}

void Cloud::notify(const QString& key, const QVariantMap& configuration)
{
    if (key != CLOUD_CONFIGURATION_KEY)
        return;
    {
        const QMutexLocker lock(&settingsMutex);
        // Keys missing from the configuration read as false or 0, not as the previous value.
        m_settings.sendQuarantinedFiles = configuration.value(SEND_FILES_KEY).toBool();
        m_settings.sendInterval = configuration.value(SEND_INTERVAL_KEY).toULongLong();
        m_settings.queryInterval = configuration.value(QUERY_INTERVAL_KEY).toULongLong();
    }
    // Emitted after the lock is released; the slot takes the same mutex through settings().
    Q_EMIT newConfiguration_signal();
}

Cloud::Settings Cloud::settings() const
{
    const QMutexLocker lock(&settingsMutex);
    return m_settings;
}

// Only connects the timers. Neither runs until the first configuration has arrived and given it an
// interval.
void Cloud::init()
{
    updateTimer.setSingleShot(true);
    sendTimer.setSingleShot(true);
    connect(&updateTimer, &QTimer::timeout, this, &Cloud::startUpdate_slot);
    connect(&sendTimer, &QTimer::timeout, this, &Cloud::checkQuarantine_slot);
}

// Runs on the service's thread, because a QTimer may be stopped only from the thread it lives on.
// Dropping the connections also keeps a later init() from connecting the slots twice.
void Cloud::deinit()
{
    updateTimer.disconnect(this);
    sendTimer.disconnect(this);
    updateTimer.stop();
    sendTimer.stop();
}

void Cloud::newConfiguration_slot()
{
    const Settings current = settings();
    sendQuarantinedFiles = current.sendQuarantinedFiles;
    if (sendQuarantinedFiles) {
        sendTimer.setInterval(intervalMs(current.sendInterval));
        // With uploads outstanding the timer stays off, and the last reply starts it with the new
        // interval. After a change with two replies open, the next cycle begins one interval after
        // the second reply.
        if (pendingUploads == 0)
            sendTimer.start();
        // Only marks the cache as stale; the database is read at the next sending cycle, not while
        // the settings are applied.
        reloadCache = true;
        quarantine->setAutoQuarantine(true);
    } else {
        sendTimer.stop();
        quarantine->setAutoQuarantine(false);
        quarantine->clearCacheQuarantine();
    }
    updateTimer.setInterval(intervalMs(current.queryInterval));
    // Starting a running timer begins its wait anew, so a settings change postpones an update that
    // was nearly due.
    updateTimer.start();
}

void Cloud::startUpdate_slot()
{
    // The event carries this object as its sender, where the reply arrives in customEvent(). Qt
    // owns the event once it is posted.
    QCoreApplication::postEvent(eventReceiver,
                                new TESKEvent(EVENT_UPDATE_CLOUD_PROCESSES, {}, this, EVENT_UPDATE_CLOUD_PROCESSES));
}

void Cloud::checkQuarantine_slot()
{
    pendingUploads = 0;
    // The last reply starts the timer even when sending was switched off in the meantime; the
    // cycle ends here in that case.
    if (!sendQuarantinedFiles)
        return;
    if (reloadCache) {
        initCacheQuarantineFromDb();
        reloadCache = false;
    }
    QList<QString> fileIds;
    quarantine->getFileIdsForUploading(fileIds);
    for (const QString& fileId : std::as_const(fileIds)) {
        TESK_LOG(Log::INFO, 4391, cloudLogCategory(), QStringLiteral("Sending quarantined file to cloud"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        QCoreApplication::postEvent(eventReceiver, new TESKEvent(EVENT_CLOUD_QUARANTINED_FILE, {{FILE_ID_KEY, fileId}},
                                                                 this, EVENT_CLOUD_QUARANTINED_FILE));
        // Replies are delivered by this thread's event loop and so cannot be handled before the
        // slot returns. With three files the count reaches 3 before the first reply lowers it.
        ++pendingUploads;
    }
    // Nothing was posted, so no reply would restart the timer.
    if (fileIds.isEmpty())
        sendTimer.start();
}

void Cloud::customEvent(QEvent* event)
{
    if (event->type() != TESKEvent::TYPE)
        return;
    // The type check above is what permits this cast.
    const auto* reply = static_cast<const TESKEvent*>(event);
    if (reply->event == EVENT_UPDATE_CLOUD_PROCESSES) {
        TESK_LOG(Log::DEBUG, 3324, cloudLogCategory(), QStringLiteral("Starting cloud processes update timer"));
        updateTimer.start();
    } else if (reply->event == EVENT_CLOUD_QUARANTINED_FILE) {
        TESK_LOG(Log::INFO, 3325, cloudLogCategory(), QStringLiteral("Successfully sent file to cloud"),
                 Log::createLogParameter(QStringLiteral("id"), reply->data.value(FILE_ID_KEY).toString()));
        if (--pendingUploads == 0)
            sendTimer.start();
    } else {
        TESK_LOG(Log::ERROR, 3326, cloudLogCategory(), QStringLiteral("Unexpected event received"),
                 Log::createLogParameter(QStringLiteral("event"), reply->event));
    }
}

// Maps each file still worth uploading to the number of its earlier cloud requests. A file is left
// out when its record or one of its requests cannot be read, when a request is in one of
// NO_SUBMIT_STATES, or when it has more than two requests. A file with two requests is imported
// with 2, one with three is not, and one with none is imported with 0.
void Cloud::initCacheQuarantineFromDb()
{
    QList<QString> fileIds;
    quarantine->getNotAnalyzedFileIds(fileIds);
    TESK_LOG(Log::INFO, 4392, cloudLogCategory(), QStringLiteral("Init cache quarantine from database"),
             Log::createLogParameter(QStringLiteral("not_analyzed_file_ids"), QStringList(fileIds)));
    QVariantMap imported;
    for (const QString& fileId : std::as_const(fileIds)) {
        QuarantinedFile file;
        if (!quarantine->getQuarantinedFile(fileId, &file, false))
            continue;
        bool skipped = false;
        for (const QString& cloudId : std::as_const(file.cloudProcesses)) {
            CloudRequest request;
            request.state = CloudRequestState::INVALID;
            if (!cloudDb->getRequest(cloudId, request, 0)) {
                TESK_LOG(Log::DEBUG, 4393, cloudLogCategory(),
                         QStringLiteral("Failed to add to cache quarantine. Cannot check cloud request of this file"),
                         Log::createLogParameter(QStringLiteral("file_id"), fileId),
                         Log::createLogParameter(QStringLiteral("cloudId"), cloudId));
                skipped = true;
                break;
            }
            if (NO_SUBMIT_STATES.contains(request.state)) {
                TESK_LOG(Log::DEBUG, 4394, cloudLogCategory(),
                         QStringLiteral("Failed to add to cache quarantine. File has at lease one time upload to "
                                        "cloud successfully"),
                         Log::createLogParameter(QStringLiteral("file_id"), fileId));
                skipped = true;
                break;
            }
        }
        // This is the number of all requests of the file. It stands for failed uploads only when
        // the loop found no reason to skip.
        const qint64 failedUploads = file.cloudProcesses.size();
        if (skipped || failedUploads > 2) {
            TESK_LOG(Log::DEBUG, 4395, cloudLogCategory(),
                     QStringLiteral("Failed to add to cache quarantine. Some conditions are not meet"),
                     Log::createLogParameter(QStringLiteral("file_id"), fileId),
                     Log::createLogParameter(QStringLiteral("total failed upload"), QString::number(failedUploads)));
            continue;
        }
        imported.insert(fileId, failedUploads);
    }
    // With nothing to import the quarantine is not called, and the caller still clears
    // reloadCache.
    if (imported.isEmpty())
        return;
    TESK_LOG(Log::INFO, 4396, cloudLogCategory(), QStringLiteral("Start to import to cache quarantine"),
             Log::createLogParameter(QStringLiteral("total file"), imported.size()),
             Log::createLogParameter(QStringLiteral("imported files"), debugText(imported)));
    quarantine->initCacheQuarantine(imported);
}

void Cloud::insertCloudRequest_slot(const QString& fileId)
{
    // While sending is off these changes are dropped; the rebuild after switching it on reads the
    // state from the database instead.
    if (sendQuarantinedFiles)
        quarantine->markAsAnalyzing(fileId);
}

void Cloud::finishCloudRequest_slot(const QString& fileId, const QString& state)
{
    if (sendQuarantinedFiles)
        quarantine->handleNewCloudRequestState(fileId, state);
}

} // namespace tesk::core
