#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The return code of the main event loop that asks for the vacuumed
// database to be taken up; the core's main function passes it on.
inline constexpr int APPLY_VACUUMED_DATABASE_EXIT_CODE = 2000;

// The blocks around the database vacuum job, whose state (job name, status,
// failure text) GlobalAsset keeps in memory. They run no SQL and open no
// connection (the VacuumWorker vacuums); they fail only when the run has no
// GlobalAsset, and then send and store nothing. Each runs on its workflow's
// thread; several may run at once, so every use of the state goes through
// GlobalAsset's vacuum lock.

// Starts the job, applies its result or forgets it, as the request's headers
// "applydb" and "revertdb" choose, and replies 200 with the job's state as
// {"fail_reason", "id", "status"}:
// - applydb true: replies with the state and forgets it; a state of
//   "Success" also logs INFO 3914 and ends the main event loop with
//   APPLY_VACUUMED_DATABASE_EXIT_CODE;
// - revertdb true (applydb not): replies with the state and forgets it;
// - a header present but neither true: nothing at all;
// - neither present: starts the job unless it is "Running" already and
//   replies with the state after. A start hands the vacuum to the
//   VacuumWorker service; without one the job ends at once as "Fail".
// "output" is declared, as for the status block, but not read.
class VacuumDBBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit VacuumDBBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("VacuumDB"); }
    bool run() override;
};

// Stores the job's state map under the variable "output" names (one flat
// key, dots included), replacing an earlier value.
class VacuumDBStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit VacuumDBStatusBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("VacuumDBStatus"); }
    bool run() override;
};

} // namespace tesk::core
