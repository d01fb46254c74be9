/*
 * Turns a provider's JSON keys into OpenSSL public keys and checks token signatures with them.
 * KeySet::parse() converts each entry once and fixes its algorithm from the key type;
 * SignedToken::parse() decodes a token but proves nothing about it; verify() then joins the two.
 * Callers must therefore pick the key by the header's "kid" and call verify() before they rely on
 * the claims. Malformed input gives null or false throughout, and the one exception thrown is for
 * missing randomness.
 */
#include "jose.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QList>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tesk::auth {

namespace {

// P-256 works with 256-bit numbers, so each coordinate and each half of a signature takes 32
// bytes.
constexpr int Es256PartBytes = 32;

// One deleter with an overload for each OpenSSL type, so that Owned works for them all and early
// returns leak nothing.
struct OpenSslFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
template<typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

std::optional<QByteArray> fromBase64Url(const QByteArray& text)
{
    // Without the abort option Qt skips characters outside the alphabet, and several different
    // texts would decode to the same bytes. Empty text decodes to an empty array, not to null, so
    // callers for whom that matters test for it.
    auto decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

std::optional<QJsonObject> jsonObject(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// A big-endian unsigned integer of a JWK member; null when absent or not base64url.
Owned<BIGNUM> bigNumber(const QJsonObject& jwk, const char* member)
{
    // An absent member or one that is not a string reads as empty text, which the next check turns
    // into null.
    const std::optional<QByteArray> bytes = fromBase64Url(jwk.value(QLatin1String(member)).toString().toLatin1());
    if (!bytes || bytes->isEmpty())
        return nullptr;
    // The usual exponent "AQAB", for example, decodes to the bytes 01 00 01, which is 65537.
    return Owned<BIGNUM>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->constData()), int(bytes->size()), nullptr));
}

// Builds a key from the parameters pushed so far, reading them as a public key. The builder refers
// to the caller's numbers and buffers instead of copying them, so these must live until this
// function has made the parameter array.
std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM_BLD* builder)
{
    const Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder));
    const Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    // The deleter travels with the pointer, so copies of a VerificationKey share one key and the
    // last of them frees it.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsaKey(const QJsonObject& jwk)
{
    const Owned<BIGNUM> modulus = bigNumber(jwk, "n");
    const Owned<BIGNUM> exponent = bigNumber(jwk, "e");
    const Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!modulus || !exponent || !builder ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    return fromParams("RSA", builder.get());
}

std::shared_ptr<EVP_PKEY> p256Key(const QJsonObject& jwk)
{
    if (jwk.value(QLatin1String("crv")).toString() != QLatin1String("P-256"))
        return nullptr;
    const std::optional<QByteArray> x = fromBase64Url(jwk.value(QLatin1String("x")).toString().toLatin1());
    const std::optional<QByteArray> y = fromBase64Url(jwk.value(QLatin1String("y")).toString().toLatin1());
    // The point format has no length fields, so a shorter coordinate would shift the other. The
    // point is 1 + 32 + 32 = 65 bytes.
    if (!x || !y || x->size() != Es256PartBytes || y->size() != Es256PartBytes)
        return nullptr;
    // Uncompressed point; the import refuses one that is not on the curve.
    const QByteArray point = QByteArray(1, '\x04') + *x + *y;
    const Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    // "prime256v1" is OpenSSL's name for P-256; the length 0 makes it measure the string itself.
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                         size_t(point.size())) != 1)
        return nullptr;
    return fromParams("EC", builder.get());
}

std::optional<VerificationKey> verificationKey(const QJsonObject& jwk)
{
    const QString type = jwk.value(QLatin1String("kty")).toString();
    VerificationKey key;
    if (type == QLatin1String("RSA")) {
        // The key type alone decides the algorithm; "alg" can later rule the key out but not
        // change it.
        key = {SignatureAlgorithm::RS256, rsaKey(jwk)};
    } else if (type == QLatin1String("EC")) {
        key = {SignatureAlgorithm::ES256, p256Key(jwk)};
    } else {
        return std::nullopt;
    }
    if (!key.key)
        return std::nullopt;
    // Both members are optional, but when present they must agree. An RSA key with "alg" "PS256"
    // is left out, because signatureAlgorithm() gives null for that name, which differs from
    // RS256.
    const QJsonValue use = jwk.value(QLatin1String("use"));
    if (!use.isUndefined() && use.toString() != QLatin1String("sig"))
        return std::nullopt;
    const QJsonValue alg = jwk.value(QLatin1String("alg"));
    if (!alg.isUndefined() && signatureAlgorithm(alg.toString()) != key.algorithm)
        return std::nullopt;
    return key;
}

// JWS carries ECDSA signatures as r and s side by side; OpenSSL wants DER.
std::optional<QByteArray> ecdsaDer(const QByteArray& raw)
{
    // The halves have a fixed width, so 64 bytes is the one valid size and the split falls at byte
    // 32.
    if (raw.size() != 2 * Es256PartBytes)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.constData());
    Owned<ECDSA_SIG> signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, Es256PartBytes, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + Es256PartBytes, Es256PartBytes, nullptr);
    // On success the signature object owns r and s, so they are freed by hand just on this failure
    // path. BN_free() accepts null, which covers the case where one of them was not made.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // A null pointer makes OpenSSL allocate the output, which is why it is copied and then freed
    // with OPENSSL_free(). The length varies: a number whose top bit is set gains a zero byte, so
    // the most is 2 + 2 * (2 + 33) = 72 bytes.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0)
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return result;
}

} // namespace

QByteArray base64Url(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The default 32 bytes are 256 bits, which at 6 bits a character make 43 characters.
QByteArray randomToken(int bytes)
{
    QByteArray random(bytes, Qt::Uninitialized);
    // The buffer starts uninitialized, so a failed fill must not be returned as a token.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), bytes) != 1)
        throw std::runtime_error("no randomness");
    return base64Url(random);
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Names are compared exactly, case included. Since "none" and the HMAC names give null, a token
// cannot declare itself unsigned or have a public key used as a shared secret.
std::optional<SignatureAlgorithm> signatureAlgorithm(const QString& alg)
{
    if (alg == QLatin1String("RS256"))
        return SignatureAlgorithm::RS256;
    if (alg == QLatin1String("ES256"))
        return SignatureAlgorithm::ES256;
    return std::nullopt;
}

std::optional<KeySet> KeySet::parse(const QByteArray& document)
{
    const std::optional<QJsonObject> object = jsonObject(document);
    if (!object || !object->value(QLatin1String("keys")).isArray())
        return std::nullopt;
    KeySet set;
    const QJsonArray keys = object->value(QLatin1String("keys")).toArray();
    // An unusable entry is skipped rather than failing the document, so the set may end up empty.
    // An entry that is not an object has no "kid" and is skipped too. If a "kid" repeats, the last
    // usable key wins.
    for (const QJsonValue& entry : keys) {
        const QJsonObject jwk = entry.toObject();
        const QString kid = jwk.value(QLatin1String("kid")).toString();
        if (kid.isEmpty())
            continue;
        if (std::optional<VerificationKey> key = verificationKey(jwk))
            set.m_keys.insert(kid, std::move(*key));
    }
    return set;
}

const VerificationKey* KeySet::find(const QString& kid) const
{
    const auto found = m_keys.constFind(kid);
    // The pointer leads into this set and is valid as long as the set lives unchanged.
    return found == m_keys.cend() ? nullptr : &found.value();
}

std::optional<SignedToken> SignedToken::parse(const QByteArray& compact)
{
    // Empty parts count: "a.b" gives two and is refused, while "a.b." gives three with an empty
    // signature, which is left to verify().
    const QList<QByteArray> parts = compact.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const std::optional<QByteArray> header = fromBase64Url(parts.at(0));
    const std::optional<QByteArray> claims = fromBase64Url(parts.at(1));
    const std::optional<QByteArray> signature = fromBase64Url(parts.at(2));
    if (!header || !claims || !signature)
        return std::nullopt;
    const std::optional<QJsonObject> headerObject = jsonObject(*header);
    const std::optional<QJsonObject> claimsObject = jsonObject(*claims);
    if (!headerObject || !claimsObject)
        return std::nullopt;
    // The signature covers the encoded text exactly as received, so the original parts are kept;
    // encoding the parsed JSON again could give other bytes.
    return SignedToken{*headerObject, *claimsObject, parts.at(0) + '.' + parts.at(1), *signature};
}

bool SignedToken::verify(const VerificationKey& key) const
{
    // The header must name the algorithm the key was filed under, so the token has no say in how
    // the key is used.
    if (signatureAlgorithm(header.value(QLatin1String("alg")).toString()) != key.algorithm)
        return false;
    QByteArray encoded = signature;
    if (key.algorithm == SignatureAlgorithm::ES256) {
        const std::optional<QByteArray> der = ecdsaDer(signature);
        if (!der)
            return false;
        encoded = *der;
    }
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // SHA-256 serves both algorithms, and OpenSSL's default RSA padding for signatures, PKCS #1
    // v1.5, is the one RS256 needs. The calls may also return 0 or a negative number on failure,
    // hence the comparison with 1.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(encoded.constData()),
                            size_t(encoded.size()), reinterpret_cast<const unsigned char*>(signingInput.constData()),
                            size_t(signingInput.size())) == 1;
}

} // namespace tesk::auth
