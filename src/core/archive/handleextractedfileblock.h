#pragma once

#include "workflow/baseworkflowblock.h"

#include <memory>

namespace tesk::workflow {
class WorkflowExecutor;
} // namespace tesk::workflow

namespace tesk::core {

// Turns the entry that "NextExtract" just took out of the archive "data_id"
// into a child workflow of its own. Counts the entry (one file and its
// "extracted_file.file_size" bytes) in the extraction tree's two counters and
// in the archive's own counts, then builds the child's context from a copy
// of the archive's: without the archive-only keys of
// REMOVE_FROM_DATASTORE_STRINGS and the archive's own engine results
// (CARRIED_SCAN_STATE_VARIABLES), with the entry's size, hashes, extra
// information and name (percent-encoded as "rest.header.filename"), its
// file id "created_file_info", the depth one more than the archive's, the
// names of the archives around it ("root_file_name"), its parent archive's
// data id, file id and compression manager (the archive variable
// "compress_list" names, shared), and the office-document flags. The child
// runs "fastsymlink_workflow" for a fast symbolic link when
// "skip_processing_fast_symlink" is set and "next_extraction_result" names
// EXTRACT_FAST_SYMLINK, "dir_workflow" for a directory (both allowed at
// once), and "file_workflow" otherwise. Its executor keeps its context and
// is appended, unstarted, to the archive's child list under
// EXTRACTED_WORKFLOWS (made on the first entry); the archive's wait blocks
// start it, fold it and delete it.
//
// Always follows default; an option that cannot be read, or a workflow
// definition that cannot be loaded, fails the block (the entry is counted
// then, no child is made). Distributed extraction is not available: asked
// for, it is logged, the entry counted in the tree's own counters and the
// child left to the wait blocks. Runs on the archive workflow's thread, the
// only one that touches the list.
class HandleExtractedFileBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit HandleExtractedFileBlock(workflow::WorkflowContext& context);
    ~HandleExtractedFileBlock() override;
    static QString blockName() { return QStringLiteral("HandleExtractedFile"); }
    bool run() override;

private:
    void _updateExtractedFileNumberAndSize();
    void _createAndStartExtractedWorkflow();
    std::unique_ptr<workflow::WorkflowExecutor> _createExtractedWorkflowExecutor();
    void _removeFromChildWorkflowContext(workflow::WorkflowContext& child);
    void _insertToChildWorkflowContext(workflow::WorkflowContext& child);
};

} // namespace tesk::core
