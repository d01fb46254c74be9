#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Tests the configuration store's database connection on every run (one
// low-priority database command, waited for on the run's thread) and writes
// {"database": {"status": "connected" or "disconnected"}} under "output" (a
// literal). A failed test is a report, not a failure: the block fails only
// without the configuration store, then setting nothing.
class HealthCheckBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit HealthCheckBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("HealthCheck"); }
    bool run() override;
};

// Judges the health checker's last record in GlobalAsset, touching nothing
// else: true (ready) when the database answered, the scan queue is within
// its threshold (unless "skip_scan_queue" is true), enough anti-malware
// engines are active and every required engine is online; a disabled check
// is always ready. With "verbose" (a reference only; absent or missing is
// false) the report of every check goes under "output", otherwise an empty
// map; a disabled check reports {"msg": "Health check feature is
// disabled"} without reading "skip_scan_queue". A wrong-typed option throws
// and sets nothing; without GlobalAsset the block fails, setting nothing.
class ReadyCheckBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ReadyCheckBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ReadyCheck"); }
    bool run() override;
};

// Writes the health-check settings as the settings page shows them under
// "output" (a literal): the stored object with "enable_feature",
// "scan_queue" and "number_active_av_engines" defaulted as the health
// checker reads them, "database" true, and "required_engines" replaced by
// "engines", one entry per engine the deployment can run ({"id",
// "display_name", "is_selected"}), anti-malware engines first. The
// catalogue is the short ids (before the first "_") of the update pool's
// engine packages and of the engines the status manager holds; an engine
// is selected as the checker counts it, when a required entry in lower case
// equals its short id. Fails, setting nothing, without the configuration
// store, the update pool or the status manager.
class GetHealthCheckConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetHealthCheckConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetHealthCheckConfig"); }
    bool run() override;

    // The display name of the engine id: its row of the engine name table,
    // else the id with a capital first letter.
    static QString getEngineName(const QString& id);
    // Anti-malware engines before the others, each side by "id".
    void sort(QVariantList& list) const;
};

} // namespace tesk::core
