/*
 * Runs a real communication manager on its own thread and talks to it through test agents over a
 * local socket or TCP. The fixture writes the settings, starts the manager and registers agents;
 * the tests then send tasks, answer them and watch containers, the agent pool, crash signals and
 * captured log ids. Because the work happens on another thread, a test waits for a visible effect,
 * often a log id, before it takes the next step or checks a count. The pool, registry, log capture
 * and crash recorder are shared by the managers a test starts, so counts add up over restarts. The
 * manager has to be stopped before the objects it was given pointers to are destroyed.
 */
#include "core/agents/corecommunicationmanager.h"

#include "core/testagent.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/teskevent.h"
#include "communication/frontendtimeout.h"
#include "core/agents/agentpool.h"
#include "core/agents/agentresultcontainer.h"
#include "core/config/coreconfigloader.h"
#include "core/scandb/scandb.h"
#include "core/scandbtestaccess.h"
#include "support/eventreceiver.h"
#include "support/qtprinters.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowtestsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using agenttest::AgentMsg;
using agenttest::AgentMsg_Issue;
using agenttest::CoreMsg;
using agenttest::TestAgent;
using agenttest::freePort;
using channeltest::waitUntil;
using tesk::core::AgentPool;
using tesk::core::CoreConfigLoader;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::communication::CoreCommunicationManager;
using tesk::core::communication::ResultContainer;

namespace {

// The heartbeat pass runs every 50 ms so that a shifted clock shows at once,
// while the limit stays at its 120000 ms.
class AgentManager : public CoreCommunicationManager
{
public:
    using CoreCommunicationManager::CoreCommunicationManager;
    // Waits here, while clockShift and the overrides still exist. In the base destructor it would
    // be too late for a thread that still calls currentTime().
    ~AgentManager() override { waitForeverForQuit(); }

    int getHeartBeatInterval() const override { return 50; }
    qint64 getHeartBeatTimeout() const override { return 120000; }

    // Moves the manager's clock ahead of the wall clock.
    std::atomic<qint64> clockShift{0};

    // Returns after the work has run in the manager's event loop, behind the events already queued
    // for it. Calling it from the manager's own thread would deadlock, as that thread would wait
    // for itself.
    void run(const std::function<void()>& work) { QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection); }

protected:
    // Read on the manager's thread while the test thread changes the shift, which is why
    // clockShift is atomic.
    qint64 currentTime() const override { return CoreCommunicationManager::currentTime() + clockShift; }
};

// Engine ids of enginecrashed_signal, from the manager's thread.
class CrashRecorder
{
public:
    // Runs on the thread that emits the signal, because the connection is direct, while the test
    // thread polls ids(). Both therefore take the mutex, and ids() returns a copy.
    void add(const QString& engineId)
    {
        std::lock_guard locker(m_mutex);
        m_ids.append(engineId);
    }
    QList<QString> ids() const
    {
        std::lock_guard locker(m_mutex);
        return m_ids;
    }

private:
    mutable std::mutex m_mutex;
    QList<QString> m_ids;
};

// All tasks share one task id and differ in their resource: a count of 2 gives "resource-0" and
// "resource-1". A count of 0 gives an empty list, which the refusal test uses.
CoreCommunicationManager::Tasks deleteTasks(const std::string& taskId, int count = 1)
{
    CoreCommunicationManager::Tasks tasks;
    for (int i = 0; i < count; ++i) {
        auto task = std::make_unique<tesk::protocol::CoreMsg_Task>();
        task->set_task_id(taskId);
        task->mutable_delete_resource()->set_id("resource-" + std::to_string(i));
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// The first result within five seconds, or null.
std::unique_ptr<tesk::protocol::AgentMsg_TaskResult> awaitResult(ResultContainer& container)
{
    std::unique_ptr<tesk::protocol::AgentMsg_TaskResult> result;
    // The five seconds come from five takes of about a second each. A take that is woken without a
    // result uses up a try too, so the total can be shorter.
    for (int tries = 0; tries < 5 && !result; ++tries)
        result = container.getResult();
    return result;
}

std::string firstIssue(const tesk::protocol::AgentMsg_TaskResult& result)
{
    // Without an issue this gives an empty string, so a comparison with an expected text fails
    // instead of reading a missing element.
    return result.task_info().issue_size() > 0 ? result.task_info().issue(0).description() : std::string();
}

// Holds what a manager needs and outlives each one that a test starts. TearDown() stops the
// manager before any member is destroyed, so its thread no longer uses the pool, the registry or
// the crash recorder by then.
class AgentManagerIT : public testing::Test
{
protected:
    void TearDown() override { stop(); }

    // The settings of the runtime folder of the test, plus extra lines of
    // the "global" group.
    std::unique_ptr<CoreConfigLoader> config(const QByteArray& global = QByteArray())
    {
        // The extra lines come last and so fall into the "global" group. Each of them has to bring
        // its own line end.
        const QByteArray text = "[internal]\nruntime_directory=" + runtimeDir.toUtf8() + "\n[global]\n" + global;
        const QString path = files.writeNew(text);
        return std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
    }

    QByteArray tcpSettings() { return "address=127.0.0.1\nport=" + QByteArray::number(port) + "\n"; }

    // Builds a manager on the settings and starts it; false when its start
    // failed or did not finish within five seconds.
    bool start(const QByteArray& global = QByteArray())
    {
        // Destroys the previous loader, to which a manager still alive would hold a pointer. A
        // test that starts again therefore calls stop() first.
        loader = config(global);
        manager = std::make_unique<AgentManager>(loader.get(), workflowManager.get(), &pool);
        manager->setContext(&registry);
        // Connected before start(), so that no signal can be missed. The direct connection records
        // the id at once on the emitting thread, without a trip through an event queue.
        QObject::connect(manager.get(), &CoreCommunicationManager::enginecrashed_signal, manager.get(),
                         [this](const QString& id) { crashes.add(id); }, Qt::DirectConnection);
        manager->start();
        std::atomic<bool> running{false};
        // The queued call runs only when the manager's event loop turns, so running means that the
        // start succeeded. When the start fails, the thread ends without running it and
        // isFinished() ends the wait.
        QMetaObject::invokeMethod(manager.get(), [&running] { running = true; }, Qt::QueuedConnection);
        waitUntil([&] { return running || manager->isFinished(); });
        return running;
    }

    void stop()
    {
        // The manager goes first because it was built with a pointer to the loader.
        manager.reset();
        loader.reset();
    }

    QString socketPath() const { return runtimeDir + QStringLiteral("/quillon.sock"); }

    std::unique_ptr<TestAgent> connectAgent(bool tcp = false)
    {
        return tcp ? TestAgent::tcp(port) : TestAgent::local(socketPath());
    }

    // Says hello with a status and returns the agent id the pool learnt.
    QString registerAgent(TestAgent& agent)
    {
        // The new agent is found by comparing the pool's keys with those from before the hello.
        // This works only while no other agent registers at the same time; the id stays empty when
        // none appears.
        const QList<QString> before = pool.getStatus().keys();
        agent.send({agenttest::helloWithStatus()});
        QString id;
        waitUntil([&] {
            for (const QString& known : pool.getStatus().keys()) {
                if (!before.contains(known))
                    id = known;
            }
            return !id.isEmpty();
        });
        return id;
    }

    // Starts a manager with one registered agent.
    bool startWithAgent()
    {
        if (!start())
            return false;
        agent = connectAgent();
        agentId = registerAgent(*agent);
        return !agentId.isEmpty();
    }

    // Sends one task with that id to the agent.
    std::unique_ptr<ResultContainer> sendTask(const std::string& taskId)
    {
        // The data id is empty, so issues in these results reach no scan request.
        return manager->sendTasks(agentId, deleteTasks(taskId), taskId, QString());
    }

    // Counts from the start of the capture, not from this call. To wait for a second entry with
    // the same id, pass 2.
    bool logged(quint64 id, int times = 1)
    {
        return waitUntil([&] { return capture.countId(id) >= times; });
    }

    testsupport::LogCapture capture;
    QTemporaryDir dir;
    // Initialised from dir and so declared after it. A test may point it to another folder before
    // start(), which moves both the setting and the socket path.
    QString runtimeDir = dir.path();
    testsupport::IniFiles files;
    const quint16 port = freePort();
    AgentPool pool;
    ScanDb scanDb{nullptr};
    tesk::ServiceRegistry registry;
    CrashRecorder crashes;
    // Null unless a test fills it. That has to happen before start(), which passes the plain
    // pointer to the manager's constructor.
    std::unique_ptr<tesk::workflow::WorkflowManager> workflowManager;
    std::unique_ptr<CoreConfigLoader> loader;
    std::unique_ptr<AgentManager> manager;
    std::unique_ptr<TestAgent> agent;
    QString agentId;
};

// The parameter selects the transport: true for TCP, false for the local socket.
class AgentTransportIT : public AgentManagerIT, public testing::WithParamInterface<bool>
{
};

} // namespace

TEST_P(AgentTransportIT, AgentRegistersAndAnswersATaskWhoseIssuesBecomeProcessIssues)
{
    const bool tcp = GetParam();
    const QString dataId = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The request has to be in the cache before the result is taken, or the issues would have no
    // entry to go to.
    scanDb.addToCache(testsupport::scanRequest(dataId), false, false);
    registry.add<ScanDb>(&scanDb);
    ASSERT_TRUE(start(tcpSettings()));
    agent = connectAgent(tcp);
    ASSERT_TRUE(agent->isConnected());
    agentId = registerAgent(*agent);
    ASSERT_FALSE(agentId.isEmpty());
    if (tcp) {
        EXPECT_EQ(agentId, QStringLiteral("127.0.0.1:%1").arg(agent->localPort()));
    } else {
        bool descriptor = false;
        // Takes the part behind the last colon; toInt() sets the flag to false when that is not a
        // number.
        agentId.section(u':', -1).toInt(&descriptor);
        EXPECT_TRUE(descriptor) << agentId.toStdString();
    }
    EXPECT_EQ(capture.linesWithId(669).size(), 1);

    // Both tasks carry the id "task-1" and travel in one message, and one container collects the
    // results for that id.
    std::unique_ptr<ResultContainer> container = manager->sendTasks(agentId, deleteTasks("task-1", 2), "task-1", dataId);
    ASSERT_NE(container, nullptr);
    const std::optional<CoreMsg> sent = agent->nextTasks();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->task_size(), 2);
    EXPECT_EQ(sent->task(0).task_id(), "task-1");
    EXPECT_EQ(sent->task(1).delete_resource().id(), "resource-1");

    agent->send({agenttest::resultMessage("task-1", {{AgentMsg_Issue::WARNING, "disk almost full"},
                                                     {AgentMsg_Issue::FATAL, "engine gone"}})});
    const auto result = awaitResult(*container);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->task_id(), "task-1");
    QVariantList issues;
    ScanDbTestAccess::update(scanDb, dataId,
                             [&](tesk::core::CachedScanRequest& entry) { issues = entry.request->issues; });
    EXPECT_EQ(issues, (QVariantList{QVariantMap{{"description", "disk almost full"}, {"severity", "warning"}},
                                    QVariantMap{{"description", "engine gone"}, {"severity", "fatal"}}}));
    // Takes the pointer by reference and leaves it null, so the caller cannot go on using a
    // released container.
    manager->releaseResultContainer(container);
    EXPECT_EQ(container, nullptr);
}

INSTANTIATE_TEST_SUITE_P(LocalSocketAndTcp, AgentTransportIT, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Tcp") : std::string("LocalSocket");
                         });

TEST_F(AgentManagerIT, TcpListensOnlyWithBothAddressAndPort)
{
    struct Case
    {
        const char* name;
        QByteArray settings;
        bool external;
    };
    const QList<Case> cases = {
        {"neither", QByteArray(), false},
        {"address only", "address=127.0.0.1\n", false},
        {"port only", "port=" + QByteArray::number(port) + "\n", false},
        {"both", tcpSettings(), true},
    };
    for (const Case& c : cases) {
        // The capture keeps counting across the cases, so each case compares with the counts from
        // before its own start.
        const int tcpStarts = capture.countId(30);
        const int localStarts = capture.countId(31);
        ASSERT_TRUE(start(c.settings)) << c.name;
        EXPECT_EQ(manager->areExternalAgentsAllowed(), c.external) << c.name;
        EXPECT_EQ(capture.countId(30) - tcpStarts, c.external ? 1 : 0) << c.name;
        EXPECT_EQ(capture.countId(31) - localStarts, 1) << c.name;
        // A real connection attempt backs up the flag checked above. With only the port set, for
        // example, the manager starts but nothing accepts connections there.
        EXPECT_EQ(TestAgent::tcp(port)->isConnected(), c.external) << c.name;
        EXPECT_TRUE(TestAgent::local(socketPath())->isConnected()) << c.name;
        stop();
    }
}

TEST_F(AgentManagerIT, TheLocalSocketIsForItsOwnerAlone)
{
    ASSERT_TRUE(start());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // 077 selects the permission bits of group and others. A mode of 0600 or 0700 leaves 0 and
    // passes; 0660 leaves 060 and fails.
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
}

TEST_F(AgentManagerIT, StartFailsWithTheTextOfTheLastBindThatFailed)
{
    QTcpServer occupant;
    // Port 0 lets the system pick a free port. The occupant keeps it until the end of the test, so
    // the manager's own bind to it fails.
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    const QByteArray busyPort = "address=127.0.0.1\nport=" + QByteArray::number(occupant.serverPort()) + "\n";
    const QString tcpText = QStringLiteral("Can't bind the server to the specified address and port; "
                                           "address='127.0.0.1', port='%1'")
                                .arg(occupant.serverPort());
    struct Case
    {
        const char* name;
        QString runtime;
        QString message;
    };
    const QString missing = dir.filePath(QStringLiteral("missing"));
    // In the second case both binds fail, and the expected text is that of the socket path: the
    // later failure replaces the one for TCP. The expected text stops where the system's own error
    // string begins, hence the comparison by prefix below.
    const QList<Case> cases = {
        {"busy port", runtimeDir, tcpText},
        {"busy port and no socket folder", missing,
         QStringLiteral("Can't bind the server to the specified path; path='%1/quillon.sock', errorString='")
             .arg(missing)},
    };
    for (const Case& c : cases) {
        runtimeDir = c.runtime;
        EXPECT_FALSE(start(busyPort)) << c.name;
        // The thread has to be finished before its stored exception is looked at; start() also
        // returns false when it merely ran out of time.
        ASSERT_TRUE(manager->wait(5000));
        ASSERT_TRUE(manager->checkException()) << c.name;
        try {
            manager->reThrow();
        } catch (const tesk::Exception& e) {
            EXPECT_TRUE(e.message().startsWith(c.message)) << c.name << ": " << e.message().toStdString();
        }
        stop();
    }
}

TEST_F(AgentManagerIT, StatusesBeforeTheControlHelloAreRefusedAndTheNextOneCounts)
{
    ASSERT_TRUE(start());
    const auto newcomer = connectAgent();
    // Messages of one channel are handled in order, so once the hello's entry is logged both
    // statuses have been dealt with and the count of refusals is final.
    newcomer->send({agenttest::statusMessage(), agenttest::statusMessage(), agenttest::controlHello()});
    ASSERT_TRUE(logged(669));
    EXPECT_EQ(capture.countId(2182), 2);
    EXPECT_EQ(pool.size(), 0);

    newcomer->send({agenttest::statusMessage()});
    // One status is enough after the hello. The unchanged count of 2 below shows that it was
    // accepted and not refused as well.
    EXPECT_TRUE(waitUntil([&] { return pool.size() == 1; }));
    EXPECT_EQ(capture.countId(2182), 2);
}

TEST_F(AgentManagerIT, OneMessageWithHelloStatusAndEventRegistersTheChannelFirst)
{
    ASSERT_TRUE(start());
    const auto newcomer = connectAgent();
    // Hello, status and event share one message, so their order is up to the manager. Were the
    // status or the event looked at before the hello, it would be refused or dropped.
    AgentMsg all = agenttest::helloWithStatus();
    all.mutable_event()->mutable_engine_crashed()->set_engine_id("engine-1");
    newcomer->send({all});
    ASSERT_TRUE(waitUntil([&] { return pool.size() == 1 && crashes.ids().size() == 1; }));
    EXPECT_EQ(crashes.ids(), QList<QString>{QStringLiteral("engine-1")});
    EXPECT_EQ(capture.countId(2182), 0);
}

TEST_F(AgentManagerIT, CrashesAndTimeOutsBothSignalTheEngineAndACrashWins)
{
    ASSERT_TRUE(startWithAgent());
    // This event names both a crash and a time-out. Only "crashed" may reach the signal; "timed
    // out too" must not appear.
    AgentMsg both = agenttest::crashedEvent("crashed");
    both.mutable_event()->mutable_engine_timedout()->set_engine_id("timed out too");
    agent->send({agenttest::crashedEvent("a"), agenttest::timedOutEvent("b"), both, agenttest::crashedEvent("end")});
    // "end" is sent last, so once it has arrived the events before it have been handled and the
    // list can be compared as a whole.
    ASSERT_TRUE(waitUntil([&] { return crashes.ids().contains(QStringLiteral("end")); }));
    EXPECT_EQ(crashes.ids(), (QList<QString>{"a", "b", "crashed", "end"}));
    // Three entries for "a", "crashed" and "end"; the single entry of the other id below belongs
    // to "b".
    EXPECT_EQ(capture.countId(1707), 3);
    EXPECT_EQ(capture.countId(3533), 1);
}

TEST_F(AgentManagerIT, ResultsAndEventsOfAChannelWithoutHelloAreDropped)
{
    ASSERT_TRUE(startWithAgent());
    auto container = sendTask("task");
    ASSERT_NE(container, nullptr);
    // The task has reached its agent before the stranger answers it, so the stranger's result
    // names a task that is really outstanding.
    ASSERT_TRUE(agent->nextTasks());

    const auto stranger = connectAgent();
    stranger->send({agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "forged"}}),
                    agenttest::crashedEvent("forged")});
    // Two connections have no order between them. Waiting for both entries makes sure the forged
    // messages were handled before the genuine result is sent; otherwise a forged result could
    // still arrive behind it unnoticed.
    ASSERT_TRUE(logged(9101));
    ASSERT_TRUE(logged(9102));

    agent->send({agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "genuine"}})});
    const auto result = awaitResult(*container);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(firstIssue(*result), "genuine");
    EXPECT_TRUE(crashes.ids().isEmpty());
    manager->releaseResultContainer(container);
}

TEST_F(AgentManagerIT, AResultFromAnAgentTheTaskWasNotSentToIsDropped)
{
    ASSERT_TRUE(startWithAgent());
    const auto other = connectAgent();
    // The other agent is fully registered, so the only thing wrong with its result is that the
    // task went to someone else.
    ASSERT_FALSE(registerAgent(*other).isEmpty());
    auto container = sendTask("task");
    ASSERT_NE(container, nullptr);

    other->send({agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "other"}})});
    // Waits for the drop first, because the order of arrival over two connections is not fixed.
    ASSERT_TRUE(logged(9103));
    agent->send({agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "addressee"}})});
    const auto result = awaitResult(*container);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(firstIssue(*result), "addressee");
    manager->releaseResultContainer(container);
}

TEST_F(AgentManagerIT, ARequestedDataChannelGoesToTheAskingThreadWithItsUnreadFrames)
{
    ASSERT_TRUE(startWithAgent());
    channeltest::WorkerThread owner;
    std::unique_ptr<tesk::communication::BaseChannel> channel;
    // getDataChannel() blocks until the agent has opened the channel, so it needs a thread of its
    // own while this one plays the agent.
    std::thread asking([&] { channel = manager->getDataChannel(&owner.thread, agentId); });

    const std::optional<CoreMsg> request = agent->nextTasks();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->task_size(), 1);
    // This id ties the new connection to the waiting call: the agent has to repeat it in its data
    // hello.
    const std::string requestId = request->task(0).open_data_channel().workflow();
    EXPECT_EQ(requestId.size(), 16u);
    const auto data = connectAgent();
    AgentMsg hello = agenttest::dataHello(requestId);
    // The hello of a data channel also carries a status and an event. The checks below expect both
    // to be passed over: no refused status and no crash signal.
    agenttest::fillStatus(*hello.mutable_status());
    hello.mutable_event()->mutable_engine_crashed()->set_engine_id("not read");
    data->send({hello, agenttest::resultMessage("behind")});
    // After the join the channel pointer can be read here without a lock.
    asking.join();

    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->thread(), &owner.thread);
    EXPECT_EQ(capture.countId(83), 1);
    EXPECT_EQ(capture.countId(2182), 0);
    EXPECT_TRUE(crashes.ids().isEmpty());
    std::string behind;
    waitUntil([&] {
        // The channel now lives on the owner's thread, so messages are taken there. The call is
        // repeated because the frame may not have arrived at the first try.
        owner.run([&] {
            const std::unique_ptr<google::protobuf::Message> next(channel->takeMessage());
            if (next)
                behind = static_cast<AgentMsg&>(*next).result().task_id();
        });
        return !behind.empty();
    });
    EXPECT_EQ(behind, "behind");
    // Destroyed on the thread it belongs to, while that thread still runs.
    owner.run([&] { channel.reset(); });
}

TEST_F(AgentManagerIT, ADataChannelNobodyAskedForIsRefusedAndClosed)
{
    ASSERT_TRUE(start());
    const auto data = connectAgent();
    data->send({agenttest::dataHello("00007f0000000000")});
    EXPECT_TRUE(logged(73));
    EXPECT_TRUE(data->waitForClosedByCore());
}

TEST_F(AgentManagerIT, ADataChannelThatNeverOpensGivesNothingAfterTheFrontendTimeOut)
{
    const int previous = tesk::communication::getFrontendTimeout();
    // Set before the manager starts and put back below, because the value is global and would
    // carry over into other tests.
    tesk::communication::setFrontendTimeout(300);
    ASSERT_TRUE(startWithAgent());
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<tesk::communication::BaseChannel> channel;
    std::thread asking([&] { channel = manager->getDataChannel(QThread::currentThread(), agentId); });
    asking.join();
    // Only a lower bound: the call has to use up the whole time-out, and how much longer it takes
    // depends on the scheduling of the threads.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(channel, nullptr);
    tesk::communication::setFrontendTimeout(previous);

    // The request is gone: opening it now is refused.
    const std::optional<CoreMsg> request = agent->nextTasks();
    ASSERT_TRUE(request);
    const auto late = connectAgent();
    late->send({agenttest::dataHello(request->task(0).open_data_channel().workflow())});
    EXPECT_TRUE(logged(73));
}

TEST_F(AgentManagerIT, ALeavingAgentMarksItsOutstandingContainersOnceAndQueuedResultsStay)
{
    ASSERT_TRUE(startWithAgent());
    auto first = sendTask("first");
    auto second = sendTask("second");
    ASSERT_TRUE(first && second);
    agent->send({agenttest::resultMessage("first")});
    // The result has to be in before the connection closes, or the first container would have
    // nothing queued to keep.
    ASSERT_TRUE(logged(84));

    agent->close();
    ASSERT_TRUE(waitUntil([&] { return first->isDisconnected() && second->isDisconnected(); }));
    ASSERT_TRUE(logged(71));
    // One entry although two containers were outstanding: the loss is logged per agent, not per
    // task.
    EXPECT_EQ(capture.countId(467), 1);
    EXPECT_FALSE(pool.isAgentAvailable(agentId));
    const auto queued = first->getResult();
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->task_id(), "first");
    manager->releaseResultContainer(first);
    manager->releaseResultContainer(second);

    // Without outstanding tasks only the removal is logged.
    const auto idle = connectAgent();
    ASSERT_FALSE(registerAgent(*idle).isEmpty());
    idle->close();
    // The count includes the first agent's removal, so the idle agent's entry is the second.
    ASSERT_TRUE(logged(71, 2));
    EXPECT_EQ(capture.countId(467), 1);
}

TEST_F(AgentManagerIT, ASilentAgentIsDroppedAtTheHeartbeatLimit)
{
    ASSERT_TRUE(startWithAgent());
    // Short of the limit the agent gets its heartbeats.
    manager->clockShift = 110000;
    // The first heartbeat may have been sent before the clock moved. The second shows that a pass
    // at 110000 ms, still short of 120000, kept the agent.
    for (int beat = 0; beat < 2; ++beat) {
        const std::optional<CoreMsg> heartbeat = agent->next();
        ASSERT_TRUE(heartbeat);
        EXPECT_TRUE(heartbeat->alive().state());
    }
    EXPECT_TRUE(pool.isAgentAvailable(agentId));

    // The agent has sent nothing since it registered, so its last message dates from before the
    // shift, and 121000 ms is past the limit of 120000.
    manager->clockShift = 121000;
    EXPECT_TRUE(agent->waitForClosedByCore());
    EXPECT_TRUE(logged(28));
    EXPECT_TRUE(waitUntil([&] { return !pool.isAgentAvailable(agentId); }));
}

TEST_F(AgentManagerIT, AChannelWithoutHelloIsClosedAtTheHeartbeatLimitOrDroppedWhenItCloses)
{
    ASSERT_TRUE(start());
    // Neither channel says hello: one closes by itself, the other stays open and has to run into
    // the limit.
    const auto leaving = connectAgent();
    const auto silent = connectAgent();
    leaving->close();
    EXPECT_TRUE(logged(9105));

    // The newcomers' check runs as often as the heartbeats a registered
    // agent receives.
    const auto registered = connectAgent();
    ASSERT_FALSE(registerAgent(*registered).isEmpty());
    manager->clockShift = 110000;
    // The first heartbeat may date from before the shift; the second proves that a pass ran with
    // the moved clock and left the silent channel open.
    ASSERT_TRUE(registered->next());
    ASSERT_TRUE(registered->next());
    EXPECT_TRUE(silent->isConnected());

    manager->clockShift = 121000;
    EXPECT_TRUE(silent->waitForClosedByCore());
    // The registered agent is past the limit by now as well, but only the channel without a hello
    // counts under this id.
    EXPECT_EQ(capture.countId(9104), 1);
}

TEST_F(AgentManagerIT, AnInternalEventStartsItsWorkflowUnlessTheManagerIsStopping)
{
    QTemporaryDir definitions;
    QFile definition(definitions.filePath(QStringLiteral("agent.workflow")));
    ASSERT_TRUE(definition.open(QIODevice::WriteOnly));
    // The trigger has to match the name of the event posted below, or no workflow would start.
    definition.write(R"({"triggers": {"internal": "AGENT_EVENT"},
                         "blocks": {"start": {"type": "Pass", "transition": {}}}})");
    // Closing flushes the text to disk before the factory is given the folder.
    definition.close();
    tesk::workflow::WorkflowBlockRegistry blocks;
    blocks.addBlock<workflowtest::PassBlock>();
    tesk::workflow::WorkflowFactory factory(definitions.path(), &blocks, QStringList());
    workflowManager = std::make_unique<tesk::workflow::WorkflowManager>(&factory);
    testsupport::EventReceiver receiver;
    ASSERT_TRUE(start());

    // postEvent() takes ownership of the event, so it must come from the heap and must not be
    // deleted here.
    QCoreApplication::postEvent(manager.get(),
                                new tesk::TESKEvent(QStringLiteral("AGENT_EVENT"), {}, &receiver, QStringLiteral("RAN")));
    ASSERT_TRUE(waitUntil([&] { return !receiver.received.isEmpty(); }));
    EXPECT_EQ(receiver.received.first().event, QStringLiteral("RAN"));
    EXPECT_EQ(capture.countId(292), 1);

    // Only sets the flag: the event loop goes on, so the next event is still delivered and the
    // manager itself has to turn it down.
    manager->requestInterruption();
    QCoreApplication::postEvent(manager.get(), new tesk::TESKEvent(QStringLiteral("AGENT_EVENT"), {}, &receiver,
                                                                   QStringLiteral("IGNORED")));
    // Handled in order behind the event.
    manager->run([] {});
    // Both posted items have been handled by now, so a count still at 1 means that no second
    // workflow was started, not that it is late.
    EXPECT_EQ(capture.countId(292), 1);
    ASSERT_TRUE(logged(480));
    stop();
    // Must happen before the test returns: the workflow manager is a member, but the factory and
    // the block registry it uses are locals and would be gone before the fixture is. The manager
    // is stopped first because it holds a pointer to it.
    workflowManager.reset();
    EXPECT_EQ(receiver.received.size(), 1);
}

TEST_F(AgentManagerIT, SendingNeedsAnAgentIdTasksAndAnAvailableAgent)
{
    ASSERT_TRUE(startWithAgent());
    struct Case
    {
        const char* name;
        QString agentId;
        int tasks;
    };
    const QList<Case> cases = {
        {"empty agent id", QString(), 1},
        {"no tasks", agentId, 0},
        {"agent not in the pool", agentId + u'0', 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager->sendTasks(c.agentId, deleteTasks("refused", c.tasks), "refused", QString()), nullptr) << c.name;
    EXPECT_EQ(capture.countId(4467), 0);
    // The agent is connected and could receive tasks, so the silence shows that no refused call
    // sent anything.
    EXPECT_EQ(agent->nextTasks(200), std::nullopt);
}

TEST_F(AgentManagerIT, TwoResultsForOneTaskComeOutInArrivalOrder)
{
    ASSERT_TRUE(startWithAgent());
    auto container = sendTask("task");
    ASSERT_NE(container, nullptr);
    agent->send({agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "one"}}),
                 agenttest::resultMessage("task", {{AgentMsg_Issue::WARNING, "two"}})});
    const auto one = awaitResult(*container);
    const auto two = awaitResult(*container);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(firstIssue(*one), "one");
    EXPECT_EQ(firstIssue(*two), "two");
    manager->releaseResultContainer(container);
}

TEST_F(AgentManagerIT, AResultAfterTheReleaseIsDropped)
{
    ASSERT_TRUE(startWithAgent());
    auto container = sendTask("task");
    ASSERT_NE(container, nullptr);
    // Released before the agent answers, so the result finds no container for its task id and is
    // dropped with a log entry.
    manager->releaseResultContainer(container);
    agent->send({agenttest::resultMessage("task")});
    EXPECT_TRUE(logged(116));
}

TEST_F(AgentManagerIT, ASecondSendWithTheSameTaskIdTakesItsResultsAndEitherReleaseEndsThem)
{
    ASSERT_TRUE(startWithAgent());
    auto earlier = sendTask("task");
    // The second send takes over the task id: from here on results go to the later container only.
    auto later = sendTask("task");
    ASSERT_TRUE(earlier && later);
    agent->send({agenttest::resultMessage("task")});
    EXPECT_NE(awaitResult(*later), nullptr);
    // This take waits out its full second, as nothing is queued for the earlier container.
    EXPECT_EQ(earlier->getResult(), nullptr);

    // The release goes by task id, not by container. Letting go of the earlier one also ends
    // delivery to the later one, so the next result is dropped.
    manager->releaseResultContainer(earlier);
    agent->send({agenttest::resultMessage("task")});
    EXPECT_TRUE(logged(116));
    // The entry for this id is already gone; releasing the second container still has to work.
    manager->releaseResultContainer(later);
}

// Run under ThreadSanitizer by scripts/test-tsan: workflow threads send,
// wait and release while agents come and go on the manager's thread.
TEST_F(AgentManagerIT, TasksFromSeveralThreadsWhileAgentsComeAndGo)
{
    ASSERT_TRUE(start());
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int n = 0; n < 4; ++n) {
        // The thread number is captured by value, because the loop changes n while the threads
        // already run. The other variables are shared by reference and outlive the threads, which
        // are joined below.
        senders.emplace_back([&, n] {
            for (int round = 0; !done; ++round) {
                const QList<QString> agents = pool.getStatus().keys();
                if (agents.isEmpty()) {
                    QThread::yieldCurrentThread();
                    continue;
                }
                // Unique for each thread and round, for example "t2-5", since a second send with
                // the same id would take over the results of the first.
                const std::string taskId = "t" + std::to_string(n) + "-" + std::to_string(round);
                auto container = manager->sendTasks(agents.first(), deleteTasks(taskId), taskId, QString());
                // The agent may have left between the look at the pool and the send; the round is
                // then given up and the next one picks an agent afresh.
                if (!container)
                    continue;
                // getResult() comes back empty after about a second or when woken, so the loop
                // gets to look at both ways out again.
                while (!done && !container->isDisconnected()) {
                    if (container->getResult()) {
                        ++answered;
                        break;
                    }
                }
                // Reached after an answer, a lost agent and the end of the test alike, so each
                // container that was handed out is released.
                manager->releaseResultContainer(container);
            }
        });
    }
    for (int visit = 0; visit < 5; ++visit) {
        const auto visitor = connectAgent();
        if (registerAgent(*visitor).isEmpty()) {
            // Recorded as a failure without leaving the function: a return here would destroy
            // threads that are not joined, which ends the program. The break still leads to the
            // joins below.
            ADD_FAILURE() << "agent " << visit << " did not register";
            break;
        }
        for (int task = 0; task < 4; ++task) {
            const std::optional<CoreMsg> tasks = visitor->nextTasks();
            // The senders may be waiting on tasks already answered or lost, so a visit can end
            // with fewer than four answers.
            if (!tasks)
                break;
            visitor->send({agenttest::resultMessage(tasks->task(0).task_id())});
        }
        visitor->close();
        // The next visit picks its agent out by its new key, so the pool has to be empty again
        // before another agent connects.
        EXPECT_TRUE(waitUntil([&] { return pool.size() == 0; }));
    }
    // Has to be set before the joins, as the senders run until they see it.
    done = true;
    for (std::thread& sender : senders)
        sender.join();
    // How many tasks are answered depends on scheduling, so only the fact that some were is
    // checked.
    EXPECT_GT(answered, 0);
}
