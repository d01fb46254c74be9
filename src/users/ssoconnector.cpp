#include "users/ssoconnector.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/secretmask.h"
#include "users/logcategory.h"
#include "users/ssolog.h"
#include "users/ssorole.h"
#include "users/ssosettingkeys.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

namespace tesk::rest {

namespace {

const QString DEFAULT_SCOPE = QStringLiteral("profile");
const QString EMAIL_PLACEHOLDER = QStringLiteral("${email}");
const QString EMAIL_VERIFIED = QStringLiteral("email_verified");

constexpr SsoConnector::MethodIds OIDC_MIDS{auth::oidc::LoginMid, auth::oidc::RedirectMid, auth::oidc::TeardownMid,
                                            auth::oidc::SetupMid};
constexpr SsoConnector::MethodIds SAML_MIDS{auth::saml::LoginMid, auth::saml::RedirectMid, auth::saml::TeardownMid,
                                            auth::saml::SetupMid};

// The placeholders of a display-name template, each filled with the text of
// the claim it names.
QString displayName(const QString& nameTemplate, const QVariantMap& claims)
{
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{(.+?)\\}"));
    QString name = nameTemplate;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(nameTemplate);
    while (it.hasNext()) {
        const QRegularExpressionMatch found = it.next();
        name.replace(found.captured(0), claims.value(found.captured(1)).toString());
    }
    return name;
}

} // namespace

SsoConnector::SsoConnector(const MethodIds& methodIds, ServiceRegistry* registry)
    : mids(methodIds)
    , registry(registry)
{
}

SsoConnector::~SsoConnector() = default;

std::shared_ptr<SsoConnector> SsoConnector::getConnector(const UserDirectory& directory, ServiceRegistry* registry)
{
    std::shared_ptr<SsoConnector> connector;
    if (directory.type == UserDirectoryType::OpenIdConnect)
        connector = std::make_shared<OidcConnector>(registry);
    else if (directory.type == UserDirectoryType::Saml)
        connector = std::make_shared<SamlConnector>(registry);
    if (connector && !connector->setup(directory))
        connector.reset();
    return connector;
}

std::shared_ptr<SsoRole> SsoConnector::getRoleMatcher(const QString& option)
{
    if (option.isEmpty())
        return nullptr;
    if (option == ssokey::DEFAULT_ROLE)
        return std::make_shared<SsoDefaultRole>();
    return std::make_shared<SsoRoleMatcher>();
}

int SsoConnector::invoke(int mid, const QVariantMap& input, QVariantMap& output, QString* error) const
{
    const QVariantMap message = auth::message(mid, input);
    QVariantMap answer;
    try {
        Extension::ExtensionManager* manager = registry ? registry->get<Extension::ExtensionManager>() : nullptr;
        if (!manager)
            throw Exception(QStringLiteral("Extension '%1' not found").arg(auth::moduleName()), 0);
        manager->invoke(message, answer);
    } catch (const Exception& e) {
        // The messages carry client secrets and keys.
        TESK_LOG(Log::INFO, 3942, ssoLogCategory(), QStringLiteral("Failed to invoke extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), maskSecrets(message).toMap()),
                 Log::createLogParameter(QStringLiteral("result"), maskSecrets(answer).toMap()));
        if (error)
            *error = e.message();
        return auth::rc::Failed;
    }
    const int rc = auth::answerCode(answer);
    if (error)
        *error = auth::answerError(answer);
    if (rc < 0)
        return rc;
    output = auth::answerOutput(answer);
    return rc;
}

bool SsoConnector::setup(const UserDirectory& directory)
{
    const QVariantMap roleSettings = directory.settings.value(ssokey::ROLE).toMap();
    role = getRoleMatcher(roleSettings.value(ssokey::OPTION).toString());
    if (!role) {
        logSso(3940, QStringLiteral("Failed to create role matching"));
        return false;
    }
    if (!role->setup(roleSettings.value(ssokey::DETAILS))) {
        logSso(3941, QStringLiteral("Failed to setup role matching"));
        return false;
    }
    QVariantMap output;
    const int rc = invoke(mids.setup,
                          {{auth::key::idp(), directory.settings.value(ssokey::IDP).toMap()},
                           {auth::key::sp(), directory.settings.value(ssokey::SP).toMap()}},
                          output);
    if (rc != auth::rc::Ok)
        return false;
    ssoId = output.value(auth::key::id()).toString();
    displayNameTemplate = directory.settings.value(ssokey::USER_IDENTIFIED_BY).toString();
    directoryId = directory.id();
    directoryName = directory.name;
    return true;
}

void SsoConnector::teardown()
{
    QVariantMap ignored;
    invoke(mids.teardown, {{auth::key::id(), ssoId}}, ignored);
}

int SsoConnector::login(const QString& browserDigest, QVariantMap& output)
{
    return invoke(mids.login, {{auth::key::id(), ssoId}, {auth::key::browserDigest(), browserDigest}}, output);
}

int SsoConnector::redirect(const QVariantMap& input, QVariantMap& output)
{
    QString error;
    const int rc = invoke(mids.redirect, input, output, &error);
    if (rc != auth::rc::Ok) {
        TESK_LOG(Log::WARNING, 3951, ssoLogCategory(), QStringLiteral("Single sign-on login refused"),
                 Log::createLogParameter(QStringLiteral("directory"), directoryName),
                 Log::createLogParameter(QStringLiteral("rc"), rc),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
    return rc;
}

bool SsoConnector::match(QVariantMap& claims)
{
    const QVariantList roles = role->match(claims);
    if (roles.isEmpty())
        return false;
    // Without one the user store refuses the user.
    const QString subject = ssoSubject(claims);
    if (!subject.isEmpty())
        claims.insert(ssoclaim::SUBJECT, subject);
    claims.insert(ssoclaim::DISPLAY_NAME, displayName(displayNameTemplate, claims));
    claims.insert(ssoclaim::ROLES, roles);
    claims.insert(ssoclaim::ROLE_MODIFIABLE, role->roleModifiable());
    return true;
}

OidcConnector::OidcConnector(ServiceRegistry* registry)
    : SsoConnector(OIDC_MIDS, registry)
{
}

bool OidcConnector::setup(const UserDirectory& directory)
{
    UserDirectory copy = directory;
    QVariantMap sp = copy.settings.value(ssokey::SP).toMap();
    const QVariant details = copy.settings.value(ssokey::ROLE).toMap().value(ssokey::DETAILS);
    QStringList scopes;
    if (details.typeId() == QMetaType::QVariantList) {
        QSet<QString> distinct;
        for (const QVariant& rule : details.toList()) {
            const QString scope = rule.toMap().value(ssokey::SCOPE).toString();
            if (!scope.isEmpty())
                distinct.insert(scope);
        }
        scopes = distinct.values();
    } else {
        scopes = {DEFAULT_SCOPE};
    }
    sp.insert(auth::setting::scopes(), scopes);
    copy.settings.insert(ssokey::SP, sp);
    namesByEmail = directory.settings.value(ssokey::USER_IDENTIFIED_BY).toString().contains(EMAIL_PLACEHOLDER);
    return SsoConnector::setup(copy);
}

bool OidcConnector::match(QVariantMap& claims)
{
    const QVariant verified = claims.value(EMAIL_VERIFIED);
    if (namesByEmail && !(verified.typeId() == QMetaType::Bool ? verified.toBool() : verified.toString() == QLatin1String("true"))) {
        logSso(3954, QStringLiteral("The provider has not verified the user's e-mail address"));
        return false;
    }
    return SsoConnector::match(claims);
}

SamlConnector::SamlConnector(ServiceRegistry* registry)
    : SsoConnector(SAML_MIDS, registry)
{
}

QString ssoSubject(const QVariantMap& claims)
{
    const QString issuer = claims.value(auth::key::subjectIssuer()).toString();
    QString subject = claims.value(auth::key::sub()).toString();
    if (subject.isEmpty())
        subject = claims.value(auth::key::nameId()).toString();
    if (issuer.isEmpty() || subject.isEmpty())
        return {};
    return QStringLiteral("%1:%2%3").arg(issuer.size()).arg(issuer, subject);
}

QString ssoRedirectError(int code)
{
    if (code > 0)
        return QStringLiteral("CANCEL_LOGIN");
    switch (code) {
    case auth::rc::DecryptionFailed:
        return QStringLiteral("DECRYPTION_FAILED_ERROR");
    case auth::rc::InvalidSignature:
        return QStringLiteral("INVALID_SIGNATURE_ERROR");
    case auth::rc::WrongUrl:
    case auth::rc::WrongUrlOfRequest:
        return QStringLiteral("WRONG_URL_ERROR");
    default:
        return QStringLiteral("GENERAL_ERROR");
    }
}

} // namespace tesk::rest
