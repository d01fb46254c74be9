#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::core {

// The keys a change map of a quarantine item may hold.
inline const QString QUARANTINE_COMMENT_KEY = QStringLiteral("comment");
inline const QString QUARANTINE_PINNED_KEY = QStringLiteral("pinned");
// What ModifyQuarantinedFileBlock leaves in its error variable.
inline const QString QUARANTINE_INVALID_INPUT = QStringLiteral("INVALID INPUT");
inline const QString QUARANTINE_FILE_MISSING = QStringLiteral("QUARANTINED FILE DOES NOT EXIST");

// "ModifyQuarantinedFile": applies the change map "input" (a context
// reference to a map) to this instance's quarantine record "file_id" (a
// context reference): a new comment and pinned flag, each only when the map
// has it. A map ModifyQuarantinedFileValidator refuses leaves
// QUARANTINE_INVALID_INPUT, a record missing here (also another instance's)
// QUARANTINE_FILE_MISSING in the variable "error" names (a literal), and
// the block succeeds without writing; on success that variable is left
// alone. False when the store could not write the record (it logs ERROR
// "Error updating quarantined files"). Two changes at once both succeed,
// the later write winning. Run's thread.
class ModifyQuarantinedFileBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ModifyQuarantinedFileBlock(workflow::WorkflowContext& context);
    ~ModifyQuarantinedFileBlock() override;
    static QString blockName() { return QStringLiteral("ModifyQuarantinedFile"); }
    bool run() override;
};

// "QuarantineCleanup": asks the quarantine to delete, on its next clean-up
// pass, this instance's records and files older than "input" hours (a whole
// number, or a text holding one; pinned records stay), 0 meaning every
// record of this instance, and returns at once. A missing value, one that
// is no whole number, a negative one and one whose cut-off would fall
// before the epoch arm nothing: a WARNING, then tesk::RestException 400
// "Invalid clean-up range", so that no bad value reaches the call that
// wipes the whole quarantine. Fails also without the quarantine. Run's
// thread.
class QuarantineCleanupBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit QuarantineCleanupBlock(workflow::WorkflowContext& context);
    ~QuarantineCleanupBlock() override;
    static QString blockName() { return QStringLiteral("QuarantineCleanup"); }
    bool run() override;
};

} // namespace tesk::core
