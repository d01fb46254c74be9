#pragma once

#include "common/sign/opensslholders.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk {

// A SHA-256 digest signature made over bytes that arrive piece by piece, with
// the key type's default scheme (PKCS #1 v1.5 for RSA). The generator keeps
// only the parsed key, which it frees when it is destroyed; the PEM bytes it
// was given are not kept. Failures throw tesk::Exception (code 0) with the
// texts below, %1 being OpenSSL's error code in decimal (0 when OpenSSL
// reports none). Not shared: one thread at a time.
class StreamSignatureGenerator
{
public:
    // Starts the signature with the PEM private key, which must carry no
    // pass phrase. Throws "OpenSSL::EVP_DigestSignInit error: %1" when the
    // bytes hold no usable key (also for a key that needs a pass phrase)
    // or the key cannot sign SHA-256 digests.
    explicit StreamSignatureGenerator(const QByteArray& privateKeyPem);
    ~StreamSignatureGenerator();
    StreamSignatureGenerator(const StreamSignatureGenerator&) = delete;
    StreamSignatureGenerator& operator=(const StreamSignatureGenerator&) = delete;

    // Adds the bytes to the signed data. Throws "OpenSSL::EVP_DigestSignUpdate
    // error: %1" on failure, also once the signature has been taken.
    void writeData(const QByteArray& bytes);
    // Finishes the signature: its bytes as lower-case hexadecimal text, two
    // characters per byte. Throws "OpenSSL::EVP_DigestSignFinal error: %1"
    // on failure. Once finished (or failed), every later call gives "".
    QString getSignature();

private:
    openssl::EvpPkeyHolder m_key;
    // Null once the signature has been taken.
    openssl::EvpMdCtxHolder m_context;
};

} // namespace tesk
