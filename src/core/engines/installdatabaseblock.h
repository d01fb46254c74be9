#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "InstallDatabase": installs one definition-database package of the update
// pool into its engine through the engine kernel (options "engine",
// "engine_version", "archive_path", "folder_path", "descriptor_path",
// "database_version" and "generated" as references, "timeout" in minutes,
// the optional "custom_db_update"). The kernel gets the archive when
// something exists at its path, else the folder, the engine version as the
// target version and the two flags (a false one not at all). A failure the
// kernel answers with -305 removes the database package of that engine and
// database version (record and folder); with the custom flag a success
// takes the engine out of the status manager's engines with issues and a
// failure puts it in. Writes nothing into the context; the result is the
// kernel's, false also when a service it needs is missing (WARNING 4756).
// Run's thread, which waits for the kernel.
class InstallDatabaseBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit InstallDatabaseBlock(tesk::workflow::WorkflowContext& context);
    ~InstallDatabaseBlock() override;
    static QString blockName() { return QStringLiteral("InstallDatabase"); }
    bool run() override;
};

} // namespace tesk::core
