#pragma once

#include "core/engines/loadengineblock.h"

namespace tesk::core {

// "ReloadEngine": the options of "LoadEngine"; asks the engine kernel to
// reload the engine version, forced when "force" holds true, with the
// stored configuration. The result is the kernel's (WARNING 4534 on a
// failure, WARNING 4756 and false when a service is missing); what the
// kernel reports is not stored. Run's thread, which waits for the kernel.
class ReloadEngineBlock : public LoadEngineBlock
{
public:
    explicit ReloadEngineBlock(tesk::workflow::WorkflowContext& context);
    ~ReloadEngineBlock() override;
    static QString blockName() { return QStringLiteral("ReloadEngine"); }
    bool run() override;
};

} // namespace tesk::core
