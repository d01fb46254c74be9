#pragma once

// What the slices of the core status manager share.

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tesk::core::corestatus {

// The extractable types until an archive engine reports features.
extern const QSet<QString> DEFAULT_EXTRACTION_SUPPORTED_TYPES;

} // namespace tesk::core::corestatus
