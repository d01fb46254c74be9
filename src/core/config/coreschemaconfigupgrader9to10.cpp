#include "core/config/coreschemaconfigupgradesteps.h"

#include "common/foundation/util/jsonutils.h"
#include "core/config/upgraderhelper.h"
#include "schemaconfig/schemaconfigconstants.h"

namespace tesk::core {

namespace upgrade9to10 {
namespace {

const QString SWITCH_KEY = QStringLiteral("ds.filescan");
const QString BLOCK_LIST_TOGGLE = QStringLiteral("ds.filescan.blacklist");

using Toggles = QMap<QString, bool>;

// A JSON key or string that starts with "ds." or "&ds." starts with
// "ds.filescan." or "&ds.filescan." afterwards.
QVariantMap renamed(const QVariantMap& values)
{
    QString json = mapToJson(values);
    json.replace(QStringLiteral("\"ds."), QStringLiteral("\"ds.filescan."));
    json.replace(QStringLiteral("\"&ds."), QStringLiteral("\"&ds.filescan."));
    return jsonToMap(json);
}

// Booleans only: a text "true" switches nothing.
Toggles togglesOf(const QVariantMap& options)
{
    Toggles toggles;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QString& key = it.key();
        const bool candidate = key.contains(QStringLiteral("ds."))
                               && (key.contains(QStringLiteral("group.convert"))
                                   || key.contains(QStringLiteral("group.compress")) || key == BLOCK_LIST_TOGGLE);
        if (candidate && it.value().typeId() == QMetaType::Bool)
            toggles.insert(key, it.value().toBool());
    }
    return toggles;
}

bool anyOn(const Toggles& toggles)
{
    for (const bool on : toggles) {
        if (on)
            return true;
    }
    return false;
}

} // namespace
} // namespace upgrade9to10

QVariantMap CoreSchemaConfigUpgrader9to10::upgrade(QVariantMap values)
{
    using namespace upgrade9to10;
    using schemaconfig::ID_KEY;
    using schemaconfig::OPTION_VALUES_KEY;
    values = renamed(values);

    QMap<quint32, Toggles> workflowToggles;
    QMap<quint32, bool> workflowSwitches;
    values = upgraderhelper::rewriteEachItem(std::move(values), WORKFLOW_LIST_PATH, [&](QVariantMap& workflow) {
        QVariantMap options = upgraderhelper::optionValuesOf(workflow);
        const quint32 id = workflow.value(ID_KEY).toUInt();
        const Toggles toggles = togglesOf(options);
        workflowToggles.insert(id, toggles);
        workflowSwitches.insert(id, anyOn(toggles));
        options.insert(SWITCH_KEY, anyOn(toggles));
        workflow.insert(OPTION_VALUES_KEY, options);
    });

    // A rule's own switch only where it differs from its workflow's.
    QVariantList rules = upgraderhelper::itemsOf(values, RULE_LIST_PATH);
    for (QVariant& item : rules) {
        QVariantMap rule = item.toMap();
        QVariantMap options = upgraderhelper::optionValuesOf(rule);
        const quint32 workflowId = rule.value(schemaconfig::WORKFLOW_ID_KEY).toUInt();
        Toggles effective = togglesOf(options);
        const Toggles inherited = workflowToggles.value(workflowId);
        for (auto it = inherited.cbegin(); it != inherited.cend(); ++it) {
            if (!effective.contains(it.key()))
                effective.insert(it.key(), it.value());
        }
        const bool ruleSwitch = anyOn(effective);
        if (ruleSwitch == workflowSwitches.value(workflowId, false))
            continue;
        options.insert(SWITCH_KEY, ruleSwitch);
        rule.insert(OPTION_VALUES_KEY, options);
        item = rule;
    }
    upgraderhelper::storeItems(values, RULE_LIST_PATH, rules);
    return values;
}

} // namespace tesk::core
