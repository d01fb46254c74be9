#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"
#include "rest/rulekeys.h"

namespace tesk::core {

QVariantMap CoreSchemaConfigUpgrader8to9::upgrade(QVariantMap values)
{
    return upgraderhelper::rewriteEachItem(std::move(values), RULE_LIST_PATH, [](QVariantMap& rule) {
        rule.insert(rest::rulekey::INCLUDE_WEBHOOK_SIGNATURE, false);
        rule.insert(rest::rulekey::WEBHOOK_CERTIFICATE_ID, 0);
    });
}

} // namespace tesk::core
