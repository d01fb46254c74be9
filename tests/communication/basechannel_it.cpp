/*
 * Runs LocalChannel over real local sockets and checks how the BaseChannel interface frames,
 * delivers and sends messages. A frame is a four-byte length in host byte order followed by the
 * serialized message. In the fixture tests the raw peer socket writes or reads bytes while the
 * channel works on the test's thread, so progress needs an event loop turn or one of the channel's
 * blocking waits. The last tests put the channel on a worker thread, where it must also be created
 * and deleted.
 */
#include "channeltestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "communication/localchannel.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace channeltest;
using tesk::communication::BaseChannel;
using tesk::communication::LocalChannel;
using tesk::protocol::FrontendMsg;

namespace {

// A local channel on the test's thread with the client end as its peer.
class BaseChannelIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running with no channel. release() below
        // gives up the fixture's ownership of the accepted socket in favour of the channel.
        ASSERT_NE(sockets.accepted, nullptr);
        channel = std::make_unique<LocalChannel>(sockets.accepted.release(), frontendFactory());
        QObject::connect(channel.get(), &BaseChannel::finishedReading_signal, [this] { ++passes; });
        QObject::connect(channel.get(), &BaseChannel::messageReceived_signal, [this] { ++received; });
        QObject::connect(channel.get(), &BaseChannel::disconnected_signal, [this] { ++disconnects; });
    }

    QLocalSocket& peer() { return *sockets.client; }

    // Writes the bytes at once and waits until the channel has made a pass.
    bool peerWrites(const QByteArray& bytes)
    {
        // Sampled before the write, so that the pass is counted whenever it happens. Waiting for
        // it also ensures that one piece is read before the next is written; otherwise the pieces
        // could merge in the socket and the split would not be tested.
        const int before = passes;
        peer().write(bytes);
        peer().flush();
        return waitUntil([&] { return passes > before; });
    }

    // Empties the channel's queue in arrival order; a null from takeMessage() marks its end.
    QList<QString> takeAll()
    {
        QList<QString> texts;
        while (google::protobuf::Message* message = channel->takeMessage())
            texts.append(takeChunkText(message));
        return texts;
    }

    LocalSocketPair sockets;
    // Declared after sockets and therefore destroyed first, while the client end still exists.
    std::unique_ptr<LocalChannel> channel;
    int passes = 0;
    int received = 0;
    int disconnects = 0;
};

} // namespace

TEST_F(BaseChannelIT, SendWritesLengthInHostOrderThenPayload)
{
    channel->send_slot(chunk("hi"));

    // 12 bytes are 4 of length and 8 of payload. In the payload, 1206 opens the body with six
    // bytes: 0801 for last_chunk and 12026869 for the data "hi". The length reads 08000000 on a
    // little-endian host.
    ASSERT_TRUE(waitUntil([&] { return peer().bytesAvailable() >= 12; }));
    EXPECT_EQ(peer().readAll().toHex(), QByteArray("08000000"
                                                   "1206080112026869"));
}

TEST_F(BaseChannelIT, FramesAreAssembledHoweverTheBytesArrive)
{
    const QByteArray a = chunkFrame("a");
    const QByteArray b = chunkFrame("b");
    QList<QByteArray> byteByByte;
    const QByteArray both = a + b;
    for (const char byte : both)
        byteByByte.append(QByteArray(1, byte));

    struct Row
    {
        const char* what;
        QList<QByteArray> writes;
        QList<QString> messages;
        quint64 warningId;
    };
    // The cut at 2 falls inside the length, the cut at 7 after the length and three payload bytes.
    // The last row holds a body without its required last_chunk: it is dropped with one warning,
    // and its length still leads the reader to the next frame. A warningId of 0 means that
    // warnings are not examined.
    const QList<Row> rows = {
        {"two frames in one write", {a + b}, {"a", "b"}, 0},
        {"length split", {a.left(2), a.mid(2)}, {"a"}, 0},
        {"payload split, next frame with its tail", {a.left(7), a.mid(7) + b}, {"a", "b"}, 0},
        {"every byte on its own", byteByByte, {"a", "b"}, 0},
        {"payload that does not parse", {frame(QByteArray::fromHex("1200")) + b}, {"b"}, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::LogCapture capture;
        // Even a write that completes no frame has to end in a pass.
        for (const QByteArray& bytes : row.writes)
            ASSERT_TRUE(peerWrites(bytes));
        EXPECT_EQ(takeAll(), row.messages);
        if (row.warningId) {
            EXPECT_EQ(capture.countId(row.warningId), 1);
        }
        // The rows share one channel, so a leftover byte would shift the framing of the next row.
        EXPECT_EQ(channel->getSocket()->bytesAvailable(), 0);
    }
    EXPECT_EQ(disconnects, 0);
}

// A frame of length 0 is a whole message, wherever its bytes fall.
TEST_F(BaseChannelIT, EmptyMessagesAreDeliveredAndReadingGoesOn)
{
    for (const StreamCase& row : emptyMessageStreams()) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture capture;
        for (const QByteArray& bytes : row.pieces)
            ASSERT_TRUE(peerWrites(bytes));
        EXPECT_EQ(takeAll(), row.messages);
        EXPECT_EQ(channel->getSocket()->bytesAvailable(), 0);
        EXPECT_EQ(capture.countId(3115), 0);
        // 16 is the id logged for a payload that does not parse, so an empty payload must not be
        // treated as one.
        EXPECT_EQ(capture.countId(16), 0);
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(channel->getSocket()->isOpen());
}

TEST_F(BaseChannelIT, EmptyMessageIsSentAsItsLengthAlone)
{
    channel->send_slot(new FrontendMsg);
    channel->send_slot(chunk("hi"));

    // A message with no field set serializes to zero bytes, which leaves just its four length
    // bytes; the "hi" frame adds 12, making 16.
    ASSERT_TRUE(waitUntil([&] { return peer().bytesAvailable() >= 16; }));
    EXPECT_EQ(peer().readAll().toHex(), QByteArray("00000000"
                                                   "08000000"
                                                   "1206080112026869"));
}

TEST_F(BaseChannelIT, TwoFramesInOneWriteAreOnePass)
{
    ASSERT_TRUE(peerWrites(chunkFrame("a") + chunkFrame("b")));
    // Gives a possible second pass the chance to show up before the count is compared.
    QCoreApplication::processEvents();

    EXPECT_EQ(received, 2);
    EXPECT_EQ(passes, 1);
}

TEST_F(BaseChannelIT, SplitLengthConsumesNothingUntilComplete)
{
    const QByteArray a = chunkFrame("a");
    ASSERT_TRUE(peerWrites(a.left(3)));
    // An incomplete length stays in the socket, so the next pass can read all four bytes together.
    EXPECT_EQ(channel->getSocket()->bytesAvailable(), 3);

    ASSERT_TRUE(peerWrites(a.mid(3)));
    EXPECT_EQ(takeAll(), QList<QString>{"a"});
}

TEST_F(BaseChannelIT, LargestAllowedFrameIsRead)
{
    const std::unique_ptr<FrontendMsg> big(chunk(QByteArray()));
    // The 12 bytes are the message's own overhead: a tag and a four-byte length for the body, two
    // bytes for last_chunk, and again a tag and a four-byte length for the data. The assertion
    // below confirms the sum.
    big->mutable_body()->mutable_data()->assign(BaseChannel::maxFrameSize - 12, 'x');
    ASSERT_EQ(big->ByteSizeLong(), BaseChannel::maxFrameSize);

    peer().write(frame(*big));
    google::protobuf::Message* message = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (message = channel->takeMessage()) != nullptr; }, 60000));
    const std::unique_ptr<google::protobuf::Message> owned(message);
    EXPECT_EQ(static_cast<FrontendMsg*>(owned.get())->body().data().size(), BaseChannel::maxFrameSize - 12);
    EXPECT_EQ(disconnects, 0);
}

TEST_F(BaseChannelIT, LengthAboveTheLimitClosesTheChannel)
{
    testsupport::LogCapture capture;
    // One above the limit, the smallest length to be refused. Just 16 bytes follow, so the channel
    // has to decide on the length alone without waiting for the announced payload.
    const quint32 tooLong = BaseChannel::maxFrameSize + 1;
    peer().write(QByteArray(reinterpret_cast<const char*>(&tooLong), 4) + QByteArray(16, 'x'));
    peer().flush();

    ASSERT_TRUE(waitUntil([&] { return disconnects > 0; }));
    EXPECT_FALSE(channel->getSocket()->isOpen());
    EXPECT_EQ(capture.countId(891), 1);
    EXPECT_TRUE(waitUntil([&] { return peer().state() == QLocalSocket::UnconnectedState; }));
}

TEST_F(BaseChannelIT, WaitForReadDrivesTheSocketAndReturnsOldestFirst)
{
    peer().write(chunkFrame("first") + chunkFrame("second"));
    peer().write(chunkFrame("third"));
    peer().flush();

    // No event loop runs between these calls: waitForRead() has to read the socket itself, and has
    // to keep messages that arrived together for the later calls.
    EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "first");
    EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "second");
    EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "third");
}

TEST_F(BaseChannelIT, WaitForReadGivesNullAfterItsTimeout)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(channel->waitForRead(100), nullptr);
    EXPECT_GE(clock.elapsed(), 100);
}

// The peer reads on a thread of its own, as a separate process would.
TEST(BaseChannelSendIT, WaitForSendDrivesTheSocketUntilAllIsWritten)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<qint64> arrived{0};
    std::thread reader([&] {
        // Reads until end of file, which comes when the channel's end is closed.
        char buffer[65536];
        ssize_t count;
        while ((count = ::read(fds[1], buffer, sizeof buffer)) > 0)
            arrived += count;
    });

    FrontendMsg* message = chunk(QByteArray(4 * 1024 * 1024, 'p'));
    // Worked out before the pointer is passed to waitForSend(), after which the test no longer
    // touches the message.
    const qint64 frameSize = 4 + qint64(message->ByteSizeLong());
    {
        // This scope must end before the join: destroying the channel closes its descriptor, and
        // without that the reader would stay blocked in read().
        auto* socket = new QLocalSocket;
        ASSERT_TRUE(socket->setSocketDescriptor(fds[0]));
        LocalChannel channel(socket, frontendFactory());

        EXPECT_TRUE(channel.waitForSend(message, 1000));
        EXPECT_EQ(channel.getSocket()->bytesToWrite(), 0);
        EXPECT_TRUE(waitUntil([&] { return arrived == frameSize; }));
    }
    reader.join();
    ::close(fds[1]);
    EXPECT_EQ(arrived, frameSize);
}

TEST_F(BaseChannelIT, WaitsOnADisconnectedChannelThrow)
{
    channel->disconnect();
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));

    const QString disconnected = QStringLiteral("Channel is disconnected");
    testsupport::LogCapture capture;
    EXPECT_EQ(testsupport::thrownMessage([&] { channel->waitForRead(1000); }, 0), disconnected);
    EXPECT_EQ(testsupport::thrownMessage([&] { channel->waitForSend(chunk("lost"), 1000); }, 0), disconnected);
    // One entry for both calls together.
    EXPECT_EQ(capture.countId(1711), 1);
}

TEST_F(BaseChannelIT, WaitForReadThrowsOncePeerHasClosed)
{
    peer().disconnectFromServer();

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(testsupport::thrownMessage([&] { channel->waitForRead(5000); }, 0), "Channel is disconnected");
    // Well below the 5000 ms timeout, so the exception comes from noticing the closed peer and not
    // from the wait running out.
    EXPECT_LT(clock.elapsed(), 4000);
}

// The channel lives on a worker thread whose event loop receives; the test
// thread takes the messages.
TEST(BaseChannelThreadsIT, TakeMessageWorksWhileTheChannelThreadAppends)
{
    WorkerThread worker;
    QTemporaryDir dir;
    std::unique_ptr<QLocalServer> server;
    LocalChannel* channel = nullptr;
    // Qt sockets and servers belong to the thread that creates them, so the server, the accepted
    // socket and the channel are all set up on the worker.
    worker.run([&] {
        server = std::make_unique<QLocalServer>();
        server->listen(dir.filePath(QStringLiteral("threads.sock")));
    });
    QLocalSocket peer;
    peer.connectToServer(dir.filePath(QStringLiteral("threads.sock")));
    ASSERT_TRUE(peer.waitForConnected(5000));
    QLocalSocket* accepted = acceptOn(worker.context, *server);
    ASSERT_NE(accepted, nullptr);
    worker.run([&] { channel = new LocalChannel(accepted, frontendFactory()); });

    constexpr int count = 300;
    QList<QString> taken;
    for (int i = 0; i < count; ++i) {
        peer.write(chunkFrame(QByteArray::number(i)));
        // Flushing in groups of ten makes frames arrive while this thread is already taking
        // messages, so appending and taking overlap.
        if (i % 10 == 9)
            peer.flush();
        while (google::protobuf::Message* message = channel->takeMessage())
            taken.append(takeChunkText(message));
    }
    peer.flush();
    EXPECT_TRUE(waitUntil([&] {
        while (google::protobuf::Message* message = channel->takeMessage())
            taken.append(takeChunkText(message));
        return taken.size() >= count;
    }));
    QList<QString> expected;
    for (int i = 0; i < count; ++i)
        expected.append(QString::number(i));
    // Compares the order as well as the number, so a lost, repeated or swapped message fails.
    EXPECT_EQ(taken, expected);

    worker.run([&] {
        delete channel;
        server.reset();
    });
}

TEST(BaseChannelThreadsIT, CloseSocketFromAnotherThreadChangesNothing)
{
    WorkerThread worker;
    std::unique_ptr<LocalSocketPair> sockets;
    LocalChannel* channel = nullptr;
    worker.run([&] {
        sockets = std::make_unique<LocalSocketPair>();
        if (sockets->accepted)
            channel = new LocalChannel(sockets->accepted.release(), frontendFactory());
    });
    ASSERT_NE(channel, nullptr);

    channel->closeSocket();
    bool open = false;
    // The state is read on the worker, the thread that owns the socket.
    worker.run([&] { open = channel->getSocket()->isOpen(); });
    EXPECT_TRUE(open);

    // The destructor still closes the device.
    QLocalSocket::LocalSocketState peerState = QLocalSocket::ConnectedState;
    // Deletion and the wait for the client end run on the worker because both sockets live there.
    // peerState starts as connected, so the final check passes only if the closing really reached
    // the client.
    worker.run([&] {
        delete channel;
        sockets->client->waitForDisconnected(5000);
        peerState = sockets->client->state();
        sockets.reset();
    });
    EXPECT_EQ(peerState, QLocalSocket::UnconnectedState);
}
