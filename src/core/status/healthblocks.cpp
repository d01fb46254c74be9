/*
 * Answers health questions for workflows by placing a map in the workflow context, under the
 * variable that the output option names. The liveness answer tests the configuration database on
 * the spot and adds the last known state of the other parts, while the readiness answer is drawn
 * wholly from the health checker's record and also decides the block's result. The settings answer
 * joins the stored configuration with the engines known to the update pool and to the status
 * manager, so a page can show which are required. Services are looked up on each run; when one
 * that a block cannot do without is absent, it returns false and writes no output.
 */
#include "core/status/healthblocks.h"

#include "core/optionalservice.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"

#include "common/foundation/globalasset.h"
#include "rest/configdb.h"
#include "rest/healthchecksettings.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>

namespace tesk::core {

// Named: the library's unity build puts other files' constants beside these.
namespace {
namespace healthreplies {

// Shared by two reports with different value types: the liveness report stores the texts below
// under it, the readiness report a bool.
const QString STATUS_KEY = QStringLiteral("status");
const QString DATABASE_KEY = QStringLiteral("database");
const QString CONNECTED = QStringLiteral("connected");
const QString DISCONNECTED = QStringLiteral("disconnected");

const QString VERBOSE_OPTION = QStringLiteral("verbose");
const QString SKIP_SCAN_QUEUE_OPTION = QStringLiteral("skip_scan_queue");

// The keys of a readiness report's engine entries.
const QString READY_ENGINE_ID_KEY = QStringLiteral("engine_id");
// Readiness entries and settings entries use different keys for the same facts, "required" here
// and "is_selected" there, so the two sets of constants are not interchangeable.
const QString READY_REQUIRED_KEY = QStringLiteral("required");

// The keys of a settings reply's engine entries.
const QString ENGINE_ID_KEY = QStringLiteral("id");
const QString DISPLAY_NAME_KEY = QStringLiteral("display_name");
const QString REQUIRED_KEY = QStringLiteral("is_selected");

// Looked up by the short engine id, with exact case. An id without an entry still gets a name from
// getEngineName(), so a gap here changes only the text shown.
const QMap<QString, QString> engineNameMap = {
    {QStringLiteral("7z"), QStringLiteral("Archive Extraction")},
    {QStringLiteral("aegislab"), QStringLiteral("AegisLab")},
    {QStringLiteral("ahnlab"), QStringLiteral("Ahnlab")},
    {QStringLiteral("antiy"), QStringLiteral("Antiy")},
    {QStringLiteral("avira"), QStringLiteral("Avira")},
    {QStringLiteral("bitdefender"), QStringLiteral("BitDefender")},
    {QStringLiteral("cirrana"), QStringLiteral("Threat Intelligence")},
    {QStringLiteral("clamav"), QStringLiteral("ClamAV")},
    {QStringLiteral("client-updater"), QStringLiteral("Client Updater Package")},
    {QStringLiteral("comodo"), QStringLiteral("Comodo")},
    {QStringLiteral("compression"), QStringLiteral("Archive Compression")},
    {QStringLiteral("crowdstrike"), QStringLiteral("CrowdStrike Falcon ML")},
    {QStringLiteral("cyren"), QStringLiteral("Cyren")},
    {QStringLiteral("dlp"), QStringLiteral("Wardex DLP")},
    {QStringLiteral("ds"), QStringLiteral("Quarl CDR")},
    {QStringLiteral("emsisoft"), QStringLiteral("Emsisoft")},
    {QStringLiteral("eset"), QStringLiteral("Eset")},
    {QStringLiteral("filetype"), QStringLiteral("FileType")},
    {QStringLiteral("filseclab"), QStringLiteral("Filseclab")},
    {QStringLiteral("frep"), QStringLiteral("File Reputation Engine")},
    {QStringLiteral("frep-pro"), QStringLiteral("File Reputation Engine")},
    {QStringLiteral("hauri"), QStringLiteral("Hauri")},
    {QStringLiteral("huorong"), QStringLiteral("Huorong")},
    {QStringLiteral("ikarus"), QStringLiteral("Ikarus")},
    {QStringLiteral("jiangmin"), QStringLiteral("Jiangmin")},
    {QStringLiteral("k7"), QStringLiteral("K7")},
    {QStringLiteral("kaspersky"), QStringLiteral("Kaspersky")},
    {QStringLiteral("lavasoft"), QStringLiteral("Lavasoft")},
    {QStringLiteral("mcafee"), QStringLiteral("McAfee")},
    {QStringLiteral("nano"), QStringLiteral("Nano")},
    {QStringLiteral("netgate"), QStringLiteral("NETGATE")},
    {QStringLiteral("nprotect"), QStringLiteral("TACHYON")},
    {QStringLiteral("preventon"), QStringLiteral("Preventon")},
    {QStringLiteral("quenta"), QStringLiteral("Vulnerability Scanning")},
    {QStringLiteral("quenta-updater"), QStringLiteral("QUENTA Updater Windows")},
    {QStringLiteral("quickheal"), QStringLiteral("Quick Heal")},
    {QStringLiteral("rocketcyber"), QStringLiteral("RocketCyber")},
    {QStringLiteral("sophos"), QStringLiteral("Sophos")},
    {QStringLiteral("superantispyware"), QStringLiteral("SUPERAntiSpyware")},
    {QStringLiteral("symantec"), QStringLiteral("Symantec")},
    {QStringLiteral("systweak"), QStringLiteral("Systweak")},
    {QStringLiteral("trendmicro"), QStringLiteral("Trend Micro")},
    {QStringLiteral("trendmicrohousecall"), QStringLiteral("Trend Micro House Call")},
    {QStringLiteral("v3wrapper"), QStringLiteral("Veltrix V3 Update Wrapper")},
    {QStringLiteral("viritexplorer"), QStringLiteral("Vir.IT eXplorer")},
    {QStringLiteral("viritml"), QStringLiteral("Vir.IT ML")},
    {QStringLiteral("virusblokada"), QStringLiteral("VirusBlokada")},
    {QStringLiteral("webroot"), QStringLiteral("Webroot SMD")},
    {QStringLiteral("windowsdefender"), QStringLiteral("Windows Defender")},
    {QStringLiteral("xviruspersonalguard"), QStringLiteral("Xvirus Personal Guard")},
    {QStringLiteral("yara"), QStringLiteral("Yara")},
    {QStringLiteral("zillya"), QStringLiteral("Zillya")},
};

// The engines that are not anti-malware engines.
const QStringList notAVGroup = {
    QStringLiteral("filetype"), QStringLiteral("7z"),      QStringLiteral("dlp"),    QStringLiteral("ds"),
    QStringLiteral("frep"),     QStringLiteral("cirrana"), QStringLiteral("quenta"), QStringLiteral("yara"),
};

// These defaults stand in only for settings that have not been stored; a stored value, even 0, is
// kept.
constexpr int DEFAULT_SCAN_QUEUE_THRESHOLD = 100;
constexpr int DEFAULT_ACTIVE_AV_ENGINES = 0;

// Cuts at the first underscore, so versions and platforms of one engine share an id:
// "ds_7_windows" gives "ds", while "frep-pro" stays whole. An empty id, or one that begins with an
// underscore, gives an empty string, which the caller has to filter out.
QString shortEngineId(const QString& engineId)
{
    return engineId.section(QLatin1Char('_'), 0, 0);
}

} // namespace healthreplies
} // namespace

HealthCheckBlock::HealthCheckBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

// Returns true even when the database or a part is disconnected: the state is told in the report,
// and false is kept for a missing database service.
bool HealthCheckBlock::run()
{
    using namespace healthreplies;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* configDb = optionalService<rest::ConfigDb>(m_context);
    if (!configDb)
        return false;
    // Tested live, unlike the other parts, so this entry can be newer than the rest of the report.
    const bool connected = configDb->testDbConnection();
    QVariantMap report{{DATABASE_KEY, QVariantMap{{STATUS_KEY, connected ? CONNECTED : DISCONNECTED}}}};
    // The deployment's other parts as the health checker last found them
    // (at most one period ago): a live look at each would hold the probe up
    // for as long as a server that is away takes to time out.
    if (const auto* asset = optionalService<GlobalAsset>(m_context)) {
        // Parts sit at the top level beside "database", so their keys must differ from it and from
        // one another; insert() replaces an entry with an equal key. Without the asset service the
        // report holds the database alone.
        for (const PartHealthCheckStruct& part : asset->getHealthCheckStatus().parts)
            report.insert(part.key, QVariantMap{{STATUS_KEY, part.connected ? CONNECTED : DISCONNECTED}});
    }
    m_context.insert(output, report);
    return true;
}

ReadyCheckBlock::ReadyCheckBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace healthreplies;
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    // The verbose option is taken by reference only, as text or number, whereas the scan-queue
    // option below also accepts a literal and must be a bool.
    addBlockOption(VERBOSE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::Number);
    addBlockOption(SKIP_SCAN_QUEUE_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference, BlockOption::Bool);
}

// Gives its verdict through the return value and the details through the output variable. All
// checks are reported even after one has failed, so a verbose reader sees every cause at once.
bool ReadyCheckBlock::run()
{
    using namespace healthreplies;
    // As text, an empty string, "0" and "false" in any case count as false and other text as true;
    // as a number, only 0 is false.
    const bool verbose = getBlockOptionValue(VERBOSE_OPTION).toBool();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* asset = optionalService<GlobalAsset>(m_context);
    // Here false comes without any output being written, whereas a verdict of not ready leaves at
    // least an empty map in the variable.
    if (!asset)
        return false;
    // One copy serves the whole run, so the verdict and the reported details agree even if the
    // checker updates its record meanwhile.
    const HealthCheckStruct record = asset->getHealthCheckStatus();

    // A disabled check counts as ready, whatever the record says about the database, parts or
    // engines. The output is still written, with a message only when verbose.
    if (!record.enabled) {
        m_context.insert(output, verbose ? QVariantMap{{QStringLiteral("msg"),
                                                        QStringLiteral("Health check feature is disabled")}}
                                         : QVariantMap());
        return true;
    }

    // Read only for a check that runs, before anything is written.
    const bool skipScanQueue = getBlockOptionValue(SKIP_SCAN_QUEUE_OPTION).toBool();
    // The verdict starts from the database and can only turn from true to false in the steps
    // below.
    bool ready = record.database;
    QVariantMap report{{DATABASE_KEY, QVariantMap{{STATUS_KEY, record.database}}}};
    for (const PartHealthCheckStruct& part : std::as_const(record.parts)) {
        report.insert(part.key, QVariantMap{{STATUS_KEY, part.connected}});
        // The entry is inserted before the verdict is updated, so a failing part never keeps a
        // later one out of the report.
        ready = ready && part.connected;
    }
    // Skipping leaves the queue out of both the report and the verdict: with scanQueueOk false and
    // everything else in order, the block returns true when skipping and false otherwise.
    if (!skipScanQueue) {
        report.insert(QStringLiteral("scan_queue"), QVariantMap{
                                                        {STATUS_KEY, record.scanQueueOk},
                                                        {QStringLiteral("max_number_in_queue"), record.maxNumberInQueue},
                                                        {QStringLiteral("number_in_queue"), record.numberInQueue},
                                                        {QStringLiteral("threshold"), int(record.scanQueueThreshold)},
                                                    });
        ready = ready && record.scanQueueOk;
    }
    // Despite its key, this entry holds no count, only the recorded outcome and the threshold.
    report.insert(QStringLiteral("number_active_av_engines"),
                  QVariantMap{{STATUS_KEY, record.activeEnginesOk},
                              {QStringLiteral("threshold"), record.activeEnginesThreshold}});
    ready = ready && record.activeEnginesOk;

    // A copy, because the record is const and the entries are sorted for display below.
    QList<EngineHealthCheckStruct> engines = record.engines;
    for (const EngineHealthCheckStruct& engine : std::as_const(engines)) {
        // Engines that are not required are listed but do not touch the verdict: one with required
        // false and status false leaves a ready system ready.
        if (engine.required)
            ready = ready && engine.status;
    }
    // Required engines come first, then the order is by id: a required "b" stands ahead of an
    // optional "a". Comparing the ids only when the flags are equal keeps this a consistent
    // ordering, which std::sort needs.
    std::sort(engines.begin(), engines.end(), [](const EngineHealthCheckStruct& a, const EngineHealthCheckStruct& b) {
        if (a.required != b.required)
            return a.required;
        return a.engineId < b.engineId;
    });
    QVariantList entries;
    for (const EngineHealthCheckStruct& engine : std::as_const(engines)) {
        entries.append(QVariantMap{{READY_ENGINE_ID_KEY, engine.engineId},
                                   {READY_REQUIRED_KEY, engine.required},
                                   {STATUS_KEY, engine.status}});
    }
    report.insert(QStringLiteral("engines"), entries);

    // Without verbose the map is empty, so the caller learns only the verdict.
    m_context.insert(output, verbose ? report : QVariantMap());
    return ready;
}

GetHealthCheckConfigBlock::GetHealthCheckConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

// Expects the short id in the case the table uses. An id that is not listed is shown with its
// first letter raised, so "foo" becomes "Foo"; an empty id stays empty.
QString GetHealthCheckConfigBlock::getEngineName(const QString& id)
{
    using namespace healthreplies;
    const auto it = engineNameMap.constFind(id);
    if (it != engineNameMap.cend())
        return *it;
    return id.isEmpty() ? id : id.left(1).toUpper() + id.mid(1);
}

// Puts the engines missing from notAVGroup first and the listed ones last, each part by id: "ds",
// "zeta", "alpha" become "alpha", "zeta", "ds". An id unknown to that list therefore sorts with
// the anti-malware engines.
void GetHealthCheckConfigBlock::sort(QVariantList& list) const
{
    using namespace healthreplies;
    std::sort(list.begin(), list.end(), [](const QVariant& a, const QVariant& b) {
        const QString first = a.toMap().value(ENGINE_ID_KEY).toString();
        const QString second = b.toMap().value(ENGINE_ID_KEY).toString();
        const bool firstOther = notAVGroup.contains(first);
        const bool secondOther = notAVGroup.contains(second);
        // Exactly one of the two is in the list here, so the first goes ahead just when the second
        // is the listed one.
        if (firstOther != secondOther)
            return secondOther;
        return first < second;
    });
}

// Builds the settings reply in three steps: fill in the defaults, turn the stored list of required
// engines into a set, then write one entry per known engine with a flag taken from that set.
bool GetHealthCheckConfigBlock::run()
{
    using namespace healthreplies;
    namespace setting = rest::healthchecksetting;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* configDb = optionalService<rest::ConfigDb>(m_context);
    auto* pool = optionalService<UpdatePool>(m_context);
    const auto* status = optionalService<CoreStatusManager>(m_context);
    // Without its catalogue the page would offer fewer engines than the
    // checker counts, and saving it would drop the others' requirement.
    if (!configDb || !pool || !status)
        return false;

    QVariantMap settings = configDb->getConfiguration(HEALTHCHECK_CONFIGURATION_KEY);
    // Set on each run, replacing any stored value, so the database check always appears as
    // switched on.
    settings.insert(DATABASE_KEY, true);
    const QVariant enabled = settings.value(setting::ENABLE_FEATURE);
    // A missing value, or one that cannot be read as a bool, means enabled; only a stored value
    // that reads as false turns the feature off in the reply.
    settings.insert(setting::ENABLE_FEATURE, enabled.isValid() && enabled.canConvert<bool>() ? enabled.toBool() : true);
    if (!settings.contains(setting::SCAN_QUEUE))
        settings.insert(setting::SCAN_QUEUE, DEFAULT_SCAN_QUEUE_THRESHOLD);
    if (!settings.contains(setting::NUMBER_ACTIVE_AV_ENGINES))
        settings.insert(setting::NUMBER_ACTIVE_AV_ENGINES, DEFAULT_ACTIVE_AV_ENGINES);

    // Stored names are lowered while catalogue ids are compared as they are, so an id has to be
    // lower case to be found in this set.
    QSet<QString> required;
    const QVariant stored = settings.value(setting::REQUIRED_ENGINES);
    if (stored.isValid() && stored.canConvert<QVariantList>()) {
        for (const QString& engine : stored.toStringList()) {
            if (!engine.isEmpty())
                required.insert(engine.toLower());
        }
        // The raw list leaves the reply because the flag in each engine entry replaces it. This
        // changes only the local map, not the stored configuration.
        settings.remove(setting::REQUIRED_ENGINES);
    }

    // Joins two sources, so an engine with a package that is not running and one that is online
    // without a package both appear.
    QStringList catalogue;
    for (const update::Package& package : pool->getEnginePackages())
        catalogue.append(shortEngineId(package.engineId));
    for (const QString& engineId : status->getOnlineEngineIds())
        catalogue.append(shortEngineId(engineId));
    // Has to follow the shortening: "ds_7_windows" and "ds_8_linux" differ as full ids but are
    // both "ds" here, and the page shows one entry for them.
    catalogue.removeDuplicates();
    // Drops the empty strings that shortEngineId() gives for ids with nothing before the first
    // underscore; a null QString equals an empty one.
    catalogue.removeAll(QString());

    QVariantList engines;
    for (const QString& id : std::as_const(catalogue)) {
        engines.append(QVariantMap{{ENGINE_ID_KEY, id},
                                   {DISPLAY_NAME_KEY, getEngineName(id)},
                                   {REQUIRED_KEY, required.contains(id)}});
    }
    // Ids are unique by now, so the order is the same for the same engines, whichever source
    // listed them first.
    sort(engines);
    settings.insert(QStringLiteral("engines"), engines);
    m_context.insert(output, settings);
    return true;
}

} // namespace tesk::core
