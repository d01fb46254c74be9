#include "common/foundation/util/jsonutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <cmath>
#include <limits>

namespace tesk {

namespace {

QJsonDocument parseJson(const QString& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

template<typename Access>
auto getMember(const QJsonObject& object, const QString& key, Access access)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw Exception(QStringLiteral("Missing key in object; key='%1'").arg(key), 0);
    return access(key, it.value());
}

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendUnicodeEscape(QByteArray& json, char16_t unit)
{
    const char escape[] = {'\\', 'u', hexDigit((unit >> 12) & 0xf), hexDigit((unit >> 8) & 0xf),
                           hexDigit((unit >> 4) & 0xf), hexDigit(unit & 0xf)};
    json.append(escape, sizeof escape);
}

// Qt's escaping: the two-letter escapes, \u00XX for other controls, UTF-8
// for the rest, and \uXXXX for a surrogate without its partner.
void appendString(QByteArray& json, QStringView text)
{
    json.append('"');
    const char16_t* unit = text.utf16();
    const char16_t* const end = unit + text.size();
    while (unit != end) {
        // Runs of plain ASCII, most of any document, go in at once.
        const char16_t* plain = unit;
        while (plain != end && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\')
            ++plain;
        if (plain != unit) {
            const qsizetype at = json.size();
            json.resize(at + (plain - unit));
            char* out = json.data() + at;
            while (unit != plain)
                *out++ = char(*unit++);
            if (unit == end)
                break;
        }
        const char16_t c = *unit++;
        if (c < 0x80) {
            switch (c) {
            case '"':
                json.append("\\\"", 2);
                break;
            case '\\':
                json.append("\\\\", 2);
                break;
            case '\b':
                json.append("\\b", 2);
                break;
            case '\f':
                json.append("\\f", 2);
                break;
            case '\n':
                json.append("\\n", 2);
                break;
            case '\r':
                json.append("\\r", 2);
                break;
            case '\t':
                json.append("\\t", 2);
                break;
            default:
                appendUnicodeEscape(json, c);
            }
        } else if (c < 0x800) {
            json.append(char(0xc0 | (c >> 6)));
            json.append(char(0x80 | (c & 0x3f)));
        } else if (QChar::isHighSurrogate(c) && unit != end && QChar::isLowSurrogate(*unit)) {
            const char32_t point = QChar::surrogateToUcs4(c, *unit++);
            json.append(char(0xf0 | (point >> 18)));
            json.append(char(0x80 | ((point >> 12) & 0x3f)));
            json.append(char(0x80 | ((point >> 6) & 0x3f)));
            json.append(char(0x80 | (point & 0x3f)));
        } else if (QChar::isSurrogate(c)) {
            appendUnicodeEscape(json, c);
        } else {
            json.append(char(0xe0 | (c >> 12)));
            json.append(char(0x80 | ((c >> 6) & 0x3f)));
            json.append(char(0x80 | (c & 0x3f)));
        }
    }
    json.append('"');
}

void appendDouble(QByteArray& json, double value)
{
    if (std::isfinite(value))
        json.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
    else
        json.append("null", 4);
}

void appendValue(QByteArray& json, const QVariant& value);

void appendMap(QByteArray& json, const QVariantMap& map)
{
    json.append('{');
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it != map.cbegin())
            json.append(',');
        appendString(json, it.key());
        json.append(':');
        appendValue(json, it.value());
    }
    json.append('}');
}

template<typename List>
void appendList(QByteArray& json, const List& list)
{
    json.append('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0)
            json.append(',');
        if constexpr (std::is_same_v<List, QStringList>)
            appendString(json, list.at(i));
        else
            appendValue(json, list.at(i));
    }
    json.append(']');
}

void appendValue(QByteArray& json, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        if (value.toBool())
            json.append("true", 4);
        else
            json.append("false", 5);
        return;
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        json.append(QByteArray::number(value.toLongLong()));
        return;
    case QMetaType::ULongLong: {
        // Beyond the signed range Qt's conversion keeps only a double.
        const qulonglong number = value.toULongLong();
        if (number <= qulonglong(std::numeric_limits<qint64>::max()))
            json.append(QByteArray::number(qint64(number)));
        else
            appendDouble(json, double(number));
        return;
    }
    case QMetaType::Float:
    case QMetaType::Double:
        appendDouble(json, value.toDouble());
        return;
    case QMetaType::QString:
        appendString(json, *static_cast<const QString*>(value.constData()));
        return;
    case QMetaType::QStringList:
        appendList(json, *static_cast<const QStringList*>(value.constData()));
        return;
    case QMetaType::QVariantList:
        appendList(json, *static_cast<const QVariantList*>(value.constData()));
        return;
    case QMetaType::QVariantMap:
        appendMap(json, *static_cast<const QVariantMap*>(value.constData()));
        return;
    default: {
        // Rare types keep Qt's own conversion (byte arrays, dates, URLs,
        // JSON and CBOR values, hashes, anything converted through text).
        const QByteArray one = QJsonDocument(QJsonArray::fromVariantList({value})).toJson(QJsonDocument::Compact);
        json.append(one.constData() + 1, one.size() - 2);
    }
    }
}

} // namespace

QJsonObject toJsonObject(const QString& key, const QJsonValue& value)
{
    if (!value.isObject())
        throw Exception(QStringLiteral("'%1' is not an object").arg(key), 0);
    return value.toObject();
}

QJsonArray toJsonList(const QString& key, const QJsonValue& value)
{
    if (!value.isArray())
        throw Exception(QStringLiteral("'%1' is not an list").arg(key), 0);
    return value.toArray();
}

QString toJsonString(const QString& key, const QJsonValue& value)
{
    if (!value.isString())
        throw Exception(QStringLiteral("'%1' is not a string").arg(key), 0);
    return value.toString();
}

QJsonObject getJsonObject(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonObject);
}

QJsonArray getJsonList(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonList);
}

QString getJsonString(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonString);
}

QMap<QString, QVariant> jsonToMap(const QString& json)
{
    return parseJson(json).object().toVariantMap();
}

QString mapToJson(const QMap<QString, QVariant>& map)
{
    return QString::fromUtf8(compactJson(map));
}

QByteArray compactJson(const QMap<QString, QVariant>& map)
{
    QByteArray json;
    json.reserve(256);
    appendMap(json, map);
    return json;
}

QByteArray compactJson(const QList<QVariant>& list)
{
    QByteArray json;
    json.reserve(256);
    appendList(json, list);
    return json;
}

QList<QVariant> jsonToList(const QString& json)
{
    return parseJson(json).array().toVariantList();
}

QString listToJson(const QList<QVariant>& list)
{
    return QString::fromUtf8(compactJson(list));
}

} // namespace tesk
