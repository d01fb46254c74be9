#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks that move files between the network storage and the core's
// network-storage work folder. Every option naming a file is a context
// reference; a missing or ill-typed one fails the block before any request
// or file operation. Each takes the storage client from the run's registry
// (WARNING 4756 without it). They run on the run's executor thread, which
// every wait on the storage blocks for up to 150 s; the request each opens
// is released at the end of run().

// "GetFileFromNAS": downloads the stored file "file" into
// "<work folder>/<data_id>", replacing a copy an earlier delivery left, and
// writes that path under the name in "output" (DEBUG 5033). Any failure
// leaves no local file and writes under the name in "error" the text of
// "error_failed" for a file longer than "max_file_size" MiB (only a
// referenced unsigned 64-bit integer sets a limit) and of "error_reject"
// otherwise (WARNING 5032). Only a head of status 200 has its body stored;
// a data id other than 32 lower-case hexadecimal digits or a storage id that
// is no stored file id is refused before any path is built. Always follows
// `default`.
class GetFileFromNASBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetFileFromNASBlock(tesk::workflow::WorkflowContext& context);
    ~GetFileFromNASBlock() override;
    static QString blockName() { return QStringLiteral("GetFileFromNAS"); }
    bool run() override;
};

// "DeleteFileFromNAS": deletes the stored file "file_id"; true only when the
// storage answers 200 (DEBUG 5008), WARNING 5007 for another status.
class DeleteFileFromNASBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit DeleteFileFromNASBlock(tesk::workflow::WorkflowContext& context);
    ~DeleteFileFromNASBlock() override;
    static QString blockName() { return QStringLiteral("DeleteFileFromNAS"); }
    bool run() override;
};

// "DeleteNasLocalFile": removes the local copy "nas_local_file_path", which
// must lie in the work folder once its folder is canonical; a link is
// removed without touching its target. Anything else, or a failed removal,
// logs WARNING 4920 and fails.
class DeleteNasLocalFileBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit DeleteNasLocalFileBlock(tesk::workflow::WorkflowContext& context);
    ~DeleteNasLocalFileBlock() override;
    static QString blockName() { return QStringLiteral("DeleteNasLocalFile"); }
    bool run() override;
};

} // namespace tesk::core
