// The sanitization side of the scan-preference conversion block.

#include "core/engines/handlescanprefblock.h"

#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/secretmask.h"
#include "core/config/coreschema.h"
#include "core/engines/handlescanpref_p.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <functional>

namespace tesk::core {

namespace handlescanpref::ds {

using namespace tesk::schemaconfig;

// Converts the sanitization engine's preferences by one of two routes, chosen from the engine
// configuration given to the block. An older configuration is sent whole, and its single answer is
// applied to every rule. Otherwise the settings kept in templates and rules are sent as separate
// requests, the templates being converted and saved first. Both routes meet in applyDS(), which
// swaps old-form options for converted ones and lets a rule keep just what differs from its stored
// template, and then in the shared save with its compare.
const QString SCHEMA_VERSION = QStringLiteral("schema-version");
// The policy name the kernel task logs, and the member of an engine-wide
// request and answer.
const QString CONFIG_NAME = QStringLiteral("config");

// The option values' settings in old form, turned into request form, into
// target (replacing entries of the same name).
void collect(const QVariantMap& optionValues, QVariantMap& target)
{
    for (auto option = optionValues.cbegin(); option != optionValues.cend(); ++option) {
        // The key is tested against one prefix but shortened by the length of DS_PREFIX. applyDS()
        // puts DS_PREFIX back in front of the answer's names, so the two cuts have to stay in
        // step.
        if (option.key().startsWith(DS_ENGINE_PREFS_PREFIX))
            target.insert(option.key().mid(DS_PREFIX.size()), option.value());
    }
}

// Each item's settings under its id; items without any are left out.
QVariantMap settingsOf(const QVariantList& items, const std::function<QVariantMap(const QVariantMap&)>& inherited)
{
    QVariantMap settings;
    for (const QVariant& entry : items) {
        const QVariantMap item = entry.toMap();
        QVariantMap own;
        // Inherited settings first, the item's own second, so that the item's own value replaces
        // an inherited one of the same name.
        collect(inherited(item), own);
        collect(item.value(OPTION_VALUES_KEY).toMap(), own);
        if (!own.isEmpty())
            settings.insert(item.value(ID_KEY).toString(), own);
    }
    return settings;
}

// The first template whose id, as text, is the rule's template id.
QVariantMap templateOf(const QVariantList& templates, const QVariantMap& rule)
{
    // Looks in the list it is given, not in the store. Comparing as text makes a numeric 7 match
    // "7"; without a match the rule simply inherits nothing.
    const QString workflowId = rule.value(WORKFLOW_ID_KEY).toString();
    for (const QVariant& entry : templates) {
        const QVariantMap item = entry.toMap();
        if (item.value(ID_KEY).toString() == workflowId)
            return item;
    }
    return {};
}

// How one list takes the engine's answer.
struct Application
{
    QString policyName;
    enginekernel::FrameMessage message;
    QString policyKey;
    bool againstTemplate = false;    // rules keep only what differs from their template
};

// Writes each item's converted preferences, in current form, over its
// old-form keys; logs the result of each.
void applyDS(QVariantList& items, const std::function<QVariantMap(const QVariantMap&)>& convertedFor,
             const Application& how, SchemaConfig* store, const QString& engineId)
{
    for (QVariant& entry : items) {
        QVariantMap item = entry.toMap();
        QVariantMap options = item.value(OPTION_VALUES_KEY).toMap();
        // Old-form keys are erased before the converted ones are inserted; done afterwards, this
        // would also erase a converted key that carries the same prefix.
        for (auto option = options.begin(); option != options.end();) {
            if (option.key().startsWith(DS_ENGINE_PREFS_PREFIX))
                option = options.erase(option);
            else
                ++option;
        }
        // Read from the store, so converted templates must have been saved before rules are
        // applied. Without againstTemplate the store is not used.
        const QVariantMap inherited =
            how.againstTemplate
                ? store->getItem(WORKFLOW_TYPE, item.value(WORKFLOW_ID_KEY).toULongLong()).value(OPTION_VALUES_KEY).toMap()
                : QVariantMap();
        const QVariantMap converted = convertedFor(item);
        for (auto preference = converted.cbegin(); preference != converted.cend(); ++preference) {
            const QString key = DS_PREFIX + preference.key();
            const auto inheritedValue = inherited.constFind(key);
            // A converted value of 3 is dropped from the rule when the stored template also has 3;
            // a value of 5 is written as the rule's own.
            if (how.againstTemplate && inheritedValue != inherited.cend() && *inheritedValue == preference.value())
                continue;
            options.insert(key, preference.value());
        }
        const QString id = item.value(ID_KEY).toString();
        enginekernel::logMessage(Log::DEBUG, how.message, [&] {
            QList<Log::LogParameter> list = engineParameters(engineId);
            list.append(Log::createLogParameter(how.policyKey, how.policyName));
            list.append(Log::createLogParameter(QStringLiteral("id"), id));
            list.append(
                Log::createLogParameter(QStringLiteral("optionValues"), tesk::maskSecretNames(options).toMap()));
            return list;
        });
        // Both maps are copies, so the result has to be written back through the list entry to
        // last.
        item.insert(OPTION_VALUES_KEY, options);
        entry = item;
    }
}

const QString OPTION_VALUE_TEXT = QStringLiteral("Option value after handling scan preferences");
const QString NOTHING_TO_DO_TEXT = QStringLiteral("No scan preference needs to be handled. Quit");
const QString SAVED_TEXT = QStringLiteral("Handle scan preferences task successfully. Update cache and database");
const QString SAVE_FAILED_TEXT = QStringLiteral("Failed to update new DS schema config");

} // namespace handlescanpref::ds

bool HandleScanPrefBlock::handleDSScanPref()
{
    using namespace handlescanpref::ds;
    if (!servicesPresent())
        return false;
    // Without an engine-wide configuration the settings can only come from the templates and
    // rules.
    if (engineConfig.isEmpty())
        return handleDSOldPref();
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(engineConfig.toUtf8(), &parsed);
    // Text that is not JSON is taken as an older configuration and passed on unparsed, as a plain
    // string.
    if (parsed.error != QJsonParseError::NoError)
        return handleDSOldConfig(engineConfig);
    // Valid JSON that is not an object gives an empty map here, hence no version, and ends up on
    // the route through templates and rules.
    const QVariantMap object = document.object().toVariantMap();
    bool number = false;
    // Numeric text converts as well, so 1 and "1" are read alike. A missing or non-numeric version
    // counts as 0.
    double version = object.value(SCHEMA_VERSION).toDouble(&number);
    if (!number)
        version = 0;
    // Versions 0.5 and 1 are converted as an engine-wide configuration; 0, 1.1 and 2 go to the
    // settings kept in templates and rules.
    if (version > 0 && version <= 1)
        return handleDSOldConfig(object);
    return handleDSOldPref();
}

bool HandleScanPrefBlock::handleDSOldPref()
{
    using namespace handlescanpref;
    using namespace handlescanpref::ds;
    auto* store = requiredService<SchemaConfig>(blockName());
    if (!store)
        return false;
    QVariantMap document = readConfiguration();
    QVariantList templates = itemsOf(document, WORKFLOW_LIST_PATH);
    QVariantList rules = itemsOf(document, RULE_LIST_PATH);

    // Must run before the templates are converted: applyDS() erases their old-form keys, and the
    // rules would then lose the inherited settings they send.
    const QVariantMap ruleSettings = settingsOf(rules, [&](const QVariantMap& rule) {
        return templateOf(templates, rule).value(OPTION_VALUES_KEY).toMap();
    });
    const QVariantMap templateSettings = settingsOf(templates, [](const QVariantMap&) { return QVariantMap(); });
    bool rewritten = false;
    // Sends the list's settings and writes the answer into the document;
    // the run's result when it ends there.
    const auto convertList = [&](QVariantList& items, const QVariantMap& settings,
                                 const Application& how) -> std::optional<bool> {
        QString prefOut;
        bool unchanged = false;
        // Doubles as the run's result: unchanged is true when the engine had nothing to change,
        // which ends the run successfully, and false when the request failed.
        if (!sendHandleScanPrefTask(tesk::mapToJson(settings), CONFIG_NAME, prefOut, unchanged))
            return unchanged;
        // The whole answer is checked before applyDS() touches the list, so a rejected one leaves
        // both the list and the document unaltered.
        const auto converted = convertedAnswer(prefOut, items, settings, how.policyName);
        if (!converted)
            return false;
        // An item that was not sent finds no entry under its id and receives an empty map, so
        // nothing is added to its options.
        applyDS(items, [&](const QVariantMap& item) { return converted->value(item.value(ID_KEY).toString()); },
                how, store, engineId);
        putItems(document, how.policyName, items);
        return std::nullopt;
    };

    if (templateSettings.isEmpty()) {
        enginekernel::logMessage(Log::DEBUG, {4380, QStringLiteral("List of scan preferences is empty. Skip for this policy")},
                                 [this] {
                                     QList<Log::LogParameter> list = engineParameters(engineId);
                                     list.append(Log::createLogParameter(QStringLiteral("policyWorkflow"),
                                                                         WORKFLOW_LIST_PATH));
                                     return list;
                                 });
    } else {
        // A value means the run is over, with that result; an empty optional means the list was
        // converted and the run continues.
        if (const std::optional<bool> ended = convertList(
                templates, templateSettings,
                {WORKFLOW_LIST_PATH, {4381, OPTION_VALUE_TEXT}, QStringLiteral("policyWorkflow"), false}))
            return *ended;
        // The save reloads the store, so that the rules compare with the
        // converted templates.
        if (!saveDSConfig(document))
            return false;
        rewritten = true;
    }

    if (!ruleSettings.isEmpty()) {
        // Unlike the templates, rules are compared with the store, which holds the converted
        // templates if there were any. Those remain saved even when this request ends the run.
        if (const std::optional<bool> ended = convertList(
                rules, ruleSettings, {RULE_LIST_PATH, {4567, OPTION_VALUE_TEXT}, QStringLiteral("policyRule"), true}))
            return *ended;
        rewritten = true;
    }

    // Neither list was converted, so the document is still the one read and no save is made.
    if (!rewritten) {
        enginekernel::logMessage(Log::DEBUG, {4382, NOTHING_TO_DO_TEXT}, [this] { return engineParameters(engineId); });
        return true;
    }
    // With converted templates and no rule settings this stores the same
    // document again, as the conversion always did.
    return saveDSConfig(document);
}

bool HandleScanPrefBlock::handleDSOldConfig(const QVariant& oldConfig)
{
    using namespace handlescanpref;
    using namespace handlescanpref::ds;
    auto* store = requiredService<SchemaConfig>(blockName());
    if (!store)
        return false;
    // The configuration travels as a single member, for example {"config": {"schema-version": 1}}
    // for a map, or {"config": "text"} for unparsed text.
    const QVariantMap request{{CONFIG_NAME, oldConfig}};
    QString prefOut;
    bool unchanged = false;
    if (!sendHandleScanPrefTask(tesk::mapToJson(request), CONFIG_NAME, prefOut, unchanged))
        return unchanged;
    // The answer check works per item, so one made-up item with the id "config" lets the
    // engine-wide answer pass through the same code.
    const auto converted =
        convertedAnswer(prefOut, QVariantList{QVariantMap{{ID_KEY, CONFIG_NAME}}}, request, RULE_LIST_PATH);
    if (!converted)
        return false;

    // Read after the kernel has answered, so the save compares with the text as it stood after
    // that wait, not before it.
    QVariantMap document = readConfiguration();
    QVariantList rules = itemsOf(document, RULE_LIST_PATH);
    const QVariantMap preferences = converted->value(CONFIG_NAME);
    // The item is ignored: every rule is given the same preferences, then drops those its own
    // template already holds.
    applyDS(rules, [&](const QVariantMap&) { return preferences; },
            {RULE_LIST_PATH, {4376, OPTION_VALUE_TEXT}, QStringLiteral("policyName"), true}, store, engineId);
    // Without rules the loop above did nothing and there is nothing to store, so the run succeeds
    // without a save.
    if (rules.isEmpty()) {
        enginekernel::logMessage(Log::DEBUG, {4377, NOTHING_TO_DO_TEXT}, [this] { return engineParameters(engineId); });
        return true;
    }
    putItems(document, RULE_LIST_PATH, rules);
    return saveConfiguration(document, {4378, SAVED_TEXT}, Log::ERROR, {4379, SAVE_FAILED_TEXT});
}

bool HandleScanPrefBlock::saveDSConfig(const QVariantMap& document)
{
    using namespace handlescanpref::ds;
    // Called once after the templates and again at the end of a run that converted them; the
    // second call replaces the text the first one stored. A failed save is logged as an error
    // here.
    return saveConfiguration(document, {4383, SAVED_TEXT}, Log::ERROR, {4384, SAVE_FAILED_TEXT});
}

} // namespace tesk::core
