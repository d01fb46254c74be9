#include "rest/auditlogvalidator.h"
#include "rest/certmanagernonshared.h"
#include "rest/intropagevalidator.h"
#include "rest/lockoutparametersvalidator.h"
#include "rest/passwordsettings.h"
#include "rest/passwordvalidator.h"
#include "rest/sessioncookievalidator.h"
#include "rest/sessionsettings.h"
#include "rest/sessionvalidator.h"
#include "rest/sslvalidator.h"
#include "rest/welcomewizardvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;

namespace {

const QString INVALID = QStringLiteral("INVALID_PARAMETERS");

TEST(SettingValidatorsTest, WelcomeWizardNeedsABooleanFinished)
{
    expectSettingCases(tesk::rest::WELCOME_WIZARD_CONFIG_PATH, std::make_unique<tesk::rest::WelcomeWizardValidator>(),
                       {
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
    expectSettingCases(tesk::rest::FIRST_START_PAGE_CONFIG_PATH, std::make_unique<tesk::rest::IntroPageValidator>(),
                       {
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
    expectSettingCases(QStringLiteral("/admin/config/auditlog"), std::make_unique<tesk::rest::AuditLogValidator>(),
                       {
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
    expectSettingCases(tesk::rest::LOCKOUT_CONFIG_PATH, std::make_unique<tesk::rest::LockoutParametersValidator>(),
                       {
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

// Only the type of a value is tested, not its content, so a text or a
// negative number passes; keys are taken in ascending order.
TEST(SettingValidatorsTest, PasswordPolicyValuesNeedOnlyAConvertibleType)
{
    expectSettingCases(tesk::rest::passwordsetting::PATH, std::make_unique<tesk::rest::PasswordValidator>(),
                       {
                           {R"({})", {}},
                           {R"({"minimum_password_length": 8, "password_complexity": true,
                                "password_history_range": 24})", {}},
                           {R"({"minimum_password_length": "abc"})", {}},
                           {R"({"password_history_range": -3, "password_complexity": "true"})", {}},
                           {R"({"password_complexity": 0})", {}},
                           {R"({"other": [1], "Minimum_password_length": {}})", {}},
                           {R"({"minimum_password_length": [8]})",
                            QStringLiteral("Invalid value: minimum_password_length")},
                           {R"({"password_complexity": {"a": 1}, "minimum_password_length": {"b": 1}})",
                            QStringLiteral("Invalid value: minimum_password_length")},
                           {R"({"password_history_range": [1], "password_complexity": [true]})",
                            QStringLiteral("Invalid value: password_complexity")},
                           {R"({"password_history_range": {}})",
                            QStringLiteral("Invalid value: password_history_range")},
                       });
}

TEST(SettingValidatorsTest, SessionCookieSameSiteIsOneOfThreeExactWordsAndSecureABoolean)
{
    expectSettingCases(tesk::rest::SESSION_COOKIE_CONFIG_PATH, std::make_unique<tesk::rest::SessionCookieValidator>(),
                       {
                           {R"({"samesite": "Strict"})", {}},
                           {R"({"samesite": "Lax", "secure": true})", {}},
                           {R"({"samesite": "Lax", "secure": false})", {}},
                           {R"({"samesite": "Lax", "secure": "true"})", INVALID},
                           {R"({"samesite": "Lax", "secure": 1})", INVALID},
                           {R"({"samesite": "Lax"})", {}},
                           {R"({"samesite": "None"})", {}},
                           {R"({"samesite": "lax"})", INVALID},
                           {R"({"samesite": ""})", INVALID},
                           {R"({"samesite": 1})", INVALID},
                           {R"({})", INVALID},
                       });
}

TEST(SettingValidatorsTest, SessionSettingsNeedTwoFlagsAndTwoWholeNumbers)
{
    expectSettingCases(tesk::rest::sessionsetting::PATH, std::make_unique<tesk::rest::SessionValidator>(),
                       {
                           {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true,
                                "sessionTimeout": 300000, "absoluteSessionTimeout": 0})", {}},
                           {R"({"allowCrossIpSessions": "TRUE", "allowDuplicateSession": 0,
                                "sessionTimeout": "60000", "absoluteSessionTimeout": 5.0})", {}},
                           {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true,
                                "absoluteSessionTimeout": 0})",
                            QStringLiteral("Missing key: sessionTimeout")},
                           {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true,
                                "sessionTimeout": "x", "absoluteSessionTimeout": 0})",
                            QStringLiteral("Invalid value: sessionTimeout")},
                           {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true,
                                "sessionTimeout": 1, "absoluteSessionTimeout": 1.5})",
                            QStringLiteral("Invalid value: absoluteSessionTimeout")},
                           {R"({"allowCrossIpSessions": "yes", "allowDuplicateSession": true,
                                "sessionTimeout": 1, "absoluteSessionTimeout": 0})",
                            QStringLiteral("Invalid value: allowCrossIpSessions")},
                           {R"({"allowDuplicateSession": [true]})",
                            QStringLiteral("Missing key: allowCrossIpSessions")},
                           {R"({"allowCrossIpSessions": true, "allowDuplicateSession": null,
                                "sessionTimeout": 1, "absoluteSessionTimeout": 0})",
                            QStringLiteral("Invalid value: allowDuplicateSession")},
                       });
}

TEST(SettingValidatorsTest, SslNeedsALoadedCertificateOnlyWhileEnabled)
{
    tesk::rest::CertManagerNonShared manager;
    manager.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")},
                                     {QStringLiteral("cert"), QStringLiteral("/nowhere/web.pem")},
                                     {QStringLiteral("key"), QStringLiteral("/nowhere/web.key")}}});
    expectSettingCases(tesk::rest::SSL_CONFIG_PATH, std::make_unique<tesk::rest::SslValidator>(&manager),
                       {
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
