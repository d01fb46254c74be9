/*
 * Feeds workflow definitions written as JSON text to a WorkflowValidator and compares the list of
 * lines it returns, order included. The base fixture fills a block registry and turns text into
 * named configurations, and the parameterised test sends one definition per row through a
 * validator made for that row. The remaining tests cover what a single call can't show: triggers
 * remembered between calls on one validator, checks that record nothing, a null registry, an
 * exception out of a block's constructor, and the name a loader leaves on a configuration.
 * Expected messages are written without the leading "name: ", which a helper adds.
 */
#include "support/rowname.h"
#include "support/thrown.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfiguration.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowvalidator.h"
#include "workflowtestsupport.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowConfiguration;
using tesk::workflow::WorkflowConfigurationLoader;
using tesk::workflow::WorkflowValidator;
using namespace workflowtest;

namespace {

// googletest builds a new fixture for every test and every parameter row, so neither registry nor
// parsed configurations carry over. Tests create their validators as locals holding a pointer to
// the registry; locals die before the fixture does, so that pointer stays valid.
class ValidatorTest : public testing::Test
{
protected:
    ValidatorTest()
    {
        // These are the types the definitions may name. "Missing", "reply", "Unknown" and
        // "Nowhere" have to stay unregistered, since rows and tests rely on them being unknown.
        // "ValidateSession" is used by the rows without being added here, and they expect no "not
        // available" line for it.
        m_registry.addBlock<PassBlock>();
        m_registry.addBlock<ReplyBlock>();
        m_registry.addBlock<LiteralTextBlock>();
        m_registry.addBlock<NoFormBlock>();
        m_registry.addBlock<ThrowingBlock>();
    }

    // A configuration of its own under the given name.
    const WorkflowConfiguration* parse(const char* text, const QString& name = QStringLiteral("fixture.workflow"))
    {
        // An empty object here means the fixture text itself is wrong, so the text is printed. The
        // check is an EXPECT because googletest's ASSERT macros need a function returning void,
        // and this one returns a pointer.
        const QJsonObject object = json(text);
        EXPECT_FALSE(object.isEmpty()) << text;
        // The uncached parse yields an object this fixture owns, so it can be renamed on the next
        // line, and the same text can be parsed again under another name as the trigger tests do.
        m_parsed.push_back(WorkflowConfigurationLoader::parseUncached(object));
        m_parsed.back()->setName(name);
        return m_parsed.back().get();
    }

    // Keeps the order of the messages and turns an empty list into an empty list, which is how
    // rows without errors compare. With the default name, {"A"} becomes {"fixture.workflow: A"}.
    // That default has to match the one in parse(), or rows that pass no name would all fail.
    static QStringList prefixed(const QStringList& messages, const QString& name = QStringLiteral("fixture.workflow"))
    {
        QStringList lines;
        for (const QString& message : messages)
            lines.append(name + QStringLiteral(": ") + message);
        return lines;
    }

    WorkflowBlockRegistry m_registry;
    // Owner of everything parse() hands out as a raw pointer. Growth of the vector moves the
    // unique_ptrs and not the configurations, so earlier pointers stay valid when a test parses
    // several definitions.
    std::vector<std::unique_ptr<WorkflowConfiguration>> m_parsed;
};

struct FixtureCase
{
    // Becomes part of the generated test's name, which googletest requires to be unique within the
    // suite, so two rows shouldn't share a name.
    const char* name;
    const char* definition;
    // The complete expected list, empty for a valid definition. For a bad conditional transition
    // the line names the target, as in 'gone'; for the two fixed transitions it names the key,
    // 'default' or 'error', and not the target. An empty target gives no line.
    QStringList messages;
};

// Uses WithParamInterface and not TestWithParam because ValidatorTest already derives from
// testing::Test, and a second Test base would be ambiguous.
class ValidatorFixtureTest : public ValidatorTest, public testing::WithParamInterface<FixtureCase>
{
};

TEST_P(ValidatorFixtureTest, ReportsTheLinesInOrder)
{
    WorkflowValidator validator(&m_registry);
    // Comparing whole lists makes a missing, extra or reordered line fail. In the row on
    // unreachable blocks, "start" leads to "b" and back, while "island" leads only to "island2";
    // the walk from "start" meets neither island, hence the count of 2, although "island2" has a
    // transition pointing at it.
    EXPECT_EQ(validator.validateWorkflow(parse(GetParam().definition)), prefixed(GetParam().messages));
}

// The rows fix the order of the lines. Unknown types come first, then options, then transitions,
// the count of unreachable blocks, the REST trigger and last the session check. Within a stage,
// blocks go by sorted key and not by text order: "b" is reported before "start". The last row
// shows the stages: "a" sorts before "start", yet the unknown type of "start" precedes the option
// errors of "a". Without a "start" block only that fact is reported, with neither a count nor a
// session line.
const FixtureCase fixtures[] = {
    {"valid restricted rest workflow",
     R"J({"triggers": {"rest": {"method": "GET", "url": "/admin/items/(\\d+)"}},
         "blocks": {"start": {"type": "ValidateSession", "transition": {"default": "reply", "error": "fail"}},
                    "reply": {"type": "Reply", "options": {"code": 200, "body": {"k": "&x"}}, "transition": {}},
                    "fail": {"type": "Reply", "options": {"code": "&_errorCode"}, "transition": {}}}})J",
     {}},
    {"the session check with its own options",
     R"J({"triggers": {"rest": {"method": "PUT", "url": "/admin/(\\w+)"}},
         "blocks": {"start": {"type": "ValidateSession",
                              "options": {"right": "&rest.params.1", "access": "write", "skip_csrf_token": true},
                              "transition": {"default": "next"}},
                    "next": {"type": "ValidateSession", "options": {"skip_csrf_token": "yes", "session_id": "plain"},
                             "transition": {}}}})J",
     {"Value for option 'session_id' is invalid for block 'ValidateSession'",
      "Value for option 'skip_csrf_token' is invalid for block 'ValidateSession'"}},
    {"internal workflow needs no session",
     R"J({"triggers": {"internal": "cleanup"}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J", {}},
    {"no trigger at all", R"J({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J", {}},
    {"unknown and miscased types",
     R"J({"triggers": {}, "blocks": {"start": {"type": "reply", "transition": {"default": "b"}},
                                    "b": {"type": "Missing", "options": {"code": 1}, "transition": {}}}})J",
     {"WorkflowBlock not available 'Missing'", "WorkflowBlock not available 'reply'"}},
    {"option not declared and required option missing",
     R"J({"triggers": {}, "blocks": {"start": {"type": "Reply", "options": {"extra": 1}, "transition": {"default": "b"}},
                                    "b": {"type": "Reply", "transition": {}}}})J",
     {"Required option 'code' is missing for block 'Reply'",
      "Not allowed option 'extra' is given for block 'Reply'", "Required option 'code' is missing for block 'Reply'"}},
    {"option values",
     R"J({"triggers": {}, "blocks": {
         "start": {"type": "Reply", "options": {"code": "abc", "body": null, "token": "plain"},
                   "transition": {"default": "b"}},
         "b": {"type": "Reply", "options": {"code": "&later", "token": "&t"}, "transition": {"default": "c"}},
         "c": {"type": "LiteralText", "options": {"text": "&kept as text"}, "transition": {"default": "d"}},
         "d": {"type": "LiteralText", "options": {"text": ""}, "transition": {"default": "e"}},
         "e": {"type": "NoForm", "options": {"x": 1}, "transition": {"default": "f"}},
         "f": {"type": "Reply", "options": {"code": "17", "body": "&b"}, "transition": {}}}})J",
     {"Value for option 'text' is invalid for block 'LiteralText'", "Value for option 'x' is invalid for block 'NoForm'",
      "Value for option 'code' is invalid for block 'Reply'", "Value for option 'token' is invalid for block 'Reply'"}},
    {"transition targets",
     R"J({"triggers": {}, "blocks": {"start": {"type": "Pass",
         "transition": {"%b% == 1": "gone", "%a% == 1": "start", "%c% == 1": "", "default": "nowhere", "error": "lost"}}}})J",
     {"WorkflowBlock transition not available from 'start' to 'gone'",
      "WorkflowBlock transition not available from 'start' to 'default'",
      "WorkflowBlock transition not available from 'start' to 'error'"}},
    {"no start block",
     R"J({"triggers": {}, "blocks": {"begin": {"type": "Pass", "transition": {"default": "end"}},
                                    "end": {"type": "Pass", "transition": {}}}})J",
     {"Workflow doesn't have a 'start' item"}},
    {"unreachable blocks are counted",
     R"J({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {"default": "gone", "%x% == 1": "b"}},
                                    "b": {"type": "Pass", "transition": {"error": "start"}},
                                    "island": {"type": "Pass", "transition": {"default": "island2"}},
                                    "island2": {"type": "Pass", "transition": {}}}})J",
     {"WorkflowBlock transition not available from 'start' to 'default'", "Can not reach 2 block(s) in workflow."}},
    {"method without url",
     R"J({"triggers": {"rest": {"method": "GET"}}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J",
     {"REST trigger url and method should mutually exist or not."}},
    {"url without method",
     R"J({"triggers": {"rest": {"url": "/nomethod"}}, "blocks": {"start": {"type": "ValidateSession", "transition": {}}}})J",
     {"REST trigger url and method should mutually exist or not."}},
    {"invalid url pattern",
     R"J({"triggers": {"rest": {"method": "GET", "url": "/admin/(x"}},
         "blocks": {"start": {"type": "ValidateSession", "transition": {}}}})J",
     {"REST trigger URL: '/admin/(x' is not a valid regular expression."}},
    {"restricted rest workflow must validate the session",
     R"J({"triggers": {"rest": {"method": "GET", "url": "/open"}}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J",
     {"REST triggered workflow should validate the session"}},
    {"unrestricted rest workflow may start anywhere",
     R"J({"triggers": {"rest": {"method": "GET", "url": "/open2", "restricted": false}},
         "blocks": {"start": {"type": "Pass", "transition": {}}}})J",
     {}},
    {"restricted rest workflow without start",
     R"J({"triggers": {"rest": {"method": "GET", "url": "/nostart"}}, "blocks": {"begin": {"type": "Pass", "transition": {}}}})J",
     {"Workflow doesn't have a 'start' item"}},
    {"every check in order",
     R"J({"triggers": {"rest": {"method": "GET", "url": "("}},
         "blocks": {"start": {"type": "Unknown", "transition": {"default": "gone"}},
                    "a": {"type": "Reply", "options": {"extra": 1, "code": [1]}, "transition": {}}}})J",
     {"WorkflowBlock not available 'Unknown'", "Not allowed option 'extra' is given for block 'Reply'",
      "Value for option 'code' is invalid for block 'Reply'",
      "WorkflowBlock transition not available from 'start' to 'default'", "Can not reach 1 block(s) in workflow.",
      "REST trigger URL: '(' is not a valid regular expression.", "REST triggered workflow should validate the session"}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ValidatorFixtureTest, testing::ValuesIn(fixtures),
                         testsupport::rowName<FixtureCase>);

// Shows that one validator remembers the method and URL of each definition it has passed over, and
// that the later definition is the one blamed. All REST definitions here are unrestricted, so
// starting with a Pass block adds no session line to the expected lists.
TEST_F(ValidatorTest, RestTriggersAreUniqueAcrossEveryRecordedDefinition)
{
    WorkflowValidator validator(&m_registry);
    const char* items = R"J({"triggers": {"rest": {"method": "GET", "url": "/items", "restricted": false}},
                            "blocks": {"start": {"type": "Pass", "transition": {}}}})J";
    // Same method and URL as the first definition, but with an internal trigger as well, so the
    // two clash on the REST trigger without being equal as a whole.
    const char* otherItems = R"J({"triggers": {"rest": {"method": "GET", "url": "/items", "restricted": false},
                                              "internal": "other"},
                                 "blocks": {"start": {"type": "Pass", "transition": {}}}})J";
    const char* postItems = R"J({"triggers": {"rest": {"method": "POST", "url": "/items", "restricted": false}},
                                "blocks": {"start": {"type": "Pass", "transition": {}}}})J";
    const char* event = R"J({"triggers": {"internal": "tick"}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J";

    EXPECT_EQ(validator.validateWorkflow(parse(items, QStringLiteral("a.workflow"))), QStringList());
    // The prefix is "b.workflow", the definition being validated, and not "a.workflow", which
    // claimed the trigger first.
    EXPECT_EQ(validator.validateWorkflow(parse(otherItems, QStringLiteral("b.workflow"))),
              prefixed({"Duplicated REST trigger: GET /items"}, QStringLiteral("b.workflow")));
    // The same definition a second time is a duplicate of itself.
    EXPECT_EQ(validator.validateWorkflow(parse(items, QStringLiteral("a.workflow"))),
              prefixed({"Duplicated REST trigger: GET /items"}, QStringLiteral("a.workflow")));
    // The same URL under POST passes, so the method is part of what has to be unique.
    EXPECT_EQ(validator.validateWorkflow(parse(postItems)), QStringList());
    // Internal triggers may repeat: the same event validated twice gives no line either time.
    EXPECT_EQ(validator.validateWorkflow(parse(event)), QStringList());
    EXPECT_EQ(validator.validateWorkflow(parse(event)), QStringList());

    // Another validator has seen nothing.
    WorkflowValidator other(&m_registry);
    // Both validators share one registry, so this also shows that the recorded triggers belong to
    // the validator and not to the registry.
    EXPECT_EQ(other.validateWorkflow(parse(otherItems)), QStringList());
}

// Covers the mode that compares a definition with the recorded triggers but leaves the record as
// it was.
TEST_F(ValidatorTest, CheckOnlyComparesWithoutRecording)
{
    WorkflowValidator validator(&m_registry);
    const char* shipped = R"J({"triggers": {"rest": {"method": "PUT", "url": "/shipped", "restricted": false}},
                              "blocks": {"start": {"type": "Pass", "transition": {}}}})J";
    const char* posted = R"J({"triggers": {"rest": {"method": "PUT", "url": "/posted", "restricted": false}},
                             "blocks": {"start": {"type": "Pass", "transition": {}}}})J";
    // An ASSERT, since the duplicate expected below makes sense only if this call passed and
    // recorded PUT /shipped.
    ASSERT_EQ(validator.validateWorkflow(parse(shipped)), QStringList());

    const auto checkOnly = WorkflowValidator::TriggerUse::CheckOnly;
    EXPECT_EQ(validator.validateWorkflow(parse(shipped, QStringLiteral("workflow")), checkOnly),
              prefixed({"Duplicated REST trigger: PUT /shipped"}, QStringLiteral("workflow")));
    EXPECT_EQ(validator.validateWorkflow(parse(posted, QStringLiteral("workflow")), checkOnly), QStringList());
    // The repeat is the point: had the call above recorded PUT /posted, this one would report a
    // duplicate.
    EXPECT_EQ(validator.validateWorkflow(parse(posted, QStringLiteral("workflow")), checkOnly), QStringList());
    // Nothing was recorded for the checked definition.
    EXPECT_EQ(validator.validateWorkflow(parse(posted)), QStringList());
    // The preceding call left out the second argument and so recorded the trigger; the same check
    // that passed twice now finds it taken.
    EXPECT_EQ(validator.validateWorkflow(parse(posted, QStringLiteral("workflow")), checkOnly),
              prefixed({"Duplicated REST trigger: PUT /posted"}, QStringLiteral("workflow")));
}

TEST_F(ValidatorTest, WithoutRegistryTypesAndOptionsAreNotChecked)
{
    // With a null registry neither the unknown type "Nowhere" nor its option "x" gives a line. The
    // transition check needs no registry and still finds that "b" does not exist.
    WorkflowValidator validator(nullptr);
    const WorkflowConfiguration* configuration =
        parse(R"J({"triggers": {}, "blocks": {"start": {"type": "Nowhere", "options": {"x": 1}, "transition": {"default": "b"}}}})J");
    EXPECT_EQ(validator.validateWorkflow(configuration),
              prefixed({"WorkflowBlock transition not available from 'start' to 'default'"}));
}

TEST_F(ValidatorTest, ErrorsDescribeOnlyTheLatestValidation)
{
    WorkflowValidator validator(&m_registry);
    // The first call leaves one line behind, and the second, on the same validator, has to return
    // none. Lines start afresh with each call, unlike the recorded triggers.
    EXPECT_EQ(validator.validateWorkflow(parse(R"J({"triggers": {}, "blocks": {}})J")),
              prefixed({"Workflow doesn't have a 'start' item"}));
    EXPECT_EQ(validator.validateWorkflow(parse(R"J({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {}}}})J")),
              QStringList());
}

TEST_F(ValidatorTest, BlockConstructorFailurePassesOut)
{
    WorkflowValidator validator(&m_registry);
    // Parsed outside the lambda, so the caught message can only come from the validation.
    // Validating builds the block even though nothing is run, and the constructor's exception
    // reaches the caller instead of becoming a message line.
    const WorkflowConfiguration* configuration =
        parse(R"J({"triggers": {}, "blocks": {"start": {"type": "Throwing", "transition": {}}}})J");
    EXPECT_EQ(testsupport::thrownMessage([&] { validator.validateWorkflow(configuration); }),
              QStringLiteral("ThrowingBlock cannot be built"));
}

TEST_F(ValidatorTest, LinesOfLoadedFilesCarryTheirPaths)
{
    WorkflowValidator validator(&m_registry);
    WorkflowConfigurationLoader loader;
    const QJsonObject definition = json(
        R"J({"triggers": {"internal": "validator-path-test"}, "blocks": {"start": {"type": "Pass", "transition": {"default": "x"}}}})J");
    // No setName() call follows, so the "workflow" prefix expected below is the name the
    // configuration has when it comes out of loadFromJson().
    const WorkflowConfiguration* configuration = loader.loadFromJson(definition);
    EXPECT_EQ(validator.validateWorkflow(configuration),
              prefixed({"WorkflowBlock transition not available from 'start' to 'default'"}, QStringLiteral("workflow")));
}

} // namespace
