#include "core/engines/enginedependencyblocks.h"

#include "common/foundation/util/jsonutils.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"

namespace tesk::core {

namespace enginedependency {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;
using enginekernel::ENGINE_VERSION_OPTION;

const QString TARGET_VERSION_OPTION = QStringLiteral("target_version");
const QString DEPENDENCY_CLASS = QStringLiteral("CheckEngineDependencyBlock");
const QString ASSETS_CLASS = QStringLiteral("HandleEngineAssetsBlock");
// What a skipped check leaves with the package.
const QString SKIPPED_INFO = QStringLiteral("{}");

// The name of the pool's first engine package of the id; the id for none.
QString engineNameOf(const update::Packages& packages, const QString& engineId)
{
    for (const update::Package& package : packages) {
        if (package.engineId == engineId)
            return package.name;
    }
    return engineId;
}

} // namespace enginedependency

CheckEngineDependencyBlock::CheckEngineDependencyBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace enginedependency;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENGINE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

CheckEngineDependencyBlock::~CheckEngineDependencyBlock() = default;

bool CheckEngineDependencyBlock::run()
{
    using namespace enginedependency;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString engineVersion = getBlockOptionValue(ENGINE_VERSION_OPTION).toString();
    const int timeout = enginekernel::timeoutOption(*this);
    auto* pool = requiredService<UpdatePool>(blockName());
    auto* status = pool ? requiredService<CoreStatusManager>(blockName()) : nullptr;
    if (!status)
        return false;

    if (pool->getSkipEngineDependency()) {
        status->removeEngineDependencyIssue(engineId, QString());
        pool->updateEngineDependencyInfo(engineId, engineVersion, SKIPPED_INFO);
        TESK_LOG(Log::DEBUG, 4862, workflowLogCategory(), QStringLiteral("Skip checking engine dependency task"));
        return true;
    }
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;

    TESK_LOG(Log::DEBUG, 4863, workflowLogCategory(), QStringLiteral("Sending check engine dependency task"),
             Log::createLogParameter(ENGINE_OPTION, engineId),
             Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion),
             Log::createLogParameter(enginekernel::TIMEOUT_OPTION, QString::number(timeout)),
             Log::createLogParameter(QStringLiteral("block"), DEPENDENCY_CLASS));
    const QString engineName = engineNameOf(pool->getEnginePackages(), engineId);
    QString message;
    const bool met = kernel->checkEngineDependency(engineId, engineVersion, timeout, message);

    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engineId"), engineId),
                                        Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion),
                                        Log::createLogParameter(QStringLiteral("engineMsg"), message)}
             + enginekernel::blockParameters(*this, DEPENDENCY_CLASS);
    };
    if (met) {
        status->removeEngineDependencyIssue(engineId, QString());
        enginekernel::logMessage(Log::DEBUG, {4865, QStringLiteral("Engine dependency checking succeed")},
                                 parameters);
    } else {
        enginekernel::logMessage(Log::WARNING, {4864, QStringLiteral("Engine dependency checking failed")},
                                 parameters);
    }
    if (message.isEmpty())
        return met;

    TESK_LOG(Log::DEBUG, 4866, workflowLogCategory(),
             QStringLiteral("Engine's message is not empty, adding to core's issues"),
             Log::createLogParameter(QStringLiteral("engineMsg"), message),
             Log::createLogParameter(QStringLiteral("block"), DEPENDENCY_CLASS));
    // A store that fails logs it; the verdict stays the kernel's.
    pool->updateEngineDependencyInfo(engineId, engineVersion, message);
    QVariantList messages = jsonToMap(message).value(QStringLiteral("messages")).toList();
    if (!messages.isEmpty())
        status->addEngineDependencyIssue(engineId, EngineIssues(engineName, engineVersion, std::move(messages)));
    return met;
}

HandleEngineAssetsBlock::HandleEngineAssetsBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace enginedependency;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(TARGET_VERSION_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Types(BlockOption::String | BlockOption::ConvertibleToString));
}

HandleEngineAssetsBlock::~HandleEngineAssetsBlock() = default;

bool HandleEngineAssetsBlock::run()
{
    using namespace enginedependency;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString targetVersion = getBlockOptionValue(TARGET_VERSION_OPTION).toString();
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    if (kernel->handleEngineAssets(engineId, targetVersion))
        return true;
    enginekernel::logMessage(Log::WARNING, {5078, QStringLiteral("Failed to copy engine assets")}, [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engine_id"), engineId),
                                        Log::createLogParameter(TARGET_VERSION_OPTION, targetVersion)}
             + enginekernel::blockParameters(*this, ASSETS_CLASS);
    });
    return false;
}

} // namespace tesk::core
