/*
 * Submits one file to the cloud engine and records the outcome in the cloud database. run() loads
 * the request and the single active cloud engine, sendCloudRequest() picks a matching package and
 * submits, and run() then blocks on the result container. The answer comes in through
 * handleResult(), which writes details and state itself and sets the answered flag. run() reads
 * that flag after the wait and fails the request when it is unset, so a request that was loaded
 * does not stay open for want of an answer.
 */
#include "core/cloud/cloudblock.h"

#include "core/cloud/cloudrequestblocks.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/engines/engineresultcontainer.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/util/jsonutils.h"

#include <limits>

namespace tesk::core {

namespace cloudblock {

using tesk::workflow::BlockOption;

const QString CLOUD_PACKAGE_TYPE = QStringLiteral("cloud");
const QString WINDOWS_MARK = QStringLiteral("windows");

Log::LogParameter text(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

Log::LogParameter workflowParameter(const workflow::BaseWorkflowBlock& block)
{
    return Log::createLogParameter(QStringLiteral("workflow_id"), block.workflowId());
}

// Throws the reason when the package cannot serve this node's cloud requests.
void checkPackage(const update::Package& package, bool windowsNode)
{
    if (package.type != CLOUD_PACKAGE_TYPE)
        throw tesk::Exception(QStringLiteral("Engine is not cloud"), 0);
    if (package.state == update::PackageState::disabled)
        throw tesk::Exception(QStringLiteral("Cloud engine is disabled"), 0);
    // The platform is read from the engine id alone, by a case-sensitive search for "windows". An
    // id containing it suits only a Windows node, and an id without it only other nodes.
    const bool windowsPackage = package.engineId.contains(WINDOWS_MARK);
    if (windowsNode && !windowsPackage)
        throw tesk::Exception(QStringLiteral("Cloud engine platform does not match, windows node"), 0);
    if (!windowsNode && windowsPackage)
        throw tesk::Exception(QStringLiteral("Cloud engine platform does not match, linux node"), 0);
}

} // namespace cloudblock

using namespace cloudblock;

CloudBlock::CloudBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
    , cloudEngineStatus(QVariantMap(), QString())
{
    addBlockOption(cloudblocks::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(cloudblocks::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(cloudblocks::RETRY_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

CloudBlock::~CloudBlock() = default;

// Returns false when a service or the request is missing or the number of active cloud engines is
// not one. Once sending is tried it returns true even if that fails, so the outcome has to be read
// from the request's state and not from the block's result.
bool CloudBlock::run()
{
    dataId = getBlockOptionValue(cloudblocks::DATA_ID_OPTION).toString();
    fileId = getBlockOptionValue(cloudblocks::FILE_ID_OPTION).toString();
    retryCount = getBlockOptionValue(cloudblocks::RETRY_OPTION).toInt();
    // Read as a float, so that a fraction of a minute reaches the conversion.
    timeoutMs = cloudblocks::minutesToMs(getBlockOptionValue(enginekernel::TIMEOUT_OPTION).toFloat());

    cloudDb = requiredService<CloudDb>(blockName());
    auto* status = requiredService<CoreStatusManager>(blockName());
    if (!cloudDb || !status)
        return false;
    // Without the request every later write would go to an empty data id.
    if (!cloudDb->getRequest(dataId, request, 0))
        return false;

    QList<CoreEngineStatus> active = status->getEngineStatus(quint32(CLOUD_ENGINE));
    // None and several are both refused, since sendCloudRequest() compares its package with
    // exactly one engine. The request is already loaded here and has to be closed before leaving.
    if (active.size() != 1) {
        cloudDb->finishRequest(request.dataId, CloudRequestState::FAILED);
        return false;
    }
    cloudEngineStatus = std::move(active.first());

    const std::shared_ptr<EngineResultContainer> container = sendCloudRequest();
    if (!container) {
        // sendCloudRequest() returns null for each of its failures without touching the request,
        // so it is closed in this one place.
        cloudDb->finishRequest(request.dataId, CloudRequestState::FAILED);
        enginekernel::logMessage(Log::WARNING, {3363, QStringLiteral("Failed to send cloud requests")},
                                 [&] { return QList<Log::LogParameter>{workflowParameter(*this)}; });
        return true;
    }
    // Blocks the workflow's thread until the container is done or the time is up.
    container->wait(int(timeoutMs));
    // No answer in time, an error answer or a stop: the request is over.
    if (!answered)
        cloudDb->finishRequest(request.dataId, CloudRequestState::FAILED);
    return true;
}

// Returns the container to wait on, or null when a service is missing, no package fits, the
// package is not the engine the core reports, or the kernel refuses the request.
std::shared_ptr<EngineResultContainer> CloudBlock::sendCloudRequest()
{
    auto* pool = requiredService<UpdatePool>(blockName());
    auto* status = requiredService<CoreStatusManager>(blockName());
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!pool || !status || !kernel)
        return nullptr;
    // An empty id means "none found" after the loop, so one left from an earlier call must not
    // remain.
    engineId.clear();
    const bool windowsNode = status->isRunOnWindowsOs();
    // The first package that passes wins. checkPackage() reports a misfit by throwing, and the
    // catch inside the loop turns that into a log line with the reason and goes on to the next
    // package.
    for (const update::Package& package : pool->getEnginePackages()) {
        try {
            checkPackage(package, windowsNode);
            engineId = package.engineId;
            break;
        } catch (const tesk::Exception& e) {
            enginekernel::logMessage(Log::DEBUG, {3364, QStringLiteral("Skipping engine")}, [&] {
                return QList<Log::LogParameter>{text("engine", package.engineId), text("reason", e.message())};
            });
        }
    }
    if (engineId.isEmpty()) {
        enginekernel::logMessage(Log::WARNING,
                                 {3365, QStringLiteral("No appropriate cloud engine found in engine set")},
                                 [&] { return QList<Log::LogParameter>{text("fileId", fileId)}; });
        return nullptr;
    }
    const auto fileAndEngine = [&] { return QList<Log::LogParameter>{text("fileId", fileId), text("engine", engineId)}; };
    // The pool tells which package is there, the status which engine the core has active. If the
    // pool offers "a" while the core reports "b", nothing is sent and the request ends as FAILED.
    if (engineId != cloudEngineStatus.id) {
        enginekernel::logMessage(Log::WARNING, {4544, QStringLiteral("No appropriate engine found on core")},
                                 fileAndEngine);
        return nullptr;
    }
    enginekernel::logMessage(Log::DEBUG, {3366, QStringLiteral("Sending cloud task")}, [&] {
        return QList<Log::LogParameter>{workflowParameter(*this), text("fileId", fileId), text("engine", engineId)};
    });
    // The callback holds a plain pointer to this block, so it must not be called once the block is
    // gone. The error callback is empty: an error answer leaves the answered flag unset, and run()
    // then fails the request.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [this](const QVariantMap& answer) { handleResult(answer); }, EngineResultContainer::ErrorCallback(), 1);
    QString error;
    // The kernel gets the same container that run() waits on, which is how the answer finds its
    // way back.
    if (!kernel->fetchCloudResult(container, fileId, engineId, timeoutMs, ekm::cloudtask::Submit, QString(), QString(), error)) {
        enginekernel::logMessage(Log::WARNING, {3367, QStringLiteral("Request cloud failed")}, fileAndEngine);
        return nullptr;
    }
    return container;
}

void CloudBlock::handleResult(const QVariantMap& answer)
{
    // Set before the result is looked at: even an invalid answer is dealt with completely here,
    // and run() must not finish the request a second time.
    answered = true;
    CloudDetails details;
    details.result = answer.value(ekm::key::result()).toString();
    details.engineId = answer.value(ekm::key::engineId()).toString();
    // Besides judging the result, the check is handed the field for the cloud's data id, which the
    // in-progress entry below needs.
    if (!CloudDb::validateResult(details.result.toStdString(), &details.cloudDataId)) {
        const auto named = [&] {
            return QList<Log::LogParameter>{text("engine_id", details.engineId), workflowParameter(*this),
                                            text("fileId", fileId)};
        };
        enginekernel::logMessage(
            Log::WARNING, {3368, QStringLiteral("Cloud result is invalid or empty, or an error occured")}, named);
        enginekernel::logMessage(Log::DEBUG, {3413, QStringLiteral("Cloud result")},
                                 [&] { return named() << text("result", details.result); });
        request.state = CloudRequestState::FAILED;
        // The details are kept for a rejected result too, and are written before the request is
        // closed.
        cloudDb->setDetails(request.dataId, details);
        cloudDb->finishRequest(request.dataId, CloudRequestState::FAILED);
        return;
    }
    // Stored before the state changes, so that whoever sees the new state finds the details
    // already there.
    cloudDb->setDetails(request.dataId, details);
    const QVariantMap processInfo = tesk::jsonToMap(details.result).value(ekm::key::processInfo()).toMap();
    // A result without progress information reads as 0 and is judged like any other number below.
    const quint64 progress = processInfo.value(ekm::key::progressPercentage()).toULongLong();
    request.state = progress < cloudblocks::FINISHED_PROGRESS ? CloudRequestState::ANALYZING : CloudRequestState::FINISHED;
    // Only a request still being analysed, whose state was really written, is listed for
    // following; a finished one needs no more queries. The block itself ends either way and does
    // not wait for the analysis.
    if (cloudDb->updateRequestState(request.dataId, request.state) && request.state == CloudRequestState::ANALYZING)
        cloudDb->addToInProgressRequestList(dataId, {QString(), details.engineId, details.cloudDataId});
}

} // namespace tesk::core
