#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk {

// The text that stands in for a secret value.
inline const QString SECRET_MASK = QStringLiteral("***");

// Whether values under this key are secrets in the audit log's sense:
// "password", "api_key", "client_secret" and "private_key", in any letter case.
bool isAuditSecretKey(const QString& key);

// Whether a dotted name ends in an audit secret key: "password" and
// "option_values.a.api_key" are, "api_key.enabled" is not.
bool isAuditSecretName(const QString& name);

// A copy of the value fit for the audit log: in every map (also JSON objects
// and values), at any depth, the values under keys that are audit secret
// names read "***".
QVariant maskAuditSecrets(const QVariant& value);

// Whether values under this key never reach a log line: the audit secret keys,
// "private_password", "pin_code", "token", the credential headers "apikey",
// "authorization" and "cookie", the archive passwords ("archivepwd" alone or
// followed by digits, and "compress_password"), "client_id", "old_password",
// "new_password", the session, CSRF and download ids ("session_id",
// "yvo-csrf-token", "csrf_token", "download_id"), and what a single-sign-on
// return carries ("code", "state", "SAMLResponse", "RelayState",
// "browser_key"), in any letter case.
bool isSecretKey(const QString& key);

// Whether a dotted variable name ends in a secret key: "rest.header.cookie"
// and "user.token" are, "token.expiry" is not.
bool isSecretName(const QString& name);

// A copy of the value fit for a log line: in every map (also JSON objects
// and values), at any depth, the values under secret keys read "***".
QVariant maskSecrets(const QVariant& value);

// A text fit for a log line when it may be an address given by a client:
// "scheme://user:password@host/…" loses everything up to the last "@" of its
// authority; any other text comes back unchanged, byte for byte.
QString withoutAddressUserInfo(const QString& text);

} // namespace tesk
