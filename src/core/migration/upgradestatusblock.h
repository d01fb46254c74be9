#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes the database upgrade's progress under "output": "start_time" and
// "end_time" of GlobalAsset's upgrade record, "overal_status" from its stage
// ("NOT_RUNNING" for any unknown one), "log", the lines of the upgrade log
// with every word that holds a slash or backslash cut to what follows the
// last one (empty when the log cannot be read), and "estimation", the JSON
// object of the upgrade tool's estimation file in the log directory (absent
// without the file, empty when it holds no object). Both files are read
// whole and unlocked on every run. Fails without GlobalAsset or
// CoreConfigLoader, setting nothing.
class UpgradeStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit UpgradeStatusBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("UpgradeStatus"); }
    bool run() override;
};

} // namespace tesk::core
