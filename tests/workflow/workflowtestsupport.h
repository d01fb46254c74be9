#pragma once

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "workflow/baseworkflow.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/evaluationpool.h"
#include "workflow/evaluationtimeout.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace workflowtest {

// The JSON object of the text; an empty object for text that is not one.
inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

using tesk::workflow::BlockOption;

// Sets the process-wide time limit of script evaluations for one test.
class ScopedEvaluationTimeout
{
public:
    explicit ScopedEvaluationTimeout(int timeout)
        : m_previous(tesk::workflow::getEvaluationTimeout())
    {
        tesk::workflow::setEvaluationTimeout(timeout);
    }
    ~ScopedEvaluationTimeout() { tesk::workflow::setEvaluationTimeout(m_previous); }
    ScopedEvaluationTimeout(const ScopedEvaluationTimeout&) = delete;
    ScopedEvaluationTimeout& operator=(const ScopedEvaluationTimeout&) = delete;

private:
    int m_previous;
};

// Test blocks, one per kind of declaration the engine has to deal with.

class PassBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit PassBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Pass"); }
    bool run() override { return true; }
};

// "code": required number, literal or reference; "body": optional, any
// value, literal or reference; "token": optional text, reference only.
class ReplyBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ReplyBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("code"), BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                       BlockOption::Number);
        addBlockOption(QStringLiteral("body"), BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                       BlockOption::Any);
        addBlockOption(QStringLiteral("token"), BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("Reply"); }
    bool run() override { return true; }
};

// "text": required text, literal only.
class LiteralTextBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit LiteralTextBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("text"), BlockOption::Required, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("LiteralText"); }
    bool run() override { return true; }
};

// "x": optional, neither literal nor reference allowed.
class NoFormBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit NoFormBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("x"), BlockOption::Optional, BlockOption::Sensitive, BlockOption::Any);
    }
    static QString blockName() { return QStringLiteral("NoForm"); }
};

class ThrowingBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ThrowingBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        throw tesk::Exception(QStringLiteral("ThrowingBlock cannot be built"), 0);
    }
    static QString blockName() { return QStringLiteral("Throwing"); }
};

// Declares whatever a test asks for and runs the test's body.
class ScriptedBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ScriptedBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Scripted"); }

    // Stores the options as start() would, without running the block.
    void setOptions(const QVariantMap& options) { m_options = options; }
    bool run() override { return body ? body(*this) : false; }
    void handleException(const tesk::Exception& exception) override { handled.append(exception.message()); }

    std::function<bool(ScriptedBlock&)> body;
    QStringList handled;
};

// Appends its "mark" to the text list in the variable "trail" and returns
// its "result" (true when not given): lets a test follow the path of a run.
class RecordBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit RecordBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("mark"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
        addBlockOption(QStringLiteral("result"), BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    }
    static QString blockName() { return QStringLiteral("Record"); }
    bool run() override
    {
        QStringList trail = m_context.m_variables.value(QStringLiteral("trail")).toStringList();
        trail.append(m_options.value(QStringLiteral("mark")).toString());
        m_context.insert(QStringLiteral("trail"), trail);
        return m_options.value(QStringLiteral("result"), true).toBool();
    }
};

// start() turns a failure into false; tests want its text as well, so
// runBlock() stores the options as start() would and calls run() itself.
class OptionAccess : public tesk::workflow::BaseWorkflowBlock
{
public:
    static void set(BaseWorkflowBlock& block, const QVariantMap& options) { block.*(&OptionAccess::m_options) = options; }
};

struct Outcome
{
    bool result = false;
    QString error;
    // The status of a RestException, else 0.
    int status = 0;
};

// Runs one generic block of the type on the context with the options.
inline Outcome runBlock(const QString& type, const QVariantMap& options, tesk::workflow::WorkflowContext& context)
{
    const tesk::workflow::WorkflowBlockRegistry registry;
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(registry.createWorkflowBlock(type, context));
    if (!block)
        return {false, QStringLiteral("no block ") + type, 0};
    OptionAccess::set(*block, options);
    try {
        return {block->run(), QString(), 0};
    } catch (const tesk::RestException& e) {
        return {false, e.message(), e.statusCode};
    } catch (const tesk::Exception& e) {
        return {false, e.message(), 0};
    }
}

// Runs LoginSso for the claims and checks that it logs nobody in: 401, and
// neither a session nor reply headers in the context.
inline void expectNoSsoLogin(const QVariantMap& claims, tesk::workflow::WorkflowContext& context)
{
    context.insert(QStringLiteral("claims"), claims);
    const Outcome login = runBlock(QStringLiteral("LoginSso"),
                                   {{"claims", "&claims"}, {"output", "session"}, {"response.headers", "headers"}},
                                   context);
    EXPECT_FALSE(login.result);
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.error, QStringLiteral("Authentication required"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("session")));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("headers")));
}

// Real runs of inline definitions on a context of the fixture's own: the
// generic blocks and Record, and a running evaluation pool.
class RunFixture : public ::testing::Test
{
protected:
    RunFixture()
    {
        registry.addBlock<RecordBlock>();
        services.add<tesk::workflow::EvaluationPool>(&pool);
        context.m_services = &services;
        context.m_blockRegistry = &registry;
        context.m_loader = std::make_shared<tesk::workflow::WorkflowConfigurationLoader>();
    }
    void SetUp() override { pool.init(); }
    void TearDown() override { pool.deinit(); }

    void run(const QVariantMap& definition)
    {
        tesk::workflow::BaseWorkflow workflow(definition, context);
        workflow.run();
    }
    // The marks the Record blocks of the runs left.
    QStringList trail() const { return context.m_variables.value(QStringLiteral("trail")).toStringList(); }

    tesk::workflow::EvaluationPool pool{2};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowBlockRegistry registry;
    tesk::workflow::WorkflowContext context;
};

} // namespace workflowtest
