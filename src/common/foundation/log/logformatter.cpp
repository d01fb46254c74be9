#include "common/foundation/log/logformatter.h"

#include "common/foundation/util/textutils.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>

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

QDateTime LogFormatter::timeWithOffset(const QDateTime& time) const
{
    const QDateTime shown = m_localTime ? time : _convertToUTCTime(time);
    return shown.toOffsetFromUtc(shown.offsetFromUtc());
}

QString formatStreamLine(const LogInfo& record)
{
    return QStringLiteral("[%1] %2: (%3) %5%6 [msgid: %4]")
        .arg(levelToString(record.level), record.time.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")),
             record.category, QString::number(record.messageId), record.message, record.getArg());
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

QString RemoteSyslogFormatter::format(log_info_ptr record)
{
    return oneLine(QStringLiteral("<%1> %2 %3 %4[%5] %7%8 [msgid: %6]")
                         .arg(QString::number(getPri(record->level)),
                              timeWithOffset(record->time).toString(Qt::ISODate), m_hostName, m_applicationName,
                              QString::number(m_pid), QString::number(record->messageId), record->message,
                              record->getArg()));
}

} // namespace Log
