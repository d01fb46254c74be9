// "SelectAgent" and "SelectAgentForScan" with test agents on the core's local
// socket (attached locally) and its TCP port (remote), the scan settings in a
// configuration store on the test cluster, and pending requests cached in a
// real, unstarted scan database.

#include "core/dispatch/agentselectionblocks.h"

#include "../agentmanagertestsupport.h"
#include "../coreblockrun.h"
#include "../scandbtestaccess.h"
#include "../scansettingstestsupport.h"
#include "../testagent.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/agents/agentpool.h"
#include "core/coreconstants.h"
#include "core/scandb/scandb.h"
#include "core/agents/storeagentstatusblock.h"
#include "support/dbpgmodule.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace agentselectionblocks_it {

using agenttest::AgentMsg;
using agenttest::TestAgent;
using tesk::core::AgentPool;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;

// Engine type that counts towards the anti-malware minimum. FILETYPE engines add to an agent's
// total but not to that minimum.
constexpr std::uint32_t AV = 1;
constexpr std::uint32_t FILETYPE = 2;
// This refusal reaches the caller as _errorMsgString beside _errorCode 503. The platform refusal
// below is looked for in the log line of the exception instead.
const QString TOO_BUSY = QStringLiteral("Server is too busy. Try again later.");
const QString NO_AGENT_FOR_PLATFORM = QStringLiteral("No available agent for the specific platform");

// Every test has its own pool, scan database and context, so the agents and cached requests of one
// test cannot influence the choice in another.
class AgentSelectionBlocksIT : public testsupport::DbpgSuite<AgentSelectionBlocksIT>
{
public:
    static constexpr const char* database = "agentselection_it";
    static constexpr const char* instance = "agentselection-it";
    static constexpr bool requireCluster = true;

protected:
    // The order matters: the registry takes the address of the store inside settings, and the
    // agent manager is given the registry, so settings come first and the manager last.
    void SetUp() override
    {
        settings = std::make_unique<coretest::ScanSettings>(manager);
        // A queue at the capacity is refused. Ten lies above the queues the tests build, so the
        // choice is decided by the agents alone until a test sets its own capacity.
        settings->setCapacity(10);
        // The scan database is never started. The recording worker is put in before a block can
        // cache a request there.
        ScanDbTestAccess::setWorker(scanDb, std::make_unique<testsupport::RecordingWorker>());
        services.add<AgentPool>(&pool);
        services.add<tesk::rest::ConfigDb>(&settings->store);
        services.add<ScanDb>(&scanDb);
        context.m_services = &services;

        communication = std::make_unique<agenttest::RunningAgentManager>(&pool, &services, port);
        ASSERT_TRUE(communication->running());
    }

    // Runs against the order of SetUp: the agents disconnect while the manager still listens, the
    // manager goes next, and the settings stay until last because the registry still points at
    // their store.
    void TearDown() override
    {
        agents.clear();
        communication.reset();
        settings.reset();
    }

    // Connects an agent that says hello with the status; the id the pool
    // learnt for it.
    QString join(bool tcp, const AgentMsg& hello)
    {
        // The new id is found by difference, so the known ids must be read before the agent
        // connects. Two agents joining at once could not be told apart, which is why the tests
        // join them one after another.
        const QList<QString> before = pool.getStatus().keys();
        agents.push_back(tcp ? TestAgent::tcp(port) : TestAgent::local(communication->socketPath()));
        agents.back()->send({hello});
        QString id;
        channeltest::waitUntil([&] {
            for (const QString& known : pool.getStatus().keys()) {
                if (!before.contains(known))
                    id = known;
            }
            return !id.isEmpty();
        });
        // A fatal assertion needs a function returning void, so a failed join is recorded here and
        // the test goes on with an empty id.
        EXPECT_FALSE(id.isEmpty());
        EXPECT_EQ(tesk::core::StoreAgentStatusBlock::isAgentLocal(id), !tcp) << id.toStdString();
        return id;
    }

    // The agent reports its platform as "Linux" with a capital, while the platform option of the
    // blocks knows the name "linux".
    QString linuxAgent(bool tcp, std::initializer_list<std::pair<std::string, std::uint32_t>> engines)
    {
        return join(tcp, agenttest::helloWithEngines("Linux", engines));
    }

    // Replaces the whole variable map, so nothing written by an earlier run survives. That is what
    // lets a test take an absent "agent" variable as proof that this run wrote none. The result is
    // false when the block refuses.
    bool start(const QString& type, const QVariantMap& options, const QVariantMap& variables = {})
    {
        context.m_variables = variables;
        return coretest::startBlock(type, options, context);
    }

    // A variable that was never written gives an invalid QVariant, so tests that expect none ask
    // the map with contains() instead.
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    // The error of the last run that ended with a plain tesk::Exception.
    QString lastException()
    {
        const QList<QString> lines = log.linesWithId(97);
        return lines.isEmpty() ? QString() : lines.last();
    }

    // Declared before the other members and so destroyed after them, which keeps the capture in
    // place while they are built and taken down.
    testsupport::LogCapture log;
    // Fixed when the fixture is constructed, because the manager listens on it and the TCP agents
    // connect to it later.
    const quint16 port = agenttest::freePort();
    AgentPool pool;
    ScanDb scanDb{nullptr};
    std::unique_ptr<coretest::ScanSettings> settings;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::vector<std::unique_ptr<TestAgent>> agents;
};

// The totals are 1, 2 and 1. The winner's second engine is of type FILETYPE, so SelectAgent counts
// engines of every type, and it joins neither first nor last.
TEST_F(AgentSelectionBlocksIT, SelectAgentWritesAnAgentWithTheMostEngines)
{
    linuxAgent(false, {{"alpha_1_linux", AV}});
    const QString most = linuxAgent(false, {{"alpha_1_linux", AV}, {"magic_1_linux", FILETYPE}});
    linuxAgent(true, {{"beta_1_linux", AV}});

    ASSERT_TRUE(start(QStringLiteral("SelectAgent"), {{"output", "agent"}}));
    EXPECT_EQ(variable("agent"), QVariant(most));
    const QList<QString> lines = log.linesWithId(64);
    ASSERT_EQ(lines.size(), 1);
    for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("core.workflow"),
                                QStringLiteral("FileScanWorkflow: assigned an agent"),
                                QStringLiteral("agentId='%1'").arg(most)})
        EXPECT_TRUE(lines.first().contains(part)) << part.toStdString() << " in " << lines.first().toStdString();
}

// The agent with the issue has two engines and the healthy one has one. Without checkissue the
// count decides and the issue is ignored; with it the troubled agent drops out, although it has
// more engines.
TEST_F(AgentSelectionBlocksIT, SelectAgentPassesOverAgentsWithIssuesOnlyWhenAsked)
{
    AgentMsg troubled = agenttest::helloWithEngines("Linux", {{"alpha_1_linux", AV}, {"beta_1_linux", AV}});
    tesk::protocol::AgentMsg_Issue* issue = troubled.mutable_status()->add_issue();
    issue->set_severity(tesk::protocol::AgentMsg_Issue::WARNING);
    issue->set_description("disk almost full");
    const QString withIssue = join(false, troubled);
    const QString healthy = linuxAgent(false, {{"alpha_1_linux", AV}});

    ASSERT_TRUE(start(QStringLiteral("SelectAgent"), {{"output", "agent"}}));
    EXPECT_EQ(variable("agent"), QVariant(withIssue));
    ASSERT_TRUE(start(QStringLiteral("SelectAgent"), {{"output", "agent"}, {"checkissue", true}}));
    EXPECT_EQ(variable("agent"), QVariant(healthy));
}

// One Linux agent serves all rows, so a row fails only if its name is known and rules Linux out.
// The match is case-sensitive: "Linux" is not recognised and falls back to any platform, just like
// "solaris" or a missing variable.
TEST_F(AgentSelectionBlocksIT, ThePlatformNameChoosesAmongTheAgentsAndAnUnknownNameMeansAny)
{
    const QString linux = linuxAgent(false, {{"alpha_1_linux", AV}});
    struct Row
    {
        const char* name;
        QVariantMap variables;
        bool chosen;
    };
    const Row rows[] = {
        {"linux", {{"platform", "linux"}}, true},
        {"wine runs on a Linux agent", {{"platform", "wine"}}, true},
        {"any", {{"platform", "any"}}, true},
        {"Linux is no name, so any platform", {{"platform", "Linux"}}, true},
        {"an unknown name", {{"platform", "solaris"}}, true},
        {"no platform variable", {}, true},
        {"windows without a Windows agent", {{"platform", "windows"}}, false},
    };
    // Both blocks must read the platform alike, so they run through the same rows.
    for (const QString& type : {QStringLiteral("SelectAgent"), QStringLiteral("SelectAgentForScan")}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(type.toStdString() + ": " + row.name);
            EXPECT_EQ(start(type, {{"output", "agent"}, {"platform", "&platform"}}, row.variables), row.chosen);
            if (row.chosen) {
                EXPECT_EQ(variable("agent"), QVariant(linux));
            } else {
                EXPECT_FALSE(context.m_variables.contains(QStringLiteral("agent")));
                // The refusal ends the run with an exception, so its text is read from the log and
                // not from a variable.
                EXPECT_TRUE(lastException().contains(NO_AGENT_FOR_PLATFORM)) << lastException().toStdString();
            }
        }
    }
}

TEST_F(AgentSelectionBlocksIT, WithoutAgentsNoAgentIsAvailable)
{
    for (const QString& type : {QStringLiteral("SelectAgent"), QStringLiteral("SelectAgentForScan")}) {
        EXPECT_FALSE(start(type, {{"output", "agent"}}, {{"data_id", "d"}})) << type.toStdString();
        // The closing quote is part of the expected text. Without it the longer message about the
        // specific platform, which begins with the same words, would match as well.
        EXPECT_TRUE(lastException().contains(QStringLiteral("error='No available agent'"))) << lastException().toStdString();
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("agent")));
    }
    // Both runs had a data_id, with which a successful SelectAgentForScan caches a pending
    // request. A refused run must leave none behind.
    EXPECT_TRUE(ScanDbTestAccess::cachedIds(scanDb).isEmpty());
}

TEST_F(AgentSelectionBlocksIT, OnlyLocalAgentsQualifyWhenLocalIsAsked)
{
    linuxAgent(true, {{"alpha_1_linux", AV}});
    // The only agent is remote, so asking for a local one leaves no candidate. The refusal uses
    // the platform text although no platform was given.
    EXPECT_FALSE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"local", "&local"}},
                       {{"local", true}, {"data_id", "d"}}));
    EXPECT_TRUE(lastException().contains(NO_AGENT_FOR_PLATFORM)) << lastException().toStdString();
    EXPECT_TRUE(ScanDbTestAccess::cachedIds(scanDb).isEmpty());

    // With a local agent present the same options succeed, which shows that the refusal above came
    // from the missing local agent.
    const QString local = linuxAgent(false, {{"alpha_1_linux", AV}});
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"local", "&local"}}, {{"local", true}}));
    EXPECT_EQ(variable("agent"), QVariant(local));
}

// The minimum is a filter and the total number of engines still ranks the agents that pass it. The
// first agent has four engines, two of them anti-malware; the second has two, both anti-malware.
TEST_F(AgentSelectionBlocksIT, TheEngineMinimumCountsAntiMalwareEnginesOutsideTheExcludedOnes)
{
    // The most engines, but only one anti-malware engine besides the excluded one.
    const QString many = linuxAgent(false, {{"alpha_1_linux", AV},
                                            {"beta_1_linux", AV},
                                            {"magic_1_linux", FILETYPE},
                                            {"mime_1_linux", FILETYPE}});
    const QString two = linuxAgent(false, {{"beta_1_linux", AV}, {"gamma_1_linux", AV}});
    const QVariantMap options{{"output", "agent"},
                              {"check_av_engine", "&check"},
                              {"av_engine_number", "&number"},
                              {"excluded_engines", "&excluded"}};
    const QStringList alpha{QStringLiteral("alpha_1_linux")};

    // With the check off the number may be missing, and the agent with four engines wins.
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), options, {{"check", false}}));
    EXPECT_EQ(variable("agent"), QVariant(many));
    // Two anti-malware engines meet a minimum of 2 exactly, so the first agent stays in and wins
    // by its total.
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), options, {{"check", true}, {"number", 2}}));
    EXPECT_EQ(variable("agent"), QVariant(many));
    // Without alpha the first agent has only beta left, 1 of the 2 required, while beta and gamma
    // keep the second agent in.
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), options,
                      {{"check", true}, {"number", 2}, {"excluded", alpha}}));
    EXPECT_EQ(variable("agent"), QVariant(two));
    // Given as a list of variants, the excluded ids count the same.
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), options,
                      {{"check", true}, {"number", 2}, {"excluded", QVariantList{"alpha_1_linux"}}}));
    EXPECT_EQ(variable("agent"), QVariant(two));

    // When no agent has enough, the refusal names the engines.
    EXPECT_FALSE(start(QStringLiteral("SelectAgentForScan"), options,
                       {{"check", true}, {"number", 2}, {"excluded", QStringList{"beta_1_linux"}}}));
    // Both agents have beta, so excluding it leaves alpha on one and gamma on the other: 1 each
    // against a minimum of 2. This refusal comes as variables with code 503.
    EXPECT_EQ(variable("_errorCode"), QVariant(503));
    EXPECT_EQ(variable("_errorMsgString"), QVariant(tesk::core::TOO_FEW_AV_ENGINES));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("agent")));
}

// Both agents have one engine, so the engine count cannot decide and only the queue and the
// locality are left.
TEST_F(AgentSelectionBlocksIT, OnEqualQueuesTheLocalAgentIsPreferredAndTheShorterQueueWins)
{
    const QString remote = linuxAgent(true, {{"alpha_1_linux", AV}});
    const QString local = linuxAgent(false, {{"alpha_1_linux", AV}});
    // Repeated to show that choosing an agent neither rotates the choice nor lengthens its queue
    // by itself.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}}));
        EXPECT_EQ(variable("agent"), QVariant(local));
    }
    // Now the queues are 1 for the local and 0 for the remote agent: the shorter queue outweighs
    // the preference for local agents.
    pool.increaseScanQueue(local);
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}}));
    EXPECT_EQ(variable("agent"), QVariant(remote));
}

TEST_F(AgentSelectionBlocksIT, AFullQueueOrNoCapacityIsTooBusy)
{
    const QString agent = linuxAgent(false, {{"alpha_1_linux", AV}});
    settings->setCapacity(2);
    // One queued scan is below the capacity of 2, so the agent is still chosen. The second one,
    // added after the rows, brings it to the limit.
    pool.increaseScanQueue(agent);
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}}));
    EXPECT_EQ(variable("agent"), QVariant(agent));

    struct Row
    {
        const char* name;
        QVariantMap scan;
    };
    // A capacity of 0 or none at all means that no agent may take a scan; it does not mean
    // unlimited.
    const Row rows[] = {
        {"queue at the capacity", {{"max_queue_per_agent", 2}}},
        {"capacity 0", {{"max_queue_per_agent", 0}}},
        {"capacity absent", {}},
    };
    pool.increaseScanQueue(agent);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->set(row.scan);
        // The data_id and the isLocalAgent option are given so that the checks below can show that
        // a refusal writes neither variable and caches no request.
        EXPECT_FALSE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"isLocalAgent", "local"}},
                           {{"data_id", "d"}}));
        EXPECT_EQ(variable("_errorCode"), QVariant(503));
        EXPECT_EQ(variable("_errorMsgString"), QVariant(TOO_BUSY));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("agent")));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("local")));
        EXPECT_TRUE(ScanDbTestAccess::cachedIds(scanDb).isEmpty());
    }
}

TEST_F(AgentSelectionBlocksIT, WithADataIdTheChosenAgentGetsAPendingRequest)
{
    const QString remote = linuxAgent(true, {{"alpha_1_linux", AV}});
    const QVariantMap variables{{"data_id", "0123456789abcdef0123456789abcdef"},
                                {"user.id", 42u},
                                {"_workflow.rule_name", "Rule A"},
                                {"_workflow.rule_id", quint64(7)}};
    // The receive time is taken inside the block, so it can only be bounded by the clock read
    // before and after the run.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"isLocalAgent", "local"}}, variables));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(variable("agent"), QVariant(remote));
    EXPECT_EQ(variable("local"), QVariant(false));

    std::optional<ScanRequest> cached;
    // The entry is copied out of the callback and checked afterwards. If the callback is not
    // called, cached stays empty and the assertion ends the test before it is dereferenced.
    ScanDbTestAccess::update(scanDb, QStringLiteral("0123456789abcdef0123456789abcdef"),
                             [&](tesk::core::CachedScanRequest& entry) { cached = *entry.request; });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->userId, 42u);
    EXPECT_EQ(cached->rule, QStringLiteral("Rule A"));
    EXPECT_EQ(cached->ruleId, 7u);
    EXPECT_GE(cached->receiveDataTimestamp, before);
    EXPECT_LE(cached->receiveDataTimestamp, after);
    // The start time is the same reading of the clock as the receive time, not a second one. The
    // upload time stays 0 and gets no variable.
    EXPECT_EQ(cached->startTime, quint64(cached->receiveDataTimestamp));
    EXPECT_EQ(cached->uploadTimestamp, 0u);
    EXPECT_EQ(variable("file_info.receive_data_timestamp"), QVariant(cached->receiveDataTimestamp));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("file_info.upload_timestamp")));

    // A local agent joins and is chosen for the next request, so the isLocalAgent output changes
    // from false to true.
    const QString local = linuxAgent(false, {{"alpha_1_linux", AV}});
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"isLocalAgent", "local"}},
                      {{"data_id", "second"}}));
    EXPECT_EQ(variable("agent"), QVariant(local));
    EXPECT_EQ(variable("local"), QVariant(true));
}

TEST_F(AgentSelectionBlocksIT, WithoutADataIdOnlyTheAgentIsWritten)
{
    const QString agent = linuxAgent(false, {{"alpha_1_linux", AV}});
    ASSERT_TRUE(start(QStringLiteral("SelectAgentForScan"), {{"output", "agent"}, {"isLocalAgent", "local"}},
                      {{"user.id", 42u}}));
    // The whole map is compared: without a data_id even the requested isLocalAgent output and the
    // receive timestamp are left out.
    EXPECT_EQ(context.m_variables, (QVariantMap{{"user.id", 42u}, {"agent", agent}}));
    EXPECT_TRUE(ScanDbTestAccess::cachedIds(scanDb).isEmpty());
}

} // namespace agentselectionblocks_it
