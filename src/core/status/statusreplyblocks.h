#pragma once

#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/storeissuesblock.h"

namespace tesk::core {

// The dashboard issues with those only the core knows first: the update
// downloader's lack of disk space, one entry for all engines with issues,
// and one removable entry per message of every engine dependency record
// ("<record id>_<n>"); then the generic issues of the calling user. A
// service the run lacks adds nothing. Options and failures are the generic
// block's.
class StoreIssuesCoreBlock : public workflow::StoreIssuesBlock
{
public:
    explicit StoreIssuesCoreBlock(workflow::WorkflowContext& context);
    ~StoreIssuesCoreBlock() override;
    // Takes the generic block's place under its name.
    static QString blockName() { return workflow::StoreIssuesBlock::blockName(); }
    bool run() override;
};

// Writes the core instances registered in a shared database under "output"
// (a literal) as {"statuses": [{"instance_name", "instance_id"}, ...]} in
// the registry's order. Fails, writing only a text under "errorOutput" (a
// literal), without the configuration loader, outside the shared database
// modes (asking nothing of the database then), and when the registry cannot
// be read or is missing.
class StoreCoreStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreCoreStatusBlock(workflow::WorkflowContext& context);
    ~StoreCoreStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreCoreStatus"); }
    bool run() override;
};

} // namespace tesk::core
