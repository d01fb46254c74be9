#include "rest/certmanagershared.h"

#include "common/extension/logcategory.h"
#include "common/foundation/log/logger.h"
#include "rest/baseconfig.h"
#include "rest/certshared.h"
#include "rest/sharedkey.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <mutex>

namespace tesk::rest {

Cert* CertManagerShared::getCert(const QString& name)
{
    std::shared_lock locker(m_lock);
    const QMap<QString, CertInfo>& certs = m_certs;
    const auto it = certs.constFind(name);
    if (it == certs.constEnd())
        return nullptr;
    return new CertShared(it->name, it->cert, it->key);
}

void CertManagerShared::reloadCerts(const QList<QVariant>& certs)
{
    std::unique_lock locker(m_lock);
    m_certs.clear();
    for (const QVariant& element : certs) {
        const QString secretKey = element.toMap().value(CERT_SECRET_KEY).toString();
        const QVariantMap secret = getSecretCertMap(secretKey);
        if (secret.isEmpty()) {
            // One bad secret must not cost the certificates listed after it.
            TESK_LOG(Log::WARNING, 4370, dbLogCategory(), QStringLiteral("Secret cert is empty"),
                     Log::createLogParameter(QStringLiteral("secretKey"), secretKey));
            continue;
        }
        const CertInfo info{secret.value(CERT_NAME_KEY).toString(),
                            secret.value(CERT_CERT_KEY).toString(),
                            secret.value(CERT_KEY_KEY).toString()};
        m_certs.insert(info.name, info);
    }
}

void CertManagerShared::setBaseConfig(BaseConfig* baseConfig)
{
    m_baseConfig = baseConfig;
}

QVariantMap CertManagerShared::getSecretCertMap(const QString& secretName)
{
    const QString text = m_baseConfig ? m_baseConfig->getSecret(secretName) : QString();
    if (text.isEmpty()) {
        TESK_LOG(Log::WARNING, 4371, dbLogCategory(), QStringLiteral("Key is not existed"),
                 Log::createLogParameter(QStringLiteral("secretKey"), secretName));
        return {};
    }
    const std::optional<DataEncrypter> keyed = cipher();
    if (!keyed)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(decryptFromText(*keyed, text));
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

std::optional<DataEncrypter> CertManagerShared::cipher()
{
    std::lock_guard locker(m_cipherLock);
    if (!m_cipher && m_baseConfig)
        m_cipher = sharedCipher(m_baseConfig->getSecret(SHARED_KEY_SECRET));
    return m_cipher;
}

} // namespace tesk::rest
