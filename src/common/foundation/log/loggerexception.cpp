/*
 * Carries set-up errors as Qt exceptions: raise() throws a copy, and clone() returns a heap copy
 * that its caller must delete.
 */
#include "common/foundation/log/loggerexception.h"

namespace Log {

LoggerException::LoggerException(const QString& message)
    : m_message(message)
{
}

LoggerException::~LoggerException() = default;

void LoggerException::raise() const
{
    throw LoggerException(*this);
}

LoggerException* LoggerException::clone() const
{
    return new LoggerException(*this);
}

LoggerCantOpenFile::~LoggerCantOpenFile() = default;

} // namespace Log
