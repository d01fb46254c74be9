/*
 * Lets the inherited preparation gather the options and find the services, then passes them to the
 * kernel's reload and returns its answer.
 */
#include "core/engines/reloadengineblock.h"

#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"

namespace tesk::core {

ReloadEngineBlock::ReloadEngineBlock(tesk::workflow::WorkflowContext& context)
    : LoadEngineBlock(context)
{
}

ReloadEngineBlock::~ReloadEngineBlock() = default;

bool ReloadEngineBlock::run()
{
    EngineRun run;
    // A null kernel ends the run before any reload is asked for.
    auto* kernel = _prepareEngineBlock(run, blockName());
    if (!kernel)
        return false;
    // The call needs somewhere to put its report; it is dropped when run returns.
    QVariantMap output;
    const bool reloaded
        = kernel->reloadEngine(run.engineId, run.targetVersion, run.force, run.timeout, output, run.configuration);
    if (!reloaded) {
        enginekernel::logMessage(Log::WARNING, {4534, QStringLiteral("Failed to reload engine")},
                                 [&] { return _runParameters(run, QStringLiteral("ReloadEngineBlock")); });
    }
    return reloaded;
}

} // namespace tesk::core
