#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The skip rules by a file's attributes. Each writes under "output" (a
// literal name) whether the file is to be skipped and always follows
// default; a rule switched off by "enabled" writes nothing. Sizes count
// binary units (a MiB is 1,048,576 bytes). The per-group settings are the
// context variables whose names the templates give, the group id in place of
// their place marker (%1); missing ones count as off, empty or 0. An entry
// that is not a map takes every default. A required option that cannot be
// read ends the run on error before anything is written.

// Matches the file's "file_type" and "file_types" against the type entries
// ({"type", "size_check", "size_check.size" in MiB, "allow_in_archive",
// "ignore_in_archive"}) of each switched-on group of "file_groups": "ALL" in
// any letter case or a type ignoring letter case matches; a match skips the
// file, only above the size limit with "size_check", and never a file
// extracted from an archive (the scan database's origin of "data_id") when
// the entry allows it in archives. Every match is evaluated: the last decides.
// Follows error when such an entry matches and there is no scan database.
class SkipBasedOnFileTypeBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnFileTypeBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnFileTypeBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnFileType"); }
    bool run() override;
};

// The first switched-on group of "file_groups" decides: skip, or with the
// group's size check only a file above its limit in MiB.
class SkipBasedOnFileTypeGroupBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnFileTypeGroupBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnFileTypeGroupBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnFileTypeGroup"); }
    bool run() override;
};

// Skips a file below ("condition" 1) or above (2) the limit "size" in
// "unit" (1 GiB, 2 MiB, 3 KiB, any other bytes; both codes count their low
// eight bits only); any other condition never skips, nor does equality.
class SkipBasedOnFileSizeBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnFileSizeBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnFileSizeBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnFileSize"); }
    bool run() override;
};

// Skips the file whose submitted "name" (percent-decoded) the regular
// expression "extension" of an entry of "filter" matches anywhere
// (case-sensitive unless the expression says otherwise; one that cannot be
// compiled matches nothing), with "size_check" only a file of at least
// "size_check.size" MiB ("file_info.file_size"); the first such entry decides.
class SkipBasedOnExtensionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnExtensionBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnExtensionBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnExtension"); }
    bool run() override;
};

} // namespace tesk::core
