#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks around the core's stored and file configuration. Each runs on
// its workflow's thread, writes no error variable of its own and fails
// (its `error` transition) when a service it needs is not registered.

// Puts the latest stored schema configuration, parsed from its JSON text (an
// object becomes a map, an array a list), into the variable "output" names.
// Fails, writing nothing, when none is stored, the read failed (the schema
// database logs both) or the text is not JSON.
class GetLatestConfigurationBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetLatestConfigurationBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetLatestConfiguration"); }
    bool run() override;
};

// Makes the core configuration loader read its file again and rebuild the
// log outputs from it. A file the loader refuses (an encoded value) keeps
// the settings and outputs as they were and fails the block with a
// tesk::RestException 500 carrying the loader's text, so the reply can name
// the reason.
class ReloadConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ReloadConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ReloadConfig"); }
    bool run() override;
};

// Stores {"updateurl": the configuration file's update address} as the whole
// update-server setting, in the name of "user" (audited only with a user).
// A value the store refuses logs ERROR 3807 and fails; the setting stays.
class RevertUpdateUrlToDefaultBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RevertUpdateUrlToDefaultBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RevertUpdateUrlToDefault"); }
    bool run() override;
};

} // namespace tesk::core
