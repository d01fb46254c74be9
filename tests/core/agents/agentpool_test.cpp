/*
 * Drives an agent pool through hand-built status messages and checks what it then answers, logs
 * and publishes. The helpers build engines, put them into a status and hand that to updateStatus,
 * which takes over the pointer; choices, queue counters, engine lookups and preference schemas are
 * then read back from the pool. Thrown errors are turned into text, so a table of cases can
 * compare a chosen agent id and a refusal in the same column. Tests share only constants and build
 * their own pools, and an agent has to report a status before it can be chosen. The later tests
 * cover the schemas derived from file-type, archive, vulnerability and DLP engines, and the last
 * one runs reports against readers on other threads.
 */
#include "core/agents/agentpool.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "core/agents/agentpool_p.h"
#include "core/agents/storeagentstatusblock.h"
#include "schemaconfig/schemaconfigtestsupport.h"
#include "support/qtprinters.h"
#include "users/rulefeature.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using tesk::core::AgentPool;
using tesk::protocol::AgentMsg_Engine;
using tesk::protocol::AgentMsg_Status;
using tesk::update::PackagePlatform;
using testsupport::jsonMap;

namespace {

// These numbers go into the engine message as its type, and the pool picks the engines for a
// preference or a count by them. A changed value would make the pool treat a test engine as
// another kind.
enum EngineType : quint32 { ARCHIVE = 0, AV = 1, FILETYPE = 2, VULNERABILITY = 5, DLP = 7 };

// Agent ids are the keys of the pool. These two have an address before the last colon, so they
// count as remote, which matters for the local-only choices and for the tie between equal queues.
const QString REMOTE_A = QStringLiteral("10.0.0.1:4100");
const QString REMOTE_B = QStringLiteral("10.0.0.2:4100");
// No address before the last colon: attached to the local socket.
const QString LOCAL_B = QStringLiteral(":17");

// Filled by position in the tests, so the order of the members matters: {"clam", AV, std::nullopt,
// "2.0", "200"} sets engine version 2.0 and database version 200. A new member belongs at the end,
// or the existing initialisers shift.
struct EngineFields
{
    std::string id;
    quint32 type = AV;
    // No value leaves the field of the message unset, which differs from an empty feature object:
    // an archive engine with "{}" allows sanitization, one without features does not.
    std::optional<std::string> features = std::nullopt;
    std::string version = "1.0";
    std::string databaseVersion = "100";
};

// The engine name is derived from the id, "clam" becoming "clam engine"; the test of the logged
// issues expects exactly that text.
AgentMsg_Engine engine(const EngineFields& fields)
{
    AgentMsg_Engine engine;
    engine.set_id(fields.id);
    engine.set_engine_version(fields.version);
    engine.set_engine_name(fields.id + " engine");
    engine.set_def_time(0);
    engine.set_database_version(fields.databaseVersion);
    engine.set_type(fields.type);
    if (fields.features)
        engine.set_engine_features(*fields.features);
    return engine;
}

// A status with every required field, owned by the caller until handed over.
AgentMsg_Status* status(const std::string& os, const QList<AgentMsg_Engine>& engines = {})
{
    // A raw pointer because updateStatus takes the message over. A caller that does not pass it on
    // has to delete it, as the platform test does with a unique_ptr.
    auto* status = new AgentMsg_Status;
    status->set_cpu(1);
    status->set_ram(2);
    status->set_load(3);
    status->set_freespace(4);
    status->set_os(os);
    status->set_available_ram(5);
    status->set_total_disk_space(6);
    status->set_uptime(7);
    // Entries are copied into the message, so a test may go on using its own list.
    for (const AgentMsg_Engine& entry : engines)
        *status->add_engine() = entry;
    return status;
}

// The ids count up from zero: avEngines(2) gives av0 and av1. The tests of exclusions, independent
// copies and threads name these ids literally.
QList<AgentMsg_Engine> avEngines(int count, const std::string& prefix = "av")
{
    QList<AgentMsg_Engine> engines;
    for (int i = 0; i < count; ++i)
        engines.append(engine({prefix + std::to_string(i)}));
    return engines;
}

// "<status> <message>" of a RestException, the message of another
// tesk::Exception, "no exception" when the call returns.
QString failure(const std::function<void()>& call)
{
    // The REST handler has to stand first: handlers are tried in order, and the one for the
    // general exception would otherwise take the REST errors too and drop their status code from
    // the text.
    try {
        call();
    } catch (const tesk::RestException& e) {
        return QStringLiteral("%1 %2").arg(e.statusCode).arg(e.restMessage);
    } catch (const tesk::Exception& e) {
        // A plain pool error is expected to carry code 0. The check does not end the call, so the
        // message is still returned and compared by the caller.
        EXPECT_EQ(e.getExceptionCode(), 0);
        return e.message();
    }
    return QStringLiteral("no exception");
}

// The agent a choice returns, or what it throws.
QString outcome(const std::function<QString()>& choice)
{
    // Stays empty when the choice throws, and the error text is returned instead. A choice that
    // returned an empty id would show up as "no exception", which matches none of the expected
    // values.
    QString chosen;
    const QString thrown = failure([&] { chosen = choice(); });
    return chosen.isEmpty() ? thrown : chosen;
}

// The two texts without a number come from plain exceptions, the two starting with 503 from REST
// exceptions, for which failure() puts the status code in front. The expected text therefore also
// fixes the kind of exception.
const QString NO_AGENT = QStringLiteral("No available agent");
const QString NO_AGENT_FOR_PLATFORM = QStringLiteral("No available agent for the specific platform");
const QString TOO_FEW_AV = QStringLiteral(
    "503 Failed to request scan. Insufficient number of anti-malware engines active. Try again later.");
const QString TOO_BUSY = QStringLiteral("503 Server is too busy. Try again later.");

// Covers the life of one agent: the first report creates it, a second replaces the status but not
// the counter, and removal drops both.
TEST(AgentPoolTest, TheFirstStatusCreatesTheAgentWithAnEmptyQueueALaterOneKeepsTheQueue)
{
    AgentPool pool;
    EXPECT_FALSE(pool.isAgentAvailable(REMOTE_A));
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04"));
    EXPECT_EQ(pool.size(), 1);
    EXPECT_TRUE(pool.isAgentAvailable(REMOTE_A));
    EXPECT_EQ(pool.getScanQueueInformation(REMOTE_A), 0);

    // Two scans are queued before the second report, so a report that reset the counter would show
    // 0 instead of 2 below.
    pool.increaseScanQueue(REMOTE_A);
    pool.increaseScanQueue(REMOTE_A);
    pool.updateStatus(REMOTE_A, status("Debian 12", avEngines(2)));
    EXPECT_EQ(pool.size(), 1);
    EXPECT_EQ(pool.getScanQueueInformation(REMOTE_A), 2);
    bool found = false;
    const AgentMsg_Status stored = pool.getStatusFor(REMOTE_A, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(stored.os(), "Debian 12");
    EXPECT_EQ(stored.engine_size(), 2);

    // An unknown agent is answered with a message that has no field set, hence the size of zero
    // bytes. Only the flag tells it from a stored status, and it has to be reset to false, since
    // the call before left it true.
    const AgentMsg_Status unknown = pool.getStatusFor(REMOTE_B, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(unknown.ByteSizeLong(), 0u);

    // Removing an agent that never reported leaves the other one alone and throws nothing.
    pool.removeAgent(REMOTE_B);
    EXPECT_EQ(pool.size(), 1);
    pool.removeAgent(REMOTE_A);
    EXPECT_EQ(pool.size(), 0);
    // The counter goes with the agent. If it stayed, an agent that came back under the same id
    // would start with the old queue length.
    EXPECT_TRUE(pool.getScanQueueInformation().isEmpty());
}

TEST(AgentPoolTest, QueueCountersAreCreatedOnFirstUseAndNeverGoNegative)
{
    AgentPool pool;
    // A decrease for an id the pool has never seen creates its counter at 0, not at -1.
    pool.decreaseScanQueue(REMOTE_A);
    EXPECT_EQ(pool.getScanQueueInformation(REMOTE_A), 0);
    pool.increaseScanQueue(REMOTE_B);
    pool.decreaseScanQueue(REMOTE_B);
    // REMOTE_B runs 1, 0, 0, 1. Had this second decrease gone to -1, the following increase would
    // end at 0 and the comparison below would fail.
    pool.decreaseScanQueue(REMOTE_B);
    pool.increaseScanQueue(REMOTE_B);
    EXPECT_EQ(pool.getScanQueueInformation(),
              (QMap<QString, int>{{REMOTE_A, 0}, {REMOTE_B, 1}}));
}

TEST(AgentPoolTest, IssuesAreLoggedBeforeTheStatusIsStored)
{
    // Has to exist before the status is handed over, as the lines are written during updateStatus.
    testsupport::LogCapture capture;
    AgentPool pool;
    AgentMsg_Status* reported = status("Ubuntu 22.04");
    auto* warning = reported->add_issue();
    warning->set_severity(tesk::protocol::AgentMsg_Issue_IssueSeverity_WARNING);
    warning->set_description("disk almost full");
    auto* fatal = reported->add_issue();
    fatal->set_severity(tesk::protocol::AgentMsg_Issue_IssueSeverity_FATAL);
    fatal->set_description("no licence");
    auto* engineIssue = reported->add_engine_issue();
    *engineIssue->mutable_engine() = engine({"clam", AV, std::nullopt, "0.103"});
    // One engine issue may hold several descriptions, and each gets a log line of its own: three
    // here, all with the same engine id, name and version.
    for (const char* description : {"slow", "crashed", "restarted"})
        engineIssue->add_description(description);
    pool.updateStatus(REMOTE_A, reported);

    const QList<QString> lines = capture.sync();
    const QList<QString> issues = testsupport::linesOf(lines, 1050);
    ASSERT_EQ(issues.size(), 2);
    // At ERROR whatever the severity.
    EXPECT_TRUE(issues.at(0).startsWith(QStringLiteral("[ERROR"))) << issues.at(0).toStdString();
    // The agent id is part of the line although the message itself does not carry it; the pool
    // adds the id it was given with the report.
    EXPECT_TRUE(issues.at(0).contains(
        QStringLiteral("agent='10.0.0.1:4100', severity='warning', description='disk almost full'")));
    EXPECT_TRUE(issues.at(1).contains(QStringLiteral("severity='fatal', description='no licence'")));
    const QList<QString> engineIssues = testsupport::linesOf(lines, 1051);
    ASSERT_EQ(engineIssues.size(), 3);
    EXPECT_TRUE(engineIssues.at(2).contains(QStringLiteral(
        "agent='10.0.0.1:4100', engine_id='clam', engine_name='clam engine', version='0.103', "
        "description='restarted'")))
        << engineIssues.at(2).toStdString();

    // The order is checked by position in the captured lines: the one line with id 60 has to come
    // after the last engine issue.
    const QList<QString> stored = testsupport::linesOf(lines, 60);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_GT(lines.indexOf(stored.first()), lines.indexOf(engineIssues.last()));
}

// REMOTE_A has five engines and an issue, REMOTE_B three engines and none. Without the issue check
// the count decides, 5 against 3; with it REMOTE_A drops out and the smaller agent wins.
TEST(AgentPoolTest, ChooseAgentFollowsPlatformIssuesAndEngineCount)
{
    AgentPool pool;
    // An empty pool has its own message. Once agents exist but none qualifies, the message about
    // the platform is used instead.
    EXPECT_EQ(failure([&] { pool.chooseAgent(PackagePlatform::any, false); }), NO_AGENT);

    AgentMsg_Status* troubled = status("Ubuntu 22.04", avEngines(5));
    troubled->add_issue()->set_description("trouble");
    pool.updateStatus(REMOTE_A, troubled);
    pool.updateStatus(REMOTE_B, status("Ubuntu 22.04", avEngines(3)));
    struct Case
    {
        const char* name;
        PackagePlatform platform;
        bool checkIssues;
        QString expected;
    };
    const QList<Case> cases = {
        {"most engines", PackagePlatform::any, false, REMOTE_A},
        {"issues exclude the agent", PackagePlatform::linux, true, REMOTE_B},
        {"no Windows agent", PackagePlatform::windows, false, NO_AGENT_FOR_PLATFORM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return pool.chooseAgent(c.platform, c.checkIssues); }), c.expected) << c.name;

    // Replaces the status of REMOTE_B, so now both agents have an issue. The refusal still speaks
    // of the platform although the choice asked for any: the text covers every agent being
    // filtered out, whatever the filter.
    AgentMsg_Status* alsoTroubled = status("Ubuntu 22.04");
    alsoTroubled->add_issue()->set_description("trouble");
    pool.updateStatus(REMOTE_B, alsoTroubled);
    EXPECT_EQ(failure([&] { pool.chooseAgent(PackagePlatform::any, true); }), NO_AGENT_FOR_PLATFORM);
}

// Fixes the platform to any, so that a refusal in the tables comes from locality, engine count or
// queue length and not from the operating system.
QString chosenForScan(AgentPool& pool, int maxQueue, bool localOnly = false, bool checkAv = false,
                      int avNumber = 1, const QList<QString>& excluded = {})
{
    return outcome(
        [&] { return pool.chooseAgentForScan(PackagePlatform::any, localOnly, maxQueue, checkAv, avNumber, excluded); });
}

// Raises the counter one step at a time through the public call, as the tests have no way to set
// it directly. It never lowers a counter: a count at or below the present one changes nothing.
void setQueue(AgentPool& pool, const QString& agentId, int count)
{
    while (pool.getScanQueueInformation(agentId) < count)
        pool.increaseScanQueue(agentId);
}

TEST(AgentPoolTest, ScanAgentIsTheOneWithMostEnginesThenTheShortestQueueThenLocal)
{
    struct Agent
    {
        QString id;
        int engines;
        int queue;
    };
    struct Case
    {
        const char* name;
        QList<Agent> agents;
        int maxQueue;
        bool localOnly;
        QString expected;
    };
    // The criteria apply in order. Five engines with four queued scans beat three engines with
    // none, so the queue only decides between equal engine counts, and being local only between
    // equal queues. The limit is exclusive: with a maximum of 1, a queue of 1 is already full and
    // the choice ends in the 503.
    const QList<Case> cases = {
        {"shorter queue", {{REMOTE_A, 2, 2}, {REMOTE_B, 2, 1}}, 10, false, REMOTE_B},
        {"more engines beat a shorter queue", {{REMOTE_A, 5, 4}, {REMOTE_B, 3, 0}}, 10, false, REMOTE_A},
        {"equal queues: the local agent", {{REMOTE_A, 2, 1}, {LOCAL_B, 2, 1}}, 10, false, LOCAL_B},
        {"the best queue is full", {{REMOTE_A, 2, 1}, {REMOTE_B, 2, 1}}, 1, false, TOO_BUSY},
        {"local agents only", {{REMOTE_A, 5, 0}, {LOCAL_B, 2, 3}}, 10, true, LOCAL_B},
        {"no local agent", {{REMOTE_A, 2, 0}}, 10, true, NO_AGENT_FOR_PLATFORM},
    };
    for (const Case& c : cases) {
        // A fresh pool for each case, since agents left over from the one before would take part
        // in the choice.
        AgentPool pool;
        for (const Agent& agent : c.agents) {
            // The report comes first: it creates the agent with a counter of 0, which setQueue
            // then raises to the wanted length.
            pool.updateStatus(agent.id, status("Ubuntu 22.04", avEngines(agent.engines)));
            setQueue(pool, agent.id, agent.queue);
        }
        EXPECT_EQ(chosenForScan(pool, c.maxQueue, c.localOnly), c.expected) << c.name;
    }
    AgentPool empty;
    EXPECT_EQ(chosenForScan(empty, 10), NO_AGENT);
}

// The agent has three engines but only two of the anti-malware type. Asking for two succeeds and
// asking for three fails, which shows that the file-type engine is left out of the count.
TEST(AgentPoolTest, AgentsWithoutEnoughAntiMalwareEnginesAreRefusedWithA503)
{
    AgentPool pool;
    QList<AgentMsg_Engine> engines = avEngines(2);
    engines.append(engine({"filetype", FILETYPE}));
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", engines));
    struct Case
    {
        const char* name;
        int avNumber;
        QList<QString> excluded;
        QString expected;
    };
    // Excluded ids are taken off before counting: without av0 and av1 nothing is left, so even one
    // engine is too many to ask for. "AV0" matches no id, so both engines still count and two are
    // enough.
    const QList<Case> cases = {
        {"enough", 2, {}, REMOTE_A},
        {"other types do not count", 3, {}, TOO_FEW_AV},
        {"every engine excluded", 1, {QStringLiteral("av0"), QStringLiteral("av1")}, TOO_FEW_AV},
        {"exclusion is case-sensitive", 2, {QStringLiteral("AV0")}, REMOTE_A},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chosenForScan(pool, 10, false, true, c.avNumber, c.excluded), c.expected) << c.name;

    // A single agent that fails only the platform.
    AgentPool windows;
    // The one anti-malware engine meets the required number of 1, so only the platform is wrong.
    // The answer has to be the plain platform message and not the 503 about too few engines.
    windows.updateStatus(REMOTE_A, status("Microsoft Windows 10", avEngines(1)));
    EXPECT_EQ(failure([&] {
                  windows.chooseAgentForScan(PackagePlatform::linux, false, 10, true, 1, {});
              }),
              NO_AGENT_FOR_PLATFORM);
}

TEST(AgentPoolTest, PlatformsAndDeployableEngines)
{
    struct Case
    {
        std::string os;
        PackagePlatform platform;
        bool matches;
    };
    // The text is compared with its case: "microsoft windows 10" is not Windows and so passes for
    // wine. Ubuntu matches both linux and mac, so these platforms are not told apart. The value
    // any gives false for a Windows system here, although the choosing calls accept it as no
    // restriction.
    const QList<Case> platforms = {
        {"Microsoft Windows 10", PackagePlatform::windows, true},
        {"Microsoft Windows 10", PackagePlatform::linux, false},
        {"Microsoft Windows 10", PackagePlatform::any, false},
        {"microsoft windows 10", PackagePlatform::windows, false},
        {"microsoft windows 10", PackagePlatform::wine, true},
        {"Ubuntu 22.04", PackagePlatform::linux, true},
        {"Ubuntu 22.04", PackagePlatform::mac, true},
    };
    for (const Case& c : platforms) {
        // Owned here because matchingPlatform only reads the message and does not take it over.
        const std::unique_ptr<AgentMsg_Status> agent(status(c.os));
        EXPECT_EQ(AgentPool::matchingPlatform(*agent, c.platform), c.matches) << c.os << " " << int(c.platform);
    }

    struct Deployable
    {
        std::string os;
        const char* engineId;
        bool deployable;
    };
    // The ending of the engine id decides, and its case counts. A system that is not Windows takes
    // _linux and _wine, a Windows one only _windows; "clam_LINUX" fits neither.
    const QList<Deployable> engines = {
        {"Ubuntu 22.04", "clam_wine", true},
        {"Ubuntu 22.04", "clam_linux", true},
        {"Ubuntu 22.04", "clam_windows", false},
        {"Windows Server 2019", "clam_linux", false},
        {"Windows Server 2019", "clam_wine", false},
        {"Windows Server 2019", "clam_windows", true},
        {"Ubuntu 22.04", "clam_LINUX", false},
    };
    for (const Deployable& c : engines)
        EXPECT_EQ(AgentPool::isEngineDeployable(c.os, QString::fromLatin1(c.engineId)), c.deployable)
            << c.os << " " << c.engineId;
}

TEST(AgentPoolTest, ActiveEnginesAndTheRemovalOfADisabledOne)
{
    AgentPool pool;
    // REMOTE_A reports the id clam twice on purpose, in two versions, so the removal below can
    // show what happens to the second entry.
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {engine({"clam", AV, std::nullopt, "1.0", "100"}),
                                                       engine({"clam", AV, std::nullopt, "2.0", "200"}),
                                                       engine({"other"})}));
    pool.updateStatus(REMOTE_B, status("Ubuntu 22.04", {engine({"clam", AV, std::nullopt, "3.0", "300"})}));
    struct Case
    {
        const char* id;
        const char* version;
        bool engine;
        bool database;
    };
    // An empty version accepts whatever version is active. Otherwise each call looks at its own
    // field: "2.0" is an engine version and unknown as a database version, "300" the reverse. Ids
    // are compared with their case, so "CLAM" finds nothing.
    const QList<Case> cases = {
        {"clam", "", true, true},   {"clam", "2.0", true, false}, {"clam", "300", false, true},
        {"CLAM", "", false, false}, {"none", "", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.isEngineActive(QString::fromLatin1(c.id), QString::fromLatin1(c.version)), c.engine)
            << c.id << " " << c.version;
        EXPECT_EQ(pool.isDatabaseActive(QString::fromLatin1(c.id), QString::fromLatin1(c.version)), c.database)
            << c.id << " " << c.version;
    }

    // Takes the first matching entry out of each agent's status. REMOTE_A goes from three engines
    // to two and keeps clam 2.0 in front, REMOTE_B from one to none, so clam still counts as
    // active afterwards.
    pool.removeDisabledEngineFromStatus(QStringLiteral("clam"));
    const QHash<QString, AgentMsg_Status> statuses = pool.getStatus();
    ASSERT_EQ(statuses.value(REMOTE_A).engine_size(), 2);
    EXPECT_EQ(statuses.value(REMOTE_A).engine(0).engine_version(), "2.0");
    EXPECT_EQ(statuses.value(REMOTE_B).engine_size(), 0);
    EXPECT_TRUE(pool.isEngineActive(QStringLiteral("clam"), QString()));
}

TEST(AgentPoolTest, StatusesLeaveThePoolAsIndependentCopies)
{
    AgentPool pool;
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", avEngines(1)));
    // Both ways out are tried, the whole map and a single status. The copies are changed or
    // emptied, then the status is read again; a shared message would show "changed" or have no
    // engine.
    QHash<QString, AgentMsg_Status> all = pool.getStatus();
    all[REMOTE_A].set_os("changed");
    all[REMOTE_A].mutable_engine(0)->set_id("changed");
    bool found = false;
    AgentMsg_Status one = pool.getStatusFor(REMOTE_A, &found);
    one.clear_engine();
    const AgentMsg_Status stored = pool.getStatusFor(REMOTE_A, &found);
    EXPECT_EQ(stored.os(), "Ubuntu 22.04");
    ASSERT_EQ(stored.engine_size(), 1);
    EXPECT_EQ(stored.engine(0).id(), "av0");
}

TEST(AgentPoolTest, SeverityTexts)
{
    EXPECT_EQ(AgentPool::severityAsString(tesk::protocol::AgentMsg_Issue_IssueSeverity_WARNING), QStringLiteral("warning"));
    EXPECT_EQ(AgentPool::severityAsString(tesk::protocol::AgentMsg_Issue_IssueSeverity_FATAL), QStringLiteral("fatal"));
    // A severity without a text of its own gives an empty string and does not throw.
    EXPECT_EQ(AgentPool::severityAsString(tesk::protocol::AgentMsg_Issue_IssueSeverity(7)), QString());
}

// The part before the last colon decides: empty, as in ":17", or an absolute path, as in
// "/run/quillon/quillon.sock:20", means local. "::1:4100" leaves "::1", an address, and
// "run/q.sock:3" a relative path, so both are remote. An id without a colon is remote, path or
// not, but the empty id is local.
TEST(AgentPoolTest, AgentIdsWithoutANetworkAddressAreLocal)
{
    struct Case
    {
        const char* id;
        bool local;
    };
    const QList<Case> cases = {
        {":17", true},           {"10.0.0.1:4100", false}, {"::1:4100", false}, {"", true}, {"agent", false},
        // The channels of the local socket are named after its path.
        {"/run/quillon/quillon.sock:20", true}, {"/run/quillon/quillon.sock", false}, {"run/q.sock:3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tesk::core::StoreAgentStatusBlock::isAgentLocal(QString::fromLatin1(c.id)), c.local) << c.id;
}

// --- engine preference schemas ---

const char* const FILETYPE_GROUPS = R"({
    "O": {"description": "Other formats", "types": [{"id": "BIN", "extensions": "BIN", "description": "Binary"}]},
    "A": {"description": "Archives", "types": [
        {"id": "ZIP", "extensions": "ZIP", "description": "Zip archive"},
        {"id": "RAR", "extensions": "RAR", "description": "Rar archive"},
        {"id": "7Z"}]},
    "D": {"description": "Documents", "types": [
        {"id": "pdf", "extensions": "PDF", "description": "Adobe PDF"},
        {"id": "DOCX", "extensions": "DOCX", "description": "Word document"}]}})";

// A pool that publishes to a real rule feature.
struct PublishingPool
{
    // The feature has to be set before the first report, because the pool publishes while it
    // handles a status.
    PublishingPool() { pool.setRuleFeature(&rules); }

    // Goes through JSON so that a published list can be compared with a literal. A key that was
    // never published also reads as an empty array; where that difference matters, a test asks
    // getMappingValue directly.
    QJsonArray published(const char* key) const
    {
        return QJsonArray::fromVariantList(rules.getMappingValue(QString::fromLatin1(key)).toList());
    }

    // Declared before the pool, so it is built first and destroyed last. The pool is given its
    // address and must not outlive it.
    tesk::rest::RuleFeature rules{nullptr, nullptr};
    AgentPool pool;
};

// Text that does not parse gives an empty array and no error, so a typing mistake in an expected
// value looks like "[]".
QJsonArray jsonArray(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

std::string compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

TEST(AgentPoolPreferencesTest, WithoutFileTypeEnginesNothingIsOffered)
{
    PublishingPool publishing;
    // Nothing is published before the first report. After it the key holds a valid but empty list,
    // so readers can tell "no report yet" from "no file-type engine".
    EXPECT_FALSE(publishing.rules.getMappingValue(QStringLiteral("FG_CONFIG")).isValid());
    publishing.pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", avEngines(1)));
    EXPECT_EQ(publishing.rules.getMappingValue(QStringLiteral("FG_CONFIG")), QVariant(QVariantList()));
    EXPECT_EQ(publishing.rules.getMappingValue(QStringLiteral("AV_COMPRESSION_CONFIG")), QVariant(QVariantList()));
    EXPECT_EQ(publishing.pool.getRetainPasswordSchema(), QVariantList{AgentPool::retainPasswordDefaultMap});
    // A marker text stands in for the types while no archive engine has reported; the set is not
    // empty in this state.
    EXPECT_EQ(publishing.pool.getExtractionSupportedTypes(), QSet<QString>{QStringLiteral("Not available")});
}

TEST(AgentPoolPreferencesTest, FileTypeGroupsArePublishedByNameWithOtherGroupsLast)
{
    PublishingPool publishing;
    publishing.pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {engine({"ft", FILETYPE, FILETYPE_GROUPS})}));
    // Each group gets an entry ALL in front of its own types. A type's name is put together as
    // extensions, dash, description, so the bare 7Z ends up as " - ". The id keeps its spelling,
    // as with "pdf", while the name shows the extensions, "PDF".
    const QJsonArray expected = jsonArray(R"([
        {"name": "Archives", "id": "A",
         "FG_TYPES": [{"id": "ALL", "name": "All Group Types"}, {"id": "ZIP", "name": "ZIP - Zip archive"},
                      {"id": "RAR", "name": "RAR - Rar archive"}, {"id": "7Z", "name": " - "}],
         "FG_TYPE_IDS": ["ALL", "ZIP", "RAR", "7Z"]},
        {"name": "Documents", "id": "D",
         "FG_TYPES": [{"id": "ALL", "name": "All Group Types"}, {"id": "pdf", "name": "PDF - Adobe PDF"},
                      {"id": "DOCX", "name": "DOCX - Word document"}],
         "FG_TYPE_IDS": ["ALL", "pdf", "DOCX"]},
        {"name": "Other formats", "id": "O",
         "FG_TYPES": [{"id": "ALL", "name": "All Group Types"}, {"id": "BIN", "name": "BIN - Binary"}],
         "FG_TYPE_IDS": ["ALL", "BIN"]}])");
    EXPECT_EQ(publishing.published("FG_CONFIG"), expected) << compact(publishing.published("FG_CONFIG"));
}

TEST(AgentPoolPreferencesTest, ConversionMapsOfArchiveEngines)
{
    struct Case
    {
        const char* name;
        const char* features;
        const char* expected;
    };
    // With both "from" and "to", every source type gets the whole target list: zip and 7z each map
    // to ["zip"]. If "to" is missing, the object is taken as a finished map, so "from" itself
    // becomes a key. A value that is not an object gives an empty map.
    const QList<Case> cases = {
        {"from and to", R"({"compression_support": {"from": ["zip", "7z"], "to": ["zip"]}})",
         R"({"zip": ["zip"], "7z": ["zip"]})"},
        {"a map as it is", R"({"compression_support": {"zip": ["7z"]}})", R"({"zip": ["7z"]})"},
        {"from without to", R"({"compression_support": {"from": ["zip"]}})", R"({"from": ["zip"]})"},
        {"none", R"({"extraction_support": ["zip"]})", "{}"},
        {"not a map", R"({"compression_support": ["zip"]})", "{}"},
    };
    for (const Case& c : cases) {
        const QVariantMap conversions = AgentPool::getArchiveDSConversions(jsonMap(c.features));
        EXPECT_EQ(QJsonObject::fromVariantMap(conversions), QJsonObject::fromVariantMap(jsonMap(c.expected))) << c.name;
    }
}

TEST(AgentPoolPreferencesTest, ExtractableTypesOfArchiveEngines)
{
    struct Case
    {
        const char* name;
        const char* features;
        QSet<QString> expected;
    };
    // An empty list is a real answer and stays empty. Only a missing entry or one of the wrong
    // type falls back to the default set.
    const QList<Case> cases = {
        {"lower-cased", R"({"extraction_support": ["ZIP", "Rar"]})", {QStringLiteral("zip"), QStringLiteral("rar")}},
        {"empty list", R"({"extraction_support": []})", {}},
        {"no list", R"({"compression_support": {}})", AgentPool::DEFAULT_EXTRACTION_SUPPORTED_TYPES},
        {"not a list", R"({"extraction_support": "zip"})", AgentPool::DEFAULT_EXTRACTION_SUPPORTED_TYPES},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AgentPool::getExtractionSupportedTypes(jsonMap(c.features)), c.expected) << c.name;

    // The same conversion seen through a report: the types of the archive engine replace the
    // marker text and arrive in lower case.
    AgentPool pool;
    pool.updateStatus(REMOTE_A,
                      status("Ubuntu 22.04", {engine({"arc", ARCHIVE, R"({"extraction_support": ["ZIP", "Rar"]})"})}));
    EXPECT_EQ(pool.getExtractionSupportedTypes(), (QSet<QString>{QStringLiteral("zip"), QStringLiteral("rar")}));
}

TEST(AgentPoolPreferencesTest, CompressionConversionsArePublishedForTheTypesOfTheFileTypeGroups)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> archiveFeatures;
        const char* expected;
    };
    // Conversion keys are looked up by the type ids of the file-type groups, whose descriptions
    // give the display names. "ZIP" becomes "zip" and is found; "RAR" becomes "rar" and misses the
    // upper-case key. The pdf type comes from the Documents group but is listed under Archives
    // like the others.
    const QList<Case> cases = {
        // The type id is lower-cased; an upper-case key never matches.
        {"matching keys", R"({"compression_support": {"zip": ["7z", "zip"], "RAR": ["zip"], "pdf": ["zip"]}})",
         R"json([{"group": "Archives", "id": "A", "conversions": [
             {"from": "zip", "to": ["7z", "zip"], "display_name": "Zip archive (zip)"},
             {"from": "pdf", "to": ["zip"], "display_name": "Adobe PDF (pdf)"}]}])json"},
        {"no compression support", R"({"extraction_support": ["zip"]})", "[]"},
        {"no archive engine", std::nullopt, "[]"},
    };
    for (const Case& c : cases) {
        PublishingPool publishing;
        QList<AgentMsg_Engine> engines{engine({"ft", FILETYPE, FILETYPE_GROUPS})};
        // No value means no archive engine in the report at all, not an engine without features.
        if (c.archiveFeatures)
            engines.append(engine({"arc", ARCHIVE, c.archiveFeatures}));
        publishing.pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", engines));
        EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), jsonArray(c.expected))
            << c.name << ": " << compact(publishing.published("AV_COMPRESSION_CONFIG"));
    }
}

TEST(AgentPoolPreferencesTest, RetainPasswordFieldsForEncryptedTypesTheArchiveEnginesHandle)
{
    struct Case
    {
        const char* name;
        const char* encrypted;
        const char* expected;
    };
    // Type ids are compared without regard to case, "PDF" against "pdf", and the display name is
    // lower-cased. Documents come before archives whatever the order reported: ["zip", "pdf"]
    // still starts with the document group. A type in no group, like iso, leaves only the text
    // that nothing is available.
    const QList<Case> cases = {
        {"a document type", R"(["PDF"])",
         R"json([{"type": "statictext", "display_name": "Document files", "id": "document_group"},
             {"type": "bool", "display_name": "adobe pdf (pdf)", "id": "support_pdf"}])json"},
        {"documents then archives", R"(["zip", "pdf"])",
         R"json([{"type": "statictext", "display_name": "Document files", "id": "document_group"},
             {"type": "bool", "display_name": "adobe pdf (pdf)", "id": "support_pdf"},
             {"type": "statictext", "display_name": "Archive files", "id": "archive_group"},
             {"type": "bool", "display_name": "zip archive (zip)", "id": "support_zip"}])json"},
        {"unknown type", R"(["iso"])",
         R"([{"type": "statictext", "display_name": "No active Compression engine which supports encryption found",
              "id": "unavailabletext_archive"}])"},
    };
    for (const Case& c : cases) {
        AgentPool pool;
        AgentMsg_Engine archive = engine({"arc", ARCHIVE});
        // The field holds a JSON list as text, not a repeated field, so the cases give it in that
        // form.
        archive.set_encrypted_supported_types(c.encrypted);
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {engine({"ft", FILETYPE, FILETYPE_GROUPS}), archive}));
        EXPECT_EQ(QJsonArray::fromVariantList(pool.getRetainPasswordSchema()), jsonArray(c.expected)) << c.name;
    }
}

TEST(AgentPoolPreferencesTest, VulnerabilityStatsAreTheLargestCountsReported)
{
    struct Case
    {
        QList<const char*> signCounts;
        // The order is the reverse of the text: "1200.35" is read as 1200 hashes and 35 CVEs and
        // gives {35, 1200}.
        std::pair<quint64, quint64> expected;
    };
    // (CVEs, hashes) of "<hashes>.<CVEs>" texts.
    const QList<Case> cases = {
        {{"1200.35", "900.40"}, {40, 1200}},
        {{"1200", "1.2.3"}, {0, 0}},
        {{"x.50", "1200.35"}, {50, 1200}},
        {{"3000.", "."}, {0, 3000}},
        {{}, {0, 0}},
    };
    for (const Case& c : cases) {
        AgentPool pool;
        QList<AgentMsg_Engine> engines;
        for (const char* signCount : c.signCounts) {
            AgentMsg_Engine vulnerability = engine({"vul", VULNERABILITY});
            vulnerability.set_sign_count(signCount);
            engines.append(vulnerability);
        }
        // An engine of another type with larger counts, which would win every case if the type
        // were not checked.
        AgentMsg_Engine other = engine({"av"});
        other.set_sign_count("9999.9999");
        engines.append(other);
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", engines));
        EXPECT_EQ(pool.getVulnerabilityStats(), c.expected) << c.signCounts.size();
    }
}

TEST(AgentPoolPreferencesTest, ArchiveSanitizationNeedsAnArchiveEngineWithFeatures)
{
    testsupport::LogCapture capture;
    AgentPool pool;
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {engine({"arc", ARCHIVE, "{}"})}));
    // The features of the file-type engine must not stand in for those the archive engine lacks.
    // For REMOTE_A an empty object is enough, so what counts is that features are present, not
    // what they say.
    pool.updateStatus(REMOTE_B, status("Ubuntu 22.04", {engine({"arc", ARCHIVE}), engine({"ft", FILETYPE, "{}"})}));
    struct Case
    {
        QString agentId;
        bool available;
        QString error;
    };
    const QList<Case> cases = {
        {REMOTE_A, true, QString()},
        {REMOTE_B, false, QStringLiteral("Archive engine has no features")},
        {LOCAL_B, false, QStringLiteral("No status for agent found")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.isArchiveSanitizationAvailable(c.agentId), c.available) << c.agentId.toStdString();
        if (!c.available) {
            // One capture serves all the cases. The agent id in the parameters keeps their lines
            // apart, so each refusal is still counted as exactly one.
            const QString parameters = QStringLiteral("agentId='%1', error='%2'").arg(c.agentId, c.error);
            EXPECT_EQ(testsupport::linesOf(capture.sync(), 2030, parameters).size(), 1) << parameters.toStdString();
        }
    }
}

// --- DLP preferences ---

const char* const DLP_FIELDS = R"([
    {"id": "watermark", "type": "feature", "fields": [
        {"id": "enabled", "type": "bool"}, {"id": "text", "type": "string"}]},
    {"id": "metadata_removal", "type": "feature", "fields": [
        {"id": "docx", "type": "bool"}, {"id": "pdf", "type": "bool"}]}])";

// Keys are the feature id and the field id joined by a dot, which ties a default to its field in
// the schema. The watermark text "mine" is there to be replaced.
const char* const DLP_DEFAULTS =
    R"({"watermark.enabled": false, "watermark.text": "mine", "metadata_removal.docx": true,
        "metadata_removal.pdf": true})";

// The text the pool puts in place of an engine's own watermark default. The placeholders are
// compared as literal characters; nothing in these tests fills them in.
const char* const WATERMARK_DEFAULT = "${client_ip}_${datetime}_${dataid}";

// Without defaults the field stays unset, which the pool treats differently from an empty object:
// only the unset field can get the preferences refused for missing defaults.
AgentMsg_Engine dlpEngine(const std::string& schema, const std::optional<std::string>& defaults,
                          const std::string& features = R"({"metadata_removal": ["DOCX", "XLSX"]})")
{
    AgentMsg_Engine dlp = engine({"dlp", DLP, features});
    dlp.set_pref_schema(schema);
    if (defaults)
        dlp.set_pref_default(*defaults);
    return dlp;
}

// Puts the given list into a single group D. The types carry only ids, which is all the fitting of
// the DLP fields needs.
AgentMsg_Engine fileTypeEngine(const char* typeIds = R"([{"id": "DOCX"}, {"id": "PDF"}])")
{
    return engine({"ft", FILETYPE, QStringLiteral(R"({"D": {"types": %1}})").arg(QLatin1String(typeIds)).toStdString()});
}

QJsonObject jsonObject(const QVariantMap& map)
{
    return QJsonObject::fromVariantMap(map);
}

TEST(AgentPoolDlpTest, ABareFieldListIsFittedToTheKnownFileTypes)
{
    struct Case
    {
        const char* name;
        const char* fileTypes;
        const char* dlpFeatures;
        bool docxKept;
    };
    // A removal field survives only if its type is both reported by the file-type engine and
    // listed as removable by the DLP engine. In the second case the sets are PDF and DOCX, in the
    // third DOCX and PDF; they do not overlap, so neither field is left. Features that do not
    // parse count as nothing removable.
    const QList<Case> cases = {
        {"known and removable", R"([{"id": "DOCX"}])", R"({"metadata_removal": ["DOCX"]})", true},
        {"file type unknown", R"([{"id": "PDF"}])", R"({"metadata_removal": ["DOCX"]})", false},
        {"not removable", R"([{"id": "DOCX"}])", R"({"metadata_removal": ["PDF"]})", false},
        {"no dlp features", R"([{"id": "DOCX"}])", "not json", false},
    };
    for (const Case& c : cases) {
        AgentPool pool;
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {fileTypeEngine(c.fileTypes),
                                                           dlpEngine(DLP_FIELDS, DLP_DEFAULTS, c.dlpFeatures)}));
        const AgentPool::DlpPrefs prefs = pool.getDLPPrefs();
        ASSERT_TRUE(prefs.valid) << c.name;
        const QVariantList fields = prefs.schema;
        ASSERT_EQ(fields.size(), 2) << c.name;
        const QVariantList watermark = fields.at(0).toMap().value(QStringLiteral("fields")).toList();
        // The new default is written into the text field as well as into the map of defaults. The
        // enabled field next to it gets none.
        EXPECT_EQ(watermark.at(1).toMap().value(QStringLiteral("default_value")), QString::fromLatin1(WATERMARK_DEFAULT))
            << c.name;
        EXPECT_FALSE(watermark.at(0).toMap().contains(QStringLiteral("default_value"))) << c.name;

        // The pdf type is never removable here.
        const QVariantList metadata = fields.at(1).toMap().value(QStringLiteral("fields")).toList();
        EXPECT_EQ(metadata.size(), c.docxKept ? 1 : 0) << c.name;
        // Defaults follow the fields: a removed field loses its entry too, so
        // metadata_removal.pdf, true in the engine's defaults, is missing in each case.
        QVariantMap defaults{{QStringLiteral("watermark.enabled"), false},
                             {QStringLiteral("watermark.text"), QString::fromLatin1(WATERMARK_DEFAULT)}};
        if (c.docxKept)
            defaults.insert(QStringLiteral("metadata_removal.docx"), true);
        EXPECT_EQ(jsonObject(prefs.defaults), jsonObject(defaults)) << c.name;
    }
}

TEST(AgentPoolDlpTest, SchemasThatAreNotAdaptedKeepTheirFields)
{
    const QString watermarkOnly = QStringLiteral(R"([{"id": "watermark", "type": "feature", "fields": [
        {"id": "text", "type": "string", "description": "%1"}]}])");
    const std::string plain = watermarkOnly.arg(QStringLiteral("Text")).toStdString();
    const std::string mentioningSchema = watermarkOnly.arg(QStringLiteral("Printed as the schema says")).toStdString();
    const std::string objectForm = "{\"schema\": " + plain + "}";
    struct Case
    {
        const char* name;
        bool fileTypeEngine;
        std::string schema;
        std::string defaults;
        std::string expectedSchema;
        QVariantMap expectedDefaults;
    };
    // The watermark text is replaced even when the schema is left alone, but only where the
    // defaults already have the key: {"other": 1} stays as it is. Other keys pass through
    // unchanged.
    const QVariantMap replacedText{{QStringLiteral("watermark.text"), QString::fromLatin1(WATERMARK_DEFAULT)},
                                   {QStringLiteral("other"), 1}};
    // The expected schema is the reported one without an added default_value, which tells these
    // cases from an adapted schema. For the object form it is the list under "schema", without the
    // object around it.
    const QList<Case> cases = {
        {"object form", true, objectForm, R"({"watermark.text": "mine", "other": 1})", plain, replacedText},
        {"no file-type engine", false, plain, R"({"other": 1})", plain, {{QStringLiteral("other"), 1}}},
        {"no file-type engine, text default replaced", false, plain, R"({"watermark.text": "x", "other": 1})", plain,
         replacedText},
        // Read as an object without a "schema" member.
        {"bare list mentioning schema", true, mentioningSchema, R"({"other": 1})", "[]", {{QStringLiteral("other"), 1}}},
    };
    for (const Case& c : cases) {
        AgentPool pool;
        QList<AgentMsg_Engine> engines{dlpEngine(c.schema, c.defaults)};
        if (c.fileTypeEngine)
            engines.prepend(fileTypeEngine());
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", engines));
        const AgentPool::DlpPrefs prefs = pool.getDLPPrefs();
        EXPECT_TRUE(prefs.valid) << c.name;
        EXPECT_EQ(QJsonArray::fromVariantList(prefs.schema),
                  QJsonDocument::fromJson(QByteArray::fromStdString(c.expectedSchema)).array())
            << c.name;
        EXPECT_EQ(jsonObject(prefs.defaults), jsonObject(c.expectedDefaults)) << c.name;
    }
}

TEST(AgentPoolDlpTest, MissingDefaultsFailUnlessTheSchemaWasAdapted)
{
    struct Case
    {
        const char* name;
        bool fileTypeEngine;
        const char* schema;
        bool valid;
        QVariantMap defaults;
    };
    // For an adapted schema the watermark text is put into the defaults, so there is something to
    // accept even if the engine sent none; this holds too when the watermark feature has no
    // fields. Without a file-type engine nothing is added and the preferences are refused.
    const QList<Case> cases = {
        {"not adapted", false, DLP_FIELDS, false, {}},
        {"adapted", true, DLP_FIELDS, true,
         {{QStringLiteral("watermark.text"), QString::fromLatin1(WATERMARK_DEFAULT)}}},
        {"adapted, watermark without text", true, R"([{"id": "watermark", "type": "feature"}])", true,
         {{QStringLiteral("watermark.text"), QString::fromLatin1(WATERMARK_DEFAULT)}}},
    };
    for (const Case& c : cases) {
        // A new capture for each case, because the refusal line has the same parameters every time
        // and could not be told apart by case.
        testsupport::LogCapture capture;
        AgentPool pool;
        QList<AgentMsg_Engine> engines{dlpEngine(c.schema, std::nullopt)};
        if (c.fileTypeEngine)
            engines.prepend(fileTypeEngine());
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", engines));
        const AgentPool::DlpPrefs prefs = pool.getDLPPrefs();
        EXPECT_EQ(prefs.valid, c.valid) << c.name;
        EXPECT_EQ(jsonObject(prefs.defaults), jsonObject(c.defaults)) << c.name;
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 3127, QStringLiteral("engineName='Wardex DLP'")).size(),
                  c.valid ? 0 : 1)
            << c.name;
    }
}

TEST(AgentPoolDlpTest, RefusedPreferencesAreLoggedAndTheNextDlpEngineIsTried)
{
    struct Case
    {
        const char* name;
        std::string schema;
        quint64 messageId;
        QString parameters;
    };
    // The first schema fails in the parser, the second in the check of the wrapped document, for
    // want of a type. The path "group.page.crudpage" in that error comes from the wrapper that
    // prefSchemaDocument builds, not from the engine's schema.
    const QList<Case> cases = {
        {"malformed JSON", "[{\"id\": ", 3126, QStringLiteral("engineName='Wardex DLP'")},
        {"refused by the schema configuration", R"([{"id": "watermark"}])", 3128,
         QStringLiteral("engineName='Wardex DLP', error='Invalid schema, no id or type set for a field of "
                        "\"group.page.crudpage\"!'")},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        AgentPool pool;
        // Both engines send "{}" as defaults. Without a file-type engine the schema is not
        // adapted, so missing defaults would refuse the second engine as well and hide what is
        // tested.
        pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {dlpEngine(c.schema, "{}"),
                                                           dlpEngine(R"([{"id": "a", "type": "bool"}])", "{}")}));
        const QList<QString> lines = capture.sync();
        EXPECT_EQ(testsupport::linesOf(lines, c.messageId, c.parameters).size(), 1) << c.name;
        // One such line per engine tried: two lines show that the refusal of the first did not end
        // the search.
        EXPECT_EQ(testsupport::linesOf(lines, 3125).size(), 2) << c.name;
        const AgentPool::DlpPrefs prefs = pool.getDLPPrefs();
        EXPECT_TRUE(prefs.valid) << c.name;
        EXPECT_EQ(QJsonArray::fromVariantList(prefs.schema), jsonArray(R"([{"id": "a", "type": "bool"}])")) << c.name;
    }
}

TEST(AgentPoolDlpTest, AReportWithoutADlpEngineEmptiesOnlyTheSchema)
{
    AgentPool pool;
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {fileTypeEngine(), dlpEngine(DLP_FIELDS, DLP_DEFAULTS)}));
    const AgentPool::DlpPrefs accepted = pool.getDLPPrefs();
    ASSERT_TRUE(accepted.valid);
    ASSERT_FALSE(accepted.schema.isEmpty());

    // The same agent reports again without its DLP engine. The preferences stay valid and keep the
    // old defaults, so a reader has to look at the empty schema to see that there is nothing to
    // configure.
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", {fileTypeEngine()}));
    const AgentPool::DlpPrefs after = pool.getDLPPrefs();
    EXPECT_TRUE(after.valid);
    EXPECT_TRUE(after.schema.isEmpty());
    EXPECT_EQ(after.defaults, accepted.defaults);
}

TEST(AgentPoolDlpTest, TheValidationDocumentsNameTheEngineAndHoldOneListPage)
{
    const QVariantList fields{QVariantMap{{QStringLiteral("id"), QStringLiteral("a")}}};
    // The bare fields are wrapped into group, page and crudpage. These three ids, joined by dots,
    // form the key under which the values document holds its values, so the two functions have to
    // change together.
    const QVariantMap schema = tesk::core::agentpool::prefSchemaDocument(fields, QStringLiteral("dlp"),
                                                                        QStringLiteral("Wardex DLP"));
    EXPECT_EQ(jsonObject(schema), jsonObject(jsonMap(R"({"version": 1.0,
        "product": {"id": "dlp", "display_name": "Wardex DLP"},
        "schema": [{"id": "group", "type": "pagegroup", "display_name": "pagegroup", "fields": [
            {"id": "page", "type": "page", "display_name": "page", "page_title": "page", "fields": [
                {"id": "crudpage", "type": "crudpage", "display_name": "crudpage", "fields": [{"id": "a"}]}]}]}]})")));
    // Checked apart from the content, since the JSON comparison does not tell 1 from 1.0.
    EXPECT_EQ(schema.value(QStringLiteral("version")).typeId(), QMetaType::Double);

    const QVariantMap values = tesk::core::agentpool::prefValuesDocument({{QStringLiteral("a"), true}});
    EXPECT_EQ(jsonObject(values), jsonObject(jsonMap(R"({"config-serial": 1, "schema-version": 1.0,
        "config": {"group.page.crudpage": {"values": {"a": true}}}})")));
    EXPECT_EQ(values.value(QStringLiteral("schema-version")).typeId(), QMetaType::Double);
    EXPECT_EQ(values.value(QStringLiteral("config-serial")).typeId(), QMetaType::Int);
}

// Status reports on one thread while others choose agents, copy statuses and
// move queue counters.
TEST(AgentPoolTest, ReportsChoicesCopiesAndCountersOnSeveralThreads)
{
    PublishingPool publishing;
    AgentPool& pool = publishing.pool;
    // Reported before the threads start; otherwise the first choices would find an empty pool,
    // throw, and be counted as wrong.
    pool.updateStatus(REMOTE_A, status("Ubuntu 22.04", avEngines(2)));
    constexpr int ROUNDS = 300;
    std::atomic<bool> reporting{true};
    std::atomic<int> wrong{0};

    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        while (reporting) {
            try {
                // The limit of 10 is never reached: this worker adds at most one to a counter at a
                // time and the third worker at most one more, so no counter goes above 2 and a
                // refusal as too busy would be an error.
                const QString agent = pool.chooseAgentForScan(PackagePlatform::any, false, 10, true, 1, {});
                pool.increaseScanQueue(agent);
                pool.decreaseScanQueue(agent);
                if (pool.chooseAgent(PackagePlatform::linux, false).isEmpty())
                    ++wrong;
            } catch (const tesk::Exception&) {
                // Has to be caught inside the thread, as an exception that left the thread
                // function would end the whole program.
                ++wrong;
            }
        }
    });
    workers.emplace_back([&] {
        while (reporting) {
            // Every report in this test has at least two engines, so a copy with fewer would have
            // been taken from a half-written status.
            for (const AgentMsg_Status& copy : pool.getStatus())
                if (copy.engine_size() < 2)
                    ++wrong;
            pool.getScanQueueInformation();
            pool.isEngineActive(QStringLiteral("av0"), QString());
            pool.getVulnerabilityStats();
            pool.getRetainPasswordSchema();
            pool.getDLPPrefs();
        }
    });
    workers.emplace_back([&] {
        // Moves the counter of an agent that may not have reported yet, so counters are also
        // created while reports come in.
        while (reporting) {
            pool.increaseScanQueue(REMOTE_B);
            pool.decreaseScanQueue(REMOTE_B);
        }
    });
    for (int round = 0; round < ROUNDS; ++round) {
        // Gives 2, 3 or 4 anti-malware engines in turn, so the agent with the most engines keeps
        // changing. Even rounds report for REMOTE_B and odd ones for REMOTE_A.
        QList<AgentMsg_Engine> engines = avEngines(2 + round % 3);
        engines.append(engine({"ft", FILETYPE, FILETYPE_GROUPS}));
        pool.updateStatus(round % 2 ? REMOTE_A : REMOTE_B, status("Ubuntu 22.04", engines));
    }
    // Has to come before the joins, as the workers loop until the flag is false.
    reporting = false;
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong, 0);
    // The reports all carried the same file-type groups, so the published list ends with the three
    // groups A, D and O and has gathered no duplicates over the rounds.
    EXPECT_EQ(publishing.published("FG_CONFIG").size(), 3);
}

} // namespace
