#include "workflow/sideeffects.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QStringView>
#include <QtCore/QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace expressionscan {

enum class TokenKind { Name, Property, Literal, Punctuator };

struct Token
{
    TokenKind kind;
    QStringView text;
    // A text literal's value where it was never written out (a slot's);
    // text is then empty.
    const QString* decoded = nullptr;
};

// The reserved words that are operators; an operand follows them.
const QSet<QString>& operatorWords()
{
    static const QSet<QString> words{QStringLiteral("typeof"), QStringLiteral("void"), QStringLiteral("in"),
                                     QStringLiteral("instanceof")};
    return words;
}

// The other reserved words: each may declare, assign, delete, construct,
// loop or define a function. Literal names (true, false, null) are not
// among them; "arguments" is, as it would name the values of the variables
// inside the function that runs an expression.
const QSet<QString>& reservedWords()
{
    static const QSet<QString> words{
        QStringLiteral("arguments"), QStringLiteral("async"),     QStringLiteral("await"),      QStringLiteral("break"),
        QStringLiteral("case"),      QStringLiteral("catch"),      QStringLiteral("class"),
        QStringLiteral("const"),     QStringLiteral("continue"),   QStringLiteral("debugger"),
        QStringLiteral("default"),   QStringLiteral("delete"),     QStringLiteral("do"),
        QStringLiteral("else"),      QStringLiteral("enum"),       QStringLiteral("export"),
        QStringLiteral("extends"),   QStringLiteral("finally"),    QStringLiteral("for"),
        QStringLiteral("function"),  QStringLiteral("if"),         QStringLiteral("implements"),
        QStringLiteral("import"),    QStringLiteral("interface"),  QStringLiteral("let"),
        QStringLiteral("new"),       QStringLiteral("package"),    QStringLiteral("private"),
        QStringLiteral("protected"), QStringLiteral("public"),     QStringLiteral("return"),
        QStringLiteral("static"),    QStringLiteral("super"),      QStringLiteral("switch"),
        QStringLiteral("this"),      QStringLiteral("throw"),      QStringLiteral("try"),
        QStringLiteral("var"),       QStringLiteral("while"),      QStringLiteral("with"),
        QStringLiteral("yield")};
    return words;
}

// Methods that, whatever built-in or data object they are called on, only
// read: none takes a function to call back, none writes its receiver or its
// arguments. The legacy RegExp statics that the RegExp methods update are
// removed from every engine, so those updates cannot be seen.
const QSet<QString>& pureMethods()
{
    static const QSet<QString> names{
        QStringLiteral("charAt"),      QStringLiteral("concat"),      QStringLiteral("endsWith"),
        QStringLiteral("exec"),        QStringLiteral("hasOwnProperty"), QStringLiteral("includes"),
        QStringLiteral("indexOf"),     QStringLiteral("isArray"),     QStringLiteral("join"),
        QStringLiteral("keys"),        QStringLiteral("lastIndexOf"), QStringLiteral("match"),
        QStringLiteral("search"),      QStringLiteral("slice"),       QStringLiteral("split"),
        QStringLiteral("startsWith"),  QStringLiteral("substr"),      QStringLiteral("substring"),
        QStringLiteral("test"),        QStringLiteral("toFixed"),     QStringLiteral("toLowerCase"),
        QStringLiteral("toString"),    QStringLiteral("toUpperCase"), QStringLiteral("trim"),
        QStringLiteral("valueOf")};
    return names;
}

// Global functions that only convert their arguments.
const QSet<QString>& pureFunctions()
{
    static const QSet<QString> names{
        QStringLiteral("Boolean"),   QStringLiteral("Number"),    QStringLiteral("String"),
        QStringLiteral("decodeURI"), QStringLiteral("decodeURIComponent"), QStringLiteral("encodeURI"),
        QStringLiteral("encodeURIComponent"), QStringLiteral("escape"), QStringLiteral("isFinite"),
        QStringLiteral("isNaN"),     QStringLiteral("parseFloat"), QStringLiteral("parseInt"),
        QStringLiteral("unescape")};
    return names;
}

// Methods of arrays that call back a function for each element and change
// nothing but, for "sort", the array they are called on. Only a function
// written in the expression itself, whose body is checked as an expression,
// may be their callback.
const QSet<QString>& callbackMethods()
{
    static const QSet<QString> names{
        QStringLiteral("every"),   QStringLiteral("filter"),      QStringLiteral("find"),
        QStringLiteral("findIndex"), QStringLiteral("flatMap"),   QStringLiteral("forEach"),
        QStringLiteral("map"),     QStringLiteral("reduce"),      QStringLiteral("reduceRight"),
        QStringLiteral("some"),    QStringLiteral("sort")};
    return names;
}

// Longest first. "++", "--", "..." and "`" are not among them; a compound
// assignment is an operator followed by "=". "=" is allowed only where a
// declaration gives its name a value, "=>", braces and ";" only in the
// callbacks above and ";" after declarations.
const char* const punctuators[] = {">>>", "===", "!==", "**", "<=", ">=", "==", "!=", "=>", "&&", "||", "??",
                                   "?.",  "<<",  ">>",  "(",  ")",  "[",  "]",  ".",  ",",  "?",  ":",  "!",
                                   "~",   "+",   "-",   "*",  "%",  "<",  ">",  "&",  "|",  "^",  "/",  "{",
                                   "}",   ";",   "="};

bool isNameStart(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || c == QLatin1Char('_') || c == QLatin1Char('$');
}

bool isNamePart(QChar c)
{
    return isNameStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isSpaceInCode(QChar c)
{
    return c.unicode() < 0x80 && c.isSpace();
}

bool isLineTerminator(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0x2028 || c.unicode() == 0x2029;
}

// Splits the expression into tokens, or nothing when it holds anything the
// tokens above do not cover (comments, templates, escapes in names,
// characters outside ASCII in code).
class Tokenizer
{
public:
    explicit Tokenizer(QStringView text)
        : m_text(text)
    {
    }

    std::optional<QList<Token>> tokens()
    {
        QList<Token> tokens;
        if (!appendTo(tokens))
            return std::nullopt;
        return tokens;
    }

    // Appends the text's tokens to those before it, which decide whether a
    // leading "/" opens a regular expression and a leading name is a
    // property; false (and tokens partly appended) where tokens() gives
    // nothing.
    template <typename Tokens>
    bool appendTo(Tokens& tokens)
    {
        while (true) {
            while (m_pos < m_text.size() && isSpaceInCode(m_text[m_pos]))
                ++m_pos;
            if (m_pos == m_text.size())
                return true;
            const qsizetype start = m_pos;
            const QChar c = m_text[m_pos];
            if (isNameStart(c)) {
                while (m_pos < m_text.size() && isNamePart(m_text[m_pos]))
                    ++m_pos;
                // A name right after "." or "?." names a property, reserved or not.
                const bool property = !tokens.isEmpty() && tokens.last().kind == TokenKind::Punctuator
                                      && (tokens.last().text == u"." || tokens.last().text == u"?.");
                tokens.append({property ? TokenKind::Property : TokenKind::Name, m_text.mid(start, m_pos - start)});
                continue;
            }
            if (isDigit(c) || (c == QLatin1Char('.') && m_pos + 1 < m_text.size() && isDigit(m_text[m_pos + 1]))) {
                while (m_pos < m_text.size() && (isNamePart(m_text[m_pos]) || m_text[m_pos] == QLatin1Char('.')))
                    ++m_pos;
                tokens.append({TokenKind::Literal, m_text.mid(start, m_pos - start)});
                continue;
            }
            if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
                if (!skipString(c))
                    return false;
                tokens.append({TokenKind::Literal, m_text.mid(start, m_pos - start)});
                continue;
            }
            if (c == QLatin1Char('/')) {
                if (m_pos + 1 < m_text.size()
                    && (m_text[m_pos + 1] == QLatin1Char('/') || m_text[m_pos + 1] == QLatin1Char('*')))
                    return false;
                if (operandExpected(tokens)) {
                    if (!skipRegExp())
                        return false;
                    tokens.append({TokenKind::Literal, m_text.mid(start, m_pos - start)});
                    continue;
                }
            }
            if (m_text.mid(m_pos).startsWith(u"...") || m_text.mid(m_pos).startsWith(u"++")
                || m_text.mid(m_pos).startsWith(u"--"))
                return false;
            const std::optional<QStringView> punctuator = matchPunctuator();
            if (!punctuator)
                return false;
            m_pos += punctuator->size();
            tokens.append({TokenKind::Punctuator, *punctuator});
        }
    }

private:
    // Where an operand is expected, "/" opens a regular expression literal;
    // after an operand it divides.
    template <typename Tokens>
    static bool operandExpected(const Tokens& tokens)
    {
        if (tokens.isEmpty())
            return true;
        const Token& last = tokens.last();
        switch (last.kind) {
        case TokenKind::Punctuator:
            return last.text != u")" && last.text != u"]";
        case TokenKind::Name:
            return operatorWords().contains(last.text.toString()) || last.text == u"return";
        case TokenKind::Property:
        case TokenKind::Literal:
            return false;
        }
        return false;
    }

    std::optional<QStringView> matchPunctuator() const
    {
        const QStringView rest = m_text.mid(m_pos);
        for (const char* punctuator : punctuators) {
            const QLatin1String text(punctuator);
            if (!rest.startsWith(text))
                continue;
            // "?." followed by a digit is "?" and a number.
            if (text == QLatin1String("?.") && rest.size() > 2 && isDigit(rest[2]))
                continue;
            return rest.left(text.size());
        }
        return std::nullopt;
    }

    bool skipString(QChar quote)
    {
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            const QChar c = m_text[m_pos];
            if (c == QLatin1Char('\\'))
                ++m_pos;
            else if (c == quote) {
                ++m_pos;
                return true;
            }
        }
        return false;
    }

    bool skipRegExp()
    {
        bool inClass = false;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            const QChar c = m_text[m_pos];
            if (isLineTerminator(c))
                return false;
            if (c == QLatin1Char('\\')) {
                ++m_pos;
                if (m_pos == m_text.size() || isLineTerminator(m_text[m_pos]))
                    return false;
            } else if (c == QLatin1Char('[')) {
                inClass = true;
            } else if (c == QLatin1Char(']')) {
                inClass = false;
            } else if (c == QLatin1Char('/') && !inClass) {
                ++m_pos;
                while (m_pos < m_text.size() && isNamePart(m_text[m_pos]))
                    ++m_pos;
                return true;
            }
        }
        return false;
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

bool isPunctuator(const Token& token, QStringView text)
{
    return token.kind == TokenKind::Punctuator && token.text == text;
}

bool opensBracket(const Token& token)
{
    return isPunctuator(token, u"(") || isPunctuator(token, u"[") || isPunctuator(token, u"{");
}

bool closesBracket(const Token& token)
{
    return isPunctuator(token, u")") || isPunctuator(token, u"]") || isPunctuator(token, u"}");
}

// A "(" after a name, a property, a literal, ")" or "]" calls something.
bool callAllowed(const QList<Token>& tokens, qsizetype open)
{
    if (open == 0)
        return true;
    const Token& callee = tokens[open - 1];
    switch (callee.kind) {
    case TokenKind::Punctuator:
        // After "}" a "(" would call the function a callback's body closes.
        return callee.text != u")" && callee.text != u"]" && callee.text != u"?." && callee.text != u"}";
    case TokenKind::Name:
        // "return" opens a callback's body: a "(" after it groups.
        return operatorWords().contains(callee.text.toString()) || pureFunctions().contains(callee.text.toString())
               || callee.text == u"return";
    case TokenKind::Property:
        return pureMethods().contains(callee.text.toString());
    case TokenKind::Literal:
        return false;
    }
    return false;
}

bool isCallbackCall(const QList<Token>& tokens, qsizetype open)
{
    return open > 0 && tokens[open - 1].kind == TokenKind::Property
           && callbackMethods().contains(tokens[open - 1].text.toString());
}

bool pureRange(const QList<Token>& tokens, qsizetype begin, qsizetype end);

// Where the bracket opened at open (of "(", "[" or "{") closes, within end;
// -1 when it does not.
qsizetype closing(const QList<Token>& tokens, qsizetype open, qsizetype end)
{
    int depth = 0;
    for (qsizetype i = open; i < end; ++i) {
        const Token& token = tokens[i];
        if (token.kind != TokenKind::Punctuator)
            continue;
        if (opensBracket(token))
            ++depth;
        else if (closesBracket(token) && --depth == 0)
            return i;
    }
    return -1;
}

// Parameters "a, b" between begin and end: names that can stand for
// parameters, separated by commas.
bool parameterList(const QList<Token>& tokens, qsizetype begin, qsizetype end)
{
    for (qsizetype i = begin; i < end; ++i) {
        const bool name = (i - begin) % 2 == 0;
        if (name ? !(tokens[i].kind == TokenKind::Name && isParameterName(tokens[i].text.toString()))
                 : !isPunctuator(tokens[i], u","))
            return false;
    }
    return end == begin || (end - begin) % 2 == 1;
}

// A body "{ return expression; }" from begin to its closing brace at close.
bool returnBody(const QList<Token>& tokens, qsizetype begin, qsizetype close)
{
    if (!isPunctuator(tokens[begin], u"{") || begin + 1 >= close || tokens[begin + 1].kind != TokenKind::Name
        || tokens[begin + 1].text != u"return")
        return false;
    const qsizetype last = isPunctuator(tokens[close - 1], u";") ? close - 1 : close;
    return last > begin + 2 && pureRange(tokens, begin + 2, last);
}

// The callback written right after the "(" at open of a callback method,
// "function [name](parameters) { return expression; }",
// "(parameters) => expression" or "name => expression" (an arrow's body may
// be a "{ return ...; }" too), that changes nothing; where it ends (the index
// after it), or -1.
qsizetype callbackEnd(const QList<Token>& tokens, qsizetype open, qsizetype end)
{
    const qsizetype call = closing(tokens, open, end);
    if (call < 0)
        return -1;
    qsizetype i = open + 1;
    if (i < call && tokens[i].kind == TokenKind::Name && tokens[i].text == u"function") {
        ++i;
        if (i < call && tokens[i].kind == TokenKind::Name && isParameterName(tokens[i].text.toString()))
            ++i;
        if (i >= call || !isPunctuator(tokens[i], u"("))
            return -1;
        const qsizetype parameters = closing(tokens, i, call);
        if (parameters < 0 || !parameterList(tokens, i + 1, parameters) || parameters + 1 >= call)
            return -1;
        const qsizetype body = closing(tokens, parameters + 1, call);
        return body >= 0 && returnBody(tokens, parameters + 1, body) ? body + 1 : -1;
    }
    // An arrow's parameters, then "=>".
    qsizetype arrow;
    if (i < call && tokens[i].kind == TokenKind::Name && isParameterName(tokens[i].text.toString())) {
        arrow = i + 1;
    } else if (i < call && isPunctuator(tokens[i], u"(")) {
        const qsizetype parameters = closing(tokens, i, call);
        if (parameters < 0 || !parameterList(tokens, i + 1, parameters))
            return -1;
        arrow = parameters + 1;
    } else {
        return -1;
    }
    if (arrow >= call || !isPunctuator(tokens[arrow], u"=>") || arrow + 1 >= call)
        return -1;
    const qsizetype body = arrow + 1;
    if (isPunctuator(tokens[body], u"{")) {
        const qsizetype close = closing(tokens, body, call);
        return close >= 0 && returnBody(tokens, body, close) ? close + 1 : -1;
    }
    // An expression body runs to the first "," or the call's ")" outside brackets.
    qsizetype bodyEnd = body;
    while (bodyEnd < call && !isPunctuator(tokens[bodyEnd], u",")) {
        const Token& token = tokens[bodyEnd];
        if (opensBracket(token)) {
            bodyEnd = closing(tokens, bodyEnd, call);
            if (bodyEnd < 0)
                return -1;
        }
        ++bodyEnd;
    }
    return bodyEnd > body && pureRange(tokens, body, bodyEnd) ? bodyEnd : -1;
}

// Whether the tokens from begin to end form an expression that changes
// nothing.
bool pureRange(const QList<Token>& tokens, qsizetype begin, qsizetype end)
{
    // A bracket closed that was never opened would close the code around the
    // expression that runs it.
    int depth = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const Token& token = tokens.at(i);
        if (token.kind == TokenKind::Name && reservedWords().contains(token.text.toString()))
            return false;
        if (token.kind != TokenKind::Punctuator)
            continue;
        if (token.text == u"{" || token.text == u"}" || token.text == u";" || token.text == u"=>"
            || token.text == u"=")
            return false;
        // Without a comparator, "sort" orders its receiver by the elements'
        // texts and calls nothing written in the expression.
        if (token.text == u"(" && isCallbackCall(tokens, i) && tokens[i - 1].text == u"sort" && i + 1 < end
            && isPunctuator(tokens[i + 1], u")")) {
            ++depth;
            continue;
        }
        if (token.text == u"(" && isCallbackCall(tokens, i)) {
            // The callback is the call's first argument, and only it is the function.
            const qsizetype after = callbackEnd(tokens, i, end);
            if (after < 0 || after >= end
                || !(isPunctuator(tokens[after], u",") || isPunctuator(tokens[after], u")")))
                return false;
            ++depth;
            // On at the "," or ")" after the callback.
            i = after - 1;
            continue;
        }
        if (token.text == u"(" && !callAllowed(tokens, i))
            return false;
        if (token.text == u"(" || token.text == u"[")
            ++depth;
        else if ((token.text == u")" || token.text == u"]") && --depth < 0)
            return false;
    }
    return true;
}

// The first punctuator text from begin to end outside brackets, or -1.
qsizetype firstOutsideBrackets(const QList<Token>& tokens, qsizetype begin, qsizetype end, QStringView text)
{
    int depth = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const Token& token = tokens[i];
        if (token.kind != TokenKind::Punctuator)
            continue;
        if (opensBracket(token))
            ++depth;
        else if (closesBracket(token))
            --depth;
        else if (token.text == text && depth == 0)
            return i;
    }
    return -1;
}

// One declarator from begin to end: a name that can be the function's own,
// with "= expression" that changes nothing, which "const" needs. Not the
// name of a function that expressions may call: a declaration would make it
// call anything.
bool declarator(const QList<Token>& tokens, qsizetype begin, qsizetype end, bool needsValue)
{
    if (begin >= end || tokens[begin].kind != TokenKind::Name)
        return false;
    const QString name = tokens[begin].text.toString();
    if (!isParameterName(name) || pureFunctions().contains(name))
        return false;
    if (begin + 1 == end)
        return !needsValue;
    return isPunctuator(tokens[begin + 1], u"=") && begin + 2 < end && pureRange(tokens, begin + 2, end);
}

// A "var", "let" or "const" statement from begin (its keyword) to its ";"
// at end.
bool declaration(const QList<Token>& tokens, qsizetype begin, qsizetype end)
{
    const bool needsValue = tokens[begin].text == u"const";
    qsizetype from = begin + 1;
    for (qsizetype comma; (comma = firstOutsideBrackets(tokens, from, end, u",")) >= 0; from = comma + 1) {
        if (!declarator(tokens, from, comma, needsValue))
            return false;
    }
    return declarator(tokens, from, end, needsValue);
}

bool isDeclarationKeyword(const Token& token)
{
    return token.kind == TokenKind::Name
           && (token.text == u"var" || token.text == u"let" || token.text == u"const");
}

// A value of an expression made only of literals.
struct LiteralValue
{
    enum class Type { Null, Boolean, Number, Text } type;
    bool boolean = false;
    double number = 0;
    QString text;

    static LiteralValue null() { return {Type::Null, false, 0, {}}; }
    static LiteralValue of(bool value) { return {Type::Boolean, value, 0, {}}; }
    static LiteralValue of(double value) { return {Type::Number, false, value, {}}; }
    static LiteralValue of(const QString& value) { return {Type::Text, false, 0, value}; }

    bool truth() const
    {
        switch (type) {
        case Type::Null:
            return false;
        case Type::Boolean:
            return boolean;
        case Type::Number:
            return number != 0 && !std::isnan(number);
        case Type::Text:
            return !text.isEmpty();
        }
        return false;
    }
};

// Evaluates literals (texts, decimal numbers, true, false, null) joined by
// "!", unary "-", "<", ">", "<=", ">=", "===", "!==", "==", "!=", "&&",
// "||" and brackets, as the script engine would. Gives up (nullopt) on
// anything else, and where the engine would convert between types.
class LiteralEvaluator
{
public:
    template <typename Tokens>
    explicit LiteralEvaluator(const Tokens& tokens)
        : m_tokens(tokens.constData())
        , m_count(tokens.size())
    {
    }

    std::optional<LiteralValue> run()
    {
        std::optional<LiteralValue> value = either();
        if (!value || m_pos != m_count)
            return std::nullopt;
        return value;
    }

private:
    // Takes the literal's length as written: a view made of a bare array
    // would count its characters on every call, and conditions try every
    // operator at every operand.
    template <qsizetype N>
    bool take(const char16_t (&punctuator)[N])
    {
        if (m_pos < m_count && isPunctuator(m_tokens[m_pos], QStringView(punctuator, N - 1))) {
            ++m_pos;
            return true;
        }
        return false;
    }

    std::optional<LiteralValue> either()
    {
        std::optional<LiteralValue> left = both();
        while (left && take(u"||")) {
            const std::optional<LiteralValue> right = both();
            if (!right)
                return std::nullopt;
            if (!left->truth())
                left = right;
        }
        return left;
    }

    std::optional<LiteralValue> both()
    {
        std::optional<LiteralValue> left = equality();
        while (left && take(u"&&")) {
            const std::optional<LiteralValue> right = equality();
            if (!right)
                return std::nullopt;
            if (left->truth())
                left = right;
        }
        return left;
    }

    static std::optional<bool> equal(const LiteralValue& a, const LiteralValue& b, bool strict)
    {
        if (a.type != b.type) {
            // Loosely, null equals only null (and undefined) among these.
            if (strict || a.type == LiteralValue::Type::Null || b.type == LiteralValue::Type::Null)
                return false;
            // Loosely, the empty text is the number 0, as false is (and true
            // 1); other texts take the engine's number parsing.
            const LiteralValue& text = a.type == LiteralValue::Type::Text ? a : b;
            const LiteralValue& other = &text == &a ? b : a;
            if (text.type != LiteralValue::Type::Text || !text.text.isEmpty())
                return std::nullopt;
            if (other.type == LiteralValue::Type::Boolean)
                return !other.boolean;
            if (other.type == LiteralValue::Type::Number)
                return other.number == 0;
            return std::nullopt;
        }
        switch (a.type) {
        case LiteralValue::Type::Null:
            return true;
        case LiteralValue::Type::Boolean:
            return a.boolean == b.boolean;
        case LiteralValue::Type::Number:
            return a.number == b.number;
        case LiteralValue::Type::Text:
            return a.text == b.text;
        }
        return std::nullopt;
    }

    std::optional<LiteralValue> equality()
    {
        std::optional<LiteralValue> left = relation();
        while (left) {
            bool strict;
            bool negated;
            if (take(u"==="))
                strict = true, negated = false;
            else if (take(u"!=="))
                strict = true, negated = true;
            else if (take(u"=="))
                strict = false, negated = false;
            else if (take(u"!="))
                strict = false, negated = true;
            else
                break;
            const std::optional<LiteralValue> right = relation();
            if (!right)
                return std::nullopt;
            const std::optional<bool> same = equal(*left, *right, strict);
            if (!same)
                return std::nullopt;
            left = LiteralValue::of(*same != negated);
        }
        return left;
    }

    std::optional<LiteralValue> relation()
    {
        std::optional<LiteralValue> left = unary();
        while (left) {
            enum class Relation { Below, Above, AtMost, AtLeast } op;
            if (take(u"<="))
                op = Relation::AtMost;
            else if (take(u">="))
                op = Relation::AtLeast;
            else if (take(u"<"))
                op = Relation::Below;
            else if (take(u">"))
                op = Relation::Above;
            else
                break;
            const std::optional<LiteralValue> right = unary();
            if (!right || right->type != left->type
                || (left->type != LiteralValue::Type::Number && left->type != LiteralValue::Type::Text))
                return std::nullopt;
            // Texts compare by UTF-16 code unit, as the engine does.
            const int order = left->type == LiteralValue::Type::Number
                                ? (left->number < right->number ? -1 : left->number > right->number ? 1 : 0)
                                : QString::compare(left->text, right->text, Qt::CaseSensitive);
            bool holds = false;
            switch (op) {
            case Relation::Below:
                holds = order < 0;
                break;
            case Relation::Above:
                holds = order > 0;
                break;
            case Relation::AtMost:
                holds = order <= 0;
                break;
            case Relation::AtLeast:
                holds = order >= 0;
                break;
            }
            left = LiteralValue::of(holds);
        }
        return left;
    }

    std::optional<LiteralValue> unary()
    {
        if (take(u"!")) {
            const std::optional<LiteralValue> operand = unary();
            if (!operand)
                return std::nullopt;
            return LiteralValue::of(!operand->truth());
        }
        if (take(u"-")) {
            std::optional<LiteralValue> operand = unary();
            if (!operand || operand->type != LiteralValue::Type::Number)
                return std::nullopt;
            operand->number = -operand->number;
            return operand;
        }
        return primary();
    }

    std::optional<LiteralValue> primary()
    {
        if (take(u"(")) {
            std::optional<LiteralValue> inside = either();
            if (!inside || !take(u")"))
                return std::nullopt;
            return inside;
        }
        if (m_pos >= m_count)
            return std::nullopt;
        const Token& token = m_tokens[m_pos++];
        if (token.decoded)
            return LiteralValue::of(*token.decoded);
        if (token.kind == TokenKind::Name) {
            if (token.text == u"true" || token.text == u"false")
                return LiteralValue::of(token.text == u"true");
            if (token.text == u"null")
                return LiteralValue::null();
            return std::nullopt;
        }
        if (token.kind != TokenKind::Literal || token.text.isEmpty())
            return std::nullopt;
        const QChar first = token.text.front();
        if (first == QLatin1Char('\'') || first == QLatin1Char('"'))
            return text(token.text);
        return number(token.text);
    }

    // Decimal digits with an optional fraction; other forms (exponents,
    // hexadecimal, legacy octal) are left to the engine.
    static std::optional<LiteralValue> number(QStringView digits)
    {
        const qsizetype point = digits.indexOf(QLatin1Char('.'));
        const QStringView whole = point < 0 ? digits : digits.left(point);
        const QStringView fraction = point < 0 ? QStringView() : digits.mid(point + 1);
        const auto allDigits = [](QStringView part) { return std::all_of(part.begin(), part.end(), isDigit); };
        if (whole.isEmpty() || !allDigits(whole) || (whole.size() > 1 && whole.front() == QLatin1Char('0'))
            || (point >= 0 && (fraction.isEmpty() || !allDigits(fraction))))
            return std::nullopt;
        bool ok = false;
        const double value = digits.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return LiteralValue::of(value);
    }

    // A quoted text with no escapes but \\, \', \", \n, \r, \t and
    // \uXXXX.
    static std::optional<LiteralValue> text(QStringView quoted)
    {
        const qsizetype end = quoted.size() - 1;
        if (end < 1 || quoted[end] != quoted[0])
            return std::nullopt;
        const auto isHex = [](QChar c) {
            return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                   || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        };
        QString decoded;
        decoded.reserve(end);
        for (qsizetype i = 1; i < end; ++i) {
            const QChar c = quoted[i];
            if (c != QLatin1Char('\\')) {
                if (isLineTerminator(c))
                    return std::nullopt;
                decoded.append(c);
                continue;
            }
            if (++i >= end)
                return std::nullopt;
            switch (quoted[i].unicode()) {
            case '\\':
            case '\'':
            case '"':
                decoded.append(quoted[i]);
                break;
            case 'n':
                decoded.append(QLatin1Char('\n'));
                break;
            case 'r':
                decoded.append(QLatin1Char('\r'));
                break;
            case 't':
                decoded.append(QLatin1Char('\t'));
                break;
            case 'u': {
                if (i + 4 >= end)
                    return std::nullopt;
                const QStringView digits = quoted.mid(i + 1, 4);
                if (!std::all_of(digits.begin(), digits.end(), isHex))
                    return std::nullopt;
                decoded.append(QChar(char16_t(digits.toUInt(nullptr, 16))));
                i += 4;
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return LiteralValue::of(decoded);
    }

    const Token* m_tokens;
    qsizetype m_count;
    qsizetype m_pos = 0;
};

} // namespace expressionscan

std::optional<bool> literalTruth(const QString& expression)
{
    using namespace expressionscan;
    const std::optional<QList<Token>> tokens = Tokenizer(expression).tokens();
    if (!tokens || tokens->isEmpty())
        return std::nullopt;
    const std::optional<LiteralValue> value = LiteralEvaluator(*tokens).run();
    if (!value)
        return std::nullopt;
    return value->truth();
}

// The fixed texts keep the views of their tokens valid: they are never
// written after the condition is built.
class LiteralCondition
{
public:
    QStringList texts;
    // Per text, its tokens; those after the first as they follow a literal.
    QList<QList<expressionscan::Token>> tokens;
    // Per slot, the character before and after it, 0 for none or a space.
    QList<char16_t> before;
    QList<char16_t> after;
    // The truth of a condition without slots.
    std::optional<bool> fixedTruth;
};

namespace {

using expressionscan::isNamePart;

char16_t boundary(QChar c)
{
    return expressionscan::isSpaceInCode(c) ? 0 : c.unicode();
}

// Whether a slot text starting with first, after before, starts a token
// where the joined text would: no token of the text before runs into it.
bool startsApart(char16_t before, QChar first)
{
    const bool quote = first == QLatin1Char('\'') || first == QLatin1Char('"');
    if (!quote && first != QLatin1Char('-') && !(first.unicode() < 0x80 && isNamePart(first)))
        return false;
    if (before == 0)
        return true;
    // "--" would be one token; a regular expression's flags, a name, a
    // number or a property could run on into the slot.
    if (before == u'-')
        return first != QLatin1Char('-');
    return QStringView(u"(=!&|<>,[?:+*%^~;)]{}").contains(QChar(before));
}

// Whether a slot text ending with last, before after, ends a token where
// the joined text would.
bool endsApart(QChar last, char16_t after)
{
    if (last == QLatin1Char('\'') || last == QLatin1Char('"'))
        return true;
    if (!(last.unicode() < 0x80 && isNamePart(last)))
        return false;
    return after == 0 || !(isNamePart(QChar(after)) || after == u'.');
}

} // namespace

std::shared_ptr<const LiteralCondition> compileLiteralCondition(const QStringList& texts)
{
    using namespace expressionscan;
    if (texts.isEmpty())
        return nullptr;
    auto condition = std::make_shared<LiteralCondition>();
    condition->texts = texts;
    const QStringList& own = condition->texts;
    for (qsizetype i = 0; i < own.size(); ++i) {
        const QString& text = own.at(i);
        // Two slots side by side would decide each other's boundaries.
        if (i > 0 && i + 1 < own.size() && text.isEmpty())
            return nullptr;
        QList<Token> tokens;
        if (i > 0)
            tokens.append({TokenKind::Literal, QStringView()});
        if (!Tokenizer(text).appendTo(tokens))
            return nullptr;
        if (i > 0) {
            tokens.removeFirst();
            condition->after.append(text.isEmpty() ? 0 : boundary(text.front()));
        }
        if (i + 1 < own.size())
            condition->before.append(text.isEmpty() ? 0 : boundary(text.back()));
        condition->tokens.append(std::move(tokens));
    }
    if (own.size() == 1) {
        const QList<Token>& tokens = condition->tokens.constFirst();
        if (!tokens.isEmpty())
            if (const std::optional<LiteralValue> value = LiteralEvaluator(tokens).run())
                condition->fixedTruth = value->truth();
    }
    return condition;
}

std::optional<bool> literalTruth(const LiteralCondition& condition, const LiteralSlot* slots, qsizetype count)
{
    using namespace expressionscan;
    if (count != condition.before.size())
        return std::nullopt;
    if (count == 0)
        return condition.fixedTruth;
    // On the stack for the conditions of a run: no allocation per evaluation.
    QVarLengthArray<Token, 32> tokens;
    // The tokens of the fixed text that comes before slot number part (the
    // last one follows every slot).
    const auto appendFixed = [&](qsizetype part) {
        tokens.append(condition.tokens.at(part).constData(), condition.tokens.at(part).size());
    };
    appendFixed(0);
    for (qsizetype i = 0; i < count; ++i) {
        const LiteralSlot& slot = slots[i];
        if (slot.kind == LiteralSlot::Kind::Text) {
            // Its quoted form would start with a quote and end with one,
            // and read back as one literal of this very text.
            if (!startsApart(condition.before.at(i), QLatin1Char('\'')))
                return std::nullopt;
            tokens.append({TokenKind::Literal, QStringView(), &slot.text});
            appendFixed(i + 1);
            continue;
        }
        if (slot.kind == LiteralSlot::Kind::Boolean) {
            // As the name would be read: after "." or "?." it names a
            // property, which no literal form holds.
            const bool afterDot = !tokens.isEmpty()
                                  && (isPunctuator(tokens.last(), u".") || isPunctuator(tokens.last(), u"?."));
            if (afterDot || !startsApart(condition.before.at(i), QLatin1Char(slot.boolean ? 't' : 'f'))
                || !endsApart(QLatin1Char('e'), condition.after.at(i)))
                return std::nullopt;
            tokens.append({TokenKind::Name, slot.boolean ? QStringView(u"true") : QStringView(u"false")});
            appendFixed(i + 1);
            continue;
        }
        const QString& text = slot.text;
        if (text.isEmpty() || !startsApart(condition.before.at(i), text.front())
            || !endsApart(text.back(), condition.after.at(i)))
            return std::nullopt;
        const qsizetype first = tokens.size();
        if (!Tokenizer(text).appendTo(tokens))
            return std::nullopt;
        // What follows was tokenized as following a literal: true, false
        // and null are names that tokenize alike, other names stay with the
        // textual path.
        const Token& last = tokens.last();
        if (tokens.size() == first
            || (last.kind == TokenKind::Name && last.text != u"true" && last.text != u"false" && last.text != u"null"))
            return std::nullopt;
        appendFixed(i + 1);
    }
    const std::optional<LiteralValue> value = LiteralEvaluator(tokens).run();
    if (!value)
        return std::nullopt;
    return value->truth();
}

std::optional<FunctionForm> functionForm(const QString& script)
{
    using namespace expressionscan;
    const std::optional<QList<Token>> tokens = Tokenizer(script).tokens();
    if (!tokens)
        return std::nullopt;
    qsizetype begin = 0;
    while (begin < tokens->size() && isDeclarationKeyword(tokens->at(begin))) {
        const qsizetype end = firstOutsideBrackets(*tokens, begin, tokens->size(), u";");
        if (end < 0 || !declaration(*tokens, begin, end))
            return std::nullopt;
        begin = end + 1;
    }
    qsizetype end = tokens->size();
    if (end > begin && isPunctuator(tokens->at(end - 1), u";"))
        --end;
    if (tokens->isEmpty())
        return FunctionForm{QString(), script};
    if (end == begin || !pureRange(*tokens, begin, end))
        return std::nullopt;
    const auto offset = [&script](const Token& token) { return token.text.data() - script.constData(); };
    const qsizetype start = offset(tokens->at(begin));
    const Token& last = tokens->at(end - 1);
    return FunctionForm{script.left(start), script.mid(start, offset(last) + last.text.size() - start)};
}

bool isParameterName(const QString& name)
{
    using namespace expressionscan;
    // The read-only globals among them: a global variable of that name would
    // keep the built-in value, a parameter would not.
    static const QSet<QString> unusable{QStringLiteral("true"),      QStringLiteral("false"),
                                        QStringLiteral("null"),      QStringLiteral("eval"),
                                        QStringLiteral("undefined"), QStringLiteral("NaN"),
                                        QStringLiteral("Infinity")};
    if (name.isEmpty() || !isNameStart(name.front()) || !std::all_of(name.cbegin(), name.cend(), isNamePart))
        return false;
    return !reservedWords().contains(name) && !operatorWords().contains(name) && !unusable.contains(name);
}

} // namespace tesk::workflow
