#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Records the outcome of a file the workflow decided not to scan: the
// verdict named by "verdict" (a literal name, any letter case; an unknown
// name is Not Scanned) as the scan verdict, folded with the verdict the scan
// blocks reached so far ("_result.scan_result", In Progress when absent):
// the earlier one stays the request's verdict only when its priority wins
// outright. First sets the processing duration, now less
// "scan_start_timestamp" (0 when absent), of the request "data_id". Both go
// to the cached request of the scan database; nothing else is written.
// Fails only without the option or the scan database.
class NotScannedBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit NotScannedBlock(workflow::WorkflowContext& context);
    ~NotScannedBlock() override;
    static QString blockName() { return QStringLiteral("NotScanned"); }
    bool run() override;
};

// Records the outcome of a file whose processing failed: Failed as both the
// request and the scan verdict of the request "data_id", then the processing
// duration as NotScannedBlock does. Fails only without the scan database.
class ScanErrorBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ScanErrorBlock(workflow::WorkflowContext& context);
    ~ScanErrorBlock() override;
    static QString blockName() { return QStringLiteral("ScanError"); }
    bool run() override;
};

} // namespace tesk::core
