/*
 * Picks an agent for a workflow run and, for scans, records the scan as pending.
 * SelectAgentBlock::run() is the frame: it reads the options, fetches the pool, calls the virtual
 * selectAgent() and writes the id. The scan block overrides selectAgent() with stricter criteria
 * and wraps run(): it first loads those criteria into members, then runs the base, then does the
 * bookkeeping that needs the chosen id.
 */
#include "core/dispatch/agentselectionblocks.h"

#include "common/foundation/log/logger.h"
#include "core/agents/agentpool.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/agents/storeagentstatusblock.h"
#include "rest/configdb.h"
#include "update/packageplatform.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace {

const QString PLATFORM_OPTION = QStringLiteral("platform");
const QString CHECK_ISSUE_OPTION = QStringLiteral("checkissue");
const QString LOCAL_OPTION = QStringLiteral("local");
const QString IS_LOCAL_AGENT_OPTION = QStringLiteral("isLocalAgent");

} // namespace

SelectAgentBlock::SelectAgentBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    addBlockOption(PLATFORM_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(CHECK_ISSUE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

SelectAgentBlock::~SelectAgentBlock() = default;

QString SelectAgentBlock::selectAgent(bool checkIssues)
{
    return m_agentPool->chooseAgent(update::stringToPlatform(m_platform), checkIssues);
}

bool SelectAgentBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const bool checkIssues = getBlockOptionValue(CHECK_ISSUE_OPTION).toBool();
    m_platform = getBlockOptionValue(PLATFORM_OPTION).toString();
    m_agentPool = requiredService<AgentPool>(QStringLiteral("SelectAgentBlock"));
    if (!m_agentPool)
        return false;

    // Virtual: in a scan block this reaches the override. An exception from the pool passes
    // through before the insert, so the output variable keeps its earlier content.
    m_agentId = selectAgent(checkIssues);
    m_context.insert(output, m_agentId);
    TESK_LOG(Log::DEBUG, 64, workflowLogCategory(), QStringLiteral("FileScanWorkflow: assigned an agent"),
             Log::createLogParameter(QStringLiteral("agentId"), m_agentId));
    return true;
}

SelectAgentForScanBlock::SelectAgentForScanBlock(workflow::WorkflowContext& context)
    : SelectAgentBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(LOCAL_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    declareAvEngineOptions(*this);
    // A second variable-name option beside "output"; its value is the name to write to, not the
    // flag itself.
    workflow::declareVariableName(*this, IS_LOCAL_AGENT_OPTION, BlockOption::Optional);
}

SelectAgentForScanBlock::~SelectAgentForScanBlock() = default;

// The parameter has no name because the issue check plays no part in choosing a scan agent.
QString SelectAgentForScanBlock::selectAgent(bool)
{
    // Dereferenced without a check because run() has already made sure that ConfigDb is there; a
    // new caller must do the same.
    auto* configDb = m_context.m_services->get<rest::ConfigDb>();
    return m_agentPool->chooseAgentForScan(update::stringToPlatform(m_platform), m_local, maxQueuePerAgent(*configDb),
                                           m_checkAvEngine, m_avEngineNumber, m_excludedEngines);
}

bool SelectAgentForScanBlock::run()
{
    // The criteria must be in the members before SelectAgentBlock::run(), which calls
    // selectAgent() from inside.
    m_local = getBlockOptionValue(LOCAL_OPTION).toBool();
    m_checkAvEngine = getBlockOptionValue(CHECK_AV_ENGINE_OPTION).toBool();
    m_avEngineNumber = getBlockOptionValue(AV_ENGINE_NUMBER_OPTION).toInt();
    m_excludedEngines = getBlockOptionValue(EXCLUDED_ENGINES_OPTION).toStringList();
    const QString isLocalAgent = getBlockOptionValue(IS_LOCAL_AGENT_OPTION).toString();
    if (!requiredService<rest::ConfigDb>(QStringLiteral("SelectAgentForScanBlock")))
        return false;
    if (!SelectAgentBlock::run())
        return false;

    // Without a data id there is no scan to record: the agent id is written, but neither the local
    // flag nor the timestamp.
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    if (dataId.isEmpty())
        return true;
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("SelectAgentForScanBlock"));
    // The agent id is already in the output variable when this fails.
    if (!scanDb)
        return false;
    if (!isLocalAgent.isEmpty())
        m_context.insert(isLocalAgent, StoreAgentStatusBlock::isAgentLocal(m_agentId));
    // One clock reading serves both the variable and the pending request, so the two times agree.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_context.insert(RECEIVE_DATA_TIMESTAMP_VARIABLE, now);
    addPendingScanRequest(*scanDb, pendingScanRequest(m_context.m_variables, dataId, now));
    return true;
}

} // namespace tesk::core
