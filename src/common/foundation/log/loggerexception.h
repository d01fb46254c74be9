#pragma once

#include <QtCore/QException>
#include <QtCore/QString>

namespace Log {

// Failure of the logging set-up: a bad level word, a bad override entry, an
// output that cannot open its destination.
class LoggerException : public QException
{
public:
    explicit LoggerException(const QString& message);
    ~LoggerException() override;

    const QString& message() const { return m_message; }

    void raise() const override;
    LoggerException* clone() const override;

private:
    QString m_message;
};

class LoggerCantOpenFile : public LoggerException
{
public:
    using LoggerException::LoggerException;
    ~LoggerCantOpenFile() override;
};

} // namespace Log
