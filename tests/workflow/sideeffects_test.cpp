#include "workflow/sideeffects.h"

#include <gtest/gtest.h>

using tesk::workflow::functionForm;
using tesk::workflow::isParameterName;
using tesk::workflow::isSideEffectFree;

TEST(SideEffectsTest, ExpressionsThatOnlyReadAndCompareChangeNothing)
{
    const char* reading[] = {
        "'DB' == 'DB'",
        "errorMessage == ''",
        "200 >= 400 || 'GET' === 'POST'",
        "item.state === 'done' && item.count > 0",
        "!flag ? a : b",
        "typeof x === 'undefined' && void 0 === undefined && typeof(y) === 'string'",
        "list.length > 0 && list[0] !== null",
        "a?.b?.[0] ?? 'none'",
        "'a' in obj && obj instanceof Object",
        "(a, b)",
        "2 ** 3 % 5 << 1 >>> 0 & 7 | 1 ^ 2 - -x + +y",
        "1 / 2 / 3 > (a) / b",
        // Reserved words name properties after a dot.
        "x.delete === undefined && x.new === undefined",
        // What looks like code inside a text or a regular expression is none.
        "'it\\'s' + \"a \\\"b\\\"\" !== 'x = y; z(); { }' && /[/]=;{}/.test(s)",
        "'application/pdf'.indexOf('pdf') !== -1",
        "name.toLowerCase().trim().startsWith('x') && name.endsWith('y')",
        "/^image\\//.test(type) && 'a,b'.split(',').length === 2 && s.match(/x/g) !== null",
        "parseInt(code, 10) >= 400 || Number(size) > 3 || isNaN(n) || String(v) === 'v'",
        "Array.isArray(items) && Object.keys(map).length > 0 && map.hasOwnProperty('k')",
        "[1, 2].concat([3]).join('-') === '1-2-3'",
    };
    for (const char* expression : reading)
        EXPECT_TRUE(isSideEffectFree(QString::fromUtf8(expression))) << expression;
}

TEST(SideEffectsTest, AnythingThatCouldChangeStateOrIsNotUnderstoodMayHaveSideEffects)
{
    const char* changing[] = {
        // Assignments and updates.
        "a = 1", "a.b = 1", "a += 1", "a ||= 1", "a ?\?= 1", "a **= 2", "a >>>= 1", "a /= 2", "a++", "--a",
        "a == b = c",
        // Declarations, statements and functions.
        "var a", "let a", "const a = 1", "function f() {}", "() => 1", "x => x", "class A {}", "if (a) b",
        "while (true) b", "a; b", "({})", "this.x", "arguments[0]", "new Date()", "delete a.b", "yield a",
        // Calls of anything not known to only read, or not known at all.
        "a.push(1)", "Object.freeze(Object.prototype)", "Object.defineProperty(a, 'b', c)", "f()", "eval('x')",
        "Function('x')", "'x'.replace(/x/, eval)", "JSON.parse(s)", "Math.random()", "Symbol.for('x')",
        "a['indexOf']('x')", "a.indexOf.call(b, 'x')", "a()()", "(a)(b)", "a.b?.()", "'x'(1)",
        "'x'.constructor.constructor('y')()", "1..constructor.constructor('y')()", "/x/(1)",
        "Promise.resolve().then(f)",
        // Templates, spread, comments, escapes and characters the scan does not know.
        "`x`", "tag`x`", "[...a]", "a // comment", "a /* comment */", "\\u0061", "a\\u0020", "#x", "@x",
        "a <!-- b", "a --> b", "'unterminated", "/unterminated", "/x\n/",
        // Brackets closed that were never opened.
        "a) || (b", "a] || [b",
    };
    for (const char* expression : changing)
        EXPECT_FALSE(isSideEffectFree(QString::fromUtf8(expression))) << expression;
    EXPECT_FALSE(isSideEffectFree(QStringLiteral("n\u00e4me === 1")));
    EXPECT_FALSE(isSideEffectFree(QStringLiteral("a\u2028b")));
}

TEST(SideEffectsTest, ParameterNamesAreIdentifiersThatStandForAGlobalVariable)
{
    const struct
    {
        const char* name;
        bool usable;
    } cases[] = {
        {"item", true},       {"errorMessage", true}, {"rest_header_x", true}, {"_x", true},
        {"$y", true},         {"escape", true},       {"URL", true},           {"__proto__", true},
        {"", false},          {"1abc", false},        {"a-b", false},          {"a.b", false},
        {"new", false},       {"class", false},       {"typeof", false},       {"arguments", false},
        {"eval", false},      {"true", false},        {"null", false},         {"undefined", false},
        {"NaN", false},       {"Infinity", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isParameterName(QString::fromUtf8(c.name)), c.usable) << c.name;
}

// A callback written in the expression, whose body is itself an expression
// that changes nothing, is all an array method that calls back may take.
TEST(SideEffectsTest, ArrayMethodsMayCallBackOnlyAFunctionWrittenInTheExpressionThatChangesNothing)
{
    const struct
    {
        const char* expression;
        bool free;
    } cases[] = {
        {"[3, 1, 2].sort(function (a, b) { return a - b; })[0] === 1", true},
        // Without a comparator it calls nothing.
        {"[].sort()", true},
        {"names.slice().sort().join() === 'a,b'", true},
        {"list.map(function (x) { return x * 2 }).join(',') === '2,4'", true},
        {"items.filter(x => x.ok).length > 0 && items.some((a, b) => a > b)", true},
        {"items.every(x => { return typeof x === 'string'; })", true},
        {"items.reduce(function sum(a, b) { return a + b; }, 0) > 3", true},
        {"rows.find(r => r.names.some(n => n === 'x')) !== undefined", true},
        {"names.map(n => n.toLowerCase()).indexOf('pdf') !== -1", true},
        // Anything else as the callback, or beside the function.
        {"list.map(eval)", false},
        {"list.forEach(Object.freeze)", false},
        {"list.sort(f)", false},
        {"list.sort(f, g)", false},
        {"list.sort(, f)", false},
        {"list.map(function (x) { return x; }(eval))", false},
        {"list.map(x => x)(1)", false},
        {"list.map(function (x) { return x; } + 1)", false},
        // What the body does is held to the same rules.
        {"list.map(function (x) { x.y = 1; return x; })", false},
        {"list.map(function (x) { return x.y = 1; })", false},
        {"list.map(x => x.push(1))", false},
        {"list.map(x => eval(x))", false},
        {"list.map(function (x) { return this; })", false},
        {"list.map(function (x) { return arguments; })", false},
        {"list.map(function f(x) { return f(x); })", false},
        {"list.map(function (x) { var y = x; return y; })", false},
        {"list.map(function (x) { return x; return 1; })", false},
        {"list.map(function (x) {})", false},
        {"list.map(x => { x; })", false},
        {"list.map((x, 1) => x)", false},
        {"list.map(function (new) { return 1; })", false},
        // Functions anywhere else.
        {"(function () { return 1; })()", false},
        {"[function () { return 1; }]", false},
        {"list.indexOf(x => x)", false},
        {"f(x => x)", false},
        {"{ return 1; }", false},
        {"a; b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSideEffectFree(QString::fromUtf8(c.expression)), c.free) << c.expression;
}

// Declarations ahead of the expression are the script's own when it runs as
// a function: names that hold values computed by expressions that change
// nothing, never a function an expression may call.
TEST(SideEffectsTest, LeadingDeclarationsOfTheScriptsOwnNamesChangeNothing)
{
    const struct
    {
        const char* script;
        bool free;
    } cases[] = {
        {"var order = [3, 1, 2]; order.sort()[0] === 1", true},
        {"let a = 1, b = a + 1; const c = b * 2; c === 4;", true},
        {"const names = list.map(x => { return x.name; }); names.indexOf('a') !== -1", true},
        {"var r = /=;/; var s; r.test(s) || s === undefined", true},
        // Not only declarations before the expression, or no expression.
        {"var a = 1; a = 2; a", false},
        {"var a = 1; a; var b = 2; b", false},
        {"a; var b = 1; b", false},
        {"var a = 1", false},
        {"var a = 1;", false},
        {"var a = 1 a", false},
        {"var a = 1; if (a) a", false},
        // What a declaration holds is held to the expression rules.
        {"var a = b = 1; a", false},
        {"var a = f(); a", false},
        {"var a = function () { return 1; }; a", false},
        {"var a = x => x; a", false},
        {"var a = (1; a", false},
        {"var a = 1, ; a", false},
        {"const a; a", false},
        // Names the function cannot own, or that expressions may call.
        {"var eval = 1; true", false},
        {"var undefined = 1; undefined", false},
        {"let [a] = x; a", false},
        {"var {a} = x; a", false},
        {"var parseInt = eval; parseInt('leak = 1')", false},
        {"var String = Function; String('x')", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSideEffectFree(QString::fromUtf8(c.script)), c.free) << c.script;

    const auto form = functionForm(QStringLiteral("var a = 1;  a > 0 ;"));
    ASSERT_TRUE(form);
    EXPECT_EQ(form->declarations, QStringLiteral("var a = 1;  "));
    EXPECT_EQ(form->expression, QStringLiteral("a > 0"));
    const auto plain = functionForm(QStringLiteral("a > 0"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->declarations.isEmpty());
    EXPECT_EQ(plain->expression, QStringLiteral("a > 0"));
}
