#include "core/status/corestatusblock.h"

#include "core/optionalservice.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"

#include "common/foundation/systeminfo.h"
#include "common/foundation/util/textutils.h"
#include "common/foundation/version.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>

namespace tesk::core {

// Named: the library's unity build puts other files' constants beside these.
namespace {
namespace corestatusreply {

// Taken while the program's static data is set up: the uptime counts from
// the process start, not from the first request.
const qint64 YVO_START_TIME = QDateTime::currentSecsSinceEpoch();

const QString ID_KEY = QStringLiteral("id");
const QString ENGINE_NAME_KEY = QStringLiteral("eng_name");
const QString ENGINE_VERSION_KEY = QStringLiteral("eng_ver");
const QString ACTIVE_KEY = QStringLiteral("active");
const QString ENGINE_TYPE_KEY = QStringLiteral("engine_type");
const QString DATABASE_VERSION_KEY = QStringLiteral("db_ver");
const QString DEFINITION_TIME_KEY = QStringLiteral("def_time");
const QString DOWNLOAD_TIME_KEY = QStringLiteral("download_time");
const QString ISSUES_KEY = QStringLiteral("issues");

// States whose package never ran here or cannot: not an engine missing
// from the deployment.
const QList<update::PackageState> NOT_DEPLOYABLE = {
    update::PackageState::disabled,
    update::PackageState::downloading,
    update::PackageState::download_failed,
    update::PackageState::content_invalid,
};
const QString UTILITY_TYPE = QStringLiteral("util");

QString timestampText(quint64 msecsSinceEpoch)
{
    return msecsSinceEpoch == 0 ? QString() : convertTimestampFromMsecToString(msecsSinceEpoch);
}

QVariantMap createEngineMap(const QString& engineId, const CoreEngineStatus& status,
                            const QMap<QString, quint64>& downloadTimes)
{
    const auto download = downloadTimes.constFind(engineId);
    return {
        {ID_KEY, engineId},
        {ENGINE_NAME_KEY, status.engineName},
        {ENGINE_VERSION_KEY, status.engineVersion},
        {ACTIVE_KEY, status.active},
        {ENGINE_TYPE_KEY, agentEngineTypeToString.value(int(status.engineType))},
        {DATABASE_VERSION_KEY, status.databaseVersion},
        {DEFINITION_TIME_KEY, timestampText(status.definitionTime)},
        {DOWNLOAD_TIME_KEY,
         download == downloadTimes.cend() ? QString() : convertTimestampFromMsecToString(*download)},
        {ISSUES_KEY, QVariantList()},
    };
}

QVariantMap createCoreIssueMap(const CoreStatusManager::IssueSeverity& severity, const QString& description)
{
    return {
        {QStringLiteral("severity"), CoreStatusManager::severityAsString(severity)},
        {QStringLiteral("description"), description},
    };
}

// Appends an entry for each package whose engine is neither listed nor
// already appended; the number appended.
int fillMissingEngines(update::UpdatePool* pool, QList<QString> listedEngineIds, QList<QVariant>& engines)
{
    int missing = 0;
    const update::Packages packages = pool->getEnginePackages();
    for (const update::Package& package : packages) {
        if (listedEngineIds.contains(package.engineId) || NOT_DEPLOYABLE.contains(package.state)
            || package.type == UTILITY_TYPE)
            continue;
        engines.append(QVariantMap{
            {ID_KEY, package.engineId},
            {ENGINE_NAME_KEY, package.name},
            {ENGINE_VERSION_KEY, package.version},
            {ACTIVE_KEY, false},
            {ENGINE_TYPE_KEY, package.type},
            {DATABASE_VERSION_KEY, QString()},
            {DEFINITION_TIME_KEY, QString()},
            {ISSUES_KEY, QVariantList()},
        });
        listedEngineIds.append(package.engineId);
        ++missing;
    }
    return missing;
}

} // namespace corestatusreply
} // namespace

GetCoreStatusBlock::GetCoreStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetCoreStatusBlock::run()
{
    using namespace corestatusreply;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* status = optionalService<CoreStatusManager>(m_context);
    auto* pool = optionalService<UpdatePool>(m_context);
    auto* configDb = optionalService<rest::ConfigDb>(m_context);
    if (!status || !pool || !configDb)
        return false;

    const quint32 queued = status->getScanQueueInformation();
    const QString here = QStringLiteral(".");
    QVariantMap record;
    record.insert(QStringLiteral("load"), SystemInfo::currentLoad());
    record.insert(QStringLiteral("cpu_cores"), SystemInfo::numberOfVirtualCpuCores());
    record.insert(QStringLiteral("total_mem"), int(SystemInfo::totalMemory()));
    record.insert(QStringLiteral("available_mem"), int(SystemInfo::availableMemory()));
    record.insert(QStringLiteral("free_disk_space"), qint64(SystemInfo::availableDiskSpace(here)));
    record.insert(QStringLiteral("version"), getVersion());
    record.insert(QStringLiteral("os"), SystemInfo::operatingSystem());
    record.insert(QStringLiteral("scan_queue"), queued);
    record.insert(QStringLiteral("total_disk_space"), quint64(SystemInfo::totalDiskSpace(here)));
    record.insert(QStringLiteral("uptime"), qint64(QDateTime::currentSecsSinceEpoch() - YVO_START_TIME));
    record.insert(QStringLiteral("total_scan_queue"),
                  configDb->getConfiguration(SCAN_CONFIGURATION_KEY).value(MAX_QUEUE_PER_AGENT).toInt());
    record.insert(QStringLiteral("address"), QString());
    record.insert(QStringLiteral("id"), QString());

    QMap<QString, quint64> downloadTimes;
    for (const update::Package& package : pool->getEnginePackages())
        downloadTimes.insert(package.engineId, package.downloadTime);

    QList<QString> listed;
    QVariantList engines;
    const QVariantMap online = status->getOnlineEngines();
    for (auto it = online.cbegin(); it != online.cend(); ++it) {
        listed.append(it.key());
        bool found = false;
        const CoreEngineStatus engine = status->getEngineStatus(it.key(), &found);
        if (found)
            engines.append(createEngineMap(it.key(), engine, downloadTimes));
    }
    const int missing = fillMissingEngines(pool, listed, engines);

    QVariantList issues;
    if (missing > 0)
        issues.append(createCoreIssueMap(CoreStatusManager::Warning, QStringLiteral("%1 engines are not deployed").arg(missing)));
    else if (engines.isEmpty())
        issues.append(createCoreIssueMap(CoreStatusManager::Warning, QStringLiteral("No active licensed engines found")));
    record.insert(QStringLiteral("engines"), engines);
    record.insert(ISSUES_KEY, issues);

    m_context.insert(output, QVariantMap{
                                 {QStringLiteral("statuses"), QVariantList{record}},
                                 {QStringLiteral("external_nodes_allowed"), false},
                             });
    return true;
}

} // namespace tesk::core
