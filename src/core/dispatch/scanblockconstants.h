#pragma once

#include <QtCore/QString>

// Texts of the engine-scan block only. They live in a namespace of their own
// because other dispatch sources define constants of the same names.
// Read-only after static initialisation.
namespace tesk::core::scanblock {

// Options the engine scan and the external scan share.
inline const QString FILE_ID_OPTION = QStringLiteral("file_id");
inline const QString GLOBAL_TIMEOUT_OPTION = QStringLiteral("globalTimeout");
inline const QString ENGINE_TIMEOUT_OPTION = QStringLiteral("engineTimeout");
inline const QString FAILURE_THRESHOLD_OPTION = QStringLiteral("failureThreshold");
inline const QString INFECTED_THRESHOLD_OPTION = QStringLiteral("infectedThreshold");
inline const QString SUSPICIOUS_THRESHOLD_OPTION = QStringLiteral("suspiciousThreshold");
inline const QString FORCE_FAILED_OPTION = QStringLiteral("forceFailed");
inline const QString FORCE_INFECTED_OPTION = QStringLiteral("forceInfected");
inline const QString SUSPICIOUS_CLASSIFY_OPTION = QStringLiteral("enableSuspiciousClassify");
inline const QString SUSPICIOUS_CLASS_OPTION = QStringLiteral("suspiciousClass");
inline const QString VERDICT_OPTION = QStringLiteral("verdict");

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
