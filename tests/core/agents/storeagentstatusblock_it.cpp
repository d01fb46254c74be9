// "StoreAgentStatus" with test agents over the core's real local socket and
// a TCP port, the real core update pool holding package records in the test
// database, and the real configuration store.

#include "core/agents/storeagentstatusblock.h"

#include "../agentmanagertestsupport.h"
#include "../coreblockrun.h"
#include "../testagent.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "core/agents/agentpool.h"
#include "core/status/statusconstants.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace storeagentstatusblock_it {

using agenttest::AgentMsg;
using agenttest::TestAgent;
using tesk::core::StoreAgentStatusBlock;
using tesk::update::PackageState;
using updatetest::Row;

// 2026-01-02T03:04:05.678Z
constexpr quint64 DEFINED_AT = 1767323045678ull;

// Tests fill this by position, so the field order matters: {"zeta_1_linux", 11, true, 0} means
// type 11, loaded and a definition time of 0. Fields left out keep their defaults, so
// {"alpha_1_linux", 1, true} reports DEFINED_AT.
struct Engine
{
    const char* id;
    quint32 type = 1;
    bool loaded = true;
    quint64 defTime = DEFINED_AT;
};

// Writes into an element its caller has just added, which the message goes on owning. The versions
// are the same for each engine and the name comes from the id, so "Name of alpha_1_linux" can be
// told from the "Alpha" of a package record.
void fill(tesk::protocol::AgentMsg_Engine* added, const Engine& engine)
{
    added->set_id(engine.id);
    added->set_engine_version("2.0");
    added->set_engine_name(std::string("Name of ") + engine.id);
    added->set_def_time(engine.defTime);
    added->set_database_version("200");
    added->set_type(engine.type);
    added->set_loaded(engine.loaded);
}

// A hello whose status reports the os, the engines, the engines with issues
// (each with two descriptions) and the issues.
AgentMsg hello(const std::string& os, std::initializer_list<Engine> engines = {},
               std::initializer_list<Engine> troubled = {},
               std::initializer_list<std::pair<tesk::protocol::AgentMsg_Issue_IssueSeverity, const char*>> issues = {})
{
    AgentMsg message = agenttest::helloWithStatus();
    tesk::protocol::AgentMsg_Status* status = message.mutable_status();
    status->set_os(os);
    for (const Engine& engine : engines)
        fill(status->add_engine(), engine);
    // These go into engine_issue only. A test that wants an engine both listed and troubled has to
    // name it in both arguments, as is done with beta_1_linux.
    for (const Engine& engine : troubled) {
        tesk::protocol::AgentMsg_EngineIssue* issue = status->add_engine_issue();
        fill(issue->mutable_engine(), engine);
        issue->add_description("first trouble");
        issue->add_description("second trouble");
    }
    for (const auto& [severity, description] : issues) {
        tesk::protocol::AgentMsg_Issue* issue = status->add_issue();
        issue->set_severity(severity);
        issue->set_description(description);
    }
    return message;
}

// Puts a running agent manager beside the update pool fixture and hands the block its services
// through one workflow context. A test calls startWith() first, because that is where the update
// pool is started and registered, then join() for each agent, and last run() or node() to read
// what the block stored.
class StoreAgentStatusIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    // The base runs first because manager() is needed for the configuration store. The services
    // are registered before the agent manager is built, as it is given the registry at
    // construction.
    void SetUp() override
    {
        // A fatal assertion only leaves the function it stands in, so this wrapper is what stops
        // the set-up when the base fails.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        configDb.init(manager());
        services.add(&agents);
        services.add<tesk::rest::ConfigDb>(&configDb);
        context.m_services = &services;
        communication = std::make_unique<agenttest::RunningAgentManager>(&agents, &services, port);
        ASSERT_TRUE(communication->running());
    }

    // Takes things down in reverse: the clients, then the manager they talk to, then the update
    // pool, then the base. GoogleTest calls this even after a fatal failure in SetUp or before
    // startWith(), hence the check that there is a pool to stop.
    void TearDown() override
    {
        connected.clear();
        communication.reset();
        if (pool)
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    // Inserts the value as JSON straight into the configuration store under the path, through the
    // test access class. The assertion ends only this helper; the calling test goes on with its
    // failure recorded.
    void store(const QString& path, const QVariantMap& value)
    {
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(configDb)->insert(path, tesk::mapToJson(value)));
    }

    // The records in the engine store, each with its folder, then the pool.
    void startWith(const QList<Row>& rows)
    {
        // Records and folders have to be in place before startPool(), so that the pool starts on a
        // complete store.
        insert(rows);
        QStringList names;
        for (const Row& row : rows)
            names.append(QString::fromLatin1(row.folder));
        // Each row's folder goes under "av", also for rows whose last column is "dlp", "ds" or
        // "util".
        ASSERT_NO_FATAL_FAILURE(folders(QStringLiteral("av"), names));
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        // The registry gets a bare pointer; the fixture keeps ownership and ends the pool in
        // TearDown().
        services.add<tesk::core::UpdatePool>(pool.get());
    }

    // Connects an agent that says hello with the status; the id the pool
    // learnt for it.
    QString join(bool tcp, const AgentMsg& message)
    {
        // An agent's id holds a descriptor or port that is not known beforehand, so the new id is
        // found as the key that was not there before. Agents must therefore join one at a time.
        const QList<QString> before = agents.getStatus().keys();
        connected.push_back(tcp ? TestAgent::tcp(port) : TestAgent::local(communication->socketPath()));
        connected.back()->send({message});
        QString id;
        channeltest::waitUntil([&] {
            for (const QString& known : agents.getStatus().keys()) {
                if (!before.contains(known))
                    id = known;
            }
            return !id.isEmpty();
        });
        // This is EXPECT because GoogleTest's ASSERT macros need a function returning void. After
        // a failed wait the caller receives an empty id.
        EXPECT_FALSE(id.isEmpty());
        return id;
    }

    // Runs the block once, expects it to succeed and reads the list from the "agents" variable.
    // Options passed in must keep "output" as "agents", or the list read here will not be the
    // block's. A missing variable reads as an empty list.
    QVariantList run(const QVariantMap& options = {{"output", "agents"}})
    {
        EXPECT_TRUE(coretest::startBlock("StoreAgentStatus", options, context));
        return context.m_variables.value("agents").toMap().value("statuses").toList();
    }

    // The one node of the reply.
    QVariantMap node()
    {
        // With an empty list value(0) yields an invalid variant and so an empty map, which lets
        // the size check report the failure without an index out of range.
        const QVariantList nodes = run();
        EXPECT_EQ(nodes.size(), 1);
        return nodes.value(0).toMap();
    }

    // Keeps the order of the list, so callers can check the sorting as well as the contents.
    static QStringList ids(const QVariant& engines)
    {
        QStringList listed;
        for (const QVariant& engine : engines.toList())
            listed.append(engine.toMap().value("id").toString());
        return listed;
    }

    // Members are destroyed in reverse order of declaration: clients, then the manager, then the
    // registry and pools it points to. Keep new members in line with that.
    const quint16 port = agenttest::freePort();
    tesk::core::AgentPool agents;
    tesk::rest::ConfigDb configDb;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::vector<std::unique_ptr<TestAgent>> connected;
};

// Cutting at the last colon keeps IPv6 addresses whole: "::1:4242" gives "::1". An id without a
// colon is returned unchanged, so "agent-host" is its own address and still remote, while an empty
// address and a socket path count as local.
TEST(StoreAgentStatusBlockTest, TheAddressIsTheTextBeforeTheLastColonAndOnlyTheLocalSocketIsLocal)
{
    const struct
    {
        const char* id;
        const char* address;
        bool local;
    } cases[] = {
        {"10.0.0.5:4242", "10.0.0.5", false},
        {"::1:4242", "::1", false},
        {"agent-host", "agent-host", false},
        {":7", "", true},
        {"/run/quillon/quillon.sock:12", "/run/quillon/quillon.sock", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(StoreAgentStatusBlock::getAgentAddress(QString::fromLatin1(c.id)), QString::fromLatin1(c.address));
        EXPECT_EQ(StoreAgentStatusBlock::isAgentLocal(QString::fromLatin1(c.id)), c.local);
    }
}

// Compares the whole map, so a key added to or dropped from a node's status fails here. The
// machine figures are all different numbers, which would expose two swapped fields.
TEST_F(StoreAgentStatusIT, AnAgentWithNothingToReportShowsItsFiguresAndEmptyLists)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Without agents the block still succeeds and stores its map, with an empty "statuses" as the
    // only key.
    EXPECT_EQ(run(), QVariantList());
    EXPECT_EQ(context.m_variables.value("agents").toMap().keys(), QStringList{"statuses"});

    const QString id = join(false, hello("Linux"));
    // Two increases give the expected "scan_queue" of 2. The "total_scan_queue" is the configured
    // limit instead, and reads 0 because the stored settings lack that key.
    agents.increaseScanQueue(id);
    agents.increaseScanQueue(id);
    // No "max_queue_per_agent" in the scan settings.
    store(tesk::core::SCAN_CONFIGURATION_KEY, {{"other", 1}});
    const QVariantMap status = node();
    EXPECT_EQ(status, (QVariantMap{{"load", 3},
                                   {"cpu_cores", 1},
                                   {"total_mem", 2},
                                   {"available_mem", 5},
                                   {"free_disk_space", qint64(4)},
                                   {"total_disk_space", qint64(6)},
                                   {"uptime", quint64(7)},
                                   {"version", ""},
                                   {"os", "Linux"},
                                   {"scan_queue", 2},
                                   {"total_scan_queue", 0},
                                   {"address", ""},
                                   {"id", id},
                                   {"engines", QVariantList()},
                                   {"issues", QVariantList()}}))
        << QJsonDocument::fromVariant(status).toJson().toStdString();
}

// One agent on each transport, run with and without hiding. The local node's address is shown
// empty in both runs, although getAgentAddress() would return its socket path.
TEST_F(StoreAgentStatusIT, OnlyRemoteAgentsAreMaskedAndALocalOneKeepsItsSocketId)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // The limit applies per agent, so both nodes are expected to show 30, not a share of it.
    store(tesk::core::SCAN_CONFIGURATION_KEY, {{tesk::core::MAX_QUEUE_PER_AGENT, 30}});
    const QString local = join(false, hello("Linux"));
    const QString remote = join(true, hello("Linux"));
    // "<socket path>:<descriptor>"
    ASSERT_TRUE(local.startsWith('/') && StoreAgentStatusBlock::isAgentLocal(local)) << local.toStdString();
    ASSERT_TRUE(remote.startsWith("127.0.0.1:")) << remote.toStdString();

    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide);
        // Keyed by id, so the order of the nodes in the reply does not matter.
        QMap<QString, QString> shown;
        for (const QVariant& entry : run({{"output", "agents"}, {"hideAgentIP", hide}})) {
            const QVariantMap status = entry.toMap();
            EXPECT_EQ(status.value("total_scan_queue"), QVariant(30));
            shown.insert(status.value("id").toString(), status.value("address").toString());
        }
        // Hiding replaces both the id and the address of the TCP agent by "remote". The id has to
        // go too, since it starts with 127.0.0.1.
        const QMap<QString, QString> expected = hide ? QMap<QString, QString>{{local, ""}, {"remote", "remote"}}
                                                     : QMap<QString, QString>{{local, ""}, {remote, "127.0.0.1"}};
        EXPECT_EQ(shown, expected);
    }
}

// Covers the merge of what a node reports with what the pool holds: sorting, duplicates, states,
// engine types and the node-wide warning, all for one Linux node.
TEST_F(StoreAgentStatusIT, EnginesAreListedByIdWithTroubledOnesInactiveThenThePackagesTheNodeLacks)
{
    const QList<Row> rows{
        // The reported engine's packages: the later one in the pool's list gives the time.
        {1, "alpha_1_linux", "2.0", "alpha", PackageState::production, 1767409445001ll, "", "Alpha", "av"},
        {1, "alpha_1_linux", "2.1", "alpha2", PackageState::downloaded, 1767409999002ll, "", "Alpha", "av"},
        // Not deployed to the node: listed once each.
        {1, "gamma_1_linux", "3.0", "gamma", PackageState::production, 1, "", "Gamma", "av"},
        {1, "delta_1_any", "4.0", "delta", PackageState::staging, 1, "", "Delta", "dlp"},
        {1, "delta_1_any", "4.1", "delta2", PackageState::production, 2, "", "Delta", "dlp"},
        {1, "eps_1_wine", "5.0", "eps", PackageState::production, 1, "", "Eps", "ds"},
        // Never listed.
        {1, "fetching_1_linux", "1.0", "fetching", PackageState::downloading, 1, "", "Fetching", "av"},
        {1, "broken_1_linux", "1.0", "broken", PackageState::content_invalid, 1, "", "Broken", "av"},
        {1, "lost_1_linux", "1.0", "lost", PackageState::download_failed, 1, "", "Lost", "av"},
        {1, "off_1_linux", "1.0", "off", PackageState::disabled, 1, "", "Off", "av"},
        {1, "tool_1_linux", "1.0", "tool", PackageState::production, 1, "", "Tool", "util"},
        {1, "win_1_windows", "1.0", "win", PackageState::production, 1, "", "Win", "av"},
    };
    ASSERT_NO_FATAL_FAILURE(startWith(rows));
    // The engines are sent out of order to prove the sorting. beta_1_linux is sent twice, not
    // loaded in the engine list but loaded in its issue, and must still come out once and
    // inactive.
    join(false, hello("Linux", {{"zeta_1_linux", 11, true, 0}, {"alpha_1_linux", 1, true}, {"beta_1_linux", 4, false}},
                      {{"beta_1_linux", 4, true}},
                      {{tesk::protocol::AgentMsg_Issue_IssueSeverity_FATAL, "disk failing"},
                       {tesk::protocol::AgentMsg_Issue_IssueSeverity_WARNING, "slow"}}));
    // Repeats the block's rule on the pool's own list: each match overwrites the one before, so
    // the last alpha package decides. The test thus does not assume which of the two records the
    // pool lists later.
    quint64 alphaDownloaded = 0;
    for (const tesk::update::Package& package : pool->getEnginePackages()) {
        if (package.engineId == QLatin1String("alpha_1_linux"))
            alphaDownloaded = package.downloadTime;
    }

    const QVariantMap status = node();
    QVariantList engines = status.value("engines").toList();
    // The reported ones by id, then the lacking ones in the pool's order.
    QStringList lacking;
    // Walks the pool's list to get its order and skips ids already taken, so delta_1_any, with two
    // packages, is expected once.
    for (const tesk::update::Package& package : pool->getEnginePackages()) {
        for (const char* id : {"gamma_1_linux", "delta_1_any", "eps_1_wine"}) {
            if (package.engineId == QLatin1String(id) && !lacking.contains(package.engineId))
                lacking.append(package.engineId);
        }
    }
    // Fatal, because the checks below index into this list.
    ASSERT_EQ(ids(engines), QStringList({"alpha_1_linux", "beta_1_linux", "zeta_1_linux"}) + lacking)
        << QJsonDocument::fromVariant(engines).toJson().toStdString();
    // Three reported engines come first, so the lacking engine at position i stands at 3 + i.
    const QVariantMap gamma = engines.at(3 + lacking.indexOf("gamma_1_linux")).toMap();
    // Version and name come from the agent's report, while the download time comes from the pool's
    // package.
    EXPECT_EQ(engines.at(0), QVariant(QVariantMap{{"id", "alpha_1_linux"},
                                                  {"eng_name", "Name of alpha_1_linux"},
                                                  {"eng_ver", "2.0"},
                                                  {"active", true},
                                                  {"engine_type", "av"},
                                                  {"db_ver", "200"},
                                                  {"def_time", "2026-01-02T03:04:05.678Z"},
                                                  {"download_time", tesk::convertTimestampFromMsecToString(alphaDownloaded)}}));
    // Reported among the engines and with issues: one entry, inactive.
    EXPECT_EQ(engines.at(1), QVariant(QVariantMap{{"id", "beta_1_linux"},
                                                  {"eng_name", "Name of beta_1_linux"},
                                                  {"eng_ver", "2.0"},
                                                  {"active", false},
                                                  {"engine_type", "ds"},
                                                  {"db_ver", "200"},
                                                  {"def_time", "2026-01-02T03:04:05.678Z"},
                                                  {"download_time", ""},
                                                  {"issues", QVariantList{"first trouble", "second trouble"}}}));
    // No definition time, a type without a name, no package.
    EXPECT_EQ(engines.at(2).toMap().value("def_time"), QVariant(""));
    // Type 11 has no name here, whereas 1 reads "av" and 4 reads "ds".
    EXPECT_EQ(engines.at(2).toMap().value("engine_type"), QVariant(""));
    EXPECT_EQ(engines.at(2).toMap().value("download_time"), QVariant(""));
    // A lacking engine takes name and version from its package record. It has no "download_time"
    // key at all, unlike zeta_1_linux, where the key is present but empty.
    EXPECT_EQ(gamma, (QVariantMap{{"id", "gamma_1_linux"},
                                                  {"eng_name", "Gamma"},
                                                  {"eng_ver", "3.0"},
                                                  {"active", false},
                                                  {"engine_type", "av"},
                                                  {"db_ver", ""},
                                                  {"def_time", ""}}));
    // Three packages lacking and one engine with issues.
    EXPECT_EQ(status.value("issues"),
              QVariant(QVariantList{QVariantMap{{"severity", "fatal"}, {"description", "disk failing"}},
                                    QVariantMap{{"severity", "warning"}, {"description", "slow"}},
                                    QVariantMap{{"severity", "warning"},
                                                {"description", "4 engines are not deployed to this node"}}}));
}

// The platform is the last part of the engine id. The Windows node lacks only the "windows"
// package and not the "any" one; the Debian node lacks the other three, "mac" included.
TEST_F(StoreAgentStatusIT, AWindowsPackageIsLackingOnlyOnAWindowsNode)
{
    ASSERT_NO_FATAL_FAILURE(startWith({
        {1, "win_1_windows", "1.0", "win", PackageState::production, 1, "", "Win", "av"},
        {1, "lin_1_linux", "1.0", "lin", PackageState::production, 1, "", "Lin", "av"},
        {1, "mac_1_mac", "1.0", "mac", PackageState::production, 1, "", "Mac", "av"},
        {1, "all_1_any", "1.0", "all", PackageState::production, 1, "", "All", "av"},
    }));
    const QString windows = join(false, hello("Microsoft Windows Server 2022"));
    const QString linux = join(true, hello("Debian GNU/Linux 12"));
    QMap<QString, QStringList> lacking;
    for (const QVariant& entry : run()) {
        const QVariantMap status = entry.toMap();
        QStringList listed = ids(status.value("engines"));
        // The pool's order is not fixed by this test, so the ids are sorted before comparing.
        listed.sort();
        lacking.insert(status.value("id").toString(), listed);
    }
    EXPECT_EQ(lacking, (QMap<QString, QStringList>{{windows, {"win_1_windows"}},
                                                   {linux, {"all_1_any", "lin_1_linux", "mac_1_mac"}}}));
}

// The other engine ids here have parts joined by underscores; "oddid" has none. One such package
// in the pool is enough to fail the whole run.
TEST_F(StoreAgentStatusIT, APackageIdOfAnotherShapeEndsTheRunThroughItsException)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "oddid", "1.0", "odd", PackageState::production, 1, "", "Odd", "av"}}));
    join(false, hello("Linux"));
    // A marker value: finding it afterwards shows that a failed run leaves the output variable
    // untouched, with no partial list written.
    context.m_variables.insert("agents", "kept");
    // Started directly, because run() expects success.
    EXPECT_FALSE(coretest::startBlock("StoreAgentStatus", {{"output", "agents"}}, context));
    EXPECT_EQ(context.m_variables.value("agents"), QVariant("kept"));
}

} // namespace storeagentstatusblock_it
