#pragma once

#include <QtCore/QString>

// Keys of a user's settings that the user feature reads and writes.
namespace tesk::rest::usersetting {

inline const QString PASSWORD = QStringLiteral("password");
inline const QString SALT = QStringLiteral("salt");
inline const QString OLD_PASSWORDS = QStringLiteral("old_passwords");
inline const QString RESET_TOKEN = QStringLiteral("reset_password_token");
inline const QString RESET_TOKEN_EXPIRY = QStringLiteral("reset_password_token_expiry_date");
inline const QString PASSWORD_EXPIRY = QStringLiteral("password_expiry_date");
inline const QString PASSWORD_CHANGED = QStringLiteral("last_password_change_timestamp");

} // namespace tesk::rest::usersetting

namespace tesk::rest {

// How a stored password of the current form begins.
inline const QString PBKDF2_STORED_PREFIX = QStringLiteral("pbkdf2-sha256$");

} // namespace tesk::rest
