/*
 * Plays an OpenID Connect provider on the HTTPS test server, using the authorization code flow
 * with PKCE. authorize() stands in for the browser: it requests the login URL and returns the
 * parameters of the redirect. The client then redeems the code at the token endpoint for an access
 * token and a signed ID token, and the access token opens the userinfo endpoint. Requests are
 * served on the server's thread while tests change the behaviour or the EC key, so m_mutex guards
 * these along with the grants and access tokens. Behaviour settings alter single answers, such as
 * the discovery issuer or the ID token's signature.
 */
#include "support/testoidcprovider.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>
#include <QtNetwork/QSslSocket>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <stdexcept>

using testsupport::httpResponse;
using testsupport::TestKeyKind;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

const QString ClientId = QStringLiteral("quillon-core");
// Characters that form encoding must carry intact.
const QString ClientSecret = QStringLiteral("s3cret:with+and&and=");
// Serves both as the login URL in sp() and as the one redirect URI that authorizeRequest()
// accepts.
const QString LoginUrl = QStringLiteral("https://quillon.test/ssologin/oidc/corp");

using Pkey = std::shared_ptr<EVP_PKEY>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The unpadded URL-safe form that JWTs, JWKs and PKCE use: a 32-byte digest becomes 43 characters,
// not 44 with a '='.
QByteArray base64Url(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// The BIO reads straight from the PEM buffer without copying it, so pem has to live until the key
// is parsed. The returned pointer carries EVP_PKEY_free as its deleter.
Pkey toOpenSsl(const QSslKey& key)
{
    const QByteArray pem = key.toPem();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(pkey != nullptr, "test key");
    return Pkey(pkey, EVP_PKEY_free);
}

Pkey newKey(TestKeyKind kind)
{
    return toOpenSsl(testsupport::makeTestKey(kind));
}

// Encodes one number of the key for a JWK. With a width, it is padded with leading zeros to that
// many bytes; without one, it takes its natural length, so an RSA exponent of 65537 takes 3 bytes
// and gives "AQAB".
QByteArray bigEndian(const EVP_PKEY* key, const char* name, int width = 0)
{
    BIGNUM* number = nullptr;
    // As number is null, OpenSSL allocates the BIGNUM, which is freed below.
    check(EVP_PKEY_get_bn_param(key, name, &number) == 1, "key parameter");
    QByteArray bytes(width ? width : BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
    BN_free(number);
    return base64Url(bytes);
}

QJsonObject jwk(const EVP_PKEY* key, const QString& kid)
{
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA)
        return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"},
                {"n", QString::fromLatin1(bigEndian(key, OSSL_PKEY_PARAM_RSA_N))},
                {"e", QString::fromLatin1(bigEndian(key, OSSL_PKEY_PARAM_RSA_E))}};
    // P-256 coordinates have a fixed 32 bytes. Without the width, one with a leading zero byte
    // would come out a byte short.
    return {{"kty", "EC"}, {"kid", kid}, {"crv", "P-256"},
            {"x", QString::fromLatin1(bigEndian(key, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
            {"y", QString::fromLatin1(bigEndian(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
}

// The PEM text of the public half, which idToken() uses as an HMAC key. It is copied out before
// the BIO that owns the buffer is freed.
QByteArray publicPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

// Returns a SHA-256 signature in the form a JWT carries: RSA output as it is, ECDSA output
// converted from DER to two fixed-width numbers.
QByteArray sign(EVP_PKEY* key, const QByteArray& input)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.constData());
    // With no output buffer, EVP_DigestSign() reports just the largest length the signature can
    // have; the second call signs.
    check(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &length, data, size_t(input.size())) == 1,
          "sign");
    QByteArray signature(int(length), Qt::Uninitialized);
    check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                         size_t(input.size())) == 1,
          "sign");
    EVP_MD_CTX_free(context);
    // A DER-encoded ECDSA signature varies in length and can be shorter than the maximum, for
    // example 70 bytes out of 72, so the unused end is cut off.
    signature.resize(int(length));
    if (EVP_PKEY_base_id(key) != EVP_PKEY_EC)
        return signature;
    // JWS wants r and s side by side, 32 bytes each.
    const auto* cursor = reinterpret_cast<const unsigned char*>(signature.constData());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, long(signature.size()));
    QByteArray raw(64, Qt::Uninitialized);
    // The numbers still belong to the parsed signature, which may be freed once both are copied.
    // Padding to 32 bytes keeps s at offset 32 even when r is short.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(parsed);
    return raw;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& input)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(input.constData()),
         size_t(input.size()), digest, &length);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

TestResponse jsonResponse(int status, const QJsonObject& object)
{
    return httpResponse(status, json(object), "Content-Type: application/json\r\n");
}

// A fresh value on each call, used for codes, access tokens and rotated key ids.
QString randomText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// The rsa and ec keys are published in the key set, the first as "rsa-1" and the second under
// ecKid. The foreign key is left out of it, so a client cannot find a key that verifies its
// signatures.
struct TestOidcProvider::Keys
{
    Pkey rsa = newKey(TestKeyKind::Rsa);
    Pkey foreign = newKey(TestKeyKind::Rsa);
    Pkey ec = newKey(TestKeyKind::Ec);
    QString ecKid = QStringLiteral("ec-1");
};

TestOidcProvider::TestOidcProvider()
    : m_pki(testsupport::makeTestPki(TestKeyKind::Rsa))
    , m_keys(std::make_unique<Keys>())
{
    // Created last, because its handler uses the keys and its TLS credential comes from m_pki.
    m_server = std::make_unique<testsupport::TestHttpServer>([this](const TestRequest& request) { return serve(request); },
                                                             m_pki.server);
}

// The server goes first: its thread calls serve().
TestOidcProvider::~TestOidcProvider()
{
    m_server.reset();
}

// Built from the port the running server was given, so it differs between providers. It takes no
// lock of m_mutex, which lets serve() and idToken() call it while they hold that.
QString TestOidcProvider::issuer() const
{
    return m_server->url(QStringLiteral("/oidc")).toString();
}

// The provider settings as a client would be given them. The discovery answer starts from this map
// and adds jwks_uri.
QVariantMap TestOidcProvider::idp() const
{
    return {{"issuer", issuer()},
            {"authorization_endpoint", m_server->url(QStringLiteral("/oidc/authorize")).toString()},
            {"token_endpoint", m_server->url(QStringLiteral("/oidc/token")).toString()},
            {"userinfo_endpoint", m_server->url(QStringLiteral("/oidc/userinfo")).toString()},
            {"end_session_endpoint", m_server->url(QStringLiteral("/oidc/logout")).toString()},
            {"claims_supported", QStringList{"sub", "email", "groups"}},
            {"grant_types_supported", QStringList{"authorization_code"}},
            {"scopes_supported", QStringList{"openid", "profile", "email"}}};
}

QVariantMap TestOidcProvider::sp() const
{
    return {{"login_url", LoginUrl},
            {"client_id", ClientId},
            {"client_secret", ClientSecret},
            {"support_logout_url", false},
            {"scopes", QStringList{"profile", "email"}}};
}

QVariantMap TestOidcProvider::setupInput() const
{
    return {{"idp", idp()}, {"sp", sp()}};
}

// The claims the userinfo endpoint returns. The subject and email match those idToken() puts in by
// default.
QVariantMap TestOidcProvider::userClaims() const
{
    return {{"sub", subject()},
            {"email", "ann@example.test"},
            {"email_verified", true},
            {"groups", QVariantList{"scanners", "admins"}},
            {"name", "Ann Example"}};
}

// Takes effect for requests that are handled after the lock is released.
void TestOidcProvider::setBehaviour(const Behaviour& behaviour)
{
    std::lock_guard lock(m_mutex);
    m_behaviour = behaviour;
}

void TestOidcProvider::rotateEcKey()
{
    // Generated before locking, so the server's thread is not held up by it.
    Pkey fresh = newKey(TestKeyKind::Ec);
    std::lock_guard lock(m_mutex);
    // The key and its id change under one lock, so neither the key set nor a token can pair the
    // new key with the old id. A client that cached the key set then meets an id it does not know.
    m_keys->ec = std::move(fresh);
    m_keys->ecKid = QStringLiteral("ec-") + randomText();
}

qsizetype TestOidcProvider::requestCount(const QByteArray& path) const
{
    // Works on a copy of the list and ignores the query: "/oidc/authorize?state=x" counts for
    // "/oidc/authorize". The path passed in must therefore have no query.
    const QList<TestRequest> requests = m_server->requests();
    return std::count_if(requests.cbegin(), requests.cend(),
                         [&](const TestRequest& request) { return request.path.split('?').first() == path; });
}

// Returns an empty map when the TLS handshake fails or the answer is not a 302, as for a request
// that authorizeRequest() refuses with 400.
QVariantMap TestOidcProvider::authorize(const QUrl& loginUrl) const
{
    // A blocking socket: callers are plain threads without an event loop.
    QSslSocket socket;
    QSslConfiguration tls = socket.sslConfiguration();
    // Replaces the CA list of this socket alone; the process-wide defaults stay as they are.
    tls.setCaCertificates({authority()});
    socket.setSslConfiguration(tls);
    // The URL needs an explicit port, since QUrl::port() gives -1 without one. The endpoints from
    // idp() carry it.
    socket.connectToHostEncrypted(loginUrl.host(), quint16(loginUrl.port()));
    if (!socket.waitForEncrypted(10000))
        return {};
    // Without scheme and authority, the path and query are left, which is what a request line
    // wants.
    socket.write("GET " + loginUrl.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Stops once the head is complete, or when the peer closes or sends nothing for 10 seconds.
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    const QList<QByteArray> lines = answer.left(answer.indexOf("\r\n\r\n")).split('\n');
    if (!lines.first().startsWith("HTTP/1.1 302"))
        return {};
    QVariantMap parameters;
    for (const QByteArray& line : lines) {
        if (!line.toLower().startsWith("location:"))
            continue;
        // The 9 is the length of "location:". The redirect is read but not followed, so nothing
        // has to answer at its host.
        const QUrl callback(QString::fromLatin1(line.mid(9).trimmed()));
        for (const auto& [name, value] : QUrlQuery(callback).queryItems(QUrl::FullyDecoded))
            parameters.insert(name, value);
    }
    return parameters;
}

// Runs on the server's thread and picks the answer by path, ignoring the query. The lock is taken
// in the branches that need it, because authorizeRequest() and token() take it themselves.
TestResponse TestOidcProvider::serve(const TestRequest& request)
{
    const QUrl url(QString::fromLatin1(request.path));
    const QString path = url.path();
    if (path == QLatin1String("/oidc/.well-known/openid-configuration")) {
        std::lock_guard lock(m_mutex);
        // A configured issuer replaces the name alone; the endpoints still point at this server.
        const QString named = m_behaviour.discoveryIssuer.isEmpty() ? issuer() : m_behaviour.discoveryIssuer;
        QJsonObject discovery = QJsonObject::fromVariantMap(idp());
        discovery.insert("issuer", named);
        discovery.insert("jwks_uri", m_server->url(QStringLiteral("/oidc/jwks")).toString());
        return jsonResponse(200, discovery);
    }
    if (path == QLatin1String("/oidc/jwks")) {
        std::lock_guard lock(m_mutex);
        return jsonResponse(200, {{"keys", QJsonArray{jwk(m_keys->rsa.get(), "rsa-1"),
                                                      jwk(m_keys->ec.get(), m_keys->ecKid)}}});
    }
    if (path == QLatin1String("/oidc/authorize"))
        return authorizeRequest(url);
    if (path == QLatin1String("/oidc/token"))
        return token(request);
    if (path == QLatin1String("/oidc/userinfo")) {
        const QByteArray bearer = request.headers.value("authorization");
        std::lock_guard lock(m_mutex);
        // The 7 is the length of "Bearer ". A shorter or different header gives a meaningless
        // token here, but the prefix test on the next line refuses it.
        const QString token = QString::fromLatin1(bearer.mid(7));
        if (!bearer.startsWith("Bearer ") || !m_accessTokens.contains(token))
            return jsonResponse(401, {{"error", "invalid_token"}});
        QVariantMap claims = userClaims();
        if (!m_behaviour.userinfoSubject.isEmpty())
            claims.insert("sub", m_behaviour.userinfoSubject);
        return jsonResponse(200, QJsonObject::fromVariantMap(claims));
    }
    return httpResponse(404, "no such page");
}

// Checks the login request and answers with the redirect a browser would follow. No user is asked:
// a request that passes gets its code at once.
TestResponse TestOidcProvider::authorizeRequest(const QUrl& url)
{
    const QUrlQuery query(url);
    const auto item = [&](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    const QString redirectUri = item("redirect_uri");
    // A request that fails one of these checks gets 400 and leaves no grant behind. The state is
    // not checked, just handed back.
    if (item("response_type") != QLatin1String("code") || item("client_id") != ClientId ||
        redirectUri != LoginUrl || item("code_challenge_method") != QLatin1String("S256") ||
        item("code_challenge").isEmpty() || item("nonce").isEmpty() ||
        !item("scope").split(' ').contains(QLatin1String("openid")))
        return httpResponse(400, "bad authorization request");
    const QString code = randomText();
    {
        std::lock_guard lock(m_mutex);
        // Kept for the token request: the nonce goes into the ID token, while the challenge and
        // redirect URI must match what the client sends with the code.
        m_grants.insert(code, {item("nonce"), item("code_challenge").toLatin1(), redirectUri});
    }
    QUrlQuery callback;
    callback.addQueryItem(QStringLiteral("code"), code);
    // Returned as received, so that the client can match the callback to the login it began.
    callback.addQueryItem(QStringLiteral("state"), item("state"));
    QUrl location(redirectUri);
    location.setQuery(callback);
    return httpResponse(302, {}, "Location: " + location.toEncoded() + "\r\n");
}

TestResponse TestOidcProvider::token(const TestRequest& request)
{
    // The id and secret are percent-encoded one by one before they are joined, so a ':' inside the
    // secret becomes %3A and the first ':' still separates the two.
    const QByteArray expectedCredentials =
        "Basic " + QByteArray(QUrl::toPercentEncoding(ClientId) + ':' + QUrl::toPercentEncoding(ClientSecret)).toBase64();
    if (request.method != "POST" || request.headers.value("authorization") != expectedCredentials)
        return jsonResponse(401, {{"error", "invalid_client"}});
    const QUrlQuery form(QString::fromLatin1(request.body));
    const auto field = [&](const char* name) { return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };

    std::lock_guard lock(m_mutex);
    // Promises 100 bytes, sends one and keeps the connection open, so the client waits until its
    // own timeout. This comes before the grant is looked up, so the code stays redeemable.
    if (m_behaviour.stallTokenRequests)
        return TestResponse{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", false};
    const auto grant = m_grants.constFind(field("code"));
    // The end test has to come before the grant is dereferenced. For PKCE, the verifier is hashed
    // and encoded and must equal the challenge from the authorization request. A refused request
    // leaves the grant in place.
    if (field("grant_type") != QLatin1String("authorization_code") || grant == m_grants.cend() ||
        field("redirect_uri") != grant->redirectUri ||
        base64Url(sha256(field("code_verifier").toLatin1())) != grant->challenge)
        return jsonResponse(400, {{"error", "invalid_grant"}});
    // Copied first because erasing invalidates the iterator. Once erased, the code cannot be used
    // again: a second request with it gets invalid_grant.
    const Grant redeemed = *grant;
    m_grants.erase(grant);
    const QString accessToken = randomText();
    m_accessTokens.insert(accessToken, subject());
    return jsonResponse(200, {{"access_token", accessToken},
                              {"token_type", "Bearer"},
                              {"expires_in", 300},
                              {"id_token", QString::fromLatin1(idToken(redeemed))}});
}

// Under m_mutex.
QByteArray TestOidcProvider::idToken(const Grant& grant)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The audience names two clients, so azp tells which one the token was issued to. It expires
    // 300 seconds after iat, the same span as expires_in in the token answer.
    QJsonObject claims{{"iss", issuer()},       {"sub", subject()}, {"aud", QJsonArray{ClientId, "other-client"}}, {"azp", ClientId},
                       {"exp", now + 300},      {"iat", now},       {"nonce", grant.nonce},
                       {"email", "ann@example.test"}};
    // Overrides come after the defaults: a null value removes a claim, another value replaces or
    // adds it. A null "nonce" gives a token without one, and an "exp" of now - 60 gives one that
    // has expired.
    for (auto it = m_behaviour.claimOverrides.constBegin(); it != m_behaviour.claimOverrides.constEnd(); ++it) {
        if (it.value().isNull())
            claims.remove(it.key());
        else
            claims.insert(it.key(), it.value());
    }

    QString alg = QStringLiteral("RS256");
    QString kid = QStringLiteral("rsa-1");
    EVP_PKEY* signer = m_keys->rsa.get();
    // The values above describe a valid RS256 token; each case changes just what differs from it.
    switch (m_behaviour.signing) {
    case Signing::Rs256:
        break;
    case Signing::Es256:
        alg = QStringLiteral("ES256");
        kid = m_keys->ecKid;
        signer = m_keys->ec.get();
        break;
    // With no signer the signature stays empty, and the token ends in a dot.
    case Signing::None:
        alg = QStringLiteral("none");
        signer = nullptr;
        break;
    // The HMAC is keyed with the PEM text of the published RSA key. The id still names that key,
    // so a client that insists on an RSA signature refuses the token.
    case Signing::Hs256WithPublicKey:
        alg = QStringLiteral("HS256");
        signer = nullptr;
        break;
    // The id stays "rsa-1", so the client finds a key but the signature does not verify against
    // it.
    case Signing::ForeignKey:
        signer = m_keys->foreign.get();
        break;
    // Signed with the published RSA key, but under an id that the key set does not list.
    case Signing::UnknownKid:
        kid = QStringLiteral("rsa-unknown");
        break;
    }
    // The signature covers this exact encoded text, so the same bytes are signed and sent.
    const QByteArray input = base64Url(json({{"alg", alg}, {"kid", kid}, {"typ", "JWT"}})) + '.' + base64Url(json(claims));
    QByteArray signature;
    if (signer)
        signature = sign(signer, input);
    else if (m_behaviour.signing == Signing::Hs256WithPublicKey)
        signature = hmacSha256(publicPem(m_keys->rsa.get()), input);
    return input + '.' + base64Url(signature);
}
