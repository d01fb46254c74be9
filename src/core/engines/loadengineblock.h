#pragma once

#include "common/foundation/log/logparameter.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QList>

namespace tesk::core {

class CoreEngineKernel;

// "LoadEngine": asks the engine kernel to load a version of an engine with
// the configuration the update pool keeps for it (options "engine",
// "target_version" as references, "timeout" in minutes, the optional literal
// "force", read and not used here). After a successful load the
// configuration and schema the engine reports are brought into the pool
// where they changed (enginekernel::synchroniseSettings), recorded for the
// user "system". The result is the kernel's: true after a load whatever the
// stores did; false after WARNING 338, or when a service it needs is missing
// (WARNING 4756). Writes nothing into the context. Run's thread, which waits
// for the kernel and the pool.
class LoadEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit LoadEngineBlock(tesk::workflow::WorkflowContext& context);
    ~LoadEngineBlock() override;
    static QString blockName() { return QStringLiteral("LoadEngine"); }
    bool run() override;

protected:
    // What one load or reload sends.
    struct EngineRun
    {
        QString engineId;
        QString targetVersion;
        // False unless the option holds a bool.
        bool force = false;
        int timeout = 0;
        // The stored configuration, empty for none.
        QString configuration;
    };

    // Fills the run from the options and the pool; the engine kernel to
    // send it to, or null when the pool or the kernel is missing (block
    // names the running block in that warning).
    CoreEngineKernel* _prepareEngineBlock(EngineRun& run, const QString& block);
    // The parameters of the block's messages.
    QList<Log::LogParameter> _runParameters(const EngineRun& run, const QString& className) const;
};

} // namespace tesk::core
