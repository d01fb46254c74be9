#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "support/thrown.h"
#include "workflow/evaluationinfo.h"
#include "workflow/evaluationpool.h"
#include "workflow/evaluator.h"
#include "workflow/scriptexpression.h"
#include "workflow/scriptliteral.h"
#include "workflow/sideeffects.h"
#include "workflowtestsupport.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QThread>
#include <QtQml/QJSEngine>

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using tesk::workflow::EvaluationInfo;
using tesk::workflow::EvaluationPool;
using workflowtest::ScopedEvaluationTimeout;

namespace {

EvaluationInfo evaluated(EvaluationPool& pool, const QString& expression, const QVariantMap& variables = {})
{
    EvaluationInfo info;
    info.expression = expression;
    info.variables = variables;
    pool.evaluate(&info);
    return info;
}

// Keeps its evaluator busy for about the given time.
QString busyFor(int milliseconds)
{
    return QStringLiteral("(function () { var t = Date.now(); while (Date.now() - t < %1) {} return true; })()")
        .arg(milliseconds);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 2) {
        if (done())
            return true;
        QThread::msleep(2);
    }
    return done();
}

class EvaluationPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { pool.init(); }
    void TearDown() override { pool.deinit(); }

    EvaluationPool pool{2};
};

struct TruthCase
{
    const char* expression;
    bool expected;
};

} // namespace

TEST_F(EvaluationPoolTest, ResultFollowsTheScriptTruthRules)
{
    const TruthCase cases[] = {
        {"'DB' == 'DB'", true},
        {"'' == 'DB'", false},
        {"'DB' == ''", false},
        {"1 + 1 === 2", true},
        {"0", false},
        {"NaN", false},
        {"''", false},
        {"null", false},
        {"undefined", false},
        {"({})", true},
        {"[]", true},
        {"'text'", true},
        // Declarations and assignments work as in any script; the next
        // evaluation sees none of them.
        {"var a = 2; let b = 3; a + b === 5", true},
        {"leak = 1", true},
        {"var o = {}; o.toString = function () { return 'mine'; }; String(o) === 'mine'", true},
        {"var list = []; list.push = null; list.push === null", true},
        {"class Named { toString() { return 'named'; } } String(new Named()) === 'named'", true},
    };
    for (const TruthCase& c : cases) {
        const EvaluationInfo info = evaluated(pool, QString::fromUtf8(c.expression));
        EXPECT_EQ(info.isOk, c.expected) << c.expression;
        EXPECT_TRUE(info.error.isEmpty()) << c.expression << ": " << info.error.toStdString();
    }
}

TEST_F(EvaluationPoolTest, ScriptErrorIsFalseWithTheError)
{
    const struct
    {
        const char* expression;
        const char* error;
    } cases[] = {
        {"'a' ==", "SyntaxError"},
        {"undefinedName == 1", "ReferenceError: undefinedName is not defined"},
        {"null.x", "TypeError"},
        {"throw 1", "1"},
        {"throw ''", "Script threw an exception"},
        {"throw new Error('boom')", "Error: boom"},
        // Unbounded recursion ends at the stack limit instead of looping.
        {"(function f() { return f(); })()", "RangeError"},
        {"'x'.match('(')", "SyntaxError"},
    };
    for (const auto& c : cases) {
        const EvaluationInfo info = evaluated(pool, QString::fromUtf8(c.expression));
        EXPECT_FALSE(info.isOk) << c.expression;
        EXPECT_TRUE(info.error.contains(QString::fromUtf8(c.error))) << c.expression << ": " << info.error.toStdString();
    }
}

TEST_F(EvaluationPoolTest, VariablesAreSeenByTheirEvaluationOnly)
{
    EvaluationPool single(1);
    single.init();
    const QVariantMap variables{{QStringLiteral("item"), QVariantMap{{QStringLiteral("k"), QStringLiteral("x")}}},
                                {QStringLiteral("count"), 3},
                                {QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}};
    EXPECT_TRUE(evaluated(single, QStringLiteral("item.k === 'x' && count === 3 && names.length === 2"), variables).isOk);
    EXPECT_TRUE(evaluated(single, QStringLiteral("typeof item === 'undefined' && typeof count === 'undefined' && "
                                                 "typeof names === 'undefined'"))
                    .isOk);
    single.deinit();
}

TEST_F(EvaluationPoolTest, ScriptCannotLeaveGlobalsBehind)
{
    EvaluationPool single(1);
    single.init();
    const char* leaks[] = {
        "leak = 1",
        "var leak = 1; true",
        "let leak = 1; true",
        "function leak() {} true",
        "class leak {} true",
        "this.leak = 1",
        "Function('return this')().leak = 1",
        "Function('leak = 1')(); true",
        "(0, eval)('var leak = 1'); true",
        "Object.prototype.leak = 1",
        "Object.defineProperty(Function('return this')(), 'leak', {value: 1, writable: true, enumerable: true})",
        "Math.leak = 1",
        "Math = null",
        "JSON.stringify = null",
        "String.prototype.trim = null",
        "Function('delete this.Math')(); true",
    };
    for (const char* leak : leaks) {
        evaluated(single, QString::fromUtf8(leak));
        const EvaluationInfo after = evaluated(
            single, QStringLiteral("typeof leak === 'undefined' && typeof Math.abs === 'function' && Math.leak === "
                                   "undefined && typeof JSON.stringify === 'function' && ' a '.trim() === 'a'"));
        EXPECT_TRUE(after.isOk) << leak << " left something: " << after.error.toStdString();
    }
    single.deinit();
}

TEST_F(EvaluationPoolTest, NothingAnEvaluationChangesIsSeenByTheNext)
{
    const struct
    {
        const char* change;
        // Holds on an engine that nothing has changed.
        const char* unchanged;
    } cases[] = {
        // Prototypes that no global names.
        {"Object.getPrototypeOf([][Symbol.iterator]()).x = 1", "[][Symbol.iterator]().x === undefined"},
        {"Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]())).x = 1",
         "''[Symbol.iterator]().x === undefined"},
        {"Object.getPrototypeOf('x'[Symbol.iterator]()).x = 1", "'x'[Symbol.iterator]().x === undefined"},
        {"Object.getPrototypeOf(new Map().keys()).x = 1", "new Map().keys().x === undefined"},
        {"Object.getPrototypeOf(function* () {}).x = 1", "(function* () {}).x === undefined"},
        {"Object.getPrototypeOf(Int8Array.prototype).x = 1", "new Int8Array(1).x === undefined"},
        {"Object.prototype.toString = function () { return 'changed'; }; true", "String({}) === '[object Object]'"},
        {"Object.setPrototypeOf(Function('return this')(), {x: 1}); true", "typeof x === 'undefined'"},
        // A global that cannot be deleted again.
        {"Object.defineProperty(Function('return this')(), 'stuck', {value: 1, configurable: false}); true",
         "typeof stuck === 'undefined'"},
        // What a regular expression matched, kept by the engine.
        {"/(s3cret)/.test('s3cret')", "RegExp.$1 === undefined && RegExp.lastMatch === undefined"},
        {"'s3cret'.match(/s3/)", "RegExp['$&'] === undefined && RegExp.input === undefined"},
        // Work left to run after the evaluation.
        {"Promise.resolve().then(function () { leak = 1; }); true", "typeof leak === 'undefined'"},
        {"Promise.resolve().then(function () { while (true) {} }); true", "true"},
    };
    EvaluationPool single(1);
    single.init();
    for (const auto& c : cases) {
        EXPECT_TRUE(evaluated(single, QString::fromUtf8(c.unchanged)).isOk) << "check itself fails: " << c.unchanged;
        const EvaluationInfo change = evaluated(single, QString::fromUtf8(c.change));
        EXPECT_TRUE(change.error.isEmpty()) << c.change << ": " << change.error.toStdString();
        const EvaluationInfo after = evaluated(single, QString::fromUtf8(c.unchanged));
        EXPECT_TRUE(after.isOk) << c.change << " was seen: " << after.error.toStdString();
    }
    single.deinit();
}

TEST_F(EvaluationPoolTest, VariableNamedLikeABuiltInGlobalHidesItForItsEvaluationOnly)
{
    const char* names[] = {"escape", "URL", "Math", "parseInt", "JSON"};
    // Both ways an expression runs: as it is, and as a script that may
    // change anything.
    const char* uses[] = {"%1 === 'mine'", "(function () { return %1; })() === 'mine'"};
    EvaluationPool single(1);
    single.init();
    for (const char* name : names) {
        const QString variable = QString::fromUtf8(name);
        for (const char* use : uses) {
            const QString expression = QString::fromUtf8(use).arg(variable);
            const EvaluationInfo info = evaluated(single, expression, {{variable, QStringLiteral("mine")}});
            EXPECT_TRUE(info.isOk) << expression.toStdString() << ": " << info.error.toStdString();
            const QString builtInsBack =
                QStringLiteral("typeof %1 !== 'string' && escape('a b') === 'a%20b' && Math.abs(-1) === 1 && "
                               "parseInt('7') === 7 && JSON.parse('1') === 1 && typeof URL === 'function' && "
                               "Object.getPrototypeOf({}) === Object.prototype")
                    .arg(variable);
            const EvaluationInfo after = evaluated(single, builtInsBack);
            EXPECT_TRUE(after.isOk) << expression.toStdString() << " left a trace: " << after.error.toStdString();
        }
    }
    single.deinit();
}

// The engine keeps what it compiled of an expression that changes
// nothing; each run of it still starts afresh and sees its own variables.
TEST_F(EvaluationPoolTest, AnExpressionRunAgainStartsAfresh)
{
    EvaluationPool single(1);
    single.init();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(evaluated(single, QStringLiteral("/a/g.test('a') && [2, 1].sort((x, y) => x - y)[0] === 1")).isOk)
            << "run " << i;
        EXPECT_TRUE(evaluated(single, QStringLiteral("count === %1").arg(i), {{QStringLiteral("count"), i}}).isOk);
        EXPECT_EQ(evaluated(single, QStringLiteral("count === 1"), {{QStringLiteral("count"), i}}).isOk, i == 1);
    }
    single.deinit();
}

// A script that declares names of its own runs on the engine that stays
// as a function; it answers as it would on a fresh engine with its variables
// as globals, and leaves nothing behind.
TEST_F(EvaluationPoolTest, DeclarationsAreTheScriptsOwnAndGiveTheScriptsAnswer)
{
    const QVariantMap two{{QStringLiteral("x"), 2}};
    const struct
    {
        const char* script;
        QVariantMap variables;
    } cases[] = {
        {"var order = [3, 1, 2]; order.sort()[0] === 1", {}},
        {"var a = x + 1; a === 3", two},
        // A "var" of a variable's name is that variable in both forms.
        {"var x = x + 1; x === 3", two},
        {"let a = 1, b = a + 1; const c = b * 2; c === 4;",  {}},
        {"const names = list.map(n => n.toUpperCase()); names.join() === 'A,B'",
         {{QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}}},
        {"let a = a + 1; true", {}},
        {"var a = missing.b; true", {}},
        {"let a = 1; let a = 2; a", {}},
        // Clashes with the variable as a parameter: runs as a script.
        {"const x = 1; x === 1", two},
        {"let x = 5; x === 5", two},
    };
    for (const auto& c : cases) {
        const QString script = QString::fromUtf8(c.script);
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(tesk::workflow::isSideEffectFree(script));
        QJSEngine fresh;
        for (auto it = c.variables.cbegin(); it != c.variables.cend(); ++it)
            fresh.globalObject().setProperty(it.key(), fresh.toScriptValue(it.value()));
        const QJSValue expected = fresh.evaluate(script);
        const EvaluationInfo info = evaluated(pool, script, c.variables);
        EXPECT_EQ(info.isOk, !expected.isError() && expected.toBool()) << info.error.toStdString();
        EXPECT_EQ(info.error.isEmpty(), !expected.isError()) << info.error.toStdString();
        const EvaluationInfo after = evaluated(
            pool, QStringLiteral("typeof order === 'undefined' && typeof a === 'undefined' && typeof c === "
                                 "'undefined' && typeof names === 'undefined' && typeof x === 'undefined'"));
        EXPECT_TRUE(after.isOk) << "left something: " << after.error.toStdString();
    }
}

// Conditions made only of literals are decided without the engine, and
// exactly as the engine decides them; anything else is left to it.
TEST_F(EvaluationPoolTest, LiteralsAloneGetTheEnginesTruthWithoutIt)
{
    const struct
    {
        QString expression;
        // Empty: left to the engine.
        std::optional<bool> truth;
    } cases[] = {
        {"'DB' == 'DB'", true},
        {"'' === 'NOT_FOUND'", false},
        {"'a' !== 'b' && true", true},
        {"false || 'x'", true},
        {"'' || 0", false},
        {"'x' && ''", false},
        {"null == null", true},
        {"null === false", false},
        {"null == 0", false},
        {"!''", true},
        {"!!'0'", true},
        {"0", false},
        {"-1 < 0 && 0 === -0", true},
        {"'b' > 'a' && 'B' < 'a' && 'ab' >= 'a' && 'a' <= 'a'", true},
        {"2 >= 2.5", false},
        {"(1 === 1) && !(2 === 3) || false", true},
        {"true !== false != false", true},
        {"'it\\'s' === \"it's\" && '\\\\' !== '\\\\\\\\'", true},
        {"'\\u00e4' === '\u00e4' && 'a\\nb' !== 'a\\rb' && '\\t' !== ' '", true},
        {tesk::workflow::scriptStringLiteral("q'u\"o\\te\n\r\u2028") + " === "
             + tesk::workflow::scriptStringLiteral("q'u\"o\\te\n\r\u2028"),
         true},
        {"'' == false && !('' != false)", true},
        {"'' == true || true == ''", false},
        {"'' == 0 && 0 == '' && '' == -0", true},
        {"'' == 1 || '' == 0.5", false},
        {"true == 1", std::nullopt},
        {"' ' == 0", std::nullopt},
        {"'0' == false", std::nullopt},
        {"'1' == 1", std::nullopt},
        {"'a' < 1", std::nullopt},
        {"null < 1", std::nullopt},
        {"-'1'", std::nullopt},
        {"1e3 === 1000", std::nullopt},
        {"010 === 8", std::nullopt},
        {"0x10 === 16", std::nullopt},
        {"'\\x41' === 'A'", std::nullopt},
        {"'\\u{41}' === 'A'", std::nullopt},
        {"x === 1", std::nullopt},
        {"undefined", std::nullopt},
        {"NaN", std::nullopt},
        {"'a' ?? 'b'", std::nullopt},
        {"'a'.length", std::nullopt},
        {"", std::nullopt},
        {"'a' ==", std::nullopt},
        {"(1", std::nullopt},
        {"1)", std::nullopt},
        {"1 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression.toStdString());
        const std::optional<bool> truth = tesk::workflow::literalTruth(c.expression);
        EXPECT_EQ(truth, c.truth);
        if (truth) {
            const EvaluationInfo info = evaluated(pool, c.expression);
            EXPECT_EQ(info.isOk, *truth) << info.error.toStdString();
        }
    }
}

// An unset placeholder is the empty text in the engine; as a literal it lets
// the condition be decided without it, exactly as the engine decides it.
// A placeholder holding a list or map still needs the engine.
TEST_F(EvaluationPoolTest, UnsetPlaceholdersAreEmptyTextsInTheLiteralForm)
{
    const QVariantMap variables{{QStringLiteral("error"), QVariant()},
                                {QStringLiteral("flag"), true},
                                {QStringLiteral("name"), QStringLiteral("it's")},
                                {QStringLiteral("count"), 3},
                                {QStringLiteral("list"), QStringList{QStringLiteral("a")}},
                                {QStringLiteral("map"), QVariantMap{{QStringLiteral("k"), 1}}}};
    const struct
    {
        const char* expression;
        std::optional<QString> literalForm;
        // Empty: left to the engine.
        std::optional<bool> truth;
    } cases[] = {
        {"%error% == ''", QStringLiteral("'' == ''"), true},
        {"%error% === true", QStringLiteral("'' === true"), false},
        {"%missing% !== ''", QStringLiteral("'' !== ''"), false},
        {"%missing.part% === false && %flag% === true", QStringLiteral("'' === false && true === true"), false},
        {"%error% == 'HASH' || %name% === 'it\\'s'", QStringLiteral("'' == 'HASH' || 'it\\'s' === 'it\\'s'"),
         true},
        {"%count% === 3 && !%error%", QStringLiteral("3 === 3 && !''"), true},
        {"%error% == true", QStringLiteral("'' == true"), false},
        // Forms no literal answers keep the engine, which sees the variable.
        {"%error%.length === 0", QStringLiteral("''.length === 0"), std::nullopt},
        {"%list% == 'a'", std::nullopt, std::nullopt},
        {"%map%.k === 1 && %error% === ''", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const tesk::workflow::FilledExpression filled =
            tesk::workflow::fillPlaceholders(QString::fromUtf8(c.expression), variables);
        EXPECT_EQ(filled.literalForm, c.literalForm);
        const std::optional<bool> truth =
            filled.literalForm ? tesk::workflow::literalTruth(*filled.literalForm) : std::nullopt;
        EXPECT_EQ(truth, c.truth);
        if (truth) {
            const EvaluationInfo info = evaluated(pool, filled.expression, filled.variables);
            EXPECT_EQ(info.isOk, *truth) << info.error.toStdString();
            EXPECT_EQ(tesk::workflow::evaluateExpression(pool, QString::fromUtf8(c.expression), variables,
                                                         QStringLiteral("t")),
                      *truth);
        }
    }
}

// A condition tokenized once, with its values' literal texts put in per
// evaluation, answers as its filled text does, and leaves to that text
// every join whose tokens could differ from its parts'.
TEST_F(EvaluationPoolTest, TokenizedConditionsAnswerAsTheirFilledText)
{
    const struct
    {
        const char* expression;
        // Every value that fills it into literals is decided without the
        // filled text; false where the text must decide.
        bool apart;
    } conditions[] = {
        {"%v% == ''", true},
        {"%v% === 'it\\'s' || %w% === \"a\\\"b\"", true},
        {"!%v%", true},
        {"(%v%)&&(%w%)", true},
        {"%v%==3||%v%===true", true},
        {"%v% >= 0 && %w% !== ''", true},
        {"-%v% < 0", true},
        {"%v% < %w%", true},
        {"%v% != null", true},
        {"%password% === 'secret' && %v% !== %password%", true},
        {"%v%", true},
        {"%v%/2 == 1", true},
        // "--", a number or name running on, a regular expression's flags,
        // a placeholder inside a text, two placeholders side by side.
        {"0 -%v% < 1", false},
        {"%v%.5 == 1", false},
        {"1%v% == 15", false},
        {"x%v% == 1", false},
        {"/a/%v% === 1", false},
        {"'%v%' == 'x'", false},
        {"%v%%w% == ''", false},
        {"%v%.length > 0", false},
        // Text values stand as their quoted literal: after an operator, a
        // bracket or nothing, never after a name, a number or a dot.
        {"(%v% > 'it' && %v% <= \"z\") || %w% == 'b'", true},
        {"[%v%] == ''", false},
        {"%v%.%w% == 'x'", false},
        {"typeof %v% === 'string'", false},
        {"a. %v% == true", false},
        {"%v% === true&&%w% !== false", true},
        // Comparisons with literals alone, joined without brackets.
        {"%v% == true", true},
        {"%v% === 3 || %w% !== 'b'", true},
        {"%v% !== false && %w% === 'b' || %v% != \"it's\"", true},
        {"%v% === 0 && %w% == '' || %v% == 5", true},
        {"  %v% !== '' && %w% != false", true},
    };
    const QList<QVariant> values{
        QVariant(),
        0,
        3,
        -1,
        2.5,
        1e21,
        qQNaN(),
        Q_INT64_C(9007199254740993),
        5u,
        true,
        false,
        QString(),
        QStringLiteral("it's"),
        QStringLiteral("a\"b"),
        QStringLiteral("x == 'y' || true"),
        QStringLiteral("  spaced  "),
        QStringLiteral("back\\slash\nline\u2028"),
        QStringLiteral("\u2029\r\t'\\'"),
        QStringLiteral("'"),
        QStringLiteral("\\"),
        QStringLiteral("\\u0041"),
        QStringLiteral("\u00fc3"),
        QStringLiteral("secret"),
        QVariant(QChar(u'/')),
        QVariant(QChar(u'-')),
        QVariant(QChar(u'x')),
        QStringList{QStringLiteral("a")},
        QVariantMap{{QStringLiteral("k"), 1}},
    };
    qsizetype decided = 0;
    for (const auto& c : conditions) {
        const tesk::workflow::SplitExpression split =
            tesk::workflow::splitPlaceholders(QString::fromUtf8(c.expression));
        for (const QVariant& v : values) {
            for (const QVariant& w : {QVariant(), QVariant(QStringLiteral("b")), v}) {
                const tesk::workflow::WorkflowVariables variables(
                    QVariantMap{{QStringLiteral("v"), v}, {QStringLiteral("w"), w},
                                {QStringLiteral("password"), QStringLiteral("secret")}});
                const tesk::workflow::FilledExpression filled = tesk::workflow::fillPlaceholders(split, variables);
                SCOPED_TRACE(filled.expression.toStdString());
                const std::optional<bool> textual =
                    filled.literalForm ? tesk::workflow::literalTruth(*filled.literalForm) : std::nullopt;
                const std::optional<bool> tokenized = tesk::workflow::literalTruth(split, variables);
                if (tokenized) {
                    EXPECT_EQ(tokenized, textual);
                    const EvaluationInfo info = evaluated(pool, filled.expression, filled.variables);
                    EXPECT_TRUE(info.error.isEmpty()) << info.error.toStdString();
                    EXPECT_EQ(info.isOk, *tokenized);
                    ++decided;
                } else if (c.apart && textual) {
                    // Only a value that is not one plain literal token may
                    // leave it to the text.
                    EXPECT_EQ(v.typeId(), QMetaType::QChar);
                }
                EXPECT_EQ(tesk::workflow::evaluateExpression(pool, split, variables, QStringLiteral("t")),
                          evaluated(pool, filled.expression, filled.variables).isOk);
            }
        }
    }
    EXPECT_GT(decided, 0);
}

// Joins the textual path refuses stay refused: "--" is no literal form,
// whatever its parts would give.
TEST_F(EvaluationPoolTest, TokenizedConditionsRefuseWhatTheirTextRefuses)
{
    const struct
    {
        const char* expression;
        QVariant value;
        std::optional<bool> truth;
    } cases[] = {
        {"-%v% < 0", 5, true},
        {"-%v% < 0", -1, std::nullopt},
        {"0 -%v% < 1", -1, std::nullopt},
        {"1%v% == 15", 5, std::nullopt},
        {"%v%.5 == 1", 1, std::nullopt},
        {"%v%%w% == ''", QString(), std::nullopt},
        {"'%v%' == 'x'", QStringLiteral("x"), std::nullopt},
        {"%v% === 'a'", QStringLiteral("a"), true},
        {"%v% === 'a'", QStringList{QStringLiteral("a")}, std::nullopt},
        {"'' === ''", QVariant(), true},
        {"x === 1", QVariant(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const tesk::workflow::SplitExpression split =
            tesk::workflow::splitPlaceholders(QString::fromUtf8(c.expression));
        const tesk::workflow::WorkflowVariables variables(QVariantMap{{QStringLiteral("v"), c.value}});
        EXPECT_EQ(tesk::workflow::literalTruth(split, variables), c.truth);
    }
}

// A download address may carry a client's credentials: the engine gets
// them, the logged form does not.
TEST_F(EvaluationPoolTest, TheLoggedFormOfAnAddressPlaceholderHasNoUserInfo)
{
    const QVariantMap variables{{QStringLiteral("rest.header.downloadfrom"),
                                 QStringLiteral("https://reader:s3cret@files.test/a.pdf")}};
    const tesk::workflow::FilledExpression filled =
        tesk::workflow::fillPlaceholders(QStringLiteral("%rest.header.downloadfrom% != ''"), variables);
    EXPECT_EQ(filled.expression, QStringLiteral("'https://reader:s3cret@files.test/a.pdf' != ''"));
    EXPECT_EQ(filled.loggedExpression, QStringLiteral("'https://files.test/a.pdf' != ''"));
}

// The script engine loses global properties after many have been set and
// deleted again; variables must keep their values however many pass.
TEST_F(EvaluationPoolTest, VariablesKeepTheirValuesOverManyEvaluations)
{
    const struct
    {
        const char* expression;
        QVariantMap variables;
    } requests[] = {
        {"item.state === 'done'",
         {{QStringLiteral("item"), QVariantMap{{QStringLiteral("state"), QStringLiteral("done")}}}}},
        {"errorMessage === ''", {{QStringLiteral("errorMessage"), QString()}}},
        {"'a' === 'a'", {}},
    };
    EvaluationPool single(1);
    single.init();
    QRandomGenerator order(42);
    int wrong = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto& request = requests[order.bounded(3)];
        const EvaluationInfo info = evaluated(single, QString::fromUtf8(request.expression), request.variables);
        if (!info.isOk) {
            ++wrong;
            ADD_FAILURE() << "evaluation " << i << " of " << request.expression << ": " << info.error.toStdString();
            if (wrong == 3)
                break;
        }
    }
    single.deinit();
}

TEST(EvaluationPoolTimeLimitTest, EndlessScriptFailsAtTheLimitAndTheEvaluatorServesOn)
{
    const ScopedEvaluationTimeout timeout(200);
    const char* endless[] = {
        "while (true) {}",
        "for (;;) { try { for (;;) {} } catch (e) {} }",
        "(function () { try { while (true) {} } finally { while (true) {} } })()",
        "var a = []; while (true) { a.push(a.length); a = []; }",
        // One that changes nothing is cut short as well.
        "'x' === 'x' && (function () { while (true) {} })()",
    };
    EvaluationPool single(1);
    single.init();
    for (const char* script : endless) {
        const EvaluationInfo info = evaluated(single, QString::fromUtf8(script));
        EXPECT_FALSE(info.isOk) << script;
        EXPECT_EQ(info.error, QStringLiteral("Error: Script did not finish within 200 ms")) << script;
        const EvaluationInfo after = evaluated(single, QStringLiteral("1 + 1 === 2"));
        EXPECT_TRUE(after.isOk) << "after " << script << ": " << after.error.toStdString();
    }
    single.deinit();
}

TEST(EvaluationPoolTimeLimitTest, DeinitEndsWhileEndlessScriptsRun)
{
    // Deinit's grace for a script that ends is one time limit: short limits
    // left a starved machine too little of it to answer the second script.
    const ScopedEvaluationTimeout timeout(1000);
    EvaluationPool pool(1);
    pool.init();
    QStringList errors[2];
    std::vector<std::thread> callers;
    for (QStringList& error : errors)
        callers.emplace_back([&] { error.append(evaluated(pool, QStringLiteral("while (true) {}")).error); });
    ASSERT_TRUE(waitUntil([&] { return pool.evaluators()[0]->getPending() == 2; }));
    pool.deinit();
    for (std::thread& caller : callers)
        caller.join();
    for (const QStringList& error : errors) {
        ASSERT_EQ(error.size(), 1);
        EXPECT_TRUE(error.first().startsWith(QStringLiteral("Error: Script did not finish within")))
            << error.first().toStdString();
    }
    EXPECT_FALSE(pool.evaluators()[0]->isStuck());
}

// The engine cannot interrupt every script: this one catches the stack
// overflow at every depth and recurses again, which takes for ever. Run in a
// child process, which the script keeps busy until it exits.
TEST(EvaluationPoolTimeLimitTest, DeinitAndDestructionGiveUpOnAScriptThatCannotBeInterrupted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ScopedEvaluationTimeout timeout(100);
            testsupport::LogCapture capture;
            auto pool = std::make_unique<EvaluationPool>(1);
            pool->init();
            std::thread([&pool] {
                evaluated(*pool, QStringLiteral("function f() { try { f(); } catch (e) { f(); } } f()"));
            }).detach();
            waitUntil([&] { return pool->evaluators()[0]->getPending() == 1; });
            pool->deinit();
            const bool stuck = pool->evaluators()[0]->isStuck();
            pool.reset();
            std::fprintf(stderr, "stuck %d, logged %d, pool destroyed\n", int(stuck), int(capture.countId(90)));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "stuck 1, logged 1, pool destroyed");
}

TEST_F(EvaluationPoolTest, IdlePoolUsesTheFirstEvaluatorAndBusyOneIsPassedOver)
{
    const auto& evaluators = pool.evaluators();
    ASSERT_EQ(evaluators.size(), 2u);
    const int firstBefore = evaluators[0]->getEvaluationCount();
    const int secondBefore = evaluators[1]->getEvaluationCount();
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_EQ(evaluators[0]->getEvaluationCount(), firstBefore + 2);
    EXPECT_EQ(evaluators[1]->getEvaluationCount(), secondBefore);

    std::atomic<bool> slowResult{false};
    std::thread slow([&] { slowResult = evaluated(pool, busyFor(400)).isOk; });
    ASSERT_TRUE(waitUntil([&] { return evaluators[0]->getPending() == 1; }));
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_EQ(evaluators[1]->getEvaluationCount(), secondBefore + 1);
    EXPECT_EQ(evaluators[0]->getPending(), 1);
    slow.join();
    EXPECT_TRUE(slowResult);
    EXPECT_EQ(evaluators[0]->getPending(), 0);
}

TEST_F(EvaluationPoolTest, GarbageIsCollectedEveryFiveHundredEvaluations)
{
    EvaluationPool single(1);
    single.init();
    // Changes nothing, so the engine stays: a fresh one each time would be slow.
    for (int i = 0; i < 499; ++i)
        evaluated(single, QStringLiteral("[1, 2, 3].concat([4]).join() === '1,2,3,4'"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 499);
    evaluated(single, QStringLiteral("true"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 0);
    evaluated(single, QStringLiteral("true"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 1);
    single.deinit();
}

TEST(EvaluationPoolStateTest, EvaluateOutsideInitAndDeinitThrowsInsteadOfHanging)
{
    const QString notRunning = QStringLiteral(
        "Script evaluator is not running: evaluate was called before init or after deinit of the evaluation pool");
    EvaluationPool pool(2);
    EvaluationInfo info;
    info.expression = QStringLiteral("true");
    EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0), notRunning);

    pool.init();
    pool.evaluate(&info);
    EXPECT_TRUE(info.isOk);
    pool.deinit();
    info.isOk = false;
    EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0), notRunning);
    EXPECT_FALSE(info.isOk);
    for (const auto& evaluator : pool.evaluators())
        EXPECT_EQ(evaluator->getPending(), 0);

    // A pool can be started again after it was stopped.
    pool.init();
    pool.evaluate(&info);
    EXPECT_TRUE(info.isOk);
    pool.deinit();
}

TEST(EvaluationPoolStateTest, PoolWithoutEvaluatorsThrows)
{
    for (const int count : {0, -1}) {
        EvaluationPool pool(count);
        EXPECT_TRUE(pool.evaluators().empty());
        pool.init();
        EvaluationInfo info;
        info.expression = QStringLiteral("true");
        EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0),
                  QStringLiteral("Script evaluation pool has no evaluators"));
        pool.deinit();
    }
}

TEST(EvaluationPoolStateTest, DeinitLetsEvaluationsUnderWayFinish)
{
    EvaluationPool pool(1);
    pool.init();
    std::atomic<bool> finished{false};
    std::atomic<bool> result{false};
    std::thread caller([&] {
        EvaluationInfo info;
        info.expression = busyFor(300);
        pool.evaluate(&info);
        result = info.isOk;
        finished = true;
    });
    ASSERT_TRUE(waitUntil([&] { return pool.evaluators()[0]->getPending() == 1; }));
    pool.deinit();
    caller.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(result);
}

TEST(EvaluationPoolStateTest, DestroyingARunningPoolDoesNotHang)
{
    auto pool = std::make_unique<EvaluationPool>(2);
    pool->init();
    EvaluationInfo info;
    info.expression = QStringLiteral("true");
    pool->evaluate(&info);
    pool.reset();
    EXPECT_TRUE(info.isOk);
}

TEST(EvaluationPoolStateTest, ManyThreadsEachGetTheirOwnAnswer)
{
    EvaluationPool pool(4);
    pool.init();
    constexpr int threads = 6;
    constexpr int rounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                EvaluationInfo info;
                info.expression = QStringLiteral("mine === %1 && typeof leak === 'undefined'").arg(t * 1000 + i);
                info.variables = {{QStringLiteral("mine"), t * 1000 + i}};
                pool.evaluate(&info);
                if (!info.isOk)
                    ++wrong;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    pool.deinit();
    EXPECT_EQ(wrong.load(), 0);
}
