/*
 * Translates levels into display text, configuration words and syslog numbers. The tables are
 * indexed by the Level value, so their order must follow the enum, and levelIndex() keeps each
 * index in range.
 */
#include "common/foundation/log/loglevel.h"

#include "common/foundation/log/loggerexception.h"

#include <QtCore/QHash>

namespace Log {

namespace {

// A syslog priority is the facility times 8 plus the severity, so WARNING gives 24 + 4 = 28.
constexpr int daemonFacility = 3 * 8;

const char* const levelStrings[] = {"DUMP   ", "DEBUG  ", "INFO   ", "WARNING", "ERROR  "};
const char* const levelStringConfig[] = {"dump_internal", "debug", "info", "warning", "error"};
// Syslog has no level below debug, so DUMP and DEBUG share 7.
constexpr int levelSeverities[] = {7, 7, 6, 4, 3};

const QHash<QString, Level>& stringToLevelMap()
{
    static const QHash<QString, Level> map = {
        {QStringLiteral("dump_internal"), DUMP},
        {QStringLiteral("debug"), DEBUG},
        {QStringLiteral("info"), INFO},
        {QStringLiteral("warning"), WARNING},
        {QStringLiteral("error"), ERROR},
    };
    return map;
}

// Values outside the enum are clamped: 9 counts as ERROR and -1 as DUMP.
int levelIndex(Level level)
{
    if (level < DUMP)
        return DUMP;
    return level > ERROR ? ERROR : level;
}

} // namespace

QString levelToString(Level level)
{
    return QString::fromLatin1(levelStrings[levelIndex(level)]);
}

QString levelToConfigString(Level level)
{
    return QString::fromLatin1(levelStringConfig[levelIndex(level)]);
}

// The word must match exactly: "Info" or " info" throws.
Level stringToLevel(const QString& text)
{
    const auto& map = stringToLevelMap();
    const auto it = map.constFind(text);
    if (it == map.cend())
        throw LoggerException(QStringLiteral("Trying to use invalid log level '%1'").arg(text));
    return it.value();
}

int levelToSysLogLevel(Level level)
{
    return levelSeverities[levelIndex(level)];
}

int getPri(Level level)
{
    return daemonFacility + levelToSysLogLevel(level);
}

} // namespace Log
