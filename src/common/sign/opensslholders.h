#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

// Owners of OpenSSL objects: an object is adopted on the line that receives
// it and freed on every path by its holder. Header only; a library that uses
// a holder links OpenSSL itself. Holders carry no state of their own and may
// be used on any thread, as the objects they hold allow.
namespace tesk::openssl {

namespace detail {

template<typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* object) const { Free(object); }
};

// BIO_free returns a value; the holder has no use for it.
inline void bioFree(BIO* bio)
{
    BIO_free(bio);
}

} // namespace detail

using BioHolder = std::unique_ptr<BIO, detail::Deleter<BIO, detail::bioFree>>;
using X509Holder = std::unique_ptr<X509, detail::Deleter<X509, X509_free>>;
using Pkcs7Holder = std::unique_ptr<PKCS7, detail::Deleter<PKCS7, PKCS7_free>>;
using X509StoreHolder = std::unique_ptr<X509_STORE, detail::Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxHolder = std::unique_ptr<X509_STORE_CTX, detail::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EvpMdCtxHolder = std::unique_ptr<EVP_MD_CTX, detail::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpPkeyHolder = std::unique_ptr<EVP_PKEY, detail::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BignumHolder = std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>>;
using X509SigHolder = std::unique_ptr<X509_SIG, detail::Deleter<X509_SIG, X509_SIG_free>>;

// OPENSSL_free is a macro that passes the caller's source position.
struct OpensslFree
{
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
// Memory that OpenSSL allocated for the caller (texts such as BN_bn2hex's).
using OpensslString = std::unique_ptr<char, OpensslFree>;

// A stack of certificates that does not own its certificates
// (PKCS7_get0_signers), freed with the stack's own free.
struct X509StackShallowFree
{
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509StackView = std::unique_ptr<STACK_OF(X509), X509StackShallowFree>;

// A stack of generic ASN.1 values with its elements (d2i_ASN1_SEQUENCE_ANY).
struct Asn1SequenceAnyFree
{
    void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};
using Asn1SequenceAnyHolder = std::unique_ptr<ASN1_SEQUENCE_ANY, Asn1SequenceAnyFree>;

// Key generation and the raw private-key operations of the webhook signing keys.
using EvpPkeyCtxHolder = std::unique_ptr<EVP_PKEY_CTX, detail::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

} // namespace tesk::openssl
