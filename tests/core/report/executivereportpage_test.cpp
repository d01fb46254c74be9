// The executive report's page: the period the request asks for, the
// figures read from the statistics of the period and of the doubled one,
// the nine sections as element trees, and the template they are poured into.

#include "core/report/executivereportpage.h"

#include "core/report/barchart.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace executivereportpage_test {

namespace {

using namespace tesk::core::report;
using tesk::core::BaseElement;

// The elements under root (root included) whose class list holds the class.
QList<BaseElement> withClass(const BaseElement& root, const QString& name)
{
    QList<BaseElement> found;
    // The lambda is held in a std::function so that it can call itself. A parent is appended
    // before its children and siblings keep their order, so first() on the result is the earliest
    // match in document order, and an outer element comes before one nested in it.
    const std::function<void(const BaseElement&)> walk = [&](const BaseElement& element) {
        if (element.classes().contains(name))
            found.append(element);
        for (const BaseElement& child : element.children())
            walk(child);
    };
    walk(root);
    return found;
}

// Adds up the matches of withClass() over separate trees. An element nested inside another of the
// same class counts as well, so the sum is of elements and not of the subtrees that hold them.
int countClass(const QList<BaseElement>& sections, const QString& name)
{
    int count = 0;
    for (const BaseElement& section : sections)
        count += int(withClass(section, name).size());
    return count;
}

// Builds statistics in the shape the report reads: from_time beside a statistics map whose
// "veltrix" entry holds the scan counters. What is in extra, such as the vendors, lands next to
// that entry and not inside it. The scan is inserted last, so it would replace an entry of the
// same key in extra.
QVariantMap scanning(const QVariantMap& scan, const QVariantMap& extra = {})
{
    QVariantMap statistics = extra;
    statistics.insert(QStringLiteral("veltrix"), scan);
    // The start is in milliseconds since the epoch and too large for 32 bits, hence the explicit
    // qint64. The test of the scope line formats the same number by itself, so the two have to
    // change together.
    return {{QStringLiteral("from_time"), qint64(1700000000000)}, {QStringLiteral("statistics"), statistics}};
}

// Nests the average under active_performance, processing_time and avg. The value is in
// milliseconds per file, so it gives a total time only once multiplied by the number of scanned
// files.
QVariantMap performance(double average)
{
    return {{QStringLiteral("active_performance"),
             QVariantMap{{QStringLiteral("processing_time"), QVariantMap{{QStringLiteral("avg"), average}}}}}};
}

// Makes one map per pair and keeps the given order, so that any sorting seen in a test comes from
// the code under test. An invalid count leaves the key out altogether, which is how a test tells a
// missing count from a count of 0.
QVariantList vendors(const QList<std::pair<QString, QVariant>>& counts)
{
    QVariantList list;
    for (const auto& [name, count] : counts) {
        QVariantMap vendor{{QStringLiteral("vendor_name"), name}};
        if (count.isValid())
            vendor.insert(QStringLiteral("count"), count);
        list.append(vendor);
    }
    return list;
}

// The arrows are given as short literal texts, so the sections can be built without reading a
// resource. The hours decide, among other things, whether the summary speaks of days or of hours.
ExecutiveReportContext contextOf(int hours)
{
    ExecutiveReportContext context;
    context.arrowUp = QStringLiteral("<svg>up</svg>");
    context.arrowDown = QStringLiteral("<svg>down</svg>");
    context.setHoursRange(hours);
    return context;
}

// Fills in the two scan totals and nothing else: no sizes, vendors or processing times, so a test
// that needs those replaces the statistics. The current time is pinned, which keeps the last day
// of the scope line independent of the clock.
ExecutiveReportInput scannedInput(quint64 scanned, quint64 doubledScanned)
{
    ExecutiveReportInput input;
    input.statistics = scanning({{QStringLiteral("total_scanned_files"), scanned}});
    input.doubleStatistics = scanning({{QStringLiteral("total_scanned_files"), doubledScanned}});
    input.now = QDateTime(QDate(2026, 12, 28), QTime(12, 0));
    return input;
}

TEST(ExecutiveReportPage, ThePeriodIsTwentyFourHoursWithoutAQueryAndAWholeNumberUpToTenThousand)
{
    const QString key = QStringLiteral("rest.query.hours_range");
    // The edges are 0 and 10001, both refused, and 10000, which is accepted. Text and a plain
    // number are both read, while a sign, a fraction or letters refuse the whole value instead of
    // being cut down to a number.
    const struct
    {
        QVariant value;
        // An empty optional stands for a refusal, which is not the same as the default: only a
        // request without the variable gets 24, and a bad value never falls back to it.
        std::optional<int> hours;
    } cases[] = {
        {QVariant(), 24},
        {QStringLiteral("72"), 72},
        {QStringLiteral("12"), 12},
        {quint32(24), 24},
        {QStringLiteral("10000"), 10000},
        {QStringLiteral("0"), std::nullopt},
        {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral("-3"), std::nullopt},
        {QStringLiteral("10001"), std::nullopt},
        {QStringLiteral("1.5"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        // The unrelated entry keeps the map from being empty, so the first case shows that an
        // absent key gives the default, not merely an empty map.
        QVariantMap variables{{QStringLiteral("other"), 5}};
        if (c.value.isValid())
            variables.insert(key, c.value);
        EXPECT_EQ(reportHoursOf(variables), c.hours);
    }
}

TEST(ExecutiveReportPage, ThePreviousPeriodIsTheDoubledWindowLessTheCurrentOne)
{
    // Averages are weighted by files. In the first case the current window took 10 * 200 = 2000 ms
    // and the doubled one 30 * 150 = 4500 ms, so the 20 earlier files took 2500 ms, or 125 each.
    // Their size is 5000 - 1000 = 4000, or 200 each. With 10 files in both windows no earlier file
    // is left to divide by, and the result is 0.
    const struct
    {
        const char* name;
        quint64 scanned;
        double average;
        quint64 size;
        quint64 doubledScanned;
        double doubledAverage;
        quint64 doubledSize;
        // Differences below zero are expected as 0. Counts and sizes are unsigned, so a plain 4 -
        // 10 would wrap to a huge number. In the last case two earlier files remain, but 12 * 10 =
        // 120 ms is less than 2000 ms and 500 is less than 1000, so both averages are 0 again.
        double previousTime;
        double previousSize;
    } cases[] = {
        {"ten at 200 ms against thirty at 150 ms", 10, 200, 1000, 30, 150, 5000, 125, 200},
        {"nothing in the previous period", 10, 200, 1000, 10, 200, 1000, 0, 0},
        {"a doubled window with fewer files", 10, 200, 1000, 4, 150, 5000, 0, 0},
        {"a doubled window with less time and size", 10, 200, 1000, 12, 10, 500, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutiveReportInput input;
        input.statistics = scanning(
            {{QStringLiteral("total_scanned_files"), c.scanned},
             {QStringLiteral("scanned_files_info"), QVariantMap{{QStringLiteral("total_files_size"), c.size}}}});
        input.doubleStatistics = scanning(
            {{QStringLiteral("total_scanned_files"), c.doubledScanned},
             {QStringLiteral("scanned_files_info"), QVariantMap{{QStringLiteral("total_files_size"), c.doubledSize}}}});
        input.activePerformance = performance(c.average);
        input.doubleActivePerformance = performance(c.doubledAverage);
        const ExecutiveReportFigures figures = executiveReportFigures(input);
        EXPECT_DOUBLE_EQ(figures.previousAvgProcessingTime, c.previousTime);
        EXPECT_DOUBLE_EQ(figures.previousAvgFileSize, c.previousSize);
        EXPECT_EQ(figures.scannedSize, c.size);
    }

    // Signed files are summed over the vendors first and subtracted afterwards: 3 + 2.5 = 5.5 now,
    // 7 + 1 = 8 in the doubled window, 2.5 before. The vendors need not match, as B is only in the
    // first list and C only in the second, and fractions are kept.
    ExecutiveReportInput signedFiles;
    signedFiles.statistics = scanning({}, {{QStringLiteral("vendors"), vendors({{"A", 3}, {"B", 2.5}})}});
    signedFiles.doubleStatistics = scanning({}, {{QStringLiteral("vendors"), vendors({{"A", 7}, {"C", 1}})}});
    EXPECT_DOUBLE_EQ(executiveReportFigures(signedFiles).signedCount, 5.5);
    EXPECT_DOUBLE_EQ(executiveReportFigures(signedFiles).previousSignedCount, 2.5);
    // A default input has none of the maps, and each lookup has to end in 0 instead of failing.
    const ExecutiveReportFigures none = executiveReportFigures(ExecutiveReportInput());
    EXPECT_EQ(none.signedCount, 0);
    EXPECT_EQ(none.previousSignedCount, 0);
    EXPECT_EQ(none.fromTime, 0);
}

TEST(ExecutiveReportPage, NothingScannedGivesNoPageBreaksAndNoDetectionSections)
{
    const QList<BaseElement> nothing = executiveReportSections(contextOf(24), scannedInput(0, 0));
    // The number of sections stays at nine even when nothing was scanned, and the tests rely on it
    // by picking sections by position. The assertion stops the test before at(8) could reach past
    // the end.
    ASSERT_EQ(nothing.size(), 9);
    EXPECT_EQ(countClass(nothing, QStringLiteral("new-page")), 0);
    const BaseElement detection = withClass(nothing.at(8), QStringLiteral("left-average-processing-time")).first();
    // Only the heading and one notice are left here. The notice takes the place of the detection
    // sections, so the box is never blank.
    ASSERT_EQ(detection.children().size(), 2);
    EXPECT_EQ(detection.children().at(0).text(), QStringLiteral("DETECTION AND PREVENTION"));
    EXPECT_EQ(detection.children().at(1).classes(), QStringList{QStringLiteral("table-info")});
    EXPECT_EQ(detection.children().at(1).text(), QStringLiteral("No data to report."));

    // Something scanned: one break after each of the five boxes and three
    // between the four detection sections.
    const QList<BaseElement> some = executiveReportSections(contextOf(24), scannedInput(5, 5));
    EXPECT_EQ(countClass(some, QStringLiteral("new-page")), 8);
    // Eight children fit one heading, four detection sections and the three breaks between them.
    EXPECT_EQ(withClass(some.at(8), QStringLiteral("left-average-processing-time")).first().children().size(), 8);
}

TEST(ExecutiveReportPage, TheSummaryHoldsTheSizeLinesItHasAndTheSentenceOfThePeriod)
{
    // A size of 0 gives no line at all, not a line saying 0. Sizes are in steps of 1024, so 2048
    // bytes read as 2 KB and 1048576 as 1 MB. The sentence counts per hour at 12 hours and per day
    // from 24 on.
    const struct
    {
        int hours;
        quint64 blockedSize;
        quint64 scannedSize;
        QStringList lines;
        const char* sentence;
    } cases[] = {
        {24, 0, 0, {}, "per day"},
        {12, 0, 0, {}, "per hour"},
        {72, 2048, 0, {QStringLiteral("2 KB of objects been blocked")}, "per day"},
        {24, 0, 1048576, {QStringLiteral("1 MB of objects been processed")}, "per day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        ExecutiveReportInput input = scannedInput(48, 48);
        // This replaces the whole map that scannedInput() made, so the total of 48 has to be given
        // again. The doubled statistics stay as they were.
        input.statistics = scanning(
            {{QStringLiteral("total_scanned_files"), 48},
             {QStringLiteral("blocked_files_info"), QVariantMap{{QStringLiteral("total_files_size"), c.blockedSize}}},
             {QStringLiteral("scanned_files_info"), QVariantMap{{QStringLiteral("total_files_size"), c.scannedSize}}}});
        const QList<BaseElement> sections = executiveReportSections(contextOf(c.hours), input);
        const BaseElement lines = withClass(sections.at(2), QStringLiteral("small-info")).first();
        // The extra child is the sentence, which comes last and is there in every case. The
        // assertion also keeps the loop below within the children.
        ASSERT_EQ(lines.children().size(), c.lines.size() + 1);
        for (qsizetype i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(lines.children().at(i).classes(), QStringList{QStringLiteral("sum-file")});
            EXPECT_EQ(lines.children().at(i).text(), c.lines.at(i));
        }
        EXPECT_TRUE(lines.children().last().text().contains(QLatin1String(c.sentence)))
            << lines.children().last().text().toStdString();
    }
}

TEST(ExecutiveReportPage, VendorBarsShareTheLargestCountWithAFloorAndThePaletteEndsInItsSixthColour)
{
    // A width is the count as a share of the largest one: 20 of 50 is 40%. 0.1 of 50 would be
    // 0.2%, which is raised to 1% so that the bar can still be seen. The entries are given out of
    // order to show that the rows are sorted by count. When every count is 0 there is no largest
    // to divide by, and each bar gets the floor.
    const struct
    {
        const char* name;
        QVariantList entries;
        QStringList widths;
        QStringList values;
    } cases[] = {
        {"50, 20 and 0.1", vendors({{"b", 20}, {"a", 50}, {"c", 0.1}}), {"100%", "40%", "1%"}, {"50", "20", "0"}},
        {"a zero or missing count", vendors({{"a", 4}, {"b", 0}, {"c", QVariant()}}), {"100%", "1%", "1%"},
         {"4", "0", "0"}},
        {"every count 0", vendors({{"a", 0}, {"b", 0}}), {"1%", "1%"}, {"0", "0"}},
        {"thousands", vendors({{"a", 1234567}}), {"100%"}, {"1,234,567"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BaseElement list = Internal::genBarList(c.entries, QStringLiteral("vendor_name"), QStringLiteral("count"),
                                                      Internal::BarValueShown::Count);
        EXPECT_EQ(list.classes(), (QStringList{QStringLiteral("row-process-bar"), QStringLiteral("mt-30")}));
        QStringList widths;
        QStringList values;
        for (const BaseElement& row : list.children()) {
            // Widths and printed values are gathered separately because they are rounded
            // separately: the floor of 1% applies to the bar alone, and the number beside it still
            // reads 0.
            widths.append(withClass(row, QStringLiteral("processed")).first().style().width);
            values.append(withClass(row, QStringLiteral("process-percent")).first().text());
        }
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(values, c.values);
    }

    // Seven vendors with the counts 7 down to 1 are already in the order of the rows, so row i can
    // be compared directly with the colour at i.
    QList<std::pair<QString, QVariant>> seven;
    for (int i = 7; i >= 1; --i)
        seven.append({QStringLiteral("v%1").arg(i), i});
    const BaseElement list = Internal::genBarList(vendors(seven), QStringLiteral("vendor_name"), QStringLiteral("count"),
                                                  Internal::BarValueShown::Count);
    ASSERT_EQ(list.children().size(), 7);
    for (int i = 0; i < 7; ++i) {
        const BaseElement row = list.children().at(i);
        // The first six rows take the colours 0 to 5 in turn. The seventh, at i = 6, takes colour
        // 5 again, so a longer list neither starts over nor reads past the sixth colour.
        EXPECT_EQ(withClass(row, QStringLiteral("processed")).first().style().backgroundColor,
                  Internal::colorsCode.at(std::min(i, 5)))
            << i;
    }
}

TEST(ExecutiveReportPage, FileTypeBarsShowSizesAndLabelsEscaped)
{
    // The description comes from the statistics as plain text and would turn into tags in the page
    // if it were inserted as it is. The size has a fraction on purpose: 2048.7 bytes still read as
    // 2 KB.
    const QVariantList types{QVariantMap{{QStringLiteral("description"), QStringLiteral("<b>PDF</b>")},
                                         {QStringLiteral("avg_size"), 2048.7}}};
    const BaseElement list = Internal::genBarList(types, QStringLiteral("description"), QStringLiteral("avg_size"),
                                                  Internal::BarValueShown::Size);
    ASSERT_EQ(list.children().size(), 1);
    EXPECT_EQ(withClass(list, QStringLiteral("process-info")).first().text(),
              QStringLiteral("&lt;b&gt;PDF&lt;/b&gt;"));
    EXPECT_EQ(withClass(list, QStringLiteral("process-percent")).first().text(), QStringLiteral("2 KB"));
}

TEST(ExecutiveReportPage, AnEmptyVendorListShowsTheCaptionAndNoDataButNoNumber)
{
    // These statistics have no vendors entry at all, which has to be handled like a list without
    // vendors.
    ExecutiveReportInput input = scannedInput(3, 3);
    const QList<BaseElement> empty = executiveReportSections(contextOf(24), input);
    const BaseElement box = empty.at(7);
    EXPECT_TRUE(withClass(box, QStringLiteral("number")).isEmpty());
    EXPECT_EQ(withClass(box, QStringLiteral("small-info")).first().text(),
              QStringLiteral("Only take into account the top 10 vendors"));
    // The element with this class is where the bars go, so the notice stands in their place and
    // the box keeps its layout.
    const BaseElement holder = withClass(box, QStringLiteral("mt-30")).first();
    ASSERT_EQ(holder.children().size(), 1);
    EXPECT_EQ(holder.children().first().text(), QStringLiteral("No data to report."));

    input.statistics = scanning({{QStringLiteral("total_scanned_files"), 3}},
                                {{QStringLiteral("vendors"), vendors({{"a", 1500}, {"b", 0}})}});
    // The number is the sum over the vendors, 1500 + 0, with its thousands grouped. The vendor
    // with a count of 0 adds nothing to it but keeps a row of its own, hence the two children.
    const BaseElement counted = executiveReportSections(contextOf(24), input).at(7);
    const QList<BaseElement> numbers = withClass(counted, QStringLiteral("number"));
    ASSERT_EQ(numbers.size(), 1);
    EXPECT_EQ(numbers.first().text(), QStringLiteral("1,500"));
    EXPECT_EQ(withClass(counted, QStringLiteral("mt-30")).first().children().size(), 2);
}

TEST(ExecutiveReportPage, TheScopeLineNamesTheRuleEscapedOrAllAndThePeriodInEnglish)
{
    // The rule name comes from the request, so it is escaped before it enters the page. When none
    // is given the line speaks of all workflows.
    const struct
    {
        QString rule;
        QString line;
    } cases[] = {
        {QString(), QStringLiteral("All workflows")},
        {QStringLiteral("a<b"), QStringLiteral("a&lt;b workflows")},
    };
    for (const auto& c : cases) {
        ExecutiveReportInput input = scannedInput(0, 0);
        input.ruleName = c.rule;
        const BaseElement description = executiveReportSections(contextOf(24), input).at(1);
        ASSERT_EQ(description.children().size(), 2);
        EXPECT_EQ(description.children().at(0).text(), c.line);
        // The start is turned into a day in the local time zone, so the expected text is worked
        // out here instead of being written down. The locale is fixed to English, as the month
        // would otherwise follow the system's language.
        const QString from = QLocale(QLocale::English)
                                 .toString(QDateTime::fromMSecsSinceEpoch(1700000000000), QStringLiteral("MMMM dd, yyyy"));
        EXPECT_EQ(description.children().at(1).text(), from + QStringLiteral(" - December 28, 2026"));
    }
}

TEST(ExecutiveReportPage, ThePageTakesTheStyleAndTheBodyWhereTheTemplateAsks)
{
    // The root path is filled in within the style, and the body goes to each place that asks for
    // it, twice in the third case. A template without a place for the body is no error: the body
    // is left out.
    const struct
    {
        const char* name;
        QString pageTemplate;
        QString style;
        QString page;
    } cases[] = {
        {"both places", "<style>%MAIN_HTML_STYLE%</style><body>%REPORT_CONTENT%</body>",
         "a{background:url(%ROOT_PATH%/x.svg)}", "<style>a{background:url(/srv/www/x.svg)}</style><body>BODY</body>"},
        {"no body place", "<style>%MAIN_HTML_STYLE%</style>", "a{}", "<style>a{}</style>"},
        {"no root path in the style", "%MAIN_HTML_STYLE%|%REPORT_CONTENT%|%REPORT_CONTENT%", "b{}",
         "b{}|BODY|BODY"},
        // Inserted text is not searched again.
        {"placeholders in the style", "%MAIN_HTML_STYLE%|%REPORT_CONTENT%", "%REPORT_CONTENT%", "%REPORT_CONTENT%|BODY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fillReportPage(c.pageTemplate, c.style, QStringLiteral("/srv/www"), QStringLiteral("BODY")), c.page);
    }
    // The same holds for the body: names taken from the statistics or the request may look like a
    // placeholder and have to come out as they were written.
    EXPECT_EQ(fillReportPage(QStringLiteral("%REPORT_CONTENT%"), QString(), QString(),
                             QStringLiteral("%MAIN_HTML_STYLE% %ROOT_PATH%")),
              QStringLiteral("%MAIN_HTML_STYLE% %ROOT_PATH%"));
}

} // namespace

} // namespace executivereportpage_test
