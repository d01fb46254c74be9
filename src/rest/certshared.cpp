#include "rest/certshared.h"

namespace tesk::rest {

CertShared::CertShared(const QString& name, const QString& cert, const QString& key)
    : Cert(name, cert, key)
{
    m_chain = QSslCertificate::fromData(cert.toUtf8(), QSsl::Pem);
    m_privateKey = key.toUtf8();
}

} // namespace tesk::rest
