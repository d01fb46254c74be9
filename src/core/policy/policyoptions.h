#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The switch option of the pre-scan policy blocks.
inline const QString ENABLED_OPTION = QStringLiteral("enabled");

} // namespace tesk::core
