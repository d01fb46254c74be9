#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Counts an accepted scan request into the status manager's scan-queue
// counter, which the health checker and "CheckScanQueue" compare with the
// queue's capacity. With "islog" (a literal) true it also logs INFO 4799
// with the request's file path and name headers percent-decoded, its
// callback, sanitized-output and download addresses as received but without
// user name and password, each with its control characters escaped, then
// shortened by redactString(), and
// "data_id" (an optional reference).
// Fails only without the status manager.
class AddScanQueueBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AddScanQueueBlock(workflow::WorkflowContext& context);
    ~AddScanQueueBlock() override;
    static QString blockName() { return QStringLiteral("AddScanQueue"); }
    bool run() override;
};

// Releases one place of the status manager's scan-queue counter (never below
// 0) on every run, then follows "error" (an optional reference): success when
// it is absent, not a text, or exactly "FAILED"; failure for any other
// text, the empty one too.
class SubScanQueueBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SubScanQueueBlock(workflow::WorkflowContext& context);
    ~SubScanQueueBlock() override;
    static QString blockName() { return QStringLiteral("SubScanQueue"); }
    bool run() override;
};

} // namespace tesk::core
