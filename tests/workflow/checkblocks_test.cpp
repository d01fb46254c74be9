#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowFactory;
using workflowtest::json;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

TEST(ValidateFieldBlockTest, NamedChecksAcceptOrRefuseWithTheirText)
{
    const QString hex35 = QStringLiteral("0123456789abcdef0123456789abcdef012");
    const struct
    {
        const char* name;
        QVariant input;
        QVariant check;
        bool result;
        QString error;
        int status;
    } cases[] = {
        {"e-mail", "a@b", "EMAIL", true, {}, 0},
        {"no e-mail", "ab", "EMAIL", false, "INVALID FORMAT", 400},
        {"API key of 36 digits", QString(hex35 + "3"), QStringList{"STRING", "APIKEY"}, true, {}, 0},
        {"API key of 35 digits", hex35, QStringList{"STRING", "APIKEY"}, false, "INVALID FORMAT", 400},
        {"first check of a list refuses first", 5, QStringList{"STRING", "APIKEY"}, false, "INVALID", 400},
        {"check without a text reads EMPTY", "0", "VALID_ENTITY_ID", false, "EMPTY", 400},
        {"entity id", "17", "VALID_ENTITY_ID", true, {}, 0},
        {"password rule", "short", "VALID_PASSWORD", false, "Password must have at least 8 characters.", 400},
        {"roles", QStringList{}, "ROLES", false, "Please grant at least one role to this user.", 400},
        {"unknown name", "x", "NO_SUCH_CHECK", false, "Unknown field check 'NO_SUCH_CHECK'", 0},
        {"unknown name in a list", "a@b", QStringList{"EMAIL", "email"}, false, "Unknown field check 'email'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext context;
        context.insert(QStringLiteral("field"), c.input);
        const Outcome outcome = runBlock(QStringLiteral("ValidateField"), {{"input", "&field"}, {"check", c.check}}, context);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST(ValidateFieldBlockTest, RefusalLeavesTheErrorVariablesAndNeverLogsTheValue)
{
    testsupport::LogCapture capture;
    WorkflowContext context;
    context.insert(QStringLiteral("field"), QStringLiteral("FIELDVALUE-without-digit"));
    const WorkflowBlockRegistry registry;
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
        registry.createWorkflowBlock(QStringLiteral("ValidateField"), context));
    EXPECT_FALSE(block->start({{"input", "&field"}, {"check", "VALID_PASSWORD"}}));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorMsgString")),
              QVariant(QStringLiteral("Password must contain at least one arabic number.")));
    const QList<QString> lines = capture.sync();
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("FIELDVALUE"))) << line.toStdString();
}

// The factory's on-request validation, reached through the service registry.
class ValidateWorkflowJsonTest : public ::testing::Test
{
protected:
    ValidateWorkflowJsonTest()
    {
        services.add<WorkflowFactory>(&factory);
        context.m_services = &services;
    }

    Outcome validate(const char* definition)
    {
        context.insert(QStringLiteral("posted"), json(definition).toVariantMap());
        return runBlock(QStringLiteral("ValidateWorkflowJson"), {{"input", "&posted"}, {"output", "errors"}}, context);
    }
    QVariant errors() const { return context.m_variables.value(QStringLiteral("errors")); }

    WorkflowBlockRegistry registry;
    WorkflowFactory factory{QStringLiteral(":/workflows/none"), &registry, {}};
    tesk::ServiceRegistry services;
    WorkflowContext context;
};

TEST_F(ValidateWorkflowJsonTest, ValidDefinitionGivesAnEmptyList)
{
    const Outcome outcome = validate(R"({"triggers": {}, "blocks": {"start": {"type": "Empty", "transition": {}}}})");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.error, QString());
    EXPECT_EQ(errors().typeId(), QMetaType::QStringList);
    EXPECT_EQ(errors().toStringList(), QStringList());
}

TEST_F(ValidateWorkflowJsonTest, InvalidDefinitionGivesTheSameLinesEveryTime)
{
    const char* definition = R"({"triggers": {"rest": {"method": "GET", "url": "/posted"}},
        "blocks": {"start": {"type": "Nope", "transition": {"default": "gone"}}}})";
    const QStringList expected{
        "workflow: WorkflowBlock not available 'Nope'",
        "workflow: WorkflowBlock transition not available from 'start' to 'default'",
        "workflow: REST triggered workflow should validate the session",
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Outcome outcome = validate(definition);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.error, QString());
        EXPECT_EQ(errors().toStringList(), expected);
    }
    const Outcome malformed = validate(R"({"blocks": {}})");
    EXPECT_FALSE(malformed.result);
    EXPECT_EQ(errors().toStringList(), QStringList{QStringLiteral("Missing key in object; key='triggers'")});
}

TEST_F(ValidateWorkflowJsonTest, InputIsAReferenceOnly)
{
    const Outcome outcome = runBlock(QStringLiteral("ValidateWorkflowJson"),
                                     {{"input", QVariantMap{{"triggers", QVariantMap()}}}, {"output", "errors"}}, context);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, QStringLiteral("No value available for option 'input'"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("errors")));
    EXPECT_EQ(factory.validateWorkflow(json(R"({"triggers": {}, "blocks": {"start": {"type": "ValidateWorkflowJson",
                  "options": {"input": {"triggers": {}}, "output": "errors"}, "transition": {}}}})")),
              QStringList{QStringLiteral("workflow: Value for option 'input' is invalid for block 'ValidateWorkflowJson'")});
}

} // namespace
