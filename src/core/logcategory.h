#pragma once

#include <QtCore/QString>

// Categories of the log lines of the core.
namespace tesk::core {

inline QString postgresLogCategory() { return QStringLiteral("core.postgres"); }
inline QString configLogCategory() { return QStringLiteral("core.config"); }
inline QString workflowLogCategory() { return QStringLiteral("core.workflow"); }

} // namespace tesk::core
