#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

class ScanDb;

// "CloseAllBatches": closes this instance's batches that have been idle for
// "idle_time" seconds (decimal text, 0 to 2147483647) and sends the close
// callback of each that has a URL and no delivery outcome stored yet. A batch
// is idle when the first of its files in the database's order that is either
// unfinished or finished at least the idle time ago is the latter; one
// without files when it was created at least the idle time ago. Times after
// the current time are not idle. Leaves under the variable "output" names
// {"numberbatchclosed", "batch_ids", "numberbatchfailclosing",
// "remaining_inactive_batch_ids"}: the batches closed, in order, and the idle
// ones the registry would not close (files pending there, or unknown to it
// as every batch open before a restart is; DEBUG 4064 each). Each closed
// batch is queued for eviction from the scan database's cache.
//
// False with "INVALID_IDLETIME" under the variable "error" names, nothing
// closed, for an idle time that is missing, no whole number, negative or
// beyond 32 bits; false without the scan database. Runs on the run's
// executor thread; the callbacks go out later on the delivery service's.
class CloseAllBatchesBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CloseAllBatchesBlock(workflow::WorkflowContext& context);
    ~CloseAllBatchesBlock() override;
    static QString blockName() { return QStringLiteral("CloseAllBatches"); }
    bool run() override;

private:
    // The sweep over the batches in progress; the result map above.
    QVariantMap _closeInProgressBatches(ScanDb& scanDb, qint64 idleMilliseconds);
};

} // namespace tesk::core
