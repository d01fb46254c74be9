#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Whether processing of the file stops after its verdict: true when one of
// the switches named by the "fileResult" pattern (its placeholder filled with
// "infected_result", "suspicious_result", "failed_result" or
// "not_scanned_result") is on and the scan database's verdict of the run's
// "data_id" and "request_id" is that switch's verdict. False, which follows
// error, when "enabled" is off, no switched verdict matches or the request
// is unknown; the scan database is asked only for switches that are on.
// Writes nothing.
class SkipFurtherScanProcessBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipFurtherScanProcessBlock(workflow::WorkflowContext& context);
    ~SkipFurtherScanProcessBlock() override;
    static QString blockName() { return QStringLiteral("SkipFurtherScanProcess"); }
    bool run() override;
};

} // namespace tesk::core
