#include "workflow/blocks/ssoblocks.h"

#include "common/extension/authwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/util/sessioncookie.h"
#include "rest/configdb.h"
#include "rest/entitytype.h"
#include "rest/user.h"
#include "users/ssoconnector.h"
#include "users/ssomanager.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/requestbodyblocks.h"
#include "workflow/blocks/sessionblocks.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QUrl>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace ssoblocks {

const QString CLAIMS_OPTION = QStringLiteral("claims");
const QString ERROR_OPTION = QStringLiteral("error");
const QString PAGE_OPTION = QStringLiteral("page");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString HEADERS_OPTION = QStringLiteral("response.headers");
const QString ENABLED_KEY = QStringLiteral("enabled");
const QString LOCATION_HEADER = QStringLiteral("Location");
const QString SET_COOKIE_HEADER = QStringLiteral("Set-Cookie");
// The lifetime of a login attempt, in seconds.
constexpr int ATTEMPT_COOKIE_AGE = 300;
// A form post of the provider carries one signed document; nothing larger
// is read.
constexpr qint64 MAX_FORM_SIZE = 1048576;

// The claims carry the login attempt's id, the provider's state.
void declareClaims(BaseWorkflowBlock& block)
{
    block.addBlockOption(CLAIMS_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                         BlockOption::Map);
}

// The field values of an "application/x-www-form-urlencoded" body.
QVariantMap formFields(const QByteArray& body, const QStringList& wanted)
{
    QVariantMap fields;
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const auto decoded = [](QByteArray text) {
            return QUrl::fromPercentEncoding(text.replace('+', ' '));
        };
        const QString name = decoded(equals < 0 ? pair : pair.left(equals));
        if (wanted.contains(name) && !fields.contains(name))
            fields.insert(name, equals < 0 ? QString() : decoded(pair.mid(equals + 1)));
    }
    return fields;
}

// The directory the claims were matched in; false when it is unknown.
bool matchedDirectory(rest::ConfigDb* store, const QVariantMap& claims, rest::UserDirectory& directory)
{
    auto* directories = entityStore<rest::UserDirectoryFeature>(store, rest::DIRECTORY);
    return directories
           && directories->getDirectoryById(directory, claims.value(rest::ssoclaim::DIRECTORY_ID).toULongLong());
}

// The cookie that binds a login attempt to the browser that started it.
QString attemptCookieName(const WorkflowContext& context)
{
    return QStringLiteral("sso_attempt_") + context.m_variables.value(QStringLiteral("product_name")).toString();
}

// The value of the cookie of that exact name in the request's Cookie
// header; empty when there is none.
QString requestCookie(const WorkflowContext& context, const QString& name)
{
    return findCookie(context.m_variables.value(QStringLiteral("rest.header.cookie")).toString(), name);
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace ssoblocks

QString ssoAttemptCookie(const QString& name, const QString& key, bool crossSitePost, bool https)
{
    // The SAML provider's page posts the answer from its own site, where
    // browsers send a Lax cookie no more, and a None one only when Secure.
    const bool none = crossSitePost && https;
    QString cookie = QStringLiteral("%1=%2; Path=/ssologin; Max-Age=%3; HttpOnly; SameSite=%4")
                         .arg(name, key)
                         .arg(ssoblocks::ATTEMPT_COOKIE_AGE)
                         .arg(none ? QStringLiteral("None") : QStringLiteral("Lax"));
    if (https)
        cookie += QStringLiteral("; Secure");
    return cookie;
}

QString sameOriginPath(const QString& page)
{
    const QString root = QStringLiteral("/");
    // Browsers drop tabs and line breaks from addresses and read "\" as
    // "/", so "/\t/host" and "/\host" would leave this origin.
    if (!page.startsWith(QLatin1Char('/')) || page.startsWith(QLatin1String("//"))
        || page.startsWith(QLatin1String("/\\")) || ssoblocks::hasControlCharacter(page))
        return root;
    const QUrl url(page);
    if (!url.isValid() || !url.scheme().isEmpty() || !url.host().isEmpty())
        return root;
    return page;
}

CheckEnabledSsoBlock::CheckEnabledSsoBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool CheckEnabledSsoBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const auto* sso = requiredService<rest::SsoManager>(blockName());
    m_context.insert(output, QVariantMap{{ssoblocks::ENABLED_KEY, sso && sso->ready()}});
    return true;
}

GetOidcUrlBlock::GetOidcUrlBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(ssoblocks::PAGE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    declareVariableName(*this);
    declareVariableName(*this, ssoblocks::HEADERS_OPTION);
}

bool GetOidcUrlBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString headersName = getBlockOptionValue(ssoblocks::HEADERS_OPTION).toString();
    const QString asked = getBlockOptionValue(ssoblocks::PAGE_OPTION).toString();
    // Without a page nothing is kept, and the way back leads to "/".
    const QString page = asked.isEmpty() ? QString() : sameOriginPath(asked);
    auto* sso = requiredService<rest::SsoManager>(blockName());
    const QString browserKey = newSessionId();
    QString url;
    if (!sso || !sso->login(page, auth::browserKeyDigest(browserKey), url))
        throw RestException(503, QStringLiteral("Single sign-on is not available"));
    rest::UserDirectory directory;
    auto* store = requiredService<rest::ConfigDb>(blockName());
    auto* directories = entityStore<rest::UserDirectoryFeature>(store, rest::DIRECTORY);
    const bool saml = directories && directories->getDirectoryById(directory, sso->currentActiveDirId())
                      && directory.type == rest::UserDirectoryType::Saml;
    // The address carries the attempt's state, which no option value may
    // show in the log: it goes straight into the reply's sensitive headers.
    QVariantMap headers = m_context.m_variables.value(headersName).toMap();
    headers.insert(ssoblocks::LOCATION_HEADER, url);
    headers.insert(ssoblocks::SET_COOKIE_HEADER,
                   ssoAttemptCookie(ssoblocks::attemptCookieName(m_context), browserKey, saml,
                                    store && servesHttps(*store)));
    m_context.insert(headersName, headers);
    m_context.insert(output, QVariantMap{{auth::key::url(), url}});
    m_context.insert(output + QLatin1Char('.') + auth::key::url(), url);
    return true;
}

RedirectSsoBlock::RedirectSsoBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
    declareVariableName(*this, ssoblocks::ERROR_OPTION);
}

bool RedirectSsoBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString error = getBlockOptionValue(ssoblocks::ERROR_OPTION).toString();

    QVariantMap input;
    const WorkflowVariables& variables = m_context.m_variables;
    if (variables.value(QStringLiteral("rest.method")).toString() == QLatin1String("POST")) {
        input = ssoblocks::formFields(readRequestBody(*this, ssoblocks::MAX_FORM_SIZE),
                                      {auth::key::samlResponse(), auth::key::relayState()});
    } else {
        for (const QString& key : {auth::key::state(), auth::key::code(), auth::key::error()}) {
            const auto value = variables.constFind(QStringLiteral("rest.query.") + key);
            if (value != variables.cend())
                input.insert(key, value.value().toString());
        }
    }

    // The module refuses an answer brought by a browser without the key of
    // the attempt's cookie.
    input.insert(auth::key::browserKey(), ssoblocks::requestCookie(m_context, ssoblocks::attemptCookieName(m_context)));
    auto* sso = requiredService<rest::SsoManager>(blockName());
    QVariantMap claims;
    const int code = sso ? sso->redirect(input, claims) : auth::rc::Failed;
    if (code != auth::rc::Ok) {
        m_context.insert(error, rest::ssoRedirectError(code));
        return false;
    }
    m_context.insert(output, claims);
    return true;
}

MatchUserBlock::MatchUserBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    ssoblocks::declareClaims(*this);
    declareVariableName(*this);
    declareVariableName(*this, ssoblocks::ERROR_OPTION);
}

bool MatchUserBlock::run()
{
    QVariantMap claims = getBlockOptionValue(ssoblocks::CLAIMS_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString error = getBlockOptionValue(ssoblocks::ERROR_OPTION).toString();
    auto* sso = requiredService<rest::SsoManager>(blockName());
    const QString refusal = sso ? sso->match(claims) : QStringLiteral("NOT_READY");
    if (!refusal.isEmpty()) {
        m_context.insert(error, refusal);
        return false;
    }
    m_context.insert(output, claims);
    return true;
}

NewSsoUserBlock::NewSsoUserBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    ssoblocks::declareClaims(*this);
}

bool NewSsoUserBlock::run()
{
    const QVariantMap claims = getBlockOptionValue(ssoblocks::CLAIMS_OPTION).toMap();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    auto* users = entityStore<rest::UserFeature>(store, rest::USER);
    if (!users)
        throw RestException(503, QStringLiteral("Single sign-on is not available"));
    // An unknown directory leaves the type unset; the store then refuses
    // the user for the directory.
    rest::UserDirectory directory;
    ssoblocks::matchedDirectory(store, claims, directory);
    QVariantMap stored = claims;
    const QString subject = stored.take(rest::ssoclaim::SUBJECT).toString();
    QString error;
    if (!users->createOrModifySSOUser(rest::User::createSSOUserFromJson(stored, directory.type), subject, error))
        throw RestException(error == rest::SSO_SUBJECT_MISMATCH ? 401 : 403, error);
    return true;
}

LoginSsoBlock::LoginSsoBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    ssoblocks::declareClaims(*this);
    declareVariableName(*this);
    declareVariableName(*this, ssoblocks::HEADERS_OPTION);
}

bool LoginSsoBlock::run()
{
    const QVariantMap claims = getBlockOptionValue(ssoblocks::CLAIMS_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString headers = getBlockOptionValue(ssoblocks::HEADERS_OPTION).toString();
    // Without its directory the account alone would name a local user.
    rest::UserDirectory directory;
    if (!ssoblocks::matchedDirectory(requiredService<rest::ConfigDb>(blockName()), claims, directory))
        throw RestException(401, QStringLiteral("Authentication required"));
    openLoginSession(m_context,
                     rest::User::getCombinedUserName(claims.value(rest::ssoclaim::USER).toString(), directory.name),
                     output, headers);
    return true;
}

SsoRedirectReadyBlock::SsoRedirectReadyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    ssoblocks::declareClaims(*this);
    declareVariableName(*this, ssoblocks::HEADERS_OPTION);
}

bool SsoRedirectReadyBlock::run()
{
    const QVariantMap claims = getBlockOptionValue(ssoblocks::CLAIMS_OPTION).toMap();
    const QString name = getBlockOptionValue(ssoblocks::HEADERS_OPTION).toString();
    auto* sso = requiredService<rest::SsoManager>(blockName());
    const QString page = sso ? sso->getRequestedPage(claims.value(auth::key::id()).toString()) : QString();
    QVariantMap headers = m_context.m_variables.value(name).toMap();
    headers.insert(ssoblocks::LOCATION_HEADER, sameOriginPath(page));
    m_context.insert(name, headers);
    return true;
}

CacheBackdoorSessionIdBlock::CacheBackdoorSessionIdBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(ssoblocks::SESSION_ID_OPTION, BlockOption::Required,
                   BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
}

bool CacheBackdoorSessionIdBlock::run()
{
    const QString sessionId = getBlockOptionValue(ssoblocks::SESSION_ID_OPTION).toString();
    auto* sso = requiredService<rest::SsoManager>(blockName());
    if (sso && sso->ready())
        sso->cacheBackdoorSession(sessionId);
    return true;
}

} // namespace tesk::workflow
