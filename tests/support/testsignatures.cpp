#include "testsignatures.h"

#include "common/sign/opensslholders.h"

#include <openssl/pem.h>

namespace testsupport {

using namespace tesk::openssl;

QByteArray signSha256(const QSslKey& key, const QByteArray& data)
{
    const QByteArray pem = key.toPem();
    const BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    const EvpPkeyHolder pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const EvpMdCtxHolder context(EVP_MD_CTX_new());
    if (!pkey || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
        return {};
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    if (EVP_DigestSign(context.get(), nullptr, &length, bytes, size_t(data.size())) != 1)
        return {};
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       size_t(data.size()))
        != 1)
        return {};
    signature.truncate(qsizetype(length));
    return signature;
}

bool verifiesSha256(const QSslCertificate& certificate, const QByteArray& data, const QByteArray& signature)
{
    const QByteArray der = certificate.toDer();
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    const X509Holder x509(d2i_X509(nullptr, &cursor, long(der.size())));
    EVP_PKEY* const publicKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    const EvpMdCtxHolder context(EVP_MD_CTX_new());
    if (!publicKey || !context
        || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                            size_t(data.size()))
        == 1;
}

} // namespace testsupport
