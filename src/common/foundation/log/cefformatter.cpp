/*
 * Renders a record as Common Event Format text and frames it for three kinds of destination.
 * CEFFormatter::format() escapes the header and the extension by different rules and may leave
 * line breaks in values. The derived formatters put their prefix, if they have one, before that
 * text and pass the whole through oneLine(). That step has to come last: run before the value
 * escaping, the backslashes it adds would be doubled.
 */
#include "common/foundation/log/cefformatter.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>

namespace Log {

namespace {

// "\\1" puts a backslash before the captured character.
const QString escapeReplacement = QStringLiteral("\\\\1");

// Compiles the pattern at construction, so the first record logged does not pay for it.
QRegularExpression optimised(const QString& pattern)
{
    QRegularExpression expression(pattern);
    expression.optimize();
    return expression;
}

// Line breaks are dropped, not escaped, so "a|b\nc" becomes "a\|bc". An unescaped "|" would shift
// every header field after it.
QString escapePrefixString(const QRegularExpression& headerPattern, const QRegularExpression& lineBreakPattern,
                           QString text)
{
    text.remove(lineBreakPattern);
    return text.replace(headerPattern, escapeReplacement);
}

} // namespace

// The product and version are set in the body because they are declared before the patterns that
// escape them. Both are read once, so the application's name and version must be set before a
// formatter is built.
CEFFormatter::CEFFormatter(bool localTime)
    : LogFormatter(localTime)
    , m_hostName(QHostInfo::localHostName())
    , m_keyPattern(optimised(QStringLiteral("([\\\\= \\t\\r\\n])")))
    , m_valuePattern(optimised(QStringLiteral("([\\\\=])")))
    , m_headerPattern(optimised(QStringLiteral("([\\\\|])")))
    , m_lineBreakPattern(optimised(QStringLiteral("([\\r\\n])")))
{
    m_product = escapePrefixString(m_headerPattern, m_lineBreakPattern, QCoreApplication::applicationName());
    m_version = escapePrefixString(m_headerPattern, m_lineBreakPattern, QCoreApplication::applicationVersion());
}

QString CEFFormatter::format(log_info_ptr record)
{
    QStringList fields;
    fields.reserve(record->parameters.size() + 1);
    for (const LogParameter& parameter : record->parameters) {
        // Trimming serves only this test; a value that is kept is written with its outer blanks.
        if (parameter.value.trimmed().isEmpty())
            continue;
        QString key = parameter.name;
        // A key loses blanks, "=" and backslashes altogether: "file name" gives "YVOfilename".
        key.remove(m_keyPattern);
        QString value = parameter.value;
        // Only the backslash and "=" are special in a value: "a=b" becomes "a\=b", while "|" stays
        // as it is.
        value.replace(m_valuePattern, escapeReplacement);
        fields.append(QStringLiteral("YVO%1=%2").arg(key, value));
    }
    fields.append(QStringLiteral("YVOmsgid=%1").arg(record->messageId));

    // One arg() call fills all places in a single pass, so a "%1" inside a message is not taken
    // for a placeholder.
    return QStringLiteral("CEF:%1|Vantrel|%2|%3|%4|%5|%6|%7")
        .arg(QStringLiteral("0"), m_product, m_version,
             escapePrefixString(m_headerPattern, m_lineBreakPattern, record->category),
             escapePrefixString(m_headerPattern, m_lineBreakPattern, record->message),
             QString::number(static_cast<int>(record->level)), fields.join(u' '));
}

ArcSightCEFFormatter::ArcSightCEFFormatter(bool localTime)
    : CEFFormatter(localTime)
    , m_locale(QStringLiteral("en_US"))
{
}

// The fixed en_US locale keeps month names English whatever the system's language is.
QString ArcSightCEFFormatter::format(log_info_ptr record)
{
    const QDateTime time = m_localTime ? record->time : _convertToUTCTime(record->time);
    return oneLine(QStringLiteral("%1 %2 %3")
                       .arg(m_locale.toString(time, QStringLiteral("MMM dd hh:mm:ss t")), m_hostName,
                            CEFFormatter::format(record)));
}

SyslogCEFFormatter::SyslogCEFFormatter(bool localTime)
    : CEFFormatter(localTime)
{
}

QString SyslogCEFFormatter::format(log_info_ptr record)
{
    return oneLine(CEFFormatter::format(record));
}

RemoteSyslogCEFFormatter::RemoteSyslogCEFFormatter(bool localTime)
    : CEFFormatter(localTime)
{
}

QString RemoteSyslogCEFFormatter::format(log_info_ptr record)
{
    return oneLine(QStringLiteral("<%1> %2 %3 %4")
                         .arg(QString::number(getPri(record->level)),
                              timeWithOffset(record->time).toString(Qt::ISODate), m_hostName,
                              CEFFormatter::format(record)));
}

} // namespace Log
