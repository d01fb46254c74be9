#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testsupport {

// Adds the extension in OpenSSL's configuration syntax ("critical,CA:TRUE")
// to a certificate being made; the issuer is the certificate itself when
// self-signed. Throws std::runtime_error when OpenSSL refuses the value.
inline void addX509Extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

} // namespace testsupport
