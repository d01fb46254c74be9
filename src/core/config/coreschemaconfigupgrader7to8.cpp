#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <algorithm>

namespace tesk::core {

namespace upgrade7to8 {
namespace {

const QString DLP_KEY = QStringLiteral("dlp.filescan");
const QString DLP_PREFIX = QStringLiteral("dlp.filescan.");
const QString THRESHOLD_KEY = QStringLiteral("dlp.filescan.certainty_threshold");
const QString LOW_THRESHOLD = QStringLiteral("Low");

// The option values with the threshold the rule's DLP settings call for;
// false when they need no change.
bool withThreshold(QVariantMap& options)
{
    const QList<QString> keys = options.keys();
    const bool ownSettings = std::any_of(keys.cbegin(), keys.cend(),
                                         [](const QString& key) { return key.startsWith(DLP_PREFIX); });
    if (options.contains(DLP_KEY) && ownSettings && options.value(DLP_KEY).toBool()) {
        if (options.contains(THRESHOLD_KEY))
            return false;
        options.insert(THRESHOLD_KEY, LOW_THRESHOLD);
        return true;
    }
    return options.remove(THRESHOLD_KEY) > 0;
}

} // namespace
} // namespace upgrade7to8

QVariantMap CoreSchemaConfigUpgrader7to8::upgrade(QVariantMap values)
{
    // Only changed rules are rewritten, in place.
    QVariantList items = upgraderhelper::itemsOf(values, RULE_LIST_PATH);
    for (QVariant& item : items) {
        QVariantMap rule = item.toMap();
        QVariantMap options = upgraderhelper::optionValuesOf(rule);
        if (!upgrade7to8::withThreshold(options))
            continue;
        rule.insert(schemaconfig::OPTION_VALUES_KEY, options);
        item = rule;
    }
    upgraderhelper::storeItems(values, RULE_LIST_PATH, items);
    return values;
}

} // namespace tesk::core
