/*
 * Sets "cert" to the no-certificate name in each stored rule, replacing any value already there;
 * the step from 2 to 3 reads this key and removes it.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"
#include "rest/rule.h"

namespace tesk::core {

namespace upgrade1to2 {
namespace {
const QString CERT_KEY = QStringLiteral("cert");
} // namespace
} // namespace upgrade1to2

QVariantMap CoreSchemaConfigUpgrader1to2::upgrade(QVariantMap values)
{
    return upgraderhelper::rewriteEachItem(std::move(values), RULE_LIST_PATH, [](QVariantMap& rule) {
        rule.insert(upgrade1to2::CERT_KEY, rest::NO_CERTIFICATE_NAME);
    });
}

} // namespace tesk::core
