#include "common/foundation/util/jsonutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QLocale>
#include <QtCore/QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// The text being written. Bytes go straight into the array's room, which
// doubles when it runs short; the array's size is set once, at the end, so
// that no byte costs a call of its own.
class JsonWriter
{
public:
    // The room of a typical result document.
    static constexpr qsizetype INITIAL_ROOM = 1024;

    JsonWriter()
    {
        m_json.resize(INITIAL_ROOM);
        m_out = m_json.data();
        m_end = m_out + m_json.size();
    }

    // Room for at least n bytes at the end: write them there, then hand
    // the end of what was written to advance().
    char* room(qsizetype n)
    {
        if (m_end - m_out < n)
            grow(n);
        return m_out;
    }
    void advance(char* written) { m_out = written; }

    void put(char c)
    {
        *room(1) = c;
        ++m_out;
    }
    void put(const char* bytes, qsizetype n)
    {
        std::memcpy(room(n), bytes, size_t(n));
        m_out += n;
    }

    QByteArray take()
    {
        m_json.resize(m_out - m_json.constData());
        return std::move(m_json);
    }

private:
    void grow(qsizetype n)
    {
        const qsizetype used = m_out - m_json.constData();
        m_json.resize(std::max(used + n, 2 * m_json.size()));
        m_out = m_json.data() + used;
        m_end = m_json.data() + m_json.size();
    }

    QByteArray m_json;
    char* m_out = nullptr;
    char* m_end = nullptr;
};

// The longest form one UTF-16 unit (or a surrogate pair) takes: \uXXXX.
constexpr qsizetype LONGEST_UNIT = 6;

char* putUnicodeEscape(char* out, char16_t unit)
{
    *out++ = '\\';
    *out++ = 'u';
    *out++ = hexDigit((unit >> 12) & 0xf);
    *out++ = hexDigit((unit >> 8) & 0xf);
    *out++ = hexDigit((unit >> 4) & 0xf);
    *out++ = hexDigit(unit & 0xf);
    return out;
}

char* putEscape(char* out, char letter)
{
    *out++ = '\\';
    *out++ = letter;
    return out;
}

bool isPlain(char16_t c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Qt's escaping: the two-letter escapes, \u00XX for other controls, UTF-8
// for the rest, and \uXXXX for a surrogate without its partner.
void appendString(JsonWriter& json, QStringView text)
{
    const char16_t* unit = text.utf16();
    const char16_t* const end = unit + text.size();
    // Room for the quotes and a byte per unit, which plain ASCII, most of
    // any document, needs; anything else takes room as it comes.
    char* out = json.room(text.size() + 2);
    *out++ = '"';
    while (unit != end) {
        const char16_t c = *unit++;
        if (isPlain(c)) {
            *out++ = char(c);
            continue;
        }
        json.advance(out);
        out = json.room((end - unit) + LONGEST_UNIT + 1);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out = putEscape(out, '"');
                break;
            case '\\':
                out = putEscape(out, '\\');
                break;
            case '\b':
                out = putEscape(out, 'b');
                break;
            case '\f':
                out = putEscape(out, 'f');
                break;
            case '\n':
                out = putEscape(out, 'n');
                break;
            case '\r':
                out = putEscape(out, 'r');
                break;
            case '\t':
                out = putEscape(out, 't');
                break;
            default:
                out = putUnicodeEscape(out, c);
            }
        } else if (c < 0x800) {
            *out++ = char(0xc0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && unit != end && QChar::isLowSurrogate(*unit)) {
            const char32_t point = QChar::surrogateToUcs4(c, *unit++);
            *out++ = char(0xf0 | (point >> 18));
            *out++ = char(0x80 | ((point >> 12) & 0x3f));
            *out++ = char(0x80 | ((point >> 6) & 0x3f));
            *out++ = char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            out = putUnicodeEscape(out, c);
        } else {
            *out++ = char(0xe0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
            *out++ = char(0x80 | (c & 0x3f));
        }
    }
    *out++ = '"';
    json.advance(out);
}

// The decimal digits of an integer, as QByteArray::number() writes them.
void appendInteger(JsonWriter& json, qint64 value)
{
    // The digits of the longest 64-bit integer with its sign.
    constexpr qsizetype longest = 20;
    char* const out = json.room(longest);
    json.advance(std::to_chars(out, out + longest, value).ptr);
}

void appendDouble(JsonWriter& json, double value)
{
    if (std::isfinite(value)) {
        const QByteArray number = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
        json.put(number.constData(), number.size());
    } else {
        json.put("null", 4);
    }
}

void appendValue(JsonWriter& json, const QVariant& value);

void appendMap(JsonWriter& json, const QVariantMap& map)
{
    json.put('{');
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it != map.cbegin())
            json.put(',');
        appendString(json, it.key());
        json.put(':');
        appendValue(json, it.value());
    }
    json.put('}');
}

template<typename List>
void appendList(JsonWriter& json, const List& list)
{
    json.put('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0)
            json.put(',');
        if constexpr (std::is_same_v<List, QStringList>)
            appendString(json, list.at(i));
        else
            appendValue(json, list.at(i));
    }
    json.put(']');
}

void appendValue(JsonWriter& json, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        if (*static_cast<const bool*>(value.constData()))
            json.put("true", 4);
        else
            json.put("false", 5);
        return;
    case QMetaType::Short:
    case QMetaType::UShort:
        appendInteger(json, value.toLongLong());
        return;
    // The common kinds are read in place, without the general conversion.
    case QMetaType::Int:
        appendInteger(json, *static_cast<const int*>(value.constData()));
        return;
    case QMetaType::UInt:
        appendInteger(json, *static_cast<const uint*>(value.constData()));
        return;
    case QMetaType::LongLong:
        appendInteger(json, *static_cast<const qlonglong*>(value.constData()));
        return;
    case QMetaType::ULongLong: {
        // Beyond the signed range Qt's conversion keeps only a double.
        const qulonglong number = *static_cast<const qulonglong*>(value.constData());
        if (number <= qulonglong(std::numeric_limits<qint64>::max()))
            appendInteger(json, qint64(number));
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
        json.put(one.constData() + 1, one.size() - 2);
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
    // Most stored details hold their column's default, an empty object.
    if (json.isEmpty() || json == QLatin1String("{}"))
        return {};
    return parseJson(json).object().toVariantMap();
}

QString mapToJson(const QMap<QString, QVariant>& map)
{
    return QString::fromUtf8(compactJson(map));
}

QByteArray compactJson(const QMap<QString, QVariant>& map)
{
    JsonWriter json;
    appendMap(json, map);
    return json.take();
}

QByteArray compactJson(const QList<QVariant>& list)
{
    JsonWriter json;
    appendList(json, list);
    return json.take();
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
