#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

// The directory settings the module accepts ("idp" and "sp" of a validate or
// set-up input). Stateless; callable from any thread.
namespace tesk::auth {

// An OpenID Connect directory as the flow uses it.
struct OidcSettings
{
    // Compared with the tokens' "iss" as text.
    QString issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl userinfoEndpoint;
    QString clientId;
    QString clientSecret;
    QString loginUrl;
    // Requested besides "openid".
    QStringList scopes;
};

// Tokens and assertions count as valid this long before and after their times.
inline constexpr qint64 ClockSkewSeconds = 60;

// {"rc": Failed, "error": error}
QVariantMap failure(const QString& error);

// A SAML directory as the flow uses it.
struct SamlSettings
{
    // The provider's HTTP-Redirect log-in address ("login_method"."redirect").
    QUrl loginAddress;
    // The provider's signing certificate ("x509_cert").
    std::shared_ptr<X509> certificate;
    // The client's assertion consumer: Destination and Recipient of responses.
    QString loginUrl;
    // The client's entity id, which assertions must name as their audience.
    QString entityId;
    // The provider's entity id ("idp"."entity_id"), the Issuer of its
    // responses and assertions.
    QString providerEntityId;
    // Null when "support_private_key" is false; an RSA key otherwise.
    std::shared_ptr<EVP_PKEY> privateKey;
    // The provider's "authn_request_signed" with a private key in use.
    bool signRequests = false;
    // Not a directory setting: the module's "allow_aes_cbc".
    bool allowAesCbc = false;
};

// https, or plain http to 127.0.0.0/8, ::1 or localhost.
bool isAcceptedEndpoint(const QUrl& url);

// The settings of a validate or set-up input; null with the reason in error.
// "issuer" and the four endpoints must be accepted endpoints (the end-session
// one only when given), the client's id, secret and log-in URL present.
std::optional<OidcSettings> readOidcSettings(const QVariantMap& input, QString* error);

// The settings of a SAML validate or set-up input; null with the reason in
// error. The provider's "x509_cert" must be a certificate (PEM, or base64 DER
// as metadata carries it) and its redirect address an accepted endpoint; the
// client's "private_key", when given, an RSA key without a passphrase, and
// there whenever its "support_" flag is true. Both entity ids are required:
// the provider's names the Issuer, the client's the audience.
std::optional<SamlSettings> readSamlSettings(const QVariantMap& input, QString* error);

} // namespace tesk::auth
