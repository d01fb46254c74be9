// The DLP side of the scan-preference conversion block.

#include "core/engines/handlescanprefblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/secretmask.h"
#include "core/config/coreschema.h"
#include "core/engines/handlescanpref_p.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <optional>

namespace tesk::core {

namespace handlescanpref::dlp {

using namespace tesk::schemaconfig;

// Gathers the DLP engine's preferences from the stored workflow templates and rules, has the
// engine convert them, and folds the answer into one in-memory document that is then saved. Both
// lists are collected before the first request, but the templates are converted and saved before
// the rules, because a rule's answer is compared with its template as the schema configuration
// holds it. coreOnlyFields() decides, on the way out and on the way back, which prefixed options
// the engine does not own, so both directions have to use the same list. A Mismatch reply takes
// another path: the old preferences are deleted instead of converted.
const QString CERTAINTY_THRESHOLD = QStringLiteral("certainty_threshold");
const QString WATERMARK_TEXT = QStringLiteral("watermark.text");
const QString REGEX_LIST = QStringLiteral("scan.regex.regexlist");
const QString REGEX_NAME = QStringLiteral("name");
const QString GENERATED_REGEX_NAME = QStringLiteral("regex_%1");
// From this interface version on the engine keeps the certainty threshold.
constexpr int CERTAINTY_THRESHOLD_INTERFACE = 13;

// The engine preferences of the option values (core-only fields left out)
// into target, replacing entries of the same name.
void collect(const QVariantMap& optionValues, const QStringList& coreOnly, QVariantMap& target)
{
    // Since insert() replaces, the order of calls into one target sets the precedence: the map
    // collected last wins.
    for (auto option = optionValues.cbegin(); option != optionValues.cend(); ++option) {
        if (!option.key().startsWith(DLP_PREFIX))
            continue;
        // The core-only list holds bare names, so the prefix has to be cut off before the lookup;
        // the engine is sent bare names too.
        const QString name = option.key().mid(DLP_PREFIX.size());
        if (!coreOnly.contains(name))
            target.insert(name, option.value());
    }
}

// The list's entries with a generated name for each empty one; nullopt
// when none was empty.
std::optional<QVariantList> namedRegexList(const QVariant& value)
{
    QVariantList entries;
    int generated = 0;
    for (const QVariant& entry : value.toList()) {
        QVariantMap map = entry.toMap();
        const auto name = map.constFind(REGEX_NAME);
        // An entry without a name member stays as it is; one whose name is present but empty is
        // numbered. The counter moves only for those: the names "", "a", "" become "regex_1", "a",
        // "regex_2".
        if (name != map.cend() && name->toString().isEmpty())
            map.insert(REGEX_NAME, GENERATED_REGEX_NAME.arg(++generated));
        entries.append(map);
    }
    // Returning nothing lets the caller keep the engine's value exactly as received instead of a
    // rebuilt copy.
    if (generated == 0)
        return std::nullopt;
    return entries;
}

// The item's option values without its engine preferences.
QVariantMap withoutEnginePreferences(const QVariantMap& item, const QStringList& coreOnly)
{
    // Works on a copy, so the item itself changes only when the caller puts the result back.
    QVariantMap options = item.value(OPTION_VALUES_KEY).toMap();
    for (auto option = options.begin(); option != options.end();) {
        // Core-only options stay because they were not sent, so the answer cannot bring them back.
        // erase() returns the next position, which is why the iterator advances only in the other
        // branch.
        if (option.key().startsWith(DLP_PREFIX) && !coreOnly.contains(option.key().mid(DLP_PREFIX.size())))
            option = options.erase(option);
        else
            ++option;
    }
    return options;
}

} // namespace handlescanpref::dlp

QStringList HandleScanPrefBlock::coreOnlyFields() const
{
    using namespace handlescanpref;
    // A copy, so that removing a field leaves the shared constant alone. With interface version 12
    // the threshold remains a core field and is neither sent nor stripped; with 13 it travels to
    // the engine and is replaced by its answer.
    QStringList fields = DLP_CUSTOM_FIELDS_ON_CORE;
    if (engineInterfaceVersion >= dlp::CERTAINTY_THRESHOLD_INTERFACE)
        fields.removeAll(dlp::CERTAINTY_THRESHOLD);
    return fields;
}

bool HandleScanPrefBlock::handleDLPScanPref()
{
    using namespace handlescanpref;
    using namespace handlescanpref::dlp;
    // The store fetched next is dereferenced on the strength of this check, so it has to come
    // first.
    if (!servicesPresent())
        return false;
    auto* store = requiredService<SchemaConfig>(blockName());
    const QStringList coreOnly = coreOnlyFields();
    // One document is carried through both lists. Reading it also keeps the stored text that the
    // later save compares with, so the read must precede any change.
    QVariantMap document = readConfiguration();

    QVariantMap rulePreferences;
    for (const QVariant& rule : itemsOf(document, RULE_LIST_PATH)) {
        const QVariantMap item = rule.toMap();
        const QVariantMap workflow = store->getItem(WORKFLOW_TYPE, item.value(WORKFLOW_ID_KEY).toULongLong());
        QVariantMap preferences;
        // The template's values go in first and the rule's own over them: a template value of 50
        // and a rule value of 80 send 80. A rule with no preferences of its own is still sent when
        // its template has some.
        collect(workflow.value(OPTION_VALUES_KEY).toMap(), coreOnly, preferences);
        collect(item.value(OPTION_VALUES_KEY).toMap(), coreOnly, preferences);
        // The id as text is the key under which the engine's answer is matched to the item again.
        // Items with nothing to convert are not sent.
        if (!preferences.isEmpty())
            rulePreferences.insert(item.value(ID_KEY).toString(), preferences);
    }
    QVariantMap templatePreferences;
    for (const QVariant& workflow : itemsOf(document, WORKFLOW_LIST_PATH)) {
        const QVariantMap item = workflow.toMap();
        QVariantMap preferences;
        collect(item.value(OPTION_VALUES_KEY).toMap(), coreOnly, preferences);
        if (!preferences.isEmpty())
            templatePreferences.insert(item.value(ID_KEY).toString(), preferences);
    }

    const QString failedText = QStringLiteral("Failed to convert scan preferences");
    const QString notReceivedText =
        QStringLiteral("Failed to receive result after sending task to handle scan preferences");
    const QString unchangedText = QStringLiteral("Scan preferences are unchanged");
    if (!templatePreferences.isEmpty()) {
        const RequestMessages messages{{3746, notReceivedText}, {3747, failedText}, {3748, unchangedText},
                                       QStringLiteral("policyWorkflow"), false};
        const Reply reply = requestConversion(tesk::mapToJson(templatePreferences), WORKFLOW_LIST_PATH, messages);
        // An Unchanged reply for the templates ends the whole run with true, without a request for
        // the rules; a Failed one ends it with false.
        if (reply.outcome != Outcome::Converted)
            return reply.outcome == Outcome::Unchanged;
        // The templates must be stored before the rules are handled, since handleDLPResult() reads
        // a rule's template from the store. The save is skipped when the answer could not be
        // applied.
        if (!handleDLPResult(document, reply.result, reply.prefOut, WORKFLOW_LIST_PATH, templatePreferences)
            || !saveDLPConfig(document))
            return false;
    } else {
        enginekernel::logMessage(Log::DEBUG, {3744, QStringLiteral("List of scan preferences is empty. Skip for this policy")},
                                 [this] {
                                     QList<Log::LogParameter> list = engineParameters(engineId);
                                     list.append(Log::createLogParameter(QStringLiteral("policyWorkflow"),
                                                                         WORKFLOW_LIST_PATH));
                                     return list;
                                 });
        // Leaves without any save when both lists are empty; with rule preferences alone, the run
        // goes on below.
        if (rulePreferences.isEmpty()) {
            enginekernel::logMessage(Log::DEBUG, {3765, QStringLiteral("No scan preference needs to be handled. Quit")},
                                     [this] { return engineParameters(engineId); });
            return true;
        }
    }

    // These values were collected before the templates were converted, so what a rule inherits is
    // still in old form here, as the engine expects to receive it.
    if (!rulePreferences.isEmpty()) {
        const RequestMessages messages{{4563, notReceivedText}, {4564, failedText}, {4565, unchangedText},
                                       QStringLiteral("policyRule"), true};
        const Reply reply = requestConversion(tesk::mapToJson(rulePreferences), RULE_LIST_PATH, messages);
        // Converted templates are already stored at this point and stay stored, whichever way the
        // rules' request ends.
        if (reply.outcome != Outcome::Converted)
            return reply.outcome == Outcome::Unchanged;
        if (!handleDLPResult(document, reply.result, reply.prefOut, RULE_LIST_PATH, rulePreferences))
            return false;
    }
    // With converted templates and no rule preferences this stores the same
    // document again, as the conversion always did.
    return saveDLPConfig(document);
}

bool HandleScanPrefBlock::handleDLPResult(QVariantMap& document, int result, const QString& prefOut,
                                          const QString& policyName, const QVariantMap& request)
{
    using namespace handlescanpref;
    using namespace handlescanpref::dlp;
    // The answer text is not looked at in this case, and the cleanup covers the whole list,
    // including items that were not part of the request.
    if (result == tesk::ekm::prefresult::Mismatch) {
        enginekernel::logMessage(
            Log::DEBUG,
            {3750, QStringLiteral("New DLP's schema does not match with old scan preferences. Clean up old scan "
                                  "preferences")},
            [&] {
                QList<Log::LogParameter> list = engineParameters(engineId);
                list.append(Log::createLogParameter(QStringLiteral("policyName"), policyName));
                return list;
            });
        return cleanUpDLPLegacyScanPref(document, policyName);
    }

    // A working copy: the document is touched only by putItems() at the end, so a rejected answer
    // leaves it as it was.
    QVariantList items = itemsOf(document, policyName);
    const std::optional<QMap<QString, QVariantMap>> converted =
        convertedAnswer(prefOut, items, request, policyName);
    if (!converted)
        return false;

    const QStringList coreOnly = coreOnlyFields();
    const bool rules = policyName == RULE_LIST_PATH;
    // Null for the templates, which inherit from nothing; the loop uses that to skip the lookup.
    auto* store = rules ? requiredService<SchemaConfig>(blockName()) : nullptr;
    for (QVariant& entry : items) {
        QVariantMap item = entry.toMap();
        const QString id = item.value(ID_KEY).toString();
        // The old preferences go first, so one that the engine no longer returns disappears
        // instead of lingering beside the converted ones.
        QVariantMap options = withoutEnginePreferences(item, coreOnly);
        // A rule keeps only what differs from its template's converted values.
        const QVariantMap inherited =
            store ? store->getItem(WORKFLOW_TYPE, item.value(WORKFLOW_ID_KEY).toULongLong())
                        .value(OPTION_VALUES_KEY)
                        .toMap()
                  : QVariantMap();
        // An item that was not sent has no entry and gets an empty map, so the loop below adds
        // nothing to it.
        const QVariantMap preferences = converted->value(id);
        for (auto preference = preferences.cbegin(); preference != preferences.cend(); ++preference) {
            QVariant value = preference.value();
            // The old key was stripped above, so skipping an empty text leaves the option absent
            // rather than stored empty.
            if (preference.key() == WATERMARK_TEXT && value.toString().isEmpty())
                continue;
            if (preference.key() == REGEX_LIST) {
                // Naming has to precede the comparison with the template, whose stored list went
                // through the same step. An unnamed first entry is "regex_1" on both sides, so
                // equal lists still compare equal.
                if (std::optional<QVariantList> named = namedRegexList(value))
                    value = *named;
            }
            const QString key = DLP_PREFIX + preference.key();
            const auto inheritedValue = inherited.constFind(key);
            // With 80 in the converted template, an answer of 80 is left out of the rule, which
            // goes on inheriting it, while 60 is stored as the rule's own value.
            if (rules && inheritedValue != inherited.cend() && *inheritedValue == value)
                continue;
            options.insert(key, value);
        }
        enginekernel::logMessage(Log::DEBUG, {3751, QStringLiteral("Option value after handling scan preferences")},
                                 [&] {
                                     QList<Log::LogParameter> list = engineParameters(engineId);
                                     list.append(Log::createLogParameter(QStringLiteral("policyName"), policyName));
                                     list.append(Log::createLogParameter(QStringLiteral("id"), id));
                                     list.append(Log::createLogParameter(QStringLiteral("optionValues"),
                                                                         tesk::maskSecretNames(options).toMap()));
                                     return list;
                                 });
        // toMap() gave a copy, so the changed options have to be put back into the item, and the
        // item into the list.
        item.insert(OPTION_VALUES_KEY, options);
        entry = item;
    }
    putItems(document, policyName, items);
    return true;
}

bool HandleScanPrefBlock::cleanUpDLPLegacyScanPref(QVariantMap& document, const QString& policyName)
{
    using namespace handlescanpref;
    using namespace handlescanpref::dlp;
    QVariantList items = itemsOf(document, policyName);
    for (QVariant& entry : items) {
        QVariantMap item = entry.toMap();
        QVariantMap options = item.value(OPTION_VALUES_KEY).toMap();
        for (auto option = options.begin(); option != options.end();) {
            const QString name = option.key().mid(DLP_PREFIX.size());
            // Preferences outside the listed names survive the cleanup, except an empty watermark
            // text, which is dropped as well.
            const bool older = DLP_V6_SCAN_PREFERENCES.contains(name)
                               || (name == WATERMARK_TEXT && option.value().toString().isEmpty());
            // The name above is cut from any key, prefixed or not, so the prefix test is what
            // keeps an unrelated key with a matching tail from being erased.
            if (option.key().startsWith(DLP_PREFIX) && older)
                option = options.erase(option);
            else
                ++option;
        }
        item.insert(OPTION_VALUES_KEY, options);
        entry = item;
    }
    enginekernel::logMessage(Log::DEBUG, {3752, QStringLiteral("Finish cleaning up old scan preferences of DLP")},
                             [&] {
                                 return QList<Log::LogParameter>{
                                     Log::createLogParameter(QStringLiteral("policyName"), policyName),
                                     Log::createLogParameter(QStringLiteral("items"), tesk::maskSecretNames(items).toList())};
                             });
    // Returning true afterwards lets the caller carry on and save the cleaned list as it would a
    // converted one.
    putItems(document, policyName, items);
    return true;
}

bool HandleScanPrefBlock::saveDLPConfig(const QVariantMap& document)
{
    // A run that converts templates gets here twice. The second save compares with the text the
    // first one stored, not with the text originally read.
    return saveConfiguration(document, {3749, QStringLiteral("Handle scan preferences task successfully")}, Log::DEBUG,
                             {4566, QStringLiteral("Failed to save config while handling Wardex DLP scan preference")});
}

} // namespace tesk::core
