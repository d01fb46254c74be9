#include "workflow/blockoption.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowvariables.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using tesk::workflow::BlockOption;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowVariables;

namespace {

QSet<QString> keySet(std::initializer_list<const char*> names)
{
    QSet<QString> set;
    for (const char* name : names)
        set.insert(QString::fromUtf8(name));
    return set;
}

TEST(WorkflowVariablesTest, RecordsTheKeysWrittenInEveryWayAndNothingInACopy)
{
    const struct
    {
        const char* name;
        std::function<void(WorkflowVariables&)> write;
        QSet<QString> written;
    } rows[] = {
        {"insert", [](WorkflowVariables& v) { v.insert("a", 2); }, keySet({"a"})},
        {"the same value again", [](WorkflowVariables& v) { v.insert("a", 1); }, keySet({"a"})},
        {"a map", [](WorkflowVariables& v) { v.insert(QVariantMap{{"a", 2}, {"new", 3}}); }, keySet({"a", "new"})},
        {"other variables", [](WorkflowVariables& v) { v.insert(WorkflowVariables{{"b", 1}}); }, keySet({"b"})},
        {"through the index", [](WorkflowVariables& v) { v["b"] = 4; }, keySet({"b"})},
        {"the whole set replaced", [](WorkflowVariables& v) { v = QVariantMap{{"c", 1}}; }, keySet({"c"})},
        {"removed", [](WorkflowVariables& v) { v.remove("a"); }, keySet({})},
        {"removed and set again", [](WorkflowVariables& v) { v.remove("a"); v.insert("a", 1); }, keySet({"a"})},
        {"cleared", [](WorkflowVariables& v) { v.clear(); }, keySet({})},
        {"only read", [](WorkflowVariables& v) { (void)v.value("a"); (void)std::as_const(v)["a"]; }, keySet({})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkflowVariables variables{{"a", 1}, {"b", 2}};
        variables.recordWrites();
        row.write(variables);
        EXPECT_EQ(variables.writtenKeys(), row.written);

        WorkflowVariables copy(variables);
        copy.insert("d", 1);
        EXPECT_TRUE(copy.writtenKeys().isEmpty());
        EXPECT_EQ(variables.writtenKeys(), row.written);
    }
    WorkflowVariables restarted{{"a", 1}};
    restarted.recordWrites();
    restarted.insert("a", 2);
    restarted.recordWrites();
    EXPECT_TRUE(restarted.writtenKeys().isEmpty());
}

TEST(WorkflowVariablesTest, SortedViewsAndComparisonsAnswerAsTheMap)
{
    const QVariantMap map{{"scan.b", 2}, {"Scan.c", 3}, {"scan.a", QVariantMap{{"x", 1}}}, {"rest.url", "/file"},
                          {"empty", QVariant()}};
    const WorkflowVariables variables(map);
    EXPECT_EQ(variables.toMap(), map);
    EXPECT_EQ(QVariantMap(variables).keys(), map.keys());
    EXPECT_EQ(variables.keys(), map.keys());
    EXPECT_EQ(variables.withPrefix("scan."), (QVariantMap{{"scan.a", QVariantMap{{"x", 1}}}, {"scan.b", 2}}));
    EXPECT_TRUE(variables.withPrefix("none").isEmpty());
    EXPECT_TRUE(variables.contains("empty"));

    const struct
    {
        const char* name;
        QVariantMap other;
        bool equal;
    } rows[] = {
        {"the same", map, true},
        {"a value differs", [&] { QVariantMap m = map; m.insert("scan.b", 3); return m; }(), false},
        {"a key missing", [&] { QVariantMap m = map; m.remove("rest.url"); return m; }(), false},
        {"a key more", [&] { QVariantMap m = map; m.insert("zz", 1); return m; }(), false},
        {"a key renamed", [&] { QVariantMap m = map; m.remove("empty"); m.insert("Empty", QVariant()); return m; }(),
         false},
        {"an invalid value set", [&] { QVariantMap m = map; m.insert("empty", 0); return m; }(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(variables == row.other, row.equal);
        EXPECT_EQ(row.other == variables, row.equal);
        EXPECT_EQ(variables != row.other, !row.equal);
        EXPECT_EQ(variables == WorkflowVariables(row.other), row.equal);
    }
}

TEST(WorkflowVariablesTest, ACopyKeepsWhatItSawWhileTheSourceChanges)
{
    WorkflowVariables source{{"a", 1}, {"b", QStringLiteral("text")}};
    const WorkflowVariables copy(source);
    source.insert("a", 2);
    source.remove("b");
    source["c"] = 3;
    EXPECT_EQ(copy, (QVariantMap{{"a", 1}, {"b", "text"}}));
    EXPECT_EQ(source, (QVariantMap{{"a", 2}, {"c", 3}}));
}

// Writes "value" under "name" through the way "how" names, so that a child
// run's hand-back can be checked for each.
class WriteBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit WriteBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        for (const char* option : {"how", "name", "value"})
            addBlockOption(QString::fromUtf8(option), BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
    }
    static QString blockName() { return QStringLiteral("Write"); }
    bool run() override
    {
        const QString how = m_options.value("how").toString();
        const QString name = m_options.value("name").toString();
        const QVariant value = m_options.value("value");
        if (how == QLatin1String("insert")) {
            m_context.insert(name, value);
        } else if (how == QLatin1String("map")) {
            m_context.insert(QVariantMap{{name, value}});
        } else if (how == QLatin1String("index")) {
            m_context.m_variables[name] = value;
        } else if (how == QLatin1String("replace")) {
            QVariantMap all = m_context.m_variables;
            all.insert(name, value);
            m_context.m_variables = all;
        } else if (how == QLatin1String("remove")) {
            m_context.m_variables.remove(name);
        }
        return true;
    }
};

QVariantMap write(const char* how, const char* name, const QVariant& value, const char* next)
{
    return {{"type", "Write"},
            {"options", QVariantMap{{"how", how}, {"name", name}, {"value", value}}},
            {"transition", next ? QVariantMap{{"default", next}} : QVariantMap()}};
}

QVariantMap definitionOf(const QVariantMap& blocks)
{
    return {{"triggers", QVariantMap()}, {"blocks", blocks}};
}

class ChildVariablesTest : public workflowtest::RunFixture
{
protected:
    ChildVariablesTest() { registry.addBlock<WriteBlock>(); }
};

TEST_F(ChildVariablesTest, AChildHandsBackWhatItWroteInAnyWayAndItsOwnChildrenWrote)
{
    const QVariantMap grandChild = definitionOf({{"start", write("insert", "deep", "from grandchild", nullptr)}});
    const struct
    {
        const char* name;
        QVariantMap blocks;
        QVariantMap handedBack;
    } rows[] = {
        {"insert", {{"start", write("insert", "x", "new", nullptr)}}, {{"x", "new"}}},
        {"a map", {{"start", write("map", "x", "new", nullptr)}}, {{"x", "new"}}},
        {"through the index", {{"start", write("index", "x", "new", nullptr)}}, {{"x", "new"}}},
        {"the whole set replaced", {{"start", write("replace", "x", "new", nullptr)}}, {{"x", "new"}}},
        {"the parent's value again", {{"start", write("insert", "kept", "parent's", nullptr)}}, {}},
        {"a parent's variable changed", {{"start", write("insert", "kept", "child's", nullptr)}},
         {{"kept", "child's"}}},
        // A removal stays the child's; only what it holds at its end goes back.
        {"removed", {{"start", write("remove", "kept", QVariant(), nullptr)}}, {}},
        {"removed and set again", {{"start", write("remove", "kept", QVariant(), "b")},
                                   {"b", write("insert", "kept", "again", nullptr)}},
         {{"kept", "again"}}},
        {"written by its own child",
         {{"start", QVariantMap{{"type", "ChildWorkflow"},
                                {"options", QVariantMap{{"definition", grandChild}}},
                                {"transition", QVariantMap()}}}},
         {{"deep", "from grandchild"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables = {{"kept", "parent's"}, {"other", 1}};
        WorkflowContext parent(context);
        const workflowtest::Outcome outcome = workflowtest::runBlock(
            QStringLiteral("ChildWorkflow"), {{"definition", definitionOf(row.blocks)}}, parent);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        QVariantMap expected{{"kept", "parent's"}, {"other", 1}};
        expected.insert(row.handedBack);
        EXPECT_EQ(parent.m_variables, expected);
    }
}

} // namespace
