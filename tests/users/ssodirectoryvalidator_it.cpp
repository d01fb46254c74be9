/*
 * Checks which directory settings the OpenID Connect and SAML validators accept and which text
 * they return for a refusal, where an empty text means acceptance. Most cases take a valid body,
 * change it in one place and compare the text, so each shows one rule or the order between two
 * rules. The first fixture prepares a role store on a database, a registry and a certificate once
 * for its suite, and the tests read these through static members. The second fixture keeps that
 * role store but puts a scripted module in place of the single-sign-on module, to see what the
 * validator sends and how it reads the answer.
 */
#include "users/oidcdirectoryvalidator.h"
#include "users/samldirectoryvalidator.h"

#include "common/extension/authwire.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/testcertificates.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/ssotestbodies.h"

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::OidcDirectoryValidator;
using tesk::rest::SamlDirectoryValidator;
using testsupport::changed;

namespace {

// The role store on the test cluster holds the administrator (1) and
// "operators" (2); the extension manager carries the database module and
// our single-sign-on module.
class SsoDirectoryValidatorIT : public testsupport::DbpgSuite<SsoDirectoryValidatorIT>
{
public:
    static constexpr const char* database = "ssovalidator_it";
    static constexpr const char* instance = "ssovalidator-it";
    static constexpr bool requireCluster = true;

    // Adds the single-sign-on module to the manager, so a body that passes the field rules is
    // judged by the module as well.
    static QList<QString> otherModules() { return {tesk::auth::moduleName()}; }

    // Fills the static members that the tests share. The store needs the manager before anything
    // else, and the feature types are registered before features of such a type are set. Nothing
    // here is done again between the tests of a suite.
    static void startedDbpg()
    {
        store = new tesk::rest::ConfigDb;
        store->init(manager);
        tesk::rest::registerEntityFeatureTypes(*store);
        // Writes the roles that the role checks look up. The cases rely on 1 and 2 being present
        // and on 98 and 99 being absent.
        store->setFeatures({{qMetaTypeId<tesk::rest::RoleFeature*>(),
                             new tesk::rest::RoleFeature(nullptr, testsupport::ssoRoleSetup())}});
        registry.add(store);
        registry.add(manager);
        // Made once and kept as text; saml() puts it into each body, so saml() gives a usable body
        // only after this has run.
        certificate = QString::fromLatin1(testsupport::makeTestPki().authority.certificate.toPem());
    }

protected:
    static void TearDownTestSuite()
    {
        // The store was initialised with the manager, so it goes before the base class takes its
        // own things down. Setting the pointer to null keeps a deleted address from staying in a
        // static member.
        delete store;
        store = nullptr;
        DbpgSuite::TearDownTestSuite();
    }

    static QVariantMap saml() { return testsupport::samlBody(certificate); }

    // Static because the suite-wide set-up and tear-down are static functions and have no test
    // object to store anything in.
    static inline tesk::rest::ConfigDb* store = nullptr;
    static inline tesk::ServiceRegistry registry;
    static inline QString certificate;
};

// One row of a table: a label for the failure message, the body to check and the exact text
// expected back. An empty error means that the body must be accepted.
struct Case
{
    const char* name;
    QVariantMap body;
    QString error;
};

// Takes the common base class, so both kinds of validator run through the same loop. One validator
// serves all rows, which also shows that a refused body leaves nothing behind that changes the
// next result. A failed row is reported by name and the rest still run. A null QString equals an
// empty one, so either counts as acceptance.
void expectCases(const tesk::rest::SsoDirectoryValidator& validator, const QList<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(validator.validateNew(c.body), c.error) << c.name;
}

// Texts that several cases share, kept in one place because the comparison is exact.
const QString LOGIN_FORMAT = QStringLiteral("Login URL format does not match");
// A template without one would put every user of the provider into one account.
const QString PLACEHOLDER = QStringLiteral("Key 'user_identified_by' holds no ${...} placeholder");
const QString LOGOUT_FORMAT = QStringLiteral("Logout URL format does not match");
const QString NO_ROLE = QStringLiteral("User role doesn't exist");

// When a body breaks more than one rule, the text tells which rule runs first. An address that is
// no URL gets "INVALID FORMAT" and not the text about the login format.
TEST_F(SsoDirectoryValidatorIT, OpenIdConnectBodiesGetTheTextOfTheirFirstFault)
{
    const QVariantMap oidc = testsupport::oidcBody();
    // A copy of the valid first rule. Changed and stored at index 1, it leaves rule 0 intact, so
    // the refusal must come from checking the second rule too.
    const QVariantMap mapping = oidc.value("role").toMap().value("details").toList().first().toMap();
    // An empty pair of braces as the new value removes the key, hence "MISSING"; a key that is
    // present but empty gives "EMPTY", one of the wrong type "INVALID" and an unknown one
    // "INTERNAL". Versions are compared exactly: neither "1" nor "1.0 " with a blank at its end
    // passes. The login address needs at least one character after its marker, so ".../oidc/x" is
    // accepted and ".../oidc/" is not.
    const QList<Case> cases = {
        {"valid", oidc, ""},
        {"version 1", changed(oidc, "version", "1"), "Unsupported version"},
        {"template without a placeholder", changed(oidc, "user_identified_by", "email"), PLACEHOLDER},
        {"template with an empty placeholder", changed(oidc, "user_identified_by", "${}"), PLACEHOLDER},
        {"version with a blank", changed(oidc, "version", "1.0 "), "Unsupported version"},
        {"empty version", changed(oidc, "version", ""), "EMPTY"},
        {"no version", changed(oidc, "version", {}), "MISSING"},
        {"unknown key", changed(oidc, "extra", 1), "INTERNAL"},
        {"type of SAML", changed(oidc, "type", "Security Assertion Markup Language (SAML)"), "INVALID"},
        {"sp without client_secret", changed(oidc, "sp/client_secret", {}), "MISSING"},
        {"sp with a SAML flag", changed(oidc, "sp/support_private_key", false), "INTERNAL"},
        {"login_url with one character after", changed(oidc, "sp/login_url", "https://core.example/ssologin/oidc/x"), ""},
        {"login_url ending in the marker", changed(oidc, "sp/login_url", "https://core.example/ssologin/oidc/"),
         LOGIN_FORMAT},
        {"login_url of SAML", changed(oidc, "sp/login_url", "https://core.example/ssologin/saml/corp"), LOGIN_FORMAT},
        // The URL rule runs first.
        {"login_url that is no URL", changed(oidc, "sp/login_url", "ssologin/oidc/corp"), "INVALID FORMAT"},
        {"logout_url of OpenID Connect",
         changed(changed(oidc, "sp/logout_url", "https://core.example/ssologout/oidc/corp"), "sp/support_logout_url",
                 true),
         ""},
        {"logout_url without the marker", changed(oidc, "sp/logout_url", "https://core.example/logout/corp"),
         LOGOUT_FORMAT},
        {"logout supported without logout_url", changed(oidc, "sp/support_logout_url", true),
         "Key 'logout_url' not found"},
        // The field rules let it pass; our module needs the issuer.
        {"idp without issuer", changed(oidc, "idp/issuer", {}), "The identity provider setting \"issuer\" is missing"},
        {"idp with end_session_endpoint",
         changed(oidc, "idp/end_session_endpoint", "https://idp.example/logout"), ""},
        {"idp without token_endpoint", changed(oidc, "idp/token_endpoint", {}), "MISSING"},
        {"empty claims_supported", changed(oidc, "idp/claims_supported", QVariantList()), "EMPTY"},
        {"idp as a text", changed(oidc, "idp", "https://idp.example"), "EMPTY"},
        {"key not claimed", changed(oidc, "role/details/0/key", "Groups"), "Unsupported matching key"},
        // The claims come from this body's provider, not from an earlier one.
        {"claim missing from this idp", changed(oidc, "idp/claims_supported", QVariantList{"email"}),
         "Unsupported matching key"},
        {"scope not supported", changed(oidc, "role/details/0/scope", "email"), "Unsupported matching scope"},
        {"no scope", changed(oidc, "role/details/0/scope", {}), "MISSING"},
        {"empty key", changed(oidc, "role/details/0/key", ""), "EMPTY"},
        {"second mapping rule bad", changed(oidc, "role/details/1", changed(mapping, "scope", "profile ")),
         "Unsupported matching scope"},
        // Our module accepts only https endpoints beyond the loopback host.
        {"module refuses plain http", changed(oidc, "idp/authorization_endpoint", "http://idp.example/authorize"),
         "The identity provider setting \"authorization_endpoint\" must be an https URL; plain http is accepted "
         "only for a loopback host"},
    };
    // The validator is a temporary that lives until the end of this statement, long enough for the
    // reference that the function holds.
    expectCases(OidcDirectoryValidator(&registry), cases);
}

TEST_F(SsoDirectoryValidatorIT, SamlBodiesGetTheTextOfTheirFirstFault)
{
    const QVariantMap body = saml();
    // Flags may come as text in any of the cases tried here: "TRUE" switches the entity id on and
    // so makes it required, "False" switches it off, and "yes" is no flag at all. With "False" the
    // field rules are content, and it is the module that then asks for the id. The version must be
    // a text, so the number 2.0 is "INVALID" although its value looks right. An "idp" given as a
    // text is "MISSING" here, while the OpenID Connect validator calls it "EMPTY".
    const QList<Case> cases = {
        {"valid", body, ""},
        {"version 2", changed(body, "version", "2"), "Unsupported version"},
        {"version with a blank", changed(body, "version", "2.0 "), "Unsupported version"},
        {"version as a number", changed(body, "version", 2.0), "INVALID"},
        {"empty version", changed(body, "version", ""), "EMPTY"},
        {"login_url without the marker", changed(body, "sp/login_url", "https://core.example/sso/corp"), LOGIN_FORMAT},
        {"login_url of OpenID Connect", changed(body, "sp/login_url", "https://core.example/ssologin/oidc/corp"),
         LOGIN_FORMAT},
        {"login_url that is no URL", changed(body, "sp/login_url", "core.example"), "INVALID FORMAT"},
        // A present key is checked whatever its flag says.
        {"bad logout_url while unsupported", changed(body, "sp/logout_url", "https://core.example/ssologout/x"),
         LOGOUT_FORMAT},
        {"logout_url that is no URL", changed(body, "sp/logout_url", "logout"), "INVALID FORMAT"},
        {"sp without support_entity_id", changed(body, "sp/support_entity_id", {}), "MISSING"},
        {"support_entity_id as text", changed(changed(body, "sp/entity_id", {}), "sp/support_entity_id", "TRUE"),
         "Key 'entity_id' not found"},
        // Assertions must name the client's entity id as their audience.
        {"support_entity_id false as text", changed(body, "sp/support_entity_id", "False"),
         "The service provider setting \"entity_id\" is missing"},
        {"template without a placeholder", changed(body, "user_identified_by", "nameid"), PLACEHOLDER},
        {"support_entity_id yes", changed(body, "sp/support_entity_id", "yes"), "INVALID FORMAT"},
        {"empty sp", changed(body, "sp", QVariantMap()), "EMPTY"},
        {"sp with an unknown key", changed(body, "sp/client_id", "x"), "INTERNAL"},
        {"empty valid_until", changed(body, "idp/valid_until", ""), ""},
        {"valid_until as a number", changed(body, "idp/valid_until", 5), "INVALID"},
        {"logout_method with post only", changed(body, "idp/logout_method", QVariantMap{{"post", "https://idp.example/slo"}}),
         "MISSING"},
        {"redirect that is no URL", changed(body, "idp/login_method/redirect", "idp.example"), "INVALID FORMAT"},
        {"idp as a text", changed(body, "idp", "idp"), "MISSING"},
        {"module refuses the certificate", changed(body, "idp/x509_cert", "MIIB"),
         "The identity provider setting \"x509_cert\" is not a certificate"},
        // A key whose flag is off never reaches the module.
        {"unused private key", changed(body, "sp/private_key", "not a key"), ""},
        {"used private key", changed(changed(body, "sp/private_key", "not a key"), "sp/support_private_key", true),
         "The service provider setting \"private_key\" is not a private key"},
    };
    // The registry holds the single-sign-on module as well as the role store. The refusals about
    // the certificate and the private key are worded by that module and appear only once the field
    // rules have passed.
    expectCases(SamlDirectoryValidator(&registry), cases);
}

// These cases leave the service and identity provider settings valid, so that only the role part
// can decide the result.
TEST_F(SsoDirectoryValidatorIT, RoleSettingsAreCheckedAgainstTheRolesThatExist)
{
    const QVariantMap body = saml();
    // The same body with a mapping in place of its default role; the later half of the table
    // starts from it.
    const QVariantMap mapping = changed(body, "role", testsupport::mappingRole({1}));
    // The first value of the first rule. The last case stores a changed copy of it as a second
    // value, to show that checking does not stop after a good one.
    const QVariantMap value = mapping.value("role").toMap().value("details").toList().first().toMap()
                                  .value("values").toList().first().toMap();
    // 65536 + 1 is 65537, whose low 16 bits are 1, the id of an existing role. An id cut down to
    // 16 bits would therefore pass, and the expected refusal rules that out. The text "2" is
    // accepted as a number, but "admin" is not. For the role ids {1, 99} one existing role is not
    // enough. The condition "([" passes, so a condition is not tested here for being a valid
    // expression. An option in the wrong case is named only when details are present; without them
    // the answer is "MISSING".
    const QList<Case> cases = {
        {"default role", body, ""},
        {"default as text", changed(body, "role/details/default", "2"), ""},
        {"default of no role", changed(body, "role/details/default", 99), NO_ROLE},
        {"default beyond 16 bits", changed(body, "role/details/default", 65536 + 1), NO_ROLE},
        {"default not a number", changed(body, "role/details/default", "admin"), "INVALID FORMAT"},
        {"option in other case", changed(body, "role/option", "Default role"), "Invalid role option"},
        {"option in other case without details", changed(changed(body, "role/option", "Default role"), "role/details", {}),
         "MISSING"},
        {"no details", changed(body, "role/details", {}), "MISSING"},
        {"no option", changed(body, "role/option", {}), "MISSING"},
        {"option as a number", changed(body, "role/option", 1), "INVALID"},
        {"empty option", changed(body, "role/option", ""), "EMPTY"},
        {"default with an empty list", changed(body, "role/details", QVariantList()), "Invalid role details"},
        {"default with an empty object", changed(body, "role/details", QVariantMap()), "Invalid role details"},
        {"role as a text", changed(body, "role", "default role"), "MISSING"},
        {"role as a number", changed(body, "role", 2), "MISSING"},
        {"extra key beside option", changed(body, "role/extra", 1), "INTERNAL"},
        {"extra key in the default object", changed(body, "role/details/extra", 1), "INTERNAL"},
        {"mapping", mapping, ""},
        {"mapping with an object", changed(mapping, "role/details", QVariantMap{{"key", "groups"}}),
         "Invalid role details"},
        {"mapping with a text rule", changed(mapping, "role/details/0", "groups"), "Invalid format"},
        {"extra key in a rule", changed(mapping, "role/details/0/extra", 1), "INTERNAL"},
        {"empty values", changed(mapping, "role/details/0/values", QVariantList()), "EMPTY"},
        {"a text value", changed(mapping, "role/details/0/values/0", "admins"), "Invalid format"},
        {"extra key in a value", changed(mapping, "role/details/0/values/0/extra", 1), "INTERNAL"},
        {"match type in other case", changed(mapping, "role/details/0/values/0/type", "Regex"), "Invalid matching type"},
        {"program", changed(mapping, "role/details/0/values/0/type", "program"), ""},
        {"condition that is no expression", changed(mapping, "role/details/0/values/0/condition", "(["), ""},
        {"empty condition", changed(mapping, "role/details/0/values/0/condition", ""), "EMPTY"},
        {"role id as letters", changed(mapping, "role/details/0/values/0/role_ids", QVariantList{"abc"}),
         "INVALID FORMAT"},
        {"role id of no role", changed(mapping, "role/details/0/values/0/role_ids", QVariantList{1, 99}), NO_ROLE},
        {"empty role ids", changed(mapping, "role/details/0/values/0/role_ids", QVariantList()), "EMPTY"},
        {"second value bad", changed(mapping, "role/details/0/values/1", changed(value, "role_ids", QVariantList{98})),
         NO_ROLE},
    };
    expectCases(SamlDirectoryValidator(&registry), cases);
}

// A modification has to bring the complete body. Sending just the field that changes, such as
// {"enabled": true}, is refused with "MISSING", so a caller must merge its change into the stored
// settings first.
TEST_F(SsoDirectoryValidatorIT, AChangeIsCheckedLikeANewDirectory)
{
    const OidcDirectoryValidator validator(&registry);
    EXPECT_EQ(validator.validateModification(testsupport::oidcBody()), QString());
    EXPECT_EQ(validator.validateModification(changed(testsupport::oidcBody(), "version", {})), QStringLiteral("MISSING"));
    EXPECT_EQ(validator.validateModification({{"enabled", true}}), QStringLiteral("MISSING"));
}

TEST_F(SsoDirectoryValidatorIT, WithoutModuleOrRoleStoreTheValidatorsRefuse)
{
    // The manager throws "Extension 'auth' not found".
    tesk::Extension::ExtensionManager empty(QList<QString>{}, QStringLiteral(QUILLON_MODULE_DIR));
    // Holds the role store but a manager without modules. The role check can succeed, so the
    // refusal comes from the failed call, and the exception has been turned into a returned text.
    tesk::ServiceRegistry noModule;
    noModule.add(store);
    noModule.add(&empty);
    EXPECT_EQ(OidcDirectoryValidator(&noModule).validateNew(testsupport::oidcBody()),
              QStringLiteral("Extension invoke failed"));
    EXPECT_EQ(SamlDirectoryValidator(&noModule).validateNew(saml()), QStringLiteral("Extension invoke failed"));

    // The other way round: the module is there but no role store. No role can be found then, so
    // the body is refused as if its role did not exist.
    tesk::ServiceRegistry noRoles;
    noRoles.add(manager);
    EXPECT_EQ(SamlDirectoryValidator(&noRoles).validateNew(saml()), NO_ROLE);
    // A null registry is allowed and ends in the same refusal as a registry without a role store.
    EXPECT_EQ(SamlDirectoryValidator(nullptr).validateNew(saml()), NO_ROLE);
}

// A scripted module named "auth" stands in for ours: it answers as told and
// reports what it received.
class ScriptedAuthIT : public SsoDirectoryValidatorIT
{
protected:
    // Runs for each test, so a scripted answer does not carry over into the next one. The role
    // store is the one of the suite, which lets the role rules pass and leaves the decision to the
    // scripted module.
    void SetUp() override
    {
        scripted.init({});
        registryOfScripted.add(store);
        registryOfScripted.add(&scripted);
    }
    void TearDown() override { scripted.deinit(); }

    // Every message without a "command" gets this answer.
    void answerWith(const QVariantMap& answer)
    {
        QVariantMap ignored;
        // The answer is handed over as a message through the manager, the same way the validator
        // reaches the module. What comes back from this call is of no interest.
        scripted.invoke(tesk::auth::message(9000, {{"command", ""}, {"answer", answer}}), ignored);
    }
    QVariantMap lastInput()
    {
        QVariantMap answer;
        scripted.invoke(tesk::auth::message(9001, {}), answer);
        // A level that is absent turns into an empty map on the way down, so a message that was
        // not recorded shows up as a failed comparison and not as a crash.
        return answer.value("output").toMap().value("last").toMap().value("input").toMap();
    }

    // Loads a module under the same name as the single-sign-on module but from another directory,
    // so the validator's call finds it without any change. It is declared before the registry that
    // refers to it and so outlives it.
    tesk::Extension::ExtensionManager scripted{QList<QString>{tesk::auth::moduleName()},
                                               QStringLiteral(SCRIPTED_AUTH_DIR)};
    tesk::ServiceRegistry registryOfScripted;
};

TEST_F(ScriptedAuthIT, TheModuleReceivesTheSettingsInUseAndItsAnswerDecides)
{
    const OidcDirectoryValidator validator(&registryOfScripted);
    // The body has a logout address while its support flag is still false, which is the state that
    // the first half of the test needs.
    const QVariantMap body = changed(testsupport::oidcBody(), "sp/logout_url", "https://core.example/ssologout/oidc/c");

    answerWith({{"rc", 0}});
    ASSERT_EQ(validator.validateNew(body), QString());
    // Read before the next validation, because the module reports the last message it received.
    const QVariantMap sent = lastInput();
    EXPECT_EQ(sent.value("idp"), body.value("idp"));
    // Builds the expected map by removing the one key whose flag is off. Comparing whole maps
    // shows that the other service provider settings arrive unchanged.
    QVariantMap withoutLogout = body.value("sp").toMap();
    withoutLogout.remove("logout_url");
    EXPECT_EQ(sent.value("sp"), withoutLogout) << "support_logout_url is false";

    // The same body with the flag switched on: now the address has to reach the module.
    ASSERT_EQ(validator.validateNew(changed(body, "sp/support_logout_url", true)), QString());
    EXPECT_EQ(lastInput().value("sp").toMap().value("logout_url"), body.value("sp").toMap().value("logout_url"));

    // A negative code refuses, with the module's own error text if there is one and a general text
    // otherwise. The positive code 3 and an answer without any code both count as acceptance.
    const QList<std::pair<QVariantMap, QString>> answers = {
        {{{"rc", -1}, {"error", "Unknown provider"}}, "Unknown provider"},
        {{{"rc", -1}}, "Extension invoke failed"},
        {{{"rc", 3}}, ""},
        {{{"output", QVariantMap()}}, ""},
    };
    for (const auto& [answer, expected] : answers) {
        // The answer must be set before validating, since it would otherwise be the one of the row
        // before.
        answerWith(answer);
        EXPECT_EQ(validator.validateNew(body), expected) << testing::PrintToString(answer);
    }
}

} // namespace
