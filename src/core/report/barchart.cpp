/*
 * Turns a list of label and value maps into a bar chart of HTML elements. Entries without a
 * positive value are dropped, the rest are sorted with the largest first, and each becomes a row
 * of label, bar and count. The percentage only sets the width of the filled part; the figure shown
 * beside the bar is the shortened count. What the bars leave of the given total goes into a
 * closing "Others" row.
 */
#include "core/report/barchart.h"

#include "common/foundation/util/textutils.h"
#include "core/report/detailstables.h"
#include "core/report/reportformat.h"

#include <algorithm>
#include <cmath>

namespace tesk::core::report::Internal {

namespace {

const QString CLASS_ROW = QStringLiteral("row-process-bar");
const QString CLASS_LABEL = QStringLiteral("process-info");
const QString CLASS_BAR = QStringLiteral("process-bar");
const QString CLASS_FILLED = QStringLiteral("processed");
const QString CLASS_COUNT = QStringLiteral("process-percent");
const QString CLASS_INFO = QStringLiteral("table-info");

// The smallest share that the rounding in shareText() still lifts to 1.
constexpr double SMALLEST_SHARE = 0.5;

// Whole per cent, a half rounded up, and at least 1% so a small bar
// stays visible. A total of 0 gives no share at all.
QString shareText(double value, quint64 total)
{
    if (total == 0)
        return QStringLiteral("0%");
    // 2 of 3 is 66.67, plus 0.5 and floored 67. 1 of 1000 is 0.1, raised to 0.5 and so shown as
    // 1%. Rows are rounded one by one, so their widths need not add up to 100%.
    const double share = std::max(value / static_cast<double>(total) * 100, SMALLEST_SHARE);
    return QString::number(std::floor(share + 0.5), 'f', 0) + QLatin1Char('%');
}

QString shortCount(double value)
{
    // A float holds whole numbers exactly only up to 16,777,216; larger counts may be rounded
    // before they are shortened.
    float count = static_cast<float>(value);
    return tesk::thousandSuffixes(count);
}

DivElement barRow(const QString& label, const QString& share, const QString& count)
{
    return genBarRow(SpanElement({CLASS_LABEL}, label), share, count);
}

QString displayLabel(const QString& label)
{
    // The lower-case copy serves the comparison only; a label that is not replaced keeps its own
    // spelling.
    const QString lower = label.toLower();
    if (lower == QLatin1String("whitelisted"))
        return QStringLiteral("Allowlisted");
    if (lower == QLatin1String("blacklisted"))
        return QStringLiteral("Blocklisted");
    return label;
}

} // namespace

DivElement genBarRow(const SpanElement& info, const QString& share, const QString& countText, const QString& colour)
{
    EleStyle width;
    width.width = share;
    width.backgroundColor = colour;
    SpanElement bar({CLASS_BAR}, QString());
    // The filled part sits inside the bar, so that its percentage width is measured against the
    // bar and not the row.
    bar << SpanElement({CLASS_FILLED}, width);
    DivElement row({CLASS_ROW}, QString());
    row << info << bar << SpanElement({CLASS_COUNT}, countText);
    return row;
}

void sortVariant(QList<ExtractedBarChartData>& list)
{
    sortDescendingBy(list, &ExtractedBarChartData::value);
}

DivElement generateBarChartFileNumber(const QList<QVariant>& entries, BarChartInfo info)
{
    DivElement chart({QStringLiteral("gen-bar-chart"), QStringLiteral("sen-info-chart"), QStringLiteral("mb-50")},
                     QString());
    QList<ExtractedBarChartData> bars;
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        const QVariant value = map.value(info.valueKey);
        // A missing or non-numeric value converts to 0 and is skipped too.
        if (value.toLongLong() <= 0)
            continue;
        bars.append({displayLabel(map.value(info.labelKey).toString()), value.toDouble()});
    }
    // Added before the empty check, so a chart without data still shows its title.
    chart << DivElement({CLASS_INFO}, info.title);
    if (bars.isEmpty()) {
        chart << DivElement({CLASS_INFO}, QStringLiteral("No data to report."));
        return chart;
    }
    sortVariant(bars);
    quint64 sum = 0;
    for (const ExtractedBarChartData& bar : bars) {
        sum = static_cast<quint64>(static_cast<double>(sum) + bar.value);
        // Labels come from the entries, so they are escaped before they go into the markup.
        chart << barRow(escapedHTML(bar.label), shareText(bar.value, info.total), shortCount(bar.value));
    }
    // With a total of 100 and bars of 60 and 25, the sum is 85 and "Others" gets 15. The
    // comparison also protects the unsigned subtraction, which would wrap if the bars exceeded the
    // total. Added after the loop, the row stays last even when it is the largest.
    if (info.total > sum) {
        const double others = static_cast<double>(info.total - sum);
        chart << barRow(QStringLiteral("Others"), shareText(others, info.total), shortCount(others));
    }
    return chart;
}

} // namespace tesk::core::report::Internal
