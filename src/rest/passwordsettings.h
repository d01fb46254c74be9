#pragma once

#include <QtCore/QString>

// The password policy of local accounts: the path of its object in the
// configuration store and its keys.
namespace tesk::rest::passwordsetting {

inline const QString PATH = QStringLiteral("/admin/config/password");
inline const QString MINIMUM_LENGTH = QStringLiteral("minimum_password_length");
inline const QString COMPLEXITY = QStringLiteral("password_complexity");
inline const QString HISTORY_RANGE = QStringLiteral("password_history_range");

// The largest values an administrator may set.
inline constexpr qint64 MAXIMUM_MINIMUM_LENGTH = 128;
inline constexpr qint64 MAXIMUM_HISTORY_RANGE = 24;

// The policy a first start stores: passwords of at least 8 characters.
inline const QString DEFAULT_POLICY = QStringLiteral(
    "{ \"minimum_password_length\": 8, \"password_complexity\": false, \"password_history_range\": 0 }");

} // namespace tesk::rest::passwordsetting
