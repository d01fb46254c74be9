/*
 * Implements the exception family, whose subclasses differ only in type and the extra fields they
 * carry. Each constructor passes the message down to the base, which converts it to local 8-bit
 * text once, so what() only hands out a pointer to a stored buffer.
 */
#include "common/foundation/exception.h"

namespace tesk {

Exception::Exception(const QString& message, int code)
    : m_code(code)
    , m_message(message)
    , m_what(message.toLocal8Bit())
{
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    // constData() of an empty QByteArray is "", never null.
    return m_what.constData();
}

void Exception::raise() const
{
    // No subclass overrides this or clone(), so a RestException built with status 404 and raised
    // this way arrives as a plain Exception with code 0.
    throw Exception(m_message, m_code);
}

Exception* Exception::clone() const
{
    return new Exception(m_message, m_code);
}

// The base code is a fixed 0, so the HTTP status is found in statusCode and not through
// getExceptionCode().
RestException::RestException(int statusCode, const QString& message)
    : Exception(message, 0)
    , statusCode(statusCode)
    , restMessage(message)
{
}

RestException::~RestException() = default;

ConfigException::ConfigException(const QString& message)
    : Exception(message, 0)
{
}

ConfigException::~ConfigException() = default;

MissingKeyException::MissingKeyException(const QString& message)
    : ConfigException(message)
{
}

MissingKeyException::~MissingKeyException() = default;

InvalidValueException::InvalidValueException(const QString& message)
    : ConfigException(message)
{
}

InvalidValueException::~InvalidValueException() = default;

UnknownKeyException::UnknownKeyException(const QString& message, const QList<QString>& unknownKeys)
    : ConfigException(message)
    , unknownKeys(unknownKeys)
{
}

UnknownKeyException::~UnknownKeyException() = default;

} // namespace tesk
