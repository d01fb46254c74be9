#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

class CertManager;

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
