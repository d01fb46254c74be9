#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

class CertManager;

// Where the HTTPS settings are stored, and their keys.
inline const QString SSL_CONFIG_PATH = QStringLiteral("/admin/config/ssl");
inline const QString SSL_ENABLED_KEY = QStringLiteral("enabled");
inline const QString SSL_CERT_KEY = QStringLiteral("cert");

// Checks "/admin/config/ssl": "enabled" a boolean and "cert" a text; while
// enabled, "cert" must name a certificate the manager has loaded. Every
// failure gives "INVALID_PARAMETERS". Any thread.
class SslValidator : public ConfigDb::Validator
{
public:
    // The manager is not owned and must outlive the validator.
    explicit SslValidator(CertManager* certManager);

    QString validate(const QVariantMap& value) override;

private:
    CertManager* const m_certManager;
};

} // namespace tesk::rest
