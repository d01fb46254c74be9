#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Asks the YARA package generator of the run's registry for a generation
// and follows the block's transitions whether one started or one was
// already running; declares no options and writes no variables. Without
// the generator it returns false.
class YaraGenerateBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit YaraGenerateBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("YaraGenerate"); }
    bool run() override;
};

// Writes into the variable "output" names the state of YARA package
// generation: {"status": "inprogress" | "error" | "idle", "start_time" (the
// running generation's start in ms, else ""), "issues" (the stored issues
// by source, "general" for the run's own)}. When no general issue is
// stored, a YARA engine package without a YARA database package adds the
// general warning "No Yara database found for Yara engine"; nothing is
// stored. Reads the generator, the rule sources store and the update pool
// of the run's registry on its workflow's thread; without one of them it
// returns false.
class YaraStorePackageInfoBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit YaraStorePackageInfoBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("YaraStorePackageInfo"); }
    bool run() override;
};

} // namespace tesk::core
