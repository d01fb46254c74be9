#include "rest/auditlogvalidator.h"
#include "rest/certmanagernonshared.h"
#include "rest/intropagevalidator.h"
#include "rest/lockoutparametersvalidator.h"
#include "rest/sessioncookievalidator.h"
#include "rest/sslvalidator.h"
#include "rest/welcomewizardvalidator.h"

#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::ConfigDb;

namespace {

struct Case
{
    const char* value; // JSON object text, as a REST body brings it
    QString error;     // empty: accepted
};

QVariantMap parsed(const char* json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(document.isObject()) << json;
    return document.toVariant().toMap();
}

void expectAnswers(ConfigDb::Validator& validator, const QList<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(validator.validate(parsed(c.value)), c.error) << c.value;
}

const QString INVALID = QStringLiteral("INVALID_PARAMETERS");

TEST(SettingValidatorsTest, WelcomeWizardNeedsABooleanFinished)
{
    tesk::rest::WelcomeWizardValidator validator;
    expectAnswers(validator, {
                                 {R"({"finished": false})", {}},
                                 {R"({"finished": true, "extra": 1})", {}},
                                 {R"({"finished": "TRUE"})", {}},
                                 {R"({"finished": 0})", {}},
                                 {R"({})", INVALID},
                                 {R"({"finished": null})", INVALID},
                                 {R"({"finished": "soon"})", INVALID},
                                 {R"({"finished": {"a": 1}})", INVALID},
                                 {R"({"finished": [true]})", INVALID},
                             });
}

TEST(SettingValidatorsTest, IntroPageNeedsFinishedAndAWholeVersion)
{
    tesk::rest::IntroPageValidator validator;
    expectAnswers(validator, {
                                 {R"({"finished": false, "version": 2})", {}},
                                 {R"({"finished": true, "version": "3"})", {}},
                                 {R"({"version": 2})", INVALID},
                                 {R"({"finished": "maybe", "version": 2})", INVALID},
                                 {R"({"finished": true})", QStringLiteral("INVALID_PARAMETERS: version")},
                                 {R"({"finished": true, "version": 2.5})", QStringLiteral("INVALID_PARAMETERS: version")},
                                 {R"({"finished": true, "version": "two"})", QStringLiteral("INVALID_PARAMETERS: version")},
                                 {R"({"finished": true, "version": true})", QStringLiteral("INVALID_PARAMETERS: version")},
                             });
}

TEST(SettingValidatorsTest, AuditLogRangeIsAWholeNumberOfHoursNotBelowZero)
{
    tesk::rest::AuditLogValidator validator;
    expectAnswers(validator, {
                                 {R"({"cleanuprange": 672})", {}},
                                 {R"({"cleanuprange": 0})", {}},
                                 {R"({"cleanuprange": "24"})", {}},
                                 {R"({})", QStringLiteral("Missing key: cleanuprange")},
                                 {R"({"cleanuprange": null})", QStringLiteral("Invalid value: cleanuprange")},
                                 {R"({"cleanuprange": 1.5})", QStringLiteral("Invalid value: cleanuprange")},
                                 {R"({"cleanuprange": "a day"})", QStringLiteral("Invalid value: cleanuprange")},
                                 {R"({"cleanuprange": -1})", QStringLiteral("Value cannot be negative: cleanuprange")},
                             });
}

TEST(SettingValidatorsTest, LockoutTakesExactlyItsTwoWholeNumbers)
{
    tesk::rest::LockoutParametersValidator validator;
    expectAnswers(validator, {
                                 {R"({"lockout_timeout": 5, "lockout_attempts": 3})", {}},
                                 {R"({"lockout_timeout": "10", "lockout_attempts": 0})", {}},
                                 {R"({"lockout_timeout": 5})", INVALID},
                                 {R"({})", INVALID},
                                 {R"({"lockout_timeout": 5, "lockout_attempts": 3, "other": 1})",
                                  QStringLiteral("Invalid key: other")},
                                 {R"({"lockout_timeout": "soon", "lockout_attempts": 3})",
                                  QStringLiteral("Invalid value: lockout_timeout")},
                                 {R"({"lockout_timeout": 5, "lockout_attempts": [3]})",
                                  QStringLiteral("Invalid value: lockout_attempts")},
                             });
}

TEST(SettingValidatorsTest, SessionCookieSameSiteIsOneOfThreeExactWords)
{
    tesk::rest::SessionCookieValidator validator;
    expectAnswers(validator, {
                                 {R"({"samesite": "Strict"})", {}},
                                 {R"({"samesite": "Lax"})", {}},
                                 {R"({"samesite": "None"})", {}},
                                 {R"({"samesite": "lax"})", INVALID},
                                 {R"({"samesite": ""})", INVALID},
                                 {R"({"samesite": 1})", INVALID},
                                 {R"({})", INVALID},
                             });
}

TEST(SettingValidatorsTest, SslNeedsALoadedCertificateOnlyWhileEnabled)
{
    tesk::rest::CertManagerNonShared manager;
    manager.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")},
                                     {QStringLiteral("cert"), QStringLiteral("/nowhere/web.pem")},
                                     {QStringLiteral("key"), QStringLiteral("/nowhere/web.key")}}});
    tesk::rest::SslValidator validator(&manager);
    expectAnswers(validator, {
                                 {R"({"enabled": true, "cert": "web"})", {}},
                                 {R"({"enabled": false, "cert": ""})", {}},
                                 {R"({"enabled": false, "cert": "unknown"})", {}},
                                 {R"({"enabled": "false", "cert": "unknown"})", {}},
                                 {R"({"enabled": true, "cert": "unknown"})", INVALID},
                                 {R"({"enabled": true, "cert": "Web"})", INVALID},
                                 {R"({"enabled": true})", INVALID},
                                 {R"({"cert": "web"})", INVALID},
                                 {R"({"enabled": false, "cert": {"name": "web"}})", INVALID},
                             });
}

} // namespace
