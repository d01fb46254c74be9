#include "core/engines/installcustomengineblock.h"

#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"

namespace tesk::core {

namespace installcustom {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;
using enginekernel::ENGINE_VERSION_OPTION;

const QString CLASS_NAME = QStringLiteral("InstallCustomEngineBlock");

const enginekernel::FrameMessages MESSAGES{{4773, QStringLiteral("Install custom engine step success")},
                                           {4772, QStringLiteral("Failed to install custom engine step")},
                                           {1055, QStringLiteral("Failed to install custom engine step")}};

} // namespace installcustom

InstallCustomEngineBlock::InstallCustomEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace installcustom;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENGINE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

InstallCustomEngineBlock::~InstallCustomEngineBlock() = default;

bool InstallCustomEngineBlock::run()
{
    using namespace installcustom;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString targetVersion = getBlockOptionValue(ENGINE_VERSION_OPTION).toString();
    const int timeout = enginekernel::timeoutOption(*this);

    TESK_LOG(Log::DEBUG, 1056, workflowLogCategory(), QStringLiteral("Sending custom install engine task"),
             Log::createLogParameter(QStringLiteral("engine"), engineId),
             Log::createLogParameter(QStringLiteral("engineVersion"), targetVersion),
             Log::createLogParameter(enginekernel::TIMEOUT_OPTION, QString::number(timeout)),
             Log::createLogParameter(QStringLiteral("block"), CLASS_NAME));
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    QString error;
    const bool installed = kernel->installCustom(engineId, targetVersion, timeout, error);

    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engineId"), engineId),
                                        Log::createLogParameter(QStringLiteral("engineVersion"), targetVersion),
                                        Log::createLogParameter(QStringLiteral("error"), error)}
             + enginekernel::blockParameters(*this, CLASS_NAME);
    };
    return enginekernel::settleOutcome(
        installed, MESSAGES, parameters, [] { return true; },
        [&] {
            auto* status = requiredService<CoreStatusManager>(blockName());
            if (status)
                status->addEngineIssue(engineId);
            return status != nullptr;
        });
}

} // namespace tesk::core
