#pragma once

#include <QtCore/QString>

// Keys of the user directories' REST forms and stored settings, of their
// LDAP servers and attribute schemas. Shared by the directory record, its
// validators and the directory store; "id", "name" and "password" are those
// of entitykeys.h.
namespace tesk::rest::directorykey {

inline const QString TYPE = QStringLiteral("type");
inline const QString ENABLED = QStringLiteral("enabled");

// Local directories.
inline const QString LOCKOUT_TIMEOUT = QStringLiteral("lockout_timeout");
inline const QString LOCKOUT_ATTEMPTS = QStringLiteral("lockout_attempts");
// The REST forms give "lockout_timeout" in minutes, the settings hold
// milliseconds.
inline constexpr quint64 LOCKOUT_TIMEOUT_MS_PER_MINUTE = 60000;

// LDAP and Active Directory directories. "user" is the bind name in the
// settings and in "bind", and the user part of "schema".
inline const QString SERVERS = QStringLiteral("servers");
inline const QString BIND = QStringLiteral("bind");
inline const QString ANONYMOUS = QStringLiteral("anonymous");
inline const QString USER = QStringLiteral("user");
inline const QString USER_BASE_DN = QStringLiteral("user_base_dn");
inline const QString GROUP_BASE_DN = QStringLiteral("group_base_dn");
inline const QString SCHEMA = QStringLiteral("schema");
inline const QString GROUP = QStringLiteral("group");

// One LDAP server.
inline const QString HOST = QStringLiteral("host");
inline const QString PORT = QStringLiteral("port");
inline const QString ENCRYPTION = QStringLiteral("encryption");

// One part of an LDAP attribute schema.
inline const QString OBJECT_CLASSES = QStringLiteral("object_classes");
inline const QString ACCOUNT_ATTRIBUTES = QStringLiteral("account_attributes");
inline const QString DISPLAY_NAME_ATTRIBUTES = QStringLiteral("display_name_attributes");
inline const QString EMAIL_ATTRIBUTES = QStringLiteral("email_attributes");

// Single-sign-on directories.
inline const QString ALLOW_LOCAL_USER = QStringLiteral("allow_local_user");

} // namespace tesk::rest::directorykey
