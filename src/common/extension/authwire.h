#pragma once

#include <QtCore/QCryptographicHash>
#include <QtCore/QString>
#include <QtCore/QVariant>

// What the core and the single-sign-on module exchange: message ids, result
// codes and the keys of messages, settings and answers. Both sides include
// this header; nothing else spells them.
namespace tesk::auth {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("auth"); }

// Message ids ("mid") for OpenID Connect directories.
namespace oidc {
constexpr int SetupMid = 2012;
constexpr int TeardownMid = 2013;
constexpr int ValidateMid = 2014;
constexpr int LoginMid = 2020;
constexpr int RedirectMid = 2021;
} // namespace oidc

// Message ids ("mid") for SAML directories.
namespace saml {
constexpr int SetupMid = 1013;
constexpr int TeardownMid = 1014;
constexpr int ValidateMid = 1015;
constexpr int LoginMid = 1020;
constexpr int RedirectMid = 1021;
} // namespace saml

} // namespace tesk::auth

// Result codes ("rc") of the module's answers. Zero is success; a positive
// code is a log-in the user or the provider cancelled.
namespace tesk::auth::rc {

constexpr qint16 Ok = 0;
// The provider answered the log-in with an error of its own.
constexpr qint16 Cancelled = 1;
// Any refusal or failure that has no code of its own; "error" says which.
constexpr qint16 Failed = -1;
// A SAML response's Destination or Recipient is not the client's "login_url".
constexpr qint16 WrongUrl = -706;
// Read as a wrong URL as well; our module answers -706 instead.
constexpr qint16 WrongUrlOfRequest = -605;
// The provider's token is not signed by a key of its key set with RS256 or ES256;
// a SAML response has no signature of the provider over its one assertion.
constexpr qint16 InvalidSignature = -707;
// A SAML response's encrypted assertion could not be decrypted with the client's key.
constexpr qint16 DecryptionFailed = -708;

} // namespace tesk::auth::rc

// Keys of the messages and answers.
namespace tesk::auth::key {

inline QString rc() { return QStringLiteral("rc"); }
inline QString output() { return QStringLiteral("output"); }
inline QString error() { return QStringLiteral("error"); }
inline QString input() { return QStringLiteral("input"); }
inline QString module() { return QStringLiteral("module"); }
inline QString mid() { return QStringLiteral("mid"); }

// Inputs of validate and set up: the directory's provider and client settings.
inline QString idp() { return QStringLiteral("idp"); }
inline QString sp() { return QStringLiteral("sp"); }
// The set-up id in log-in and tear-down inputs and in the set-up output; the
// login-attempt id in log-in and redirect outputs.
inline QString id() { return QStringLiteral("id"); }
// The address the browser is sent to, in the log-in output.
inline QString url() { return QStringLiteral("url"); }
// The user's subject, in the redirect output.
inline QString sub() { return QStringLiteral("sub"); }
// The SAML subject's NameID, in the redirect output.
inline QString nameId() { return QStringLiteral("name_id"); }
// Who vouches for the subject, in the redirect output: the ID token's "iss",
// or the SAML provider's entity id. With sub() or nameId() it names the user
// for good.
inline QString subjectIssuer() { return QStringLiteral("subject_issuer"); }

// The redirect input, taken from the provider's callback parameters.
inline QString state() { return QStringLiteral("state"); }
inline QString code() { return QStringLiteral("code"); }
// error() names the provider's error parameter as well.

// The browser a log-in is bound to: the log-in input carries the digest
// (browserDigest()) of a random key the browser holds in a cookie, the
// redirect input the key the browser brought back.
inline QString browserDigest() { return QStringLiteral("browser_digest"); }
inline QString browserKey() { return QStringLiteral("browser_key"); }

// The SAML redirect input: the form fields of the provider's POST. The
// response is Base64 as posted; the relay state is the attempt id.
inline QString samlResponse() { return QStringLiteral("SAMLResponse"); }
inline QString relayState() { return QStringLiteral("RelayState"); }

} // namespace tesk::auth::key

// Keys of the "idp" and "sp" settings the module reads.
namespace tesk::auth::setting {

inline QString issuer() { return QStringLiteral("issuer"); }
inline QString authorizationEndpoint() { return QStringLiteral("authorization_endpoint"); }
inline QString tokenEndpoint() { return QStringLiteral("token_endpoint"); }
inline QString userinfoEndpoint() { return QStringLiteral("userinfo_endpoint"); }
inline QString endSessionEndpoint() { return QStringLiteral("end_session_endpoint"); }
inline QString loginUrl() { return QStringLiteral("login_url"); }
inline QString clientId() { return QStringLiteral("client_id"); }
inline QString clientSecret() { return QStringLiteral("client_secret"); }
// A text list the connector adds to "sp" at set-up.
inline QString scopes() { return QStringLiteral("scopes"); }
inline QString x509Cert() { return QStringLiteral("x509_cert"); }
inline QString privateKey() { return QStringLiteral("private_key"); }

// SAML: the provider's log-in binding ("login_method"."redirect") and whether
// it wants signed requests; the client's optional key and entity id, each in
// use only when its "support_" flag is true.
inline QString entityId() { return QStringLiteral("entity_id"); }
inline QString loginMethod() { return QStringLiteral("login_method"); }
inline QString redirect() { return QStringLiteral("redirect"); }
inline QString authnRequestSigned() { return QStringLiteral("authn_request_signed"); }
inline QString supportPrivateKey() { return QStringLiteral("support_private_key"); }
inline QString supportEntityId() { return QStringLiteral("support_entity_id"); }

// The module's own set-up map: whether SAML assertions encrypted with
// AES-CBC are accepted (false when absent: only AES-GCM).
inline QString allowAesCbc() { return QStringLiteral("allow_aes_cbc"); }

} // namespace tesk::auth::setting

namespace tesk::auth {

// The digest of a browser key a log-in input carries: SHA-256, lower-case hex.
inline QString browserKeyDigest(const QString& browserKey)
{
    return QString::fromLatin1(QCryptographicHash::hash(browserKey.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// {"rc": code, "error": text}
inline QVariantMap failureAnswer(qint16 code, const QString& error)
{
    return {{key::rc(), int(code)}, {key::error(), error}};
}

// {"rc": code, "output": output}
inline QVariantMap outputAnswer(const QVariantMap& output, qint16 code = rc::Ok)
{
    return {{key::rc(), int(code)}, {key::output(), output}};
}

// An answer without "rc" counts as success.
inline qint16 answerCode(const QVariantMap& answer)
{
    return qint16(answer.value(key::rc(), int(rc::Ok)).toInt());
}

inline QString answerError(const QVariantMap& answer)
{
    return answer.value(key::error()).toString();
}

inline QVariantMap answerOutput(const QVariantMap& answer)
{
    return answer.value(key::output()).toMap();
}

// {"module": "auth", "mid": mid, "input": input}
inline QVariantMap message(int mid, const QVariantMap& input)
{
    return {{key::module(), moduleName()}, {key::mid(), mid}, {key::input(), input}};
}

} // namespace tesk::auth
