#include "common/foundation/log/logparameter.h"

namespace Log {

QString LogParameter::toString() const
{
    return QStringLiteral(", %1='%2'").arg(name, value);
}

namespace detail {

QString trimmed(QString&& text)
{
    return std::move(text).trimmed();
}

} // namespace detail

} // namespace Log
