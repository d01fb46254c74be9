#include "core/sanitization_dlp/storedoutputtransfer_p.h"

#include "common/foundation/log/logger.h"
#include "core/dispatch/dlpdetails.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/scandb/scandb.h"
#include "core/scansupport/outputtemplate.h"
#include "rest/configdb.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include "core/engines/coreenginekernel.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>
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

const QString SANITIZED_NAME_TEMPLATE =
    QStringLiteral("${original.basename|long}_sanitized_by_Vantrel_Corvane_${dataid}.${converted.extension}");
const QString DLP_NAME_TEMPLATE = QStringLiteral(
    "${original.basename|long}_wardex-dlp-processed_by_Vantrel_Corvane_${dataid}.${converted.extension}");

QString outputName(const QString& nameTemplate, const QString& dataId, const QString& submitted,
                   const QString& convertedTo, const QString& convertedFileName, const RequestFacts& request)
{
    FileNameGenerator generator(dataId, QFileInfo(submitted).fileName(), convertedTo, convertedFileName,
                                request.timestamp, request.user, request.source);
    return generator.translateTemplate(nameTemplate);
}

QString dlpOutputName(const QString& nameTemplate, const QString& dataId, const QString& submitted,
                      const QString& convertedTo, const QString& convertedFileName, const RequestFacts& request)
{
    const bool converted = !convertedTo.isEmpty();
    return outputName(nameTemplate, dataId, submitted, converted ? convertedTo : submitted,
                      converted ? convertedFileName : submitted, request);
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

QString outputContentType(CoreEngineKernel& kernel, const QString& fileId, const QString& fileName,
                          const std::function<void(const QString&)>& noPath)
{
    QVariantMap info;
    QString error;
    QString path = fileName;
    if (kernel.getResourcePath(fileId, info, error))
        path = info.value(QStringLiteral("resource_path")).toString();
    else
        noPath(error);
    return QMimeDatabase().mimeTypeForFile(path).name();
}

void logRefusedChunk(quint64 id, const QString& text, const QString& fileId, const QString& dataId,
                     const QString& error)
{
    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), dataId);
    if (error.isEmpty()) {
        TESK_LOG(Log::ERROR, id, workflowLogCategory(), text, fileIdParameter, dataIdParameter);
    } else {
        TESK_LOG(Log::ERROR, id, workflowLogCategory(), text, fileIdParameter, dataIdParameter,
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

} // namespace storedoutput
} // namespace tesk::core
