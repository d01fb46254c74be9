/*
 * Decides script conditions by putting variable values in place of their %name% placeholders. An
 * expression is first cut into texts and names; splitPlaceholders() adds two compiled shortcuts
 * that can be reused with other variables. evaluateExpression() goes from cheap to costly: the
 * compiled comparisons, the compiled literal condition, the filled literal text, and last the
 * script engine through the pool. A shortcut that cannot decide returns nullopt and the next way
 * takes over, so an answer it does give must be the one the engine would give. When evaluations
 * are logged the two compiled shortcuts are passed over, since the log record needs the filled
 * texts.
 */
#include "workflow/scriptexpression.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/secretmask.h"
#include "workflow/evaluationinfo.h"
#include "workflow/evaluationpool.h"
#include "workflow/logcategory.h"
#include "workflow/scriptliteral.h"
#include "workflow/sideeffects.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QVarLengthArray>

#include <vector>

namespace tesk::workflow {

namespace {

// The first three kinds are written into the script as literals; a ScriptVariable is written as a
// name and its value is handed over beside the expression.
enum class PlaceholderKind { Bool, Number, Text, ScriptVariable };

// An unset value has no listed type and so becomes a ScriptVariable, as lists and maps do. A null
// QString still has the string type and stays Text.
PlaceholderKind kindOf(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return PlaceholderKind::Bool;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::QChar:
        return PlaceholderKind::Number;
    case QMetaType::QString:
        return PlaceholderKind::Text;
    default:
        return PlaceholderKind::ScriptVariable;
    }
}

// What an unset placeholder stands for in an expression's literal form.
const QString& unsetLiteral()
{
    static const QString text = QStringLiteral("''");
    return text;
}

// The text a placeholder of a literal kind takes in the expression.
QString literalText(PlaceholderKind kind, const QVariant& value)
{
    // Only text is quoted: the number 5 goes in as 5, the text "5" as a string literal, so that
    // "===" in the script still tells them apart. ScriptVariable has no literal and ends in the
    // null string below.
    switch (kind) {
    case PlaceholderKind::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case PlaceholderKind::Number:
        return value.toString();
    case PlaceholderKind::Text:
        return scriptStringLiteral(value.toString());
    case PlaceholderKind::ScriptVariable:
        break;
    }
    return QString();
}

// "%name%" or "%dotted.name%" in a script. Compiled once and shared by every
// run: matching only reads it.
const QRegularExpression& placeholderPattern()
{
    static const QRegularExpression pattern = [] {
        // Group 1 is the whole dotted name. "% b %" with blanks is no placeholder and stays in the
        // text, but in "x%y%z" the middle part is read as the placeholder y.
        QRegularExpression compiled(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
        compiled.optimize();
        return compiled;
    }();
    return pattern;
}

} // namespace

Log::LogParameter workflowIdParameter()
{
    return Log::createLogParameter(QStringLiteral("workflow_id"), currentWorkflowId());
}

namespace {

// Without the tokenized texts, for an expression used once.
SplitExpression cutAtPlaceholders(const QString& expression)
{
    // names, lookups and secret run in parallel, and texts is one longer: texts[i] stands before
    // names[i], the last text after the final placeholder. "%a% == 1" gives the name "a" and the
    // texts "" and " == 1".
    SplitExpression split;
    split.expression = expression;
    qsizetype copiedUpTo = 0;
    for (auto matches = placeholderPattern().globalMatch(expression); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        split.texts.append(expression.mid(copiedUpTo, match.capturedStart() - copiedUpTo));
        split.names.append(match.captured(1));
        split.lookups.append(WorkflowVariables::Name(split.names.constLast()));
        split.secret.append(isSecretName(split.names.constLast()));
        copiedUpTo = match.capturedEnd();
    }
    // Appended even when empty, so that texts.at(i + 1) and texts.constLast() exist for every
    // expression, the empty one included.
    split.texts.append(expression.mid(copiedUpTo));
    return split;
}

} // namespace

// A condition such as "%a% === 'X' || %b% == true && %c% !== 3": each
// placeholder compared with one literal (a text without escapes, true,
// false or a small whole number) by "==", "===", "!=" or "!==", the
// comparisons joined by "&&" and "||" without brackets. A comparison is
// decided where the script's answer needs no conversion between types:
// strict ones always, loose ones between values of one kind; an unset
// placeholder is the empty text. Anything else is left to the general path.
class PlaceholderComparisons
{
public:
    // Null when any part of the expression falls outside the supported form; the caller then
    // simply goes without this shortcut.
    static std::shared_ptr<const PlaceholderComparisons> compile(const SplitExpression& split);

    // The split must be the one the comparisons were compiled from, because comparison i is paired
    // with lookups[i] by position alone. An empty result means undecided, not false.
    std::optional<bool> truth(const SplitExpression& split, const WorkflowVariables& variables) const;

private:
    enum class Kind : quint8 { Text, Boolean, Number };
    struct Comparison
    {
        // Tells which one of text, boolean and number below holds the literal; the other two keep
        // their defaults.
        Kind kind = Kind::Text;
        bool strict = false;
        bool negated = false;
        // Ends a group of "&&": what follows is joined by "||".
        bool endsGroup = false;
        QString text;
        bool boolean = false;
        qint64 number = 0;
    };
    // Along the placeholders.
    std::vector<Comparison> m_comparisons;
};

std::shared_ptr<const PlaceholderComparisons> PlaceholderComparisons::compile(const SplitExpression& split)
{
    // Matches the whole text after a placeholder: operator, literal, optional joiner. A number has
    // at most 15 digits, which keeps it below 2^53 and exact in the script; signs, fractions and
    // leading zeros do not match. Quoted texts with a backslash are refused, so the characters
    // between the quotes are the value itself. "\z" is used because "$" would also accept a line
    // break at the end.
    static const QRegularExpression tail = [] {
        QRegularExpression compiled(QStringLiteral(
            "^[ \\t]*(===|!==|==|!=)[ \\t]*"
            "(true|false|0|[1-9][0-9]{0,14}|'[^'\\\\\\r\\n\\x{2028}\\x{2029}]*'|\"[^\"\\\\\\r\\n\\x{2028}\\x{2029}]*\")"
            "[ \\t]*(&&|\\|\\|)?[ \\t]*\\z"));
        compiled.optimize();
        return compiled;
    }();
    const qsizetype count = split.names.size();
    if (count == 0)
        return nullptr;
    // Only blanks may come before the first placeholder: a "!" or "(" there would change what the
    // comparison means.
    for (const QChar c : split.texts.constFirst()) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return nullptr;
    }
    auto compiled = std::make_shared<PlaceholderComparisons>();
    compiled->m_comparisons.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const QRegularExpressionMatch match = tail.match(split.texts.at(i + 1));
        const bool last = i + 1 == count;
        // A joiner must follow each comparison except the last. This refuses both "%a% == 1 &&",
        // which has one too many, and "%a% == 1 %b% == 2", which lacks one.
        if (!match.hasMatch() || match.hasCaptured(3) == last)
            return nullptr;
        Comparison comparison;
        const QString op = match.captured(1);
        comparison.strict = op.size() == 3;
        comparison.negated = op.startsWith(QLatin1Char('!'));
        // "&&" binds tighter than "||", so a group ends at "||" or at the end of the expression: a
        // && b || c becomes the groups {a, b} and {c}.
        comparison.endsGroup = last || match.captured(3) == QLatin1String("||");
        const QString literal = match.captured(2);
        if (literal == QLatin1String("true") || literal == QLatin1String("false")) {
            comparison.kind = Kind::Boolean;
            comparison.boolean = literal == QLatin1String("true");
        } else if (literal.front().isDigit()) {
            comparison.kind = Kind::Number;
            comparison.number = literal.toLongLong();
        } else {
            comparison.kind = Kind::Text;
            comparison.text = literal.mid(1, literal.size() - 2);
        }
        compiled->m_comparisons.push_back(std::move(comparison));
    }
    return compiled;
}

// group collects the "&&" of the current group, any the "||" of the finished ones. For "%a% ===
// 'X' || %b% == true && %c% !== 3" with a = "Y", b = true and c = 4, the first group is false, the
// second true, and so is the result. There is no early exit: one undecidable comparison makes the
// whole answer nullopt, even after a group that was true.
std::optional<bool> PlaceholderComparisons::truth(const SplitExpression& split,
                                                  const WorkflowVariables& variables) const
{
    // Whole numbers up to this size are the same number in the script.
    constexpr qint64 exactLimit = Q_INT64_C(1) << 53;
    static const QVariant unset;
    bool any = false;
    bool group = true;
    for (size_t i = 0; i < m_comparisons.size(); ++i) {
        const Comparison& comparison = m_comparisons[i];
        const auto found = variables.constFind(split.lookups.at(qsizetype(i)));
        const QVariant& value = found == variables.cend() ? unset : found.value();
        Kind kind;
        bool equal = false;
        switch (value.typeId()) {
        case QMetaType::Bool:
            kind = Kind::Boolean;
            // typeId() has just established the stored type, so the value is read in place without
            // a copy or a conversion.
            equal = comparison.kind == kind && *static_cast<const bool*>(value.constData()) == comparison.boolean;
            break;
        case QMetaType::QString:
            kind = Kind::Text;
            equal = comparison.kind == kind && *static_cast<const QString*>(value.constData()) == comparison.text;
            break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort: {
            const qint64 number = value.toLongLong();
            // Beyond 2^53 neighbouring integers share one script number (9007199254740993 reads as
            // 9007199254740992), so such values are left to the general path.
            if (number > exactLimit || number < -exactLimit)
                return std::nullopt;
            kind = Kind::Number;
            equal = comparison.kind == kind && number == comparison.number;
            break;
        }
        // Kept apart from the signed types because the limit has to be checked while the value is
        // unsigned: above 2^63 - 1 it would turn negative as a qint64.
        case QMetaType::ULongLong: {
            const quint64 number = value.toULongLong();
            if (number > quint64(exactLimit))
                return std::nullopt;
            kind = Kind::Number;
            equal = comparison.kind == kind && qint64(number) == comparison.number;
            break;
        }
        default:
            // Unset, or a value the general path knows better.
            if (!value.isNull())
                return std::nullopt;
            kind = Kind::Text;
            equal = comparison.kind == kind && comparison.text.isEmpty();
            break;
        }
        // Between different kinds a strict operator needs no conversion: equal stays false, so
        // "===" fails and "!==" holds. A loose one, such as the text "5" == 5, would convert in
        // the script and is not decided here.
        if (kind != comparison.kind && !comparison.strict)
            return std::nullopt;
        // Comparing with negated flips the outcome for "!=" and "!==": equal values give true
        // under "==" and false under "!=".
        group = group && equal != comparison.negated;
        if (comparison.endsGroup) {
            any = any || group;
            group = true;
        }
    }
    return any;
}

// Compiling both shortcuts pays off when the result is kept and evaluated repeatedly; the
// overloads taking a plain QString use cutAtPlaceholders() and do without them. Either shortcut
// may be absent.
SplitExpression splitPlaceholders(const QString& expression)
{
    SplitExpression split = cutAtPlaceholders(expression);
    split.literal = compileLiteralCondition(split.texts);
    split.comparisons = PlaceholderComparisons::compile(split);
    return split;
}

FilledExpression fillPlaceholders(const QString& expression, const WorkflowVariables& variables)
{
    return fillPlaceholders(cutAtPlaceholders(expression), variables);
}

namespace {

// As fillPlaceholders(); without forLog the logged forms stay empty, which
// spares a run whose evaluation is not logged the texts it would never use.
FilledExpression fillExpression(const SplitExpression& split, const WorkflowVariables& variables, bool forLog)
{
    // Builds several forms side by side: the expression to run, its masked form for the log, and
    // the literal form, where an unset placeholder is written as ''. For "%a% == %b%" with a = 5
    // and b unset, the expression is "5 == b" with b passed as the empty text, and the literal
    // form is "5 == ''".
    FilledExpression filled;
    QString literalForm;
    bool literalOnly = true;
    // Until a placeholder becomes a script variable the expression is its
    // literal form, so only that one is built.
    bool sameAsLiteral = true;
    for (qsizetype i = 0; i < split.names.size(); ++i) {
        const QString& between = split.texts.at(i);
        if (!sameAsLiteral)
            filled.expression.append(between);
        if (forLog)
            filled.loggedExpression.append(between);
        literalForm.append(between);

        const QString& name = split.names.at(i);
        const QVariant value = variables.value(split.lookups.at(i));
        const bool secret = split.secret.at(i);
        const PlaceholderKind kind = kindOf(value);
        QString text;
        switch (kind) {
        case PlaceholderKind::Bool:
        case PlaceholderKind::Number:
        case PlaceholderKind::Text:
            text = literalText(kind, value);
            break;
        case PlaceholderKind::ScriptVariable: {
            // The two forms part at the first script variable, so the text built so far is copied
            // before a name goes into one and possibly '' into the other.
            if (sameAsLiteral) {
                filled.expression = literalForm;
                sameAsLiteral = false;
            }
            // A dot would read as a property access in the script, so "a.b" is passed under the
            // name "a_b".
            text = QString(name).replace(QLatin1Char('.'), QLatin1Char('_'));
            // An unset value reaches the engine as the empty text, in agreement with the '' of the
            // literal form.
            const QVariant passed = value.isNull() ? QVariant(QString()) : value;
            filled.variables.insert(text, passed);
            if (forLog)
                filled.loggedVariables.insert(text, secret ? QVariant(SECRET_MASK) : maskSecrets(passed));
            filled.expression.append(text);
            if (forLog)
                filled.loggedExpression.append(text);
            if (value.isNull())
                literalForm.append(unsetLiteral());
            else
                literalOnly = false;
            continue;
        }
        }
        if (!sameAsLiteral)
            filled.expression.append(text);
        literalForm.append(text);
        // Collected even without forLog, since evaluateExpression() masks these texts in error
        // messages. An empty one must stay out: replacing the empty string would put the mask
        // around every character.
        if (secret && !value.toString().isEmpty())
            filled.secretTexts.append(value.toString());
        if (!forLog)
            continue;
        if (secret)
            filled.loggedExpression.append(scriptStringLiteral(SECRET_MASK));
        else if (kind == PlaceholderKind::Text)
            filled.loggedExpression.append(scriptStringLiteral(withoutAddressUserInfo(value.toString())));
        else
            filled.loggedExpression.append(text);
    }
    const QString& rest = split.texts.constLast();
    literalForm.append(rest);
    if (sameAsLiteral)
        filled.expression = literalForm;
    else
        filled.expression.append(rest);
    if (forLog)
        filled.loggedExpression.append(rest);
    // Stays unset once a value had to be passed as a variable, which sends evaluateExpression() to
    // the pool.
    if (literalOnly)
        filled.literalForm = std::move(literalForm);
    return filled;
}

// The record of every evaluation.
constexpr quint64 evaluatedLogId = 96;

// Lets evaluateExpression() skip work that only the log record needs. The id and the DEBUG level
// must stay those the record is written with there.
bool evaluationLogged()
{
    Log::Logger* const logger = Log::Logger::getInstance();
    return logger->getLogLevelOfId(evaluatedLogId, Log::DEBUG) >= logger->getLevel();
}

} // namespace

FilledExpression fillPlaceholders(const SplitExpression& split, const WorkflowVariables& variables)
{
    return fillExpression(split, variables, true);
}

// Undecided when no literal condition was compiled, or when a set value, such as a list, has no
// literal form.
std::optional<bool> literalTruth(const SplitExpression& split, const WorkflowVariables& variables)
{
    if (!split.literal)
        return std::nullopt;
    QVarLengthArray<LiteralSlot, 8> slots;
    for (const WorkflowVariables::Name& name : split.lookups) {
        const QVariant value = variables.value(name);
        const PlaceholderKind kind = kindOf(value);
        LiteralSlot slot;
        if (kind == PlaceholderKind::Text) {
            slot.kind = LiteralSlot::Kind::Text;
            slot.text = value.toString();
        } else if (kind == PlaceholderKind::Bool) {
            slot.kind = LiteralSlot::Kind::Boolean;
            slot.boolean = value.toBool();
        } else if (kind != PlaceholderKind::ScriptVariable) {
            // A number leaves the slot's kind at its default and hands over its digits, the same
            // text fillExpression() would write into the expression.
            slot.text = literalText(kind, value);
        } else if (value.isNull()) {
            // The empty text "''" stands for.
            slot.kind = LiteralSlot::Kind::Text;
        } else {
            return std::nullopt;
        }
        slots.append(std::move(slot));
    }
    return literalTruth(*split.literal, slots.constData(), slots.size());
}

bool evaluateExpression(EvaluationPool& pool, const QString& expression, const WorkflowVariables& variables,
                        const QString& target)
{
    return evaluateExpression(pool, cutAtPlaceholders(expression), variables, target);
}

// A script that fails or runs out of time counts as false and leaves a warning, so the caller
// cannot tell it from a condition that is false.
bool evaluateExpression(EvaluationPool& pool, const SplitExpression& split, const WorkflowVariables& variables,
                        const QString& target)
{
    const QString& expression = split.expression;
    const bool logged = evaluationLogged();
    // Decided from literals, an evaluation that is not logged leaves no
    // trace: nothing else needs the filled texts.
    if (!logged && pool.isRunning()) {
        // Tried first because it reads the values in place, while literalTruth() copies each into
        // a slot.
        if (split.comparisons) {
            if (const std::optional<bool> truth = split.comparisons->truth(split, variables))
                return *truth;
        }
        if (const std::optional<bool> truth = literalTruth(split, variables))
            return *truth;
    }
    FilledExpression filled = fillExpression(split, variables, logged);
    EvaluationInfo info;
    info.expression = filled.expression;
    info.variables = filled.variables;
    // Literals alone (what most conditions become once filled, an unset
    // placeholder being the empty text) need neither the engine nor a
    // hand-off to its thread; a pool that is not running still refuses them.
    const std::optional<bool> truth =
        filled.literalForm && pool.isRunning() ? literalTruth(*filled.literalForm) : std::nullopt;
    if (truth)
        info.isOk = *truth;
    else
        pool.evaluate(&info);

    if (!info.error.isEmpty()) {
        // The logged forms were skipped in the first pass but the warning shows them, so the same
        // split and variables are filled once more.
        if (!logged)
            filled = fillExpression(split, variables, true);
        QString error = info.error;
        // An error message may quote the expression, where secret values can stand as literals, so
        // their collected texts are masked before it is logged.
        for (const QString& secret : filled.secretTexts)
            error.replace(secret, SECRET_MASK);
        TESK_LOG(Log::WARNING, 93, logCategory(), QStringLiteral("Transition expression failed"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("originalExpression"), expression),
                 Log::createLogParameter(QStringLiteral("expression"), filled.loggedExpression),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    TESK_LOG(Log::DEBUG, evaluatedLogId, logCategory(), QStringLiteral("Evaluated expression"), workflowIdParameter(),
             Log::createLogParameter(QStringLiteral("originalExpression"), expression),
             Log::createLogParameter(QStringLiteral("expression"), filled.loggedExpression),
             Log::createLogParameter(QStringLiteral("variables"), filled.loggedVariables),
             Log::createLogParameter(QStringLiteral("isOk"), info.isOk ? QStringLiteral("true") : QStringLiteral("false")),
             Log::createLogParameter(QStringLiteral("transitionId"), target));
    return info.isOk;
}

} // namespace tesk::workflow
