#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// The pieces of JSON Web Keys and Signatures the OpenID Connect flow needs.
// Everything here is stateless or immutable and may run on any thread.
namespace tesk::auth {

// Unpadded base64url.
QByteArray base64Url(const QByteArray& data);
// Bytes from cryptographically strong randomness, as unpadded base64url.
QByteArray randomToken(int bytes = 32);
QByteArray sha256(const QByteArray& data);

enum class SignatureAlgorithm { RS256, ES256 };

// The algorithm a JWS "alg" names, among the two accepted.
std::optional<SignatureAlgorithm> signatureAlgorithm(const QString& alg);

// One public key of a provider's key set.
struct VerificationKey
{
    SignatureAlgorithm algorithm;
    std::shared_ptr<EVP_PKEY> key;
};

// The signing keys of a JWKS document by "kid". Keys that are not RSA or
// P-256, that are not for signing, that carry no "kid" or whose parameters
// do not form a key are left out.
class KeySet
{
public:
    // Null when the document is not a JSON object with a "keys" array.
    static std::optional<KeySet> parse(const QByteArray& document);

    const VerificationKey* find(const QString& kid) const;

private:
    QMap<QString, VerificationKey> m_keys;
};

// A compact JWS split into its parts; its signature not yet checked.
struct SignedToken
{
    QJsonObject header;
    QJsonObject claims;
    QByteArray signingInput; // the first two parts and the dot between them
    QByteArray signature;

    // Null when the text is no three-part JWS with JSON objects for header and claims.
    static std::optional<SignedToken> parse(const QByteArray& compact);

    // True when the key's algorithm is the header's and the signature holds.
    bool verify(const VerificationKey& key) const;
};

} // namespace tesk::auth
