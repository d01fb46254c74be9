#include "rest/certmanager.h"

namespace tesk::rest {

CertManager::CertManager()
    : QObject(nullptr)
{
}

CertManager::~CertManager() = default;

void CertManager::setBaseConfig(BaseConfig*) {}

QVariantMap CertManager::getSecretCertMap(const QString&)
{
    return {};
}

void CertManager::notify(const QString& key, const QVariantMap& configuration)
{
    if (key != CERTS_CONFIG_PATH)
        return;
    reloadCerts(configuration.value(CERTS_KEY).toList());
}

QList<QString> CertManager::registerFor()
{
    return {CERTS_CONFIG_PATH};
}

QStringList CertManager::certNames() const
{
    std::shared_lock locker(m_lock);
    return m_certs.keys();
}

} // namespace tesk::rest
#include <mutex>
