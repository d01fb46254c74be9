#include "users/downloadhandler.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "rest/logcategory.h"
#include "users/clientaddress.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

namespace tesk::rest {

namespace {

constexpr int CLEANUP_INTERVAL = 10000;
// An id older than this is swept.
constexpr qint64 MAX_AGE = 9999;

} // namespace

DownloadHandler::DownloadHandler()
    : cleanupTimer(new QTimer(this))
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    cleanupTimer->setInterval(CLEANUP_INTERVAL);
    connect(cleanupTimer, &QTimer::timeout, this, &DownloadHandler::cleanUpDownloadId_slot);
}

// The timer, a child, stops as it goes.
DownloadHandler::~DownloadHandler() = default;

bool DownloadHandler::addDownloadId(quint64 userId, const QString& downloadId, const QString& source)
{
    if (userId == 0 || downloadId.isEmpty() || source.isEmpty())
        return false;
    bool result = false;
    runOnOwnerThread(this, [&] { addDownloadId_slot(userId, downloadId, source, &result); });
    return result;
}

bool DownloadHandler::removeDownloadId(quint64 userId)
{
    if (userId == 0)
        return false;
    bool result = false;
    runOnOwnerThread(this, [&] { removeDownloadId_slot(userId, &result); });
    return result;
}

quint64 DownloadHandler::getUserIdForDownload(const QString& downloadId, const QString& source)
{
    quint64 result = 0;
    runOnOwnerThread(this, [&] { getUserIdForDownload_slot(downloadId, source, &result); });
    return result;
}

void DownloadHandler::addDownloadId_slot(quint64 userId, const QString& downloadId, const QString& source,
                                         bool* result)
{
    *result = false;
    if (entries.contains(userId)) {
        TESK_LOG(Log::WARNING, 3809, logCategory(), QStringLiteral("DownloadHandler: Re-generate download ID"),
                 Log::createLogParameter(QStringLiteral("userId"), QString::number(userId)));
        return;
    }
    entries.insert(userId, {downloadId, source, now()});
    if (!cleanupTimer->isActive()) {
        cleanupTimer->start();
        TESK_LOG(Log::DEBUG, 3810, logCategory(), QStringLiteral("DownloadHandler: Timer started"));
    }
    *result = true;
}

void DownloadHandler::removeDownloadId_slot(quint64 userId, bool* result)
{
    *result = entries.remove(userId) > 0;
    checkToStopTimer();
}

void DownloadHandler::getUserIdForDownload_slot(const QString& downloadId, const QString& source, quint64* result)
{
    *result = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->downloadId == downloadId && isSameClient(it->source, source)) {
            *result = it.key();
            entries.erase(it);
            checkToStopTimer();
            return;
        }
    }
}

void DownloadHandler::cleanUpDownloadId_slot()
{
    const qint64 time = now();
    TESK_LOG(Log::WARNING, 3811, logCategory(), QStringLiteral("DownloadHandler: Clean up outdated download IDs"),
             Log::createLogParameter(QStringLiteral("Download IDs stored"), QString::number(entries.size())));
    for (auto it = entries.begin(); it != entries.end();) {
        if (time - it->timestamp > MAX_AGE)
            it = entries.erase(it);
        else
            ++it;
    }
    checkToStopTimer();
}

void DownloadHandler::checkToStopTimer()
{
    if (!entries.isEmpty())
        return;
    // Logged on every call that finds no id, also with the timer already
    // stopped.
    cleanupTimer->stop();
    TESK_LOG(Log::DEBUG, 3812, logCategory(),
             QStringLiteral("DownloadHandler: Timer has stopped because of empty download id list"));
}

} // namespace tesk::rest
