#pragma once

#include "common/foundation/log/loglevel.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace Log {

// Levels set per message id by the configuration ("logger/override").
class LogOverride
{
public:
    // Entries are "<id>" (lifts the message to ERROR) or "<id>:<level word>";
    // empty entries are skipped. Throws LoggerException on a malformed entry.
    static LogOverride parse(const QList<QString>& entries);
    // The same entries separated by commas; "" gives an empty override.
    static LogOverride parse(const QString& text);

    void add(const quint64& id, Level level);
    // The overridden level of the id, else the given one.
    Level getLogLevelOfId(quint64 id, Level level) const;
    // No id is overridden.
    bool isEmpty() const { return m_ids.isEmpty(); }

private:
    // The set answers the common "not overridden" case with one hash look-up.
    QSet<quint64> m_ids;
    QMap<quint64, Level> m_levels;
};

} // namespace Log
