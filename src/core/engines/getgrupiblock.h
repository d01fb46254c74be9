#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes under "output" (a literal) the tab and group layout of the
// workflow editor: for each of its thirteen tabs, by tab key, "groups" (the
// "total_group" count and, by title, each group's "order" and
// "total_items"), "fields" (by option key, the "group" title and the
// "order" within it) and, for the tabs with a wrapper, "has_wrapper" true.
// The layout is a constant table; the one thing read from the schema
// configuration is whether the "vul" tab of workflow item 1's form is
// unavailable (its first section's first field is the placeholder
// "unavailabletext"), which lays that tab out as the one group
// "Unavailable" holding the placeholder. Runs on the run's thread; the
// schema configuration answers from its own. Fails, writing nothing, when
// workflow item 1 is missing or inactive, or the run has no schema
// configuration.
class GetGrupiBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetGrupiBlock(workflow::WorkflowContext& context);
    ~GetGrupiBlock() override;
    static QString blockName() { return QStringLiteral("GetGrupi"); }
    bool run() override;
};

} // namespace tesk::core
