/*
 * Parses the configured level overrides and answers look-ups by message id. A malformed entry
 * throws out of parse(), so no partly filled override is returned.
 */
#include "common/foundation/log/logoverride.h"

#include "common/foundation/log/loggerexception.h"

namespace Log {

namespace {

bool parseId(const QString& text, quint64* id)
{
    // toULongLong accepts blanks and a sign; an id is plain decimal digits.
    if (text.isEmpty())
        return false;
    // This refuses "+5" and " 5"; a number too large for 64 bits passes here and fails in the
    // conversion.
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    bool ok = false;
    *id = text.toULongLong(&ok, 10);
    return ok;
}

} // namespace

// "7" sets id 7 to ERROR and "7:debug" sets it to DEBUG, while "7:debug:1" throws. If an id occurs
// twice, the later entry wins.
LogOverride LogOverride::parse(const QList<QString>& entries)
{
    LogOverride result;
    for (const QString& entry : entries) {
        if (entry.isEmpty())
            continue;
        quint64 id = 0;
        if (parseId(entry, &id)) {
            result.add(id, ERROR);
            continue;
        }
        const QList<QString> pieces = entry.split(u':');
        if (pieces.size() != 2 || !parseId(pieces.at(0), &id))
            throw LoggerException(QStringLiteral("Invalid log override config present: %1").arg(entry));
        result.add(id, stringToLevel(pieces.at(1)));
    }
    return result;
}

LogOverride LogOverride::parse(const QString& text)
{
    if (text.isEmpty())
        return {};
    // "7,,9:info" yields an empty middle entry, which the other parse() skips.
    return parse(text.split(u','));
}

// Both containers must hold the same ids, since look-ups ask the set first.
void LogOverride::add(const quint64& id, Level level)
{
    m_ids.insert(id);
    m_levels.insert(id, level);
}

Level LogOverride::getLogLevelOfId(quint64 id, Level level) const
{
    if (!m_ids.contains(id))
        return level;
    return m_levels.value(id, level);
}

} // namespace Log
