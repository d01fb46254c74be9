#include "core/intake/filenames.h"

#include "common/foundation/util/textutils.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QStringView>

namespace tesk::core {

namespace {

bool isControl(QChar c)
{
    const char16_t code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

bool isPathSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// The element as the file system keeps it: without control characters,
// without a drive ("C:evil.exe" leading a name is evil.exe on that drive's
// current folder), without the NTFS stream that follows the first colon
// ("evil.exe::$DATA" is evil.exe's own data, "evil.exe:x" a stream saved with
// evil.exe) and without the dots and blanks that Windows drops from a name's
// end.
QString keptElement(QStringView element, bool leadsTheName)
{
    QString kept;
    kept.reserve(element.size());
    for (const QChar c : element) {
        if (!isControl(c))
            kept.append(c);
    }
    if (leadsTheName && kept.size() >= 2 && isAsciiLetter(kept.at(0)) && kept.at(1) == QLatin1Char(':'))
        kept.remove(0, 2);
    const qsizetype stream = kept.indexOf(QLatin1Char(':'));
    if (stream >= 0)
        kept.truncate(stream);
    qsizetype end = kept.size();
    while (end > 0 && (kept.at(end - 1) == QLatin1Char('.') || kept.at(end - 1) == QLatin1Char(' ')))
        --end;
    kept.truncate(end);
    return kept;
}

} // namespace

QString decodedFileName(const QString& header)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(header.toUtf8()));
}

QString displayFileName(const QString& header)
{
    const QString name = header.startsWith(QLatin1Char('/')) ? header.section(QLatin1Char('/'), -1) : header;
    return escapeControlCharacters(decodedFileName(name));
}

QString fileSystemName(const QString& decoded)
{
    qsizetype end = decoded.size();
    while (end > 0) {
        qsizetype start = end;
        while (start > 0 && !isPathSeparator(decoded.at(start - 1)))
            --start;
        const QString kept = keptElement(QStringView(decoded).mid(start, end - start), start == 0);
        if (!kept.isEmpty())
            return kept;
        end = start - 1;
    }
    return QString();
}

} // namespace tesk::core
