/*
 * Hands each package state change to the update pool and turns the outcome into the block's
 * result. The constructors declare the options their run reads, through shared helpers for the
 * engine id and the version. The activate and stage blocks return the pool's answer as it is, the
 * rollback ignores the outcomes, and the failing block picks one of two pool calls by a number and
 * logs when the pool refuses. Options are read before the pool is looked up, and without a pool no
 * state changes.
 */
#include "core/engines/packagestateblocks.h"

#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"

#include <cmath>

namespace tesk::core {

namespace packagestate {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;

const QString VERSION_OPTION = QStringLiteral("version");
const QString PERMANENTLY_OPTION = QStringLiteral("permanently");
const QString PACKAGE_TYPE_OPTION = QStringLiteral("package_type");

// What "package_type" names.
enum class FailedPackage { Engine = 1, Database = 2 };

void declareEngine(tesk::workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// The type as the whole number it was cut to; a value beyond the range of
// one is shown as it came.
QString typeText(double type)
{
    // The bound keeps the cast defined: a qint64 ends near 9.2e18, and converting NaN, infinity or
    // a double beyond that is undefined. Under the bound 1234567 prints in full, where
    // QString::number on the double would give 1.23457e+06.
    if (std::isfinite(type) && std::abs(type) < 1e15)
        return QString::number(qint64(type));
    // Six significant digits by default, so 1e15 itself, the first value past the bound, shows as
    // 1e+15.
    return QString::number(type);
}

void declareVersion(tesk::workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

} // namespace packagestate

ActivateEngineBlock::ActivateEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
}

ActivateEngineBlock::~ActivateEngineBlock() = default;

bool ActivateEngineBlock::run()
{
    using namespace packagestate;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    // The && stops at a null pool, so the call is not made and the result is false.
    // ActivateDatabase, StageEngine and StageDatabase use the same form.
    return pool && pool->activateEngine(engineId);
}

ActivateDatabaseBlock::ActivateDatabaseBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
}

ActivateDatabaseBlock::~ActivateDatabaseBlock() = default;

bool ActivateDatabaseBlock::run()
{
    using namespace packagestate;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    return pool && pool->activateDatabase(engineId);
}

StageEngineBlock::StageEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
    // An engine package is picked by its version as well; StageDatabase passes the engine id
    // alone.
    declareVersion(*this);
}

StageEngineBlock::~StageEngineBlock() = default;

bool StageEngineBlock::run()
{
    using namespace packagestate;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString version = getBlockOptionValue(VERSION_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    return pool && pool->setEngineStaging(engineId, version);
}

StageDatabaseBlock::StageDatabaseBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
}

StageDatabaseBlock::~StageDatabaseBlock() = default;

bool StageDatabaseBlock::run()
{
    using namespace packagestate;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    return pool && pool->setDatabaseStaging(engineId);
}

RollbackPackagesBlock::RollbackPackagesBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
}

RollbackPackagesBlock::~RollbackPackagesBlock() = default;

bool RollbackPackagesBlock::run()
{
    using namespace packagestate;
    m_engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    // The database goes back whatever the engine package did.
    pool->rollbackEngineState(m_engineId);
    pool->rollbackDatabaseState(m_engineId);
    // True says that both calls were made, not that a package moved.
    return true;
}

SetPackagesFailedBlock::SetPackagesFailedBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagestate;
    declareEngine(*this);
    addBlockOption(PERMANENTLY_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Bool);
    addBlockOption(PACKAGE_TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    // Required for either package type, although failDatabase takes no version.
    declareVersion(*this);
}

SetPackagesFailedBlock::~SetPackagesFailedBlock() = default;

bool SetPackagesFailedBlock::run()
{
    using namespace packagestate;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const bool permanently = getBlockOptionValue(PERMANENTLY_OPTION).toBool();
    // As a cast to a whole number gives it: 1.7 is 1.
    const double typeNumber = std::trunc(getBlockOptionValue(PACKAGE_TYPE_OPTION).toDouble());
    const QString version = getBlockOptionValue(VERSION_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    // Built once, ahead of the choice, because each of the three error lines names the engine.
    const auto engineParameter = Log::createLogParameter(QStringLiteral("engine_id"), engineId);
    const auto permanentlyParameter = Log::createLogParameter(
        PERMANENTLY_OPTION, permanently ? QStringLiteral("true") : QStringLiteral("false"));
    // Compared as doubles instead of casting the number to the enum: NaN or 1e300 equals neither
    // value and falls through to ERROR 4699, while 2.9, cut to 2, selects the database.
    if (typeNumber == double(FailedPackage::Engine)) {
        if (pool->failEngine(engineId, version, permanently))
            return true;
        TESK_LOG(Log::ERROR, 4697, workflowLogCategory(), QStringLiteral("Could not set engine package's status"),
                 engineParameter, permanentlyParameter);
        return false;
    }
    if (typeNumber == double(FailedPackage::Database)) {
        if (pool->failDatabase(engineId, permanently))
            return true;
        TESK_LOG(Log::ERROR, 4698, workflowLogCategory(), QStringLiteral("Could not set database package's status"),
                 engineParameter, permanentlyParameter);
        return false;
    }
    // Reached by any number other than 1 or 2 after the cut: 0.9 is logged as 0 and 3.7 as 3.
    TESK_LOG(Log::ERROR, 4699, workflowLogCategory(), QStringLiteral("Invalid package_type to set package's status"),
             engineParameter,
             Log::createLogParameter(QStringLiteral("(int)package_type"), typeText(typeNumber)));
    return false;
}

} // namespace tesk::core
