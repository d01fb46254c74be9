// "Agents" and "AgentStatus" through test definitions (":/statustest/"),
// run on the test's thread, with the agent pool fed by a test agent over the
// core's local socket.

#include "core/status/agentblocks.h"

#include "../agentmanagertestsupport.h"
#include "../coreblockrun.h"
#include "../testagent.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/teskevent.h"
#include "core/agents/agentpool.h"
#include "core/coreworkflowblockregistry.h"
#include "support/qtprinters.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDebug>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace agentblocks_it {

using agenttest::AgentMsg;
using agenttest::TestAgent;
using tesk::core::AgentPool;

// The three engine texts that the AgentStatus rows compare. They stay plain char pointers, so
// UTF-8 bytes written as escapes reach the protobuf fields unchanged.
struct Engine
{
    const char* id;
    const char* version;
    const char* database;
};

// Appends the engines to the given repeated field in order, which the expected lists rely on.
// Name, definition time and type are the same for each engine, as no test here compares them.
void addEngines(google::protobuf::RepeatedPtrField<tesk::protocol::AgentMsg_Engine>* list,
                std::initializer_list<Engine> engines)
{
    for (const Engine& engine : engines) {
        tesk::protocol::AgentMsg_Engine* added = list->Add();
        added->set_id(engine.id);
        added->set_engine_version(engine.version);
        added->set_engine_name("Engine");
        added->set_def_time(0);
        added->set_database_version(engine.database);
        added->set_type(1);
    }
}

// A test agent sends messages over the local socket, the running agent manager puts them into the
// pool, and the blocks reach that pool through the services handed to the factory. A status test
// calls connectAgent(), then report(), then run(), since each step needs what the one before left
// in the pool.
class AgentBlocksIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This is the same pool the agent manager below is given, so a block sees what the test
        // agent sent.
        services.add<AgentPool>(&pool);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/statustest"), &registry,
                                                                    QStringList());
        factory->validateWorkflows();
        factory->setServices(&services);

        communication = std::make_unique<agenttest::RunningAgentManager>(&pool, &services);
        ASSERT_TRUE(communication->running());
    }

    void TearDown() override
    {
        // The agent goes before the manager whose socket it uses, and both go while the pool and
        // the services the manager was given still exist. If SetUp stopped early, resetting an
        // empty pointer does nothing.
        agent.reset();
        communication.reset();
    }

    // Connects the test agent and returns the id the pool knows it by.
    QString connectAgent()
    {
        agent = TestAgent::local(communication->socketPath());
        agent->send({agenttest::helloWithStatus()});
        QString id;
        // Taking the first key is enough because a test connects one agent. If the wait ends
        // without one, the id is still empty, which is what the callers assert on.
        channeltest::waitUntil([&] {
            const QList<QString> ids = pool.getStatus().keys();
            id = ids.isEmpty() ? QString() : ids.first();
            return !id.isEmpty();
        });
        return id;
    }

    // Sends the status and waits until the pool holds it.
    bool report(const QString& agentId, const AgentMsg& message)
    {
        agent->send({message});
        // The status reaches the pool some time after send(), hence the wait. Comparing serialized
        // bytes covers the whole status, and found is read after the call has set it because &&
        // evaluates its left side first. Sending a status the pool already holds would end the
        // wait at once.
        return channeltest::waitUntil([&] {
            bool found = false;
            return pool.getStatusFor(agentId, &found).SerializeAsString() == message.status().SerializeAsString()
                   && found;
        });
    }

    // Runs the definition of the event with the data as variables; the
    // variables afterwards.
    QVariantMap run(const QString& event, const QVariantMap& data = {})
    {
        return coretest::runEventWorkflow(*factory, event, data);
    }

    // Members are destroyed in reverse order, so the capture outlives everything that may log, and
    // the factory goes before the registry and services it points to.
    testsupport::LogCapture capture;
    AgentPool pool;
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::unique_ptr<TestAgent> agent;
};

TEST_F(AgentBlocksIT, AgentsListsTheConnectedAgents)
{
    // Without agents the block still sets the variable: an empty list is expected here, not a
    // missing value.
    EXPECT_EQ(run(QStringLiteral("TEST_AGENTS")).value(QStringLiteral("agents")), QVariant(QStringList()));

    const QString agentId = connectAgent();
    ASSERT_FALSE(agentId.isEmpty());
    const QVariantMap variables = run(QStringLiteral("TEST_AGENTS"));
    EXPECT_EQ(variables.value(QStringLiteral("agents")), QVariant(QStringList{agentId}));
    EXPECT_EQ(variables.value(QStringLiteral("workflow.result")), QVariant(true));

    // One line for each of the two runs; the last belongs to the run that found the agent.
    const QList<QString> lines = capture.linesWithId(294);
    ASSERT_EQ(lines.size(), 2);
    for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("core.workflow"), QStringLiteral("Found agents"),
                                QStringLiteral("agents='"), agentId})
        EXPECT_TRUE(lines.last().contains(part)) << part.toStdString() << " in " << lines.last().toStdString();
}

TEST_F(AgentBlocksIT, AgentStatusListsTheEnginesOfTheAgentsLastStatus)
{
    // The initializer lists only refer to arrays that live as long as the rows initialized with
    // them. A Row copied out of this scope would be left with dangling lists.
    struct Row
    {
        const char* name;
        std::initializer_list<Engine> allEngines;
        std::initializer_list<Engine> engines;
        QStringList ids;
        QStringList versions;
        QStringList databases;
    };
    // In the second row the agent reports gamma among all engines and alpha among engines, and
    // only gamma comes out: the lists are not merged. In the last row the bytes c3 a9 must arrive
    // as one character, U+00E9, not two.
    const Row rows[] = {
        {"engines only", {}, {{"alpha_1_linux", "1.0", "100"}, {"beta_1_linux", "2.0", "200"}},
         {QStringLiteral("alpha_1_linux"), QStringLiteral("beta_1_linux")},
         {QStringLiteral("1.0"), QStringLiteral("2.0")},
         {QStringLiteral("100"), QStringLiteral("200")}},
        {"all engines win over engines", {{"gamma_1_linux", "3.0", "300"}}, {{"alpha_1_linux", "1.0", "100"}},
         {QStringLiteral("gamma_1_linux")}, {QStringLiteral("3.0")}, {QStringLiteral("300")}},
        {"no engines", {}, {}, {}, {}, {}},
        {"texts decoded from UTF-8", {{"\xc3\xa9tude_1_linux", "1.0-\xc3\xa9", "\xe2\x82\xac"}}, {},
         {QStringLiteral("\u00e9tude_1_linux")}, {QStringLiteral("1.0-\u00e9")}, {QStringLiteral("\u20ac")}},
    };
    const QString agentId = connectAgent();
    ASSERT_FALSE(agentId.isEmpty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AgentMsg message = agenttest::statusMessage();
        addEngines(message.mutable_status()->mutable_all_engines(), row.allEngines);
        addEngines(message.mutable_status()->mutable_engine(), row.engines);
        // Each row replaces the status of the row before, so the block may run only once the new
        // one is in the pool.
        ASSERT_TRUE(report(agentId, message));

        const QVariantMap variables = run(QStringLiteral("TEST_AGENT_STATUS"), {{QStringLiteral("agent_id"), agentId}});
        // The definition's "path" variable tells which exit of the block was followed, "default"
        // here and "error" for an unknown agent.
        EXPECT_EQ(variables.value(QStringLiteral("path")), QVariant(QStringLiteral("default")));
        // The three lists run in parallel: entry 0 of each belongs to the first engine.
        EXPECT_EQ(variables.value(QStringLiteral("engines")), QVariant(row.ids));
        EXPECT_EQ(variables.value(QStringLiteral("engine_versions")), QVariant(row.versions));
        EXPECT_EQ(variables.value(QStringLiteral("database_versions")), QVariant(row.databases));
    }
    // A known agent without engines is no reason for the unknown-node warning.
    EXPECT_EQ(capture.countId(2640), 0);
}

TEST_F(AgentBlocksIT, AgentStatusOfAnUnknownAgentWarnsAndFollowsErrorLeavingTheVariables)
{
    // With an agent in the pool, the lookup fails because of the id and not because the pool is
    // empty.
    ASSERT_FALSE(connectAgent().isEmpty());
    // Two output variables start with values the block would not produce, so an overwrite or a
    // clearing shows.
    const QVariantMap earlier{
        {QStringLiteral("agent_id"), QStringLiteral("nobody:7")},
        {QStringLiteral("engines"), QStringLiteral("earlier engines")},
        {QStringLiteral("engine_versions"), QStringList{QStringLiteral("earlier")}},
    };
    const QVariantMap variables = run(QStringLiteral("TEST_AGENT_STATUS"), earlier);
    EXPECT_EQ(variables.value(QStringLiteral("path")), QVariant(QStringLiteral("error")));
    for (auto it = earlier.cbegin(); it != earlier.cend(); ++it)
        EXPECT_EQ(variables.value(it.key()), it.value()) << it.key().toStdString();
    // This output had no earlier value, and the error path must not create it.
    EXPECT_FALSE(variables.contains(QStringLiteral("database_versions")));

    // The log line names the run by the debug text of its thread, and the workflow runs on this
    // one. QDebug puts a space after the value, hence the trimming below.
    QString runId;
    QDebug(&runId) << static_cast<QObject*>(QThread::currentThread());
    const QList<QString> lines = capture.linesWithId(2640);
    ASSERT_EQ(lines.size(), 1);
    for (const QString& part : {QStringLiteral("WARNING"), QStringLiteral("core.workflow"),
                                QStringLiteral("No node found with given id"), QStringLiteral("node='nobody:7'"),
                                QStringLiteral("block='AgentStatusBlock'"), QStringLiteral("id='%1'").arg(runId.trimmed())})
        EXPECT_TRUE(lines.first().contains(part)) << part.toStdString() << " in " << lines.first().toStdString();
}

} // namespace agentblocks_it
