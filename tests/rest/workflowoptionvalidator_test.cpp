#include "rest/workflowoptionvalidator.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::WorkflowOptionValidator;
using testsupport::thrownMessage;

namespace {

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonArray array(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

QJsonValue value(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

using ValidatorPtr = std::unique_ptr<WorkflowOptionValidator::Validator>;

ValidatorPtr createValidator(const char* options)
{
    return ValidatorPtr(WorkflowOptionValidator::createValidator(array(options)));
}

} // namespace

TEST(WorkflowOptionValidatorTest, ParseRejectsTheFirstMalformedDescription)
{
    struct Row
    {
        const char* name;
        const char* definition;
        const char* thrown;
    };
    const Row rows[] = {
        {"no options", R"({"triggers": {}, "blocks": {}})", "no exception"},
        {"empty list", R"({"wf_options": []})", "no exception"},
        {"options not a list", R"({"wf_options": {"type": "group"}})", "'wf_options' is not an list"},
        {"top level not a group", R"({"wf_options": [{"type": "row", "id": "r", "display_name": "R", "fields": []}]})",
            "Top level workflow options must be 'group', type given is 'row'"},
        {"every top level is checked before any field",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "text", "id": "t", "display_name": "T"}]},
                               {"type": "row", "id": "r", "display_name": "R", "fields": []}]})",
            "Top level workflow options must be 'group', type given is 'row'"},
        {"top level without type", R"({"wf_options": [{"id": "g"}]})", "Missing key in object; key='type'"},
        {"top level not an object", R"({"wf_options": ["group"]})", "Missing key in object; key='type'"},
        {"unknown type", R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                             "fields": [{"type": "text", "id": "t", "display_name": "T"}]}]})",
            "Invalid workflow option type 'text'"},
        {"type not a string", R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                                 "fields": [{"type": 3, "id": "t", "display_name": "T"}]}]})",
            "'type' is not a string"},
        {"empty id", R"({"wf_options": [{"type": "group", "id": "", "display_name": "G", "fields": []}]})",
            "Empty workflow option id"},
        {"missing id", R"({"wf_options": [{"type": "group", "display_name": "G", "fields": []}]})",
            "Missing key in object; key='id'"},
        {"missing display name", R"({"wf_options": [{"type": "group", "id": "g", "fields": []}]})",
            "Missing key in object; key='display_name'"},
        {"display name not a string", R"({"wf_options": [{"type": "group", "id": "g", "display_name": 1, "fields": []}]})",
            "'display_name' is not a string"},
        {"repeater needs no display name",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "repeater", "id": "r", "fields": []}]}]})",
            "no exception"},
        {"invalid string validator",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "string", "id": "s", "display_name": "S", "validator": "("}]}]})",
            "Invalid regexp provided for workflow option, regexp: '('"},
        {"invalid stringlist validator",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "stringlist", "id": "s", "display_name": "S", "validator": "[a"}]}]})",
            "Invalid regexp provided for workflow option, regexp: '[a'"},
        {"numeric validator counts as the empty pattern",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "string", "id": "s", "display_name": "S", "validator": 5}]}]})",
            "no exception"},
        {"validator of another type is not compiled",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "number", "id": "n", "display_name": "N", "validator": "("}]}]})",
            "no exception"},
        {"select without choices",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "select", "id": "s", "display_name": "S", "values": []}]}]})",
            "Empty values provided for select workflow option"},
        {"select without values key",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "select", "id": "s", "display_name": "S"}]}]})",
            "Missing key in object; key='values'"},
        {"select deep inside a repeater may be empty",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                "fields": [{"type": "repeater", "id": "r", "fields": [
                    {"type": "row", "id": "w", "display_name": "W", "fields": [
                        {"type": "select", "id": "s", "display_name": "S", "values": []}]}]}]}]})",
            "no exception"},
        {"selectlist may be empty",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "selectlist", "id": "s", "display_name": "S", "values": []}]}]})",
            "no exception"},
        {"group without fields", R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G"}]})",
            "Missing key in object; key='fields'"},
        {"fields not a list", R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": {}}]})",
            "'fields' is not an list"},
        {"feature without fields",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G",
                                "fields": [{"type": "feature", "id": "f", "display_name": "F"}]}]})",
            "Missing key in object; key='fields'"},
        // Options are examined level by level: a fault near the top of a later
        // group is found before a deeper one in an earlier group.
        {"breadth first",
            R"({"wf_options": [
                {"type": "group", "id": "g1", "display_name": "G1", "fields": [
                    {"type": "row", "id": "w", "display_name": "W", "fields": [
                        {"type": "deep", "id": "d", "display_name": "D"}]}]},
                {"type": "group", "id": "g2", "display_name": "G2", "fields": [
                    {"type": "shallow", "id": "s", "display_name": "S"}]}]})",
            "Invalid workflow option type 'shallow'"},
        {"every kind of option well formed",
            R"({"wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
                {"type": "feature", "id": "f", "display_name": "F", "fields": [
                    {"type": "number", "id": "n", "display_name": "N"}]},
                {"type": "objectlist", "id": "l", "display_name": "L", "fields": [
                    {"type": "string", "id": "s", "display_name": "S", "validator": "^[a-z]+$"}]},
                {"type": "select", "id": "c", "display_name": "C", "values": [1, 2]},
                {"type": "selectlist", "id": "cl", "display_name": "CL", "values": ["a"]},
                {"type": "stringlist", "id": "sl", "display_name": "SL"},
                {"type": "bool", "id": "b", "display_name": "B"},
                {"type": "regex", "id": "x", "display_name": "X"},
                {"type": "statictext", "id": "t", "display_name": "T"},
                {"type": "advanced_setting", "id": "a", "display_name": "A", "fields": []},
                {"type": "row", "id": "w", "display_name": "W", "fields": []}]}]})",
            "no exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(thrownMessage([&] { WorkflowOptionValidator::parseWorkflowOption(object(row.definition)); }, 0),
            QString::fromUtf8(row.thrown));
    }
}

TEST(WorkflowOptionValidatorTest, OnlyContainerTypesMustHaveFields)
{
    const QStringList containers{"group", "objectlist", "feature", "repeater", "row", "advanced_setting"};
    for (const QString& type : containers)
        EXPECT_TRUE(WorkflowOptionValidator::typeMustHaveFields(type)) << type.toStdString();
    const QStringList others{"select", "selectlist", "string", "stringlist", "bool", "number", "regex",
        "statictext", "Group", "GROUP", "", "fields"};
    for (const QString& type : others)
        EXPECT_FALSE(WorkflowOptionValidator::typeMustHaveFields(type)) << type.toStdString();
}

TEST(WorkflowOptionValidatorTest, NoOptionsGiveNoValidator)
{
    EXPECT_EQ(createValidator("[]"), nullptr);
}

TEST(WorkflowOptionValidatorTest, ValuesAreCheckedByTheirOptionType)
{
    const ValidatorPtr validator = createValidator(R"([{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "string", "id": "s", "display_name": "S"},
        {"type": "string", "id": "anchored", "display_name": "A", "validator": "^a+$"},
        {"type": "string", "id": "loose", "display_name": "L", "validator": "b"},
        {"type": "stringlist", "id": "sl", "display_name": "SL", "validator": "^[0-9]+$"},
        {"type": "number", "id": "n", "display_name": "N"},
        {"type": "bool", "id": "b", "display_name": "B"},
        {"type": "regex", "id": "x", "display_name": "X"},
        {"type": "select", "id": "c", "display_name": "C", "values": [1, 2]},
        {"type": "selectlist", "id": "cl", "display_name": "CL", "values": ["a", "b"]},
        {"type": "feature", "id": "f", "display_name": "F", "fields": [
            {"type": "number", "id": "limit", "display_name": "Limit"}]},
        {"type": "statictext", "id": "t", "display_name": "T"},
        {"type": "row", "id": "w", "display_name": "W", "fields": []}]}])");
    ASSERT_NE(validator, nullptr);

    struct Row
    {
        const char* key;
        const char* value;
        bool accepted;
    };
    const Row rows[] = {
        {"g.s", R"("any text")", true},
        {"g.s", "12", false},
        {"g.anchored", R"("aaa")", true},
        {"g.anchored", R"("aab")", false},
        {"g.loose", R"("abc")", true},
        {"g.loose", R"("xyz")", false},
        {"g.sl", R"(["1", "22"])", true},
        {"g.sl", "[]", true},
        {"g.sl", R"(["1", "x"])", false},
        {"g.sl", R"(["1", 2])", false},
        {"g.sl", R"("1")", false},
        {"g.n", "17", true},
        {"g.n", "2.5", true},
        {"g.n", R"("5")", false},
        {"g.b", "false", true},
        {"g.b", R"("true")", false},
        {"g.x", R"("a(b)+")", true},
        {"g.x", R"("(")", false},
        {"g.x", "1", false},
        {"g.c", "2", true},
        {"g.c", R"("1")", false},
        {"g.c", "3", false},
        {"g.cl", R"(["b", "a"])", true},
        {"g.cl", R"(["c"])", false},
        {"g.cl", R"("a")", false},
        {"g.f", "true", true},
        {"g.f", "1", false},
        {"g.f.limit", "10", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        QJsonObject values;
        values.insert(QString::fromUtf8(row.key), value(row.value));
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(validator->validate(values, &error, false), row.accepted);
        EXPECT_EQ(error, row.accepted ? QStringLiteral("untouched") : QString::fromUtf8(row.key));
    }

    // Containers, static texts and ids outside the tree have no checker: refused
    // without naming the key.
    for (const char* key : {"g", "g.t", "g.w", "g.f.limit.x", "s"}) {
        SCOPED_TRACE(key);
        QString error = QStringLiteral("untouched");
        EXPECT_FALSE(validator->validate(QJsonObject{{QString::fromUtf8(key), QJsonObject()}}, &error, false));
        EXPECT_EQ(error, "untouched");
    }
}

TEST(WorkflowOptionValidatorTest, EveryValueIsCheckedAndTheLastRefusedKeyReported)
{
    const ValidatorPtr validator = createValidator(R"([{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "number", "id": "a", "display_name": "A"},
        {"type": "number", "id": "b", "display_name": "B"},
        {"type": "number", "id": "c", "display_name": "C"}]}])");
    ASSERT_NE(validator, nullptr);

    QString error;
    EXPECT_FALSE(validator->validate(object(R"({"g.a": "x", "g.b": 1, "g.c": "y"})"), &error, false));
    EXPECT_EQ(error, "g.c");
    EXPECT_FALSE(validator->validate(object(R"({"g.a": "x", "g.b": 1})"), nullptr, false));

    // An unknown key ends the check at once, before later keys are looked at.
    error = QStringLiteral("untouched");
    EXPECT_FALSE(validator->validate(object(R"({"a": 1, "g.c": "y"})"), &error, false));
    EXPECT_EQ(error, "untouched");

    EXPECT_TRUE(validator->validate(object("{}"), &error, false));
}

TEST(WorkflowOptionValidatorTest, RequireAllWantsEveryDescribedOption)
{
    const ValidatorPtr validator = createValidator(R"([{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "number", "id": "a", "display_name": "A"},
        {"type": "bool", "id": "b", "display_name": "B"}]}])");
    ASSERT_NE(validator, nullptr);

    QString error = QStringLiteral("untouched");
    EXPECT_FALSE(validator->validate(object(R"({"g.a": "refused but never looked at"})"), &error, true));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(validator->validate(object(R"({"g.a": 1})"), &error, false));
    EXPECT_TRUE(validator->validate(object(R"({"g.a": 1, "g.b": true})"), &error, true));
    EXPECT_FALSE(validator->validate(object(R"({"g.a": 1, "g.x": true})"), &error, true));
}

TEST(WorkflowOptionValidatorTest, ObjectListEntriesAreCheckedWithIdsOfTheirOwn)
{
    const ValidatorPtr validator = createValidator(R"([{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "objectlist", "id": "l", "display_name": "L", "fields": [
            {"type": "string", "id": "name", "display_name": "Name", "validator": "^[a-z]+$"},
            {"type": "row", "id": "r", "display_name": "R", "fields": [
                {"type": "number", "id": "size", "display_name": "Size"}]}]}]}])");
    ASSERT_NE(validator, nullptr);

    struct Row
    {
        const char* values;
        bool accepted;
    };
    const Row rows[] = {
        {R"({"g.l": []})", true},
        {R"({"g.l": [{"name": "abc"}, {"r.size": 3}]})", true},
        {R"({"g.l": [{"name": "abc", "r.size": 3}]})", true},
        {R"({"g.l": [{"name": "ABC"}]})", false},
        {R"({"g.l": [{"name": "abc", "extra": 1}]})", false},
        {R"({"g.l": [{"g.l.name": "abc"}]})", false},
        {R"({"g.l": [{"size": 3}]})", false},
        {R"({"g.l": {"name": "abc"}})", false},
        {R"({"g.l": ["abc"]})", false},
        // The fields describe the entries, not options of their own.
        {R"({"g.l.name": "abc"})", false},
        {R"({"g.l.r.size": 1})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.values);
        EXPECT_EQ(validator->validate(object(row.values), nullptr, false), row.accepted);
    }
    // The list is the form's one option, so its value alone is complete.
    EXPECT_TRUE(validator->validate(object(R"({"g.l": [{"name": "abc"}]})"), nullptr, true));
}

TEST(WorkflowOptionValidatorTest, LaterOptionWithTheSameIdReplacesTheEarlier)
{
    const ValidatorPtr validator = createValidator(R"([{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "objectlist", "id": "l", "display_name": "L", "fields": [
            {"type": "number", "id": "first", "display_name": "First"}]},
        {"type": "objectlist", "id": "l", "display_name": "L", "fields": [
            {"type": "number", "id": "second", "display_name": "Second"}]},
        {"type": "number", "id": "n", "display_name": "N"},
        {"type": "bool", "id": "n", "display_name": "N"}]}])");
    ASSERT_NE(validator, nullptr);

    EXPECT_TRUE(validator->validate(object(R"({"g.l": [{"second": 2}]})"), nullptr, false));
    EXPECT_FALSE(validator->validate(object(R"({"g.l": [{"first": 1}]})"), nullptr, false));
    EXPECT_TRUE(validator->validate(object(R"({"g.n": true})"), nullptr, false));
    EXPECT_FALSE(validator->validate(object(R"({"g.n": 1})"), nullptr, false));
}

TEST(WorkflowOptionValidatorTest, CreateRefusesDescriptionsWithoutTypeIdOrFields)
{
    struct Row
    {
        const char* options;
        const char* thrown;
    };
    const Row rows[] = {
        {R"([{"id": "g", "fields": []}])", "Missing key in object; key='type'"},
        {R"([{"type": "group", "fields": []}])", "Missing key in object; key='id'"},
        {R"([{"type": "group", "id": 1, "fields": []}])", "'id' is not a string"},
        {R"([{"type": "group", "id": "g"}])", "Missing key in object; key='fields'"},
        {R"([{"type": "objectlist", "id": "l", "fields": 1}])", "'fields' is not an list"},
        {R"([{"type": "group", "id": "g", "fields": [{"type": "number"}]}])", "Missing key in object; key='id'"},
        // No display names or choices are needed to build a checker.
        {R"([{"type": "select", "id": "s"}, {"type": "unknown", "id": "u"}])", "no exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        EXPECT_EQ(thrownMessage([&] { createValidator(row.options); }, 0), QString::fromUtf8(row.thrown));
    }
}
