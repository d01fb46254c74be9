#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QStringList>

namespace tesk::core {

// Whether enough active anti-malware engines of the status manager's
// registry are available: with "check_av_engine" true and
// "av_engine_number" (an unsigned number) above 0, at least that many outside
// "excluded_engines" (all three optional references; the list counts only
// as a string list). Refusing follows the error transition and sets no
// error variables. Fails also without the status manager.
class CheckCoreCompatibleBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckCoreCompatibleBlock(workflow::WorkflowContext& context);
    ~CheckCoreCompatibleBlock() override;
    static QString blockName() { return QStringLiteral("CheckCoreCompatible"); }
    bool run() override;

protected:
    // True without the check or with a number of 0 (DEBUG 4918); false,
    // after DEBUG 4919, when fewer engines are available (so a negative
    // number passes). Needs the status manager in the run's registry.
    bool _isCoreCompatible(bool checkAvEngine, int avEngineNumber, const QStringList& excludedEngines);
};

// The engine check of CheckCoreCompatibleBlock (any list converted to
// texts), then with "check_mandatory_engine" whether every id of
// "mandatory_engines" is in the registry (exact, case-sensitive); each
// refusal throws tesk::RestException 503, which the block base turns into
// the error variables. Then, for a non-empty "data_id", caches a pending
// scan request of the run's caller and rule with "callback_url" and
// "sanitized_url", received, started and uploaded now, that time also in
// "file_info.receive_data_timestamp" and "file_info.upload_timestamp".
class AddPendingRequestBlock : public CheckCoreCompatibleBlock
{
public:
    explicit AddPendingRequestBlock(workflow::WorkflowContext& context);
    ~AddPendingRequestBlock() override;
    static QString blockName() { return QStringLiteral("AddPendingRequest"); }
    bool run() override;

private:
    // True for an empty list.
    bool _isMandatoryEnginesActive(const QStringList& mandatoryEngines);
};

// Whether the engine id "engine_id" (a required reference) is in the status
// manager's registry, exactly as written. Writes nothing.
class CheckIfEngineIdOnlineBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckIfEngineIdOnlineBlock(workflow::WorkflowContext& context);
    ~CheckIfEngineIdOnlineBlock() override;
    static QString blockName() { return QStringLiteral("CheckIfEngineIdOnline"); }
    bool run() override;
};

// Writes under "output" (a literal name) whether the core's scan queue is
// full: false for a request that "is_distribute_extracted_request" marks,
// otherwise whether the status manager's counter has reached
// "max_queue_per_agent" of "/admin/config/scan" (0 when absent, so always
// full). Fails only without the services it reads.
class CheckScanQueueBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckScanQueueBlock(workflow::WorkflowContext& context);
    ~CheckScanQueueBlock() override;
    static QString blockName() { return QStringLiteral("CheckScanQueue"); }
    bool run() override;
};

} // namespace tesk::core
