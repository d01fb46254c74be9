#pragma once

#include <QtCore/QString>

// The password policy of local accounts: the path of its object in the
// configuration store and its keys.
namespace tesk::rest::passwordsetting {

inline const QString PATH = QStringLiteral("/admin/config/password");
inline const QString MINIMUM_LENGTH = QStringLiteral("minimum_password_length");
inline const QString COMPLEXITY = QStringLiteral("password_complexity");
inline const QString HISTORY_RANGE = QStringLiteral("password_history_range");

} // namespace tesk::rest::passwordsetting
