#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The blocks that move an engine's staged packages along their life cycle
// in the core update pool. Each takes the engine id from the reference
// option "engine" and leaves the state change, its log lines and its audit
// entry to the pool. Each runs on its workflow's thread and waits while the
// pool carries the change out on the pool's thread; none writes into the
// context. A missing update pool fails the block (WARNING 4756).
namespace tesk::core {

// "ActivateEngine": the engine's staging package becomes production; the
// pool's answer is the result (false without a staging package or for a
// disabled engine).
class ActivateEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ActivateEngineBlock(tesk::workflow::WorkflowContext& context);
    ~ActivateEngineBlock() override;
    static QString blockName() { return QStringLiteral("ActivateEngine"); }
    bool run() override;
};

// "ActivateDatabase": the engine's staging database becomes production, or
// for a disabled engine goes back to downloaded; the pool's answer is the
// result.
class ActivateDatabaseBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ActivateDatabaseBlock(tesk::workflow::WorkflowContext& context);
    ~ActivateDatabaseBlock() override;
    static QString blockName() { return QStringLiteral("ActivateDatabase"); }
    bool run() override;
};

// "StageEngine": the downloaded engine package of the version ("version",
// a reference) becomes staging; false when there is none.
class StageEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StageEngineBlock(tesk::workflow::WorkflowContext& context);
    ~StageEngineBlock() override;
    static QString blockName() { return QStringLiteral("StageEngine"); }
    bool run() override;
};

// "StageDatabase": the engine's downloaded database package becomes
// staging; false when there is none.
class StageDatabaseBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StageDatabaseBlock(tesk::workflow::WorkflowContext& context);
    ~StageDatabaseBlock() override;
    static QString blockName() { return QStringLiteral("StageDatabase"); }
    bool run() override;
};

// "RollbackPackages": the engine's staging engine package, then its staging
// database package, go back to downloaded. Always true once the pool was
// found: a package that is not there is the pool's INFO line.
class RollbackPackagesBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RollbackPackagesBlock(tesk::workflow::WorkflowContext& context);
    ~RollbackPackagesBlock() override;
    static QString blockName() { return QStringLiteral("RollbackPackages"); }
    bool run() override;

private:
    QString m_engineId;
};

// "SetPackagesFailed": marks the staging engine package of "version"
// ("package_type" 1) or the staging database package (2) temporarily or,
// with "permanently", permanently failed. True when the pool marked one;
// otherwise false after ERROR 4697 or 4698. Any other type: ERROR 4699 and
// false, the pool untouched.
class SetPackagesFailedBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit SetPackagesFailedBlock(tesk::workflow::WorkflowContext& context);
    ~SetPackagesFailedBlock() override;
    static QString blockName() { return QStringLiteral("SetPackagesFailed"); }
    bool run() override;
};

} // namespace tesk::core
