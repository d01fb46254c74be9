#pragma once

#include <QtCore/QString>

// Categories of the log lines of the core.
namespace tesk::core {

inline QString postgresLogCategory() { return QStringLiteral("core.postgres"); }

} // namespace tesk::core
