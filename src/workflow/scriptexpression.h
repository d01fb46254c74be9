#pragma once

#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>
#include <optional>

namespace Log {
struct LogParameter;
}

namespace tesk::workflow {

class EvaluationPool;
class LiteralCondition;
class PlaceholderComparisons;

// The running workflow's id as the log parameter "workflow_id".
Log::LogParameter workflowIdParameter();

// An expression with its "%name%" placeholders filled from the run's
// variables, and the same with secret values masked for the log.
struct FilledExpression
{
    QString expression;
    // Script variables for the placeholders that could not become literals.
    QVariantMap variables;
    QString loggedExpression;
    QVariantMap loggedVariables;
    // Secret texts that went into the expression, to be kept out of error texts.
    QStringList secretTexts;
    // The expression with the script variables of unset placeholders written
    // as the empty text they hold in the engine; none when a placeholder
    // holds a value only a script variable can carry (a list, a map, ...).
    std::optional<QString> literalForm;
};

// An expression cut once at its "%name%" placeholders: the texts around
// them (one more than there are names) and the names, left to right. A
// definition's transitions are cut when it is loaded, so that a run only
// looks its names up. A plain value.
struct SplitExpression
{
    QString expression;
    QStringList texts;
    QStringList names;
    // The names hashed once, for the look-ups of every run; along names.
    QList<WorkflowVariables::Name> lookups;
    // Per name, whether it names a secret (isSecretName).
    QList<bool> secret;
    // The texts tokenized once for conditions whose values are literals;
    // none where they cannot be tokenized apart. Shared, read-only.
    std::shared_ptr<const LiteralCondition> literal;
    // The condition when it is only comparisons of placeholders with
    // literals, joined by "&&" and "||": decided from the values without
    // any text or token. Shared, read-only.
    std::shared_ptr<const PlaceholderComparisons> comparisons;
};

// With the texts tokenized for conditions decided from literals.
SplitExpression splitPlaceholders(const QString& expression);

// One pass from left to right over the expression as written: text put in
// place of a placeholder is never scanned again. Any thread.
FilledExpression fillPlaceholders(const QString& expression, const WorkflowVariables& variables);
FilledExpression fillPlaceholders(const SplitExpression& split, const WorkflowVariables& variables);

// The truth of the literal form of the filled expression, from the split
// texts and the values' literal texts alone; nullopt where that form is
// not all literals, or where the split texts cannot answer for it
// (literalTruth() on the literal form then answers). Any thread.
std::optional<bool> literalTruth(const SplitExpression& split, const WorkflowVariables& variables);

// Fills the expression's placeholders, evaluates it on the pool and returns
// its truth value; a script that fails is false. Logs a failure (WARNING 93)
// and every evaluation (DEBUG 96, with target as "transitionId"), secrets
// masked. Blocks the calling workflow thread while the pool evaluates.
bool evaluateExpression(EvaluationPool& pool, const QString& expression, const WorkflowVariables& variables,
                        const QString& target);
bool evaluateExpression(EvaluationPool& pool, const SplitExpression& split, const WorkflowVariables& variables,
                        const QString& target);

} // namespace tesk::workflow
