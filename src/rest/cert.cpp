#include "rest/cert.h"

#include <QtCore/QCryptographicHash>

namespace tesk::rest {

Cert::Cert(const QString&, const QString&, const QString&) {}

const QList<QSslCertificate>& Cert::getCertificate() const
{
    return m_chain;
}

const QByteArray& Cert::getPrivateKey() const
{
    return m_privateKey;
}

QString Cert::fingerprintSha1() const
{
    if (m_chain.isEmpty())
        return {};
    return fingerprintSha1(&m_chain.first());
}

QString Cert::fingerprintSha1(const QSslCertificate* certificate)
{
    if (!certificate)
        return {};
    return QString::fromLatin1(certificate->digest(QCryptographicHash::Sha1).toHex(':'));
}

} // namespace tesk::rest
