/*
 * Gives engine results their move assignment, their wait-time arithmetic and their log form. The
 * assignment and the log operator each name the fields they handle one by one, so a field added to
 * the type must be added to the assignment too, or it is lost on a move.
 */
#include "core/scandb/scanresult.h"

#include "common/foundation/log/logparameter.h"

#include <algorithm>
#include <utility>

namespace tesk::core {

// std::exchange hands over the old text before the assignment, so even a self-move keeps its
// texts.
ScanResult& ScanResult::operator=(ScanResult&& other) noexcept
{
    resultId = other.resultId;
    requestId = other.requestId;
    verdict = other.verdict;
    scanDuration = other.scanDuration;
    engineDbTimeStamp = other.engineDbTimeStamp;
    waitTime = other.waitTime;
    location = std::exchange(other.location, QString());
    scanDescription = std::exchange(other.scanDescription, QString());
    engineId = std::exchange(other.engineId, QString());
    engineName = std::exchange(other.engineName, QString());
    engineVersion = std::exchange(other.engineVersion, QString());
    engineParameters = std::exchange(other.engineParameters, QString());
    engineDbVersion = std::exchange(other.engineDbVersion, QString());
    return *this;
}

// An answer after 500 ms with a scan time of 350 gives 150; after 120 ms with 150 it gives 0, not
// -30.
qint64 answerWaitTime(qint64 elapsed, qint64 scanDuration)
{
    return std::max(elapsed - scanDuration, qint64(0));
}

QDebug operator<<(QDebug debug, const ScanResult& result)
{
    const auto field = [](const char* name, const auto& value) {
        return Log::createLogParameter(QStringLiteral("r.") + QLatin1String(name), value).toString();
    };
    // The verdict goes in as its number, so an undecided result prints 255.
    const QString fields[] = {
        field("engineName", result.engineName),
        field("engineId", result.engineId),
        field("scanDescription", result.scanDescription),
        field("verdict", quint16(result.verdict)),
        field("scanDuration", result.scanDuration),
        field("engineVersion", result.engineVersion),
        field("engineDbVersion", result.engineDbVersion),
        field("engineDbTimeStamp", result.engineDbTimeStamp),
        field("engineParameters", result.engineParameters),
        field("requestId", result.requestId),
        field("location", result.location),
    };
    // QDebug copies share one stream, so text written after this result is unquoted too.
    debug.noquote();
    debug << "ScanResult(" << "\n";
    for (const QString& text : fields)
        debug << text << "\n";
    debug << ")" << "\n";
    return debug;
}

} // namespace tesk::core
