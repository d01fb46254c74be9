/*
 * Builds the core's status report and stores it in one workflow variable. run() first collects the
 * host figures, then lists engines in two passes: those the status manager holds, then the
 * deployable packages of the update pool whose engine was not among them. The ids gathered in the
 * first pass keep the second from repeating an engine, and the number the second adds decides
 * which issue is reported. The context is written last, so an early return leaves no output.
 */
#include "core/status/corestatusblock.h"

#include "core/optionalservice.h"
#include "core/status/corestatusmanager.h"
#include "core/status/engineentries.h"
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

// Taken while the program's static data is set up: the uptime counts from
// the process start, not from the first request.
const qint64 YVO_START_TIME = QDateTime::currentSecsSinceEpoch();

QVariantMap createEngineMap(const QString& engineId, const CoreEngineStatus& status,
                            const QMap<QString, quint64>& downloadTimes)
{
    // The iterator points into the caller's map and is used in the return below. An engine without
    // a package in the pool has no entry there, and its download time is then an empty text.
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

// The severity goes into the reply as its text, such as "warning", not as the enum's number.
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
        // An engine the status manager holds is left out even if its package is deployable, since
        // the first pass has dealt with it.
        if (listedEngineIds.contains(package.engineId) || !isDeployable(package))
            continue;
        QVariantMap entry = notDeployedEntry(package);
        // Gives these entries the same empty issue list that createEngineMap() sets, so a reader
        // finds the key in both kinds of entry.
        entry.insert(ISSUES_KEY, QVariantList());
        engines.append(entry);
        // The list is this function's own copy, so the caller's does not grow. Adding the id makes
        // further packages of the same engine skip: deployable packages for A, A and B with
        // nothing listed append two entries and return 2.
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
    // The three pointers are used below without another test, so this check has to stay ahead of
    // them.
    if (!status || !pool || !configDb)
        return false;

    const quint32 queued = status->getScanQueueInformation();
    // The disk figures are asked for the process's working directory, so they describe the volume
    // it lies on.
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
    // Both times are in whole seconds: a start at 1000 read at 1090 gives 90.
    record.insert(QStringLiteral("uptime"), qint64(QDateTime::currentSecsSinceEpoch() - YVO_START_TIME));
    // Read anew on each run, so a changed setting shows in the next report. A missing value
    // becomes 0.
    record.insert(QStringLiteral("total_scan_queue"),
                  configDb->getConfiguration(SCAN_CONFIGURATION_KEY).value(MAX_QUEUE_PER_AGENT).toInt());
    record.insert(QStringLiteral("address"), QString());
    record.insert(QStringLiteral("id"), QString());

    // insert() replaces an earlier value, so if the pool lists several packages of one engine, the
    // last one's download time counts.
    QMap<QString, quint64> downloadTimes;
    for (const update::Package& package : pool->getEnginePackages())
        downloadTimes.insert(package.engineId, package.downloadTime);

    QList<QString> listed;
    QVariantList engines;
    const QVariantMap online = status->getOnlineEngines();
    for (auto it = online.cbegin(); it != online.cend(); ++it) {
        // The id is noted before the lookup on purpose of the second pass: an engine removed
        // between the snapshot and getEngineStatus() gets no entry, but still counts as listed and
        // is not reported as undeployed in this run.
        listed.append(it.key());
        bool found = false;
        const CoreEngineStatus engine = status->getEngineStatus(it.key(), &found);
        if (found)
            engines.append(createEngineMap(it.key(), engine, downloadTimes));
    }
    const int missing = fillMissingEngines(pool, listed, engines);

    QVariantList issues;
    // Undeployed packages take precedence: with 2 of them the text is "2 engines are not
    // deployed". The second message needs both passes to have found nothing, because each missing
    // engine has also been appended to the list.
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
