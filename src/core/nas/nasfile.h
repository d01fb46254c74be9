#pragma once

#include <QtCore/QString>

namespace tesk::core::nas {

// Whether a stored path is a network-storage file id: exactly 64 lower-case
// hexadecimal digits; any other text is a local path. Pure; any thread.
bool isNasFile(const QString& path);

} // namespace tesk::core::nas
