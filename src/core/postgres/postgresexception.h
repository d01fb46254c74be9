#pragma once

#include <QtCore/QString>

namespace tesk::core {

// A failed validation of the stored credentials, carried from the reader's
// validation to its loader. A plain value, not a std::exception.
class PostgresException
{
public:
    PostgresException(int code, const QString& message);

    int code() const { return m_code; }
    const QString& message() const { return m_message; }

private:
    int m_code;
    QString m_message;
};

} // namespace tesk::core
