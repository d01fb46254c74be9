#pragma once

#include <QtCore/QString>

namespace tesk::core {

// Category of the statistics warehouse's log lines.
inline QString warehouseLogCategory() { return QStringLiteral("core.warehouse"); }

} // namespace tesk::core
