#include "common/sign/streamsignaturegenerator.h"

#include "common/foundation/exception.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tesk {

namespace {

// The oldest error OpenSSL queued for this thread (0 for none); the queue is
// emptied so that it does not leak into a later call's answer.
[[noreturn]] void throwOpensslError(const char* function)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    throw Exception(QStringLiteral("OpenSSL::%1 error: %2").arg(QLatin1String(function)).arg(code), 0);
}

// A key that needs a pass phrase gets none, rather than OpenSSL's default
// of asking on the terminal.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

} // namespace

StreamSignatureGenerator::StreamSignatureGenerator(const QByteArray& privateKeyPem)
{
    ERR_clear_error();
    if (privateKeyPem.size() > INT_MAX)
        throwOpensslError("EVP_DigestSignInit");
    const openssl::BioHolder bio(BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size())));
    if (bio)
        m_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (m_key)
        m_context.reset(EVP_MD_CTX_new());
    if (!m_context || EVP_DigestSignInit(m_context.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) != 1)
        throwOpensslError("EVP_DigestSignInit");
}

StreamSignatureGenerator::~StreamSignatureGenerator() = default;

void StreamSignatureGenerator::writeData(const QByteArray& bytes)
{
    ERR_clear_error();
    if (!m_context || EVP_DigestSignUpdate(m_context.get(), bytes.constData(), size_t(bytes.size())) != 1)
        throwOpensslError("EVP_DigestSignUpdate");
}

QString StreamSignatureGenerator::getSignature()
{
    if (!m_context)
        return {};
    // Whatever happens now, nothing more is signed with this context.
    const openssl::EvpMdCtxHolder context = std::move(m_context);
    ERR_clear_error();
    size_t length = 0;
    if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
        throwOpensslError("EVP_DigestSignFinal");
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1)
        throwOpensslError("EVP_DigestSignFinal");
    // An ECDSA signature may come out shorter than its bound.
    signature.truncate(qsizetype(length));
    return QString::fromLatin1(signature.toHex());
}

} // namespace tesk
