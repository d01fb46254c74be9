#pragma once

#include "common/foundation/log/loginfo.h"

namespace Log {

// Turns one record into one line, without a line terminator.
class LogFormatter
{
public:
    explicit LogFormatter(bool localTime);
    virtual ~LogFormatter();

    virtual QString format(log_info_ptr record) = 0;

protected:
    static QDateTime _convertToUTCTime(const QDateTime& time);
    // The record's time, local or in UTC as configured, carrying its offset so
    // that ISO 8601 prints it ("Z" for UTC).
    QDateTime timeWithOffset(const QDateTime& time) const;

    bool m_localTime;
};

// "[LEVEL  ] yyyy.MM.dd hh:mm:ss.zzz: (category) message, p='v' [msgid: N]",
// always in local time, on one line (oneLine()).
class StreamFormatter : public LogFormatter
{
public:
    StreamFormatter();
    QString format(log_info_ptr record) override;
};

// The stream line; the system log adds its own time and host.
class SyslogFormatter : public LogFormatter
{
public:
    SyslogFormatter();
    QString format(log_info_ptr record) override;
};

// "<PRI> ISO-time host app[pid] message, p='v' [msgid: N]" on one line.
class RemoteSyslogFormatter : public LogFormatter
{
public:
    explicit RemoteSyslogFormatter(bool localTime);
    QString format(log_info_ptr record) override;

private:
    QString m_applicationName;
    qint64 m_pid;
    QString m_hostName;
};

// The stream layout shared by the console, file and local syslog lines.
QString formatStreamLine(const LogInfo& record);
// Every control character of the line escaped ("\n", "\x1b", ...): what
// clients name (files, headers) can neither forge a line nor steer the
// terminal or reader that shows it. Every formatter ends with it.
QString oneLine(const QString& line);

} // namespace Log
