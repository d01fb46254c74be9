#pragma once

#include <QtCore/QString>

// Keys of the entity records' REST forms and of the bodies that create and
// change them; for users also the keys of their settings. Shared by the
// records, their validators and the entity stores.
namespace tesk::rest::entitykey {

inline const QString ID = QStringLiteral("id");
inline const QString NAME = QStringLiteral("name");
inline const QString DISPLAY_NAME = QStringLiteral("display_name");
inline const QString DIRECTORY_ID = QStringLiteral("directory_id");
inline const QString ROLES = QStringLiteral("roles");
inline const QString RIGHTS = QStringLiteral("rights");
inline const QString DESCRIPTION = QStringLiteral("description");
inline const QString RULE_COUNT = QStringLiteral("rule_count");
inline const QString OPTION_VALUES = QStringLiteral("option_values");
inline const QString LAST_MODIFIED = QStringLiteral("last_modified");
inline const QString UI_SETTINGS = QStringLiteral("ui_settings");
inline const QString CACHED = QStringLiteral("cached");

inline const QString PASSWORD = QStringLiteral("password");
inline const QString SALT = QStringLiteral("salt");
inline const QString OLD_PASSWORDS = QStringLiteral("old_passwords");
inline const QString EMAIL = QStringLiteral("email");
inline const QString API_KEY = QStringLiteral("api_key");
inline const QString RESET_PASSWORD_TOKEN = QStringLiteral("reset_password_token");
inline const QString RESET_PASSWORD_TOKEN_EXPIRY_DATE = QStringLiteral("reset_password_token_expiry_date");
inline const QString LAST_PASSWORD_CHANGE_TIMESTAMP = QStringLiteral("last_password_change_timestamp");
inline const QString PASSWORD_EXPIRY_DATE = QStringLiteral("password_expiry_date");
inline const QString LAST_SEEN_IP = QStringLiteral("last_seen_ip");
inline const QString LAST_SEEN_TIMESTAMP = QStringLiteral("last_seen_timestamp");
inline const QString DN = QStringLiteral("dn");
inline const QString GROUP = QStringLiteral("group");
inline const QString ROLE_MODIFIABLE = QStringLiteral("role_modifiable");

// The claims map of a single-sign-on login.
inline const QString SSO_USER = QStringLiteral("sso_user");
inline const QString SSO_DISPLAY_NAME = QStringLiteral("sso_display_name");

} // namespace tesk::rest::entitykey
