/*
 * Builds keys and X.509 certificates with OpenSSL and hands them to tests as Qt objects. Each key
 * or certificate is written as PEM into a memory BIO that Qt then parses, so the OpenSSL handles
 * stay in this code and are freed by their deleters. Both PKI makers go through makePki(), which
 * makes the authority first because the server certificate takes its issuer name and signature
 * from it.
 */
#include "testcertificates.h"

#include "x509extension.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

void setName(X509_NAME* name, const char* commonName)
{
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillon Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
}

// BIO_get_mem_data() points into the BIO's own buffer; the QByteArray copies it, so the result
// outlives the BIO.
QByteArray readAll(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, size);
}

QSslKey toQt(EVP_PKEY* key)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    // Qt has to be told the algorithm to parse the key.
    return QSslKey(readAll(bio.get()), EVP_PKEY_base_id(key) == EVP_PKEY_RSA ? QSsl::Rsa : QSsl::Ec);
}

QSslCertificate toQt(X509* certificate)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    return QSslCertificate(readAll(bio.get()));
}

// Signed by the issuer for the alternative names; self-signed when there is
// no issuer.
Certificate makeCertificate(EVP_PKEY* key, long serial, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                            const char* subjectAltNames = nullptr)
{
    Certificate certificate(X509_new());
    X509* const cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago, so a small clock difference does no harm, until 86400 seconds from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    setName(X509_get_subject_name(cert), commonName);
    // A self-signed certificate copies its own subject, so setName() has to run first.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));

    X509* const signer = issuer ? issuer : cert;
    // The "hash" value is computed from the subject's public key, which is therefore set above.
    addX509Extension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        addX509Extension(cert, signer, NID_authority_key_identifier, "keyid");
        addX509Extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addX509Extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addX509Extension(cert, signer, NID_ext_key_usage, "serverAuth");
        // The names may be null just for a self-signed certificate, which does not get here.
        addX509Extension(cert, signer, NID_subject_alt_name, subjectAltNames);
    } else {
        addX509Extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addX509Extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers all fields and extensions set before.
    // X509_sign() returns the signature's length, hence the test for more than zero.
    check(X509_sign(cert, issuer ? issuerKey : key, EVP_sha256()) > 0, "certificate signature");
    return certificate;
}

Pkey generate(TestKeyKind kind)
{
    Pkey key(kind == TestKeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

TestPki makePki(TestKeyKind kind, const char* commonName, const char* subjectAltNames)
{
    const Pkey authorityKey = generate(kind);
    const Pkey serverKey = generate(kind);
    const Certificate authority = makeCertificate(authorityKey.get(), 1, "Quillon Test CA", nullptr, nullptr);
    const Certificate server =
        makeCertificate(serverKey.get(), 2, commonName, authority.get(), authorityKey.get(), subjectAltNames);

    TestPki pki;
    pki.authority = {toQt(authority.get()), toQt(authorityKey.get())};
    pki.server = {toQt(server.get()), toQt(serverKey.get())};
    return pki;
}

} // namespace

QSslKey makeTestKey(TestKeyKind kind)
{
    // The temporary handle lives until the full expression ends, so toQt() still reads a live key.
    return toQt(generate(kind).get());
}

TestPki makeTestPki(TestKeyKind kind)
{
    return makePki(kind, "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
}

TestPki makeTestPkiForHost(const QString& hostName, TestKeyKind kind)
{
    const QByteArray name = hostName.toUtf8();
    // The temporary "DNS:" text lives until makePki() returns.
    return makePki(kind, name.constData(), QByteArray("DNS:" + name).constData());
}

} // namespace testsupport
