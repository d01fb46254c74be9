#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Links the scan request of a file extracted from an archive to the
// archive's request in the scan database: without "finalize", links the
// file "data_id" (request "request_id") to the archive "archive" and counts
// it for the archive; with "finalize" (the boolean true only), marks the
// file's link unclean when its verdict is not No Threat Detected.
//
// Always follows default: the scan database logs its own failures. A
// "request_id" that is missing or no number links request 0. Runs on the
// run's thread.
class LinkExtractedBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit LinkExtractedBlock(workflow::WorkflowContext& context);
    ~LinkExtractedBlock() override;
    static QString blockName() { return QStringLiteral("LinkExtracted"); }
    bool run() override;
};

} // namespace tesk::core
