#pragma once

#include "rest/certmanager.h"
#include "rest/dataencrypter.h"

#include <mutex>
#include <optional>

namespace tesk::rest {

// The certificate manager of the database modes with shared settings: each
// entry names a shared secret ("secret_key") whose JSON object holds "name",
// "cert" and "key" as PEM texts, so that every instance serves the same
// certificates. The secrets are stored encrypted with the cipher keyed by
// the shared secret "setup_info_key", as every instance keys it.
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
    // The secret's JSON object, decrypted; empty (with a warning) when the
    // secret is missing or empty, and empty without one when the cipher's
    // key is not stored yet or the secret decrypts to no JSON object. Takes
    // no lock of the certificate table. Any thread.
    QVariantMap getSecretCertMap(const QString& secretName) override;

private:
    // The cipher, keyed at the first lookup that finds its key stored (the
    // configuration features store it after the manager is given the
    // parameter store); none before.
    std::optional<DataEncrypter> cipher();

    BaseConfig* m_baseConfig = nullptr;
    std::mutex m_cipherLock;
    std::optional<DataEncrypter> m_cipher;
};

} // namespace tesk::rest
