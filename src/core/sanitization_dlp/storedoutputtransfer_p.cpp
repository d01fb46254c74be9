#include "core/sanitization_dlp/storedoutputtransfer_p.h"

#include "common/foundation/log/logger.h"
#include "core/dispatch/dlpdetails.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/scandb/scandb.h"
#include "rest/configdb.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QThread>

namespace tesk::core {

std::pair<QString, QString> requesterOf(const workflow::WorkflowContext& context, const ScanRequest* request)
{
    if (!request)
        return {};
    auto* const users = workflow::entityStore<rest::UserFeature>(optionalService<rest::ConfigDb>(context), rest::USER);
    const QString stored = users ? users->getUserById(request->userId).name : QString();
    return {dlp::accountName(stored), request->source};
}

namespace storedoutput {

RequestFacts requestFacts(const workflow::WorkflowContext& context, ScanDb* scanDb, const QString& dataId)
{
    RequestFacts facts;
    const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(dataId);
    if (!request)
        return facts;
    facts.found = true;
    facts.requestId = request->requestId;
    facts.instanceId = request->instanceId;
    facts.timestamp = quint64(std::max<qint64>(request->receiveDataTimestamp, 0));
    std::tie(facts.user, facts.source) = requesterOf(context, request.get());
    return facts;
}

std::function<void(quint16)>& TransferWait::sleeper()
{
    static std::function<void(quint16)> sleep = [](quint16 seconds) { QThread::sleep(seconds); };
    return sleep;
}

bool TransferWait::waitForDownloading(const std::function<bool()>& isDownloading, const QString& signature,
                                      const WaitLines& lines)
{
    constexpr quint32 WAIT_LIMIT_SECONDS = 1199;
    constexpr quint32 LONGEST_PAUSE_SECONDS = 8;
    quint32 total = 0;
    quint32 previous = 0;
    quint32 current = 1;
    const auto signatureParameter = Log::createLogParameter(lines.signatureParameter, signature);
    while (isDownloading() && total <= WAIT_LIMIT_SECONDS) {
        // A run asked to stop is not held for twenty minutes.
        if (QThread::currentThread()->isInterruptionRequested())
            return false;
        quint32 pause = current;
        if (current < LONGEST_PAUSE_SECONDS) {
            pause = previous + current;
            previous = current;
        }
        TESK_LOG(Log::DEBUG, lines.waitingId, workflowLogCategory(), lines.waitingText,
                 Log::createLogParameter(QStringLiteral("Sleep time (s)"), QString::number(pause)),
                 signatureParameter);
        total += pause;
        sleeper()(quint16(pause));
        current = pause;
    }
    if (total <= WAIT_LIMIT_SECONDS)
        return false;
    TESK_LOG(Log::INFO, lines.timedOutId, workflowLogCategory(), lines.timedOutText,
             Log::createLogParameter(QStringLiteral("totalWaitTime"), QString::number(total)), signatureParameter);
    return true;
}

} // namespace storedoutput
} // namespace tesk::core
