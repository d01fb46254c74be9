#include "core/cloud/cloudprocessblocks.h"

#include "core/cloud/cloudrequestblocks.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/engines/engineresultcontainer.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QReadWriteLock>


namespace tesk::core {

namespace cloudretry {

QVariantMap g_data_id_retry_count;
QReadWriteLock g_retry_map_lock;

int getGlobalMap(const QString& dataId)
{
    QReadLocker lock(&g_retry_map_lock);
    const auto it = g_data_id_retry_count.constFind(dataId);
    return it == g_data_id_retry_count.constEnd() ? -1 : it->toInt();
}

void updateGlobalMap(const QString& dataId, int count)
{
    QWriteLocker lock(&g_retry_map_lock);
    g_data_id_retry_count.insert(dataId, std::max(count, 0));
}

void removeGlobalMap(const QString& dataId)
{
    QWriteLocker lock(&g_retry_map_lock);
    g_data_id_retry_count.remove(dataId);
}

} // namespace cloudretry

namespace cloudprocess {

using tesk::workflow::BlockOption;

const QString CLOUD_ID_OPTION = QStringLiteral("cloud_id");
const QString INSTANCE_ID_OPTION = QStringLiteral("instance_id");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString STATUS_KEY = QStringLiteral("status");
const QString APIKEY_ERROR = QStringLiteral("apikey_error");
const QString APIKEY_LIMIT_REACHED = QStringLiteral("apikey_limit_reached");
const QString NOT_FOUND = QStringLiteral("Not Found");
const QString AVAILABLE = QStringLiteral("available");
const QString UPLOADING = QStringLiteral("uploading");
const QString UNAVAILABLE = QStringLiteral("unavailable");

Log::LogParameter namedText(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

QList<CoreEngineStatus> activeCloudEngines(CoreStatusManager& status)
{
    return status.getEngineStatus(quint32(CLOUD_ENGINE));
}

void addOutput(tesk::workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

} // namespace cloudprocess


UpdateCloudProcessBlock::UpdateCloudProcessBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(cloudblocks::DATA_ID_OPTION, tesk::workflow::BlockOption::Required, tesk::workflow::BlockOption::Reference, tesk::workflow::BlockOption::String);
    addBlockOption(cloudblocks::RETRY_OPTION, tesk::workflow::BlockOption::Required, tesk::workflow::BlockOption::Literal, tesk::workflow::BlockOption::Number);
    addBlockOption(enginekernel::TIMEOUT_OPTION, tesk::workflow::BlockOption::Required, tesk::workflow::BlockOption::Literal, tesk::workflow::BlockOption::Number);
}

UpdateCloudProcessBlock::~UpdateCloudProcessBlock() = default;

bool UpdateCloudProcessBlock::run()
{
    dataId = getBlockOptionValue(cloudblocks::DATA_ID_OPTION).toString();
    const int retryLimit = getBlockOptionValue(cloudblocks::RETRY_OPTION).toInt();
    timeoutMs = cloudblocks::minutesToMs(getBlockOptionValue(enginekernel::TIMEOUT_OPTION).toFloat());

    cloudDb = requiredService<CloudDb>(blockName());
    auto* status = requiredService<CoreStatusManager>(blockName());
    if (!cloudDb || !status)
        return false;
    if (cloudretry::getGlobalMap(dataId) < 0)
        cloudretry::updateGlobalMap(dataId, -1);
    inProgress = cloudDb->getInProgressRequest(dataId);
    const int engines = cloudprocess::activeCloudEngines(*status).size();
    const auto named = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                                        cloudprocess::namedText("dataId", dataId)};
    };

    bool result = true;
    if (inProgress.cloudDataId.isEmpty()) {
        enginekernel::logMessage(Log::WARNING,
                                 {3357, QStringLiteral("Cloud request has no cloud instances running, finishing")},
                                 named);
        finish(CloudRequestState::NOT_ANALYZED);
    } else if (engines != 1) {
        enginekernel::logMessage(Log::WARNING, {3358, QStringLiteral("No node found to update cloud requests")},
                                 named);
        result = false;
    } else {
        const std::shared_ptr<EngineResultContainer> container = sendCloudRequest();
        if (container) {
            container->wait(int(timeoutMs));
            cloudretry::removeGlobalMap(dataId);
        } else {
            enginekernel::logMessage(Log::WARNING, {3359, QStringLiteral("Failed to send cloud requests")}, named);
        }
        updateRequest();
    }

    const int count = cloudretry::getGlobalMap(dataId);
    if (count >= 0) {
        if (count + 1 < retryLimit) {
            cloudretry::updateGlobalMap(dataId, count + 1);
        } else {
            // Finished already in this run: a second finish would signal it twice.
            if (!finished)
                finish(CloudRequestState::FAILED);
            cloudretry::removeGlobalMap(dataId);
        }
    }
    return result;
}

void UpdateCloudProcessBlock::finish(const QString& state)
{
    finished = true;
    if (cloudDb->finishRequest(dataId, state))
        cloudDb->removeFromInProgressRequestList(dataId);
}

std::shared_ptr<EngineResultContainer> UpdateCloudProcessBlock::sendCloudRequest()
{
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    auto* status = requiredService<CoreStatusManager>(blockName());
    if (!kernel || !status)
        return nullptr;
    const QList<CoreEngineStatus> engines = cloudprocess::activeCloudEngines(*status);
    if (engines.size() != 1)
        return nullptr;
    engineId = engines.first().id;
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [this](const QVariantMap& answer) { handleResult(answer); }, EngineResultContainer::ErrorCallback(), 1);
    // The kernel gets the wait's own time-out: whole minutes would give a
    // half-minute setting a kernel time-out of 0.
    QString error;
    kernel->fetchCloudResult(container, QString(), engineId, timeoutMs, ekm::cloudtask::Status, QString(),
                             inProgress.cloudDataId, error);
    return container;
}

void UpdateCloudProcessBlock::handleResult(const QVariantMap& answer)
{
    const QString answerEngine = answer.value(ekm::key::engineId()).toString();
    const QString result = answer.value(ekm::key::result()).toString();
    QString procId;
    if (!result.isEmpty() && CloudDb::validateResult(result.toStdString(), &procId)) {
        cloudDb->updateResult(dataId, result);
    } else {
        const auto named = [&] {
            return QList<Log::LogParameter>{cloudprocess::namedText("engine_id", answerEngine),
                                            Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                                            cloudprocess::namedText("proc_id", procId)};
        };
        enginekernel::logMessage(Log::WARNING, {3360, QStringLiteral("Cloud result is missing or invalid")}, named);
        enginekernel::logMessage(Log::DEBUG, {3412, QStringLiteral("Cloud result")}, [&] {
            QList<Log::LogParameter> parameters = named();
            parameters.insert(2, cloudprocess::namedText("result", result));
            return parameters;
        });
        cloudDb->updateResult(dataId, result);
        finish(CloudRequestState::FAILED);
        cloudDb->updateResult(dataId, result);
    }
    lastResult = result;
}

void UpdateCloudProcessBlock::updateRequest()
{
    if (finished)
        return;
    const QVariantMap map = tesk::jsonToMap(lastResult);
    if (map.isEmpty()) {
        finish(CloudRequestState::FAILED);
        return;
    }
    const QString cloudStatus = map.value(cloudprocess::STATUS_KEY).toString();
    if (cloudStatus == cloudprocess::APIKEY_ERROR || cloudStatus == cloudprocess::APIKEY_LIMIT_REACHED) {
        finish(CloudRequestState::FAILED);
        return;
    }
    const QVariantMap processInfo = map.value(ekm::key::processInfo()).toMap();
    if (processInfo.value(ekm::key::progressPercentage()).toULongLong() >= cloudblocks::FINISHED_PROGRESS)
        finish(CloudRequestState::FINISHED);
}

StoreCloudStatusBlock::StoreCloudStatusBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(cloudprocess::CLOUD_ID_OPTION, tesk::workflow::BlockOption::Required, tesk::workflow::BlockOption::Reference, tesk::workflow::BlockOption::String);
    // Query text or a number: letters reach the rule that reads them as this core.
    addBlockOption(cloudprocess::INSTANCE_ID_OPTION, tesk::workflow::BlockOption::Optional, tesk::workflow::BlockOption::Reference,
                   tesk::workflow::BlockOption::Number | tesk::workflow::BlockOption::String);
    cloudprocess::addOutput(*this);
}

StoreCloudStatusBlock::~StoreCloudStatusBlock() = default;

bool StoreCloudStatusBlock::run()
{
    const QString cloudId = getBlockOptionValue(cloudprocess::CLOUD_ID_OPTION).toString();
    const QString instanceText = getBlockOptionValue(cloudprocess::INSTANCE_ID_OPTION).toString();
    const QString output = getBlockOptionValue(cloudprocess::OUTPUT_OPTION).toString();
    auto* store = requiredService<CloudDb>(blockName());
    if (!store)
        return false;
    bool isNumber = false;
    const uint instance = instanceText.isEmpty() ? 0u : instanceText.toUInt(&isNumber, 10);
    CloudRequest request;
    request.state = CloudRequestState::INVALID;
    store->getRequest(cloudId, request, short(isNumber ? instance : 0u));
    if (request.state == CloudRequestState::INVALID) {
        m_context.insert(output, QVariantMap{{cloudId, cloudprocess::NOT_FOUND}});
        return true;
    }
    QVariantMap status = tesk::jsonToMap(request.result);
    status.insert(cloudprocess::CLOUD_ID_OPTION, request.dataId);
    if (!status.contains(cloudprocess::STATUS_KEY)) {
        status.insert(cloudprocess::STATUS_KEY, !request.result.isEmpty() ? cloudprocess::AVAILABLE
                                  : request.state == CloudRequestState::UPLOADING ? cloudprocess::UPLOADING
                                                                                  : cloudprocess::UNAVAILABLE);
    }
    m_context.insert(output, status);
    return true;
}

StoreInProgressCloudProcessesBlock::StoreInProgressCloudProcessesBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    cloudprocess::addOutput(*this);
}

StoreInProgressCloudProcessesBlock::~StoreInProgressCloudProcessesBlock() = default;

bool StoreInProgressCloudProcessesBlock::run()
{
    auto* store = requiredService<CloudDb>(blockName());
    if (!store)
        return false;
    const QStringList ids = store->getInProgressRequestDataIds();
    enginekernel::logMessage(Log::DEBUG, {3327, QStringLiteral("Queried in progress cloud requests")},
                             [&] { return QList<Log::LogParameter>{cloudprocess::namedText("amount", QString::number(ids.size()))}; });
    m_context.insert(getBlockOptionValue(cloudprocess::OUTPUT_OPTION).toString(), ids);
    return true;
}

} // namespace tesk::core
