/*
 * Runs a communication manager on its own thread against peers whose sockets live on the test's
 * thread, and checks heartbeats, timeouts, routing by id, replacement of channels and shutdown.
 * The fixture starts the manager and creates the server on the manager's thread; connectPeer then
 * connects a socket, accepts the other end there and registers a channel for it. Tests act on
 * channels through the manager's blocking run and observe the result as frames or a disconnect at
 * the peer. What the socket cannot show is read from the log by counting message ids.
 */
#include "channeltestsupport.h"

#include "CoreMsg.pb.h"
#include "common/foundation/logtestsupport.h"
#include "communication/basecommunicationmanager.h"
#include "communication/localchannel.h"
#include "communication/tcpchannel.h"
#include "support/qtprinters.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using namespace channeltest;
using tesk::communication::BaseChannel;
using tesk::communication::BaseCommunicationManager;
using tesk::communication::LocalChannel;
using tesk::communication::TcpChannel;
using tesk::protocol::CoreMsg;

namespace {

// Heartbeats are core messages with their alive part set; the clock can be
// pinned so that silences are exact.
class TestManager : public BaseCommunicationManager
{
public:
    // The long default keeps timed heartbeats out of tests that expect silence or call the check
    // themselves.
    explicit TestManager(int interval = 30000)
        : m_interval(interval)
    {
    }
    // The wait belongs here and not in a base destructor: by then the overrides and m_interval
    // would be gone while the manager's thread could still be calling them.
    ~TestManager() override { waitForeverForQuit(); }

    google::protobuf::Message* createHeartBeatMessage() override
    {
        auto* message = new CoreMsg;
        message->mutable_alive()->set_state(true);
        return message;
    }
    int getHeartBeatInterval() const override { return m_interval; }

    // Zero means the real clock. Atomic because the test's thread sets it while the manager's
    // thread may be reading it.
    std::atomic<qint64> pinnedNow{0};

    // Runs the work on the manager's thread and waits for it.
    void run(const std::function<void()>& work)
    {
        // The call blocks, so work may capture the caller's locals by reference. It needs the
        // manager's event loop to be running and would deadlock if called from the manager's own
        // thread. With empty work it is a barrier: it returns once the events queued for the
        // manager before it have been handled.
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
    }

protected:
    qint64 currentTime() const override
    {
        // Read once, so that the value tested against zero is also the value returned.
        const qint64 pinned = pinnedNow;
        return pinned ? pinned : BaseCommunicationManager::currentTime();
    }

private:
    const int m_interval;
};

// A channel with an id of the test's choosing, to meet a taken id.
class NamedChannel : public BaseChannel
{
public:
    NamedChannel(QLocalSocket* socket, const QString& id)
        : BaseChannel(socket, id, [] { return new CoreMsg; })
    {
        // Passes the loss of the socket on as the channel's own signal.
        connect(socket, &QLocalSocket::disconnected, this, &BaseChannel::disconnected_signal);
    }
    // Closes at once and drops unwritten output, so the disconnect is emitted inside this call and
    // not in a later event.
    void disconnect() override { static_cast<QLocalSocket*>(getSocket())->abort(); }

protected:
    bool isInConnectedState() const override
    {
        return static_cast<QLocalSocket*>(getSocket())->state() == QLocalSocket::ConnectedState;
    }
};

// Records its own deletion; nothing else of it is ever used.
class DeletionProbe : public google::protobuf::Message
{
public:
    explicit DeletionProbe(std::atomic<bool>* deleted)
        : m_deleted(deleted)
    {
    }
    // The flag is written through a pointer, so it has to outlive the probe.
    ~DeletionProbe() override { *m_deleted = true; }

    google::protobuf::Message* New(google::protobuf::Arena*) const override { return new DeletionProbe(m_deleted); }
    int GetCachedSize() const override { return 0; }

protected:
    // Both pointers are null, so descriptor or reflection access would fail. The probe therefore
    // suits only a message that is dropped without being serialized.
    google::protobuf::Metadata GetMetadata() const override { return {nullptr, nullptr}; }

private:
    std::atomic<bool>* m_deleted;
};

// The test's end of one registered channel.
struct Peer
{
    std::unique_ptr<QLocalSocket> socket;
    // Not owned here. Null when connecting or accepting failed, which is why tests check it first;
    // it dangles once the manager has deleted the channel.
    BaseChannel* channel = nullptr;
    // A copy of what addChannel returned, still usable after the channel is gone.
    QString id;
    // Bytes read beyond the last frame. They must survive between calls, or the start of the next
    // frame would be lost.
    QByteArray pending;

    // The next heartbeat or other core message written to this peer.
    std::optional<CoreMsg> nextMessage(int timeoutMs = 5000)
    {
        return nextFrame<CoreMsg>(*socket, pending, timeoutMs);
    }

    bool waitForDisconnected()
    {
        // The socket changes state only when this thread's events are processed, which waitUntil
        // does between its checks.
        return waitUntil([&] { return socket->state() == QLocalSocket::UnconnectedState; });
    }
};

class BaseCommunicationManagerIT : public ::testing::Test
{
protected:
    explicit BaseCommunicationManagerIT(int interval = 30000)
        : manager(interval)
    {
    }

    void SetUp() override
    {
        manager.start();
        bool listening = false;
        manager.run([&] {
            // Created on the manager's thread so that the sockets it accepts belong to that thread
            // too, as the channels built on them need.
            server = new QLocalServer;
            listening = server->listen(dir.filePath(QStringLiteral("agents.sock")));
        });
        // Checked out here because a failing ASSERT only returns from the function it stands in,
        // which would be the lambda.
        ASSERT_TRUE(listening);
    }

    void TearDown() override
    {
        // A test may have stopped the manager already; a blocking call to a finished thread would
        // never return.
        if (manager.isFinished())
            return;
        // The server has to be deleted on the thread it lives in, and so before the manager is
        // told to quit.
        manager.run([&] { delete server; });
        manager.waitForQuit();
    }

    // Connects a peer and registers the accepted side, as a local channel or
    // under the given id.
    Peer connectPeer(const QString& id = QString())
    {
        Peer peer;
        peer.socket = std::make_unique<QLocalSocket>();
        peer.socket->connectToServer(server->fullServerName());
        if (!peer.socket->waitForConnected(5000))
            return peer;
        QLocalSocket* socket = acceptOn(manager, *server);
        if (!socket)
            return peer;
        // The channel is built on the thread that owns its socket, in the same call that registers
        // it, so no event can reach it in between.
        manager.run([&] {
            if (id.isEmpty())
                peer.channel = new LocalChannel(socket, [] { return new CoreMsg; });
            else
                peer.channel = new NamedChannel(socket, id);
            peer.id = manager.addChannel(peer.channel);
        });
        return peer;
    }

    static CoreMsg* task(const char* taskId)
    {
        auto* message = new CoreMsg;
        // The one task is what keeps isHeartBeat from taking this message for a heartbeat.
        message->add_task()->set_task_id(taskId);
        return message;
    }

    QTemporaryDir dir;
    TestManager manager;
    // Deleted by hand on the manager's thread. A test that deletes it earlier sets it back to
    // null.
    QLocalServer* server = nullptr;
};

class HeartBeatTimerIT : public BaseCommunicationManagerIT
{
protected:
    // Short enough for the manager's own timer to fire within a read's timeout, without the test
    // calling the check.
    HeartBeatTimerIT()
        : BaseCommunicationManagerIT(50)
    {
    }
};

// Counts lines, not occurrences: a line holding the text twice counts once.
int linesContaining(testsupport::LogCapture& capture, const QString& text)
{
    int count = 0;
    for (const QString& line : capture.sync())
        count += line.contains(text) ? 1 : 0;
    return count;
}

bool isHeartBeat(const std::optional<CoreMsg>& message)
{
    // The optional is tested first, so a read that timed out gives false.
    return message && message->has_alive() && message->alive().state() && message->task_size() == 0;
}

} // namespace

TEST_F(BaseCommunicationManagerIT, HeartBeatAtTheLimitDisconnectOneMillisecondLater)
{
    testsupport::LogCapture capture;
    Peer older = connectPeer();
    ASSERT_NE(older.channel, nullptr);
    // Arrival times are in milliseconds; without the pause both channels could carry the same one
    // and would time out together.
    QThread::msleep(5);
    Peer newer = connectPeer();
    ASSERT_NE(newer.channel, nullptr);
    const qint64 newerArrival = newer.channel->lastMessageArriveTime();
    ASSERT_GT(newerArrival, older.channel->lastMessageArriveTime());

    // Silent for exactly the limit: a heartbeat. The older channel, silent a
    // little longer, is disconnected in the same pass.
    manager.pinnedNow = newerArrival + manager.getHeartBeatTimeout();
    // If the older channel arrived at 1000 and the newer at 1005, the clock now reads 121005. The
    // newer has been silent for 120000, exactly the limit, and the older for 120005, which is over
    // it.
    manager.run([&] { manager.checkAndSendHeartBeatMessage(); });
    EXPECT_TRUE(isHeartBeat(newer.nextMessage()));
    EXPECT_TRUE(older.waitForDisconnected());
    EXPECT_EQ(capture.countId(28), 1);

    manager.pinnedNow = newerArrival + manager.getHeartBeatTimeout() + 1;
    manager.run([&] { manager.checkAndSendHeartBeatMessage(); });
    EXPECT_TRUE(newer.waitForDisconnected());
    // No further heartbeat was written before the disconnect; the one from the first pass has
    // already been read.
    EXPECT_EQ(newer.nextMessage(200), std::nullopt);
    EXPECT_EQ(capture.countId(28), 2);
    EXPECT_EQ(linesContaining(capture, QStringLiteral("(common.communication) Timeout in channel, disconnecting, id='")
                                           + newer.id + QStringLiteral("' [msgid: 28]")),
              1);

    // Both are forgotten.
    manager.sendMessageToTarget(newer.id, task("late"));
    manager.sendMessageToTarget(older.id, task("late"));
    // Waits until the manager has dealt with both late messages, so that their log entries can be
    // counted.
    manager.run([] {});
    EXPECT_EQ(capture.countId(26), 2);
}

TEST_F(BaseCommunicationManagerIT, DefaultTimeoutIsFourIntervals)
{
    EXPECT_EQ(manager.getHeartBeatInterval(), 30000);
    EXPECT_EQ(manager.getHeartBeatTimeout(), 120000);
}

TEST_F(HeartBeatTimerIT, EveryChannelGetsHeartBeatsOnTheTimer)
{
    Peer first = connectPeer();
    Peer second = connectPeer();
    ASSERT_NE(second.channel, nullptr);

    // The second peer's heartbeats wait in its socket while the first one is being read.
    for (Peer* peer : {&first, &second}) {
        EXPECT_TRUE(isHeartBeat(peer->nextMessage()));
        EXPECT_TRUE(isHeartBeat(peer->nextMessage()));
    }
}

TEST_F(BaseCommunicationManagerIT, MessagesReachTheirTargetInOrder)
{
    Peer target = connectPeer();
    Peer other = connectPeer();
    ASSERT_NE(other.channel, nullptr);

    for (int i = 0; i < 20; ++i)
        manager.sendMessageToTarget(target.id, task(QByteArray::number(i).constData()));

    for (int i = 0; i < 20; ++i) {
        const std::optional<CoreMsg> message = target.nextMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->task(0).task_id(), std::to_string(i));
    }
    // An empty result after 200 ms means nothing was misrouted; the first timed heartbeat is still
    // far off.
    EXPECT_EQ(other.nextMessage(200), std::nullopt);
}

TEST_F(BaseCommunicationManagerIT, MessageForAnUnknownIdIsLoggedAndFreed)
{
    testsupport::LogCapture capture;
    Peer registered = connectPeer();
    ASSERT_NE(registered.channel, nullptr);
    std::atomic<bool> deleted{false};

    manager.sendMessageToTarget(QStringLiteral("nobody:1"), new DeletionProbe(&deleted));
    // Lets the manager handle the message before the flag and the log are looked at.
    manager.run([] {});

    EXPECT_TRUE(deleted);
    EXPECT_EQ(linesContaining(capture, QStringLiteral("(common.communication) Trying to send message to disconnected "
                                                      "channel, target='nobody:1' [msgid: 26]")),
              1);
    EXPECT_EQ(registered.nextMessage(200), std::nullopt);
}

TEST_F(BaseCommunicationManagerIT, ChannelWhosePeerLeftIsForgotten)
{
    testsupport::LogCapture capture;
    Peer peer = connectPeer();
    ASSERT_NE(peer.channel, nullptr);
    // Becomes null when the channel is destroyed, which the raw pointer in the peer cannot show.
    QPointer<BaseChannel> channel;
    manager.run([&] { channel = peer.channel; });

    peer.socket->disconnectFromServer();
    bool gone = false;
    ASSERT_TRUE(waitUntil([&] {
        // Looked at on the manager's thread, where the channel is deleted, so the check cannot
        // overlap the deletion.
        manager.run([&] { gone = channel.isNull(); });
        return gone;
    }));

    EXPECT_EQ(capture.countId(27), 1);
    manager.sendMessageToTarget(peer.id, task("late"));
    manager.run([] {});
    EXPECT_EQ(capture.countId(26), 1);
}

TEST_F(BaseCommunicationManagerIT, ArrivingBytesRefreshTheArrivalTime)
{
    Peer peer = connectPeer();
    ASSERT_NE(peer.channel, nullptr);
    const qint64 before = peer.channel->lastMessageArriveTime();
    // Makes sure that a refreshed time is strictly greater at millisecond resolution.
    QThread::msleep(5);

    // Not even a whole length field: any bytes are a sign of life.
    peer.socket->write("\x01\x00", 2);
    peer.socket->flush();

    EXPECT_TRUE(waitUntil([&] { return peer.channel->lastMessageArriveTime() > before; }));
}

TEST_F(BaseCommunicationManagerIT, RegisteringTheSameChannelAgainChangesNothing)
{
    testsupport::LogCapture capture;
    Peer peer = connectPeer();
    ASSERT_NE(peer.channel, nullptr);
    QString again;
    manager.run([&] { again = manager.addChannel(peer.channel); });
    EXPECT_EQ(again, peer.id);

    manager.sendMessageToTarget(peer.id, task("once"));
    EXPECT_EQ(peer.nextMessage()->task(0).task_id(), "once");
    // A channel connected twice could show up here as a second copy of the message.
    EXPECT_EQ(peer.nextMessage(200), std::nullopt);

    peer.socket->disconnectFromServer();
    ASSERT_TRUE(waitUntil([&] { return capture.countId(27) >= 1; }));
    // Gives a second disconnect notice, if one were queued, the chance to be logged before the
    // counts are taken.
    manager.run([] {});
    EXPECT_EQ(capture.countId(23), 1);
    EXPECT_EQ(capture.countId(27), 1);
}

TEST_F(BaseCommunicationManagerIT, ChannelUnderATakenIdReplacesTheOlderOne)
{
    testsupport::LogCapture capture;
    Peer older = connectPeer(QStringLiteral("agent"));
    ASSERT_NE(older.channel, nullptr);
    QPointer<BaseChannel> olderChannel;
    int olderDisconnects = 0;
    manager.run([&] {
        olderChannel = older.channel;
        // Connected without a context object, so the lambda runs directly in the emitting thread.
        // The plain counter is read only after a later blocking run, which orders the two threads.
        QObject::connect(older.channel, &BaseChannel::disconnected_signal, [&] { ++olderDisconnects; });
    });

    Peer newer = connectPeer(QStringLiteral("agent"));
    ASSERT_NE(newer.channel, nullptr);
    EXPECT_EQ(newer.id, QStringLiteral("agent"));

    // The older channel is deleted, which its peer sees, without anybody
    // hearing a disconnect from it.
    EXPECT_TRUE(older.waitForDisconnected());
    bool olderGone = false;
    // The peer may see the connection close while the deletion is still under way; this work gets
    // its turn only after that has finished.
    manager.run([&] { olderGone = olderChannel.isNull(); });
    EXPECT_TRUE(olderGone);
    EXPECT_EQ(olderDisconnects, 0);
    EXPECT_EQ(capture.countId(27), 0);

    // The id leads to the newer channel, for messages and heartbeats alike.
    manager.sendMessageToTarget(QStringLiteral("agent"), task("for newer"));
    EXPECT_EQ(newer.nextMessage()->task(0).task_id(), "for newer");
    // The clock is not pinned here: a heartbeat is expected even though the channel has been
    // silent only briefly.
    manager.run([&] { manager.checkAndSendHeartBeatMessage(); });
    EXPECT_TRUE(isHeartBeat(newer.nextMessage()));

    newer.socket->disconnectFromServer();
    ASSERT_TRUE(waitUntil([&] { return capture.countId(27) >= 1; }));
    manager.sendMessageToTarget(QStringLiteral("agent"), task("late"));
    manager.run([] {});
    EXPECT_EQ(capture.countId(26), 1);
}

TEST_F(BaseCommunicationManagerIT, OlderChannelDisconnectingAfterReplacementLeavesTheNewEntry)
{
    Peer older = connectPeer(QStringLiteral("agent"));
    ASSERT_NE(older.channel, nullptr);
    // Put together by hand, because connectPeer would register the channel in a run of its own.
    Peer newer;
    newer.socket = std::make_unique<QLocalSocket>();
    newer.socket->connectToServer(server->fullServerName());
    ASSERT_TRUE(newer.socket->waitForConnected(5000));

    // In one pass of the manager's thread: the newer channel takes the id
    // over, then the older one loses its connection before its deletion ran.
    QLocalSocket* socket = acceptOn(manager, *server);
    ASSERT_NE(socket, nullptr);
    manager.run([&] {
        newer.channel = new NamedChannel(socket, QStringLiteral("agent"));
        manager.addChannel(newer.channel);
        // Must stay in the same run as addChannel. Between two runs the event loop could delete
        // the older channel, and this call would then use a dead object. The abort emits the
        // disconnect right here, when the id already belongs to the newer channel.
        older.channel->disconnect();
    });
    EXPECT_TRUE(older.waitForDisconnected());

    // Arrives only if that disconnect did not remove the entry by its id alone.
    manager.sendMessageToTarget(QStringLiteral("agent"), task("still there"));
    const std::optional<CoreMsg> message = newer.nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->task(0).task_id(), "still there");
}

// A TCP channel reports its disconnection while it is being deleted; the
// manager must not hear it then.
TEST_F(BaseCommunicationManagerIT, StoppingDeletesEveryChannel)
{
    Peer first = connectPeer();
    Peer second = connectPeer();
    ASSERT_NE(second.channel, nullptr);

    std::unique_ptr<QTcpServer> tcpServer;
    manager.run([&] {
        tcpServer = std::make_unique<QTcpServer>();
        // Port 0 lets the system pick a free one, which the peer then asks the server for.
        tcpServer->listen(QHostAddress::LocalHost, 0);
    });
    QTcpSocket tcpPeer;
    tcpPeer.connectToHost(QHostAddress::LocalHost, tcpServer->serverPort());
    ASSERT_TRUE(tcpPeer.waitForConnected(5000));
    QTcpSocket* accepted = acceptOn(manager, *tcpServer);
    ASSERT_NE(accepted, nullptr);
    manager.run([&] {
        manager.addChannel(new TcpChannel(accepted, [] { return new CoreMsg; }));
        // Both servers are deleted on the thread they live in while it still handles events; left
        // to the end of the test, they would be destroyed from the test's thread.
        tcpServer.reset();
        delete server;
    });
    server = nullptr;

    manager.waitForQuit();
    ASSERT_TRUE(manager.isFinished());
    EXPECT_FALSE(manager.checkException());

    // Seen from outside, the closed connections are the evidence that the channels were deleted.
    EXPECT_TRUE(first.waitForDisconnected());
    EXPECT_TRUE(second.waitForDisconnected());
    EXPECT_TRUE(waitUntil([&] { return tcpPeer.state() == QAbstractSocket::UnconnectedState; }));
}
