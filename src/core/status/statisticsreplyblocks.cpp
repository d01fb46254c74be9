/*
 * Turns the warehouse's per-hour query results into the variant maps of two dashboard replies, one
 * workflow block each. A run reads its options, derives the start of the range from the clock,
 * queries the warehouse and inserts a finished map into the workflow context. The general block
 * folds four queries into counters per hour and sums over the range, while the scan block nests
 * nine series in sections and adds figures from rules, engines and the scan database. A service
 * that is null leaves its part empty, false or zero instead of failing the run.
 */
#include "core/status/statisticsreplyblocks.h"

#include "core/engines/coreenginekernel.h"
#include "core/optionalservice.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/warehouse/corewarehouse.h"

#include "rest/configdb.h"
#include "rest/entitytype.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

namespace tesk::core {

// Named: the library's unity build puts other files' constants beside these.
namespace {
namespace statisticsreplies {

const QString VIEW_OPTION = QStringLiteral("view");
// The view of the dashboard overview.
const QString ALL_VIEW = QStringLiteral("all");

QVariantMap label(const QString& id, const char* text)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("label"), QString::fromLatin1(text)}};
}

// The ids repeat the keys of the data sent beside them: the five LABEL_ constants are the counters
// of "summary" and "details", the three "_state" ids are the keys of getState(). A key renamed in
// one place only leaves its label without a value.
QVariantList labels()
{
    return {
        label(LABEL_TOTAL_PROCESSED, "Total files processed"),
        label(LABEL_MALWARE_DETECTED, "Malware detected"),
        label(LABEL_VULNERABILITIES_DETECTED, "Vulnerabilities detected"),
        label(LABEL_DLP_DETECTED, "Dlp detected"),
        label(LABEL_THREATS_PREVENTED, "Threats prevented"),
        label(QStringLiteral("ms_state"), "MS"),
        label(QStringLiteral("ds_state"), "DS"),
        label(QStringLiteral("vs_state"), "VS"),
    };
}

// The key of an hour in "details": its age in milliseconds.
QString ageKey(qint64 currentHour, qint64 hour)
{
    // With currentHour 500000, hour 499998 gives 2 * 3600000, so the key is "7200000". Every
    // series has to use this function, because equal keys bring the figures of one hour together
    // in one entry.
    return QString::number((currentHour - hour) * MSECS_PER_HOUR);
}

// Merges one series, hour number to count, into details and adds its counts to total. It can run
// for several series in turn, since it changes only its own figure in an entry that is already
// there.
void buildFromRangedNumber(const QVariantMap& perHour, qint64 currentHour, const QString& figure,
                           QVariantMap& details, int& total)
{
    for (auto it = perHour.cbegin(); it != perHour.cend(); ++it) {
        const QString key = ageKey(currentHour, it.key().toLongLong());
        // An hour seen for the first time starts from DEFAULT_REPORT, so each entry has all five
        // counters even if only one series mentions the hour. toMap() returns a copy, which is why
        // the entry is inserted again after the change.
        QVariantMap entry = details.value(key, DEFAULT_REPORT).toMap();
        const int count = it.value().toInt();
        entry.insert(figure, count);
        details.insert(key, entry);
        total += count;
    }
}

// Fills "details" and "summary", or returns false and leaves statistics untouched. currentHour has
// to be the hour from which term was derived, otherwise the ages in the keys do not fit the range.
bool buildReport(CoreWareHouse& warehouse, const RangeTerm& term, qint64 currentHour, QVariantMap& statistics)
{
    QVariantMap vulnerabilities;
    QVariantMap dlp;
    QVariantMap converted;
    QMap<qint64, QMap<int, int>> verdicts;
    // All four queries finish before anything is built, and the first one that fails skips the
    // rest, so a report never mixes real figures with zeros that stand for a failed query.
    if (!warehouse.rangedVulnerabilityPerHour(term, vulnerabilities) || !warehouse.rangedDlpPerHour(term, dlp)
        || !warehouse.rangedConvertedPerHour(term, converted) || !warehouse.rangedVerdictPerHourInNumber(term, verdicts))
        return false;

    QVariantMap details;
    int vulnerable = 0;
    int leaking = 0;
    int prevented = 0;
    buildFromRangedNumber(vulnerabilities, currentHour, LABEL_VULNERABILITIES_DETECTED, details, vulnerable);
    buildFromRangedNumber(dlp, currentHour, LABEL_DLP_DETECTED, details, leaking);
    buildFromRangedNumber(converted, currentHour, LABEL_THREATS_PREVENTED, details, prevented);
    int processed = 0;
    int infected = 0;
    for (auto it = verdicts.cbegin(); it != verdicts.cend(); ++it) {
        const QString key = ageKey(currentHour, it.key());
        QVariantMap entry = details.value(key, DEFAULT_REPORT).toMap();
        // Verdict number 1 is the one counted as malware, while the processed files are the sum
        // over all verdicts: {0: 5, 1: 2, 3: 1} gives malware 2 and processed 8. An hour without
        // verdict 1 counts 0.
        const int malware = it->value(1, 0);
        int all = 0;
        for (int count : *it)
            all += count;
        entry.insert(LABEL_MALWARE_DETECTED, malware);
        entry.insert(LABEL_TOTAL_PROCESSED, all);
        details.insert(key, entry);
        infected += malware;
        processed += all;
    }
    statistics.insert(QStringLiteral("details"), details);
    statistics.insert(QStringLiteral("summary"), QVariantMap{
                                                     {LABEL_TOTAL_PROCESSED, processed},
                                                     {LABEL_MALWARE_DETECTED, infected},
                                                     {LABEL_VULNERABILITIES_DETECTED, vulnerable},
                                                     {LABEL_DLP_DETECTED, leaking},
                                                     {LABEL_THREATS_PREVENTED, prevented},
                                                 });
    return true;
}

// The nine series of the scan statistics; empty when one query fails.
QVariantMap scanSeries(CoreWareHouse& warehouse, const RangeTerm& term)
{
    QVariantMap dlpHits;
    QVariantMap converted;
    QVariantMap blocked;
    QVariantMap verdicts;
    QVariantMap allowed;
    QVariantMap vulnerabilities;
    QVariantMap dlp;
    QVariantMap batches;
    QVariantMap submitted;
    if (!warehouse.rangedDlpHitPerHour(term, dlpHits) || !warehouse.rangedConvertedPerHour(term, converted)
        || !warehouse.rangedVerdictPerHour(term, true, blocked) || !warehouse.rangedVerdictPerHour(term, false, verdicts)
        || !warehouse.rangedAllowedConvertedPerHour(term, allowed)
        || !warehouse.rangedVulnerabilityPerHour(term, vulnerabilities) || !warehouse.rangedDlpPerHour(term, dlp)
        || !warehouse.rangedBatchPerHour(term, batches) || !warehouse.rangedSubmittedPerHour(term, submitted))
        return {};
    // The result of the query with false becomes the "statistics" section, and the allowed and
    // blocked series are nested in it beside the keys that the query wrote.
    verdicts.insert(QStringLiteral("allowed"), allowed);
    verdicts.insert(QStringLiteral("blocked"), blocked);
    return {
        {QStringLiteral("dlp"), QVariantMap{{QStringLiteral("hits"), dlpHits}, {QStringLiteral("detected"), dlp}}},
        {QStringLiteral("sanitizations"), QVariantMap{{QStringLiteral("converted"), converted}}},
        {QStringLiteral("statistics"), verdicts},
        {QStringLiteral("vulnerabilities"), vulnerabilities},
        {QStringLiteral("batches"), batches},
        {QStringLiteral("statistics_submitted_files"), submitted},
    };
}

// Adds up the lengths of the "conversions" lists in a mapping: two entries with 3 and 2
// conversions give 5. An invalid value gives 0, and an entry without that list adds nothing.
int conversionsOf(const QVariant& mapped)
{
    int total = 0;
    if (!mapped.isValid())
        return total;
    for (const QVariant& entry : mapped.toList())
        total += int(entry.toMap().value(QStringLiteral("conversions")).toList().size());
    return total;
}

QVariantMap configCdrReport(rest::RuleFeature* rules, const QList<rest::Rule>& ruleList)
{
    const int total = rules ? conversionsOf(rules->getMappingValue(QStringLiteral("DS_CONFIG")))
                                  + conversionsOf(rules->getMappingValue(QStringLiteral("AV_COMPRESSION_CONFIG")))
                            : 0;
    static const QRegularExpression sanitization(QStringLiteral("^ds\\..+\\.group\\.convert$"));
    static const QRegularExpression compression(QStringLiteral("^compression\\..+\\.group\\.compress$"));
    // The set keeps distinct option names, so "ds.pdf.group.convert" enabled in three rules counts
    // once. The figure says how many conversions at least one rule enables, not how many rules do
    // so.
    QSet<QString> enabled;
    for (const rest::Rule& rule : ruleList) {
        for (auto it = rule.optionValues.cbegin(); it != rule.optionValues.cend(); ++it) {
            if ((sanitization.match(it.key()).hasMatch() || compression.match(it.key()).hasMatch())
                && it.value().toBool())
                enabled.insert(it.key());
        }
    }
    return {{QStringLiteral("configured"), qint64(enabled.size())}, {QStringLiteral("total"), total}};
}

// Reads the signature counts from the first online engine whose id starts with "quenta"; later
// matches are not tried, even if this one gives no status. Both counts stay 0 without the status
// manager, the kernel, such an engine or its status.
QVariantMap configVulReport(CoreStatusManager* status, CoreEngineKernel* kernel)
{
    quint64 hashes = 0;
    quint64 cves = 0;
    QString engineId;
    if (status) {
        for (const QString& id : status->getOnlineEngineIds()) {
            if (id.startsWith(QLatin1String("quenta"))) {
                engineId = id;
                break;
            }
        }
    }
    QVariantMap engines;
    if (!engineId.isEmpty() && kernel && kernel->fetchEngineStatus(engineId, engines)) {
        // The two counts share one text, split at the dot: "1200.345" gives 1200 hashes and 345
        // cves. A text with no dot or with more than one leaves both at 0, and a part that is no
        // number becomes 0.
        const QStringList parts =
            engines.value(engineId).toMap().value(QStringLiteral("sign_count")).toString().split(QLatin1Char('.'));
        if (parts.size() == 2) {
            hashes = parts.at(0).toULongLong(nullptr, 10);
            cves = parts.at(1).toULongLong(nullptr, 10);
        }
    }
    return {{QStringLiteral("hashes"), hashes}, {QStringLiteral("cves"), cves}};
}

// Whether a rule enables data-loss prevention.
bool dlpConfigured(const QList<rest::Rule>& ruleList)
{
    for (const rest::Rule& rule : ruleList) {
        if (rule.optionValues.value(QStringLiteral("dlp.filescan")).toBool())
            return true;
    }
    return false;
}

} // namespace statisticsreplies
} // namespace

StoreGeneralStatisticsBlock::StoreGeneralStatisticsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    declareHoursRange(*this);
}

StoreGeneralStatisticsBlock::~StoreGeneralStatisticsBlock() = default;

bool StoreGeneralStatisticsBlock::run()
{
    using namespace statisticsreplies;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const qint64 hours = hoursRangeOf(*this);
    // One clock reading serves both the start of the range and the ages in the keys; a second
    // reading after the turn of an hour would shift every key by 3600000.
    const qint64 currentHour = hourNumberOf(m_clock());
    const RangeTerm term{currentHour - hours, ALL_VIEW, QString()};

    // The result of buildReport() is not needed: after a failure this map is still empty, and the
    // reply goes out with labels and state.
    QVariantMap statistics;
    if (auto* warehouse = optionalService<CoreWareHouse>(m_context))
        buildReport(*warehouse, term, currentHour, statistics);
    m_context.insert(output, QVariantMap{
                                 {QStringLiteral("labels"), labels()},
                                 {QStringLiteral("data"), QVariantMap{{QStringLiteral("statistics"), statistics},
                                                                      {QStringLiteral("state"), getState()}}},
                             });
    return true;
}

QVariantMap StoreGeneralStatisticsBlock::getState() const
{
    const auto* status = optionalService<CoreStatusManager>(m_context);
    // A type counts as active when the status manager returns a non-empty status for it. The null
    // test comes first, so without the manager the call is not made.
    const auto active = [status](EngineType type) { return status && !status->getEngineStatus(quint32(type)).isEmpty(); };
    return {
        {QStringLiteral("ds_state"), active(DS_ENGINE)},
        {QStringLiteral("vs_state"), active(VULNERABILITY_ENGINE)},
        {QStringLiteral("ms_state"), active(AV_ENGINE)},
    };
}

StoreScanStatisticsBlock::StoreScanStatisticsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    declareHoursRange(*this);
    addBlockOption(statisticsreplies::VIEW_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Reference,
                   workflow::BlockOption::String | workflow::BlockOption::ConvertibleToString);
}

StoreScanStatisticsBlock::~StoreScanStatisticsBlock() = default;

bool StoreScanStatisticsBlock::run()
{
    using namespace statisticsreplies;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString view = getBlockOptionValue(VIEW_OPTION).toString();
    const qint64 hours = hoursRangeOf(*this);
    const RangeTerm term{hourNumberOf(m_clock()) - hours, view, QString()};

    auto* warehouse = optionalService<CoreWareHouse>(m_context);
    // An empty map stands for a missing warehouse as well as a failed query. The lookups below
    // then yield empty maps or invalid values, so the rest needs no branch for errors.
    const QVariantMap series = warehouse ? scanSeries(*warehouse, term) : QVariantMap();

    auto* rules = workflow::entityStore<rest::RuleFeature>(optionalService<rest::ConfigDb>(m_context), rest::RULE);
    const QList<rest::Rule> ruleList = rules ? rules->getRules() : QList<rest::Rule>();
    QVariantMap dlp = series.value(QStringLiteral("dlp")).toMap();
    dlp.insert(QStringLiteral("configured"), dlpConfigured(ruleList));
    QVariantMap sanitizations = series.value(QStringLiteral("sanitizations")).toMap();
    sanitizations.insert(QStringLiteral("cdr"), configCdrReport(rules, ruleList));
    // This section starts from the engine's counts and not from the series, because the
    // vulnerabilities series is a bare map without sections; it goes under "detected" beside
    // "hashes" and "cves".
    QVariantMap vulnerabilities = configVulReport(optionalService<CoreStatusManager>(m_context),
                                                  optionalService<CoreEngineKernel>(m_context));
    vulnerabilities.insert(QStringLiteral("detected"), series.value(QStringLiteral("vulnerabilities")));
    const auto* scanDb = optionalService<ScanDb>(m_context);

    m_context.insert(output, QVariantMap{
                                 {QStringLiteral("dlp"), dlp},
                                 {QStringLiteral("sanitizations"), sanitizations},
                                 {QStringLiteral("vulnerabilities"), vulnerabilities},
                                 {QStringLiteral("statistics"), series.value(QStringLiteral("statistics"))},
                                 {QStringLiteral("batches"), series.value(QStringLiteral("batches"))},
                                 {QStringLiteral("statistics_submitted_files"),
                                  series.value(QStringLiteral("statistics_submitted_files"))},
                                 {QStringLiteral("last_threat"), scanDb ? scanDb->getLastThreat() : QString()},
                             });
    return true;
}

} // namespace tesk::core
