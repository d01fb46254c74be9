/*
 * Stores the code and its own copy of the message, unchanged.
 */
#include "core/postgres/postgresexception.h"

namespace tesk::core {

PostgresException::PostgresException(int code, const QString& message)
    : m_code(code)
    , m_message(message)
{ }

} // namespace tesk::core
