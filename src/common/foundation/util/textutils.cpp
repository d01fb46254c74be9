#include "common/foundation/util/textutils.h"

#include "common/foundation/util/secretmask.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMetaEnum>

#include <algorithm>
#include <cmath>

namespace tesk {

namespace {

const QString DELETE_ENTITY_ERROR_ARGS = QStringLiteral("{\"error_code\": %1, \"error\": \"%2\"}");

// ln(1000): the exponent of the thousands that a value spans.
constexpr double LN_THOUSAND = 6.907755278982137;

} // namespace

QString getTimestampFormat()
{
    return QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ");
}

QString convertTimestampFromMsecToString(quint64 msecsSinceEpoch)
{
    // Every result document writes several of these; Qt's formatter parses
    // the pattern and goes through the calendar and locale each time. Years
    // past 9999 keep Qt's own form.
    constexpr quint64 dayMs = 86400000;
    constexpr quint64 year10000Ms = 253402300800000ull;
    if (msecsSinceEpoch >= year10000Ms)
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecsSinceEpoch), Qt::UTC)
            .toString(getTimestampFormat());
    // The civil date of a day count (proleptic Gregorian, eras of 400 years
    // from 0000-03-01).
    const quint64 days = msecsSinceEpoch / dayMs + 719468;
    const quint64 era = days / 146097;
    const quint64 dayOfEra = days - era * 146097;
    const quint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const quint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const quint64 shiftedMonth = (5 * dayOfYear + 2) / 153;
    const quint64 day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const quint64 month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const quint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const quint64 inDay = msecsSinceEpoch % dayMs;

    char16_t text[24];
    const auto put = [&text](int at, quint64 value, int width) {
        for (int i = at + width - 1; i >= at; --i, value /= 10)
            text[i] = char16_t(u'0' + value % 10);
    };
    put(0, year, 4);
    text[4] = u'-';
    put(5, month, 2);
    text[7] = u'-';
    put(8, day, 2);
    text[10] = u'T';
    put(11, inDay / 3600000, 2);
    text[13] = u':';
    put(14, inDay / 60000 % 60, 2);
    text[16] = u':';
    put(17, inDay / 1000 % 60, 2);
    text[19] = u'.';
    put(20, inDay % 1000, 3);
    text[23] = u'Z';
    return QString(reinterpret_cast<const QChar*>(text), 24);
}

QString thousandSuffixes(float& value)
{
    static const QList<QString> suffixes{QStringLiteral("K"), QStringLiteral("M"), QStringLiteral("G"),
                                         QStringLiteral("T"), QStringLiteral("P"), QStringLiteral("E")};
    if (value == 0)
        return QStringLiteral("0");
    // Values that are not finite have no magnitude to pick a suffix by.
    if (value < 1000 || !std::isfinite(value))
        return QString::number(value, 'g', 6);
    const int exponent =
        std::min(static_cast<int>(std::floor(std::log(static_cast<double>(value)) / LN_THOUSAND)),
                 static_cast<int>(suffixes.size()));
    const double divisor = std::pow(1000.0, exponent);
    return QString::number(value / divisor, 'f', 1) + suffixes.at(exponent - 1);
}

QString sizeBytesToHumanReadable(quint64 bytes)
{
    static const QList<QString> units{QStringLiteral("B"), QStringLiteral("KB"), QStringLiteral("MB"),
                                      QStringLiteral("GB"), QStringLiteral("TB")};
    float size = static_cast<float>(bytes);
    qsizetype unit = 0;
    while (size >= 1024 && unit + 1 < units.size()) {
        size *= 1.0f / 1024;
        ++unit;
    }
    QString number = QString::number(size, 'f', 1);
    const qsizetype zeroDecimal = number.indexOf(QLatin1String(".0"));
    if (zeroDecimal >= 0)
        number.truncate(zeroDecimal);
    return QStringLiteral("%1 %2").arg(number, units.at(unit));
}

QString toUpperFirst(const QString& text)
{
    QList<QString> words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString& word : words)
        word[0] = word.at(0).toUpper();
    return words.join(QLatin1Char(' '));
}

void sanitizeXSS(QString& text)
{
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
}

QString enumToString(const QMetaObject& metaObject, int value, const char* enumName)
{
    const int index = metaObject.indexOfEnumerator(enumName);
    if (index < 0)
        return QString();
    return QString::fromLatin1(metaObject.enumerator(index).valueToKey(value));
}

bool isNumber(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return false;
    return QMetaType::canConvert(value.metaType(), QMetaType::fromType<double>());
}

QString createDeleteErrorJson(int code, const QString& message)
{
    return DELETE_ENTITY_ERROR_ARGS.arg(QString::number(code), message);
}

QString requestHeaderForLog(const QString& text, bool decode)
{
    const QString decoded = decode ? QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8())) : text;
    QString shortened;
    redactString(escapeControlCharacters(withoutAddressUserInfo(decoded)), shortened);
    return shortened;
}

void redactString(const QString& text, QString& out)
{
    constexpr qsizetype LIMIT = 255;
    constexpr qsizetype HEAD = 124;
    constexpr qsizetype TAIL = 128;
    if (text.size() <= LIMIT) {
        out = text;
        return;
    }
    out = text.left(HEAD) + QStringLiteral("...") + text.right(TAIL);
}

namespace {

// Appends the escape of a character that must not reach a log as it is.
void appendEscape(QString& out, char32_t code)
{
    static const QLatin1String HEX_DIGITS("0123456789abcdef");
    switch (code) {
    case U'\t':
        out.append(QLatin1String("\\t"));
        return;
    case U'\n':
        out.append(QLatin1String("\\n"));
        return;
    case U'\r':
        out.append(QLatin1String("\\r"));
        return;
    default:
        break;
    }
    const int digits = code <= 0xff ? 2 : code <= 0xffff ? 4 : 8;
    out.append(digits == 2 ? QLatin1String("\\x") : digits == 4 ? QLatin1String("\\u") : QLatin1String("\\U"));
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.append(HEX_DIGITS[(code >> shift) & 0xf]);
}

} // namespace

QString escapeControlCharacters(const QString& text)
{
    // C0, DEL and C1: every character a terminal or a log reader acts on.
    const auto plain = [](QChar c) {
        const char16_t code = c.unicode();
        return code >= 0x20 && (code < 0x7f || code > 0x9f);
    };
    // Most texts hold none, and go back as they are.
    const auto first = std::find_if_not(text.cbegin(), text.cend(), plain);
    if (first == text.cend())
        return text;
    QString out;
    out.reserve(text.size() + 8);
    out.append(QStringView(text.cbegin(), first));
    for (auto it = first; it != text.cend(); ++it) {
        if (plain(*it))
            out.append(*it);
        else
            appendEscape(out, it->unicode());
    }
    return out;
}

QString clientTextForLog(const QString& text, qsizetype maxLength)
{
    QString out;
    qsizetype kept = 0;
    for (const char32_t code : text.toUcs4()) {
        if (kept == maxLength) {
            out.append(QLatin1String("..."));
            break;
        }
        ++kept;
        if (code == U'\\' || code == U'\'' || code == U'"')
            out.append(QLatin1Char('\\')).append(QChar(char16_t(code)));
        else if (QChar::isPrint(code) && QChar::category(code) != QChar::Separator_Line
                 && QChar::category(code) != QChar::Separator_Paragraph)
            out.append(QStringView(QChar::fromUcs4(code)));
        else
            appendEscape(out, code);
    }
    return out;
}

} // namespace tesk
