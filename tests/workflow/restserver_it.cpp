#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "rest/server/restserver.h"
#include "rest/server/restworker.h"
#include "support/eventloopwait.h"
#include "workflow/workflowexecutor.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/un.h>

using exchangetest::BackendMsg;
using exchangetest::ExchangeWorkflows;
using exchangetest::FrontendMsg_Head;
using exchangetest::FrontendPeer;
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
