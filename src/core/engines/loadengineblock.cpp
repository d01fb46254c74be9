#include "core/engines/loadengineblock.h"

#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"

namespace tesk::core {

namespace loadengine {

using tesk::workflow::BlockOption;

using enginekernel::ENGINE_OPTION;
const QString TARGET_VERSION_OPTION = QStringLiteral("target_version");
const QString FORCE_OPTION = QStringLiteral("force");

} // namespace loadengine

LoadEngineBlock::LoadEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace loadengine;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(TARGET_VERSION_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Types(BlockOption::String | BlockOption::ConvertibleToString));
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    // Any value is taken: one that is not a bool means no forced reload.
    addBlockOption(FORCE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
}

LoadEngineBlock::~LoadEngineBlock() = default;

CoreEngineKernel* LoadEngineBlock::_prepareEngineBlock(EngineRun& run, const QString& block)
{
    using namespace loadengine;
    run.engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    run.targetVersion = getBlockOptionValue(TARGET_VERSION_OPTION).toString();
    const QVariant forced = getBlockOptionValue(FORCE_OPTION);
    run.force = forced.typeId() == QMetaType::Bool && forced.toBool();
    run.timeout = enginekernel::timeoutOption(*this);
    auto* pool = requiredService<UpdatePool>(block);
    if (!pool)
        return nullptr;
    run.configuration = pool->getEngineConfiguration(run.engineId).first;
    return requiredService<CoreEngineKernel>(block);
}

QList<Log::LogParameter> LoadEngineBlock::_runParameters(const EngineRun& run, const QString& className) const
{
    return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engine_id"), run.engineId),
                                    Log::createLogParameter(loadengine::TARGET_VERSION_OPTION, run.targetVersion)}
         + enginekernel::blockParameters(*this, className);
}

bool LoadEngineBlock::run()
{
    EngineRun run;
    auto* kernel = _prepareEngineBlock(run, blockName());
    if (!kernel)
        return false;
    QVariantMap output;
    const auto parameters = [&] { return _runParameters(run, QStringLiteral("LoadEngineBlock")); };
    // The kernel is not asked to force a load.
    if (!kernel->loadEngine(run.engineId, run.targetVersion, run.timeout, output, run.configuration)) {
        enginekernel::logMessage(Log::WARNING, {338, QStringLiteral("Failed to load engine")}, parameters);
        return false;
    }
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    // Read again: a change stored while the engine loaded counts.
    const std::pair<QString, QString> stored = pool->getEngineConfiguration(run.engineId);
    enginekernel::logMessage(Log::DEBUG, {4812, QStringLiteral("Load engine successfully")}, parameters);
    enginekernel::synchroniseSettings(*pool, run.engineId, output, stored);
    return true;
}

} // namespace tesk::core
