/*
 * Composes the executive report: statistics maps go in, an element tree and then the page's HTML
 * come out. executiveReportFigures reads the counts and averages and derives those of the previous
 * period; executiveReportSections calls it, then lays out the sections in page order with their
 * charts and tables. executiveReportBody turns the sections into text, and fillReportPage sets
 * that text and the style into the template as a separate step for the caller. reportHoursOf
 * stands apart and reads the requested number of hours. Missing statistics read as 0 or empty, so
 * a section appears with less in it rather than failing.
 */
#include "core/report/executivereportpage.h"

#include "core/report/barchart.h"
#include "core/report/detectionsections.h"
#include "core/report/processingchart.h"
#include "core/report/reportformat.h"

#include "common/foundation/util/textutils.h"
#include "rest/settingvalue.h"

#include <QtCore/QLocale>

#include <algorithm>
#include <cmath>

namespace tesk::core::report {

namespace {

using Internal::BarValueShown;

const QString HOURS_RANGE_QUERY = QStringLiteral("rest.query.hours_range");
constexpr int DEFAULT_REPORT_HOURS = 24;
constexpr qint64 MOST_REPORT_HOURS = 10000;
// In percent of the largest bar: 0.5 rounds up to 1%, so a tiny or zero entry still shows a
// sliver.
constexpr double SMALLEST_SHARE = 0.5;

const QString CLASS_TILE = QStringLiteral("average-processing-time");
const QString CLASS_LEFT_TILE = QStringLiteral("left-average-processing-time");
const QString CLASS_TITLE = QStringLiteral("title");
const QString CLASS_GENERAL_COUNT = QStringLiteral("general-count");
const QString CLASS_NUMBER = QStringLiteral("number");
const QString CLASS_SMALL_INFO = QStringLiteral("small-info");
const QString CLASS_TABLE_INFO = QStringLiteral("table-info");
const QString NO_DATA = QStringLiteral("No data to report.");
const QString DATE_FORMAT = QStringLiteral("MMMM dd, yyyy");

const QString KEY_STATISTICS = QStringLiteral("statistics");
const QString KEY_SCANNING = QStringLiteral("veltrix");
const QString KEY_PERFORMANCE = QStringLiteral("active_performance");
const QString KEY_SCANNED_INFO = QStringLiteral("scanned_files_info");
const QString KEY_BLOCKED_INFO = QStringLiteral("blocked_files_info");
const QString KEY_TOTAL_SIZE = QStringLiteral("total_files_size");
const QString KEY_VENDORS = QStringLiteral("vendors");
const QString KEY_FILE_BLOCKED = QStringLiteral("file_blocked");
const QString KEY_PROCESSING_TIME = QStringLiteral("processing_time");
const QString KEY_SCANNED_TYPES = QStringLiteral("filetypes_scanned");

QVariantMap mapOf(const QVariantMap& map, const QString& key)
{
    return map.value(key).toMap();
}

quint64 unsignedOf(const QVariantMap& map, const QString& key)
{
    return map.value(key).toULongLong();
}

double signedTotal(const QVariantList& vendors)
{
    double sum = 0;
    for (const QVariant& vendor : vendors)
        sum += vendor.toMap().value(QStringLiteral("count")).toDouble();
    return sum;
}

// A figure cut to a whole number; negative ones count 0.
quint64 whole(double value)
{
    // Cuts, not rounds: 12.9 gives 12. Testing for above 0 first keeps a negative or not-a-number
    // value out of the unsigned conversion.
    return value > 0 ? static_cast<quint64>(value) : 0;
}

// The sections of one report: the run's statistics split as the page reads them.
struct Sections
{
    explicit Sections(const ExecutiveReportInput& input)
        : currentStats(mapOf(input.statistics, KEY_STATISTICS))
        , doubledStats(mapOf(input.doubleStatistics, KEY_STATISTICS))
        , currentScan(mapOf(currentStats, KEY_SCANNING))
        , doubledScan(mapOf(doubledStats, KEY_SCANNING))
        , currentPerformance(mapOf(input.activePerformance, KEY_PERFORMANCE))
    {
    }

    // Members are initialised in the order declared here, and the two scan maps are read from the
    // two statistics maps; these must therefore stay above them.
    QVariantMap currentStats;
    QVariantMap doubledStats;
    QVariantMap currentScan;
    QVariantMap doubledScan;
    QVariantMap currentPerformance;
};

DivElement pageBreak()
{
    return DivElement({QStringLiteral("new-page")}, QString());
}

DivElement titled(const QString& title)
{
    return DivElement({CLASS_TITLE}, title);
}

// A box with a main number and its change, a caption and a bar list.
DivElement averageBox(const ExecutiveReportContext& context, const QString& title, double current, double previous,
                      const QString& number, const QString& caption, const DivElement& bars, bool breakAfter)
{
    DivElement left({CLASS_LEFT_TILE}, QString());
    left << titled(title);
    // Without a positive figure the number and its change are left out, while title, caption and
    // bars remain.
    if (current > 0) {
        SpanElement shown({CLASS_NUMBER}, number);
        shown << Internal::genAVGChangeBlock(context, current, previous);
        DivElement count({QStringLiteral("general-count mb-0")}, QString());
        count << shown;
        left << count;
    }
    left << DivElement({CLASS_SMALL_INFO}, caption);
    DivElement box({CLASS_TILE}, QString());
    box << left << bars;
    if (breakAfter)
        box << pageBreak();
    return box;
}

} // namespace

ExecutiveReportFigures executiveReportFigures(const ExecutiveReportInput& input)
{
    const Sections s(input);
    ExecutiveReportFigures f;
    const QVariantMap scannedInfo = mapOf(s.currentScan, KEY_SCANNED_INFO);
    f.blockedSize = unsignedOf(mapOf(s.currentScan, KEY_BLOCKED_INFO), KEY_TOTAL_SIZE);
    f.scannedSize = unsignedOf(scannedInfo, KEY_TOTAL_SIZE);
    f.blockedCount = unsignedOf(s.currentScan, QStringLiteral("total_blocked_files"));
    f.scannedCount = unsignedOf(s.currentScan, QStringLiteral("total_scanned_files"));
    f.doubledBlockedCount = unsignedOf(s.doubledScan, QStringLiteral("total_blocked_files"));
    f.doubledScannedCount = unsignedOf(s.doubledScan, QStringLiteral("total_scanned_files"));
    const QString average = QStringLiteral("avg");
    f.avgProcessingTime = mapOf(s.currentPerformance, KEY_PROCESSING_TIME).value(average).toDouble();
    const qint64 doubledAvgProcessingTime =
        mapOf(mapOf(input.doubleActivePerformance, KEY_PERFORMANCE), KEY_PROCESSING_TIME).value(average).toLongLong();
    f.avgFileSize = scannedInfo.value(QStringLiteral("avg_files_size")).toDouble();
    f.signedCount = signedTotal(s.currentStats.value(KEY_VENDORS).toList());
    const double doubledSignedCount = signedTotal(s.doubledStats.value(KEY_VENDORS).toList());
    f.blockedTotalAmount = unsignedOf(mapOf(s.currentStats, KEY_FILE_BLOCKED), QStringLiteral("total_amount"));
    // Milliseconds since the epoch, which is how the date line of the page reads it.
    f.fromTime = input.statistics.value(QStringLiteral("from_time")).toLongLong();

    // A doubled window that holds less than the current one is inconsistent
    // statistics: the previous period then counts nothing.
    const qint64 n = qint64(f.scannedCount);
    const qint64 d = qint64(f.doubledScannedCount);
    // Signed counts let the two be compared and subtracted without wrapping, and the strict test
    // keeps the divisor d - n above 0.
    if (d > n) {
        // An average cannot be subtracted from an average, so both are first turned into total
        // time. With 100 objects at 20 ms now and 250 at 26 ms in the doubled period, 6500 - 2000
        // leaves 4500 ms for 150 objects, a previous average of 30 ms.
        const qint64 w = qint64(double(n) * f.avgProcessingTime);
        const double time = double(doubledAvgProcessingTime) * double(d) - double(w);
        f.previousAvgProcessingTime = std::max(0.0, time / double(d - n));
        // Sizes are stored as sums already: 9000 bytes less 3000 over the same 150 objects gives
        // 40. The floor of 0 covers a doubled sum below the current one.
        const qint64 size = mapOf(s.doubledScan, KEY_SCANNED_INFO).value(KEY_TOTAL_SIZE).toLongLong()
            - scannedInfo.value(KEY_TOTAL_SIZE).toLongLong();
        f.previousAvgFileSize = std::max(0.0, double(size) / double(d - n));
    }
    f.previousSignedCount = std::max(0.0, doubledSignedCount - f.signedCount);
    return f;
}

std::optional<int> reportHoursOf(const workflow::WorkflowVariables& variables)
{
    const auto found = variables.constFind(HOURS_RANGE_QUERY);
    // A run without the query value gets the default; a value that is present but unusable gives
    // no result instead, so the caller can tell the two apart.
    if (found == variables.cend())
        return DEFAULT_REPORT_HOURS;
    qint64 hours = 0;
    // Accepts 1 to 10000 inclusive; 0 and 10001 give nullopt. The upper bound is checked in 64
    // bits, before the narrowing to int below.
    if (!rest::toWholeNumber(found.value(), &hours) || hours < 1 || hours > MOST_REPORT_HOURS)
        return std::nullopt;
    return int(hours);
}

QList<BaseElement> executiveReportSections(const ExecutiveReportContext& context, const ExecutiveReportInput& input)
{
    using namespace Internal;
    const Sections s(input);
    const ExecutiveReportFigures f = executiveReportFigures(input);
    // With nothing scanned no page breaks are added, so the short sections run on one after
    // another.
    const bool breaks = f.scannedCount != 0;
    QList<BaseElement> sections;

    sections << DivElement({QStringLiteral("page-title")}, QStringLiteral("EXECUTIVE REPORT"));

    // A fixed locale keeps the month names English whatever the machine is set to.
    const QLocale english(QLocale::English);
    // The rule name is free text and is escaped before it enters the markup; an empty one shows as
    // All.
    const QString scope = input.ruleName.isEmpty() ? QStringLiteral("All") : escapedHTML(input.ruleName);
    DivElement description({QStringLiteral("report-description")}, QString());
    description << DivElement({QStringLiteral("workflows-report mb-5")}, QStringLiteral("%1 workflows").arg(scope))
                << DivElement({QStringLiteral("time-report")},
                              QStringLiteral("%1 - %2").arg(
                                  english.toString(QDateTime::fromMSecsSinceEpoch(f.fromTime), DATE_FORMAT),
                                  english.toString(input.now, DATE_FORMAT)));
    sections << description;

    DivElement summaryLines({CLASS_SMALL_INFO}, QString());
    if (f.blockedSize != 0)
        summaryLines << DivElement({QStringLiteral("sum-file")}, QStringLiteral("%1 of objects been blocked")
                                                                     .arg(tesk::sizeBytesToHumanReadable(f.blockedSize)));
    if (f.scannedSize != 0)
        summaryLines << DivElement({QStringLiteral("sum-file")}, QStringLiteral("%1 of objects been processed")
                                                                     .arg(tesk::sizeBytesToHumanReadable(f.scannedSize)));
    summaryLines << genSummaryDes(context, s.currentScan);
    DivElement summaryCount({CLASS_GENERAL_COUNT}, QString());
    summaryCount << summaryLines;
    DivElement summaryLeft({CLASS_LEFT_TILE}, QString());
    summaryLeft << titled(QStringLiteral("SUMMARY")) << summaryCount;
    DivElement summary({CLASS_TILE}, QString());
    summary << summaryLeft;
    sections << summary;

    DivElement blocked = genMainBlock(context, QStringLiteral("BLOCKED OBJECTS"), f.blockedCount, f.doubledBlockedCount);
    // The two charts need different wholes, because each gives what its bars leave of the whole to
    // an Others row: verdict amounts are measured against the group's own total_amount, file types
    // against the number of blocked objects.
    blocked << generateBarChartFileNumber(mapOf(s.currentStats, KEY_FILE_BLOCKED).value(QStringLiteral("details")).toList(),
                                          {QStringLiteral("Result"), QStringLiteral("verdict"), QStringLiteral("amount"),
                                           f.blockedTotalAmount})
            << generateBarChartFileNumber(s.currentScan.value(QStringLiteral("filetypes_blocked")).toList(),
                                          {QStringLiteral("File Type"), QStringLiteral("description"),
                                           QStringLiteral("total_files"), f.blockedCount});
    if (breaks)
        blocked << pageBreak();
    sections << blocked;

    DivElement processed =
        genMainBlock(context, QStringLiteral("PROCESSED OBJECTS"), f.scannedCount, f.doubledScannedCount);
    processed << generateBarChartFileNumber(s.currentScan.value(QStringLiteral("details")).toList(),
                                            {QStringLiteral("Result"), QStringLiteral("verdict"),
                                             QStringLiteral("amount"), f.scannedCount})
              << generateBarChartFileNumber(s.currentScan.value(KEY_SCANNED_TYPES).toList(),
                                            {QStringLiteral("File Type"), QStringLiteral("description"),
                                             QStringLiteral("total_files"), f.scannedCount});
    if (breaks)
        processed << pageBreak();
    sections << processed;

    DivElement timeCount({CLASS_GENERAL_COUNT}, QString());
    if (f.avgProcessingTime > 0) {
        SpanElement shown({CLASS_NUMBER}, prettyNumber(whole(f.avgProcessingTime)));
        // The change is worked out from the uncut averages, so it can differ slightly from what
        // the printed whole numbers suggest.
        shown << genAVGChangeBlock(context, f.avgProcessingTime, f.previousAvgProcessingTime);
        timeCount << shown;
    }
    DivElement timeLeft({CLASS_LEFT_TILE}, QString());
    timeLeft << titled(QStringLiteral("AVERAGE PROCESSING TIME (MS)")) << timeCount;
    DivElement time({CLASS_TILE}, QString());
    // The chart takes both the performance group and the processing times of the statistics group,
    // two different sources.
    time << timeLeft << genProcessingTimeChart(s.currentPerformance, mapOf(s.currentStats, KEY_PROCESSING_TIME));
    if (breaks)
        time << pageBreak();
    sections << time;

    // Unlike the charts above, these bars are measured against the largest entry rather than a
    // total, as file sizes averaged per type have no useful sum.
    sections << averageBox(context, QStringLiteral("AVERAGE FILE SIZE"), f.avgFileSize, f.previousAvgFileSize,
                           tesk::sizeBytesToHumanReadable(whole(f.avgFileSize)),
                           QStringLiteral("Only take into account the top 10 processed file types"),
                           genBarList(s.currentScan.value(KEY_SCANNED_TYPES).toList(), QStringLiteral("description"),
                                      QStringLiteral("avg_size"), BarValueShown::Size),
                           breaks);
    sections << averageBox(context, QStringLiteral("SIGNED FILES [OBJECTS]"), f.signedCount, f.previousSignedCount,
                           prettyNumber(whole(f.signedCount)),
                           QStringLiteral("Only take into account the top 10 vendors"),
                           genBarList(s.currentStats.value(KEY_VENDORS).toList(), QStringLiteral("vendor_name"),
                                      QStringLiteral("count"), BarValueShown::Count),
                           breaks);

    DivElement detectionLeft({CLASS_LEFT_TILE}, QString());
    detectionLeft << titled(QStringLiteral("DETECTION AND PREVENTION"));
    if (f.scannedCount != 0) {
        // Four blocks with a break between neighbours and none after the last. Threats reads the
        // scanning group, the other three the whole statistics group; swapping the maps would make
        // the lookups find nothing.
        detectionLeft << threatsDetectedBlock(context, s.currentScan, s.doubledScan) << pageBreak()
                      << genCDRBlock(context, s.currentStats, s.doubledStats) << pageBreak()
                      << genSensitiveDataDetected(context, s.currentStats, s.doubledStats) << pageBreak()
                      << genVulnerabilities(context, s.currentStats, s.doubledStats);
    } else {
        detectionLeft << DivElement({CLASS_TABLE_INFO}, NO_DATA);
    }
    DivElement detection({CLASS_TILE}, QString());
    detection << detectionLeft;
    sections << detection;
    return sections;
}

QString executiveReportBody(const ExecutiveReportContext& context, const ExecutiveReportInput& input)
{
    return BaseElement::toContent(executiveReportSections(context, input));
}

QString fillReportPage(const QString& pageTemplate, const QString& style, const QString& rootPath,
                       const QString& body)
{
    // The root path goes into the style before the style goes into the page, so a %ROOT_PATH%
    // elsewhere in the template is left alone.
    QString filledStyle = style;
    filledStyle.replace(QStringLiteral("%ROOT_PATH%"), rootPath);
    // The body goes in last, and alone: text in the style or the body that
    // looks like a placeholder stays as it is.
    const QString bodyMark = QStringLiteral("%REPORT_CONTENT%");
    // Splitting at the mark fixes the places for the body before other text is put in: A, mark, B
    // gives the parts A and B, and join writes A, body, B. Two marks would repeat the body, and a
    // template without one gives a page without it.
    const QStringList parts = pageTemplate.split(bodyMark);
    QStringList filled;
    for (const QString& part : parts)
        filled.append(QString(part).replace(QStringLiteral("%MAIN_HTML_STYLE%"), filledStyle));
    return filled.join(body);
}

namespace Internal {

DivElement genBarList(const QVariantList& entries, const QString& labelKey, const QString& valueKey,
                      BarValueShown shown)
{
    DivElement holder({QStringLiteral("row-process-bar"), QStringLiteral("mt-30")}, QString());
    QList<ExtractedBarChartData> bars;
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        bars.append({map.value(labelKey).toString(), map.value(valueKey).toDouble()});
    }
    // Returning here also guards first() below, which needs a non-empty list.
    if (bars.isEmpty()) {
        holder << DivElement({CLASS_TABLE_INFO}, NO_DATA);
        return holder;
    }
    // Sorting makes the first bar the largest, the measure for the other widths, and sets the
    // order in which colours are given out.
    sortVariant(bars);
    const double top = bars.first().value;
    for (qsizetype i = 0; i < bars.size(); ++i) {
        const ExtractedBarChartData& bar = bars.at(i);
        // Values 200, 50 and 0 give 100, 25 and 0.5, written as 100%, 25% and 1%. When the largest
        // value is not above 0, the division is skipped and the bars get the smallest share.
        const double share = std::max(SMALLEST_SHARE, top > 0 ? bar.value / top * 100 : 0.0);
        const QString shareText = QString::number(std::floor(share + 0.5), 'f', 0) + QLatin1Char('%');
        // Colours go by rank; bars beyond the last colour repeat it. The list must hold at least
        // one colour, or the index becomes -1.
        const QString colour = colorsCode.at(std::min<qsizetype>(i, colorsCode.size() - 1));
        const quint64 value = whole(bar.value);
        const QString valueText =
            shown == BarValueShown::Size ? tesk::sizeBytesToHumanReadable(value) : prettyNumber(value);
        // The label comes raw from the statistics and is escaped here, as genBarRow takes a
        // finished span.
        holder << genBarRow(SpanElement({QStringLiteral("process-info")}, escapedHTML(bar.label)), shareText,
                            valueText, colour);
    }
    return holder;
}

} // namespace Internal

} // namespace tesk::core::report
