/*
 * Implements two workflow blocks that copy agent data from the agent pool into workflow variables.
 * The constructors declare the options; run() reads them, asks for the pool as a required service
 * and inserts what it finds into the context under the variable names the options gave. The checks
 * that can fail come before the first insert, so a run that returns false has written no variable.
 */
#include "core/status/agentblocks.h"

#include "core/agents/agentpool.h"
#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace {

// The first option is an input. The other three hold the names of variables to write, not values.
const QString AGENT_OPTION = QStringLiteral("agent");
const QString ENGINES_OPTION = QStringLiteral("engines");
const QString ENGINE_VERSIONS_OPTION = QStringLiteral("engineversions");
const QString DATABASE_VERSIONS_OPTION = QStringLiteral("databaseversions");

} // namespace

AgentsBlock::AgentsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

AgentsBlock::~AgentsBlock() = default;

bool AgentsBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* pool = requiredService<AgentPool>(QStringLiteral("AgentsBlock"));
    if (!pool)
        return false;
    // The status map is keyed by agent id, so its keys are the whole answer. An empty pool gives
    // an empty list and the block still succeeds.
    const QStringList agents = pool->getStatus().keys();
    TESK_LOG(Log::DEBUG, 294, workflowLogCategory(), QStringLiteral("Found agents"),
             Log::createLogParameter(QStringLiteral("agents"), agents));
    m_context.insert(output, agents);
    return true;
}

AgentStatusBlock::AgentStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(AGENT_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Reference,
                   workflow::BlockOption::String);
    workflow::declareVariableName(*this, ENGINES_OPTION);
    workflow::declareVariableName(*this, ENGINE_VERSIONS_OPTION);
    workflow::declareVariableName(*this, DATABASE_VERSIONS_OPTION);
}

AgentStatusBlock::~AgentStatusBlock() = default;

bool AgentStatusBlock::run()
{
    const QString agent = getBlockOptionValue(AGENT_OPTION).toString();
    const QString engines = getBlockOptionValue(ENGINES_OPTION).toString();
    const QString engineVersions = getBlockOptionValue(ENGINE_VERSIONS_OPTION).toString();
    const QString databaseVersions = getBlockOptionValue(DATABASE_VERSIONS_OPTION).toString();
    const auto* pool = requiredService<AgentPool>(QStringLiteral("AgentStatusBlock"));
    if (!pool)
        return false;

    // The flag, not the returned status, tells an unknown agent from a known one that reports no
    // engines; the latter succeeds with three empty lists.
    bool found = false;
    const protocol::AgentMsg_Status status = pool->getStatusFor(agent, &found);
    if (!found) {
        TESK_LOG(Log::WARNING, 2640, workflowLogCategory(), QStringLiteral("No node found with given id"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("node"), agent),
                 Log::createLogParameter(QStringLiteral("block"), QStringLiteral("AgentStatusBlock")));
        return false;
    }
    // The two lists are alternatives and are not merged: with 3 entries in all_engines and 2 in
    // engine, the 3 are used. The reference points into status, which must therefore outlive the
    // loop.
    const auto& listed = status.all_engines_size() > 0 ? status.all_engines() : status.engine();
    QStringList ids;
    QStringList versions;
    QStringList databases;
    // Each engine adds one item to each list, so index i means the same engine in all three. An
    // unset version is appended as an empty text; skipping it would shift the later items.
    for (const protocol::AgentMsg_Engine& engine : listed) {
        ids.append(QString::fromStdString(engine.id()));
        versions.append(QString::fromStdString(engine.engine_version()));
        databases.append(QString::fromStdString(engine.database_version()));
    }
    m_context.insert(engines, ids);
    m_context.insert(engineVersions, versions);
    m_context.insert(databaseVersions, databases);
    return true;
}

} // namespace tesk::core
