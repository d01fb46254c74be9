#pragma once

#include <QtCore/QString>

// The keys of the readiness-check settings ("/admin/config/healthcheck"),
// all optional: whether the check runs, the most the scan queue may be
// filled in percent, the fewest active anti-malware engines, and the engines
// that must be online.
namespace tesk::rest::healthchecksetting {

inline const QString ENABLE_FEATURE = QStringLiteral("enable_feature");
inline const QString SCAN_QUEUE = QStringLiteral("scan_queue");
inline const QString NUMBER_ACTIVE_AV_ENGINES = QStringLiteral("number_active_av_engines");
inline const QString REQUIRED_ENGINES = QStringLiteral("required_engines");

// The bounds of both numbers. The health checker keeps the queue's in a
// signed 8-bit field, which 100 fits.
inline constexpr int MINIMUM_VALUE = 0;
inline constexpr int MAXIMUM_VALUE = 100;

} // namespace tesk::rest::healthchecksetting
