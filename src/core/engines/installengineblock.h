#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "InstallEngine": installs one engine package of the update pool through
// the engine kernel (options "engine", "version", "archive_path",
// "descriptor_path" as references, "timeout" in minutes). A success takes
// the engine out of the status manager's engines with issues; a failure the
// kernel answers with -404 or -405 removes the package of that id and
// version (record and folder) from the pool; any other failure, also one
// where the kernel was not reached, leaves everything. The version only
// picks that package: the kernel never gets it. Writes nothing into the
// context; the result is the kernel's, false also when a service it needs
// is missing (WARNING 4756). Run's thread, which waits for the kernel.
class InstallEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit InstallEngineBlock(tesk::workflow::WorkflowContext& context);
    ~InstallEngineBlock() override;
    static QString blockName() { return QStringLiteral("InstallEngine"); }
    bool run() override;
};

} // namespace tesk::core
