#include "core/engines/packagecheckblocks.h"

#include "core/agents/agentpool.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace packagecheck {

using tesk::workflow::BlockOption;
using tesk::workflow::OUTPUT_OPTION;
using enginekernel::ENGINE_OPTION;

const QString VERSION_OPTION = QStringLiteral("version");
const QString ENGINE_ID_OPTION = QStringLiteral("engine_id");
const QString AGENT_OPTION = QStringLiteral("agent");

void declareReference(tesk::workflow::BaseWorkflowBlock& block, const QString& name)
{
    block.addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// The options of the two version checks, in their order.
void declareVersionCheck(tesk::workflow::BaseWorkflowBlock& block)
{
    declareReference(block, ENGINE_OPTION);
    declareReference(block, VERSION_OPTION);
    tesk::workflow::declareVariableName(block);
}

// The options of a version check, read in their order.
struct VersionCheck
{
    QString engineId;
    QString version;
    QString output;
};

VersionCheck readVersionCheck(tesk::workflow::BaseWorkflowBlock& block)
{
    VersionCheck check;
    check.engineId = block.getBlockOptionValue(ENGINE_OPTION).toString();
    check.version = block.getBlockOptionValue(VERSION_OPTION).toString();
    check.output = block.getBlockOptionValue(OUTPUT_OPTION).toString();
    return check;
}

// Stores whether the production package has exactly the version asked for
// (an absent package has the empty one) and logs the check.
bool answerVersionCheck(tesk::workflow::WorkflowContext& context, const VersionCheck& check,
                        const update::Package& package, const enginekernel::FrameMessage& message)
{
    context.insert(check.output, package.version == check.version);
    enginekernel::logMessage(Log::DEBUG, message, [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engineId"), check.engineId),
                                        Log::createLogParameter(VERSION_OPTION, check.version)};
    });
    return true;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace packagecheck

CheckEngineOnCoreBlock::CheckEngineOnCoreBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagecheck;
    declareVersionCheck(*this);
}

CheckEngineOnCoreBlock::~CheckEngineOnCoreBlock() = default;

bool CheckEngineOnCoreBlock::run()
{
    using namespace packagecheck;
    const VersionCheck check = readVersionCheck(*this);
    auto* pool = requiredService<UpdatePool>(blockName());
    return pool
        && answerVersionCheck(m_context, check,
                              pool->getEnginePackage(check.engineId, update::PackageState::production, QString()),
                              {302, QStringLiteral("Checked engine on core")});
}

CheckDatabaseOnCoreBlock::CheckDatabaseOnCoreBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagecheck;
    declareVersionCheck(*this);
}

CheckDatabaseOnCoreBlock::~CheckDatabaseOnCoreBlock() = default;

bool CheckDatabaseOnCoreBlock::run()
{
    using namespace packagecheck;
    const VersionCheck check = readVersionCheck(*this);
    auto* pool = requiredService<UpdatePool>(blockName());
    return pool
        && answerVersionCheck(m_context, check,
                              pool->getDatabasePackage(check.engineId, update::PackageState::production),
                              {450, QStringLiteral("Checked database id on core")});
}

CheckRunningCustomPackageBlock::CheckRunningCustomPackageBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagecheck;
    declareReference(*this, ENGINE_ID_OPTION);
    tesk::workflow::declareVariableName(*this);
}

CheckRunningCustomPackageBlock::~CheckRunningCustomPackageBlock() = default;

bool CheckRunningCustomPackageBlock::run()
{
    using namespace packagecheck;
    const QString engineId = getBlockOptionValue(ENGINE_ID_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    bool wasRunning = true;
    pool->claimRunningCustomPackage(engineId, wasRunning);
    m_context.insert(output, wasRunning);
    TESK_LOG(Log::DEBUG, 4628, workflowLogCategory(), QStringLiteral("Check running custom package "),
             Log::createLogParameter(ENGINE_ID_OPTION, engineId),
             Log::createLogParameter(QStringLiteral("result"), boolText(wasRunning)));
    return true;
}

CheckEngineOnlineBlock::CheckEngineOnlineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagecheck;
    declareReference(*this, ENGINE_OPTION);
}

CheckEngineOnlineBlock::~CheckEngineOnlineBlock() = default;

bool CheckEngineOnlineBlock::run()
{
    using namespace packagecheck;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* status = requiredService<CoreStatusManager>(blockName());
    if (!status)
        return false;
    const bool online = status->isEngineOnline(engineId);
    if (online)
        TESK_LOG(Log::DEBUG, 4627, workflowLogCategory(), QStringLiteral("Found online engine with engine id"),
                 Log::createLogParameter(ENGINE_ID_OPTION, engineId));
    else
        TESK_LOG(Log::DEBUG, 4626, workflowLogCategory(), QStringLiteral("No online engine with engine id"),
                 Log::createLogParameter(ENGINE_ID_OPTION, engineId));
    return online;
}

CheckDatabaseOnAgentBlock::CheckDatabaseOnAgentBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagecheck;
    tesk::workflow::declareVariableName(*this);
    declareReference(*this, AGENT_OPTION);
    declareReference(*this, ENGINE_OPTION);
}

CheckDatabaseOnAgentBlock::~CheckDatabaseOnAgentBlock() = default;

bool CheckDatabaseOnAgentBlock::run()
{
    using namespace packagecheck;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString agentId = getBlockOptionValue(AGENT_OPTION).toString();
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    auto* agents = requiredService<AgentPool>(blockName());
    auto* pool = agents ? requiredService<UpdatePool>(blockName()) : nullptr;
    if (!pool)
        return false;
    // The whole table is copied only for this line.
    TESK_LOG(Log::DEBUG, 438, workflowLogCategory(), QStringLiteral("Available statuses"),
             Log::createLogParameter(QStringLiteral("agent_statuses"), QList<QString>(agents->getStatus().keys())),
             Log::createLogParameter(QStringLiteral("search"), agentId));
    bool found = false;
    const protocol::AgentMsg_Status status = agents->getStatusFor(agentId, &found);
    if (!found) {
        enginekernel::logMessage(Log::WARNING, {439, QStringLiteral("Agent status unavailable")}, [&] {
            return enginekernel::blockParameters(*this, QStringLiteral("CheckDatabaseOnAgentBlock"));
        });
        return false;
    }
    const update::Package database = pool->getDatabasePackage(engineId, update::PackageState::production);
    if (!AgentPool::isEngineDeployable(status.os(), database.engineId)) {
        TESK_LOG(Log::DEBUG, 440, workflowLogCategory(),
                 QStringLiteral("Database platform does not match agent platform"),
                 Log::createLogParameter(QStringLiteral("node"), agentId),
                 Log::createLogParameter(QStringLiteral("databasePackage.engineId"), database.engineId),
                 Log::createLogParameter(QStringLiteral("agentOS"), QString::fromStdString(status.os())));
        m_context.insert(output, true);
        return true;
    }
    bool reported = false;
    for (const protocol::AgentMsg_Engine& engine : status.engine()) {
        if (QString::fromStdString(engine.id()) == database.engineId
            && QString::fromStdString(engine.database_version()) == database.version) {
            reported = true;
            break;
        }
    }
    m_context.insert(output, reported);
    return true;
}

} // namespace tesk::core
