/*
 * Dispatches each message by its number to a handler, which answers with a map instead of throwing
 * for bad input. Set-up turns settings into a provider object kept under a random id; log-in finds
 * that provider, files an attempt and hands out the address; redirect takes the attempt back,
 * checks the browser and lets the provider finish. The two protocols have separate set-up maps
 * behind one mutex but share one attempt book. That mutex is held just for map access, so a slow
 * provider does not block the other calls.
 */
#include "authmodule.h"

#include "common/extension/authwire.h"

#include <QtCore/QRegularExpression>

#include <openssl/crypto.h>

namespace tesk::auth {

namespace {

// The browser digest of a log-in input; empty when it is not one.
QString browserDigestOf(const QVariantMap& input)
{
    const QString digest = input.value(key::browserDigest()).toString();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(digest).hasMatch() ? digest : QString();
}

// Whether the redirect input's browser key is the one the attempt was bound to.
bool sameBrowser(const LoginAttempt& attempt, const QVariantMap& input)
{
    const QString brought = input.value(key::browserKey()).toString();
    const QByteArray digest = browserKeyDigest(brought).toLatin1();
    const QByteArray expected = attempt.browserDigest.toLatin1();
    // The sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both
    // sides. It takes the same time wherever the first difference lies, so the duration does not
    // tell how much of a digest matched.
    return !brought.isEmpty() && digest.size() == expected.size()
           && CRYPTO_memcmp(digest.constData(), expected.constData(), size_t(digest.size())) == 0;
}

const QString NoBrowserDigest = QStringLiteral("The log-in carries no valid \"%1\"").arg(key::browserDigest());
const QString OtherBrowser = QStringLiteral("The log-in attempt was started by another browser");

} // namespace

AuthModule::AuthModule(bool allowAesCbc)
    : m_allowAesCbc(allowAesCbc)
{
}

QVariantMap AuthModule::invoke(const QVariantMap& message)
{
    const QVariantMap input = message.value(key::input()).toMap();
    bool numeric = false;
    // An absent or non-numeric "mid" converts to 0, so the flag, not the number, tells whether
    // there was one.
    const int mid = message.value(key::mid()).toInt(&numeric);
    if (!numeric)
        return failure(QStringLiteral("The message carries no numeric \"mid\""));
    switch (mid) {
    case oidc::ValidateMid: {
        QString error;
        // The settings read here are dropped; just whether they could be read matters.
        return readOidcSettings(input, &error) ? outputAnswer({}) : failure(error);
    }
    case saml::ValidateMid: {
        QString error;
        return readSamlSettings(input, &error) ? outputAnswer({}) : failure(error);
    }
    case oidc::SetupMid:
        return setUp(input);
    case oidc::TeardownMid:
    // One handler serves both protocols, since tearDown() removes the id from both maps.
    case saml::TeardownMid:
        return tearDown(input);
    case oidc::LoginMid:
        return logIn(input);
    case oidc::RedirectMid:
        return redirect(input);
    case saml::SetupMid:
        return setUpSaml(input);
    case saml::LoginMid:
        return logInSaml(input);
    case saml::RedirectMid:
        return redirectSaml(input);
    default:
        return failure(QStringLiteral("The auth module has no message %1").arg(mid));
    }
}

void AuthModule::shutdown()
{
    m_http.stop();
}

QVariantMap AuthModule::setUp(const QVariantMap& input)
{
    QString error;
    const std::optional<OidcSettings> settings = readOidcSettings(input, &error);
    if (!settings)
        return failure(error);
    // Discovery talks to the network, so it runs before keep() takes the mutex, and a provider
    // that fails it never gets an id.
    std::shared_ptr<OidcProvider> provider = OidcProvider::discover(*settings, m_http, &error);
    if (!provider)
        return failure(error);
    return keep(m_setups, std::move(provider));
}

QVariantMap AuthModule::setUpSaml(const QVariantMap& input)
{
    QString error;
    std::optional<SamlSettings> settings = readSamlSettings(input, &error);
    if (!settings)
        return failure(error);
    // This comes from the module's own configuration and overwrites whatever the reading of the
    // message left in the field.
    settings->allowAesCbc = m_allowAesCbc;
    return keep(m_samlSetups, std::make_shared<SamlProvider>(std::move(*settings)));
}

template<typename Provider>
QVariantMap AuthModule::keep(QHash<QString, std::shared_ptr<Provider>>& setups, std::shared_ptr<Provider> provider)
{
    const QString id = QString::fromLatin1(randomToken());
    {
        std::lock_guard lock(m_setupsMutex);
        setups.insert(id, std::move(provider));
    }
    return outputAnswer({{key::id(), id}});
}

QVariantMap AuthModule::tearDown(const QVariantMap& input)
{
    const QString id = input.value(key::id()).toString();
    {
        std::lock_guard lock(m_setupsMutex);
        // Removing an absent key does nothing, so the id need not be matched to its protocol. A
        // call already working with the provider holds its own shared pointer and can finish.
        m_setups.remove(id);
        m_samlSetups.remove(id);
    }
    // The set-up goes before its attempts. A log-in that found the provider earlier may still file
    // an attempt after this line, but its redirect then finds no set-up and fails.
    m_attempts.forget(id);
    return outputAnswer({});
}

template<typename Provider>
std::shared_ptr<Provider> AuthModule::find(const QHash<QString, std::shared_ptr<Provider>>& setups,
                                           const QString& id)
{
    // The map comes in by reference and is first read under the lock. An unknown id gives a null
    // pointer; a known one gives a shared pointer that outlives a concurrent tear-down.
    std::lock_guard lock(m_setupsMutex);
    return setups.value(id);
}

QVariantMap AuthModule::logIn(const QVariantMap& input)
{
    const QString setupId = input.value(key::id()).toString();
    const std::shared_ptr<OidcProvider> provider = find(m_setups, setupId);
    if (!provider)
        return failure(QStringLiteral("No set-up has the id \"%1\"").arg(setupId));
    const QString digest = browserDigestOf(input);
    if (digest.isEmpty())
        return failure(NoBrowserDigest);
    // The first token is the nonce, the second the PKCE verifier. Both have 43 characters, the
    // least PKCE allows for a verifier.
    const LoginAttempt attempt{setupId, randomToken(), randomToken(), digest};
    // Filing comes before the address is built, because the address must carry the state that
    // add() makes up.
    const QString state = m_attempts.add(attempt, AttemptBook::Clock::now());
    return outputAnswer({{key::url(), provider->authorizationUrl(state, attempt).toString(QUrl::FullyEncoded)},
                         {key::id(), state}});
}

QVariantMap AuthModule::logInSaml(const QVariantMap& input)
{
    const QString setupId = input.value(key::id()).toString();
    const std::shared_ptr<SamlProvider> provider = find(m_samlSetups, setupId);
    if (!provider)
        return failure(QStringLiteral("No set-up has the id \"%1\"").arg(setupId));
    const QString digest = browserDigestOf(input);
    if (digest.isEmpty())
        return failure(NoBrowserDigest);
    // SAML has no PKCE, so the verifier stays empty.
    const LoginAttempt attempt{setupId, randomToken(), {}, digest};
    const QString attemptId = m_attempts.add(attempt, AttemptBook::Clock::now());
    const QUrl url = provider->logInUrl(attemptId, attempt);
    if (url.isEmpty()) {
        // Used here to delete: no browser will ever return with this attempt, and it would
        // otherwise hold a place in the book until it expired.
        m_attempts.take(attemptId, AttemptBook::Clock::now());
        return failure(QStringLiteral("Could not build the SAML authentication request"));
    }
    return outputAnswer({{key::url(), url.toString(QUrl::FullyEncoded)}, {key::id(), attemptId}});
}

QVariantMap AuthModule::redirect(const QVariantMap& input)
{
    const QString state = input.value(key::state()).toString();
    // Taken before any check, so a provider error, a wrong browser or a missing code uses the
    // attempt up too, and a repeated redirect finds nothing.
    const std::optional<LoginAttempt> attempt = m_attempts.take(state, AttemptBook::Clock::now());
    const QString providerError = input.value(key::error()).toString();
    if (!providerError.isEmpty()) {
        QVariantMap answer = failureAnswer(
            rc::Cancelled, QStringLiteral("The identity provider ended the log-in with \"%1\"").arg(providerError));
        // The id is echoed just for a state that was in the book; an unknown one still answers
        // Cancelled, but without output.
        if (attempt)
            answer.insert(key::output(), QVariantMap{{key::id(), state}});
        return answer;
    }
    if (!attempt)
        return failure(QStringLiteral("The log-in attempt is unknown, already used or expired"));
    // Checked before the code is read, so another browser's redirect causes no request to the
    // provider.
    if (!sameBrowser(*attempt, input))
        return failure(OtherBrowser);
    const QString code = input.value(key::code()).toString();
    if (code.isEmpty())
        return failure(QStringLiteral("The identity provider's answer carries no code"));
    // Looked up again by id rather than kept in the attempt, so that a tear-down since the log-in
    // takes effect.
    const std::shared_ptr<OidcProvider> provider = find(m_setups, attempt->setupId);
    if (!provider)
        return failure(QStringLiteral("The log-in attempt's set-up was torn down"));
    return provider->complete(state, *attempt, code, m_http);
}

QVariantMap AuthModule::redirectSaml(const QVariantMap& input)
{
    const QString attemptId = input.value(key::relayState()).toString();
    const std::optional<LoginAttempt> attempt = m_attempts.take(attemptId, AttemptBook::Clock::now());
    if (!attempt)
        return failure(QStringLiteral("The log-in attempt is unknown, already used or expired"));
    if (!sameBrowser(*attempt, input))
        return failure(OtherBrowser);
    // Searched among the SAML set-ups alone, so the state of an OpenID Connect attempt sent here
    // finds no provider and fails.
    const std::shared_ptr<SamlProvider> provider = find(m_samlSetups, attempt->setupId);
    if (!provider)
        return failure(QStringLiteral("The log-in attempt's set-up was torn down"));
    return provider->complete(attemptId, *attempt, input.value(key::samlResponse()).toString());
}

} // namespace tesk::auth
