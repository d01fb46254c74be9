#pragma once

#include "rest/configdb.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <shared_mutex>

namespace tesk::rest {

class BaseConfig;
class Cert;

// The list of TLS certificates the front end may present: the entries under
// CERTS_KEY, each known by its CERT_NAME_KEY.
inline const QString CERTS_CONFIG_PATH = QStringLiteral("/admin/config/certs");
inline const QString CERTS_KEY = QStringLiteral("certs");
inline const QString CERT_NAME_KEY = QStringLiteral("name");
// An entry's certificate and private key (file paths, or PEM texts inside a
// shared secret) and the name of the shared secret that holds them.
inline const QString CERT_CERT_KEY = QStringLiteral("cert");
inline const QString CERT_KEY_KEY = QStringLiteral("key");
inline const QString CERT_SECRET_KEY = QStringLiteral("secret_key");

// The named TLS certificates that "/admin/config/certs" declares. It follows
// that path as a configuration listener and replaces its whole set on every
// value. getCert, certNames and getSecretCertMap may be called from any thread
// at any time; notify comes on the thread that stores the change.
class CertManager : public QObject, public ConfigDb::Listener
{
    Q_OBJECT

public:
    // One configured certificate: paths of the files, or PEM texts, by kind.
    struct CertInfo
    {
        QString name;
        QString cert;
        QString key;
    };

    CertManager();
    ~CertManager() override;

    // A new entry for the name, owned by the caller; null when none of that
    // name is loaded. The file-based kind may throw tesk::Exception.
    virtual Cert* getCert(const QString& name) = 0;
    // Replaces the loaded certificates with the entries of the "certs" list.
    virtual void reloadCerts(const QList<QVariant>& certs) = 0;
    // Gives the parameter store for secret lookups; the base ignores it.
    // Not owned. Start-up thread, before the first reload.
    virtual void setBaseConfig(BaseConfig* baseConfig);
    // The shared secret's JSON object; the base has none and gives an empty map.
    virtual QVariantMap getSecretCertMap(const QString& secretName);

    // Reloads from the value's "certs" for exactly "/admin/config/certs".
    void notify(const QString& key, const QVariantMap& configuration) override;
    // {"/admin/config/certs"}
    QList<QString> registerFor() override;

    // The names of the loaded certificates, in ascending (case-sensitive) order.
    QStringList certNames() const;

protected:
    // Guarded by m_lock: read for lookups, written by reloads.
    QMap<QString, CertInfo> m_certs;
    mutable std::shared_mutex m_lock;
};

} // namespace tesk::rest
