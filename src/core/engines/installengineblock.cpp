#include "core/engines/installengineblock.h"

#include "common/extension/ekmwire.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"

namespace tesk::core {

namespace installengine {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;
using enginekernel::ENGINE_VERSION_OPTION;

const QString VERSION_OPTION = QStringLiteral("version");
const QString ARCHIVE_PATH_OPTION = QStringLiteral("archive_path");
const QString DESCRIPTOR_PATH_OPTION = QStringLiteral("descriptor_path");
const QString CLASS_NAME = QStringLiteral("InstallEngineBlock");

const enginekernel::FrameMessages MESSAGES{{4808, QStringLiteral("Install engine success")},
                                           {4807, QStringLiteral("Failed to install engine")},
                                           {321, QStringLiteral("Failed to install engine")}};

} // namespace installengine

InstallEngineBlock::InstallEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace installengine;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ARCHIVE_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(DESCRIPTOR_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

InstallEngineBlock::~InstallEngineBlock() = default;

bool InstallEngineBlock::run()
{
    using namespace installengine;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString version = getBlockOptionValue(VERSION_OPTION).toString();
    const QString archivePath = getBlockOptionValue(ARCHIVE_PATH_OPTION).toString();
    const QString descriptorPath = getBlockOptionValue(DESCRIPTOR_PATH_OPTION).toString();
    const int timeout = enginekernel::timeoutOption(*this);

    TESK_LOG(Log::DEBUG, 318, workflowLogCategory(), QStringLiteral("Sending install engine task"),
             Log::createLogParameter(ENGINE_OPTION, engineId),
             Log::createLogParameter(DESCRIPTOR_PATH_OPTION, descriptorPath),
             Log::createLogParameter(ARCHIVE_PATH_OPTION, archivePath));
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    QVariantMap output;
    QString error;
    const bool installed = kernel->installEngine(descriptorPath, archivePath, timeout, output, error);

    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(ENGINE_OPTION, engineId),
                                        Log::createLogParameter(QStringLiteral("error"), error)}
             + enginekernel::blockParameters(*this, CLASS_NAME);
    };
    return enginekernel::settleOutcome(
        installed, MESSAGES, parameters,
        [&] {
            auto* status = requiredService<CoreStatusManager>(blockName());
            if (status)
                status->removeEngineIssue(engineId);
            return status != nullptr;
        },
        [&] {
            const int code = enginekernel::failureCode(output);
            if (code != ekm::rc::EngineNotSupported && code != ekm::rc::PackageDamaged)
                return true;
            auto* pool = requiredService<UpdatePool>(blockName());
            if (pool)
                pool->engineInstallFailed(engineId, version);
            return pool != nullptr;
        });
}

} // namespace tesk::core
