#pragma once

#include "common/sign/opensslholders.h"
#include "support/testcertificates.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QSslKey>

#include <openssl/pem.h>

#include <ctime>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace coretest {

// A certificate and its private key as PEM texts.
struct PemPair
{
    QByteArray cert;
    QByteArray key;
};

// Whether the text shows a PEM header or the first base64 line of any of the
// certificates and keys. A fixed prefix such as "MII" is no test: random
// ciphertext holds it now and then.
inline bool showsPem(const QByteArray& text, std::initializer_list<const PemPair*> pems)
{
    if (text.contains("BEGIN"))
        return true;
    for (const PemPair* pem : pems) {
        for (const QByteArray* part : {&pem->cert, &pem->key}) {
            const QList<QByteArray> lines = part->split('\n');
            if (lines.size() > 1 && !lines.at(1).isEmpty() && text.contains(lines.at(1)))
                return true;
        }
    }
    return false;
}

// Validity of the certificates made here, in seconds since the epoch.
inline constexpr std::time_t NOT_BEFORE = 1700000000;
inline constexpr std::time_t NOT_AFTER = 1900000000;

// A self-signed version-3 certificate whose subject and issuer are the
// (field, value) entries in their order, with a fresh P-256 key. The landed
// test PKI names only an organisation and a common name.
inline PemPair selfSignedPem(const QList<std::pair<const char*, const char*>>& name, long serial = 1)
{
    const QByteArray keyPem = testsupport::makeTestKey(testsupport::TestKeyKind::Ec).toPem();
    const tesk::openssl::BioHolder keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    const tesk::openssl::EvpPkeyHolder key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    const tesk::openssl::X509Holder certificate(X509_new());
    X509* const cert = certificate.get();
    if (!key || !cert)
        throw std::runtime_error("certificate parts");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    ASN1_TIME_set(X509_getm_notBefore(cert), NOT_BEFORE);
    ASN1_TIME_set(X509_getm_notAfter(cert), NOT_AFTER);
    X509_set_pubkey(cert, key.get());
    X509_NAME* const subject = X509_get_subject_name(cert);
    for (const auto& [field, value] : name)
        X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                   -1, 0);
    X509_set_issuer_name(cert, subject);
    if (X509_sign(cert, key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("certificate signature");
    const tesk::openssl::BioHolder out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return {QByteArray(data, int(size)), keyPem};
}

// Writes the bytes to the file of that name in the folder; its absolute path.
inline QString writeTestFile(const QString& folder, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(folder).absoluteFilePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("test file");
    return path;
}

} // namespace coretest
