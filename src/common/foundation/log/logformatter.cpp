/*
 * Builds the plain text lines for the console, files and syslog, and holds the time handling that
 * the CEF formatters share. StreamFormatter and SyslogFormatter both use formatStreamLine();
 * RemoteSyslogFormatter has a layout of its own that starts with the syslog priority. Each passes
 * its finished line through oneLine(), so control characters from the category, message or
 * parameters are covered too.
 */
#include "common/foundation/log/logformatter.h"

#include "common/foundation/util/textutils.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>

#include <algorithm>
#include <cstdio>

namespace Log {

LogFormatter::LogFormatter(bool localTime)
    : m_localTime(localTime)
{
}

LogFormatter::~LogFormatter() = default;

QDateTime LogFormatter::_convertToUTCTime(const QDateTime& time)
{
    return time.toUTC();
}

// Qt::ISODate prints no offset for a plain local time, so the same instant is converted to a
// fixed-offset one, such as "+02:00".
QDateTime LogFormatter::timeWithOffset(const QDateTime& time) const
{
    const QDateTime shown = m_localTime ? time : _convertToUTCTime(time);
    return shown.toOffsetFromUtc(shown.offsetFromUtc());
}

// "yyyy.MM.dd hh:mm:ss.zzz", written without parsing that format each line.
void appendStreamTime(QString& line, const QDateTime& time)
{
    const QDate date = time.date();
    const QTime clock = time.time();
    // The fixed four-digit year only fits 0 to 9999. Other years go through Qt, as does an invalid
    // time, for which Qt returns an empty string.
    if (!time.isValid() || date.year() < 0 || date.year() > 9999) {
        line.append(time.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")));
        return;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d.%03d", date.year(),
                                     date.month(), date.day(), clock.hour(), clock.minute(), clock.second(),
                                     clock.msec());
    // A normal result has 23 characters. The clamp turns a negative error result into an empty
    // text and keeps the length inside the buffer.
    line.append(QLatin1String(text, std::clamp(length, 0, int(sizeof text) - 1)));
}

QString formatStreamLine(const LogInfo& record)
{
    QString line;
    // A size hint only: long parameters can still make the string grow.
    line.reserve(64 + record.category.size() + record.message.size());
    line.append(u'[').append(levelToString(record.level)).append(QLatin1String("] "));
    appendStreamTime(line, record.time);
    line.append(QLatin1String(": (")).append(record.category).append(QLatin1String(") ")).append(record.message);
    line.append(record.getArg());
    return line.append(QLatin1String(" [msgid: ")).append(QString::number(record.messageId)).append(u']');
}

QString oneLine(const QString& line)
{
    return tesk::escapeControlCharacters(line);
}

StreamFormatter::StreamFormatter()
    : LogFormatter(true)
{
}

QString StreamFormatter::format(log_info_ptr record)
{
    return oneLine(formatStreamLine(*record));
}

SyslogFormatter::SyslogFormatter()
    : LogFormatter(true)
{
}

QString SyslogFormatter::format(log_info_ptr record)
{
    return oneLine(formatStreamLine(*record));
}

RemoteSyslogFormatter::RemoteSyslogFormatter(bool localTime)
    : LogFormatter(localTime)
    , m_applicationName(QCoreApplication::applicationName())
    , m_pid(QCoreApplication::applicationPid())
    , m_hostName(QHostInfo::localHostName())
{
}

// The numbers follow the argument list, not the position in the text: %6 is the message id
// although it comes last. Filling all eight in one call keeps a "%1" within the message literal. A
// WARNING record starts with "<28>".
QString RemoteSyslogFormatter::format(log_info_ptr record)
{
    return oneLine(QStringLiteral("<%1> %2 %3 %4[%5] %7%8 [msgid: %6]")
                         .arg(QString::number(getPri(record->level)),
                              timeWithOffset(record->time).toString(Qt::ISODate), m_hostName, m_applicationName,
                              QString::number(m_pid), QString::number(record->messageId), record->message,
                              record->getArg()));
}

} // namespace Log
