#pragma once

#include "common/foundation/log/logformatter.h"

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

namespace Log {

// Common Event Format text:
// "CEF:0|Vantrel|<app>|<version>|<category>|<message>|<level>|YVO<key>=<value> ... YVOmsgid=<id>"
class CEFFormatter : public LogFormatter
{
public:
    explicit CEFFormatter(bool localTime);
    QString format(log_info_ptr record) override;

protected:
    QString m_hostName;

private:
    QString m_product;
    QString m_version;
    QRegularExpression m_keyPattern;
    QRegularExpression m_valuePattern;
    QRegularExpression m_headerPattern;
    QRegularExpression m_lineBreakPattern;
};

// Console and log files: "MMM dd hh:mm:ss <zone> <host> <CEF text>" on one
// line (oneLine(): a line feed of a value becomes CEF's "\n").
class ArcSightCEFFormatter : public CEFFormatter
{
public:
    explicit ArcSightCEFFormatter(bool localTime);
    QString format(log_info_ptr record) override;

private:
    QLocale m_locale;
};

// Local system log: the CEF text on one line.
class SyslogCEFFormatter : public CEFFormatter
{
public:
    explicit SyslogCEFFormatter(bool localTime);
    QString format(log_info_ptr record) override;
};

// Syslog servers: "<PRI> <ISO time> <host> <CEF text>" on one line.
class RemoteSyslogCEFFormatter : public CEFFormatter
{
public:
    explicit RemoteSyslogCEFFormatter(bool localTime);
    QString format(log_info_ptr record) override;
};

} // namespace Log
