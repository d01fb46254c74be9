#pragma once

#include <QtCore/QString>

namespace tesk::rest {

// The members of a selector-value map, the choices a schema form offers:
// {"labels": [shown texts], "values": [stored values]}, two lists of one
// length, element i of one belonging to element i of the other.
inline const QString SELECTOR_LABELS_KEY = QStringLiteral("labels");
inline const QString SELECTOR_VALUES_KEY = QStringLiteral("values");

} // namespace tesk::rest
