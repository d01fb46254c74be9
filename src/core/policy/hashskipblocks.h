#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The skip rule by hash: writes under "output" (a literal name) whether an
// entry of "filter" equals the file's "hash_sha256", "hash_sha1" or
// "hash_md5" ignoring letter case (no trimming, no partial match). A rule
// switched off by "enabled", or a run whose "skip_hash" variable is true,
// writes nothing. Always follows default.
class SkipBasedOnHashBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnHashBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnHashBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnHash"); }
    bool run() override;
};

// Asks the hash skip list about the file's MD5, SHA-1 and SHA-256: writes
// "blacklisted", and only when that is false also "whitelisted", so a hash on
// both lists counts as blacklisted. A run whose "skip_hash" variable is true
// writes nothing. Follows error only without the skip list service.
class SkipByHashBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipByHashBlock(workflow::WorkflowContext& context);
    ~SkipByHashBlock() override;
    static QString blockName() { return QStringLiteral("SkipByHash"); }
    bool run() override;
};

} // namespace tesk::core
