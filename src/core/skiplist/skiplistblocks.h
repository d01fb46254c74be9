#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks that change the hash lists of the configuration path "config"
// (the skip list's "/admin/config/skip") in the name of "user". Each reads
// the stored object, changes a copy and stores it with one setConfiguration,
// holding the path's ConfigPathLock from the read to the end of the write,
// so concurrent changes of the path all take effect. On success the variable
// "result" names holds the whole object as stored; on failure the variable
// "error" names holds the reason, the stored object is unchanged and the
// block follows "error". Options that cannot be read throw to the engine
// (a referenced "input" of the wrong type as a 400), except the removal's
// "input", which is a failure of its own. Run on
// their workflow's thread; the store's listeners (the skip list) are told
// before the block returns.

// Adds the hashes of "input" ({list name: {hash: entry}}) to "blacklist",
// "skip" or "whitelist". A hash already in the same list, in any letter
// case, is replaced; one in another list, or malformed, is refused.
class AddToSkipListBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AddToSkipListBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("AddToSkipList"); }
    bool run() override;
};

// Removes the hashes of "input" (a list of texts) from the lists, without
// regard to letter case; each from the first list that holds it in the order
// blacklist, skip, whitelist. All or nothing: a malformed or unlisted hash
// removes none.
class RemoveFromSkipListBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RemoveFromSkipListBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RemoveFromSkipList"); }
    bool run() override;
};

} // namespace tesk::core
