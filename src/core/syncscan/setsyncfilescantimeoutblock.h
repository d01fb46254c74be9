#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "SetSyncFileScanTimeout": hands the client of a synchronous scan over to
// the SyncFileScanMonitor. Tells the front end to hold the connection for
// the wait time-out plus 30 s (a code-50 frame with "socket_timeout"), hands
// the connection (a REST channel of its own) to the monitor under this run's
// workflow id and data id,
// and leaves the run without a REST channel, so that only the monitor
// answers the client from here on. Sets "is_set_syncfilescan_timeout".
//
// A run without a REST channel (broker, event) is left as it is: nothing is
// sent or registered and the scan goes on as an ordinary one. Runs on the
// run's thread. True once the option is read; false (with a WARNING) when
// the monitor is not among the services, before anything is sent.
class SetSyncFileScanTimeoutBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetSyncFileScanTimeoutBlock(workflow::WorkflowContext& context);
    ~SetSyncFileScanTimeoutBlock() override;
    static QString blockName() { return QStringLiteral("SetSyncFileScanTimeout"); }

    bool run() override;
};

} // namespace tesk::core
