#include "rest/certmanagernonshared.h"

#include "rest/certnonshared.h"



namespace tesk::rest {

Cert* CertManagerNonShared::getCert(const QString& name)
{
    std::shared_lock locker(m_lock);
    const QMap<QString, CertInfo>& certs = m_certs;
    const auto it = certs.constFind(name);
    if (it == certs.constEnd())
        return nullptr;
    return new CertNonShared(it->name, it->cert, it->key);
}

void CertManagerNonShared::reloadCerts(const QList<QVariant>& certs)
{
    std::unique_lock locker(m_lock);
    m_certs.clear();
    for (const QVariant& element : certs) {
        const QVariantMap entry = element.toMap();
        const CertInfo info{entry.value(CERT_NAME_KEY).toString(),
                            entry.value(CERT_CERT_KEY).toString(),
                            entry.value(CERT_KEY_KEY).toString()};
        m_certs.insert(info.name, info);
    }
}

} // namespace tesk::rest
#include <mutex>
