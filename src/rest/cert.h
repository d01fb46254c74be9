#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>

namespace tesk::rest {

// One certificate entry handed out by the certificate manager: the chain and
// the private key's bytes (not parsed). The caller owns it; it does not change
// when the manager reloads. Read-only after construction, so any thread.
class Cert
{
public:
    // Leaves both parts empty; the subclasses fill them. No kind keeps the name.
    Cert(const QString& name, const QString& cert, const QString& key);
    // Virtual so that an entry of either kind may be deleted as a Cert.
    virtual ~Cert() = default;

    // The chain in the order of its PEM blocks; empty when there was none.
    const QList<QSslCertificate>& getCertificate() const;
    const QByteArray& getPrivateKey() const;

    // The fingerprint of the first certificate of the chain; an empty text
    // when the chain is empty.
    QString fingerprintSha1() const;
    // The SHA-1 of the certificate's DER bytes as 20 lower-case hex pairs
    // joined by ":" (59 characters); an empty text for a null pointer.
    static QString fingerprintSha1(const QSslCertificate* certificate);

protected:
    QList<QSslCertificate> m_chain;
    QByteArray m_privateKey;
};

} // namespace tesk::rest
