/*
 * Runs the provider's side of an OpenID Connect log-in. discover() fetches the discovery document
 * and the key set and makes the object; authorizationUrl() builds the address a log-in starts
 * with; complete() exchanges the returned code for tokens, checks the ID token and adds the
 * userinfo. The nonce and verifier in the attempt link the last two, so both must get the same
 * attempt. The settings are just read after construction, while the key set can be replaced during
 * a log-in and is guarded by its own mutex.
 */
#include "oidcprovider.h"

#include "common/extension/authwire.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::auth {

namespace {

using Fields = QList<QPair<QString, QString>>;

// application/x-www-form-urlencoded, also used for query strings.
QByteArray formEncode(const Fields& fields)
{
    QByteArray encoded;
    for (const auto& [name, value] : fields) {
        if (!encoded.isEmpty())
            encoded += '&';
        // Encoding name and value separately keeps an "&" or "=" inside a value from ending it. A
        // space becomes %20, not "+": "openid email" gives "openid%20email".
        encoded += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return encoded;
}

// The JSON object of a 200 answer; null with the reason in error.
std::optional<QJsonObject> readJson(modules::HttpsClient& http, const modules::HttpRequest& request, const QString& what,
                                    QString* error)
{
    const modules::HttpResult result = http.send(request);
    if (!result.error.isEmpty()) {
        *error = result.error;
        return std::nullopt;
    }
    // Parsed before the status is looked at, because an error answer may carry JSON too. A body
    // that is not a JSON object gives an empty object here.
    const QJsonObject object = QJsonDocument::fromJson(result.body).object();
    if (result.status != 200) {
        // The provider's error code names the fault; its other fields may echo the request.
        const QString code = object.value(QLatin1String("error")).toString();
        *error = QStringLiteral("The identity provider answered the %1 with HTTP status %2")
                     .arg(what)
                     .arg(result.status);
        if (!code.isEmpty())
            *error += QStringLiteral(" (\"%1\")").arg(code);
        return std::nullopt;
    }
    // This also refuses "{}", which has nothing the callers could use.
    if (object.isEmpty()) {
        *error = QStringLiteral("The identity provider's answer to the %1 is not a JSON object").arg(what);
        return std::nullopt;
    }
    return object;
}

QPair<QByteArray, QByteArray> header(const char* name, const QByteArray& value)
{
    return {QByteArray(name), value};
}

bool audienceContains(const QJsonValue& audience, const QString& clientId)
{
    // JWT allows "aud" to be one string or an array of them.
    if (audience.isArray())
        return audience.toArray().contains(QJsonValue(clientId));
    return audience.toString() == clientId;
}

} // namespace

OidcProvider::OidcProvider(const OidcSettings& settings, const QUrl& keySetUrl, KeySet keys)
    : m_settings(settings)
    , m_keySetUrl(keySetUrl)
    , m_keys(std::make_shared<const KeySet>(std::move(keys)))
{
}

std::shared_ptr<OidcProvider> OidcProvider::discover(const OidcSettings& settings, modules::HttpsClient& http,
                                                     QString* error)
{
    QString issuer = settings.issuer;
    // An issuer that ends in a slash would otherwise give a double slash before the well-known
    // path. Just this copy is trimmed; the comparison below uses the issuer as configured.
    while (issuer.endsWith(QLatin1Char('/')))
        issuer.chop(1);
    const std::optional<QJsonObject> discovery =
        readJson(http, {QUrl(issuer + QLatin1String("/.well-known/openid-configuration")), {}, {}},
                 QStringLiteral("discovery request"), error);
    if (!discovery)
        return nullptr;
    // Compared character by character, so a trailing slash on one side alone is a mismatch.
    // complete() holds the "iss" claim to the same string.
    if (discovery->value(QLatin1String("issuer")).toString() != settings.issuer) {
        *error = QStringLiteral("The identity provider's discovery document names another issuer than \"%1\"")
                     .arg(settings.issuer);
        return nullptr;
    }
    const QUrl keySetUrl(discovery->value(QLatin1String("jwks_uri")).toString(), QUrl::StrictMode);
    // The address comes from the provider's document, not from the settings, so it must pass the
    // endpoint check before anything is fetched from it.
    if (!isAcceptedEndpoint(keySetUrl)) {
        *error = QStringLiteral("The identity provider's \"jwks_uri\" is missing or not an https URL");
        return nullptr;
    }
    const modules::HttpResult keyDocument = http.send({keySetUrl, {}, {}});
    // Sent without readJson(), because KeySet::parse() takes the raw bytes. A set without usable
    // keys is accepted here; verificationKey() then asks again at the first log-in.
    std::optional<KeySet> keys = keyDocument.status == 200 ? KeySet::parse(keyDocument.body) : std::nullopt;
    if (!keys) {
        *error = keyDocument.error.isEmpty()
                     ? QStringLiteral("Could not read the identity provider's key set \"%1\"").arg(keySetUrl.toString())
                     : keyDocument.error;
        return nullptr;
    }
    return std::shared_ptr<OidcProvider>(new OidcProvider(settings, keySetUrl, std::move(*keys)));
}

QUrl OidcProvider::authorizationUrl(const QString& state, const LoginAttempt& attempt) const
{
    // OpenID Connect requires "openid", so it leads whatever the settings list. Empty and repeated
    // scopes are dropped: "email", "openid", "email" becomes "openid email".
    QStringList scopes{QStringLiteral("openid")};
    for (const QString& scope : m_settings.scopes) {
        if (!scope.isEmpty() && !scopes.contains(scope))
            scopes.append(scope);
    }
    // The address passes through the browser, so it shows just the hash of the verifier.
    // complete() sends the verifier itself straight to the provider, which can hash it and
    // compare.
    const Fields fields{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), m_settings.clientId},
        {QStringLiteral("redirect_uri"), m_settings.loginUrl},
        {QStringLiteral("scope"), scopes.join(QLatin1Char(' '))},
        {QStringLiteral("state"), state},
        {QStringLiteral("nonce"), QString::fromLatin1(attempt.nonce)},
        {QStringLiteral("code_challenge"), QString::fromLatin1(base64Url(sha256(attempt.codeVerifier)))},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    QUrl url = m_settings.authorizationEndpoint;
    // A query already in the configured endpoint is kept: "a=1" becomes "a=1&response_type=code"
    // and so on. It is read in encoded form because the fields appended to it are encoded too.
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty())
        query += '&';
    url.setQuery(QString::fromLatin1(query + formEncode(fields)), QUrl::StrictMode);
    return url;
}

// Looks in the current set first and asks the provider once if the "kid" is missing. It returns a
// copy, since a pointer into the set could dangle once another thread replaces the set.
std::optional<VerificationKey> OidcProvider::verificationKey(const QString& kid, modules::HttpsClient& http)
{
    std::shared_ptr<const KeySet> keys;
    {
        // The lock covers just the copy of the pointer. The search and the request below run
        // without it, and the shared pointer keeps this set alive meanwhile.
        std::lock_guard lock(m_keysMutex);
        keys = m_keys;
    }
    if (const VerificationKey* known = keys->find(kid))
        return *known;
    // The provider may have rolled its keys over since the set-up.
    const modules::HttpResult document = http.send({m_keySetUrl, {}, {}});
    std::optional<KeySet> fresh = document.status == 200 ? KeySet::parse(document.body) : std::nullopt;
    // A failed fetch leaves the old set in place, so tokens signed with known keys still verify.
    if (!fresh)
        return std::nullopt;
    keys = std::make_shared<const KeySet>(std::move(*fresh));
    {
        // The new set replaces the old one whole, so keys the provider has withdrawn go as well.
        // When two threads fetch at once, the later one to get here wins.
        std::lock_guard lock(m_keysMutex);
        m_keys = keys;
    }
    if (const VerificationKey* known = keys->find(kid))
        return *known;
    return std::nullopt;
}

QVariantMap OidcProvider::complete(const QString& state, const LoginAttempt& attempt, const QString& code,
                                   modules::HttpsClient& http)
{
    // Each half is encoded before the join, so a colon within one is not taken for the separator:
    // the id "a:b" becomes "a%3Ab".
    const QByteArray credentials = QUrl::toPercentEncoding(m_settings.clientId) + ':' +
                                   QUrl::toPercentEncoding(m_settings.clientSecret);
    // The provider compares "redirect_uri" with the one the log-in began with, so both must come
    // from the same setting, as they do here and in authorizationUrl().
    const modules::HttpRequest tokenRequest{
        m_settings.tokenEndpoint,
        formEncode({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                    {QStringLiteral("code"), code},
                    {QStringLiteral("redirect_uri"), m_settings.loginUrl},
                    {QStringLiteral("code_verifier"), QString::fromLatin1(attempt.codeVerifier)}}),
        {header("Authorization", "Basic " + credentials.toBase64()),
         header("Content-Type", "application/x-www-form-urlencoded"), header("Accept", "application/json")}};
    QString error;
    const std::optional<QJsonObject> tokens = readJson(http, tokenRequest, QStringLiteral("token request"), &error);
    if (!tokens)
        return failure(error);
    const QString accessToken = tokens->value(QLatin1String("access_token")).toString();
    const std::optional<SignedToken> idToken =
        SignedToken::parse(tokens->value(QLatin1String("id_token")).toString().toLatin1());
    // Both tokens are needed: the ID token says who logged in, and the access token opens the
    // userinfo endpoint.
    if (!idToken || accessToken.isEmpty())
        return failure(QStringLiteral("The identity provider's token answer lacks a well-formed ID token or an "
                                      "access token"));

    const QString algorithm = idToken->header.value(QLatin1String("alg")).toString();
    // Tested ahead of the key search, so an unsupported algorithm gets its own message and causes
    // no request for keys.
    if (!signatureAlgorithm(algorithm))
        return failureAnswer(rc::InvalidSignature,
                             QStringLiteral("The ID token's algorithm \"%1\" is not accepted").arg(algorithm));
    const QString kid = idToken->header.value(QLatin1String("kid")).toString();
    const std::optional<VerificationKey> key = verificationKey(kid, http);
    if (!key)
        return failureAnswer(rc::InvalidSignature,
                             QStringLiteral("The ID token's key \"%1\" is not in the provider's key set").arg(kid));
    // The claims below mean nothing until this holds, so no check of them may move above it.
    if (!idToken->verify(*key))
        return failureAnswer(rc::InvalidSignature, QStringLiteral("The ID token's signature is not valid"));

    const QJsonObject& claims = idToken->claims;
    if (claims.value(QLatin1String("iss")).toString() != m_settings.issuer)
        return failure(QStringLiteral("The ID token was issued by another issuer than \"%1\"").arg(m_settings.issuer));
    const QJsonValue audience = claims.value(QLatin1String("aud"));
    if (!audienceContains(audience, m_settings.clientId))
        return failure(QStringLiteral("The ID token is meant for another audience"));
    // A token for several audiences names the party it was issued to.
    const QJsonValue authorizedParty = claims.value(QLatin1String("azp"));
    // With several audiences "azp" must be there and name this client; with one it may be absent,
    // but if present must still match. For the client "app", the audience ["app", "api"] without
    // "azp" is refused, while ["app"] without it passes.
    if ((audience.isArray() && audience.toArray().size() > 1 && authorizedParty.toString() != m_settings.clientId)
        || (!authorizedParty.isUndefined() && authorizedParty.toString() != m_settings.clientId))
        return failure(QStringLiteral("The ID token was issued to another party than the client"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonValue expiry = claims.value(QLatin1String("exp"));
    // The expiry is required and must be a number. The skew is added in the token's favour: if it
    // were 60, an expiry of 1000 would pass at 1060 and fail at 1061.
    if (!expiry.isDouble() || qint64(expiry.toDouble()) + ClockSkewSeconds < now)
        return failure(QStringLiteral("The ID token has expired or carries no expiry"));
    const QJsonValue notBefore = claims.value(QLatin1String("nbf"));
    // Optional, but a value that is not a number is refused rather than ignored. The skew is
    // subtracted here, again in the token's favour, as for "iat" below.
    if (!notBefore.isUndefined() && (!notBefore.isDouble() || qint64(notBefore.toDouble()) - ClockSkewSeconds > now))
        return failure(QStringLiteral("The ID token is not valid yet"));
    const QJsonValue issuedAt = claims.value(QLatin1String("iat"));
    if (!issuedAt.isUndefined() && (!issuedAt.isDouble() || qint64(issuedAt.toDouble()) - ClockSkewSeconds > now))
        return failure(QStringLiteral("The ID token was issued in the future"));
    // Ties the token to this log-in, so one issued for another log-in is refused. A missing nonce
    // reads as empty text and cannot equal the random one.
    if (claims.value(QLatin1String("nonce")).toString() != QString::fromLatin1(attempt.nonce))
        return failure(QStringLiteral("The ID token's nonce is not the one of the log-in attempt"));
    const QString subject = claims.value(QLatin1String("sub")).toString();
    // Without this check, a missing "sub" in both answers would compare as equal further down.
    if (subject.isEmpty())
        return failure(QStringLiteral("The ID token names no subject"));

    const std::optional<QJsonObject> userinfo =
        readJson(http, {m_settings.userinfoEndpoint, {}, {header("Authorization", "Bearer " + accessToken.toLatin1()),
                                                         header("Accept", "application/json")}},
                 QStringLiteral("userinfo request"), &error);
    if (!userinfo)
        return failure(error);
    // The userinfo answer carries no signature that is checked here, so its fields count just when
    // its subject is the one from the verified token.
    if (userinfo->value(QLatin1String("sub")).toString() != subject)
        return failure(QStringLiteral("The userinfo answer names another subject than the ID token"));

    QVariantMap output = userinfo->toVariantMap();
    // Inserted after the provider's fields, so a userinfo member of the same name cannot replace
    // the checked subject, the issuer or the attempt id.
    output.insert(key::sub(), subject);
    output.insert(key::subjectIssuer(), m_settings.issuer);
    output.insert(key::id(), state);
    return outputAnswer(output);
}

} // namespace tesk::auth
