#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tesk::workflow {

// How a script that can neither change anything that outlives its
// evaluation (objects, bindings, state inside the engine) nor leave work to
// run after it runs as the body of a function of its variables: its leading
// declarations, whose names are then the function's own, and the expression
// that gives its value.
struct FunctionForm
{
    // "var", "let" or "const" statements, each ended by ";"; may be empty.
    QString declarations;
    QString expression;
};

// The function form of the script, or nullopt. Conservative: only for
// scripts made of declarations of names that hold expressions, then one
// expression (a ";" may end it), where every expression is made of
// literals, names, property reads, operators and calls of a fixed set of
// methods and functions that change nothing, with no bracket closed before
// it is opened; the array methods that call back (map, filter, sort, ...)
// may take, as their first argument, a function written in the expression
// whose body returns such an expression, and "sort" may take none. Nothing
// for everything else, however harmless. Any thread.
std::optional<FunctionForm> functionForm(const QString& script);

// Whether the script has a function form.
inline bool isSideEffectFree(const QString& script)
{
    return functionForm(script).has_value();
}

// The truth value the script engine would give the expression when it is
// made only of literal texts (quoted, with the escapes of filled
// placeholders), decimal numbers, true, false and null joined by "!", "-",
// comparisons, equality, "&&", "||" and brackets, with no conversion between
// types; nullopt for anything else, which is for the engine. Any thread.
std::optional<bool> literalTruth(const QString& expression);

// A condition's fixed texts, cut at its placeholders, tokenized once so
// that its placeholders' literal texts alone are tokenized per evaluation.
class LiteralCondition;

// Nothing when a fixed text cannot be tokenized alone or two placeholders
// touch. Any thread; the result is read-only and may be shared.
std::shared_ptr<const LiteralCondition> compileLiteralCondition(const QStringList& texts);

// What fills one placeholder of a condition: the literal text it becomes,
// tokenized per evaluation; or a text value (an unset one being the empty
// text), which then stands as its quoted literal (scriptStringLiteral())
// would, without being quoted and read back; or a truth value, which stands
// as "true" or "false" would.
struct LiteralSlot
{
    enum class Kind { Literal, Text, Boolean };
    Kind kind = Kind::Literal;
    QString text;
    bool boolean = false;
};

// literalTruth() of the fixed texts joined with the slots' texts (as many
// as there are placeholders, one between each two fixed texts); nullopt
// wherever that answer is nullopt, and also where the joined text might
// not tokenize as its parts do, which is then for literalTruth() on the
// joined text. Any thread.
std::optional<bool> literalTruth(const LiteralCondition& condition, const LiteralSlot* slots, qsizetype count);

// Whether the name can be a parameter that stands for a global variable of
// that name: an ASCII identifier that is no reserved word, literal name,
// "eval", "arguments" or read-only global ("undefined", "NaN", "Infinity").
// Any thread.
bool isParameterName(const QString& name);

} // namespace tesk::workflow
