/*
 * Splits each rule's single "cert" value into a flag, a name and a validity of 24 hours, then
 * drops the old key.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"
#include "rest/rulekeys.h"
#include "rest/rule.h"

namespace tesk::core {

namespace upgrade2to3 {
namespace {
const QString CERT_KEY = QStringLiteral("cert");
constexpr int CERT_VALIDITY_HOURS = 24;
} // namespace
} // namespace upgrade2to3

QVariantMap CoreSchemaConfigUpgrader2to3::upgrade(QVariantMap values)
{
    return upgraderhelper::rewriteEachItem(std::move(values), RULE_LIST_PATH, [](QVariantMap& rule) {
        // A rule without the key counts as having no certificate, so its flag becomes false; any
        // other name makes it true.
        const QString cert = rule.value(upgrade2to3::CERT_KEY, rest::NO_CERTIFICATE_NAME).toString();
        rule.insert(rest::rulekey::ALLOW_CERT, cert != rest::NO_CERTIFICATE_NAME);
        rule.insert(rest::rulekey::CERT, cert);
        rule.insert(rest::rulekey::CERT_VALIDITY, upgrade2to3::CERT_VALIDITY_HOURS);
        rule.remove(upgrade2to3::CERT_KEY);
    });
}

} // namespace tesk::core
