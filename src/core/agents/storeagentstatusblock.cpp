#include "core/agents/storeagentstatusblock.h"

#include "core/agents/agentpool.h"
#include "core/status/engineentries.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"

#include "common/foundation/util/textutils.h"
#include "rest/configdb.h"
#include "update/packagedescriptor.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

namespace tesk::core {

// Named: the library's unity build puts other files' constants beside these.
namespace {
namespace agentstatusreply {

// Declared here: a using-directive would lose to like-named constants that
// other files of the unity build keep in the enclosing namespace.
using engineentry::ACTIVE_KEY;
using engineentry::DATABASE_VERSION_KEY;
using engineentry::DEFINITION_TIME_KEY;
using engineentry::DOWNLOAD_TIME_KEY;
using engineentry::ENGINE_NAME_KEY;
using engineentry::ENGINE_TYPE_KEY;
using engineentry::ENGINE_VERSION_KEY;
using engineentry::ID_KEY;
using engineentry::ISSUES_KEY;
using engineentry::isDeployable;
using engineentry::notDeployedEntry;
using engineentry::timestampText;

const QString HIDE_AGENT_IP_OPTION = QStringLiteral("hideAgentIP");
const QString REMOTE = QStringLiteral("remote");

QString text(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

QVariantMap createEngineMap(bool active, const protocol::AgentMsg_Engine& engine,
                            const QMap<QString, quint64>& downloadTimes)
{
    const QString id = text(engine.id());
    const auto download = downloadTimes.constFind(id);
    return {
        {ID_KEY, id},
        {ENGINE_NAME_KEY, text(engine.engine_name())},
        {ENGINE_VERSION_KEY, text(engine.engine_version())},
        {ACTIVE_KEY, active},
        {ENGINE_TYPE_KEY, agentEngineTypeToString.value(int(engine.type()))},
        {DATABASE_VERSION_KEY, text(engine.database_version())},
        {DEFINITION_TIME_KEY, timestampText(engine.def_time())},
        {DOWNLOAD_TIME_KEY,
         download == downloadTimes.cend() ? QString() : convertTimestampFromMsecToString(*download)},
    };
}

QVariantMap createAgentIssueMap(const protocol::AgentMsg_Issue_IssueSeverity& severity, const QString& description)
{
    return {
        {QStringLiteral("severity"), AgentPool::severityAsString(severity)},
        {QStringLiteral("description"), description},
    };
}

QVariantMap getAgentStatus(const QString& agentId, const protocol::AgentMsg_Status& status, int queued,
                           UpdatePool* updatePool, bool hideAgentIP, rest::ConfigDb* configDb)
{
    QVariantMap node{
        {QStringLiteral("load"), status.load()},
        {QStringLiteral("cpu_cores"), status.cpu()},
        {QStringLiteral("total_mem"), status.ram()},
        {QStringLiteral("available_mem"), status.available_ram()},
        {QStringLiteral("free_disk_space"), qint64(status.freespace())},
        {QStringLiteral("version"), text(status.version())},
        {QStringLiteral("os"), text(status.os())},
        {QStringLiteral("scan_queue"), queued},
        {QStringLiteral("total_disk_space"), qint64(status.total_disk_space())},
        {QStringLiteral("uptime"), quint64(status.uptime())},
        {QStringLiteral("total_scan_queue"),
         configDb->getConfiguration(SCAN_CONFIGURATION_KEY).value(MAX_QUEUE_PER_AGENT).toInt()},
    };

    // A local agent's id names the core's own socket: nothing to hide.
    const bool local = StoreAgentStatusBlock::isAgentLocal(agentId);
    if (hideAgentIP && !local) {
        node.insert(QStringLiteral("address"), REMOTE);
        node.insert(ID_KEY, REMOTE);
    } else {
        node.insert(QStringLiteral("address"), local ? QString() : StoreAgentStatusBlock::getAgentAddress(agentId));
        node.insert(ID_KEY, agentId);
    }

    QMap<QString, quint64> downloadTimes;
    for (const update::Package& package : updatePool->getEnginePackages())
        downloadTimes.insert(package.engineId, package.downloadTime);

    QStringList listed;
    QMap<QString, QVariantMap> reported;
    for (const protocol::AgentMsg_Engine& engine : status.engine()) {
        listed.append(text(engine.id()));
        reported.insert(text(engine.id()), createEngineMap(engine.loaded(), engine, downloadTimes));
    }
    for (const protocol::AgentMsg_EngineIssue& troubled : status.engine_issue()) {
        listed.append(text(troubled.engine().id()));
        QVariantMap entry = createEngineMap(false, troubled.engine(), downloadTimes);
        QVariantList descriptions;
        for (const std::string& description : troubled.description())
            descriptions.append(text(description));
        entry.insert(ISSUES_KEY, descriptions);
        reported.insert(text(troubled.engine().id()), entry);
    }
    QVariantList engines;
    for (const QVariantMap& entry : std::as_const(reported))
        engines.append(entry);

    int notDeployed = 0;
    for (const update::Package& package : updatePool->getEnginePackages()) {
        if (listed.contains(package.engineId) || !isDeployable(package))
            continue;
        update::PackageInfo info;
        info.id = package.engineId;
        info.parseId();
        if (!AgentPool::matchingPlatform(status, info.platform))
            continue;
        engines.append(notDeployedEntry(package));
        listed.append(package.engineId);
        ++notDeployed;
    }
    notDeployed += status.engine_issue_size();

    QVariantList issues;
    for (const protocol::AgentMsg_Issue& issue : status.issue())
        issues.append(createAgentIssueMap(issue.severity(), text(issue.description())));
    if (notDeployed > 0)
        issues.append(createAgentIssueMap(protocol::AgentMsg_Issue_IssueSeverity_WARNING,
                                          QStringLiteral("%1 engines are not deployed to this node").arg(notDeployed)));

    node.insert(QStringLiteral("engines"), engines);
    node.insert(ISSUES_KEY, issues);
    return node;
}

} // namespace agentstatusreply
} // namespace

StoreAgentStatusBlock::StoreAgentStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    addBlockOption(agentstatusreply::HIDE_AGENT_IP_OPTION, workflow::BlockOption::Optional,
                   workflow::BlockOption::Literal, workflow::BlockOption::Bool);
}

StoreAgentStatusBlock::~StoreAgentStatusBlock() = default;

bool StoreAgentStatusBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const bool hideAgentIP = getBlockOptionValue(agentstatusreply::HIDE_AGENT_IP_OPTION).toBool();
    auto* configDb = requiredService<rest::ConfigDb>(blockName());
    auto* updatePool = requiredService<UpdatePool>(blockName());
    auto* agentPool = requiredService<AgentPool>(blockName());
    if (!configDb || !updatePool || !agentPool)
        return false;
    m_context.insert(output, QVariantMap{{QStringLiteral("statuses"),
                                          storeData(agentPool, updatePool, configDb, hideAgentIP)}});
    return true;
}

QVariantList StoreAgentStatusBlock::storeData(AgentPool* agentPool, UpdatePool* updatePool, rest::ConfigDb* configDb,
                                              bool hideAgentIP)
{
    const QHash<QString, protocol::AgentMsg_Status> statuses = agentPool->getStatus();
    const QMap<QString, int> queues = agentPool->getScanQueueInformation();
    QVariantList nodes;
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        nodes.append(agentstatusreply::getAgentStatus(it.key(), it.value(), queues.value(it.key(), 0), updatePool,
                                                      hideAgentIP, configDb));
    return nodes;
}

QString StoreAgentStatusBlock::getAgentAddress(const QString& agentId)
{
    const qsizetype colon = agentId.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? agentId : agentId.left(colon);
}

bool StoreAgentStatusBlock::isAgentLocal(const QString& agentId)
{
    const qsizetype colon = agentId.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return agentId.isEmpty();
    // A channel of the local socket is named after the socket's path.
    return colon == 0 || agentId.startsWith(QLatin1Char('/'));
}

} // namespace tesk::core
