#pragma once

#include <QtCore/QString>

// Texts of the engine-scan block only. They live in a namespace of their own
// because other dispatch sources define constants of the same names.
// Read-only after static initialisation.
namespace tesk::core::scanblock {

// The skip-list entry that stands for every engine.
inline const QString ALL_ENGINES_INDICATOR = QStringLiteral("*");
// The two values of "suspiciousClass" that reclassify suspicious results.
inline const QString SUSPICIOUS_AS_INFECTED = QStringLiteral("Infected");
inline const QString SUSPICIOUS_AS_IGNORED = QStringLiteral("Ignored");
// The process issue recorded when the engine kernel no longer knows the file.
inline const QString SEVERITY_KEY = QStringLiteral("severity");
inline const QString SEVERITY_FATAL = QStringLiteral("fatal");
inline const QString DESCRIPTION_KEY = QStringLiteral("description");

} // namespace tesk::core::scanblock
