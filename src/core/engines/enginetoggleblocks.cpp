#include "core/engines/enginetoggleblocks.h"

#include "common/foundation/log/logger.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"
#include "core/update/storeexistingpackagesblock.h"
#include "update/updatecommon.h"
#include "workflow/logcategory.h"

namespace tesk::workflow {

namespace enginetoggle {

using update::PackageState;

const QString ENGINE_OPTION = QStringLiteral("engine");
const QString ENGINE_STATE_OPTION = QStringLiteral("engine_state");
const QString TYPE_OPTION = QStringLiteral("type");
const QString PINNED_OPTION = QStringLiteral("pinned");
const QString PINNED_TYPE_OPTION = QStringLiteral("pinnedType");
const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");

void declareEngine(BaseWorkflowBlock& block)
{
    block.addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// What the state of the engine's package means for enabling it; a disabled
// package is enabled instead and has no text.
QString enableStateText(bool found, PackageState state)
{
    if (!found)
        return QStringLiteral("NOT_EXISTS");
    switch (state) {
    case PackageState::downloading:
    case PackageState::downloaded:
    case PackageState::staging:
        return QStringLiteral("ENABLING");
    case PackageState::production:
        return QStringLiteral("ALREADY_ENABLED");
    case PackageState::removed:
        return QStringLiteral("NOT_EXISTS");
    case PackageState::temporarily_failed:
    case PackageState::permanently_failed:
    case PackageState::download_failed:
        return QStringLiteral("FAILED");
    default:
        return QStringLiteral("OTHERS");
    }
}

QString pinWord(bool pinned)
{
    return pinned ? QStringLiteral("pinned") : QStringLiteral("unpinned");
}

} // namespace enginetoggle

DisableEngineBlock::DisableEngineBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    enginetoggle::declareEngine(*this);
}

DisableEngineBlock::~DisableEngineBlock() = default;

bool DisableEngineBlock::run()
{
    using namespace enginetoggle;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    // Both are needed once the packages are disabled, so neither may be
    // found missing half-way.
    auto* pool = requiredService<core::UpdatePool>(blockName());
    auto* status = pool ? requiredService<core::CoreStatusManager>(blockName()) : nullptr;
    if (!status)
        return false;
    if (!pool->disableEngine(engineId))
        return false;
    status->removeEngineDependencyIssue(engineId, QString());
    pool->updateEngineDependencyInfo(engineId, QString(), QStringLiteral("{}"));
    return true;
}

EnableEngineBlock::EnableEngineBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace enginetoggle;
    declareEngine(*this);
    addBlockOption(ENGINE_STATE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

EnableEngineBlock::~EnableEngineBlock() = default;

bool EnableEngineBlock::run()
{
    using namespace enginetoggle;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* pool = requiredService<core::UpdatePool>(blockName());
    if (!pool)
        return false;
    bool found = false;
    PackageState state = PackageState::downloading;
    for (const update::Package& package : pool->getEnginePackages()) {
        if (package.engineId == engineId) {
            found = true;
            state = package.state;
            TESK_LOG(Log::DEBUG, 4672, logCategory(), QStringLiteral("Current engine state before enable"),
                     Log::createLogParameter(QStringLiteral("engine id"), package.engineId),
                     Log::createLogParameter(QStringLiteral("engine state"), QString::number(int(package.state))),
                     Log::createLogParameter(QStringLiteral("block"), QStringLiteral("EnableEngineBlock")));
            break;
        }
    }
    if (found && state == PackageState::disabled)
        return pool->enableEngine(engineId);
    m_context.insert(getBlockOptionValue(ENGINE_STATE_OPTION).toString(), enableStateText(found, state));
    return true;
}

PinEngineBlock::PinEngineBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace enginetoggle;
    declareEngine(*this);
    addBlockOption(TYPE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(PINNED_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Bool);
    addBlockOption(PINNED_TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(ERROR_OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

PinEngineBlock::~PinEngineBlock() = default;

bool PinEngineBlock::run()
{
    using namespace enginetoggle;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString type = getBlockOptionValue(TYPE_OPTION).toString();
    const bool pinned = getBlockOptionValue(PINNED_OPTION).toBool();
    const QString pinnedType = getBlockOptionValue(PINNED_TYPE_OPTION).toString();
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();

    const int kind = typeStringToValue(type);
    if (kind < 0 && !type.isEmpty())
        return false;
    const update::ContentType content = kind < 0 ? update::ENGINE_AND_DATABASE : update::ContentType(kind);
    const QString typeText = kind < 0 ? QStringLiteral("ALL_TYPE") : type.toUpper();
    auto* pool = requiredService<core::UpdatePool>(blockName());
    if (!pool)
        return false;
    m_context.insert(pinnedType, typeText);
    if (pool->setPackagePinned(engineId, content, pinned))
        return true;
    if (content == update::ENGINE_AND_DATABASE) {
        // The engine is changed before the database and the pool stops at the
        // first failure, so the caller learns which part changed.
        const bool engine = pool->isPinned(engineId, update::ContentType::Engine);
        const bool database = pool->isPinned(engineId, update::ContentType::Database);
        m_context.insert(errorOutput, QStringLiteral("Error has occurred. Engine is %1, Database is %2")
                                          .arg(pinWord(engine), pinWord(database)));
    }
    return false;
}

} // namespace tesk::workflow
