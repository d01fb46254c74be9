// The synchronous scan monitor over real local socket pairs, the front
// end's side played by the test, with the real scan database for the
// cancellations.

#include "core/syncscan/syncfilescanmonitor.h"

#include "../ownscandb.h"

#include "BackendMsg.pb.h"
#include "FrontendMsg.pb.h"
#include "common/foundation/logtestsupport.h"
#include "communication/restchannel.h"
#include "workflow/restworkflowexecutor.h"
#include "support/eventloopwait.h"
#include "support/restsocketpeer.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace syncfilescanmonitor_it {

using exchangetest::FrontendPeer;
using exchangetest::SocketPair;
using tesk::Verdict;
using tesk::core::LogInfo;
using tesk::core::SyncFileScanMonitor;

// The one path the monitor registers for. It is compared exactly: another case or a trailing slash
// leaves the timeout as it was.
const QString SYNC_PATH = QStringLiteral("/admin/config/file/sync");
// The two ids differ only in their last character, so a reply or log line that names the wrong one
// shows up in an exact comparison.
const QString DATA_A = QStringLiteral("0123456789abcdef0123456789abcd0a");
const QString DATA_B = QStringLiteral("0123456789abcdef0123456789abcd0b");

// The setting counts in minutes, while getTimeout() gives milliseconds: 10 here is 600000 there.
// It takes a QVariant so that text can be passed as well as a number.
QVariantMap minutes(const QVariant& value)
{
    return {{QStringLiteral("timeout"), value}};
}

// One waiting client: the core's end as a REST channel, the front end's end
// read by the test.
struct Client
{
    Client()
        : channel(new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage))
    {
    }
    // add() leaves the pointer null, so this deletes only a channel that never went to the
    // monitor.
    ~Client()
    {
        // Not handed over: the test's own to end.
        if (channel) {
            channel->closeSocket();
            delete channel;
        }
    }

    void hangUp()
    {
        ::close(pair.frontend);
        // The system may give the closed number to the next socket, so the old value must not stay
        // behind.
        pair.frontend = -1;
    }

    // Members are built in this order, and both the peer and the channel are made from the pair,
    // so it has to stay first.
    SocketPair pair;
    FrontendPeer peer{pair.frontend};
    tesk::communication::RestChannel* channel = nullptr;
};

// Holds the monitor's thread inside one event until released.
class Latch
{
public:
    // Queued, so the caller goes on at once and whatever is posted to the same object later waits
    // behind this event. The event uses the latch's own mutex, so open() has to be called before
    // the latch goes out of scope.
    void hold(QObject* context)
    {
        QMetaObject::invokeMethod(
            context,
            [this] {
                std::unique_lock locker(m_mutex);
                // The flag is what counts, not the wake-up: if open() came first, the event passes
                // straight through. Nothing sets it back, so a latch serves one hold.
                m_cond.wait(locker, [this] { return m_open; });
            },
            Qt::QueuedConnection);
    }
    void open()
    {
        std::lock_guard locker(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Each test gets its own started monitor with the default wait of five minutes. A 408 that arrives
// without the setting being changed therefore has another cause than the clock.
class SyncFileScanMonitorIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("syncscan_it"), QStringLiteral("sync-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // The same database is used by running() and cachedRequest(), so a cancellation made
        // through the registry can be seen by the tests.
        registry.add(db.get());
        monitor = std::make_unique<SyncFileScanMonitor>(&registry);
        monitor->start();
    }

    void TearDown() override
    {
        // Tests that stop the monitor themselves reset the pointer, hence the check. For the
        // others the thread has to end here, while the fixture's members still exist.
        if (monitor)
            monitor->waitForeverForQuit();
    }

    // Puts a scan into the database's cache, so that a cancellation has something to mark. With a
    // duration of -1 the entry stays as inserted, in progress; the tests pass 1200 to stand for a
    // scan that has finished.
    void running(const QString& dataId, qint64 duration = -1)
    {
        tesk::core::ScanRequest request;
        request.dataId = dataId;
        QString error;
        db->insertScanRequest(error, request, true);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        if (duration != -1) {
            ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(
                *db, dataId, [&](tesk::core::CachedScanRequest& entry) { entry.request->duration = duration; }));
        }
    }

    // Polls, because the monitor cancels on its own thread some time after the client has left. An
    // entry that is not cached counts as not yet cancelled; the result is false if the verdict
    // does not come before the wait gives up.
    bool cancelled(const QString& dataId)
    {
        return testsupport::spinUntil([&] {
            const auto request = cachedRequest(dataId);
            return request && request->verdict == Verdict::Cancelled;
        });
    }

    // Returns once the monitor's thread has handled everything posted before.
    void drainMonitor()
    {
        // Events of equal priority are handled in the order they were posted, so once this one has
        // run the earlier ones have too. It needs the monitor's thread to be running, since a
        // stopped one would never set the flag.
        std::atomic<bool> reached{false};
        QMetaObject::invokeMethod(monitor.get(), [&] { reached = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(testsupport::spinUntil([&] { return reached.load(); }));
    }

    void add(Client& client, quint64 workflowId, const QString& dataId, const LogInfo& info = {})
    {
        // The monitor owns the channel from here on. The exchange empties the client's pointer, so
        // the client's destructor does not delete it a second time.
        monitor->addItem(info, workflowId, dataId, std::exchange(client.channel, nullptr));
    }

    // Declared before the monitor and so destroyed after it. The ids the tests look for include
    // 4474 for a timeout, 4476 for a failed send, 4477 for a normal hand-over and 4478 for a
    // client already gone at that point.
    testsupport::LogCapture log;
    std::unique_ptr<SyncFileScanMonitor> monitor;
};

TEST_F(SyncFileScanMonitorIT, AReplyBeforeTheTimeoutReachesTheClientOnceWithItsHeadersInKeyOrder)
{
    Client client;
    add(client, 7, DATA_A);
    // The headers are passed with z-last in front, so the order checked below cannot simply be the
    // order of the arguments.
    monitor->sendResult(7, 200, R"({"a":1})", true,
                        {{QStringLiteral("z-last"), QStringLiteral("2")}, {QStringLiteral("a-first"), QStringLiteral("1")}});
    const auto reply = client.peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 200);
    EXPECT_EQ(reply->response().body(), R"({"a":1})");
    EXPECT_TRUE(reply->response().last());
    ASSERT_EQ(reply->response().headers_size(), 2);
    EXPECT_EQ(reply->response().headers(0).key(), "a-first");
    EXPECT_EQ(reply->response().headers(1).key(), "z-last");
    EXPECT_EQ(reply->response().headers(1).value(), "2");

    // The expiry that comes later finds nothing to answer.
    QMetaObject::invokeMethod(monitor.get(), [this] { monitor->handleTimeout(7); }, Qt::QueuedConnection);
    // The expiry is only queued, so without this the checks below could run before it and prove
    // nothing.
    drainMonitor();
    EXPECT_TRUE(client.peer.closedWithoutData());
    EXPECT_EQ(log.countId(4474), 0);
    EXPECT_EQ(monitor->pendingCount(), 0);
}

// More than the socket takes at once: the replying thread's send goes on as
// the front end reads, and the connection closes only after the last byte.
TEST_F(SyncFileScanMonitorIT, AReplyLargerThanTheSocketBufferArrivesWholeBeforeTheClose)
{
    Client client;
    add(client, 6, DATA_A);
    // Eight MiB, with a different character at each end, so that a lost first or last byte changes
    // the body.
    std::string body(8 << 20, 'x');
    body.front() = '[';
    body.back() = ']';
    // The run's thread writes as the front end reads.
    std::thread run([&] { monitor->sendResult(6, 200, body, true, {}); });
    const auto reply = client.peer.read();
    // Joined only after the read: the sender cannot finish until the front end has taken the
    // bytes, so joining first would block both sides.
    run.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 200);
    EXPECT_EQ(reply->response().body(), body);
    EXPECT_TRUE(client.peer.closedWithoutData());
    EXPECT_EQ(log.countId(4476), 0);
}

TEST_F(SyncFileScanMonitorIT, AnExpiredWaitAnswers408WithTheDataIdAndALaterReplyIsDropped)
{
    // Set before the hand-over, because an entry keeps the timeout that was valid when it was
    // added.
    monitor->notify(SYNC_PATH, minutes(0));
    Client client;
    add(client, 8, DATA_A);
    const auto reply = client.peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 408);
    EXPECT_EQ(QString::fromStdString(reply->response().body()), QStringLiteral(R"({"data_id":"%1"})").arg(DATA_A));
    EXPECT_EQ(reply->response().headers_size(), 0);
    // Asked separately, since last() gives the field's default when the field was not sent at all.
    EXPECT_TRUE(reply->response().has_last());
    EXPECT_TRUE(reply->response().last());
    EXPECT_TRUE(client.peer.closedWithoutData());

    // The entry went with the timeout, so this result has no client to go to; the single 4474 line
    // below belongs to the expiry.
    monitor->sendResult(8, 200, "{}", true, {});
    EXPECT_EQ(monitor->pendingCount(), 0);
    const QList<QString> lines = log.linesWithId(4474);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Synchronous scan: timeout happened")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("dataId='%1'").arg(DATA_A)));
}

TEST_F(SyncFileScanMonitorIT, AClientThatLeavesWhileWaitingHasItsScanCancelledAndGetsNothingLater)
{
    running(DATA_A);
    Client client;
    add(client, 9, DATA_A);
    client.hangUp();
    ASSERT_TRUE(cancelled(DATA_A));
    ASSERT_TRUE(testsupport::spinUntil([&] { return monitor->pendingCount() == 0; }));
    // The entry is already gone, so no write is tried. That is why no failed send is logged below,
    // although the socket is closed.
    monitor->sendResult(9, 200, "{}", true, {});
    drainMonitor();
    EXPECT_EQ(log.countId(4476), 0);
    EXPECT_EQ(log.countId(4474), 0);
}

// The front end's cancel frame, before it closes: the scan is cancelled and
// the connection closed without a reply.
TEST_F(SyncFileScanMonitorIT, ACancelFrameEndsTheWaitAsTheClientsLeavingDoes)
{
    running(DATA_A);
    Client client;
    add(client, 21, DATA_A);
    tesk::protocol::FrontendMsg cancel;
    cancel.set_cancel(true);
    ASSERT_TRUE(client.peer.send(cancel));
    ASSERT_TRUE(cancelled(DATA_A));
    EXPECT_TRUE(client.peer.closedWithoutData());
    EXPECT_EQ(monitor->pendingCount(), 0);
    EXPECT_EQ(log.countId(4474), 0);
}

TEST_F(SyncFileScanMonitorIT, AClientGoneAtHandOverIsLoggedAsSuchAndItsScanCancelled)
{
    running(DATA_A);
    Client client;
    // Closing before the hand-over makes the difference from a client that leaves while waiting:
    // 4478 is logged instead of 4477, and no entry stays in the table.
    client.hangUp();
    add(client, 10, DATA_A);
    ASSERT_TRUE(cancelled(DATA_A));
    EXPECT_EQ(log.countId(4477), 0);
    const QList<QString> lines = log.linesWithId(4478);
    ASSERT_EQ(lines.size(), 1);
    // Compared letter for letter, spelling included. The match stops before the descriptor's
    // value.
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("Synchronous scan: client disconnected before, data_id='%1', workflow_id='10', socket despcriptor=")
            .arg(DATA_A)))
        << lines.first().toStdString();
    EXPECT_EQ(monitor->pendingCount(), 0);
}

// The channel read the cancel frame together with the request, so the
// socket has nothing left for the hand-over to see: the channel tells it.
TEST_F(SyncFileScanMonitorIT, ACancelReadWithTheRequestCountsAsAClientGoneAtHandOver)
{
    running(DATA_A);
    Client client;
    tesk::protocol::FrontendMsg head;
    head.mutable_head()->set_method(tesk::protocol::FrontendMsg_Head_Method_HTTP_POST);
    head.mutable_head()->set_url("/file/sync");
    head.mutable_head()->set_source("127.0.0.1");
    tesk::protocol::FrontendMsg cancel;
    cancel.set_cancel(true);
    // Both frames go out in one write, so that the channel can take them from the socket in a
    // single read.
    ASSERT_TRUE(client.peer.sendRaw(client.peer.frame(head) + client.peer.frame(cancel)));
    // Reading has to come before the hand-over, as it moves the cancel frame from the socket into
    // the channel. The message returned is the caller's to delete.
    const std::unique_ptr<google::protobuf::Message> read(client.channel->waitForRead(5000));
    ASSERT_NE(read, nullptr);
    add(client, 12, DATA_A);
    ASSERT_TRUE(cancelled(DATA_A));
    EXPECT_EQ(log.countId(4477), 0);
    EXPECT_EQ(log.countId(4478), 1);
    EXPECT_TRUE(client.peer.closedWithoutData());
    EXPECT_EQ(monitor->pendingCount(), 0);
}

TEST_F(SyncFileScanMonitorIT, TheHandOverLineCarriesItsSixParametersInOrder)
{
    Client client;
    // Taken before add(), which leaves the client without its channel pointer.
    const qint64 descriptor = client.channel->socketDescriptor();
    // The name comes before the path here but after it in the logged line, so two swapped
    // parameters would fail the match.
    add(client, 11, DATA_A, {QStringLiteral("a.txt"), QStringLiteral("/in/a.txt"), QStringLiteral("http://h/a")});
    const QList<QString> lines = log.linesWithId(4477);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("Synchronous scan: channel connected, start timer, filepath='/in/a.txt', filename='a.txt', "
                       "downloadfrom='http://h/a', data_id='%1', workflow_id='11', socket despcriptor='%2'")
            .arg(DATA_A)
            .arg(descriptor)))
        << lines.first().toStdString();
}

TEST_F(SyncFileScanMonitorIT, AChangedSettingLeavesAWaitingRequestAtItsOwnTimeout)
{
    // The default is five minutes: 5 * 60000 = 300000.
    EXPECT_EQ(monitor->getTimeout(), 300000);
    Client waiting;
    add(waiting, 12, DATA_A);
    // Changed between the two hand-overs: the first client keeps its five minutes, while the next
    // one gets a wait of 0 and is answered with 408 at once.
    monitor->notify(SYNC_PATH, minutes(0));
    Client next;
    add(next, 13, DATA_B);
    const auto reply = next.peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 408);
    drainMonitor();
    // Only the first client is left; its entry did not take over the wait of 0.
    EXPECT_EQ(monitor->pendingCount(), 1);
    EXPECT_TRUE(waiting.peer.silentFor(50));
    monitor->notify(SYNC_PATH, minutes(10));
    EXPECT_EQ(monitor->getTimeout(), 600000);
}

TEST_F(SyncFileScanMonitorIT, OnlyTheExactPathChangesTheTimeoutAndANonNumberMeansNoWait)
{
    struct Case
    {
        QString path;
        QVariantMap value;
        qint64 expected;
    };
    // The first three rows keep the default because the path does not match. Text that holds a
    // number is converted, 7 * 60000 = 420000, while other text or a missing key gives 0.
    const QList<Case> cases{
        {QStringLiteral("/admin/config/file"), minutes(10), 300000},
        {QStringLiteral("/ADMIN/CONFIG/FILE/SYNC"), minutes(10), 300000},
        {QStringLiteral("/admin/config/file/sync/"), minutes(10), 300000},
        {SYNC_PATH, minutes(QStringLiteral("7")), 420000},
        {SYNC_PATH, minutes(QStringLiteral("soon")), 0},
        {SYNC_PATH, {}, 0},
    };
    for (const Case& c : cases) {
        // A new monitor for each row starts from the default, so no row sees the value of the one
        // before. It is never started: the setting is taken over on the calling thread.
        SyncFileScanMonitor fresh(&registry);
        fresh.notify(c.path, c.value);
        EXPECT_EQ(fresh.getTimeout(), c.expected) << c.path.toStdString();
    }
    EXPECT_EQ(monitor->registerFor(), QList<QString>{SYNC_PATH});
}

TEST_F(SyncFileScanMonitorIT, ShutdownSendsNoReplyDeletesEveryChannelAndEmptiesTheTable)
{
    running(DATA_A);
    Client first;
    Client second;
    add(first, 14, DATA_A);
    add(second, 15, DATA_B);
    // Returns after the monitor's thread has ended, so the table and the sockets can be checked
    // without polling.
    monitor->waitForeverForQuit();
    EXPECT_EQ(monitor->pendingCount(), 0);
    EXPECT_TRUE(first.peer.closedWithoutData());
    EXPECT_TRUE(second.peer.closedWithoutData());
    // Stopping the monitor is not treated as a client leaving, so the scan goes on.
    EXPECT_EQ(cachedRequest(DATA_A)->verdict, Verdict::InProgress);
    monitor.reset();
}

TEST_F(SyncFileScanMonitorIT, AReusedWorkflowIdIsNotTouchedByTheTimerOfTheAnsweredEntry)
{
    Latch latch;
    // With the thread held, the first entry's wait of 0 cannot be acted on before that entry is
    // answered and its id used again.
    latch.hold(monitor.get());
    monitor->notify(SYNC_PATH, minutes(0));
    Client first;
    add(first, 16, DATA_A);
    monitor->sendResult(16, 200, "{}", true, {});
    // The second entry under id 16 gets five minutes. When the latch opens, the expiry left from
    // the first entry finds this one under the same id and must leave it waiting.
    monitor->notify(SYNC_PATH, minutes(5));
    Client second;
    add(second, 16, DATA_B);
    latch.open();
    const auto reply = first.peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 200);
    drainMonitor();
    EXPECT_EQ(monitor->pendingCount(), 1);
    EXPECT_TRUE(second.peer.silentFor(50));
    EXPECT_EQ(log.countId(4474), 0);
}

// The waits share one timer, set for the first of them: answered before it
// goes off, the first leaves it set, and its going off still ends the
// waits behind it, each once.
TEST_F(SyncFileScanMonitorIT, WaitsBehindAnAnsweredFirstOneStillTimeOut)
{
    Latch latch;
    // Entries 18, 19 and 20 all have a wait of 0, and 18 is answered while the thread is held.
    // After the release the timer has to pass over the missing 18 and still end 19 and 20.
    latch.hold(monitor.get());
    monitor->notify(SYNC_PATH, minutes(0));
    Client first;
    add(first, 18, DATA_A);
    monitor->sendResult(18, 200, "{}", true, {});
    Client second;
    add(second, 19, DATA_B);
    Client third;
    // The data id is the first client's again: entries are told apart by workflow id, so a
    // repeated file does not matter.
    add(third, 20, DATA_A);
    latch.open();
    const auto answered = first.peer.read();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->response().code(), 200);
    for (Client* client : {&second, &third}) {
        const auto reply = client->peer.read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->response().code(), 408);
        EXPECT_TRUE(client->peer.closedWithoutData());
    }
    EXPECT_EQ(monitor->pendingCount(), 0);
    // One line for each 408 and none for the client that got its reply.
    EXPECT_EQ(log.countId(4474), 2);
}

TEST_F(SyncFileScanMonitorIT, ASecondEntryUnderAWaitingIdEndsTheFirstAsATimeout)
{
    Client first;
    add(first, 17, DATA_A);
    Client second;
    // The id is still taken, so the first client is answered at once with its own data id and the
    // second takes its place.
    add(second, 17, DATA_B);
    const auto reply = first.peer.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response().code(), 408);
    EXPECT_EQ(QString::fromStdString(reply->response().body()), QStringLiteral(R"({"data_id":"%1"})").arg(DATA_A));
    // Code 201 and an empty list differ from the 408 above, so the second client's answer cannot
    // be mistaken for the first one's.
    monitor->sendResult(17, 201, "[]", true, {});
    const auto answer = second.peer.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->response().code(), 201);
}

TEST_F(SyncFileScanMonitorIT, AClientClosedJustBeforeTheWriteIsLoggedAndTheNextOneStillServed)
{
    Latch latch;
    // Keeps the monitor from noticing that the client has left. The entry therefore stays in the
    // table, and the reply is really written to a closed socket.
    latch.hold(monitor.get());
    Client gone;
    add(gone, 18, DATA_A);
    Client next;
    add(next, 19, DATA_B);
    gone.hangUp();
    monitor->sendResult(18, 200, std::string(1 << 20, 'x'), true, {});
    monitor->sendResult(19, 200, "{}", true, {});
    latch.open();
    const auto answer = next.peer.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->response().body(), "{}");
    // Written on this thread while the monitor's is held: neither write
    // waits for the monitor.
    const QList<QString> lines = log.linesWithId(4476);
    // Only the write to the closed client fails; the next client's reply leaves no such line.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Synchronous scan: Cannot send message to Frontend")));
}

TEST_F(SyncFileScanMonitorIT, ADisconnectAfterTheScanFinishedOnlyDeletesTheChannel)
{
    running(DATA_A, 1200);
    Client client;
    add(client, 20, DATA_A);
    client.hangUp();
    // The line is the sign that the disconnect has been handled. Checking the verdict earlier
    // would pass even if a cancellation were still to come.
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(2653) == 1; }));
    EXPECT_EQ(monitor->pendingCount(), 0);
    EXPECT_NE(cachedRequest(DATA_A)->verdict, Verdict::Cancelled);
}

// Clients answered, timed out and leaving at once, handed over from several
// threads: each one still connected gets exactly one reply and the table
// ends empty. The wait of 0 lets every timer race the reply.
TEST_F(SyncFileScanMonitorIT, ManyClientsFromSeveralThreadsEachEndOnce)
{
    monitor->notify(SYNC_PATH, minutes(0));
    constexpr int THREADS = 3;
    constexpr int PER_THREAD = 12;
    // Sized before the threads start and never resized, so each thread fills its own range of
    // slots without a lock.
    std::vector<std::unique_ptr<Client>> clients(THREADS * PER_THREAD);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < THREADS; ++t) {
        // QThreads, as executors are.
        threads.emplace_back(QThread::create([&, t] {
            // Thread 1, for example, takes 12 to 23, so no index and no workflow id is used twice.
            for (int i = t * PER_THREAD; i < (t + 1) * PER_THREAD; ++i) {
                clients[size_t(i)] = std::make_unique<Client>();
                Client& client = *clients[size_t(i)];
                const quint64 workflowId = 1000 + quint64(i);
                add(client, workflowId, DATA_A);
                // By remainder: 0 is answered while its timer may go off, 1 hangs up, and 2 is
                // left to time out.
                if (i % 3 == 0)
                    monitor->sendResult(workflowId, 200, "{}", true, {});
                else if (i % 3 == 1)
                    client.hangUp();
            }
        }));
        threads.back()->start();
    }
    // The clients are made on these threads, so all of them have to finish before the slots are
    // read.
    for (const auto& thread : threads)
        thread->wait();
    for (size_t i = 0; i < clients.size(); ++i) {
        // These clients closed their own end, so there is nothing to read from.
        if (i % 3 == 1)
            continue;
        SCOPED_TRACE(i);
        const auto reply = clients[i]->peer.read();
        ASSERT_TRUE(reply.has_value());
        // Either code is right for an answered client, depending on whether the reply or the timer
        // came first. What must hold is that no second reply follows.
        EXPECT_TRUE(reply->response().code() == 200 || reply->response().code() == 408) << reply->response().code();
        EXPECT_TRUE(clients[i]->peer.closedWithoutData());
    }
    // Polled, since the monitor may still be handling clients that hung up.
    EXPECT_TRUE(testsupport::spinUntil([&] { return monitor->pendingCount() == 0; }));
}

// The reply is built from the cached request after the scan queued it for
// eviction; files registered meanwhile must not push it out to the
// database. Each way a wait ends frees it, and the next file evicts it.
TEST_F(SyncFileScanMonitorIT, AWaitingFileStaysCachedWhileOthersArriveUntilItsWaitEndsInAnyWay)
{
    // With a limit of 0 a queued id is evicted as soon as another file is registered, so only the
    // wait can keep the entry in the cache.
    db->notify(QStringLiteral("/admin/config/scan"), {{QStringLiteral("max_queue_per_agent"), 0}});
    struct Case
    {
        const char* name;
        std::function<void(Client&, quint64)> end;
    };
    // All rows share one monitor, so the row that shuts it down has to be the last.
    const std::vector<Case> cases{
        {"reply", [&](Client&, quint64 id) { monitor->sendResult(id, 200, "{}", true, {}); }},
        {"time-out",
         [&](Client&, quint64 id) {
             // Brings the expiry forward on the monitor's own thread, as the real wait would be
             // five minutes.
             QMetaObject::invokeMethod(monitor.get(), [this, id] { monitor->handleTimeout(id); },
                                       Qt::QueuedConnection);
         }},
        {"client gone", [&](Client& client, quint64) { client.hangUp(); }},
        {"replaced under its workflow id",
         [&](Client&, quint64 id) {
             // Taking over the id ends the first wait; the result then ends the later client's own
             // wait, so the table is empty again.
             Client later;
             add(later, id, DATA_B);
             monitor->sendResult(id, 200, "{}", true, {});
         }},
        {"shutdown", [&](Client&, quint64) { monitor->waitForeverForQuit(); }},
    };
    quint64 workflowId = 30;
    int files = 0;
    // The number is filled up to 32 characters with f, while the waiting files below are filled up
    // with 0, so the two kinds of id never meet.
    const auto another = [&] { running(QStringLiteral("%1").arg(++files, 32, 10, QLatin1Char('f'))); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dataId = QStringLiteral("%1").arg(++workflowId, 32, 10, QLatin1Char('0'));
        running(dataId, 1200);
        Client client;
        // The wait has to exist before the id is queued for eviction, or the next file could push
        // the entry out.
        add(client, workflowId, dataId);
        db->addToCacheIds(dataId);
        another();
        another();
        EXPECT_NE(cachedRequest(dataId), nullptr);

        c.end(client, workflowId);
        ASSERT_TRUE(testsupport::spinUntil([&] { return monitor->pendingCount() == 0; }));
        if (monitor->isRunning())
            drainMonitor();
        // One more file is enough to evict the entry now that no wait holds it. The same step left
        // it in place before.
        another();
        EXPECT_EQ(cachedRequest(dataId), nullptr);
    }
    // Stopped by the last row.
    monitor.reset();
}

} // namespace syncfilescanmonitor_it
