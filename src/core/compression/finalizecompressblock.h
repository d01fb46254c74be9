#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Ends the archive's compress list after its rebuild: releases the list
// (every file of both maps freed in the engine kernel once, whichever
// finaliser asks first), logs "Compress list removed", drops the context's
// share and removes the variable "compress_list" refers to.
//
// Follows error for a null list; without "compress_list", or with a value
// that is no list, follows default and does nothing. Kernel errors are
// logged per file. Runs on the archive workflow's thread; children still
// running may add no entry afterwards.
class FinalizeCompressBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeCompressBlock(workflow::WorkflowContext& context);
    ~FinalizeCompressBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeCompress"); }
    bool run() override;
};

} // namespace tesk::core
