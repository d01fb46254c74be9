/*
 * Passes log lines to the system's syslog call, between openlog in the constructor and closelog in
 * finalize.
 */
#include "common/foundation/log/syslogoutput.h"

#include <syslog.h>

namespace Log {

namespace {
constexpr int maxSyslogLine = 1024;
}

SyslogOutput::SyslogOutput(LogFormatter* formatter)
    : LogOutput(formatter)
{
    openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogOutput::~SyslogOutput()
{
    waitToFinish();
}

void SyslogOutput::writeWithFormat(Level level, const QString& text)
{
    // The cut counts UTF-16 units before encoding, so a line can still take up to 3072 bytes.
    const QByteArray line = text.left(maxSyslogLine).toUtf8();
    // The fixed format keeps percent signs in the text literal.
    syslog(levelToSysLogLevel(level), "%s", line.constData());
}

void SyslogOutput::finalize()
{
    closelog();
}

} // namespace Log
