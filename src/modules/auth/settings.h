#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <optional>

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

// https, or plain http to 127.0.0.0/8, ::1 or localhost.
bool isAcceptedEndpoint(const QUrl& url);

// The settings of a validate or set-up input; null with the reason in error.
// "issuer" and the four endpoints must be accepted endpoints (the end-session
// one only when given), the client's id, secret and log-in URL present.
std::optional<OidcSettings> readOidcSettings(const QVariantMap& input, QString* error);

// Empty when the SAML settings are usable: the provider's "x509_cert" is a
// certificate (PEM, or base64 DER as metadata carries it) and the client's
// "private_key", when given, a private key without a passphrase.
QString checkSamlSettings(const QVariantMap& input);

} // namespace tesk::auth
