/*
 * Formats counts and ratios as text and wraps them in the small HTML blocks of the executive
 * report. Statistics enter through countValue, which turns missing or negative entries into 0; the
 * percent helpers then deal with zero totals before they divide. The change blocks compare a
 * period with the one before it, and the tiles and the summary sentence build on these pieces.
 * Element text is not escaped on the way, so a caller that passes titles or notes from outside
 * must run them through processHTMLString first.
 */
#include "core/report/reportformat.h"

#include "common/foundation/util/textutils.h"

#include <QtCore/QHash>
#include <QtCore/QLocale>

#include <algorithm>
#include <cmath>

namespace tesk::core::report::Internal {

namespace {

const QString ZERO_PERCENT = QStringLiteral("0%");
const QString CLASS_CHANGE_BLOCK = QStringLiteral("change-block");
const QString CLASS_PERCENT = QStringLiteral("percent");
const QString CLASS_GENERAL_COUNT = QStringLiteral("general-count");
const QString CLASS_NUMBER = QStringLiteral("number");
const QString CLASS_SMALL_NOTE = QStringLiteral("small-note");
const QString CLASS_TITLE = QStringLiteral("title");
const QString CLASS_LEFT_TILE = QStringLiteral("left-average-processing-time");
const QString CLASS_TILE = QStringLiteral("average-processing-time");
const QString CLASS_SUM_DESCRIPTION = QStringLiteral("sum-description");

const QString KEY_BLOCKED = QStringLiteral("total_blocked_files");
const QString KEY_SCANNED = QStringLiteral("total_scanned_files");

constexpr double BAR_MINIMUM = 2.0;

// x with one decimal; a ".0" and what follows it dropped, "%" appended.
QString oneDecimalPercent(double x)
{
    // Rounds to one decimal, so the cut only ever removes a final ".0": 12.04 becomes "12%", 12.06
    // becomes "12.1%".
    QString text = QString::number(x, 'f', 1);
    const qsizetype zeroDecimal = text.indexOf(QLatin1String(".0"));
    if (zeroDecimal >= 0)
        text.truncate(zeroDecimal);
    return text + QLatin1Char('%');
}

double percentOf(quint64 value, quint64 total)
{
    // total must not be 0; both callers return "0%" before they get here. Converting first keeps
    // the fraction that integer division would drop.
    return static_cast<double>(value) / static_cast<double>(total) * 100;
}

QString shortNumber(qint64 number)
{
    // A float holds whole numbers exactly only up to 16,777,216; larger counts may be rounded, so
    // use this for shortened display and not for further arithmetic.
    float value = static_cast<float>(number);
    return tesk::thousandSuffixes(value);
}

qint64 countOf(const QVariantMap& statistics, const QString& key)
{
    // The cast back to signed cannot overflow, because countValue returns a clamped qint64.
    return static_cast<qint64>(countValue(statistics, key));
}

SpanElement changeSpan(const QString& arrow, const QString& percentText)
{
    // The arrow is the span's own text and the percentage a child, so the arrow renders first. The
    // arrow is SVG markup and must stay unescaped.
    SpanElement block({CLASS_CHANGE_BLOCK}, arrow);
    block << SpanElement({CLASS_PERCENT}, percentText);
    return block;
}

SpanElement numberSpan(const ExecutiveReportContext& context, const QString& text, quint64 current,
                       quint64 doubled)
{
    SpanElement number({CLASS_NUMBER}, text);
    // A count of 0 is shown bare, without arrow or percentage.
    if (current != 0)
        number << genChangeBlock(context, current, doubled);
    return number;
}

} // namespace

quint64 countValue(const QVariantMap& statistics, const QString& key)
{
    // Counts are never negative; a negative or unreadable value is none.
    return static_cast<quint64>(std::max<qint64>(statistics.value(key).toLongLong(), 0));
}

QString prettyNumber(quint64 count)
{
    // The fixed English locale keeps the grouping independent of the server's settings: 1234567
    // gives "1,234,567".
    static const QLocale english(QLocale::English);
    return english.toString(static_cast<qulonglong>(count));
}

QString getPercent(const quint64& value, const quint64& total)
{
    if (value == 0 || total == 0)
        return ZERO_PERCENT;
    // Rounds to the nearest tenth, so 2 of 3 gives "66.7%" and a tiny share such as 1 of 3000
    // gives "0%". getPercentTb cuts instead and keeps tiny shares visible.
    return oneDecimalPercent(percentOf(value, total));
}

QString getPercentTb(const quint64& value, const quint64& total)
{
    if (value == 0 || total == 0)
        return ZERO_PERCENT;
    // Tenths of a per cent straight from the ratio: going through the per
    // cent value first would cut 29 of 100 to 28.9.
    const double tenths = static_cast<double>(value) * 1000 / static_cast<double>(total);
    if (tenths < 1)
        return QStringLiteral("<0.1%");
    // Cutting rather than rounding means a share below the whole never reads "100%": 9999 of 10000
    // is 999.9 tenths, cut to 999, giving "99.9%".
    return oneDecimalPercent(std::floor(tenths) / 10);
}

QString getPercentHasMinimun(const quint64& value, const quint64& total)
{
    if (value == 0 || total == 0)
        return ZERO_PERCENT;
    // The minimum keeps a tiny but present part visible in a bar: 1 of 1000 gives "2.00%", while 1
    // of 4 gives "25.00%". A value of 0 has already returned and gets no minimum.
    return QString::number(std::max(percentOf(value, total), BAR_MINIMUM), 'f', 2) + QLatin1Char('%');
}

// Changes text in place. Run it once per text: a second run would escape the ampersands of the
// entities written by the first.
void processHTMLString(QString& text)
{
    // "&" first, so that the entities written below are not escaped again.
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    text.replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString escapedHTML(QString text)
{
    // Works on the by-value parameter, so the caller's string stays as it was.
    processHTMLString(text);
    return text;
}

SpanElement genChangeBlock(const ExecutiveReportContext& context, quint64 current, quint64 doubled)
{
    // doubled is the count over the current and the previous period together. With current 30 and
    // doubled 50, previous is 20, the change is 10 and the block shows the up arrow with "50%". If
    // doubled is smaller than current, previous becomes 0 instead of wrapping around in unsigned
    // arithmetic.
    const quint64 previous = doubled >= current ? doubled - current : 0;
    const bool down = current < previous;
    const quint64 change = down ? previous - current : current - previous;
    // With either side 0 the block has an arrow but no percentage, as there is no useful ratio.
    // Equal counts give the up arrow and "0%".
    const QString percentText = previous != 0 && current != 0 ? getPercent(change, previous) : QString();
    return changeSpan(down ? context.arrowDown : context.arrowUp, percentText);
}

// Unlike genChangeBlock, this takes the previous value itself, not a sum over both periods:
// current 12 against previous 10 gives the up arrow and "20%".
SpanElement genAVGChangeBlock(const ExecutiveReportContext& context, double current, double previous)
{
    const bool up = current >= previous;
    const double change = up ? current - previous : previous - current;
    QString percentText;
    if (previous != 0 && current != 0) {
        // Catches a negative previous value, which would turn the ratio negative, and gives "0%"
        // for it.
        if (!(previous > 0) || change == 0)
            percentText = ZERO_PERCENT;
        else
            percentText = oneDecimalPercent(change / previous * 100);
    }
    return changeSpan(up ? context.arrowUp : context.arrowDown, percentText);
}

DivElement genGeneralCount(const ExecutiveReportContext& context, const MainBlockInfo& info)
{
    DivElement block({CLASS_GENERAL_COUNT}, QString());
    // The count is written in full here, while genMainBlock shortens it through thousandSuffixes.
    block << numberSpan(context, prettyNumber(info.current), info.current, info.doubled);
    if (!info.note.isEmpty())
        block << DivElement({CLASS_SMALL_NOTE}, info.note);
    return block;
}

DivElement genMainBlock(const ExecutiveReportContext& context, const QString& title, quint64 current,
                        quint64 doubled)
{
    float value = static_cast<float>(current);
    DivElement count({CLASS_GENERAL_COUNT}, QString());
    // Only the displayed text goes through float; the change block gets the exact counts.
    count << numberSpan(context, tesk::thousandSuffixes(value), current, doubled);
    DivElement left({CLASS_LEFT_TILE}, QString());
    left << DivElement({CLASS_TITLE}, title) << count;
    DivElement tile({CLASS_TILE}, QString());
    tile << left;
    return tile;
}

DivElement genSummaryDes(const ExecutiveReportContext& context, const QVariantMap& statistics)
{
    const qint64 blocked = countOf(statistics, KEY_BLOCKED);
    const qint64 scanned = countOf(statistics, KEY_SCANNED);
    const bool inHours = context.dayPassed <= 0;
    // Keeps the hourly division from dividing by 0 when the range was never set. The daily branch
    // needs no such guard, since it runs only with dayPassed above 0.
    const qint64 hours = std::max(context.hoursRange, 1);
    // Integer division drops the remainder: 2400 scanned in 12 hours gives 200 per hour, 5 scanned
    // gives 0.
    const qint64 perPeriod = inHours ? scanned / hours : scanned / context.dayPassed;

    QString sentence;
    if (blocked != 0 && scanned != 0) {
        const QString text = inHours
            ? QStringLiteral("%1 objects have been blocked over the past %2 hours - \tpreventing potential harm "
                             "to your organization. An average of %3 objects per hour are processed with Corvane "
                             "Core.")
            : QStringLiteral("%1 objects have been blocked over the past %2 days - \tpreventing potential harm "
                             "to your organization. An average of %3 objects per day are processed with Corvane "
                             "Core.");
        // The texts go into one arg() call, which fills all places in a single pass, so an
        // inserted text is not searched for place markers.
        sentence = text.arg(shortNumber(blocked), QString::number(inHours ? context.hoursRange : context.dayPassed),
                            shortNumber(perPeriod));
    } else if (scanned != 0) {
        const QString text = inHours
            ? QStringLiteral("An average of %1 objects per hour are processed with Corvane Core.")
            : QStringLiteral("An average of %1 objects per day are processed with Corvane Core.");
        sentence = text.arg(shortNumber(perPeriod));
    } else if (blocked != 0) {
        // Blocked objects without scanned ones give no average to report, so the result is an
        // empty div without a class.
        return DivElement(QStringList(), QString());
    } else {
        sentence = QStringLiteral("No objects have been processed in the last %1 day%2.")
                       .arg(shortNumber(context.dayPassed),
                            context.dayPassed < 2 ? QString() : QStringLiteral("s"));
    }
    return DivElement({CLASS_SUM_DESCRIPTION}, sentence);
}

QString getName(const QString& key)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("av"), QStringLiteral("Veltrix&trade;")},
        {QStringLiteral("cdr"), QStringLiteral("Quarl CDR")},
        {QStringLiteral("dlp"), QStringLiteral("Wardex DLP")},
        {QStringLiteral("vulnerability"), QStringLiteral("Vulnerability Assessment")},
        {QStringLiteral("filetype"), QStringLiteral("Filetype")},
        {QStringLiteral("extraction"), QStringLiteral("Archive extraction")},
    };
    // An unknown key gives an empty text. getAvgProcessingTimeInfo relies on that to tell named
    // stages from other engines, so adding a name here also moves that engine into the stage rows
    // and the engine total.
    return names.value(key);
}

QString convertClass(const QString& stageName)
{
    // The keys equal the segment names in processingchart.cpp, letter for letter; a stage renamed
    // there without a change here gets an empty class.
    static const QHash<QString, QString> classes{
        {QStringLiteral("Hashing"), QStringLiteral("hashing")},
        {QStringLiteral("In-Queue"), QStringLiteral("in-queue")},
        {QStringLiteral("Extraction"), QStringLiteral("archive-extraction")},
        {QStringLiteral("Waiting"), QStringLiteral("waiting")},
        {QStringLiteral("Engine Processing"), QStringLiteral("engine-processing")},
    };
    return classes.value(stageName);
}

} // namespace tesk::core::report::Internal
