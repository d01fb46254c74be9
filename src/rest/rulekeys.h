#pragma once

#include <QtCore/QString>

// Keys of a stored rule item's certificate and webhook settings, which the
// rule record reads and the core's schema upgrade steps write; nested
// settings are flat dotted keys of the item.
namespace tesk::rest::rulekey {

inline const QString ALLOW_CERT = QStringLiteral("allow_cert");
inline const QString CERT = QStringLiteral("allow_cert.cert");
inline const QString CERT_VALIDITY = QStringLiteral("allow_cert.cert_validity");
inline const QString INCLUDE_WEBHOOK_SIGNATURE = QStringLiteral("include_webhook_signature");
// Whether a caller without a credential may have the server fetch a URL
// ("downloadfrom") under the rule; false when absent.
inline const QString ALLOW_ANONYMOUS_DOWNLOAD = QStringLiteral("allow_anonymous_download");
inline const QString WEBHOOK_CERTIFICATE_ID = QStringLiteral("include_webhook_signature.webhook_certificate_id");

} // namespace tesk::rest::rulekey
