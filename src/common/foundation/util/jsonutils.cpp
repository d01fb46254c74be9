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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
        // Eight units at a time up to the first that is not plain: their
        // bytes go out in one store, of which only the plain ones count.
        if (end - unit >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit));
            // Signed lanes: units from 0x8000 on are below 0x20 too.
            const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16(0x1f)),
                                                  _mm_cmplt_epi16(units, _mm_set1_epi16(0x80)));
            const __m128i special = _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                 _mm_cmpeq_epi16(units, _mm_set1_epi16('\\')));
            const int plain = _mm_movemask_epi8(_mm_andnot_si128(special, inRange));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
            if (plain == 0xffff) {
                out += 8;
                unit += 8;
                continue;
            }
            // Two mask bits per unit.
            const int run = __builtin_ctz(~unsigned(plain)) / 2;
            out += run;
            unit += run;
        }
#endif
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

// A reader of the JSON objects the stores keep, straight into variants,
// giving what QJsonDocument::fromJson() and toVariantMap() give: texts as
// QString, numbers that a 64-bit integer holds exactly as qlonglong, other
// numbers as double, null as nullptr. It reads the common forms only: whatever it is not sure
// to read as Qt's parser does (a \u escape, a control character, a lone
// surrogate, a repeated key, deep nesting, anything that is not JSON) makes
// it give up, and Qt's parser reads the text instead.
class VariantReader
{
public:
    explicit VariantReader(QStringView text)
        : m_at(text.utf16())
        , m_end(m_at + text.size())
    {
    }

    // False: read the text the other way.
    bool readWholeObject(QVariantMap& out)
    {
        skipSpace();
        if (!readObject(out, 0))
            return false;
        skipSpace();
        return m_at == m_end;
    }

private:
    static constexpr int MAX_DEPTH = 64;
    // The longest number read here; longer ones are left to Qt.
    static constexpr qsizetype LONGEST_NUMBER = 40;

    static bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }

    // What the two-letter escape with the letter stands for; 0 for none.
    static char16_t unescaped(char16_t letter)
    {
        switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
        }
    }

    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    bool take(char16_t c)
    {
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    // The members of an object or the items of an array, between open and
    // close, each read by readOne.
    template<typename ReadOne>
    bool readContainer(char16_t open, char16_t close, int depth, ReadOne readOne)
    {
        if (depth > MAX_DEPTH || !take(open))
            return false;
        skipSpace();
        if (take(close))
            return true;
        for (;;) {
            skipSpace();
            if (!readOne())
                return false;
            skipSpace();
            if (!take(','))
                return take(close);
        }
    }

    bool readObject(QVariantMap& out, int depth)
    {
        return readContainer('{', '}', depth, [&] {
            QString key;
            QVariant value;
            if (!readString(key))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            if (!readValue(value, depth))
                return false;
            const qsizetype before = out.size();
            // Stored objects mostly come with their keys in order.
            out.insert(out.cend(), key, value);
            return out.size() != before;
        });
    }

    bool readArray(QVariantList& out, int depth)
    {
        return readContainer('[', ']', depth, [&] {
            QVariant value;
            if (!readValue(value, depth))
                return false;
            out.append(value);
            return true;
        });
    }

    bool readWord(const char* word, qsizetype size)
    {
        if (m_end - m_at < size)
            return false;
        for (qsizetype i = 0; i < size; ++i) {
            if (m_at[i] != char16_t(word[i]))
                return false;
        }
        m_at += size;
        return true;
    }

    // A value of the kind T, read by read into value.
    template<typename T, typename Read>
    static bool readAs(QVariant& value, Read read)
    {
        T kind;
        if (!read(kind))
            return false;
        value = std::move(kind);
        return true;
    }

    bool readValue(QVariant& value, int depth)
    {
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            return readAs<QVariantMap>(value, [&](QVariantMap& map) { return readObject(map, depth + 1); });
        case '[':
            return readAs<QVariantList>(value, [&](QVariantList& list) { return readArray(list, depth + 1); });
        case '"':
            return readAs<QString>(value, [&](QString& text) { return readString(text); });
        case 't':
            value = true;
            return readWord("true", 4);
        case 'f':
            value = false;
            return readWord("false", 5);
        case 'n':
            value = QVariant::fromValue(nullptr);
            return readWord("null", 4);
        default:
            return readNumber(value);
        }
    }

    bool readString(QString& out)
    {
        if (!take('"'))
            return false;
        for (;;) {
            const char16_t* const run = m_at;
            while (m_at != m_end && *m_at >= 0x20 && *m_at != '"' && *m_at != '\\' && !QChar::isSurrogate(*m_at))
                ++m_at;
            out.append(QStringView(run, m_at - run));
            if (m_at == m_end)
                return false;
            const char16_t c = *m_at++;
            if (c == '"')
                return true;
            if (QChar::isHighSurrogate(c) && m_at != m_end && QChar::isLowSurrogate(*m_at)) {
                out.append(QChar(c));
                out.append(QChar(*m_at++));
                continue;
            }
            if (c != '\\' || m_at == m_end)
                return false;
            const char16_t escaped = unescaped(*m_at++);
            if (escaped == 0)
                return false;
            out.append(QChar(escaped));
        }
    }

    // The number grammar of JSON, read as Qt reads it.
    bool readNumber(QVariant& value)
    {
        const char16_t* const start = m_at;
        take('-');
        if (!take('0')) {
            if (m_at == m_end || !isDigit(*m_at))
                return false;
            while (m_at != m_end && isDigit(*m_at))
                ++m_at;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (m_at == m_end || !isDigit(*m_at))
                return false;
            while (m_at != m_end && isDigit(*m_at))
                ++m_at;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            whole = false;
            ++m_at;
            if (!take('+'))
                take('-');
            if (m_at == m_end || !isDigit(*m_at))
                return false;
            while (m_at != m_end && isDigit(*m_at))
                ++m_at;
        }
        const qsizetype size = m_at - start;
        if (size > LONGEST_NUMBER)
            return false;
        char ascii[LONGEST_NUMBER];
        for (qsizetype i = 0; i < size; ++i)
            ascii[i] = char(start[i]);
        if (whole) {
            qlonglong number = 0;
            const std::from_chars_result read = std::from_chars(ascii, ascii + size, number);
            if (read.ec == std::errc() && read.ptr == ascii + size) {
                value = number;
                return true;
            }
        }
        bool ok = false;
        const double number = QByteArray::fromRawData(ascii, size).toDouble(&ok);
        if (!ok)
            return false;
        // Qt keeps a number that a 64-bit integer holds exactly (-0 too) as
        // that integer.
        constexpr double twoTo63 = 9223372036854775808.0;
        if (number >= -twoTo63 && number < twoTo63 && double(qlonglong(number)) == number)
            value = qlonglong(number);
        else
            value = number;
        return true;
    }

    const char16_t* m_at;
    const char16_t* const m_end;
};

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
    QVariantMap map;
    if (VariantReader(json).readWholeObject(map))
        return map;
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
