#include "authmodule.h"

#include "common/extension/authwire.h"

namespace tesk::auth {

QVariantMap AuthModule::invoke(const QVariantMap& message)
{
    const QVariantMap input = message.value(key::input()).toMap();
    bool numeric = false;
    const int mid = message.value(key::mid()).toInt(&numeric);
    if (!numeric)
        return failure(QStringLiteral("The message carries no numeric \"mid\""));
    switch (mid) {
    case oidc::ValidateMid: {
        QString error;
        return readOidcSettings(input, &error) ? outputAnswer({}) : failure(error);
    }
    case saml::ValidateMid: {
        const QString error = checkSamlSettings(input);
        return error.isEmpty() ? outputAnswer({}) : failure(error);
    }
    case oidc::SetupMid:
        return setUp(input);
    case oidc::TeardownMid:
        return tearDown(input);
    case oidc::LoginMid:
        return logIn(input);
    case oidc::RedirectMid:
        return redirect(input);
    case saml::SetupMid:
    case saml::TeardownMid:
    case saml::LoginMid:
    case saml::RedirectMid:
        return failure(QStringLiteral("SAML log-in is not supported yet"));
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
    const std::shared_ptr<OidcProvider> provider = OidcProvider::discover(*settings, m_http, &error);
    if (!provider)
        return failure(error);
    const QString id = QString::fromLatin1(randomToken());
    {
        std::lock_guard lock(m_setupsMutex);
        m_setups.insert(id, provider);
    }
    return outputAnswer({{key::id(), id}});
}

QVariantMap AuthModule::tearDown(const QVariantMap& input)
{
    const QString id = input.value(key::id()).toString();
    {
        std::lock_guard lock(m_setupsMutex);
        m_setups.remove(id);
    }
    m_attempts.forget(id);
    return outputAnswer({});
}

std::shared_ptr<OidcProvider> AuthModule::setup(const QString& id)
{
    std::lock_guard lock(m_setupsMutex);
    return m_setups.value(id);
}

QVariantMap AuthModule::logIn(const QVariantMap& input)
{
    const QString setupId = input.value(key::id()).toString();
    const std::shared_ptr<OidcProvider> provider = setup(setupId);
    if (!provider)
        return failure(QStringLiteral("No set-up has the id \"%1\"").arg(setupId));
    const LoginAttempt attempt{setupId, randomToken(), randomToken()};
    const QString state = m_attempts.add(attempt, AttemptBook::Clock::now());
    return outputAnswer({{key::url(), provider->authorizationUrl(state, attempt).toString(QUrl::FullyEncoded)},
                         {key::id(), state}});
}

QVariantMap AuthModule::redirect(const QVariantMap& input)
{
    const QString state = input.value(key::state()).toString();
    const std::optional<LoginAttempt> attempt = m_attempts.take(state, AttemptBook::Clock::now());
    const QString providerError = input.value(key::error()).toString();
    if (!providerError.isEmpty()) {
        QVariantMap answer = failureAnswer(
            rc::Cancelled, QStringLiteral("The identity provider ended the log-in with \"%1\"").arg(providerError));
        if (attempt)
            answer.insert(key::output(), QVariantMap{{key::id(), state}});
        return answer;
    }
    if (!attempt)
        return failure(QStringLiteral("The log-in attempt is unknown, already used or expired"));
    const QString code = input.value(key::code()).toString();
    if (code.isEmpty())
        return failure(QStringLiteral("The identity provider's answer carries no code"));
    const std::shared_ptr<OidcProvider> provider = setup(attempt->setupId);
    if (!provider)
        return failure(QStringLiteral("The log-in attempt's set-up was torn down"));
    return provider->complete(state, *attempt, code, m_http);
}

} // namespace tesk::auth
