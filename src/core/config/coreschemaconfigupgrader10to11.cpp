/*
 * Rewrites one character class inside the regular expressions stored in the rules' option values.
 * The upgrade walks down from rule to options to expression list, and each level is copied out,
 * changed and put back, since the nested values are held by value.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"
#include "schemaconfig/schemaconfigconstants.h"

namespace tesk::core {

namespace upgrade10to11 {
namespace {

const QString REGEX_LIST_KEY = QStringLiteral("dlp.filescan.scan.regex.regexlist");
const QString REGEX_VALUE_KEY = QStringLiteral("value");
// Both classes list the same characters. The hyphen moves from behind \w, where it could be read
// as the start of a range, to the end, where it can only be a literal.
const QString OLD_BRACKET = QStringLiteral("[\\w-.,]");
const QString NEW_BRACKET = QStringLiteral("[\\w.,-]");

// The expressions of the list rewritten; false when none changed.
bool rewriteExpressions(QVariantList& expressions)
{
    bool changed = false;
    for (QVariant& entry : expressions) {
        QVariantMap expression = entry.toMap();
        if (expression.isEmpty())
            continue;
        QString text = expression.value(REGEX_VALUE_KEY).toString();
        qsizetype at = text.indexOf(OLD_BRACKET);
        // An entry without the old class is left untouched and does not set the flag, so a list
        // with nothing to change is not stored again.
        if (at < 0)
            continue;
        // A replacement never forms a new occurrence, so this ends.
        for (; at >= 0; at = text.indexOf(OLD_BRACKET))
            text.replace(at, OLD_BRACKET.size(), NEW_BRACKET);
        expression.insert(REGEX_VALUE_KEY, text);
        entry = expression;
        changed = true;
    }
    return changed;
}

} // namespace
} // namespace upgrade10to11

QVariantMap CoreSchemaConfigUpgrader10to11::upgrade(QVariantMap values)
{
    using schemaconfig::OPTION_VALUES_KEY;
    // Writes back only what changed, so a map without rules stays as it came.
    QVariantMap entry = upgraderhelper::listEntryOf(values, RULE_LIST_PATH);
    if (upgraderhelper::configOf(values).isEmpty() || entry.isEmpty())
        return values;
    QVariantList rules = entry.value(schemaconfig::ITEMS_KEY).toList();
    bool anyRule = false;
    for (QVariant& item : rules) {
        QVariantMap rule = item.toMap();
        QVariantMap options = upgraderhelper::optionValuesOf(rule);
        if (options.isEmpty())
            continue;
        QVariantList expressions = options.value(upgrade10to11::REGEX_LIST_KEY).toList();
        // A rule that lacks the list gives an empty one here and is skipped, so the key is not
        // added to it.
        if (!upgrade10to11::rewriteExpressions(expressions))
            continue;
        options.insert(upgrade10to11::REGEX_LIST_KEY, expressions);
        rule.insert(OPTION_VALUES_KEY, options);
        item = rule;
        anyRule = true;
    }
    if (anyRule)
        upgraderhelper::storeItems(values, RULE_LIST_PATH, rules);
    return values;
}

} // namespace tesk::core
