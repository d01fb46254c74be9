#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "ResponseSyncFileScanResult": gives the reply of a synchronous scan,
// "response.code" with "response.body" (a map as a JSON object, a list as
// a JSON array, compact) to the SyncFileScanMonitor, which answers the
// client waiting under this run's workflow id; the reply is written on the
// run's thread, on the connection the request came in on. A reply nobody
// waits for any more is dropped and the block still succeeds; a body of
// another kind logs WARNING 4480 and fails without sending. Runs on the
// run's thread; its write waits at most the front-end time-out.
class ResponseSyncFileScanResultBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ResponseSyncFileScanResultBlock(workflow::WorkflowContext& context);
    ~ResponseSyncFileScanResultBlock() override;
    static QString blockName() { return QStringLiteral("ResponseSyncFileScanResult"); }

    bool run() override;
};

} // namespace tesk::core
