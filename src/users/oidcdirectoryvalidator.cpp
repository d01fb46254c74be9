/*
 * Checks the body of an OpenID Connect directory with one rule per key; the "sp" and "idp" objects
 * are handed to nested validators with rule tables of their own. The "idp" rule has a second task:
 * it stores the provider's claims and scopes in the validator that the "role" rule uses. Data thus
 * flows from one key to another within a single check, through state held in that shared
 * validator, so the rule for "role" stays behind the one for "idp".
 */
#include "users/oidcdirectoryvalidator.h"

#include "common/extension/authwire.h"
#include "rest/userdirectory.h"
#include "users/ssorolevalidator.h"
#include "users/ssorules.h"
#include "users/ssosettingkeys.h"

#include <QtCore/QSet>

namespace tesk::rest {

namespace {

const QString OIDC_VERSION_1 = QStringLiteral("1.0");
const QString ERROR_UNSUPPORTED_KEY = QStringLiteral("Unsupported matching key");
const QString ERROR_UNSUPPORTED_SCOPE = QStringLiteral("Unsupported matching scope");

// Gives false in every case, so a rule can be written as "test || refuseOidc(...)": the text is
// set only when the test fails.
bool refuseOidc(QString& error, const QString& text)
{
    error = text;
    return false;
}

class OidcSpValidator : public EntityValidator
{
public:
    OidcSpValidator()
        : EntityValidator(QStringLiteral("OidcSp"))
    {
        addRule(auth::setting::loginUrl(), true,
                SSOURL & ssorule::matching(QStringLiteral("^(.+)\\/ssologin\\/oidc\\/(.+)$"),
                                           ssorule::ERROR_LOGIN_URL_FORMAT_NOT_MATCH));
        addRule(auth::setting::clientId(), true, NON_EMPTY_STRING);
        addRule(auth::setting::clientSecret(), true, NON_EMPTY_STRING);
        addRule(ssokey::SUPPORT_LOGOUT_URL, true, BOOL);
        addRule(ssokey::LOGOUT_URL, false,
                SSOURL & ssorule::matching(QStringLiteral("^(.+)\\/ssologout\\/oidc\\/(.+)$"),
                                           ssorule::ERROR_LOGOUT_URL_FORMAT_NOT_MATCH));
    }
};

class OidcIdpValidator : public EntityValidator
{
public:
    OidcIdpValidator()
        : EntityValidator(QStringLiteral("OidcIdp"))
    {
        addRule(auth::setting::issuer(), false, NON_EMPTY_STRING);
        addRule(auth::setting::authorizationEndpoint(), true, SSOURL);
        addRule(auth::setting::tokenEndpoint(), true, SSOURL);
        addRule(auth::setting::userinfoEndpoint(), true, SSOURL);
        addRule(ssokey::CLAIMS_SUPPORTED, true, NON_EMPTY_LIST & STRING_LIST);
        addRule(ssokey::GRANT_TYPES_SUPPORTED, true, NON_EMPTY_LIST & STRING_LIST);
        addRule(ssokey::SCOPES_SUPPORTED, true, NON_EMPTY_LIST & STRING_LIST);
        addRule(auth::setting::endSessionEndpoint(), false, SSOURL);
    }
};

// A mapping rule may only name a claim and a scope that the provider of the
// same body declares; the "idp" rule captures them before "role" is checked.
class OidcMatchValidator : public SsoMatchValidator
{
public:
    explicit OidcMatchValidator(ServiceRegistry* registry)
        : SsoMatchValidator(registry)
    {
        // The set is read when a value is checked, not when the rule is added, so the rule sees
        // what capture() stored last. With claims "email" and "groups", the key "groups" passes
        // and "Groups" is refused; before any capture every key is refused.
        addRule(ssokey::KEY, true, [this](const QVariant& value, QString& error) {
            return supportedClaims.contains(value.toString()) || refuseOidc(error, ERROR_UNSUPPORTED_KEY);
        });
        addRule(ssokey::SCOPE, true, NON_EMPTY_STRING & Rule([this](const QVariant& value, QString& error) {
                    return supportedScopes.contains(value.toString()) || refuseOidc(error, ERROR_UNSUPPORTED_SCOPE);
                }));
    }

    // Replaces both sets instead of adding to them, so nothing declared by an earlier body
    // remains. An absent key converts to an empty list.
    void capture(const QVariantMap& idp)
    {
        const QStringList claims = idp.value(ssokey::CLAIMS_SUPPORTED).toStringList();
        const QStringList scopes = idp.value(ssokey::SCOPES_SUPPORTED).toStringList();
        supportedClaims = QSet<QString>(claims.cbegin(), claims.cend());
        supportedScopes = QSet<QString>(scopes.cbegin(), scopes.cend());
    }

private:
    QSet<QString> supportedClaims;
    QSet<QString> supportedScopes;
};

} // namespace

OidcDirectoryValidator::OidcDirectoryValidator(ServiceRegistry* registry)
    : SsoDirectoryValidator(CONST_DIR_TYPE_OIDC, registry, auth::oidc::ValidateMid)
{
    // The capturing rule and the role rule must share this one object; with two, the role rule
    // would look into sets that are never filled.
    const auto match = QSharedPointer<OidcMatchValidator>::create(registry);
    const QSharedPointer<SsoMatchValidator> roleMatch = match;
    addRule(ssokey::VERSION, true, NON_EMPTY_STRING & ssorule::version(OIDC_VERSION_1));
    addRule(ssokey::USER_IDENTIFIED_BY, true, NON_EMPTY_STRING);
    addRule(ssokey::SP, true, NON_EMPTY_JSON_OBJECT & ssorule::nested<OidcSpValidator>());
    addRule(ssokey::IDP, true,
            (NON_EMPTY_JSON_OBJECT & ssorule::nested<OidcIdpValidator>()) & Rule([match](const QVariant& value, QString&) {
                match->capture(value.toMap());
                return true;
            }));
    addRoleRule(roleMatch);
}

} // namespace tesk::rest
