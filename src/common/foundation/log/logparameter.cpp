/*
 * Renders parameters by appending to the caller's string, which spares a temporary for each one.
 */
#include "common/foundation/log/logparameter.h"

namespace Log {

QString LogParameter::toString() const
{
    QString text;
    appendTo(text);
    return text;
}

void LogParameter::appendTo(QString& text) const
{
    text.append(QLatin1String(", ")).append(name).append(QLatin1String("='")).append(value).append(u'\'');
}

namespace detail {

// The rvalue lets Qt reuse the buffer.
QString trimmed(QString&& text)
{
    return std::move(text).trimmed();
}

} // namespace detail

} // namespace Log
