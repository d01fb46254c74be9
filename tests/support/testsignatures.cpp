/*
 * Makes and checks signatures for tests by handing Qt keys, certificates and byte arrays to
 * OpenSSL's EVP calls. Keys are parsed from PEM and the certificate from DER on every call, so the
 * functions share no state. A failed OpenSSL step gives an empty array or false, not an exception.
 */
#include "testsignatures.h"

#include "common/sign/opensslholders.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace testsupport {

using namespace tesk::openssl;

QByteArray signSha256(const QSslKey& key, const QByteArray& data)
{
    const QByteArray pem = key.toPem();
    const BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // A null key has empty PEM text, which parses to no key and ends in the empty result below.
    const EvpPkeyHolder pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const EvpMdCtxHolder context(EVP_MD_CTX_new());
    if (!pkey || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
        return {};
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    // With no output buffer this call only reports the largest possible signature length; the
    // signing happens in the second call.
    if (EVP_DigestSign(context.get(), nullptr, &length, bytes, size_t(data.size())) != 1)
        return {};
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       size_t(data.size()))
        != 1)
        return {};
    // The second call stores the real length, which can be below the maximum: an ECDSA P-256
    // signature may take 70 of 72 bytes. Uncut, zero bytes would trail it.
    signature.truncate(qsizetype(length));
    return signature;
}

bool verifiesSha256(const QSslCertificate& certificate, const QByteArray& data, const QByteArray& signature)
{
    const QByteArray der = certificate.toDer();
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 moves the pointer it is given, hence the separate cursor.
    const X509Holder x509(d2i_X509(nullptr, &cursor, long(der.size())));
    // Borrowed from x509, so it is not freed here.
    EVP_PKEY* const publicKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    const EvpMdCtxHolder context(EVP_MD_CTX_new());
    if (!publicKey || !context
        || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey) != 1)
        return false;
    // A mismatch gives 0 and an error may be negative, so only 1 counts as verified.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                            size_t(data.size()))
        == 1;
}

QByteArray rsaRecovered(const QByteArray& publicPem, const QString& signature)
{
    const BioHolder bio(BIO_new_mem_buf(publicPem.constData(), int(publicPem.size())));
    const EvpPkeyHolder key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return {};
    const EvpPkeyCtxHolder context(EVP_PKEY_CTX_new(key.get(), nullptr));
    const QByteArray raw = QByteArray::fromBase64(signature.toLatin1());
    // 512 bytes hold the block of a 4096-bit key. The size goes in as capacity and comes back as
    // the recovered length.
    QByteArray out(512, '\0');
    size_t size = size_t(out.size());
    // No digest is set on the context, so the whole unpadded content comes back, including any
    // digest header the signer put in.
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                                   reinterpret_cast<const unsigned char*>(raw.constData()), size_t(raw.size()))
            != 1)
        return {};
    out.resize(qsizetype(size));
    return out;
}

} // namespace testsupport
