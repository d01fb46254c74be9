#include "common/foundation/util/jsonutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <limits>

using testsupport::thrownMessage;

namespace {

const QJsonObject SAMPLE{
    {"object", QJsonObject{{"a", 1}}},
    {"list", QJsonArray{1, 2}},
    {"text", "value"},
    {"number", 5},
};

} // namespace

TEST(JsonUtilsTest, GettersReturnTheTypedMember)
{
    EXPECT_EQ(tesk::getJsonObject(SAMPLE, "object"), (QJsonObject{{"a", 1}}));
    EXPECT_EQ(tesk::getJsonList(SAMPLE, "list"), (QJsonArray{1, 2}));
    EXPECT_EQ(tesk::getJsonString(SAMPLE, "text"), "value");
    EXPECT_EQ(tesk::toJsonString("k", QJsonValue("")), "");
}

TEST(JsonUtilsTest, AccessFailuresNameTheKey)
{
    struct Case
    {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[] { tesk::getJsonObject(SAMPLE, "missing"); }, "Missing key in object; key='missing'"},
        {[] { tesk::getJsonList(SAMPLE, "missing"); }, "Missing key in object; key='missing'"},
        {[] { tesk::getJsonString(SAMPLE, "missing"); }, "Missing key in object; key='missing'"},
        {[] { tesk::getJsonString(SAMPLE, "number"); }, "'number' is not a string"},
        {[] { tesk::getJsonObject(SAMPLE, "list"); }, "'list' is not an object"},
        {[] { tesk::getJsonList(SAMPLE, "object"); }, "'object' is not an list"},
        {[] { tesk::toJsonObject("x", QJsonValue()); }, "'x' is not an object"},
        {[] { tesk::toJsonList("x", QJsonValue("[1]")); }, "'x' is not an list"},
        {[] { tesk::toJsonString("%1", QJsonValue(true)); }, "'%1' is not a string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage(c.call, 0), QString::fromLatin1(c.message));
}

TEST(JsonUtilsTest, TextToVariants)
{
    EXPECT_EQ(tesk::jsonToMap(R"({"a":1,"b":"x","c":[true]})"),
              (QMap<QString, QVariant>{{"a", 1.0}, {"b", "x"}, {"c", QList<QVariant>{true}}}));
    EXPECT_EQ(tesk::jsonToList(R"([1,"two",{"k":"v"}])"),
              (QList<QVariant>{1.0, "two", QMap<QString, QVariant>{{"k", "v"}}}));
    EXPECT_EQ(tesk::jsonToMap(QString::fromUtf8(R"({"ü":"ß"})")),
              (QMap<QString, QVariant>{{QString::fromUtf8("ü"), QString::fromUtf8("ß")}}));
}

namespace {

// What jsonToMap() stands in for.
QVariantMap qtMap(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document.object().toVariantMap() : QVariantMap();
}

// Reports where two variants differ in kind or in value, by path.
void expectSameVariant(const QVariant& expected, const QVariant& actual, const std::string& path)
{
    ASSERT_EQ(actual.typeId(), expected.typeId()) << path;
    if (expected.typeId() == QMetaType::QVariantMap) {
        const QVariantMap want = expected.toMap();
        const QVariantMap got = actual.toMap();
        ASSERT_EQ(got.keys(), want.keys()) << path;
        for (auto it = want.cbegin(); it != want.cend(); ++it)
            expectSameVariant(it.value(), got.value(it.key()), path + "." + it.key().toStdString());
    } else if (expected.typeId() == QMetaType::QVariantList) {
        const QVariantList want = expected.toList();
        const QVariantList got = actual.toList();
        ASSERT_EQ(got.size(), want.size()) << path;
        for (qsizetype i = 0; i < want.size(); ++i)
            expectSameVariant(want.at(i), got.at(i), path + "[" + std::to_string(i) + "]");
    } else if (expected.typeId() == QMetaType::Double) {
        // Bit for bit, so that -0 and 0 differ.
        const double want = expected.toDouble();
        const double got = actual.toDouble();
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << path << ": " << got << " for " << want;
    } else {
        EXPECT_EQ(actual, expected) << path;
    }
}

} // namespace

TEST(JsonUtilsTest, TextToMapGivesWhatQtsParserGives)
{
    const QString highSurrogate(QChar(char16_t(0xd83d)));
    const QString lowSurrogate(QChar(char16_t(0xde00)));
    struct Row
    {
        const char* name;
        QString text;
    };
    const Row rows[] = {
        {"stored file type", QStringLiteral(R"({"filetype_info":{"description":"Not available","encrypted":false,)"
                                            R"("groupIDs":["Not available"],"type_ids":[]},"filetype_time":35})")},
        {"spaces everywhere", QStringLiteral(" \t\r\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" :\n null } \n")},
        {"whole numbers", QStringLiteral(R"({"a":0,"b":-0,"c":42,"d":-17,"e":9223372036854775807,)"
                                         R"("f":-9223372036854775808})")},
        {"whole numbers beyond 64 bits", QStringLiteral(R"({"a":9223372036854775808,"b":-9223372036854775809,)"
                                                        R"("c":123456789012345678901234567890})")},
        {"fractions and exponents", QStringLiteral(R"({"a":1.0,"b":-0.0,"c":1.5e3,"d":2E-2,"e":1e+2,"f":0.1,)"
                                                   R"("g":5e-324,"h":1.7976931348623157e308})")},
        {"number out of range", QStringLiteral(R"({"a":1e400})")},
        {"number below the smallest", QStringLiteral(R"({"a":1e-400,"b":-1e-400})")},
        {"exponents around 2^63", QStringLiteral(R"({"a":1e18,"b":9.2e18,"c":9.3e18,"d":-9.223372036854775808e18})")},
        {"number too long to read here",
         QStringLiteral(R"({"a":1.00000000000000000000000000000000000000000000000001})")},
        {"bad numbers", QStringLiteral(R"({"a":01})")},
        {"plus sign", QStringLiteral(R"({"a":+1})")},
        {"bare minus", QStringLiteral(R"({"a":-})")},
        {"dot without digits", QStringLiteral(R"({"a":1.})")},
        {"words", QStringLiteral(R"({"t":true,"f":false,"n":null,"l":[null,true]})")},
        {"misspelt word", QStringLiteral(R"({"t":tru})")},
        {"escapes", QStringLiteral(R"({"a":"\"\\\/\b\f\n\r\t","\n":"k"})")},
        {"unicode escapes", QStringLiteral(R"({"a":"\u00e9\ud83d\ude00","b":"\ud83d"})")},
        {"bad escape", QStringLiteral(R"({"a":"\x"})")},
        {"control character", QString(QStringLiteral("{\"a\":\"x") + QChar(1) + QStringLiteral("\"}"))},
        {"non-ASCII", QString::fromUtf8("{\"\xc3\xbc\":\"\xe4\xb8\xad \xef\xbf\xbf\"}")},
        {"surrogate pair", QString(QStringLiteral("{\"a\":\"") + highSurrogate + lowSurrogate + QStringLiteral("\"}"))},
        {"lone surrogate", QString(QStringLiteral("{\"a\":\"") + highSurrogate + QStringLiteral("\"}"))},
        {"repeated key", QStringLiteral(R"({"a":1,"b":2,"a":3})")},
        {"keys out of order", QStringLiteral(R"({"c":1,"a":2,"b":{"z":1,"y":2}})")},
        {"empty key and text", QStringLiteral(R"({"":""})")},
        {"deep nesting", QString(QString(100, u'[') + QString(100, u']')).prepend(QStringLiteral("{\"a\":"))
                             .append(u'}')},
        {"garbage after", QStringLiteral(R"({"a":1} x)")},
        {"two objects", QStringLiteral(R"({"a":1}{"b":2})")},
        {"trailing comma", QStringLiteral(R"({"a":1,})")},
        {"missing colon", QStringLiteral(R"({"a" 1})")},
        {"unquoted key", QStringLiteral(R"({a:1})")},
        {"cut short", QStringLiteral(R"({"a":[1,2)")},
        {"an array", QStringLiteral(R"([{"a":1}])")},
        {"byte order mark", QString(QChar(0xfeff) + QStringLiteral(R"({"a":1})"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectSameVariant(QVariant(qtMap(row.text)), QVariant(tesk::jsonToMap(row.text)), "$");
    }
}

TEST(JsonUtilsTest, BadOrOtherKindOfTextGivesEmptyResult)
{
    for (const char* text : {"[1,2]", "not json", "", "{\"a\":", "5"})
        EXPECT_TRUE(tesk::jsonToMap(text).isEmpty()) << text;
    for (const char* text : {"{}", "{\"a\":1}", "[1,", "not json", ""})
        EXPECT_TRUE(tesk::jsonToList(text).isEmpty()) << text;
}

TEST(JsonUtilsTest, VariantsToCompactText)
{
    EXPECT_EQ(tesk::mapToJson({}), "{}");
    EXPECT_EQ(tesk::mapToJson({{"b", 2}, {"a", "x y"}, {"c", QList<QVariant>{1, false}}}),
              R"({"a":"x y","b":2,"c":[1,false]})");
    EXPECT_EQ(tesk::listToJson({}), "[]");
    EXPECT_EQ(tesk::listToJson({1, "two", QMap<QString, QVariant>{{"k", 1.5}}}), R"([1,"two",{"k":1.5}])");
    EXPECT_EQ(tesk::mapToJson({{"t", QString::fromUtf8("ü")}}), QString::fromUtf8(R"({"t":"ü"})"));
}

namespace {

// The conversion compactJson stands in for.
QByteArray qtJson(const QVariantMap& map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

QByteArray qtJson(const QVariantList& list)
{
    return QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(JsonUtilsTest, CompactJsonWritesTheBytesOfQtsConversion)
{
    const QString highSurrogate(QChar(char16_t(0xd83d)));
    const QString lowSurrogate(QChar(char16_t(0xde00)));
    const QVariantMap nested{{"list", QVariantList{1, "a", QVariantList{}, QVariantMap{}}}, {"map", QVariantMap{}}};
    struct Row
    {
        const char* name;
        QVariant value;
    };
    const Row rows[] = {
        {"true", true},
        {"false", false},
        {"int", -42},
        {"uint", 4294967295u},
        {"short", QVariant::fromValue<short>(-7)},
        {"unsigned short", QVariant::fromValue<ushort>(65535)},
        {"largest qint64", std::numeric_limits<qint64>::max()},
        {"smallest qint64", std::numeric_limits<qint64>::min()},
        {"quint64 in the signed range", quint64(9007199254740993ULL)},
        {"quint64 beyond the signed range", std::numeric_limits<quint64>::max()},
        {"double", 0.1},
        {"integral double", 3.0},
        {"large double", 1e300},
        {"tiny double", 5e-324},
        {"negative zero", -0.0},
        {"double beyond 2^53", 9007199254740993.0},
        {"not a number", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", -std::numeric_limits<double>::infinity()},
        {"float", 0.1f},
        {"text", QStringLiteral("plain / text")},
        {"empty text", QString("")},
        {"null text", QString()},
        {"escapes", QStringLiteral("\"\\\b\f\n\r\t")},
        {"controls", QString(QString::fromLatin1("\x01\x1f\x7f", 3) + QChar(0))},
        {"unicode", QString::fromUtf8("\xc3\xbc\xc3\x9f \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbf \xc2\x80")},
        {"lone high surrogate", QString(QStringLiteral("a") + highSurrogate + QStringLiteral("b"))},
        {"lone low surrogate", QString(lowSurrogate + QStringLiteral("b"))},
        {"high surrogate at the end", QString(QStringLiteral("a") + highSurrogate)},
        {"surrogates in reverse", QString(lowSurrogate + highSurrogate)},
        // Plain runs broken by every kind of character that is not plain,
        // at the start, inside and at the end of a text.
        {"runs around escapes",
         QString(QStringLiteral("\"a run\\ then\ttab") + QChar(1) + QString::fromUtf8("x\xc3\xbcy") + highSurrogate
                 + QStringLiteral("z\x7f~\n"))},
        {"long plain text", QString(3000, u'a')},
        {"long text with escapes", QString(QString(1500, u'b') + QStringLiteral("\"") + QString(1500, u'c') + QChar(0))},
        {"text list", QStringList{"a", QString::fromUtf8("\xc3\xbc"), "\"", QString()}},
        {"empty text list", QStringList{}},
        {"empty list", QVariantList{}},
        {"empty map", QVariantMap{}},
        {"nested", nested},
        {"invalid", QVariant()},
        {"null pointer", QVariant::fromValue(nullptr)},
        {"byte array", QByteArray("\x00\xff bytes", 8)},
        {"date and time", QDateTime(QDate(2026, 12, 19), QTime(16, 30, 5, 7), Qt::UTC)},
        {"url", QUrl(QStringLiteral("https://example.org/a b?c=d"))},
        {"uuid", QUuid(QStringLiteral("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}"))},
        {"hash", QVariantHash{{"b", 1}, {"a", QVariantList{true}}}},
        {"JSON value", QJsonValue(QStringLiteral("j"))},
        {"JSON object", QJsonObject{{"k", 1}}},
        {"char", QVariant::fromValue<char>('A')},
        {"signed char", QVariant::fromValue<qint8>(-3)},
        {"QChar", QVariant::fromValue(QChar(u'x'))},
        {"date", QDate(2026, 1, 2)},
    };
    QVariantMap all;
    QVariantList list;
    for (const Row& row : rows) {
        const QVariantMap one{{QString::fromLatin1(row.name), row.value}};
        EXPECT_EQ(tesk::compactJson(one), qtJson(one)) << row.name;
        EXPECT_EQ(tesk::compactJson(QVariantList{row.value}), qtJson(QVariantList{row.value})) << row.name;
        all.insert(QString::fromLatin1(row.name), row.value);
        list.append(row.value);
    }
    EXPECT_EQ(tesk::compactJson(all), qtJson(all));
    EXPECT_EQ(tesk::compactJson(list), qtJson(list));
    EXPECT_EQ(tesk::compactJson(QVariantMap{}), "{}");
    EXPECT_EQ(tesk::compactJson(QVariantList{}), "[]");
}

// Texts long enough to be written several units at a time, with one unit at
// every place in and around such a block: the edges of the plain range, the
// escapes, UTF-8 of each length, surrogates alone and as a pair.
TEST(JsonUtilsTest, CompactJsonWritesEachKindOfUnitAtEveryPlaceOfALongText)
{
    const char16_t units[] = {u' ', u'~', 0x7f,  u'"',   u'\\',  0x00,   0x1f,  0x80,
                              0x7ff, 0x800, 0x7fff, 0x8000, 0xd83d, 0xde00, 0xffff};
    constexpr int SIZE = 20;
    for (const char16_t unit : units) {
        for (int at = 0; at < SIZE; ++at) {
            QString text(SIZE, u'a');
            text[at] = QChar(unit);
            EXPECT_EQ(tesk::compactJson(QVariantList{text}), qtJson(QVariantList{text}))
                << "unit " << int(unit) << " at " << at;
        }
    }
    for (int at = 0; at + 1 < SIZE; ++at) {
        QString text(SIZE, u'b');
        text[at] = QChar(char16_t(0xd83d));
        text[at + 1] = QChar(char16_t(0xde00));
        EXPECT_EQ(tesk::compactJson(QVariantList{text}), qtJson(QVariantList{text})) << "pair at " << at;
    }
}

TEST(JsonUtilsTest, CompactJsonEscapesAndOrdersKeysAsQtDoes)
{
    const QString highSurrogate(QChar(char16_t(0xd83d)));
    // Keys in the map's order, which is that of UTF-16 code units: the
    // emoji's surrogates come before U+FFFF.
    const QVariantMap map{
        {QString::fromUtf8("\xef\xbf\xbf"), 1},
        {QString::fromUtf8("\xf0\x9f\x98\x80"), 2},
        {QStringLiteral("quote\"and\\slash\n"), 3},
        {QString(), 4},
        {QStringLiteral("Z"), 5},
        {QStringLiteral("a"), 6},
        {highSurrogate, 7},
        {QString::fromUtf8("\xc3\xa9"), 8},
    };
    EXPECT_EQ(tesk::compactJson(map), qtJson(map));
    EXPECT_EQ(tesk::compactJson(map),
              QByteArray("{\"\":4,\"Z\":5,\"a\":6,\"quote\\\"and\\\\slash\\n\":3,\"\xc3\xa9\":8,\"\\ud83d\":7,"
                         "\"\xf0\x9f\x98\x80\":2,\"\xef\xbf\xbf\":1}"));
}
