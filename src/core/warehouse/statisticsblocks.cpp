/*
 * Builds statistics for a period that starts a number of hours back and stores them in workflow
 * variables. Two of the blocks turn an hours range and a period factor into a start hour, wrap it
 * with the view and rule name in a RangeTerm and pass that to CoreWareHouse; the third only lists
 * rule names. GenerateStatInfoBlock goes through buildReport, which joins many separate queries
 * with counts from the workflow's engine list. Without a warehouse, the performance block still
 * writes an empty summary, while the other two return false and write no output.
 */
#include "core/warehouse/statisticsblocks.h"

#include "core/optionalservice.h"
#include "core/warehouse/corewarehouse.h"

#include "common/foundation/exception.h"
#include "rest/settingvalue.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace {
namespace statisticsblocks {

const QString RULE_NAME_OPTION = QStringLiteral("rule_name");
const QString VIEW_OPTION = QStringLiteral("view");
const QString OUTPUT_ERROR_OPTION = QStringLiteral("output_error");
const QString HOURS_RANGE_QUERY = QStringLiteral("rest.query.hours_range");
constexpr qint64 MOST_DASHBOARD_HOURS = 10000;
constexpr quint8 TOP_LIMIT = 10;

// Counts per engine type and, under "<type>_active", of the active ones.
using StatusCounter = QMap<QString, qint16>;

// Counts each engine once under its type and once more under the "_active" name when it is active:
// two "av" engines, one of them active, give av 2 and av_active 1. A type that did not occur has
// no entry, and value() reads it as 0.
StatusCounter getEngineStatus(const QVariantList& engines)
{
    StatusCounter counter;
    for (const QVariant& engine : engines) {
        const QVariantMap entry = engine.toMap();
        const QString type = entry.value(QStringLiteral("engine_type")).toString();
        ++counter[type];
        const QVariant active = entry.value(QStringLiteral("active"));
        // Only a real bool counts as active; a text "true" or a number 1 does not, though toBool()
        // alone would accept both.
        if (active.typeId() == QMetaType::Bool && active.toBool())
            ++counter[QStringLiteral("%1_active").arg(type)];
    }
    return counter;
}

// Runs the warehouse queries one after another and joins their answers under the keys of the
// report. The return values are ignored, so the keys of the report are the same whichever queries
// fail.
QVariantMap buildReport(CoreWareHouse& warehouse, const QVariantList& engines, const RangeTerm& term)
{
    QVariantMap cdr;
    QVariantMap dlp;
    QVariantMap dlpVerdicts;
    QVariantMap vulnerabilities;
    QVariantMap blocked;
    QVariantMap allowed;
    QVariantMap scanned;
    QVariantMap infected;
    QVariantList fileBlocked;
    QVariantList verdicts;
    QVariantMap assessment;
    QVariantMap processing;
    // Each part stands alone: a failed query leaves only its own part empty.
    warehouse.totalCdrActionPerHour(term, cdr);
    warehouse.totalDlpHitPerHour(term, dlp);
    warehouse.totalDlpVerdictPerHour(term, dlpVerdicts);
    warehouse.totalVulPerHour(term, vulnerabilities);
    warehouse.totalBlockedPerHour(term, true, blocked);
    warehouse.totalBlockedPerHour(term, false, allowed);
    warehouse.totalScannedPerHour(term, -1, scanned);
    warehouse.totalScannedPerHour(term, 1, infected);
    warehouse.totalFileBlockedPerHour(term, fileBlocked);
    warehouse.totalVeltrixPerHour(term, verdicts);
    warehouse.totalVulAssesmentPerHour(term, assessment);
    warehouse.engineProcessingTimePerHour(term, processing);

    const StatusCounter counter = getEngineStatus(engines);
    // The enable flags come from the engine list and not from the database, so they are set even
    // where the query failed. They must follow the queries, as each total clears its map first and
    // would erase them.
    cdr.insert(QStringLiteral("enable"), counter.value(QStringLiteral("ds_active")) > 0);
    dlp.insert(QStringLiteral("enable"), counter.value(QStringLiteral("dlp_active")) > 0);
    dlp.insert(QStringLiteral("verdicts"), dlpVerdicts);
    vulnerabilities.insert(QStringLiteral("enable"), counter.value(QStringLiteral("quenta_active")) > 0);

    // The top lists share the start hour, view, rule name and limit of 10; only the kind differs
    // from call to call.
    const auto top = [&](int kind) { return TopTerm{term.from, TOP_LIMIT, kind, term.view, term.ruleName}; };
    QVariantList allowedTypes;
    QVariantList blockedTypes;
    QVariantList infectedTypes;
    QVariantList scannedTypes;
    QVariantList vendors;
    warehouse.topFileType(top(2), allowedTypes);
    warehouse.topFileType(top(1), blockedTypes);
    warehouse.topFileType(top(3), infectedTypes);
    warehouse.topFileType(top(4), scannedTypes);
    warehouse.topVendorPerHour(top(5), vendors);

    const QString total = QStringLiteral("total");
    const QString info = QStringLiteral("info");
    // After a failed query, value(total) and value(info) are invalid variants and not 0, since the
    // map behind them is empty; a successful query without files gives a total of 0.
    const QVariantMap files{
        {QStringLiteral("filetypes_allowed"), allowedTypes},
        {QStringLiteral("total_allowed_files"), allowed.value(total)},
        {QStringLiteral("filetypes_blocked"), blockedTypes},
        {QStringLiteral("total_blocked_files"), blocked.value(total)},
        {QStringLiteral("blocked_files_info"), blocked.value(info)},
        {QStringLiteral("filetypes_infected"), infectedTypes},
        {QStringLiteral("total_infected_files"), infected.value(total)},
        {QStringLiteral("filetypes_scanned"), scannedTypes},
        {QStringLiteral("total_scanned_files"), scanned.value(total)},
        {QStringLiteral("scanned_files_info"), scanned.value(info)},
        {QStringLiteral("total_engines"), int(counter.value(QStringLiteral("av")))},
        {QStringLiteral("total_enable_engines"), int(counter.value(QStringLiteral("av_active")))},
        {QStringLiteral("details"), verdicts},
    };
    // The total of blocked is used twice, here as total_amount and above as total_blocked_files,
    // so the two agree.
    return {
        {QStringLiteral("quarl_cdr"), cdr},
        {QStringLiteral("dlp"), dlp},
        {QStringLiteral("vulnerabilities"), vulnerabilities},
        {QStringLiteral("veltrix"), files},
        {QStringLiteral("file_blocked"),
         QVariantMap{{QStringLiteral("total_amount"), blocked.value(total)}, {QStringLiteral("details"), fileBlocked}}},
        {QStringLiteral("vul_assesment"), assessment},
        {QStringLiteral("processing_time"), processing},
        {QStringLiteral("vendors"), vendors},
    };
}

} // namespace statisticsblocks
} // namespace

// The option output_error names the variable that gets the message when run() refuses the hours
// range; without it the block still returns false but leaves no message.
GenerateStatInfoBlock::GenerateStatInfoBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    addBlockOption(statisticsblocks::RULE_NAME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(statisticsblocks::VIEW_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    declareHoursRange(*this);
    workflow::declareVariableName(*this, statisticsblocks::OUTPUT_ERROR_OPTION, BlockOption::Optional);
    declarePeriodFactor(*this);
}

GenerateStatInfoBlock::~GenerateStatInfoBlock() = default;

bool GenerateStatInfoBlock::run()
{
    using namespace statisticsblocks;
    qint64 hours = DEFAULT_HOURS_RANGE;
    // The test is on the query variable and not on the option: without the variable the default
    // applies, and it is stored under the same name, so later readers of the variable find a
    // value.
    if (!m_context.m_variables.contains(HOURS_RANGE_QUERY)) {
        m_context.insert(HOURS_RANGE_QUERY, quint32(DEFAULT_HOURS_RANGE));
    } else {
        bool valid = false;
        try {
            // The order counts: toWholeNumber() has to fill hours before the range test reads it.
            // 1 and 10000 are accepted, 0 and 10001 are refused.
            valid = rest::toWholeNumber(getBlockOptionValue(HOURS_RANGE_OPTION), &hours) && hours >= 1
                && hours <= MOST_DASHBOARD_HOURS;
        } catch (const Exception&) {
            // The dashboard names its own refusal, also for a value of the wrong type.
        }
        if (!valid) {
            const QString outputError = getBlockOptionValue(OUTPUT_ERROR_OPTION).toString();
            if (!outputError.isEmpty())
                m_context.insert(outputError, QStringLiteral("Invalid / Missing hours range"));
            return false;
        }
    }
    const qint64 factor = periodFactorOf(*this);
    const QString view = getBlockOptionValue(VIEW_OPTION).toString();
    // The start is an hour number, not a time in milliseconds: at hour 480000, a range of 24 with
    // a factor of 2 starts at 480000 - 48 = 479952. It is multiplied by MSECS_PER_HOUR only for
    // from_time, while the queries take the hour number.
    const qint64 start = nearestHourNumberOf(m_clock()) - hours * factor;
    const QString ruleName = getBlockOptionValue(RULE_NAME_OPTION).toString();
    const RangeTerm term{start, view, ruleName};

    auto* warehouse = requiredService<CoreWareHouse>(blockName());
    if (!warehouse)
        return false;
    // Without the variable the list is empty, so the engine counts are 0 and the enable flags
    // false, while the database figures are not affected.
    const QVariantList engines = m_context.m_variables.value(QStringLiteral("engine_status")).toList();
    m_context.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(),
                     QVariantMap{{QStringLiteral("from_time"), start * MSECS_PER_HOUR},
                                 {QStringLiteral("statistics"), buildReport(*warehouse, engines, term)}});
    return true;
}

GenerateStatInfoActivePerformanceBlock::GenerateStatInfoActivePerformanceBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    declareHoursRange(*this);
    addBlockOption(statisticsblocks::RULE_NAME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(statisticsblocks::VIEW_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    declarePeriodFactor(*this);
}

GenerateStatInfoActivePerformanceBlock::~GenerateStatInfoActivePerformanceBlock() = default;

bool GenerateStatInfoActivePerformanceBlock::run()
{
    using namespace statisticsblocks;
    // The factor is multiplied in at once, so hours is already the full length of the period when
    // the start is worked out below.
    const qint64 hours = hoursRangeOf(*this) * periodFactorOf(*this);
    const QString view = getBlockOptionValue(VIEW_OPTION).toString();
    const qint64 currentHour = nearestHourNumberOf(m_clock());
    const QString ruleName = getBlockOptionValue(RULE_NAME_OPTION).toString();
    const RangeTerm term{currentHour - hours, view, ruleName};

    QVariantMap summary;
    // The warehouse is optional here and the return value is ignored: without the service or after
    // a failed query the summary stays empty and the block still succeeds, with from_time telling
    // which period was asked for.
    if (auto* warehouse = optionalService<CoreWareHouse>(m_context))
        warehouse->totalActivePerformancePerHour(term, summary);
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    m_context.insert(output, QVariantMap{{QStringLiteral("from_time"), term.from * MSECS_PER_HOUR},
                                         {QStringLiteral("active_performance"), summary}});
    return true;
}

GetStatRulesBlock::GetStatRulesBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

GetStatRulesBlock::~GetStatRulesBlock() = default;

bool GetStatRulesBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* warehouse = requiredService<CoreWareHouse>(blockName());
    QStringList names;
    // The pointer test must come first, as the second operand calls through it. On either failure
    // the output variable is not written, so a value it held before stays.
    if (!warehouse || !warehouse->rules(names))
        return false;
    m_context.insert(output, names);
    return true;
}

} // namespace tesk::core
