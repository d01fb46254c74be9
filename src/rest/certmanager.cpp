#include "rest/certmanager.h"


namespace tesk::rest {

namespace {

const QString CERTS_PATH = QStringLiteral("/admin/config/certs");

} // namespace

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
    if (key != CERTS_PATH)
        return;
    reloadCerts(configuration.value(QStringLiteral("certs")).toList());
}

QList<QString> CertManager::registerFor()
{
    return {CERTS_PATH};
}

QStringList CertManager::certNames() const
{
    std::shared_lock locker(m_lock);
    return m_certs.keys();
}

} // namespace tesk::rest
#include <mutex>
