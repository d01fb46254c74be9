#pragma once

#include "core/scandb/scanresult.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <atomic>
#include <memory>

namespace tesk {
class HttpDownloader;
}

namespace tesk::core {

// The client of the cloud hash-lookup service: asks it for the per-engine
// results it already holds for a file hash. It shields the core from a
// failing or slow service: after an error answer, an unreadable answer or
// more than 20 timed-out lookups within one 3-minute check it refuses every
// lookup for 30 minutes.
//
// Lives on the thread that constructs it, which must run an event loop for
// the time-out check. lookup() may be called from any other thread, several
// at once; each call blocks its caller during the transfer, which runs on
// the service's own downloader thread.
class NimbraService : public QObject
{
    Q_OBJECT

public:
    struct LookupOptions
    {
        // Engines whose results are dropped; compared without regard to case.
        QSet<QString> excludedEngines;
        // Largest accepted age of the service's result, in whole hours.
        qint64 maxResultAgeInHour = 240;
        // Read by the caller only: its hit count covers infected verdicts alone.
        bool countInfectedOnly = true;
        // Read by the caller only: the least number of counted results it accepts.
        int minHitCount = 1;
        // Stall time-out of the request, in seconds.
        int timeout = 120;
    };

    // baseUrl is the service's API root (the setting
    // "internal/hash_lookup_url"); anything but an HTTPS address leaves every
    // lookup empty. Starts the downloader thread and the time-out check.
    explicit NimbraService(const QString& baseUrl);
    // Stops the downloader thread (waiting at most 1 second) and the check.
    ~NimbraService() override;

    // The service's results for the hash (MD5, SHA-1 or SHA-256 in
    // hexadecimal), without the excluded engines. Every failure gives an
    // empty list and is only logged; nothing is thrown. The API key travels
    // in the request header "apikey" and is never logged.
    QList<ScanResult> lookup(const QString& hash, const QString& apiKey, const LookupOptions& options);
    // Refuses lookups for the next 30 minutes.
    void disableRequests();
    // Judges an error answer: the no-result code 404003 leaves lookups
    // allowed, any other code (or none) refuses them for 30 minutes.
    void disableRequestsBasedOnErrorCode(const QJsonObject& answer, const QString& hash);

private Q_SLOTS:
    void checkForTimeoutErrors_slot();

private:
    friend class NimbraServiceTestAccess;

    qint64 currentTime() const { return clock(); }

    const std::unique_ptr<HttpDownloader> downloader;
    // The configured API root; empty when it is not an HTTPS address.
    const QString apiRoot;
    // Milliseconds since the epoch; lookups are refused before it.
    std::atomic<qint64> blockedUntil{0};
    QTimer timeoutCheckTimer;
    // Lookups that failed by time-out since the last check.
    std::atomic<qint64> timedOutRequestCount{0};
    qint64 (*clock)() = &QDateTime::currentMSecsSinceEpoch;
};

// Readers of the service's answers.
namespace NimbraServiceHelper {

// "yyyy-MM-ddThh:mm:ss.zZ" or "yyyy-MM-ddThh:mm:ssZ", read as UTC; invalid
// for any other text.
QDateTime parseDateTime(const QString& text);
// The "start_time" of the answer's "scan_results".
QDateTime getStartTime(const QJsonObject& answer);
// One engine's result, marked as coming from the cloud.
ScanResult getScanResult(const QString& engineName, const QJsonObject& engine);
// One result per key of "scan_details" in "scan_results", in key order.
QList<ScanResult> getScanResults(const QJsonObject& answer);
// The number under "error"/"code", else -1.
int getErrorCode(const QJsonObject& answer);

} // namespace NimbraServiceHelper

} // namespace tesk::core
