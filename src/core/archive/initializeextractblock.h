#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The first block of an archive's extraction. Without a text "archive"
// option the archive is the root of an extraction tree: the block sets
// "archive" to its data id, "current_archive_depth" to 0 and shares two new
// tree counters (files and bytes extracted from all levels, at 0) through
// the context; a nested archive reads its depth and keeps what the tree
// shares. At every level it resets the archive's verdict, allowed flag and
// counts, writes 0 ("OK") or, for a depth beyond "max_depth", 12
// ("EXTRACT_EXCEED_MAX_DEPTH") to the variables "output" and
// "output_description" name, true or false (root or not) to the one
// "output_root_archive" names, marks the archive "not_supported_sanitization"
// unless its type's sanitization is enabled with a conversion target, tells
// the children of an office document (group "D") to skip the DLP lookup,
// records twice the file's size as the extracted-size estimate in the scan
// database, and starts the variables "extraction_time" (0) and
// "wait_child_files_time" (-1) name.
//
// Always follows default; a required option that cannot be read fails the
// block before anything is written. A true "use_distributed_extraction"
// only logs that distributed extraction is not available. Without a scan
// database the estimate is not recorded. Runs on the run's thread.
class InitializeExtractBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit InitializeExtractBlock(workflow::WorkflowContext& context);
    ~InitializeExtractBlock() override;
    static QString blockName() { return QStringLiteral("InitializeExtract"); }
    bool run() override;

private:
    // Whether the archive is rebuilt from its sanitized entries as a whole.
    bool _checkShouldSanitizeArchive();
};

} // namespace tesk::core
