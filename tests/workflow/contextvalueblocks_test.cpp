#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "rest/entityvalidator.h"
#include "rest/passwordcharacters.h"
#include "rest/user.h"
#include "users/userfeature.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/contextvalueblocks.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"
#include "workflowtestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using tesk::workflow::BaseWorkflowBlock;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowContext;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

TEST(ContextValueBlocksTest, ReadAndChangeVariables)
{
    struct Case
    {
        const char* name;
        QString type;
        QVariantMap variables;
        QVariantMap options;
        bool result;
        QString error;
        int status;
        // Every variable after the run.
        QVariantMap after;
    };
    const QVariantMap m{{"k", 5}, {"a.b", "flat"}, {"a", QVariantMap{{"b", "nested"}}}};
    const std::vector<Case> cases = {
        {"present key", "GetValueFromMap", {{"m", m}}, {{"input", "&m"}, {"key", "k"}, {"output", "out"}}, true, {}, 0,
         {{"m", m}, {"out", 5}}},
        {"dotted key is one key", "GetValueFromMap", {{"m", m}, {"name", "a.b"}},
         {{"input", "&m"}, {"key", "&name"}, {"output", "out"}}, true, {}, 0,
         {{"m", m}, {"name", "a.b"}, {"out", "flat"}}},
        {"missing key takes the default", "GetValueFromMap", {{"m", m}},
         {{"input", "&m"}, {"key", "x"}, {"output", "out"}, {"default", "d"}}, true, {}, 0,
         {{"m", m}, {"out", "d"}}},
        {"missing key without default", "GetValueFromMap", {{"m", m}},
         {{"input", "&m"}, {"key", "k2"}, {"output", "out"}}, false, "Missing key: k2", 400, {{"m", m}}},
        {"input that is not a map", "GetValueFromMap", {{"m", "text"}},
         {{"input", "&m"}, {"key", "k"}, {"output", "out"}}, false, "Invalid value type for option 'input'", 400,
         {{"m", "text"}}},
        {"add creates the map", "AddValueToMap", {}, {{"map", "m"}, {"key", "k"}, {"value", 1}}, true, {}, 0,
         {{"m", QVariantMap{{"k", 1}}}}},
        {"add replaces an entry", "AddValueToMap", {{"m", QVariantMap{{"k", 1}, {"j", 2}}}, {"v", "new"}},
         {{"map", "m"}, {"key", "k"}, {"value", "&v"}}, true, {}, 0,
         {{"m", QVariantMap{{"k", "new"}, {"j", 2}}}, {"v", "new"}}},
        {"add to a text", "AddValueToMap", {{"m", "text"}}, {{"map", "m"}, {"key", "k"}, {"value", 1}}, false,
         "Variable 'm' is not a map", 0, {{"m", "text"}}},
        {"push creates the list", "PushValueToArray", {}, {{"array", "l"}, {"value", "x"}}, true, {}, 0,
         {{"l", QVariantList{"x"}}}},
        {"push to a text", "PushValueToArray", {{"l", "text"}}, {{"array", "l"}, {"value", "x"}}, false,
         "Variable 'l' is not a list", 0, {{"l", "text"}}},
        {"pop from an absent list", "PopValueFromArray", {{"out", "kept"}}, {{"array", "l"}, {"output", "out"}}, false,
         {}, 0, {{"out", "kept"}}},
        {"pop from an empty list", "PopValueFromArray", {{"l", QVariantList{}}, {"out", "kept"}},
         {{"array", "l"}, {"output", "out"}}, false, {}, 0, {{"l", QVariantList{}}, {"out", "kept"}}},
        {"pop from a text", "PopValueFromArray", {{"l", "text"}}, {{"array", "l"}, {"output", "out"}}, false,
         "Variable 'l' is not a list", 0, {{"l", "text"}}},
        {"empty", "Empty", {{"x", 1}}, {}, true, {}, 0, {{"x", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext context;
        context.insert(c.variables);
        const Outcome outcome = runBlock(c.type, c.options, context);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(context.m_variables, c.after);
    }
}

TEST(ContextValueBlocksTest, PopGivesTheLastPushedValueFirst)
{
    WorkflowContext context;
    const QVariantMap push{{"array", "l"}, {"value", "&v"}};
    const QVariantMap pop{{"array", "l"}, {"output", "out"}};
    for (const QVariant& value : {QVariant(1), QVariant(QVariantMap{{"k", "v"}})}) {
        context.insert(QStringLiteral("v"), value);
        ASSERT_TRUE(runBlock(QStringLiteral("PushValueToArray"), push, context).result);
    }
    ASSERT_TRUE(runBlock(QStringLiteral("PopValueFromArray"), pop, context).result);
    EXPECT_EQ(context.m_variables.value(QStringLiteral("out")), QVariant(QVariantMap{{"k", "v"}}));
    ASSERT_TRUE(runBlock(QStringLiteral("PopValueFromArray"), pop, context).result);
    EXPECT_EQ(context.m_variables.value(QStringLiteral("out")), QVariant(1));
    const Outcome exhausted = runBlock(QStringLiteral("PopValueFromArray"), pop, context);
    EXPECT_FALSE(exhausted.result);
    EXPECT_EQ(exhausted.error, QString());
    EXPECT_EQ(context.m_variables.value(QStringLiteral("out")), QVariant(1));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("l")), QVariant(QVariantList{}));
}

TEST(ContextValueBlocksTest, GeneratedIdsAndTimestamps)
{
    WorkflowContext context;
    const QRegularExpression dataId(QStringLiteral("^[0-9a-f]{32}$"));
    ASSERT_TRUE(runBlock(QStringLiteral("GenerateUuid"), {{"output", "first"}}, context).result);
    ASSERT_TRUE(runBlock(QStringLiteral("GenerateUuid"), {{"output", "second"}}, context).result);
    const QString first = context.m_variables.value(QStringLiteral("first")).toString();
    const QString second = context.m_variables.value(QStringLiteral("second")).toString();
    EXPECT_TRUE(dataId.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(dataId.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(runBlock(QStringLiteral("GenerateTimestamp"), {{"output", "now"}}, context).result);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QVariant now = context.m_variables.value(QStringLiteral("now"));
    EXPECT_EQ(now.typeId(), QMetaType::LongLong);
    EXPECT_GE(now.toLongLong(), before);
    EXPECT_LE(now.toLongLong(), after);
}

TEST(GenericBlockOptionsTest, ValidatorChecksTheDeclaredOptions)
{
    WorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows/none"), &registry, {});
    const struct
    {
        const char* definition;
        QStringList errors;
    } cases[] = {
        {R"({"triggers": {}, "blocks": {"start": {"type": "ParseJsonBody", "transition": {}}}})",
         {"workflow: Required option 'output' is missing for block 'ParseJsonBody'"}},
        {R"({"triggers": {}, "blocks": {"start": {"type": "Empty", "options": {"x": 1}, "transition": {}}}})",
         {"workflow: Not allowed option 'x' is given for block 'Empty'"}},
        // Header maps come from variables only.
        {R"({"triggers": {}, "blocks": {"start": {"type": "RestResponse",
             "options": {"response.headers": {"A": "b"}}, "transition": {}}}})",
         {"workflow: Value for option 'response.headers' is invalid for block 'RestResponse'"}},
        {R"({"triggers": {}, "blocks": {"start": {"type": "ParseJsonBody",
             "options": {"output": "o", "max_size": 10}, "transition": {}}}})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        EXPECT_EQ(factory.validateWorkflow(QJsonDocument::fromJson(c.definition).object()), c.errors);
    }
}

} // namespace

namespace {

TEST(SetInContextBlockTest, StoresTheTextAndLogsItUnlessTheNameIsASecret)
{
    const struct
    {
        const char* name;
        QVariantMap variables;
        QVariantMap options;
        // The variables after the run.
        QVariantMap after;
        // What the debug line shows as the value.
        QString logged;
    } cases[] = {
        {"referenced text", {{"source.text", "from source"}}, {{"name", "copy"}, {"value", "&source.text"}},
         {{"source.text", "from source"}, {"copy", "from source"}}, "value='from source'"},
        {"existing variable replaced", {{"copy", 5}}, {{"name", "copy"}, {"value", "literal"}},
         {{"copy", "literal"}}, "value='literal'"},
        {"dotted name is one key", {}, {{"name", "a.b"}, {"value", "x"}}, {{"a.b", "x"}}, "value='x'"},
        {"secret last segment", {}, {{"name", "user.token"}, {"value", "TOKENVALUE"}}, {{"user.token", "TOKENVALUE"}},
         "value='***'"},
        {"secret only in the middle", {}, {{"name", "token.expiry"}, {"value", "tomorrow"}},
         {{"token.expiry", "tomorrow"}}, "value='tomorrow'"},
        // A lookup table stays a map, which GetValueFromMap reads.
        {"literal map", {}, {{"name", "sections"}, {"value", QVariantMap{{"scan", "scan"}, {"ssl", "cert"}}}},
         {{"sections", QVariantMap{{"scan", "scan"}, {"ssl", "cert"}}}}, R"(value='{"scan":"scan","ssl":"cert"}')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        WorkflowContext context;
        context.insert(c.variables);
        const Outcome outcome = runBlock(QStringLiteral("SetInContext"), c.options, context);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        EXPECT_EQ(context.m_variables, c.after);
        const QList<QString> lines = capture.linesWithId(350);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("New variable created in context")));
        EXPECT_TRUE(lines.first().contains(QStringLiteral("block='SetInContextBlock'")));
        EXPECT_TRUE(lines.first().contains(c.logged)) << lines.first().toStdString();
        EXPECT_FALSE(lines.first().contains(QStringLiteral("TOKENVALUE")));
    }
}

TEST(SetInContextBlockTest, ValueMustBeANonEmptyText)
{
    WorkflowContext context;
    context.insert(QStringLiteral("empty"), QString());
    EXPECT_EQ(runBlock(QStringLiteral("SetInContext"), {{"name", "n"}, {"value", "&empty"}}, context).error,
              QStringLiteral("Invalid value type for option 'value'"));
    EXPECT_EQ(runBlock(QStringLiteral("SetInContext"), {{"name", "n"}, {"value", "&absent"}}, context).error,
              QStringLiteral("Required option 'value' use invalid reference '&absent'"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("n")));
}

TEST(GenerateStrongPasswordBlockTest, EveryDrawMeetsThePolicyAndNoneRepeatsOrIsLogged)
{
    testsupport::LogCapture capture;
    tesk::rest::UserFeature users(nullptr, QString());
    // Without a configuration store the length is 16; a complex policy holds.
    const QVariantMap policy{{"minimum_password_length", 8}, {"password_complexity", true}};
    const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
        + tesk::rest::PASSWORD_SPECIAL_CHARACTERS;
    QSet<QString> drawn;
    for (int i = 0; i < 1000; ++i) {
        WorkflowContext context;
        ASSERT_TRUE(runBlock(QStringLiteral("GenerateStrongPassword"), {{"output", "pw"}}, context).result);
        const QVariant value = context.m_variables.value(QStringLiteral("pw"));
        ASSERT_EQ(value.typeId(), QMetaType::QString);
        const QString password = value.toString();
        ASSERT_EQ(password.size(), 16);
        for (const QChar c : password)
            ASSERT_TRUE(allowed.contains(c)) << password.toStdString();
        QString error;
        ASSERT_TRUE(tesk::rest::EntityValidator::VALID_PASSWORD(password, error)) << error.toStdString();
        ASSERT_TRUE(error.isEmpty());
        tesk::rest::User user;
        user.settings.insert(QStringLiteral("password"), password);
        ASSERT_TRUE(users.validatePasswordPolicy(policy, user, error)) << error.toStdString();
        drawn.insert(password);
    }
    EXPECT_EQ(drawn.size(), 1000);
    for (const QString& line : capture.sync()) {
        for (const QString& password : std::as_const(drawn))
            ASSERT_FALSE(line.contains(password)) << line.toStdString();
    }
}

} // namespace
