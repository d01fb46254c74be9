#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// Decision blocks about an engine's packages and where the engine runs.
// Each runs on its workflow's thread; the services answer on their own
// threads or under their own locks and hand back copies. A missing service
// fails the block (WARNING 4756) before anything is written.
namespace tesk::core {

// "CheckEngineOnCore": writes under "output" (a literal name) whether the
// engine's production package has exactly the version "version" (no
// trimming, no version arithmetic). True on every path; DEBUG 302.
class CheckEngineOnCoreBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckEngineOnCoreBlock(tesk::workflow::WorkflowContext& context);
    ~CheckEngineOnCoreBlock() override;
    static QString blockName() { return QStringLiteral("CheckEngineOnCore"); }
    bool run() override;
};

// "CheckDatabaseOnCore": as CheckEngineOnCore for the engine's production
// database package; DEBUG 450.
class CheckDatabaseOnCoreBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckDatabaseOnCoreBlock(tesk::workflow::WorkflowContext& context);
    ~CheckDatabaseOnCoreBlock() override;
    static QString blockName() { return QStringLiteral("CheckDatabaseOnCore"); }
    bool run() override;
};

// "CheckRunningCustomPackage": writes under "output" whether a custom
// package was being installed already; when none was, the pool's mark now
// names "engine_id". Test and claim are one step on the pool thread, so of
// two runs at the same moment only one finds the mark free. True on every
// path; DEBUG 4628.
class CheckRunningCustomPackageBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckRunningCustomPackageBlock(tesk::workflow::WorkflowContext& context);
    ~CheckRunningCustomPackageBlock() override;
    static QString blockName() { return QStringLiteral("CheckRunningCustomPackage"); }
    bool run() override;
};

// "CheckEngineOnline": true when the status manager holds a status of the
// engine (any interface number), else false; DEBUG 4627 / 4626.
class CheckEngineOnlineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckEngineOnlineBlock(tesk::workflow::WorkflowContext& context);
    ~CheckEngineOnlineBlock() override;
    static QString blockName() { return QStringLiteral("CheckEngineOnline"); }
    bool run() override;
};

// "CheckDatabaseOnAgent": writes under "output" whether the agent "agent"
// reports the engine's production database of the core, or cannot take it
// at all (DEBUG 440). False, with WARNING 439 and the context untouched,
// for an agent without status.
class CheckDatabaseOnAgentBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CheckDatabaseOnAgentBlock(tesk::workflow::WorkflowContext& context);
    ~CheckDatabaseOnAgentBlock() override;
    static QString blockName() { return QStringLiteral("CheckDatabaseOnAgent"); }
    bool run() override;
};

} // namespace tesk::core
