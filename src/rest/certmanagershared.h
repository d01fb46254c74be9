#pragma once

#include "rest/certmanager.h"

namespace tesk::rest {

// The certificate manager of the database modes with shared settings: each
// entry names a shared secret ("secret_key") whose JSON object holds "name",
// "cert" and "key" as PEM texts, so that every instance serves the same
// certificates.
class CertManagerShared : public CertManager
{
    Q_OBJECT

public:
    // A CertShared parsed from the loaded PEM texts; null for an unknown
    // name. Any thread.
    Cert* getCert(const QString& name) override;
    // Loads every entry whose secret holds a JSON object; an entry whose
    // secret is missing, empty or not an object is logged and skipped.
    void reloadCerts(const QList<QVariant>& certs) override;
    // Not owned; must outlive the manager.
    void setBaseConfig(BaseConfig* baseConfig) override;
    // The secret's JSON object; empty (with a warning) when the secret is
    // missing or empty, and empty without one when it is no JSON object.
    // Takes no lock of the manager. Any thread.
    QVariantMap getSecretCertMap(const QString& secretName) override;

private:
    BaseConfig* m_baseConfig = nullptr;
};

} // namespace tesk::rest
