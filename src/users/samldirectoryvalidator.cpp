/*
 * Declares the rules a SAML directory's settings must meet. The constructor registers one rule per
 * top-level key, and the "idp" and "sp" objects are handed to nested validators, the first of
 * which passes its log-in and log-out methods on to a third. Rules joined with & combine several
 * tests on one value.
 */
#include "users/samldirectoryvalidator.h"

#include "common/extension/authwire.h"
#include "rest/userdirectory.h"
#include "users/ssorolevalidator.h"
#include "users/ssorules.h"
#include "users/ssosettingkeys.h"

namespace tesk::rest {

namespace {

const QString SAML_VERSION_2 = QStringLiteral("2.0");

// Serves both the log-in and the log-out method of the provider, so a rule changed here affects
// both. A redirect URL is required, while a post URL may be left out.
class SamlBindingValidator : public EntityValidator
{
public:
    SamlBindingValidator()
        : EntityValidator(QStringLiteral("SamlBinding"))
    {
        addRule(ssokey::REDIRECT, true, SSOURL);
        addRule(ssokey::POST, false, SSOURL);
    }
};

class SamlIdpValidator : public EntityValidator
{
public:
    SamlIdpValidator()
        : EntityValidator(QStringLiteral("SamlIdp"))
    {
        addRule(ssokey::ENTITY_ID, true, NON_EMPTY_STRING);
        // Tested only as text: no rule here parses it as a date or compares it with the current
        // time.
        addRule(ssokey::VALID_UNTIL, true, STRING);
        addRule(ssokey::AUTHN_REQUEST_SIGNED, true, BOOL);
        addRule(auth::setting::x509Cert(), true, NON_EMPTY_STRING);
        addRule(ssokey::LOGIN_METHOD, true, ssorule::nested<SamlBindingValidator>());
        addRule(ssokey::LOGOUT_METHOD, false, ssorule::nested<SamlBindingValidator>());
    }
};

// A present optional key is checked whatever its support flag says.
class SamlSpValidator : public EntityValidator
{
public:
    SamlSpValidator()
        : EntityValidator(QStringLiteral("SamlSp"))
    {
        addRule(ssokey::SUPPORT_PRIVATE_KEY, true, BOOL);
        addRule(auth::setting::privateKey(), false, NON_EMPTY_STRING);
        // The pattern needs at least one character on each side of the fixed part:
        // "x/ssologin/saml/y" matches, whereas "x/ssologin/saml/" does not. The log-out URL below
        // follows the same scheme with "/ssologout/saml/".
        addRule(auth::setting::loginUrl(), true,
                SSOURL & ssorule::matching(QStringLiteral("^(.+)\\/ssologin\\/saml\\/(.+)$"),
                                           ssorule::ERROR_LOGIN_URL_FORMAT_NOT_MATCH));
        addRule(ssokey::ERROR_URL, false, SSOURL);
        addRule(ssokey::SUPPORT_LOGOUT_URL, true, BOOL);
        addRule(ssokey::LOGOUT_URL, false,
                SSOURL & ssorule::matching(QStringLiteral("^(.+)\\/ssologout\\/saml\\/(.+)$"),
                                           ssorule::ERROR_LOGOUT_URL_FORMAT_NOT_MATCH));
        addRule(ssokey::SUPPORT_ENTITY_ID, true, BOOL);
        addRule(ssokey::ENTITY_ID, false, NON_EMPTY_STRING);
    }
};

} // namespace

SamlDirectoryValidator::SamlDirectoryValidator(ServiceRegistry* registry)
    : SsoDirectoryValidator(CONST_DIR_TYPE_SAML, registry, auth::saml::ValidateMid)
{
    addRule(ssokey::VERSION, true, NON_EMPTY_STRING & ssorule::version(SAML_VERSION_2));
    addRule(ssokey::IDP, true, ssorule::nested<SamlIdpValidator>());
    addRule(ssokey::SP, true, NON_EMPTY_JSON_OBJECT & ssorule::nested<SamlSpValidator>());
    addRule(ssokey::USER_IDENTIFIED_BY, true, NON_EMPTY_STRING);
    // Unlike the nested validators above, the role's validator is built with the service registry.
    addRoleRule(QSharedPointer<SsoMatchValidator>::create(registry));
}

} // namespace tesk::rest
