#include "core/engines/nimbraservice.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/log/logparameter.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/util/hashutils.h"
#include "core/logcategory.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace nimbra {

const QString HASH_LOOKUP_PATH = QStringLiteral("/hash/%1");
const QString SETTING_NAME = QStringLiteral("internal/hash_lookup_url");
constexpr qint64 BLOCK_DURATION_MS = 1800000;
constexpr int TIMEOUT_CHECK_INTERVAL_MS = 180000;
constexpr qint64 MAX_TIMED_OUT_REQUESTS = 20;
constexpr qint64 HOUR_MS = 3600000;
constexpr int NO_RESULT_ERROR_CODE = 404003;

// The root without trailing slashes when it is an HTTPS address, else empty.
QString httpsRoot(const QString& root)
{
    const QUrl url(root, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return QString();
    QString base = root;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QDateTime localTime(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs);
}

} // namespace nimbra

namespace NimbraServiceHelper {

QDateTime parseDateTime(const QString& text)
{
    QDateTime parsed = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.z'Z'"));
    if (!parsed.isValid())
        parsed = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd'T'hh:mm:ss'Z'"));
    if (parsed.isValid())
        parsed.setTimeZone(QTimeZone::utc());
    return parsed;
}

QDateTime getStartTime(const QJsonObject& answer)
{
    return parseDateTime(answer.value(QLatin1String("scan_results"))
                             .toObject()
                             .value(QLatin1String("start_time"))
                             .toString());
}

ScanResult getScanResult(const QString& engineName, const QJsonObject& engine)
{
    ScanResult result;
    result.engineName = engineName;
    result.engineId = engineName;
    result.location = QStringLiteral("Nimbra");
    result.verdict = Verdict(engine.value(QLatin1String("scan_result_i")).toInt(0));
    result.scanDescription = engine.value(QLatin1String("threat_found")).toString();
    result.scanDuration = engine.value(QLatin1String("scan_time")).toInteger(0);
    const qint64 definitions =
        parseDateTime(engine.value(QLatin1String("def_time")).toString()).toMSecsSinceEpoch();
    result.engineDbTimeStamp = definitions < 0 ? 0 : quint64(definitions);
    return result;
}

QList<ScanResult> getScanResults(const QJsonObject& answer)
{
    const QJsonObject details =
        answer.value(QLatin1String("scan_results")).toObject().value(QLatin1String("scan_details")).toObject();
    QList<ScanResult> results;
    results.reserve(details.size());
    // QJsonObject iterates its keys in ascending order.
    for (auto it = details.constBegin(); it != details.constEnd(); ++it)
        results.append(getScanResult(it.key(), it.value().toObject()));
    return results;
}

int getErrorCode(const QJsonObject& answer)
{
    const QJsonValue error = answer.value(QLatin1String("error"));
    if (!error.isObject())
        return -1;
    const QJsonValue code = error.toObject().value(QLatin1String("code"));
    return code.isDouble() ? code.toInt() : -1;
}

} // namespace NimbraServiceHelper

NimbraService::NimbraService(const QString& baseUrl)
    : downloader(std::make_unique<HttpDownloader>(QString()))
    , apiRoot(nimbra::httpsRoot(baseUrl))
{
    downloader->start(QThread::InheritPriority);
    timeoutCheckTimer.setInterval(nimbra::TIMEOUT_CHECK_INTERVAL_MS);
    connect(&timeoutCheckTimer, &QTimer::timeout, this, &NimbraService::checkForTimeoutErrors_slot);
    timeoutCheckTimer.start();
}

NimbraService::~NimbraService()
{
    downloader->waitForQuit();
    timeoutCheckTimer.stop();
}

QList<ScanResult> NimbraService::lookup(const QString& hash, const QString& apiKey, const LookupOptions& options)
{
    using namespace NimbraServiceHelper;

    if (apiRoot.isEmpty()) {
        TESK_LOG(Log::WARNING, 3757, hashLookupLogCategory(),
                 QStringLiteral("Cannot look up hashes: the setting \"%1\" is not an HTTPS address")
                     .arg(nimbra::SETTING_NAME));
        return {};
    }
    // Only a digest may become part of the request path.
    if (!isValidHash(hash))
        return {};

    const qint64 until = blockedUntil.load();
    if (currentTime() < until) {
        TESK_LOG(Log::DEBUG, 1007, hashLookupLogCategory(), QStringLiteral("Requests are blocked"),
                 Log::createLogParameter(QStringLiteral("until"), nimbra::localTime(until)));
        return {};
    }
    TESK_LOG(Log::DEBUG, 1008, hashLookupLogCategory(), QStringLiteral("Hash lookup for"),
             Log::createLogParameter(QStringLiteral("hash"), hash));

    bool timedOut = false;
    int httpStatus = 0;
    DownloadOptions download;
    download.verb = QByteArrayLiteral("GET");
    download.headers.insert(QByteArrayLiteral("apikey"), apiKey.toLatin1());
    download.stallInterval = options.timeout * 1000;
    download.retries = 1;
    download.timedOut = &timedOut;
    download.httpStatus = &httpStatus;

    QString text;
    const QUrl url(apiRoot + nimbra::HASH_LOOKUP_PATH.arg(hash));
    const bool delivered = downloader->downloadToBuffer(url, text, download);
    // The downloader delivers an HTTP error status with its body; for the
    // service that answer is a failure whose body says why.
    const bool failed = !delivered || httpStatus >= 400;
    if (!delivered && timedOut) {
        timedOutRequestCount.fetch_add(1);
        TESK_LOG(Log::WARNING, 1009, hashLookupLogCategory(), QStringLiteral("Network error while hash lookup"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
        return {};
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        TESK_LOG(Log::WARNING, 1010, hashLookupLogCategory(), QStringLiteral("Invalid response from server"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
        TESK_LOG(Log::DEBUG, 1011, hashLookupLogCategory(), QStringLiteral("Response is not a JSON document"),
                 Log::createLogParameter(QStringLiteral("hash"), hash),
                 Log::createLogParameter(QStringLiteral("response"), text));
        disableRequests();
        return {};
    }

    const QJsonObject answer = document.object();
    if (failed) {
        disableRequestsBasedOnErrorCode(answer, hash);
        return {};
    }

    // A result without a readable start time counts as too old.
    const QDateTime startTime = getStartTime(answer);
    const bool tooOld = !startTime.isValid()
        || options.maxResultAgeInHour < (currentTime() - startTime.toMSecsSinceEpoch()) / nimbra::HOUR_MS;
    if (tooOld) {
        TESK_LOG(Log::DUMP, 1013, hashLookupLogCategory(), QStringLiteral("Results found are too old"),
                 Log::createLogParameter(QStringLiteral("hash"), hash),
                 Log::createLogParameter(QStringLiteral("resultTime"), startTime),
                 Log::createLogParameter(QStringLiteral("maxResultAgeInHour"), options.maxResultAgeInHour));
        return {};
    }

    QSet<QString> excluded;
    for (const QString& name : options.excludedEngines)
        excluded.insert(name.toLower());
    QList<ScanResult> results = getScanResults(answer);
    results.removeIf([&excluded](const ScanResult& result) { return excluded.contains(result.engineName.toLower()); });
    return results;
}

void NimbraService::disableRequests()
{
    const qint64 until = currentTime() + nimbra::BLOCK_DURATION_MS;
    blockedUntil.store(until);
    TESK_LOG(Log::WARNING, 1017, hashLookupLogCategory(), QStringLiteral("Disabling all request to Nimbra"),
             Log::createLogParameter(QStringLiteral("until"), nimbra::localTime(until)));
}

void NimbraService::disableRequestsBasedOnErrorCode(const QJsonObject& answer, const QString& hash)
{
    const int code = NimbraServiceHelper::getErrorCode(answer);
    if (code == nimbra::NO_RESULT_ERROR_CODE) {
        TESK_LOG(Log::DUMP, 3755, hashLookupLogCategory(), QStringLiteral("No result found"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
        return;
    }
    TESK_LOG(Log::WARNING, 3756, hashLookupLogCategory(), QStringLiteral("Error in response while hash lookup"),
             Log::createLogParameter(QStringLiteral("error code"), QString::number(code)));
    disableRequests();
}

void NimbraService::checkForTimeoutErrors_slot()
{
    // Taken and cleared at once, so that no time-out of a running lookup is lost.
    const qint64 count = timedOutRequestCount.exchange(0);
    TESK_LOG(Log::DUMP, 1018, hashLookupLogCategory(), QStringLiteral("Check for timed out requests"),
             Log::createLogParameter(QStringLiteral("count"), count));
    if (count > nimbra::MAX_TIMED_OUT_REQUESTS) {
        TESK_LOG(Log::WARNING, 1019, hashLookupLogCategory(), QStringLiteral("Timed out request count reached maximum"),
                 Log::createLogParameter(QStringLiteral("count"), count));
        disableRequests();
    }
}

} // namespace tesk::core
