#pragma once

#include <QtCore/QString>

namespace tesk::core::postgres {

// The name as a quoted SQL identifier: names that reach statement text go
// through here, so that no name can change what a statement does.
inline QString quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace tesk::core::postgres
