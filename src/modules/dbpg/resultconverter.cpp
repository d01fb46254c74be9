#include "resultconverter.h"

#include "pgtypes.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <limits>

namespace tesk::dbpg {

namespace {

// Reads exactly `count` digits at `pos`; -1 when they are not there.
int readDigits(const QByteArray& text, int& pos, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i, ++pos) {
        if (pos >= text.size() || text.at(pos) < '0' || text.at(pos) > '9')
            return -1;
        value = value * 10 + (text.at(pos) - '0');
    }
    return value;
}

bool expectChar(const QByteArray& text, int& pos, char c)
{
    if (pos < text.size() && text.at(pos) == c) {
        ++pos;
        return true;
    }
    return false;
}

double toDouble(const QByteArray& text)
{
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity")
        return std::numeric_limits<double>::infinity();
    if (text == "-Infinity")
        return -std::numeric_limits<double>::infinity();
    return text.toDouble();
}

QVariant jsonValue(const QByteArray& text)
{
    // Wrapped in an array so that scalars parse like objects and arrays do.
    const QJsonDocument document = QJsonDocument::fromJson('[' + text + ']');
    if (!document.isArray())
        return QString::fromUtf8(text);
    return document.array().at(0).toVariant();
}

} // namespace

QVariantList ResultConverter::rows(const PGresult* result)
{
    QVariantList rows;
    const int rowCount = PQntuples(result);
    const int columnCount = PQnfields(result);
    rows.reserve(rowCount);
    for (int r = 0; r < rowCount; ++r) {
        QVariantList row;
        row.reserve(columnCount);
        for (int c = 0; c < columnCount; ++c) {
            if (PQgetisnull(result, r, c))
                row.append(QVariant());
            else
                row.append(value(PQftype(result, c), PQgetvalue(result, r, c), PQgetlength(result, r, c)));
        }
        rows.append(QVariant(row));
    }
    return rows;
}

QVariant ResultConverter::value(Oid type, const char* text, int length)
{
    const QByteArray bytes = QByteArray::fromRawData(text, length);
    switch (type) {
    case pgtype::Int2:
    case pgtype::Int4:
        return bytes.toInt();
    case pgtype::Int8:
        return bytes.toLongLong();
    case pgtype::Bool:
        return bytes == "t";
    case pgtype::Float4:
    case pgtype::Float8:
    case pgtype::Numeric:
        return toDouble(bytes);
    case pgtype::Bytea: {
        size_t size = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        if (!raw)
            return QByteArray();
        const QByteArray copy(reinterpret_cast<const char*>(raw), qsizetype(size));
        PQfreemem(raw);
        return copy;
    }
    case pgtype::Json:
    case pgtype::Jsonb:
        return jsonValue(bytes);
    case pgtype::Timestamp:
    case pgtype::TimestampTz: {
        QDateTime stamp;
        if (parseTimestamp(bytes, &stamp))
            return stamp;
        return QString::fromUtf8(text, length);
    }
    default:
        return QString::fromUtf8(text, length);
    }
}

bool ResultConverter::parseTimestamp(const QByteArray& text, QDateTime* result)
{
    // YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]; the year may have more than four digits.
    int pos = 0;
    int yearDigits = 0;
    while (yearDigits < text.size() && text.at(yearDigits) >= '0' && text.at(yearDigits) <= '9')
        ++yearDigits;
    if (yearDigits < 4 || yearDigits > 9)
        return false;
    const int year = readDigits(text, pos, yearDigits);
    if (!expectChar(text, pos, '-'))
        return false;
    const int month = readDigits(text, pos, 2);
    if (!expectChar(text, pos, '-'))
        return false;
    const int day = readDigits(text, pos, 2);
    if (!expectChar(text, pos, ' '))
        return false;
    const int hour = readDigits(text, pos, 2);
    if (!expectChar(text, pos, ':'))
        return false;
    const int minute = readDigits(text, pos, 2);
    if (!expectChar(text, pos, ':'))
        return false;
    const int second = readDigits(text, pos, 2);
    if (month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return false;
    int msec = 0;
    if (expectChar(text, pos, '.')) {
        int digits = 0;
        while (pos < text.size() && text.at(pos) >= '0' && text.at(pos) <= '9') {
            if (digits < 3)
                msec = msec * 10 + (text.at(pos) - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return false;
        for (int i = digits; i < 3; ++i)
            msec *= 10;
    }
    int offsetSeconds = 0;
    if (pos < text.size() && (text.at(pos) == '+' || text.at(pos) == '-')) {
        const int sign = text.at(pos) == '-' ? -1 : 1;
        ++pos;
        const int offsetHours = readDigits(text, pos, 2);
        int offsetMinutes = 0;
        int offsetSecs = 0;
        if (expectChar(text, pos, ':'))
            offsetMinutes = readDigits(text, pos, 2);
        if (expectChar(text, pos, ':'))
            offsetSecs = readDigits(text, pos, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || offsetSecs < 0)
            return false;
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60 + offsetSecs);
    }
    if (pos != text.size())
        return false;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, msec);
    if (!date.isValid() || !time.isValid())
        return false;
    *result = QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
    return true;
}

} // namespace tesk::dbpg
