#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "rest/server/restserver.h"
#include "rest/server/restworker.h"
#include "support/eventloopwait.h"
#include "workflow/workflowexecutor.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/un.h>
#include <unistd.h>

using exchangetest::BackendMsg;
using exchangetest::ExchangeWorkflows;
using exchangetest::FrontendMsg_Head;
using exchangetest::FrontendPeer;
using exchangetest::Probe;
using exchangetest::SocketPair;
using tesk::rest::RestServer;
using tesk::rest::RestWorker;
using tesk::workflow::WorkflowManager;

namespace tesk::workflow {

class WorkflowManagerTestAccess
{
public:
    static std::vector<WorkflowExecutor*> executors(WorkflowManager& manager)
    {
        std::lock_guard locker(manager.m_registered->mutex);
        return {manager.m_registered->executors.begin(), manager.m_registered->executors.end()};
    }
};

} // namespace tesk::workflow

namespace {

// A front end's connection to the server's socket; -1 when it failed.
int connectTo(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    if (fd == -1 || size_t(name.size()) >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first and the last frame of one reply (the last one is the reply's
// final frame unless the connection failed first).
std::pair<std::optional<BackendMsg>, std::optional<BackendMsg>> readReply(const FrontendPeer& peer)
{
    std::optional<BackendMsg> first;
    std::optional<BackendMsg> last;
    while (auto frame = peer.read()) {
        if (!first)
            first = frame;
        last = frame;
        if (frame->response().last())
            break;
    }
    return {first, last};
}

// Sends the requests of ids first, first + 1, ... one after the other on the
// connection: how many were answered with their own id and the connection
// kept, up to the first that was not.
int keptRequests(const FrontendPeer& peer, int first, int count)
{
    for (int r = 0; r < count; ++r) {
        const std::string id = std::to_string(first + r);
        if (!peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/admin/config/rule/" + id)))
            return r;
        const auto [head, last] = readReply(peer);
        if (!last || !last->response().last() || !last->response().keep())
            return r;
        if (exchangetest::bodyObject(*head).value(QStringLiteral("rest.params.2")).toString().toStdString() != id)
            return r;
    }
    return count;
}

// The server listening in a temporary folder, its workers running; the
// front end's side runs on a thread of its own while this thread, which owns
// the server, accepts.
class RestServerIT : public ::testing::Test
{
protected:
    RestServerIT()
        : manager(workflows.factory.get())
        , server(&manager)
    {
        server.init();
        listening = server.listen(dir.filePath(QStringLiteral("rest.sock")));
    }
    ~RestServerIT() override
    {
        server.close();
        server.deinit();
    }

    // Runs the front end's side to its end while serving this thread's events.
    bool frontend(const std::function<void()>& work)
    {
        std::atomic<bool> done{false};
        std::thread side([&] {
            work();
            done = true;
        });
        const bool finished = testsupport::spinUntil([&] { return done.load(); }, 30000);
        side.join();
        return finished;
    }

    // One request: the reply frames until the last one (or the first failure).
    std::vector<BackendMsg> request(const std::string& url)
    {
        std::vector<BackendMsg> frames;
        const int fd = connectTo(server.fullServerName());
        if (fd == -1)
            return frames;
        const FrontendPeer peer(fd);
        if (peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, url))) {
            while (auto frame = peer.read()) {
                frames.push_back(*frame);
                if (frame->response().last())
                    break;
            }
        }
        ::close(fd);
        return frames;
    }

    ExchangeWorkflows workflows;
    QTemporaryDir dir;
    WorkflowManager manager;
    RestServer server;
    bool listening = false;
};

} // namespace

TEST_F(RestServerIT, RequestOnTheSocketRunsItsWorkflowAndGetsTheReply)
{
    ASSERT_TRUE(listening);
    std::vector<BackendMsg> frames;
    ASSERT_TRUE(frontend([&] { frames = request("/admin/config/rule/7"); }));
    ASSERT_EQ(frames.size(), 3u);
    const QJsonObject variables = exchangetest::bodyObject(frames[0]);
    EXPECT_EQ(variables.value(QStringLiteral("rest.params.1")).toString(), QStringLiteral("rule"));
    EXPECT_EQ(variables.value(QStringLiteral("rest.params.2")).toString(), QStringLiteral("7"));
    EXPECT_EQ(frames[1].response().body(), "part 2");
    EXPECT_EQ(frames[2].response().body(), "part 3");
    EXPECT_FALSE(server.hasPendingConnections());
}

// The reply's last frame says the connection is kept, and the next request
// sent on it is served there, as the front end's pool uses it.
TEST_F(RestServerIT, AnAnsweredConnectionCarriesTheRequestsSentOnItAfterwards)
{
    ASSERT_TRUE(listening);
    std::vector<std::string> replies;
    int keptFrames = 0;
    ASSERT_TRUE(frontend([&] {
        const int fd = connectTo(server.fullServerName());
        if (fd == -1)
            return;
        const FrontendPeer peer(fd);
        for (int i = 0; i < 20; ++i) {
            if (!peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/admin/config/rule/" + std::to_string(i))))
                break;
            const auto [first, last] = readReply(peer);
            if (!last || !last->response().last())
                break;
            keptFrames += last->response().keep() ? 1 : 0;
            replies.push_back(exchangetest::bodyObject(*first)
                                  .value(QStringLiteral("rest.params.2"))
                                  .toString()
                                  .toStdString());
        }
        ::close(fd);
    }));
    ASSERT_EQ(replies.size(), 20u);
    EXPECT_EQ(keptFrames, 20);
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], std::to_string(i));
}

// Runs on many threads keep their connections at once, each into the watch
// of a worker while that worker may be serving another: every connection
// carries each of its requests to its own reply.
TEST_F(RestServerIT, ConnectionsKeptAtOnceByManyRunsCarryEachOfTheirRequests)
{
    ASSERT_TRUE(listening);
    constexpr int clients = 8;
    constexpr int rounds = 10;
    std::vector<int> served(clients, 0);
    ASSERT_TRUE(frontend([&] {
        std::vector<std::thread> side;
        for (int c = 0; c < clients; ++c) {
            side.emplace_back([&, c] {
                const int fd = connectTo(server.fullServerName());
                if (fd == -1)
                    return;
                const FrontendPeer peer(fd);
                served[size_t(c)] = keptRequests(peer, c * rounds, rounds);
                ::close(fd);
            });
        }
        for (std::thread& one : side)
            one.join();
    }));
    for (int c = 0; c < clients; ++c)
        EXPECT_EQ(served[size_t(c)], rounds) << "client " << c;
}

// A kept connection stays in its worker's watch between requests; one the
// front end ends is closed, and the next connection, which gets its
// descriptor number, is watched afresh: each one carries every request.
TEST_F(RestServerIT, ConnectionsOneAfterTheOtherOnReusedDescriptorsCarryEachOfTheirRequests)
{
    ASSERT_TRUE(listening);
    constexpr int connections = 6;
    constexpr int rounds = 4;
    std::vector<int> served(connections, 0);
    std::vector<bool> closedByCore(connections, false);
    ASSERT_TRUE(frontend([&] {
        for (int c = 0; c < connections; ++c) {
            const int fd = connectTo(server.fullServerName());
            if (fd == -1)
                return;
            const FrontendPeer peer(fd);
            served[size_t(c)] = keptRequests(peer, c * rounds, rounds);
            // The core closes its end before the next connection is made,
            // so that the next one is accepted on the number this one had.
            ::shutdown(fd, SHUT_WR);
            closedByCore[size_t(c)] = peer.closedWithoutData();
            ::close(fd);
        }
    }));
    for (int c = 0; c < connections; ++c) {
        EXPECT_EQ(served[size_t(c)], rounds) << "connection " << c;
        EXPECT_TRUE(closedByCore[size_t(c)]) << "connection " << c;
    }
}

// A kept connection that the front end ends, as its pool does with an idle
// one, is closed on the server's side too, not left open until its idle
// bound.
TEST_F(RestServerIT, AKeptConnectionTheFrontEndEndsIsClosed)
{
    ASSERT_TRUE(listening);
    const auto sockets = [] {
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        int count = 0;
        for (const QString& fd : descriptors.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
            char target[64];
            const ssize_t length =
                ::readlink(QFile::encodeName(descriptors.filePath(fd)).constData(), target, sizeof target);
            count += length > 0 && QByteArray(target, int(length)).startsWith("socket:") ? 1 : 0;
        }
        return count;
    };
    const int before = sockets();
    std::optional<BackendMsg> last;
    int whileKept = 0;
    ASSERT_TRUE(frontend([&] {
        const int fd = connectTo(server.fullServerName());
        if (fd == -1)
            return;
        const FrontendPeer peer(fd);
        if (peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/starter-thread")))
            last = peer.read();
        whileKept = sockets();
        ::close(fd);
    }));
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->response().keep());
    EXPECT_EQ(whileKept, before + 2);
    EXPECT_TRUE(testsupport::spinUntil([&] { return sockets() == before; }, 10000));
}

// A connection kept after its reply is closed when the server stops, not
// left open under a front end that would wait on it.
TEST_F(RestServerIT, AKeptConnectionIsClosedWhenTheServerStops)
{
    ASSERT_TRUE(listening);
    int fd = -1;
    std::optional<BackendMsg> last;
    ASSERT_TRUE(frontend([&] {
        fd = connectTo(server.fullServerName());
        if (fd == -1)
            return;
        const FrontendPeer peer(fd);
        if (!peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/starter-thread")))
            return;
        last = peer.read();
    }));
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->response().keep());
    server.close();
    server.deinit();
    const FrontendPeer peer(fd);
    EXPECT_TRUE(peer.closedWithoutData());
    ::close(fd);
}

TEST_F(RestServerIT, ConnectionsAlternateBetweenTheTwoWorkers)
{
    ASSERT_TRUE(listening);
    std::vector<std::string> starters;
    ASSERT_TRUE(frontend([&] {
        for (int i = 0; i < 4; ++i) {
            const std::vector<BackendMsg> frames = request("/starter-thread");
            starters.push_back(frames.size() == 1 ? frames[0].response().body() : std::string("no reply"));
        }
    }));
    ASSERT_EQ(starters.size(), 4u);
    EXPECT_NE(starters[0], "no reply");
    EXPECT_NE(starters[0], starters[1]);
    EXPECT_EQ(starters[0], starters[2]);
    EXPECT_EQ(starters[1], starters[3]);
    const std::string here = std::to_string(reinterpret_cast<quintptr>(QThread::currentThread()));
    EXPECT_NE(starters[0], here);
    EXPECT_NE(starters[1], here);
}

TEST(RestWorkerIT, DescriptorsQueuedForAStoppedWorkerAreClosedWithoutARun)
{
    ExchangeWorkflows workflows;
    WorkflowManager manager(workflows.factory.get());
    for (const bool started : {false, true}) {
        testsupport::LogCapture capture;
        SocketPair pair;
        auto worker = std::make_unique<RestWorker>(&manager);
        if (started) {
            worker->init();
            worker->deinit();
            ASSERT_TRUE(testsupport::spinUntil([&] { return worker->thread()->isFinished(); })) << started;
        }
        worker->newConnection(quint64(pair.takeCore()));
        worker.reset();
        EXPECT_TRUE(FrontendPeer(pair.frontend).closedWithoutData(5000)) << started;
        EXPECT_EQ(capture.countId(478), 0) << started;
    }
}

// A stop can end a worker's thread while a run it started still waits for
// its request: the run goes on with no thread of its own instead of the
// ended one's, whose per-thread data is gone, and still answers.
TEST(RestWorkerIT, ARunThatOutlivesItsWorkersThreadStillAnswersWithoutThatThread)
{
    ExchangeWorkflows workflows;
    WorkflowManager manager(workflows.factory.get());
    testsupport::LogCapture capture;
    SocketPair pair;
    auto worker = std::make_unique<RestWorker>(&manager);
    worker->init();
    worker->newConnection(quint64(pair.takeCore()));
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(478) == 1; }));
    QThread* const workerThread = worker->thread();
    worker->deinit();
    ASSERT_TRUE(testsupport::spinUntil([&] { return workerThread->isFinished(); }));
    worker.reset();
    const std::vector<tesk::workflow::WorkflowExecutor*> runs =
        tesk::workflow::WorkflowManagerTestAccess::executors(manager);
    ASSERT_EQ(runs.size(), 1u);
    // What the run's object properties would read from the ended thread.
    EXPECT_FALSE(qGetBindingStorage(runs.front())->isValid());

    const FrontendPeer peer(pair.frontend);
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/starter-thread")));
    const std::optional<BackendMsg> reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().body(), "0");
}

// A thread that collects its runs' ends is not woken by them: each run is
// cleaned up (registration gone, DEBUG 480) at that thread's sweep, and only
// there; the sweep tells how many of its runs are still going.
TEST(WorkflowManagerSweepIT, ACollectingThreadCleansUpItsRunsOnlyWhenItSweeps)
{
    ExchangeWorkflows workflows;
    WorkflowManager manager(workflows.factory.get());
    Probe::instance().reset();
    testsupport::LogCapture capture;
    EXPECT_EQ(manager.sweepFinishedRuns(), 0);
    manager.collectEndsOnCurrentThread();

    SocketPair lingering;
    manager.startWorkflow(quint64(lingering.takeCore()));
    const FrontendPeer lingerPeer(lingering.frontend);
    ASSERT_TRUE(lingerPeer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/linger")));
    ASSERT_TRUE(Probe::instance().waitFor(QStringLiteral("lingering")));

    SocketPair quick;
    manager.startWorkflow(quint64(quick.takeCore()));
    const FrontendPeer quickPeer(quick.frontend);
    ASSERT_TRUE(quickPeer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/starter-thread")));
    ASSERT_TRUE(quickPeer.read());
    EXPECT_TRUE(quickPeer.closedWithoutData());
    const auto finishedRuns = [&] {
        int finished = 0;
        for (tesk::workflow::WorkflowExecutor* executor : tesk::workflow::WorkflowManagerTestAccess::executors(manager))
            finished += executor->isFinished() ? 1 : 0;
        return finished;
    };
    ASSERT_TRUE(testsupport::spinUntil([&] { return finishedRuns() == 1; }));
    // The thread's events alone clean nothing up.
    testsupport::spinFor(50);
    EXPECT_EQ(tesk::workflow::WorkflowManagerTestAccess::executors(manager).size(), 2u);
    EXPECT_EQ(capture.countId(480), 0);

    EXPECT_EQ(manager.sweepFinishedRuns(), 1);
    EXPECT_EQ(tesk::workflow::WorkflowManagerTestAccess::executors(manager).size(), 1u);
    EXPECT_EQ(capture.countId(480), 1);
    // Swept once only.
    EXPECT_EQ(manager.sweepFinishedRuns(), 1);
    EXPECT_EQ(capture.countId(480), 1);

    Probe::instance().release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return finishedRuns() == 1; }));
    EXPECT_EQ(manager.sweepFinishedRuns(), 0);
    EXPECT_TRUE(tesk::workflow::WorkflowManagerTestAccess::executors(manager).empty());
    // The deferred deletions run with this thread's events.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == 2; }));
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 478).size(), 2);
}

// Many connections at once: every run is cleaned up exactly once after its
// end, including the last ones, after which no connection comes to wake the
// workers.
TEST_F(RestServerIT, EveryRunOfManyAtOnceIsCleanedUpOnceThoughNoLaterConnectionComes)
{
    ASSERT_TRUE(listening);
    constexpr int clients = 16;
    constexpr int rounds = 4;
    testsupport::LogCapture capture;
    std::atomic<int> answered{0};
    ASSERT_TRUE(frontend([&] {
        std::vector<std::thread> side;
        for (int c = 0; c < clients; ++c) {
            side.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    if (request("/admin/config/rule/7").size() == 3)
                        ++answered;
                }
            });
        }
        for (std::thread& one : side)
            one.join();
    }));
    EXPECT_EQ(answered.load(), clients * rounds);
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return tesk::workflow::WorkflowManagerTestAccess::executors(manager).empty(); }, 10000));
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == clients * rounds; }, 10000, 20));
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 478).size(), clients * rounds);
    EXPECT_EQ(testsupport::linesOf(lines, 480).size(), clients * rounds);
}

// A worker stopping cleans up the runs that have ended by then, whether or
// not its sweep had come yet, and leaves the one still going to the manager,
// which deletes it once it has ended.
TEST(RestWorkerIT, AStoppingWorkerCleansUpTheEndedRunsAndLeavesTheRestToTheManager)
{
    ExchangeWorkflows workflows;
    auto manager = std::make_unique<WorkflowManager>(workflows.factory.get());
    Probe::instance().reset();
    testsupport::LogCapture capture;
    auto worker = std::make_unique<RestWorker>(manager.get());
    worker->init();

    SocketPair lingering;
    worker->newConnection(quint64(lingering.takeCore()));
    const FrontendPeer lingerPeer(lingering.frontend);
    ASSERT_TRUE(lingerPeer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/linger")));
    ASSERT_TRUE(Probe::instance().waitFor(QStringLiteral("lingering")));
    const QPointer<tesk::PooledRun> lingerRun(Probe::instance().lastRun());

    SocketPair quick;
    const quint64 seen = tesk::PooledRun::finishedRuns();
    worker->newConnection(quint64(quick.takeCore()));
    const FrontendPeer quickPeer(quick.frontend);
    ASSERT_TRUE(quickPeer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/starter-thread")));
    ASSERT_TRUE(quickPeer.read());
    EXPECT_TRUE(quickPeer.closedWithoutData());
    // Its run over, its clean-up perhaps not yet.
    ASSERT_TRUE(tesk::PooledRun::waitForFinishedRuns(seen, QDeadlineTimer(5000)));

    QThread* const workerThread = worker->thread();
    worker->deinit();
    ASSERT_TRUE(testsupport::spinUntil([&] { return workerThread->isFinished(); }));
    worker.reset();
    const std::vector<tesk::workflow::WorkflowExecutor*> left =
        tesk::workflow::WorkflowManagerTestAccess::executors(*manager);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(static_cast<tesk::PooledRun*>(left.front()), lingerRun.data());
    EXPECT_EQ(capture.countId(480), 1);

    Probe::instance().release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return lingerRun && lingerRun->isFinished(); }));
    manager.reset();
    EXPECT_TRUE(lingerRun.isNull());
    EXPECT_EQ(capture.countId(480), 1);
}
