#include "common/foundation/config/initext.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <iterator>

namespace tesk::config::initext {

namespace {

const QByteArrayView UTF8_BOM("\xef\xbb\xbf");

bool isLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isBreak(char c)
{
    return c == '\n' || c == '\r';
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The next logical line from `pos` on; false at the end of the text. Blank
// lines and lines starting with ';' are skipped.
bool nextLine(QByteArrayView data, qsizetype& pos, Line& line)
{
    const qsizetype size = data.size();
    bool inQuotes = false;
    line.equals = -1;
    qsizetype start = pos;
    while (start < size && isLineSpace(data[start]))
        ++start;
    qsizetype i = start;
    while (i < size) {
        const char ch = data[i++];
        if (ch == '=') {
            if (!inQuotes && line.equals == -1)
                line.equals = i - 1;
        } else if (isBreak(ch)) {
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            if (i < size) {
                const char escaped = data[i++];
                if (i < size) {
                    const char after = data[i];
                    if ((escaped == '\n' && after == '\r') || (escaped == '\r' && after == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            if (i == start + 1) {
                while (i < size && !isBreak(data[i]))
                    ++i;
                while (i < size && isLineSpace(data[i]))
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.start = start;
    line.end = i;
    return i > start;
}

// Where the text line holding `pos` ends, its line break included.
qsizetype afterBreak(QByteArrayView data, qsizetype pos)
{
    while (pos < data.size() && !isBreak(data[pos]))
        ++pos;
    if (pos == data.size())
        return pos;
    if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n')
        return pos + 2;
    return pos + 1;
}

// A key or section name: '\' stands for '/', "%XX" and "%UXXXX" for any
// other character.
QString unescapedKey(QByteArrayView raw)
{
    const QString text = QString::fromUtf8(raw);
    QString result;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar ch = text[i];
        if (ch == QLatin1Char('\\')) {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != QLatin1Char('%') || i == text.size() - 1) {
            result += ch;
            ++i;
            continue;
        }
        qsizetype first = i + 1;
        qsizetype digits = 2;
        if (text[first] == QLatin1Char('U')) {
            ++first;
            digits = 4;
        }
        bool ok = false;
        const ushort code =
            first + digits <= text.size() ? QStringView(text).sliced(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
    return result;
}

QByteArray escapedKey(const QString& key)
{
    QByteArray result;
    for (const QChar qch : key) {
        const char16_t ch = qch.unicode();
        if (ch == '/') {
            result += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
                   || ch == '-' || ch == '.') {
            result += char(ch);
        } else if (ch <= 0xff) {
            result += '%' + QByteArray::number(ch, 16).rightJustified(2, '0').toUpper();
        } else {
            result += "%U" + QByteArray::number(ch, 16).rightJustified(4, '0').toUpper();
        }
    }
    return result;
}

} // namespace

QStringList unescapedValue(QByteArrayView raw)
{
    QStringList values;
    QString current;
    bool inQuotes = false;
    bool quoted = false;
    // Blanks written as escapes, before this length, are never trimmed.
    qsizetype keep = 0;
    qsizetype i = 0;
    const qsizetype size = raw.size();
    const auto skipBlanks = [&] {
        while (i < size && isBlank(raw[i]))
            ++i;
        keep = current.size();
    };
    const auto chopBlanks = [&] {
        while (!quoted && current.size() > keep && (current.back() == u' ' || current.back() == u'\t'))
            current.chop(1);
    };
    skipBlanks();
    while (i < size) {
        const char ch = raw[i];
        if (ch == '\\') {
            if (++i == size)
                break;
            const char escaped = raw[i++];
            static const char named[][2] = {{'a', '\a'},  {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'},  {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                            {'?', '?'},   {'\'', '\''}, {'\\', '\\'}};
            const auto found = std::find_if(std::begin(named), std::end(named),
                                            [escaped](const char(&pair)[2]) { return pair[0] == escaped; });
            if (found != std::end(named)) {
                current += QLatin1Char((*found)[1]);
            } else if (escaped == 'x' && i < size && isHexDigit(raw[i])) {
                char16_t code = 0;
                while (i < size && isHexDigit(raw[i]))
                    code = char16_t((code << 4) + hexValue(raw[i++]));
                current += QChar(code);
            } else if (escaped >= '0' && escaped <= '7') {
                char16_t code = char16_t(escaped - '0');
                while (i < size && raw[i] >= '0' && raw[i] <= '7')
                    code = char16_t((code << 3) + (raw[i++] - '0'));
                current += QChar(code);
            } else if (isBreak(escaped) && i < size && isBreak(raw[i]) && raw[i] != escaped) {
                ++i;
            }
            keep = current.size();
        } else if (ch == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipBlanks();
        } else if (ch == ',' && !inQuotes) {
            chopBlanks();
            values.append(current);
            current.clear();
            quoted = false;
            ++i;
            skipBlanks();
        } else {
            qsizetype j = i + 1;
            while (j < size && raw[j] != '\\' && raw[j] != '"' && raw[j] != ',')
                ++j;
            current += QString::fromUtf8(raw.sliced(i, j - i));
            i = j;
        }
    }
    chopBlanks();
    values.append(current);
    return values;
}

namespace {

// The value text in the form that unescapedValue() turns back into it, and
// that the library's own decoding leaves alone.
QByteArray escapedValue(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray result;
    // A leading '@' marks an encoded value; "@@" is a literal one.
    if (utf8.startsWith('@'))
        result += '@';
    bool needsQuotes = utf8.startsWith(' ') || utf8.endsWith(' ');
    // A numeric escape reads on as long as hex digits follow.
    bool afterNumber = false;
    for (const char ch : utf8) {
        if (afterNumber && isHexDigit(ch)) {
            result += "\\x" + QByteArray::number(uchar(ch), 16);
            continue;
        }
        afterNumber = false;
        switch (ch) {
        case ';':
        case ',':
            needsQuotes = true;
            result += ch;
            break;
        case '"':
        case '\\':
            result += '\\';
            result += ch;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        default:
            if (uchar(ch) < 0x20 || ch == 0x7f) {
                result += "\\x" + QByteArray::number(uchar(ch), 16);
                afterNumber = true;
            } else {
                result += ch;
            }
        }
    }
    if (needsQuotes)
        return '"' + result + '"';
    return result;
}

QString sectionPrefix(QByteArrayView name)
{
    const QByteArray lower = name.toByteArray().toLower();
    if (lower == "general")
        return QString();
    if (lower == "%general")
        return QString::fromUtf8(name.sliced(1)) + QLatin1Char('/');
    return unescapedKey(name) + QLatin1Char('/');
}

} // namespace

Document scan(QByteArrayView data)
{
    Document doc;
    qsizetype pos = data.startsWith(UTF8_BOM) ? UTF8_BOM.size() : 0;
    doc.sections.append(Section{QString(), pos, -1});
    Line line;
    while (nextLine(data, pos, line)) {
        const QByteArrayView text = data.sliced(line.start, line.end - line.start);
        if (text.startsWith('[')) {
            qsizetype close = text.indexOf(']');
            if (close < 0)
                close = text.size();
            doc.sections.append(
                Section{sectionPrefix(text.sliced(1, close - 1).trimmed()), afterBreak(data, line.end), -1});
        } else if (line.equals >= 0) {
            const QByteArrayView key = data.sliced(line.start, line.equals - line.start).trimmed();
            doc.entries.append(Entry{doc.sections.last().prefix + unescapedKey(key), line});
            doc.sections.last().afterLastKey = afterBreak(data, line.end);
        }
    }
    return doc;
}

namespace {

// The line break the file uses.
QByteArray lineBreakOf(QByteArrayView data)
{
    const qsizetype newline = data.indexOf('\n');
    return newline > 0 && data[newline - 1] == '\r' ? QByteArray("\r\n") : QByteArray("\n");
}

bool endsWithBreak(QByteArrayView data)
{
    return !data.isEmpty() && isBreak(data.back());
}

} // namespace

QByteArray withValue(const QByteArray& data, const QString& path, const QString& text)
{
    const Document doc = scan(data);
    const QByteArray value = escapedValue(text);
    for (auto entry = doc.entries.crbegin(); entry != doc.entries.crend(); ++entry) {
        if (entry->path != path)
            continue;
        qsizetype from = entry->line.equals + 1;
        qsizetype to = entry->line.end;
        while (from < to && isBlank(data[from]))
            ++from;
        while (to > from && isBlank(data[to - 1]))
            --to;
        QByteArray result = data;
        return result.replace(from, to - from, value);
    }

    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString group = slash < 0 ? QString() : path.left(slash);
    const QString prefix = slash < 0 ? QString() : group + QLatin1Char('/');
    const QByteArray eol = lineBreakOf(data);
    const QByteArray line = escapedKey(path.mid(slash + 1)) + '=' + value + eol;

    for (auto section = doc.sections.crbegin(); section != doc.sections.crend(); ++section) {
        if (section->prefix != prefix)
            continue;
        // The text before the first header counts only when it holds keys.
        if (section == std::prev(doc.sections.crend()) && section->afterLastKey < 0)
            break;
        const qsizetype at = section->afterLastKey >= 0 ? section->afterLastKey : section->bodyStart;
        QByteArray result = data;
        if (at == data.size() && !data.isEmpty() && !endsWithBreak(data))
            return result + eol + line;
        return result.insert(at, line);
    }

    QByteArray result = data;
    if (!result.isEmpty() && !endsWithBreak(result))
        result += eol;
    // A blank line sets the new group apart, as between the others.
    const QByteArrayView body = QByteArrayView(result).chopped(std::min(result.size(), qsizetype(eol.size())));
    if (!QByteArrayView(result).trimmed().isEmpty() && !endsWithBreak(body))
        result += eol;
    QByteArray header;
    if (group.isEmpty())
        header = "[General]";
    else if (group.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
        header = "[%" + group.toUtf8() + ']';
    else
        header = '[' + escapedKey(group) + ']';
    return result + header + eol + line;
}

QString normalizedKey(const QString& key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// The settings library decodes a text that starts with one of these; "@@"
// stands for a literal '@'.
bool isEncoded(const QString& text)
{
    static const char* const markers[] = {"@ByteArray(", "@String(", "@Variant(", "@DateTime(",
                                          "@Rect(",      "@Size(",   "@Point(",   "@Invalid("};
    return std::any_of(std::begin(markers), std::end(markers),
                       [&text](const char* marker) { return text.startsWith(QLatin1String(marker)); });
}

} // namespace tesk::config::initext
