#pragma once

#include <QtCore/QString>

// The session settings: the path of their object in the configuration store
// and its keys. Time-outs are in milliseconds.
namespace tesk::rest::sessionsetting {

inline const QString PATH = QStringLiteral("/admin/config/session");
inline const QString ALLOW_CROSS_IP = QStringLiteral("allowCrossIpSessions");
inline const QString ALLOW_DUPLICATE = QStringLiteral("allowDuplicateSession");
inline const QString TIMEOUT = QStringLiteral("sessionTimeout");
inline const QString ABSOLUTE_TIMEOUT = QStringLiteral("absoluteSessionTimeout");

} // namespace tesk::rest::sessionsetting
