/*
 * Turns the statistics of the reported period and of the doubled period into the detection
 * sections: threats, sanitization, sensitive data and vulnerabilities. Each section puts a general
 * count on top and, when there is something to list, a details table below; two of them share
 * chartSection, which adds a five-row chart between. The counts become rows through countedRow,
 * where the previous period is worked out. Texts stay unescaped in the rows, since
 * generateDetailsTb escapes them when it writes the table.
 */
#include "core/report/detectionsections.h"

#include "core/report/barchart.h"
#include "core/report/reportformat.h"
#include "core/report/stagebar.h"

#include <QtCore/QHash>

#include <algorithm>
#include <array>
#include <functional>

namespace tesk::core::report::Internal {

namespace {

const QString CLASS_NONE = QStringLiteral("none");
const QString CLASS_ROW_INFO = QStringLiteral("process-info");

const QString KEY_SCANNED_FILES = QStringLiteral("total_scanned_files");
const QString KEY_INFECTED = QStringLiteral("total_infected_files");
const QString KEY_DETAILS = QStringLiteral("details");
const QString KEY_VERDICT = QStringLiteral("verdict");
const QString KEY_AMOUNT = QStringLiteral("amount");
const QString KEY_CDR = QStringLiteral("quarl_cdr");
const QString KEY_SANITIZED = QStringLiteral("total_sanitized_ok");
const QString KEY_VERDICTS = QStringLiteral("verdicts");
const QString KEY_DLP = QStringLiteral("dlp");

const QString OTHERS = QStringLiteral("Others");
const QString UNCHANGED = QStringLiteral("0");

const QList<QString>& countedHeaders()
{
    // Built on first use and shared by the four tables; initialising a local static is
    // thread-safe, so the sections may run at the same time.
    static const QList<QString> headers{QStringLiteral("Result"), QStringLiteral("Number of Objects"),
                                        QStringLiteral("Percentage"), QStringLiteral("Change")};
    return headers;
}

// A counted row: the share of total, and the change against the previous
// period (doubled minus current, 0 when the doubled figure is below).
DetailsInfo countedRow(const QString& name, quint64 count, quint64 doubled, quint64 total)
{
    // With count 30 and doubled 50 the previous period had 20, so the row shows a rise of 10 on
    // 20. With doubled 80 it had 50, and the row shows a fall of 20 on 50. The comparison comes
    // before each subtraction because unsigned values would wrap round instead of going negative.
    const quint64 previous = doubled >= count ? doubled - count : 0;
    const bool increased = count >= previous;
    const quint64 difference = increased ? count - previous : previous - count;
    // A previous period of 0 has no base to take a percentage of, so the change becomes the exact
    // text the details table prints as a dash.
    return {name, count, getPercentTb(count, total), previous == 0 ? UNCHANGED : getPercent(difference, previous),
            increased};
}

// The rows of a verdicts map whose keys names knows, largest first and
// equal counts in key order; none when the verdicts add up to nothing.
QList<DetailsInfo> verdictRows(const QVariantMap& current, const QVariantMap& doubled,
                               const QMap<QString, QString>& names)
{
    // The whole also counts verdicts that names does not know, so the shares of the rows can add
    // up to less than 100%. With counts 6, 3 and 1 and no name for the last, the rows show 6 of 10
    // and 3 of 10.
    qint64 total = 0;
    for (const QVariant& value : current)
        total += value.toInt();
    QList<DetailsInfo> rows;
    if (total <= 0)
        return rows;
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        if (!names.contains(it.key()))
            continue;
        rows << countedRow(names.value(it.key()), countValue(current, it.key()), countValue(doubled, it.key()),
                           static_cast<quint64>(total));
    }
    sortVariant(rows);
    return rows;
}

// One row of a section chart: the statistics key its count is read by, the label shown, and a text
// that extraOf turns into the State's extra, a severity level or an icon address.
struct ChartRowSource
{
    const char* key;
    const char* label;
    const char* extra;
};

// The shared shape of the vulnerability and sensitive-data sections: the
// count block over the chart of the five rows, then the verdict table.
DivElement chartSection(const ExecutiveReportContext& context, const QVariantMap& current,
                        const QVariantMap& doubled, const std::array<ChartRowSource, 5>& sources,
                        const QString& note, const std::function<SpanElement(const State&)>& infoOf,
                        const QList<DetailsInfo>& rows, const std::function<QString(const char*)>& extraOf)
{
    // The totals cover just the five listed keys, so the shares of the chart are relative to its
    // own rows and other entries of the map do not count.
    quint64 currentTotal = 0;
    quint64 doubledTotal = 0;
    for (const ChartRowSource& source : sources) {
        currentTotal += countValue(current, QString::fromLatin1(source.key));
        doubledTotal += countValue(doubled, QString::fromLatin1(source.key));
    }
    DivElement chart({QStringLiteral("gen-bar-chart"), QStringLiteral("sen-info-chart")}, QString());
    for (const ChartRowSource& source : sources) {
        const State state(getPercent(countValue(current, QString::fromLatin1(source.key)), currentTotal),
                          QString::fromLatin1(source.label), extraOf(source.extra));
        // The same share serves as the bar's width and as the text beside it, so a row shows a
        // percentage and not its count.
        chart << genBarRow(infoOf(state), state.percent, state.percent);
    }
    DivElement section({CLASS_NONE}, QString());
    section << genGeneralCount(context, {currentTotal, doubledTotal, note}) << chart;
    if (!rows.isEmpty())
        section << generateDetailsTb(context, countedHeaders(), rows);
    return section;
}

// A missing key or a value that is no map gives an empty map, so the sections need no check for
// absent groups. Leaving second out stops one level down.
QVariantMap mapAt(const QVariantMap& map, const QString& first, const QString& second = QString())
{
    const QVariantMap inner = map.value(first).toMap();
    return second.isEmpty() ? inner : inner.value(second).toMap();
}

// Suspicious DLP findings count as found ones.
QVariantMap mergedDlpVerdicts(QVariantMap verdicts)
{
    // Counts of 3 found and 2 suspicious come out as one entry of 5. Both periods must go through
    // this, or the merged current count would be compared with an unmerged doubled one.
    const QString found = QStringLiteral("1");
    const QString suspicious = QStringLiteral("2");
    const int suspiciousCount = verdicts.value(suspicious).toInt();
    if (suspiciousCount != 0) {
        verdicts.insert(found, verdicts.value(found).toInt() + suspiciousCount);
        verdicts.remove(suspicious);
    }
    return verdicts;
}

} // namespace

DivElement threatsDetectedBlock(const ExecutiveReportContext& context, const QVariantMap& current,
                                const QVariantMap& doubled)
{
    DivElement section({CLASS_NONE}, QString());
    // Shares are taken of the scanned files, not of the sum of the verdicts; with none scanned the
    // section ends after its general count.
    const quint64 total = countValue(current, KEY_SCANNED_FILES);
    section << genGeneralCount(context, {countValue(current, KEY_INFECTED), countValue(doubled, KEY_INFECTED),
                                         QStringLiteral("Threats Detected")});
    if (total == 0)
        return section;

    // Indexes the doubled period by verdict, so the records of the two periods need not be in the
    // same order. If a verdict occurs twice, the later amount replaces the earlier.
    QHash<QString, quint64> doubledAmounts;
    for (const QVariant& record : doubled.value(KEY_DETAILS).toList()) {
        const QVariantMap map = record.toMap();
        doubledAmounts.insert(map.value(KEY_VERDICT).toString(), countValue(map, KEY_AMOUNT));
    }
    QList<DetailsInfo> rows;
    quint64 others = 0;
    quint64 othersDoubled = 0;
    for (const QVariant& record : current.value(KEY_DETAILS).toList()) {
        const QVariantMap map = record.toMap();
        const QString verdict = map.value(KEY_VERDICT).toString();
        const quint64 amount = countValue(map, KEY_AMOUNT);
        const quint64 doubledAmount = doubledAmounts.value(verdict);
        if (META_SCAN_RESULS.contains(verdict)) {
            rows << countedRow(verdict, amount, doubledAmount, total);
        } else {
            others += amount;
            othersDoubled += doubledAmount;
        }
    }
    sortVariant(rows);
    // Added after the sort so that it stays the last row however large it is; it is written even
    // when its count is 0.
    rows << countedRow(OTHERS, others, othersDoubled, total);
    section << generateDetailsTb(context, countedHeaders(), rows);
    return section;
}

QList<DetailsInfo> getCDRDetails(const QVariantMap& current, const QVariantMap& doubled)
{
    // The rows keep this order, as they are not sorted by count.
    static const std::array<std::pair<const char*, const char*>, 5> outcomes{{
        {"Sanitized", "total_sanitized_ok"},
        {"Sanitized Partially", "total_sanitized_partially"},
        {"Sanitization Failed", "total_sanitized_failed"},
        {"Sanitization Timed Out", "total_sanitized_timeout"},
        {"Sanitization Skipped", "total_sanitized_skipped"},
    }};
    const QVariantMap currentCdr = current.value(KEY_CDR).toMap();
    const QVariantMap doubledCdr = doubled.value(KEY_CDR).toMap();
    // The five outcomes together are the whole for the shares. When they sum to 0 the list stays
    // empty, which genCDRBlock takes as the sign to leave the table out.
    quint64 total = 0;
    for (const auto& outcome : outcomes)
        total += countValue(currentCdr, QString::fromLatin1(outcome.second));
    QList<DetailsInfo> rows;
    if (total == 0)
        return rows;
    for (const auto& [name, key] : outcomes) {
        const QString countKey = QString::fromLatin1(key);
        rows << countedRow(QString::fromLatin1(name), countValue(currentCdr, countKey), countValue(doubledCdr, countKey),
                           total);
    }
    return rows;
}

DivElement genCDRBlock(const ExecutiveReportContext& context, const QVariantMap& current, const QVariantMap& doubled)
{
    DivElement section{QStringList(), QString()};
    const QList<DetailsInfo> rows = getCDRDetails(current, doubled);
    // The headline counts fully sanitized objects alone; partial, failed, timed-out and skipped
    // ones appear just in the table.
    section << genGeneralCount(context, {countValue(mapAt(current, KEY_CDR), KEY_SANITIZED),
                                         countValue(mapAt(doubled, KEY_CDR), KEY_SANITIZED),
                                         QStringLiteral("Objects Sanitized")});
    if (!rows.isEmpty())
        section << generateDetailsTb(context, countedHeaders(), rows);
    return section;
}

QList<DetailsInfo> getVulInfo(const QVariantMap& current, const QVariantMap& doubled)
{
    const QString vulnerabilities = QStringLiteral("vulnerabilities");
    return verdictRows(mapAt(current, vulnerabilities, KEY_VERDICTS), mapAt(doubled, vulnerabilities, KEY_VERDICTS),
                       verdictStringMappingVul);
}

DivElement genVulnerabilities(const ExecutiveReportContext& context, const QVariantMap& current,
                              const QVariantMap& doubled)
{
    static const std::array<ChartRowSource, 5> severities{{
        {"CRITICAL", "Critical", "5"},
        {"IMPORTANT", "Important", "4"},
        {"MODERATE", "Moderate", "3"},
        {"LOW", "Low", "2"},
        {"UNKNOWN", "Unknown", "1"},
    }};
    const auto marksAndLabel = [](const State& state) {
        constexpr int MARKS = 5;
        const int level = state.extra.toInt(nullptr, 10);
        SpanElement certainty({QStringLiteral("certainty")}, QString());
        for (int i = 0; i < MARKS; ++i) {
            EleStyle mark;
            // For level 3, marks 0 to 2 are dark and marks 3 and 4 light; UNKNOWN still gets one
            // dark mark.
            mark.backgroundColor = i < level ? QStringLiteral("#3d4a68") : QStringLiteral("#D3D9E6");
            certainty << SpanElement(QStringList(), mark);
        }
        SpanElement info({CLASS_ROW_INFO}, QString());
        info << certainty << SpanElement({QStringLiteral("ml-10")}, state.name);
        return info;
    };
    const QString assessment = QStringLiteral("vul_assesment");
    const QString severity = QStringLiteral("severity");
    // Chart and table read different groups of the statistics, so the number of findings above
    // need not match the table's total.
    return chartSection(context, mapAt(current, assessment, severity), mapAt(doubled, assessment, severity),
                        severities, QStringLiteral("Vulnerabilities Detected"), marksAndLabel,
                        getVulInfo(current, doubled), [](const char* level) { return QString::fromLatin1(level); });
}

QList<DetailsInfo> getDLPInfo(const QVariantMap& current, const QVariantMap& doubled)
{
    return verdictRows(mergedDlpVerdicts(mapAt(current, KEY_DLP, KEY_VERDICTS)),
                       mergedDlpVerdicts(mapAt(doubled, KEY_DLP, KEY_VERDICTS)), verdictStringMappingDlp);
}

DivElement genSensitiveDataDetected(const ExecutiveReportContext& context, const QVariantMap& current,
                                    const QVariantMap& doubled)
{
    static const std::array<ChartRowSource, 5> kinds{{
        {"total_ccn_hits", "Credit Card", "file:///%1/assets/images/dlp/Credit-Card.svg"},
        {"total_ssn_hits", "Social Security Number", "file:///%1/assets/images/dlp/social-security-number.svg"},
        {"total_ipv4_hits", "Internet Protocol - IPv4", "file:///%1/assets/images/dlp/IPv4.svg"},
        {"total_regex_hits", "Regular Expression", "file:///%1/assets/images/dlp/Regex.svg"},
        {"total_other_hits", "Others", "file:///%1/assets/images/dlp/unknown.svg"},
    }};
    const auto iconAndLabel = [](const State& state) {
        ImgElement icon({QStringLiteral("icon")}, EleStyle());
        icon.setSrc(state.extra);
        SpanElement info({CLASS_ROW_INFO}, QString());
        info << icon << SpanElement(QStringList(), state.name);
        return info;
    };
    // The root path is a setting; it is escaped like any text that goes
    // into an attribute.
    const QString root = escapedHTML(context.rootPath);
    // The hit counts lie directly in the group that also holds the verdicts. The lambda keeps a
    // reference to root, which holds because chartSection calls it before returning and does not
    // store it.
    return chartSection(context, mapAt(current, KEY_DLP), mapAt(doubled, KEY_DLP), kinds,
                        QStringLiteral("Sensitive Data Detected"), iconAndLabel, getDLPInfo(current, doubled),
                        [&root](const char* address) { return QString::fromLatin1(address).arg(root); });
}

} // namespace tesk::core::report::Internal
