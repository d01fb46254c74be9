#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk {

// The text that stands in for a secret value.
inline const QString SECRET_MASK = QStringLiteral("***");

// Whether values under this key are secrets in the audit log's sense:
// "password", "api_key", "client_secret" and "private_key", in any letter case.
bool isAuditSecretKey(const QString& key);

// A copy of the value fit for the audit log: in every map (also JSON objects
// and values), at any depth, the values under audit secret keys read "***".
QVariant maskAuditSecrets(const QVariant& value);

// A copy of the value fit for a log line: the audit secrets masked as above,
// and the values under "private_password" and "pin_code" too.
QVariant maskSecrets(const QVariant& value);

} // namespace tesk
