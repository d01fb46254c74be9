#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Blocks that read, validate, test and save the settings with which the core
// reaches its PostgreSQL database. They work from the credentials data file
// through a PostgreSQL service object of their own (never initialised, so it
// starts and stops no server of its own accord), not through the
// configuration store, and so also while the core has no database. None
// sends a reply. Each runs on its workflow's thread.

// Writes the stored settings under "output": exactly "type", "host", "port",
// "user" and "dbname", never the password or the PIN code. Reads the
// instance's own data file only; when it cannot be read the map holds the
// record's defaults (type "local", port -1) and the block fails.
class GetPgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetPgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetPgConnection"); }
    bool run() override;
};

// Checks that "configs" carries a usable "host", "port", "user" and
// "password", in that order; the first failure's text goes under
// "output_err" and fails the block. Logs nothing.
class ValidatePgConfigsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidatePgConfigsBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidatePgConfigs"); }
    bool run() override;
};

// Tests the settings of "configs" with one connection attempt. An empty
// type takes the one of "currentConfig"; a local server is tested on the
// current port in normal core mode unless the database is shared. May start
// a stopped local server for the test.
class TestPgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit TestPgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("TestPgConnection"); }
    bool run() override;
};

// Merges the settings of "configs" into the credentials data file when its
// "pin_code" is the stored PIN code. On success in normal core mode the
// variable named by "do_restart" becomes true; without a database the core
// is told through GlobalAsset::savePgConfigurationDone_signal(true).
class SavePgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SavePgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SavePgConnection"); }
    bool run() override;
};

} // namespace tesk::core
