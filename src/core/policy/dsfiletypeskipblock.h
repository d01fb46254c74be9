#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Whether the file is to be left out of sanitization because of its type:
// with "ds_enabled" and "blacklist_filetype_enabled" on, writes under
// "output" (a literal name) false when a switched-on group's exceptions keep
// one of its types ("ALL" exactly, or a type ignoring letter case), when the
// one active sanitization engine supports the archive type it was extracted
// from ("direct_parent_archive_file_type"), or when that engine supports one
// of its types or the one active compression engine converts it (both
// exact); otherwise true, and "UNSUPPORTED_FILE_TYPE_DS" true. No engine of a
// kind, or two, support nothing. An encrypted document under
// "exclude_encrypted_documents" writes nothing. Always follows default,
// except without the core status manager.
class SkipBasedOnFileTypeByDSBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnFileTypeByDSBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnFileTypeByDSBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnFileTypeByDS"); }
    bool run() override;
};

} // namespace tesk::core
