#pragma once

#include <QtCore/QtGlobal>

namespace tesk::rest {

// How much of a scan result a caller may see: nothing at or below
// VISIBILITY_NONE, everything from VISIBILITY_FULL on.
using Visibility = qint32;

inline constexpr Visibility VISIBILITY_NONE = 0;
// Ids, parent, file and process information, extracted files, metadata.
inline constexpr Visibility VISIBILITY_MINIMUM = 1;
// The minimum plus the engine results and statistics without their times.
inline constexpr Visibility VISIBILITY_MEDIUM = 2;
inline constexpr Visibility VISIBILITY_FULL = 3;

} // namespace tesk::rest
