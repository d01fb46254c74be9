#include "common/foundation/util/jsonutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QDebug>

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <functional>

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
