/*
 * Turns two maps of time statistics into a stacked bar, its legend and a table. One pass over the
 * maps builds the table rows and sums the engine averages; that sum joins hashing, queue and
 * waiting to form the total against which the segments are sized. The bar and the legend are fed
 * from the same segment list, the table from the sorted rows. The engine sum is an in-out
 * argument, so the rows must be built before the total is taken.
 */
#include "core/report/processingchart.h"

#include "core/report/reportformat.h"
#include "core/report/stagebar.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <array>

namespace tesk::core::report::Internal {

namespace {

const QString KEY_AVG = QStringLiteral("avg");
const QString KEY_MAX = QStringLiteral("max");
const QString KEY_MIN = QStringLiteral("min");
const QString KEY_HASH = QStringLiteral("hash_time");
const QString KEY_QUEUE = QStringLiteral("queue_time");
const QString KEY_WAIT = QStringLiteral("wait_time");
const QString KEY_WAIT_CHILDREN = QStringLiteral("wait_child_files_time");
const QString KEY_EXTRACTION = QStringLiteral("extraction");

const QString STAGE_HASHING = QStringLiteral("Hashing");
const QString STAGE_QUEUE = QStringLiteral("In-Queue");
const QString STAGE_EXTRACTION = QStringLiteral("Extraction");
const QString STAGE_WAITING = QStringLiteral("Waiting");
const QString STAGE_ENGINES = QStringLiteral("Engine Processing");

// Engine stages whose time counts in the engine share but that get no row.
const QStringList& ignoreEngines()
{
    static const QStringList engines{QStringLiteral("cloud"), QStringLiteral("yara")};
    return engines;
}

ProcessingStage stageRow(const QString& name, const QVariantMap& times)
{
    // The order average, max, min matches the column headings that genProcessingTimeChart passes
    // to the table. A missing value shows as "0".
    return {name, prettyNumber(countValue(times, KEY_AVG)), prettyNumber(countValue(times, KEY_MAX)),
            prettyNumber(countValue(times, KEY_MIN))};
}

quint64 averageOf(const QVariantMap& statistics, const QString& key)
{
    // A missing key gives an empty map and so an average of 0, which the chart treats as a stage
    // without time.
    return countValue(statistics.value(key).toMap(), KEY_AVG);
}

} // namespace

ProcessingStageMap getAvgProcessingTimeInfo(const QVariantMap& active, const QVariantMap& processing,
                                            quint64& engineTotal)
{
    // An array rather than a map, so the rows are gathered in this order; "Waiting Child Files"
    // has no slot in sortProcess and lands behind the slotted rows.
    static const std::array<std::pair<QString, QString>, 4> activeStages{{
        {KEY_HASH, STAGE_HASHING},
        {KEY_QUEUE, STAGE_QUEUE},
        {KEY_WAIT, STAGE_WAITING},
        {KEY_WAIT_CHILDREN, QStringLiteral("Waiting Child Files")},
    }};
    QList<ProcessingStage> stages;
    QList<ProcessingStage> engines;
    for (const auto& [key, name] : activeStages) {
        const QVariantMap times = active.value(key).toMap();
        if (!times.isEmpty())
            stages << stageRow(name, times);
    }
    // The map iterates in key order, so the engine rows come out sorted by key. Unlike the stages
    // above, an entry with no times is not skipped; if it gets a row, the row shows zeros.
    for (auto it = processing.cbegin(); it != processing.cend(); ++it) {
        const QVariantMap times = it.value().toMap();
        const QString name = getName(it.key());
        // A display name from getName marks a stage that gets a row and counts in the total. With
        // averages av 40, yara 5 and an unnamed engine 10, engineTotal grows by 45: yara counts
        // without a row, the unnamed engine gets a row without counting.
        if (!name.isEmpty()) {
            stages << stageRow(name, times);
            engineTotal += countValue(times, KEY_AVG);
        } else if (ignoreEngines().contains(it.key())) {
            engineTotal += countValue(times, KEY_AVG);
        } else {
            engines << stageRow(it.key(), times);
        }
    }
    return {{QStringLiteral("avgProcess"), sortProcess(stages)}, {QStringLiteral("avgAvProcess"), engines}};
}

QList<ProcessingStage> sortProcess(QList<ProcessingStage>& rows)
{
    // The slot for extraction uses the getName text "Archive extraction", as the rows do, not the
    // "Extraction" label of the bar.
    static const QStringList slotNames{STAGE_HASHING, STAGE_QUEUE, getName(KEY_EXTRACTION), STAGE_WAITING};
    QList<ProcessingStage> result(slotNames.size());
    // Runs backwards so that taking a row out does not shift those still to be visited, and so
    // that an earlier duplicate overwrites a later one. Waiting, Filetype, Hashing becomes
    // Hashing, empty, empty, Waiting, Filetype.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        const qsizetype slot = slotNames.indexOf(rows.at(i).name);
        if (slot < 0)
            continue;
        result[slot] = rows.takeAt(i);
    }
    result << rows;
    rows.clear();
    return result;
}

DivElement genProcessingTimeChart(const QVariantMap& active, const QVariantMap& processing)
{
    // Must start at 0, because getAvgProcessingTimeInfo only adds to it.
    quint64 engineTotal = 0;
    const ProcessingStageMap stages = getAvgProcessingTimeInfo(active, processing, engineTotal);
    const quint64 hashing = averageOf(active, KEY_HASH);
    const quint64 queue = averageOf(active, KEY_QUEUE);
    const quint64 wait = averageOf(active, KEY_WAIT);
    // Extraction is drawn on its own but is already inside the engine total.
    const quint64 extraction = averageOf(processing, KEY_EXTRACTION);
    // With hashing 10, queue 20, wait 30 and engines 40, of which extraction is 15, the total is
    // 100; adding extraction again would make it 115. Time spent waiting for child files has a
    // table row but is not part of this sum.
    const quint64 total = hashing + queue + wait + engineTotal;
    if (total == 0)
        return DivElement({QStringLiteral("table-info")}, QStringLiteral("No data to report."));

    QList<State> segments;
    const std::array<std::pair<const QString*, quint64>, 5> parts{{
        {&STAGE_HASHING, hashing},
        {&STAGE_QUEUE, queue},
        {&STAGE_EXTRACTION, extraction},
        {&STAGE_WAITING, wait},
        {&STAGE_ENGINES, engineTotal},
    }};
    for (const auto& [name, part] : parts) {
        // Zero parts are left out of the bar and the legend alike. A part that is present gets at
        // least 2 per cent: 1 of 1000 is drawn as "2.00%", so the widths can add up to more than
        // 100.
        if (part != 0)
            segments << State(getPercentHasMinimun(part, total), *name, QString());
    }
    DivElement chart({QStringLiteral("processing-chart"), QStringLiteral("mt-30")}, QString());
    chart << genTableChart(segments) << genLabelGroup(segments)
          << generateDetailsTb({QStringLiteral("Processing Stage"), QStringLiteral("Average"), QStringLiteral("Max"),
                                QStringLiteral("Min")},
                               stages);
    return chart;
}

} // namespace tesk::core::report::Internal
