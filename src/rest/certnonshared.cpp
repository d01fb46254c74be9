#include "rest/certnonshared.h"

#include "common/foundation/exception.h"

#include <QtCore/QFile>

namespace tesk::rest {

CertNonShared::CertNonShared(const QString& name, const QString& cert, const QString& key)
    : Cert(name, cert, key)
{
    QFile certFile(cert);
    if (!certFile.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Unreadable cert file: %1").arg(cert), 0);
    m_chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    certFile.close();

    QFile keyFile(key);
    if (!keyFile.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Unreadable key file: %1").arg(key), 0);
    m_privateKey = keyFile.readAll();
}

} // namespace tesk::rest
