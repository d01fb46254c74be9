#pragma once

#include <QtCore/QString>

// Categories of the log lines of the extension layer and of the database-backed
// classes built on it.
namespace tesk {

inline QString dbLogCategory() { return QStringLiteral("common.db"); }
// The start and the end of outages of the parts the modules reach.
inline QString outageLogCategory() { return QStringLiteral("common.outage"); }
inline QString auditDbLogCategory() { return QStringLiteral("common.audit.db"); }
// Configuration changes, logged as they are audited.
inline QString auditConfigLogCategory() { return QStringLiteral("audit.config"); }

} // namespace tesk
