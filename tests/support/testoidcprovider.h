#pragma once

#include "support/testhttpserver.h"

#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

// An OpenID Connect provider on 127.0.0.1 behind TLS, with a certificate
// authority and RSA and EC signing keys made at test time. It serves the
// discovery document, the key set, authorize (which redirects at once with
// code and state: no browser, no user), token (client_secret_basic, PKCE
// S256) and userinfo, and checks what the client sends as a provider would.
class TestOidcProvider
{
public:
    // How the ID token of the next token answers is signed.
    enum class Signing {
        Rs256,
        Es256,
        None,               // "alg": "none" and no signature
        Hs256WithPublicKey, // HMAC keyed with the RSA key's public PEM
        ForeignKey,         // RS256 by a key that is not in the key set, under its kid
        UnknownKid,         // RS256 by the set's key, under a kid the set lacks
    };

    // What the provider hands out; changeable between calls.
    struct Behaviour
    {
        Signing signing = Signing::Rs256;
        // Replace or add ID-token claims ("iss", "aud", "exp", "nonce", ...);
        // a null value removes the claim.
        QJsonObject claimOverrides;
        // Non-empty: userinfo names this subject instead of the token's.
        QString userinfoSubject;
        // Non-empty: the discovery document names this issuer.
        QString discoveryIssuer;
        // Token requests get half an answer and an open connection.
        bool stallTokenRequests = false;
    };

    TestOidcProvider();
    ~TestOidcProvider();

    const QSslCertificate& authority() const { return m_pki.authority.certificate; }
    QString issuer() const;
    // The directory settings for validate and set up.
    QVariantMap idp() const;
    QVariantMap sp() const;
    QVariantMap setupInput() const;
    QString subject() const { return QStringLiteral("user-7"); }
    // The claims userinfo answers with, "sub" included.
    QVariantMap userClaims() const;

    void setBehaviour(const Behaviour& behaviour);
    // Signs ES256 tokens with a new key under a new kid, which replaces the
    // old one in the key set.
    void rotateEcKey();

    // Requests a path was asked for so far.
    qsizetype requestCount(const QByteArray& path) const;

    // Does what the browser does with a log-in URL: asks authorize and reads
    // the callback's parameters from its redirect ({"state", "code"} or
    // {"state", "error"}); empty when authorize did not redirect.
    QVariantMap authorize(const QUrl& loginUrl) const;

    // Serves one request; public so that an impostor can answer the same way.
    testsupport::TestResponse serve(const testsupport::TestRequest& request);

private:
    struct Keys;
    struct Grant
    {
        QString nonce;
        QByteArray challenge;
        QString redirectUri;
    };

    testsupport::TestResponse token(const testsupport::TestRequest& request);
    testsupport::TestResponse authorizeRequest(const QUrl& url);
    QByteArray idToken(const Grant& grant);

    const testsupport::TestPki m_pki;
    std::unique_ptr<Keys> m_keys;
    mutable std::mutex m_mutex; // guards everything below, used by the server's thread
    Behaviour m_behaviour;
    QMap<QString, Grant> m_grants;
    QMap<QString, QString> m_accessTokens; // token -> subject
    std::unique_ptr<testsupport::TestHttpServer> m_server;
};
