#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

namespace testsupport {

// The SHA-256 digest signature of the data with the key, made in one call
// with the key type's default scheme: the reference a signature made piece
// by piece is held against. Raw bytes; empty when the key cannot sign.
QByteArray signSha256(const QSslKey& key, const QByteArray& data);

// Whether the raw signature verifies over the data as a SHA-256 digest
// signature with the certificate's public key.
bool verifiesSha256(const QSslCertificate& certificate, const QByteArray& data, const QByteArray& signature);

// What an RSA public key (PEM) recovers from a Base64 signature made by
// PKCS #1 v1.5 private-key encryption: the signed bytes; empty when the key
// cannot be read or the signature is not one of it.
QByteArray rsaRecovered(const QByteArray& publicPem, const QString& signature);

} // namespace testsupport
