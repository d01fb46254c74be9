#pragma once

#include <QtCore/QString>

namespace Log {

// A larger value is more severe.
enum Level {
    DUMP = 0,
    DEBUG = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
};

// Seven-character display text, padded with blanks ("INFO   ").
QString levelToString(Level level);
// The word the configuration uses for the level ("info").
QString levelToConfigString(Level level);
// Inverse of levelToConfigString, case-sensitive; throws LoggerException.
Level stringToLevel(const QString& text);
// Syslog severity; anything above ERROR counts as ERROR.
int levelToSysLogLevel(Level level);
// Syslog priority: the daemon facility plus the severity.
int getPri(Level level);

} // namespace Log
