#pragma once

#include <QtCore/QException>
#include <QtCore/QList>
#include <QtCore/QString>

namespace tesk {

// Base of every failure that crosses a service boundary. A clone or a re-raise
// is always a plain tesk::Exception: only the message and the code survive the
// trip from a worker thread to its owner.
class Exception : public QException
{
public:
    Exception(const QString& message, int code);
    ~Exception() override;

    const QString& message() const { return m_message; }
    int getExceptionCode() const { return m_code; }

    // Local 8-bit text of the message, valid as long as this object lives.
    const char* what() const noexcept override;
    void raise() const override;
    Exception* clone() const override;

private:
    int m_code;
    QString m_message;
    QByteArray m_what;
};

// Failure that maps onto an HTTP error reply.
class RestException : public Exception
{
public:
    RestException(int statusCode, const QString& message);
    ~RestException() override;

    int statusCode;
    QString restMessage;
};

class ConfigException : public Exception
{
public:
    explicit ConfigException(const QString& message);
    ~ConfigException() override;
};

class MissingKeyException : public ConfigException
{
public:
    explicit MissingKeyException(const QString& message);
    ~MissingKeyException() override;
};

class InvalidValueException : public ConfigException
{
public:
    explicit InvalidValueException(const QString& message);
    ~InvalidValueException() override;
};

class UnknownKeyException : public ConfigException
{
public:
    UnknownKeyException(const QString& message, const QList<QString>& unknownKeys);
    ~UnknownKeyException() override;

    QList<QString> unknownKeys;
};

} // namespace tesk
