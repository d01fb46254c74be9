#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The blocks that remove an engine: the check that no rule or workflow
// template still names it, the resolution of the request's id to the
// production package, the engine kernel's removal and the removal of the
// engine's packages from the core update pool. An engine id's version part
// may be "_*_", meaning every version. Each block runs on its workflow's
// thread, which waits there for the kernel, the pool and the schema
// configuration; none sends a reply.
namespace tesk::core {

// "CheckEngineConfig": for "type" "engine" or "*", false when an item of
// the rules or workflow templates names the engine ("engine") among its
// excluded or mandatory engines; "reply.body" then holds the message and
// the names of those rules and templates. The engine text matches a whole
// id, taken literally but for "_*_", which stands for any version number.
// An unreadable or empty "engine" or "type", or an engine text that gives
// no pattern, fails with "error_header" "validateError". Any other "type"
// passes unread. A missing schema configuration fails (WARNING 4756).
class CheckEngineConfigBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckEngineConfigBlock(tesk::workflow::WorkflowContext& context);
    ~CheckEngineConfigBlock() override;
    static QString blockName() { return QStringLiteral("CheckEngineConfig"); }
    bool run() override;
};

// "PrepareRemovalInfo": false for a "type" other than "*", "engine" and
// "database" or a "keep_advanced_config" other than 0 and 1 (one that is no
// whole number throws RestException 400 naming the option); otherwise
// true, and "engineId" becomes the id of the engine's production package
// when the request ("engine") names it (an id with "*", or that very id).
// A missing update pool fails (WARNING 4756).
class PrepareRemovalInfoBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit PrepareRemovalInfoBlock(tesk::workflow::WorkflowContext& context);
    ~PrepareRemovalInfoBlock() override;
    static QString blockName() { return QStringLiteral("PrepareRemovalInfo"); }
    bool run() override;
};

// "RemoveEngine": asks the engine kernel to remove the version
// ("engine_version") of "engine" in "state" ("production" unless a text is
// given) within "timeout" minutes; the kernel's answer is the result. Once
// removed, an engine that had been "disabled" loses its issue entries in the
// status manager and that version's dependency information becomes "{}".
// DEBUG 4813 on success, WARNING 325 with the kernel's error on failure;
// a missing service fails (WARNING 4756).
class RemoveEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RemoveEngineBlock(tesk::workflow::WorkflowContext& context);
    ~RemoveEngineBlock() override;
    static QString blockName() { return QStringLiteral("RemoveEngine"); }
    bool run() override;
};

// "RemoveAllFromEngine": removes the engine's database packages ("type" "*"
// or "database"), then its engine packages ("*" or "engine") from the
// update pool, deleting the engine's stored configuration unless
// "keep_advanced_config" is 1; the variable named by "all_type_output"
// receives {"database"|"engine": {"succeed", "err"}} for the parts tried.
// True when a part removed something, and then the engine's issue entries
// go. INFO 4278 on every path. A "keep_advanced_config" that is no whole
// number from 0 to 1 throws RestException 400 before anything is removed.
class RemoveAllFromEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RemoveAllFromEngineBlock(tesk::workflow::WorkflowContext& context);
    ~RemoveAllFromEngineBlock() override;
    static QString blockName() { return QStringLiteral("RemoveAllFromEngine"); }
    bool run() override;
};

} // namespace tesk::core
