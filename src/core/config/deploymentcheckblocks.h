#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The two decisions the deployment makes for a run, written into the
// context for later blocks and transitions. Both take the database mode
// from the core configuration loader of the run's services and fail, after
// WARNING 4756, without it; otherwise they always take "default". Run's
// thread.

// Chooses how an archive's extracted files are processed: distributed only
// in database mode 2, in a run the broker started ("activated_by" the text
// "message_queue") and with "distributed_archive_option" true, which is read
// only then. Writes the extraction workflow's path under the key that
// "extract_workflow" names and the distributed flag under "output"'s key;
// logs INFO 5124, 5125 or 5126.
class CheckDistributedArchiveBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckDistributedArchiveBlock(tesk::workflow::WorkflowContext& context);
    ~CheckDistributedArchiveBlock() override;
    static QString blockName() { return QStringLiteral("CheckDistributedArchive"); }
    bool run() override;
};

// Writes whether the core runs in database mode 3 ("impersistent") under
// the key that "non_persistent_enabled" names.
class CheckNonPersistentEnabledBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckNonPersistentEnabledBlock(tesk::workflow::WorkflowContext& context);
    ~CheckNonPersistentEnabledBlock() override;
    static QString blockName() { return QStringLiteral("CheckNonPersistentEnabled"); }
    bool run() override;
};

} // namespace tesk::core
