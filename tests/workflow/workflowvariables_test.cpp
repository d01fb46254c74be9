/*
 * Checks WorkflowVariables mostly against a plain QVariantMap kept as a model: a change is made to
 * both, and a shared helper then compares every way of reading. A child is made by copying a
 * parent and calling startChild() with given values, which lie over the parent's; later changes
 * must show in the child alone. Other tests cover the record of written keys, copies used on
 * several threads and names hashed ahead of a look-up. The last part runs real child workflows
 * through a small writing block and checks which variables the parent holds afterwards.
 */
#include "workflow/blockoption.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowvariables.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>
#include <utility>

using tesk::workflow::BlockOption;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowVariables;

namespace {

// An empty list gives an empty set, which the rows use for "nothing recorded".
QSet<QString> keySet(std::initializer_list<const char*> names)
{
    QSet<QString> set;
    for (const char* name : names)
        set.insert(QString::fromUtf8(name));
    return set;
}

// The texts of the keys written since recordWrites().
QSet<QString> writtenTexts(const WorkflowVariables& variables)
{
    // A set drops repeats, so a key recorded twice would go unnoticed here; the test therefore
    // compares the size of writtenNames() as well.
    QSet<QString> texts;
    for (const WorkflowVariables::Name& name : variables.writtenNames())
        texts.insert(name.text());
    return texts;
}

// The rows show that the record holds keys that were written and are still present. Writing an
// equal value counts, a removed or cleared key drops out, and one that is set again comes back.
TEST(WorkflowVariablesTest, RecordsTheKeysWrittenInEveryWayAndNothingInACopy)
{
    const struct
    {
        const char* name;
        // Runs on {"a": 1, "b": 2} after recording has begun. The row that only reads goes through
        // std::as_const to pick the const index operator, because the non-const one is a way of
        // writing, as the row "through the index" shows.
        std::function<void(WorkflowVariables&)> write;
        QSet<QString> written;
    } rows[] = {
        {"insert", [](WorkflowVariables& v) { v.insert("a", 2); }, keySet({"a"})},
        {"the same value again", [](WorkflowVariables& v) { v.insert("a", 1); }, keySet({"a"})},
        {"one key many times",
         [](WorkflowVariables& v) {
             // Together with the assignment after the loop this makes eleven writes, six to "a"
             // and five to "b", which must leave just two names.
             for (int i = 0; i < 5; ++i) {
                 v.insert("a", i);
                 v.insert(QStringLiteral("b") + QString(), i);
             }
             v["a"] = 7;
         },
         keySet({"a", "b"})},
        {"a map", [](WorkflowVariables& v) { v.insert(QVariantMap{{"a", 2}, {"new", 3}}); }, keySet({"a", "new"})},
        {"other variables", [](WorkflowVariables& v) { v.insert(WorkflowVariables{{"b", 1}}); }, keySet({"b"})},
        {"through the index", [](WorkflowVariables& v) { v["b"] = 4; }, keySet({"b"})},
        {"by a hashed name", [](WorkflowVariables& v) { v.insert(WorkflowVariables::Name(QStringLiteral("n")), 3); },
         keySet({"n"})},
        {"the whole set replaced", [](WorkflowVariables& v) { v = QVariantMap{{"c", 1}}; }, keySet({"c"})},
        {"removed", [](WorkflowVariables& v) { v.remove("a"); }, keySet({})},
        {"removed and set again", [](WorkflowVariables& v) { v.remove("a"); v.insert("a", 1); }, keySet({"a"})},
        {"cleared", [](WorkflowVariables& v) { v.clear(); }, keySet({})},
        {"only read", [](WorkflowVariables& v) { (void)v.value("a"); (void)std::as_const(v)["a"]; }, keySet({})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkflowVariables variables{{"a", 1}, {"b", 2}};
        // Called after the initial values are in place, so "a" and "b" appear in the record only
        // if the row writes them.
        variables.recordWrites();
        row.write(variables);
        EXPECT_EQ(writtenTexts(variables), row.written);
        // Each key once, however often it was written.
        EXPECT_EQ(variables.writtenNames().size(), row.written.size());
        // The names a child's changes are handed back by each find their
        // value as their text does.
        for (const WorkflowVariables::Name& name : variables.writtenNames())
            EXPECT_EQ(variables.value(name), variables.value(name.text()));

        // The copy starts without a record and doesn't record its own write of "d", and that write
        // doesn't reach the source's record either.
        WorkflowVariables copy(variables);
        copy.insert("d", 1);
        EXPECT_TRUE(writtenTexts(copy).isEmpty());
        EXPECT_EQ(writtenTexts(variables), row.written);
    }
    WorkflowVariables restarted{{"a", 1}};
    restarted.recordWrites();
    restarted.insert("a", 2);
    // A second call starts the record over: "a", written just before, is forgotten although its
    // new value stays.
    restarted.recordWrites();
    EXPECT_TRUE(writtenTexts(restarted).isEmpty());
}

TEST(WorkflowVariablesTest, SortedViewsAndComparisonsAnswerAsTheMap)
{
    // The keys are picked for order and case. A QVariantMap sorts capitals first, so "Scan.c"
    // leads the list and must not match the prefix "scan.". The key "empty" holds an invalid
    // QVariant, which value() alone can't tell from a missing key.
    const QVariantMap map{{"scan.b", 2}, {"Scan.c", 3}, {"scan.a", QVariantMap{{"x", 1}}}, {"rest.url", "/file"},
                          {"empty", QVariant()}};
    const WorkflowVariables variables(map);
    EXPECT_EQ(variables.toMap(), map);
    EXPECT_EQ(QVariantMap(variables).keys(), map.keys());
    EXPECT_EQ(variables.keys(), map.keys());
    // Matching entries keep their full keys; the prefix is not cut off.
    EXPECT_EQ(variables.withPrefix("scan."), (QVariantMap{{"scan.a", QVariantMap{{"x", 1}}}, {"scan.b", 2}}));
    EXPECT_TRUE(variables.withPrefix("none").isEmpty());
    EXPECT_TRUE(variables.contains("empty"));

    const struct
    {
        const char* name;
        // The renamed key is the hardest row. Both sides have the same size, and looking up
        // "empty" in the other map gives an invalid value equal to the stored one, so only a test
        // for the key's presence reveals the difference.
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
        // Both operand orders, the negated form and the comparison of two variable sets are
        // checked, so that they can't disagree with each other.
        EXPECT_EQ(variables == row.other, row.equal);
        EXPECT_EQ(row.other == variables, row.equal);
        EXPECT_EQ(variables != row.other, !row.equal);
        EXPECT_EQ(variables == WorkflowVariables(row.other), row.equal);
    }
}

TEST(WorkflowVariablesTest, ACopyKeepsWhatItSawWhileTheSourceChanges)
{
    WorkflowVariables source{{"a", 1}, {"b", QStringLiteral("text")}};
    // Taken before an overwrite, a removal and an addition through the index, so that each kind of
    // change to the source is shown to leave the copy alone.
    const WorkflowVariables copy(source);
    source.insert("a", 2);
    source.remove("b");
    source["c"] = 3;
    EXPECT_EQ(copy, (QVariantMap{{"a", 1}, {"b", "text"}}));
    EXPECT_EQ(source, (QVariantMap{{"a", 2}, {"c", 3}}));
}

// Twenty given values, enough to be read through a shared layer, and one
// that replaces the parent's "b".
QVariantMap largeGiven()
{
    // The result has 21 entries. Other tests name keys from given.0 to given.19 directly, so the
    // range can't shrink without changing them.
    QVariantMap given{{"b", "given"}};
    for (int i = 0; i < 20; ++i)
        given.insert(QStringLiteral("given.%1").arg(i), i);
    return given;
}

// Every way of reading, checked against the map the variables should hold.
void expectHolds(const WorkflowVariables& variables, const QVariantMap& model)
{
    EXPECT_EQ(variables, model);
    EXPECT_EQ(model, variables);
    EXPECT_EQ(variables.toMap(), model);
    EXPECT_EQ(variables.keys(), model.keys());
    EXPECT_EQ(variables.size(), model.size());
    EXPECT_EQ(variables.isEmpty(), model.isEmpty());
    // The expected part is found by a plain scan of the model, so it doesn't depend on the prefix
    // search being tested.
    EXPECT_EQ(variables.withPrefix("given."), [&] {
        QVariantMap found;
        for (auto it = model.cbegin(); it != model.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("given.")))
                found.insert(it.key(), it.value());
        }
        return found;
    }());
    // Inserting into a map would hide a key delivered twice, for instance "b" once from the given
    // values and once from the parent. Each key is therefore looked for before it is added.
    QVariantMap visited;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
        EXPECT_FALSE(visited.contains(it.key())) << it.key().toStdString();
        visited.insert(it.key(), *it);
    }
    EXPECT_EQ(visited, model);
    // The model's own keys can only prove presence. The extra ones are keys that the tests remove
    // or never set, so that a removed key still showing from a lower layer is caught.
    QStringList probed = model.keys();
    probed << "a" << "b" << "c" << "new" << "given.0" << "given.19" << "missing";
    for (const QString& key : std::as_const(probed)) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(variables.contains(key), model.contains(key));
        EXPECT_EQ(variables.value(key), model.value(key));
        EXPECT_EQ(variables.value(key, "fallback"), model.value(key, "fallback"));
        const auto found = variables.constFind(key);
        // Ends this helper early on a mismatch, but not the calling test, since a fatal googletest
        // failure returns only from the function it stands in.
        ASSERT_EQ(found != variables.cend(), model.contains(key));
        if (found != variables.cend()) {
            EXPECT_EQ(found.key(), key);
            EXPECT_EQ(found.value(), model.value(key));
        }
    }
}

// Each change is run from each starting shape. The child must then read as one flat map that had
// the same change, and its parent must read as before.
TEST(LayeredVariablesTest, AChildsVariablesAnswerAsOneMapThroughEveryChange)
{
    // A change and what it answers (a removal's count, a taken value).
    using Change = std::function<QVariant(WorkflowVariables&)>;
    const struct
    {
        const char* name;
        // Returns what the operation answered, or an invalid QVariant if there is nothing to
        // compare, so that removal counts and taken values are checked along with the contents.
        Change change;
    } rows[] = {
        {"nothing", [](WorkflowVariables&) { return QVariant(); }},
        {"a parent's variable set", [](WorkflowVariables& v) { v.insert("a", 10); return QVariant(); }},
        {"a given variable set", [](WorkflowVariables& v) { v.insert("given.3", "x"); return QVariant(); }},
        {"a new variable", [](WorkflowVariables& v) { v.insert("new", 1); return QVariant(); }},
        {"a map of them",
         [](WorkflowVariables& v) {
             // One call reaches three places: "a" comes from the parent, "given.4" from the given
             // values where there are many, and "new" is nowhere yet.
             v.insert(QVariantMap{{"a", 11}, {"given.4", 12}, {"new", 13}});
             return QVariant();
         }},
        {"a parent's variable removed", [](WorkflowVariables& v) { return QVariant(v.remove("a")); }},
        {"a given variable removed", [](WorkflowVariables& v) { return QVariant(v.remove("given.0")); }},
        {"a given variable over the parent's removed", [](WorkflowVariables& v) { return QVariant(v.remove("b")); }},
        {"removed twice", [](WorkflowVariables& v) { return QVariant(v.remove("a") * 10 + v.remove("a")); }},
        {"a missing one removed", [](WorkflowVariables& v) { return QVariant(v.remove("missing")); }},
        {"an own one removed",
         [](WorkflowVariables& v) {
             v.insert("new", 1);
             return QVariant(v.remove("new"));
         }},
        {"an own one over a lower one removed",
         [](WorkflowVariables& v) {
             // Dropping only the child's own 5 would let the parent's 1 show through again. The
             // removal has to hide the lower value too and still count as one.
             v.insert("a", 5);
             return QVariant(v.remove("a"));
         }},
        {"removed and set again",
         [](WorkflowVariables& v) {
             v.remove("b");
             v.insert("b", "again");
             return QVariant();
         }},
        {"taken", [](WorkflowVariables& v) { return v.take("b"); }},
        {"a removed one taken",
         [](WorkflowVariables& v) {
             // The parent still holds "a", but a take after the removal must answer as for a
             // missing key and not fetch the parent's value.
             v.remove("a");
             return v.take("a");
         }},
        {"changed through the index",
         [](WorkflowVariables& v) {
             // Reads a lower value and writes the result into the child: 3 becomes 4. In the
             // nested start the parent has removed "c", so the read gives an invalid value,
             // toInt() gives 0 and the result is 1.
             v["c"] = v["c"].toInt() + 1;
             return QVariant();
         }},
        {"a missing one made through the index", [](WorkflowVariables& v) { return v["new"]; }},
        {"a removed one made through the index",
         [](WorkflowVariables& v) {
             // The index has to create an invalid value here; bringing back the parent's 1 would
             // undo the removal.
             v.remove("a");
             return v["a"];
         }},
        {"the whole set replaced",
         [](WorkflowVariables& v) {
             v = QVariantMap{{"z", 1}};
             return QVariant();
         }},
        {"cleared",
         [](WorkflowVariables& v) {
             v.clear();
             return QVariant();
         }},
        {"cleared and set",
         [](WorkflowVariables& v) {
             // After clear() only the new "a" may remain. Lower values that are merely out of
             // sight must not return with the first insert.
             v.clear();
             v.insert("a", 1);
             return QVariant();
         }},
    };
    // What a map does with the same change.
    const auto applied = [](const Change& change, const QVariantMap& model) {
        // Makes the change on variables built straight from the model, with no child started on
        // them, so expected contents and answer come from the same lambda as the layered run.
        WorkflowVariables flat(model);
        const QVariant answer = change(flat);
        return std::make_pair(flat.toMap(), answer);
    };
    const QVariantMap parentValues{{"a", 1}, {"b", 2}, {"c", 3}};
    const struct
    {
        const char* name;
        QVariantMap given;
        // The parent is itself a child, with a removal of its own.
        bool nested;
    } starts[] = {
        {"nothing given", {}, false},
        {"a few given", {{"b", "given"}, {"given.0", 0}}, false},
        {"many given", largeGiven(), false},
        {"many given to a child's child", largeGiven(), true},
    };
    for (const auto& start : starts) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(start.name) + ": " + row.name);
            WorkflowVariables parent(parentValues);
            QVariantMap parentModel = parentValues;
            // Startings below include a parent that is itself a child. The model follows the same
            // order: the given values replace equal keys, then "c" goes and "p" is added.
            if (start.nested) {
                parent.startChild(largeGiven());
                parent.remove("c");
                parent.insert("p", 1);
                parentModel.insert(largeGiven());
                parentModel.remove("c");
                parentModel.insert("p", 1);
            }
            QVariantMap model = parentModel;
            // Inserting a map replaces keys that exist, so a given "b" wins over the parent's 2,
            // just as it must in the child.
            model.insert(start.given);

            WorkflowVariables child(parent);
            child.startChild(start.given);
            // Checked once before the change, so that a fault in setting up the child isn't
            // mistaken for one in the change.
            expectHolds(child, model);
            const auto [changedModel, expectedAnswer] = applied(row.change, model);
            EXPECT_EQ(row.change(child), expectedAnswer);
            expectHolds(child, changedModel);
            // The parent is compared last, after the child has changed, because a child that wrote
            // into layers it shares with its parent would show up only here.
            expectHolds(parent, parentModel);
        }
    }
}

TEST(LayeredVariablesTest, DeepChildrenKeepEveryLevelsChanges)
{
    WorkflowVariables variables{{"level", 0}, {"kept", "root"}};
    QVariantMap model{{"level", 0}, {"kept", "root"}};
    for (int level = 1; level <= 20; ++level) {
        SCOPED_TRACE(level);
        QVariantMap given = largeGiven();
        given.insert("given.level", level);
        WorkflowVariables child(variables);
        child.startChild(given);
        model.insert(given);
        child.insert("level", level);
        // Level 1 removes given.1 and level 2 gives it again while removing given.2, so removals
        // are repeatedly covered by newer given values. At level 20 the remainder is 0, which
        // leaves given.0 as the one missing key.
        child.remove(QStringLiteral("given.%1").arg(level % 20));
        model.insert("level", level);
        model.remove(QStringLiteral("given.%1").arg(level % 20));
        expectHolds(child, model);
        // The finished child becomes the next level's parent, which is how the depth builds up.
        variables = child;
    }
}

TEST(LayeredVariablesTest, CopiesOnOtherThreadsKeepTheirOwnValuesOverSharedLayers)
{
    const QVariantMap given = largeGiven();
    WorkflowVariables parent{{"a", 1}, {"b", 2}};
    WorkflowVariables child(parent);
    child.startChild(given);
    // The parent's "b" is left out because the given map brings its own "b", which replaces it.
    QVariantMap childModel{{"a", 1}};
    childModel.insert(given);

    constexpr int threads = 4;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<QVariantMap> seen(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The copy is made in the capture, on the starting thread and before the new one runs, so
        // it can't race with the changes to the child further down. The lambda is mutable because
        // it alters that copy. The given map is shared by reference, which works as it is only
        // read and outlives the joins.
        running.emplace_back([t, &given, &seen, copy = WorkflowVariables(child)]() mutable {
            // A child of the copy, given the same map on this thread.
            WorkflowVariables grandChild(copy);
            grandChild.startChild(given);
            for (int i = 0; i < 50; ++i) {
                copy.insert("a", t * 100 + i);
                copy.remove("given.1");
                grandChild.insert("given.2", t);
            }
            // The given keys end at given.19, so this prefix matches given.2 alone, and the copy
            // takes over just that value from its grandchild.
            copy.insert(grandChild.withPrefix("given.2"));
            seen[size_t(t)] = copy.toMap();
        });
    }
    // Meanwhile the source and its parent change.
    for (int i = 0; i < 50; ++i) {
        parent.insert("b", i);
        child.insert("given.3", i);
    }
    // All threads have to finish before their results are read and before the vectors they refer
    // to go out of scope.
    for (std::thread& thread : running)
        thread.join();

    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        QVariantMap expected = childModel;
        // The last of fifty rounds counts: thread 2 ends with "a" at 249, given.2 at 2 and no
        // given.1. Its given.3 is still 3, although the source set that key to other values
        // meanwhile.
        expected.insert("a", t * 100 + 49);
        expected.remove("given.1");
        expected.insert("given.2", t);
        EXPECT_EQ(seen[size_t(t)], expected);
    }
    // The source shows only its own change. The parent's "b" ends at 49, while the child keeps the
    // given "b" that lies over it.
    childModel.insert("given.3", 49);
    expectHolds(child, childModel);
    expectHolds(parent, {{"a", 1}, {"b", 49}});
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
        // An unknown "how" writes nothing and the block still succeeds, so a mistyped row would
        // show up as a wrong set of variables and not as a failed run.
        const QString how = m_options.value("how").toString();
        const QString name = m_options.value("name").toString();
        const QVariant value = m_options.value("value");
        if (how == QLatin1String("insert")) {
            m_context.insert(name, value);
        } else if (how == QLatin1String("map")) {
            m_context.insert(QVariantMap{{name, value}});
        } else if (how == QLatin1String("index")) {
            // Goes to the variables directly and not through the context's insert(), since a block
            // can change them that way too.
            m_context.m_variables[name] = value;
        } else if (how == QLatin1String("replace")) {
            // Assigning the whole map writes every variable again, not just the named one; the row
            // that uses this still expects only "x" as a difference in the parent.
            QVariantMap all = m_context.m_variables;
            all.insert(name, value);
            m_context.m_variables = all;
        } else if (how == QLatin1String("remove")) {
            m_context.m_variables.remove(name);
        }
        return true;
    }
};

// Builds one block of a definition. A null "next" gives an empty transition map, which ends the
// run after this block; otherwise the default transition leads to the named block.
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
    // Adds only the writing block. The tests also run "ChildWorkflow", which they expect the base
    // fixture's registry to know already.
    ChildVariablesTest() { registry.addBlock<WriteBlock>(); }
};

TEST_F(ChildVariablesTest, AChildHandsBackWhatItWroteInAnyWayAndItsOwnChildrenWrote)
{
    const QVariantMap grandChild = definitionOf({{"start", write("insert", "deep", "from grandchild", nullptr)}});
    const struct
    {
        const char* name;
        QVariantMap blocks;
        // What the parent gains or sees changed, not everything the child held. For the row with a
        // removal it is empty: the parent keeps its "kept".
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
        // Set anew for each row, so that nothing handed back by an earlier row is still there. The
        // block runs on a copy of this context.
        context.m_variables = {{"kept", "parent's"}, {"other", 1}};
        WorkflowContext parent(context);
        const workflowtest::Outcome outcome = workflowtest::runBlock(
            QStringLiteral("ChildWorkflow"), {{"definition", definitionOf(row.blocks)}}, parent);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        QVariantMap expected{{"kept", "parent's"}, {"other", 1}};
        expected.insert(row.handedBack);
        // The whole set is compared, so a variable that leaked from the child beyond the expected
        // ones fails the row too.
        EXPECT_EQ(parent.m_variables, expected);
    }
}

TEST_F(ChildVariablesTest, AChildHandsBackOnlyWhatItChangedOfTheValuesItWasGiven)
{
    const auto childOf = [](const QVariantMap& blocks, const QVariantMap& given) {
        return QVariantMap{{"definition", definitionOf(blocks)}, {"variables", given}};
    };
    QVariantMap large = largeGiven();
    large.insert("kept", "given");
    // The same rows run with 2 and with 22 given values. Both sets need "kept" as "given" and
    // given.0 as 0, because the rows write exactly these keys.
    const QVariantMap givens[] = {{{"kept", "given"}, {"given.0", 0}}, large};
    for (const QVariantMap& given : givens) {
        // Receives the same given values as the child, so the row using it shows that only "deep"
        // travels up through both levels.
        const QVariantMap grandChild = childOf({{"start", write("insert", "deep", "from grandchild", nullptr)}}, given);
        const struct
        {
            const char* name;
            QVariantMap blocks;
            QVariantMap handedBack;
        } rows[] = {
            {"a given value written again", {{"start", write("insert", "given.0", 0, nullptr)}}, {}},
            {"a given value changed", {{"start", write("insert", "given.0", 5, nullptr)}}, {{"given.0", 5}}},
            {"a given value over the parent's written again", {{"start", write("insert", "kept", "given", nullptr)}},
             {}},
            {"the parent's value written over the given one",
             {{"start", write("index", "kept", "parent's", nullptr)}}, {{"kept", "parent's"}}},
            {"a given value removed", {{"start", write("remove", "given.0", QVariant(), nullptr)}}, {}},
            {"a parent's variable changed", {{"start", write("map", "other", 2, nullptr)}}, {{"other", 2}}},
            {"written by its own child given the same",
             {{"start", QVariantMap{{"type", "ChildWorkflow"}, {"options", grandChild}, {"transition", QVariantMap()}}}},
             {{"deep", "from grandchild"}}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(given.size()) + " given: " + row.name);
            context.m_variables = {{"kept", "parent's"}, {"other", 1}};
            WorkflowContext parent(context);
            const workflowtest::Outcome outcome =
                workflowtest::runBlock(QStringLiteral("ChildWorkflow"), childOf(row.blocks, given), parent);
            EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
            QVariantMap expected{{"kept", "parent's"}, {"other", 1}};
            expected.insert(row.handedBack);
            EXPECT_EQ(parent.m_variables, expected);
        }
    }
}

} // namespace

TEST(LayeredVariablesTest, LookUpsThroughManyLayersFindEachKeyWhereItLiesAndBorrowNoText)
{
    // Five levels of children, each given and writing keys that lie over,
    // remove or sit beside the ones below; near misses of every key too.
    WorkflowVariables variables{{"k0", 0}};
    QVariantMap model{{"k0", 0}};
    for (int level = 1; level <= 5; ++level) {
        QVariantMap given;
        // The step grows with the level: level 1 gives k0 to k19, level 5 gives k0, k5 and so on
        // up to k95. Some keys are thus covered again and others lie in one layer only.
        for (int i = 0; i < 20; ++i)
            given.insert(QStringLiteral("k%1").arg(i * level), QStringLiteral("given %1/%2").arg(level).arg(i));
        WorkflowVariables child(variables);
        child.startChild(given);
        model.insert(given);
        for (int i = 0; i < 10; ++i) {
            // At level 1 this removes k1, k10, k19 and k28, the last of which isn't set at all,
            // and writes for example 101 to k4 and 102 to k7.
            const QString key = QStringLiteral("k%1").arg(i * 3 + level);
            if (i % 3 == 0) {
                child.remove(key);
                model.remove(key);
            } else {
                child.insert(key, level * 100 + i);
                model.insert(key, level * 100 + i);
            }
        }
        variables = child;
    }
    expectHolds(variables, model);
    QStringList probed;
    // The highest key set is k95, so the range runs well past it and includes numbers that were
    // never used. The variants with a space or a capital differ from real keys in one character.
    for (int i = 0; i < 120; ++i) {
        const QString key = QStringLiteral("k%1").arg(i);
        probed << key << key + QLatin1Char(' ') << key.toUpper() << QLatin1Char(' ') + key;
    }
    probed << QString() << QStringLiteral("k");
    for (const QString& key : std::as_const(probed)) {
        SCOPED_TRACE(key.toStdString());
        // A look-up by a text borrowed from a buffer that changes afterwards
        // keeps nothing of it.
        QString buffer(key.constData(), key.size());
        // fromRawData() copies nothing, so this string is only a view of the buffer and changes
        // with it.
        const QString borrowed = QString::fromRawData(buffer.constData(), buffer.size());
        EXPECT_EQ(variables.value(borrowed), model.value(key));
        EXPECT_EQ(variables.contains(borrowed), model.contains(key));
        const auto found = variables.constFind(borrowed);
        EXPECT_EQ(found == variables.cend() ? QVariant() : found.value(), model.value(key));
        // A name hashed once, as a definition's references are, finds the same.
        const WorkflowVariables::Name name(borrowed);
        // Overwrites the text the name was made from. The name still has to give the old text and
        // find its value, so it needs a copy of its own.
        buffer.fill(QLatin1Char('x'));
        EXPECT_EQ(name.text(), key);
        EXPECT_EQ(variables.value(name), model.value(key));
        const auto named = variables.constFind(name);
        EXPECT_EQ(named == variables.cend() ? QVariant() : named.value(), model.value(key));
    }
    // Read in full once more, to show that the many look-ups, a good part of them for missing
    // keys, added nothing.
    expectHolds(variables, model);
}

// A child's changes go back to its parent by name: one set over a key the
// child removed shows again, in the child and in a parent that lies over
// layers of its own.
TEST(LayeredVariablesTest, ANameSetOverARemovedKeyShowsItsValue)
{
    WorkflowVariables variables{{"a", 1}, {"b", 2}};
    // Started on the variables themselves and not on a copy, so their own "a" and "b" become the
    // lower values. Recording begins only afterwards, which keeps "c" out of the record.
    variables.startChild({{QStringLiteral("c"), 3}});
    variables.recordWrites();
    variables.remove(QStringLiteral("a"));
    const WorkflowVariables::Name a(QStringLiteral("a"));
    // The removal must be visible through a hashed name as well, before the same name is used to
    // set the key again.
    EXPECT_TRUE(variables.constFind(a) == variables.cend());
    variables.insert(a, 4);
    EXPECT_EQ(variables.value(QStringLiteral("a")), QVariant(4));
    EXPECT_EQ(variables.constFind(a).value(), QVariant(4));
    expectHolds(variables, QVariantMap{{"a", 4}, {"b", 2}, {"c", 3}});
    EXPECT_EQ(writtenTexts(variables), keySet({"a"}));
}

// A name hashed before the process's hash seed changed still finds the
// variables set after the change.
TEST(LayeredVariablesTest, ANameHashedBeforeTheSeedChangedFindsItsVariable)
{
    const WorkflowVariables::Name name(QStringLiteral("scan.result"));
    const WorkflowVariables::Name missing(QStringLiteral("scan.other"));
    // QHash mixes a process-wide seed into its hashes. The names above were made under the earlier
    // seed and the variables below are filled under the new one, so a stored hash used as it
    // stands could miss its entry.
    QHashSeed::setDeterministicGlobalSeed();
    WorkflowVariables variables{{"scan.result", 3}};
    WorkflowVariables child(variables);
    child.startChild({{QStringLiteral("given"), 1}});
    EXPECT_EQ(variables.value(name), QVariant(3));
    EXPECT_EQ(child.value(name), QVariant(3));
    EXPECT_FALSE(child.value(missing).isValid());
    // From here the older name is used for a removed key and then for a write. The value is read
    // back by plain text too, so an entry filed under a stale hash would be noticed.
    child.remove(QStringLiteral("scan.result"));
    EXPECT_FALSE(child.value(name).isValid());
    EXPECT_TRUE(child.constFind(name) == child.cend());
    child.insert(name, 4);
    EXPECT_EQ(child.value(QStringLiteral("scan.result")), QVariant(4));
    EXPECT_EQ(child.constFind(name).value(), QVariant(4));
    // The seed belongs to the whole process, so it is made random again for later tests. The
    // checks above are EXPECTs, which let the test run on to this line even when one fails.
    QHashSeed::resetRandomGlobalSeed();
}
