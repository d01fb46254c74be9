/*
 * These tests run blocks that hand work to something else: a child workflow, a script or an
 * extension module. Some run a whole definition and read from the recorded trail which branch was
 * taken; others run a single block through runBlock() and look at its result and error. Both ways
 * leave their variables in a context, which the tests then compare, often as a whole map. The
 * fixture's context lives through a whole test, so looped cases clear it or work on a copy.
 * Extension calls pass through a real manager to a fake module, whose answers must be scripted
 * before the block runs.
 */
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using tesk::Extension::ExtensionManager;
using tesk::workflow::BaseWorkflow;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowContext;
using workflowtest::json;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

class RunBlocksTest : public workflowtest::RunFixture
{
protected:
    // A name that is not set gives an invalid QVariant, which differs from QVariant(false), so a
    // missing variable cannot pass for a false one.
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromUtf8(name)); }
};

// One block of the type with the options, then "yes" on success and "no"
// on failure, each recording its name.
QVariantMap oneBlock(const QString& type, const QVariantMap& options)
{
    // The empty transition ends the workflow at the recording block, so the trail holds exactly
    // one of the two marks.
    const auto record = [](const char* mark) {
        return QVariantMap{{"type", "Record"}, {"options", QVariantMap{{"mark", mark}}}, {"transition", QVariantMap()}};
    };
    // The empty "triggers" object is needed, as a definition without that key is refused.
    return {{"triggers", QVariantMap()},
            {"blocks", QVariantMap{{"start", QVariantMap{{"type", type},
                                                          {"options", options},
                                                          {"transition", QVariantMap{{"default", "yes"}, {"error", "no"}}}}},
                                   {"yes", record("yes")},
                                   {"no", record("no")}}}};
}

TEST_F(RunBlocksTest, ChildRunsInlineOrByPathWithItsVariablesAndHandsBackWhatItSet)
{
    // The dotted name between the percent signs is a single flat key, not a path into nested maps.
    // The strict comparison with 30 also shows that the number reaches the script as a number. The
    // second block then overwrites a variable that the parent has set.
    const QVariantMap inline_ = json(R"({"triggers": {}, "blocks": {
        "start": {"type": "Js", "options": {"script": "%scan.filescan.timeout% === 30", "output": "child.saw_timeout"},
                  "transition": {"default": "mark"}},
        "mark": {"type": "SetInContext", "options": {"name": "child.set", "value": "inline"}, "transition": {}}}})")
                                    .toVariantMap();
    const struct
    {
        const char* name;
        QVariantMap source;
        QString set;
    } cases[] = {
        {"inline", {{"definition", inline_}}, "inline"},
        {"file", {{"path", ":/workflows/child/inner.workflow"}}, "from file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the parent's own child.set lets the later check tell an overwritten value
        // from one that was merely added.
        context.m_variables.clear();
        context.insert(QStringLiteral("child.set"), QStringLiteral("parent's"));
        QVariantMap options = c.source;
        options.insert(QStringLiteral("variables"), QVariantMap{{"scan.filescan.timeout", 30}});
        QVariantMap definition = oneBlock(QStringLiteral("ChildWorkflow"), options);
        // The parent ends on a failure of its own.
        QVariantMap blocks = definition.value("blocks").toMap();
        // Inserting under "yes" replaces the block made by oneBlock(). It still records its mark
        // but fails, so workflow.result must be false although the child succeeded: the parent's
        // own ending decides.
        blocks.insert("yes", QVariantMap{{"type", "Record"},
                                         {"options", QVariantMap{{"mark", "yes"}, {"result", false}}},
                                         {"transition", QVariantMap()}});
        definition.insert("blocks", blocks);
        run(definition);

        // Reaching "yes" shows that the ChildWorkflow block itself succeeded; the failure comes
        // after it.
        EXPECT_EQ(trail(), QStringList{QStringLiteral("yes")});
        EXPECT_EQ(variable("child.saw_timeout"), QVariant(true));
        EXPECT_EQ(variable("child.set"), QVariant(c.set));
        EXPECT_EQ(variable("workflow.result"), QVariant(false));
        // The variables given to the child stay the child's.
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("scan.filescan.timeout")));
    }
}

TEST_F(RunBlocksTest, ChildHandsBackOnlyTheVariablesItAddedOrChanged)
{
    // A null next leaves the transition empty, which ends the chain. The child runs start, then a
    // to h in order.
    const auto set = [](const char* name, const char* value, const char* next) {
        return QVariantMap{{"type", "SetInContext"},
                           {"options", QVariantMap{{"name", name}, {"value", value}}},
                           {"transition", next ? QVariantMap{{"default", next}} : QVariantMap()}};
    };
    // The child must see "given" here, not the parent's text of the same name. The answer is kept
    // in saw_given, which is handed back like any other new variable.
    const QVariantMap sawGiven{{"type", "Js"},
                               {"options", QVariantMap{{"script", "%shadowed% === 'given'"}, {"output", "saw_given"}}},
                               {"transition", QVariantMap{{"default", "a"}}}};
    // Keys before, between and after the parent's and the given ones; the
    // given "same" and the parent's "m" set again to equal texts of their own.
    const QVariantMap child{{"triggers", QVariantMap()},
                            {"blocks", QVariantMap{{"start", sawGiven},
                                                   {"a", set("0first", "new", "b")},
                                                   {"b", set("given", "changed", "c")},
                                                   {"c", set("same", "kept", "d")},
                                                   {"d", set("m", "parent m", "e")},
                                                   {"e", set("k", "between", "f")},
                                                   {"f", set("a", "parent a changed", "g")},
                                                   {"g", set("shadowed_set", "child's", "h")},
                                                   {"h", set("zlast", "new", nullptr)}}}};
    context.m_variables.clear();
    context.insert(QStringLiteral("a"), QStringLiteral("parent a"));
    context.insert(QStringLiteral("m"), QStringLiteral("parent m"));
    // The child never touches this nested map, so it must come through the merge as it was.
    context.insert(QStringLiteral("z"), QVariantMap{{"x", 1}});
    // Given values hide the parent's for the child only.
    context.insert(QStringLiteral("shadowed"), QStringLiteral("parent's"));
    context.insert(QStringLiteral("shadowed_set"), QStringLiteral("parent's"));
    // The block is run alone, without a parent workflow around it, so what is in the context
    // afterwards comes from the parent's variables and the hand-back only.
    const Outcome outcome =
        runBlock(QStringLiteral("ChildWorkflow"),
                 {{"definition", child},
                  {"variables", QVariantMap{{"given", "at start"}, {"same", "kept"}, {"untouched", QVariantList{1, 2}},
                                            {"shadowed", "given"}, {"shadowed_set", "given"}}}},
                 context);
    EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
    // What counts is whether a value differs from the one the child started with. "given" went
    // from "at start" to "changed" and comes back though the parent never had it; "same" was set
    // to an equal "kept" and "untouched" was left alone, so neither does. "shadowed" keeps the
    // parent's text, while "shadowed_set" was changed by the child and replaces it. No
    // workflow.result arrives from the child either.
    const QVariantMap expected{
        {"0first", "new"}, {"a", "parent a changed"}, {"given", "changed"}, {"k", "between"},
        {"m", "parent m"}, {"saw_given", true}, {"shadowed", "parent's"}, {"shadowed_set", "child's"},
        {"z", QVariantMap{{"x", 1}}}, {"zlast", "new"},
    };
    EXPECT_EQ(context.m_variables, expected);
}

TEST_F(RunBlocksTest, EqualInlineChildDefinitionsShareOneConfiguration)
{
    // The raw string needs its own delimiter because the URL pattern contains a closing bracket
    // followed by a quote, which would end a plain one. The doubled backslash is JSON escaping and
    // becomes a single one in the pattern.
    const QVariantMap definition = json(R"json({"triggers": {}, "blocks": {
        "start": {"type": "ChildWorkflow", "transition": {"default": "second"}, "options": {"definition":
            {"triggers": {"rest": {"method": "GET", "url": "/child/(\\d+)"}},
             "blocks": {"start": {"type": "Record", "options": {"mark": "child"}, "transition": {}}}}}},
        "second": {"type": "ChildWorkflow", "transition": {}, "options": {"definition":
            {"triggers": {"rest": {"method": "GET", "url": "/child/(\\d+)"}},
             "blocks": {"start": {"type": "Record", "options": {"mark": "child"}, "transition": {}}}}}}}})json")
                                       .toVariantMap();
    run(definition);
    EXPECT_EQ(trail(), (QStringList{"child", "child"}));
    EXPECT_EQ(variable("workflow.result"), QVariant(true));

    const QVariantMap blocks = definition.value("blocks").toMap();
    // Digs the child definition out of one block's options. The two definitions are separate parts
    // of the JSON that merely have equal content.
    const auto childOf = [&](const char* id) {
        return blocks.value(id).toMap().value("options").toMap().value("definition").toMap();
    };
    const BaseWorkflow first(childOf("start"), context);
    const BaseWorkflow second(childOf("second"), context);
    // Addresses are compared, not patterns: two separate configurations would hold equal
    // expressions too, so only the same object proves that they are shared.
    EXPECT_EQ(&first.getRegexp(), &second.getRegexp());
}

TEST_F(RunBlocksTest, ChildFailuresAndRefusals)
{
    // The failing block has no "error" transition, so the child ends there. "never" in the trail
    // would mean that the default transition was followed in spite of the failure.
    const QVariantMap failing = json(R"({"triggers": {}, "blocks": {
        "start": {"type": "Record", "options": {"mark": "child", "result": false}, "transition": {"default": "never"}},
        "never": {"type": "Record", "options": {"mark": "never"}, "transition": {}}}})")
                                    .toVariantMap();
    const QString exactlyOne = QStringLiteral("ChildWorkflow needs exactly one of 'definition' and 'path'");
    const struct
    {
        const char* name;
        QVariantMap options;
        // This is the calling context's depth, and the child runs one deeper: 67 gives a child at
        // 68, which still runs, and 68 would give 69, which is refused.
        int depth;
        // Empty where the child ran and failed by itself; a text where the block refused to start
        // it or could not load it.
        QString error;
        // The child's records come back to the caller even when it fails, while a refused child
        // leaves no trail at all.
        QStringList trail;
    } cases[] = {
        {"child ends on its error target", {{"definition", failing}}, 1, {}, {"child"}},
        {"unknown path", {{"path", ":/workflows/child/absent.workflow"}}, 1,
         "Can't open workflow configuration file; path=':/workflows/child/absent.workflow'", {}},
        {"path outside the folder", {{"path", "/etc/passwd"}}, 1, "Child workflow path not allowed: /etc/passwd", {}},
        {"path climbing out", {{"path", ":/workflows/../child/inner.workflow"}}, 1,
         "Child workflow path not allowed: :/workflows/../child/inner.workflow", {}},
        {"path outside through a reference", {{"path", "&requested"}}, 1,
         "Child workflow path not allowed: /tmp/evil.workflow", {}},
        {"both", {{"path", ":/workflows/child/inner.workflow"}, {"definition", failing}}, 1, exactlyOne, {}},
        {"neither", {{"variables", QVariantMap{{"a", 1}}}}, 1, exactlyOne, {}},
        {"malformed definition", {{"definition", QVariantMap{{"blocks", QVariantMap()}}}}, 1,
         "Missing key in object; key='triggers'", {}},
        {"a copy of depth 68 is the deepest", {{"definition", failing}}, 67, {}, {"child"}},
        {"a copy of depth 69 is refused", {{"definition", failing}}, 68, "Child workflow nesting too deep", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case keeps the depth and the trail of one case out of the next.
        WorkflowContext local(context);
        local.m_depth = c.depth;
        // The case that gives "&requested" as its path reads this value. The error names the
        // resolved text, so the path check comes after the reference is followed.
        local.insert(QStringLiteral("requested"), QStringLiteral("/tmp/evil.workflow"));
        const Outcome outcome = runBlock(QStringLiteral("ChildWorkflow"), c.options, local);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(local.m_variables.value(QStringLiteral("trail")).toStringList(), c.trail);
    }
}

// The inline form finds itself through the variable "self", which every level inherits from its
// parent; the other form names its own kind of definition by path. Neither would end without the
// limit.
TEST_F(RunBlocksTest, SelfIncludingDefinitionStopsAtTheDepthLimit)
{
    const QVariantMap selfInline = json(R"({"triggers": {}, "blocks": {
        "start": {"type": "Record", "options": {"mark": "level"}, "transition": {"default": "again"}},
        "again": {"type": "ChildWorkflow", "options": {"definition": "&self"}, "transition": {}}}})")
                                       .toVariantMap();
    for (const bool byPath : {false, true}) {
        SCOPED_TRACE(byPath ? "by path" : "inline");
        testsupport::LogCapture capture;
        context.m_variables.clear();
        context.insert(QStringLiteral("self"), selfInline);
        std::unique_ptr<BaseWorkflow> workflow =
            byPath ? std::make_unique<BaseWorkflow>(QStringLiteral(":/workflows/child/self.workflow"), context)
                   : std::make_unique<BaseWorkflow>(selfInline, context);
        // Each level records its mark before it starts the next one, and changed variables are
        // handed back up, so the outermost trail counts the levels that ran. The refusal at depth
        // 69 fails the block at 68, and that failure passes up through every level to the result.
        workflow->run();
        // One level per depth from this context's 1 to 68.
        EXPECT_EQ(trail().size(), 68);
        EXPECT_EQ(variable("workflow.result"), QVariant(false));
        int refusals = 0;
        // Only the lines with the refusal's own text are counted, each adding 1. One is expected,
        // since the outer levels fail because of their child and not because of the depth.
        for (const QString& line : capture.linesWithId(97))
            refusals += line.contains(QStringLiteral("Child workflow nesting too deep"));
        EXPECT_EQ(refusals, 1);
    }
}

TEST_F(RunBlocksTest, JsFollowsTheTruthValueOfItsScript)
{
    // Had the quoted text been pasted in as it is, the fifth-last case's script would have had
    // other meanings. With a proper literal the comparison with 'x' is false; pasted between
    // quotes it would read 'x' || 'y' === 'x', which is truthy and would lead to "yes".
    const struct
    {
        const char* name;
        QVariant a;
        QString script;
        const char* path;
        bool warned;
    } cases[] = {
        {"holds", 3, "%a% > 2", "yes", false},
        {"does not hold", 1, "%a% > 2", "no", false},
        // A text is one literal whatever it holds: "x' || 'y" is eight characters.
        {"quote stays inside the literal", "x' || 'y", "%a%.length === 8", "yes", false},
        {"quote compared whole", "x' || 'y", "%a% === 'x'", "no", false},
        {"syntax error", 3, "%a% >", "no", true},
        {"reference error", 3, "undefinedName.x", "no", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        context.m_variables.clear();
        context.insert(QStringLiteral("a"), c.a);
        run(oneBlock(QStringLiteral("Js"), {{"script", c.script}, {"output", "out"}}));
        EXPECT_EQ(trail(), QStringList{QString::fromUtf8(c.path)});
        // The output variable holds a boolean in each case, and a script that fails to parse or
        // throws stores false rather than leaving it unset.
        EXPECT_EQ(variable("out"), QVariant(QString::fromUtf8(c.path) == QLatin1String("yes")));
        // A script that is simply false takes the error transition without a warning; only a
        // script that could not be evaluated logs one.
        const QList<QString> warnings = capture.linesWithId(93);
        EXPECT_EQ(warnings.size(), c.warned ? 1 : 0);
        for (const QString& line : warnings)
            EXPECT_TRUE(line.contains(QStringLiteral("Transition expression failed"))) << line.toStdString();
    }
}

TEST_F(RunBlocksTest, JsGlobalsDoNotReachTheNextScript)
{
    // Assigning to an undeclared name creates a global in a non-strict script, and its value 5 is
    // truthy, so the workflow goes on to "check". Were the global kept between scripts, typeof
    // would give 'number' there and "clean" would be false.
    run(json(R"({"triggers": {}, "blocks": {
        "start": {"type": "Js", "options": {"script": "leaked = 5"}, "transition": {"default": "check"}},
        "check": {"type": "Js", "options": {"script": "typeof leaked === 'undefined'", "output": "clean"},
                  "transition": {}}}})")
            .toVariantMap());
    EXPECT_EQ(variable("clean"), QVariant(true));
}

TEST_F(RunBlocksTest, BlocksWithoutTheirServiceFailWithAWarning)
{
    // This context is given no service registry. It is shared by the cases on purpose, so that the
    // check after the loop covers what any of them wrote.
    WorkflowContext bare;
    const struct
    {
        QString type;
        QVariantMap options;
        const char* service;
    } cases[] = {
        {"Js", {{"script", "true"}}, "EvaluationPool"},
        {"InvokeExtension", {{"module", "alpha"}, {"mid", 1}}, "ExtensionManager"},
        {"ValidateWorkflowJson", {{"input", "&definition"}, {"output", "errors"}}, "WorkflowFactory"},
        {"ServeWelcomeWizard", {{"output", "wizard"}}, "ConfigDb"},
        {"StoreAuditLog", {{"output", "audit"}, {"system", "config"}}, "AuditLog"},
    };
    // The reference "&definition" has a value to resolve to, which leaves the absent service as
    // the reason for the failure.
    bare.insert(QStringLiteral("definition"), QVariantMap{{"triggers", QVariantMap()}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        testsupport::LogCapture capture;
        const Outcome outcome = runBlock(c.type, c.options, bare);
        EXPECT_FALSE(outcome.result);
        // The block reports the failure through its result and the log alone; the outcome carries
        // no text.
        EXPECT_EQ(outcome.error, QString());
        const QList<QString> lines = capture.linesWithId(4756);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("block='%1Block'").arg(c.type))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QString::fromUtf8(c.service))) << lines.first().toStdString();
    }
    // No block may have written its output variable before it noticed that the service was absent.
    EXPECT_EQ(bare.m_variables.keys(), QStringList{QStringLiteral("definition")});
}

// The scriptable fake module "alpha" through the real extension manager.
class InvokeExtensionTest : public ::testing::Test
{
protected:
    // Blocks reach the manager through the context's registry, so it has to be initialised and
    // registered before the first block runs.
    InvokeExtensionTest()
    {
        manager.init({});
        services.add<ExtensionManager>(&manager);
        context.m_services = &services;
    }
    ~InvokeExtensionTest() override
    {
        // This message has to go out before deinit(), while the module is still loaded. Its answer
        // is not looked at.
        QVariantMap answer;
        manager.invoke({{"module", "alpha"}, {"mid", 9005}}, answer);
        manager.deinit();
    }

    // The module answers this map to the input {"command": command}.
    void script(const QString& command, const QVariantMap& answer)
    {
        // The call goes straight to the manager and not through a block, so preparing answers
        // leaves the context unchanged.
        QVariantMap ignored;
        manager.invoke({{"module", "alpha"}, {"mid", 9000}, {"input", QVariantMap{{"command", command}, {"answer", answer}}}},
                       ignored);
    }

    // Shows what a block really sent to the module. The query does not count as a message itself:
    // after a block's call with mid 7, the answer still describes that call.
    QVariantMap lastMessage()
    {
        QVariantMap answer;
        manager.invoke({{"module", "alpha"}, {"mid", 9001}}, answer);
        return answer.value("output").toMap().value("last").toMap();
    }

    // Only "alpha" is listed, so any other module name is reported as not found. The manager is
    // declared before the registry and the context that lead to it, and so outlives both.
    ExtensionManager manager{QList<QString>{QStringLiteral("alpha")}, QStringLiteral(FAKE_MODULE_DIR)};
    tesk::ServiceRegistry services;
    WorkflowContext context;
};

TEST_F(InvokeExtensionTest, AnswersBecomeOutputOrError)
{
    // The fake module picks its answer by the "command" in the input, so each text here must match
    // the one used in a case below.
    script("ok", {{"rc", 0}, {"output", QVariantMap{{"k", "v"}}}});
    script("no rc", {{"output", QVariantMap{{"k", 1}}}});
    script("bad", {{"rc", -1}, {"error", "boom"}});
    context.insert(QStringLiteral("in"), QVariantMap{{"command", "ok"}});
    const struct
    {
        const char* name;
        QVariantMap options;
        bool result;
        // The variables expected from the block alone. A success writes only the one named by
        // "output" and a failure only the one named by "error", even where the options name both.
        QVariantMap written;
    } cases[] = {
        {"output stored", {{"module", "alpha"}, {"mid", 42}, {"input", QVariantMap{{"command", "ok"}}}, {"output", "out"}, {"error", "err"}},
         true, {{"out", QVariantMap{{"k", "v"}}}}},
        {"input by reference", {{"module", "alpha"}, {"mid", 42}, {"input", "&in"}, {"output", "out"}}, true,
         {{"out", QVariantMap{{"k", "v"}}}}},
        {"no rc is success", {{"module", "alpha"}, {"mid", 42}, {"input", QVariantMap{{"command", "no rc"}}}, {"output", "out"}},
         true, {{"out", QVariantMap{{"k", 1}}}}},
        {"negative rc", {{"module", "alpha"}, {"mid", 42}, {"input", QVariantMap{{"command", "bad"}}}, {"output", "out"}, {"error", "err"}},
         false, {{"err", "boom"}}},
        {"module not loaded", {{"module", "absent"}, {"mid", 42}, {"output", "out"}, {"error", "err"}}, false,
         {{"err", "Extension 'absent' not found"}}},
        // A literal-only option takes "&x" as the text it is: the variable x never chooses the module.
        {"module is never a reference", {{"module", "&x"}, {"mid", 42}, {"error", "err"}}, false,
         {{"err", "Extension '&x' not found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext local(context);
        // The variable x names a module that is loaded. If "&x" were followed as a reference, the
        // last case would succeed instead of failing.
        local.insert(QStringLiteral("x"), QStringLiteral("alpha"));
        const Outcome outcome = runBlock(QStringLiteral("InvokeExtension"), c.options, local);
        EXPECT_EQ(outcome.result, c.result);
        // Failures are reported in the variable named by the "error" option, not in the outcome,
        // whose text stays empty in every case.
        EXPECT_EQ(outcome.error, QString());
        QVariantMap written = local.m_variables;
        // The two variables placed by the test are taken out, which leaves what the block wrote.
        written.remove(QStringLiteral("in"));
        written.remove(QStringLiteral("x"));
        EXPECT_EQ(written, c.written);
    }

    // This has to succeed before the next check means anything, as the last message would
    // otherwise be one from the cases above. With no "input" option the module receives an empty
    // map under that key, not a message without it.
    ASSERT_TRUE(runBlock(QStringLiteral("InvokeExtension"), {{"module", "alpha"}, {"mid", 7}}, context).result);
    EXPECT_EQ(lastMessage(), (QVariantMap{{"module", "alpha"}, {"mid", 7}, {"input", QVariantMap()}}));
}

TEST_F(InvokeExtensionTest, ValidatorTakesModuleAndMethodAsLiteralsOnly)
{
    WorkflowBlockRegistry registry;
    // The definitions made by oneBlock() contain Record blocks, so the validator has to know that
    // type.
    registry.addBlock<workflowtest::RecordBlock>();
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows/none"), &registry, {});
    // The method id comes as a small JSON text, which lets the same parameter give a real number
    // in one call and a string in the other.
    const auto definition = [](const char* module, const char* mid) {
        return QJsonObject::fromVariantMap(oneBlock(QStringLiteral("InvokeExtension"),
                                                    {{"module", module}, {"mid", json(mid).value("v").toVariant()}}));
    };
    EXPECT_EQ(factory.validateWorkflow(definition("alpha", R"({"v": 9000})")), QStringList());
    // The "input" option accepts a reference, but "mid" is taken as it stands, so "&mid" is just a
    // text where a number is needed. It is reported at validation, before any run.
    EXPECT_EQ(factory.validateWorkflow(definition("alpha", R"({"v": "&mid"})")),
              QStringList{QStringLiteral("workflow: Value for option 'mid' is invalid for block 'InvokeExtension'")});
}

} // namespace
