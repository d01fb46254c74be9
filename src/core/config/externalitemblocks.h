#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// The blocks that change and remove one external scanner or action
// ("config": the scanners' or the actions' configuration path; "id": the
// item's id). Workflows and rules select items only by "cmd_hash", under
// "external_scanner.engines" or "external_action.scripts". Both hold the
// path's edit lock (rest::ConfigPathLock) from their first read of the path
// to their last write, so that two changes of one path never interleave.
// Each runs on its workflow's thread; the schema configuration serves its
// calls on its own thread while the block waits.

// Writes "input" ("name" and "command"; its own "id" is replaced by the
// option's) as the item of that id, in the name of "user". When the command
// hash changes it then rewrites, in every rule and then every workflow, the
// first occurrence of the old hash under the kind's option key, at the same
// position, through the schema configuration. A refused item fails with
// "_errorCode" 400 and the store's text in "_errorMsgString"; a write the
// store did not report refused but that left no item of that id with the
// new hash fails with "External item could not be updated"; neither
// rewrites anything. An id no item has passes the validator's
// tesk::RestException 400 to the engine. A refused rewrite fails with 400
// and the schema configuration's text; what was changed before stays.
class ModifyExternalItemBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ModifyExternalItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ModifyExternalItem"); }
    bool run() override;

    // Rewrite the rules, and the workflows, that select the old hash; false
    // at the first refusal, with its text in error.
    bool _doUpdateWorkflowRules(const QString& oldHash, const QString& newHash, QString& error);
    bool _doUpdateWorkflowTemplates(const QString& oldHash, const QString& newHash, QString& error);

private:
    // The records of the item type ("rule" or "workflow") rewritten.
    bool rewrite(const QString& itemType, const QString& oldHash, const QString& newHash, QString& error);
    bool failed(const QString& error);
};

// Removes the item of that id from the store, unless an active workflow or
// rule selects its hash under the kind's option key. Refusals put
// "ITEM_NOT_FOUND" (no item of that id) or "ITEM_IN_USED" into the variable
// "err_msg" names and fail; a removal the store refuses fails without it.
class RemoveExternalItemBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RemoveExternalItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RemoveExternalItem"); }
    bool run() override;

    // The "cmd_hash" of the item whose "id" text is the id's decimal text
    // in the path's stored object; empty when none has it or the path is
    // not an external-item path. Pure; any thread.
    static QString getCmdHashFromId(int id, const QString& path, const QVariantMap& stored);
};

} // namespace tesk::core
