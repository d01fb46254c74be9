#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks around the one-time database clean-up of the three file stores
// (DLPStorage, SanitizedStorage and Quarantine), named by the texts of
// core/warehouse/maintenanceconstants.h. Each store keeps its own clean-up
// status (0 ready, 1 running, 2 done) and runs its clean-up once per
// process. Both run on their workflow's thread; a store's lock serialises
// concurrent runs.

// Replies 200 {"status":"running"} at once, then runs the clean-up of the
// store that "db_name" (a context reference) names exactly, on this thread,
// and returns when it is done, or at once when that store's clean-up ran or
// runs already. Any other name, or a store missing from the services (a
// WARNING), cleans nothing. "output" is declared and read but receives
// nothing. Fails only when an option cannot be read, before any reply.
class CleanupDbBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CleanupDbBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CleanupDb"); }
    bool run() override;
};

// Stores under the variable "output" names (one flat key) the clean-up
// status of each store as a word, keyed by store name:
// {"dlp", "sanitized", "quarantine"} → "ready", "running" or "done". Each
// status is read under its own store's lock, one after the other. Fails,
// storing nothing, when a store is missing from the services (a WARNING).
class GetCleanupDbStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetCleanupDbStatusBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCleanupDbStatus"); }
    bool run() override;
};

} // namespace tesk::core
