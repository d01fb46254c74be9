#pragma once

#include <QtCore/QString>

// Categories of the log lines of the extension layer and of the database-backed
// classes built on it.
namespace tesk {

inline QString dbLogCategory() { return QStringLiteral("common.db"); }
inline QString auditDbLogCategory() { return QStringLiteral("common.audit.db"); }
// Configuration changes, logged as they are audited.
inline QString auditConfigLogCategory() { return QStringLiteral("audit.config"); }

} // namespace tesk
