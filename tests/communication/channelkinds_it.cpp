/*
 * Checks what local and TCP channels share and where they differ: framing in both directions, ids,
 * disconnecting with output pending, destruction and the write backlog. Both ends of a connection
 * live on the test's thread, so nothing moves by itself: data travels only while a blocking
 * channel call or waitUntil drives the sockets. ChannelPair builds the two ends, and its channels
 * stay null when the setup failed, so tests check serverSide before anything else.
 */
#include "channeltestsupport.h"

#include "communication/localchannel.h"
#include "communication/tcpchannel.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace channeltest;
using tesk::communication::BaseChannel;
using tesk::communication::LocalChannel;
using tesk::communication::TcpChannel;
using tesk::protocol::FrontendMsg;

namespace {

enum class Kind { Local, Tcp };

// Two channels of one kind on the test's thread, connected to each other.
struct ChannelPair
{
    explicit ChannelPair(Kind kind)
    {
        // The sockets member has made its local connection by now for either kind; the TCP branch
        // just leaves it unused.
        if (kind == Kind::Local) {
            if (!sockets.accepted)
                return;
            // The release hands the socket over to the channel, so the pair no longer deletes it.
            serverSide = std::make_unique<LocalChannel>(sockets.accepted.release(), frontendFactory());
            clientSide = std::make_unique<LocalChannel>(sockets.client.release(), frontendFactory());
            return;
        }
        if (!tcpServer.listen(QHostAddress::LocalHost, 0))
            return;
        auto* client = new QTcpSocket;
        client->connectToHost(QHostAddress::LocalHost, tcpServer.serverPort());
        // Waiting for the client first works on a single thread because the system completes the
        // connection from the listen queue, before the server accepts it.
        if (!client->waitForConnected(5000) || !tcpServer.waitForNewConnection(5000)) {
            delete client;
            return;
        }
        QTcpSocket* accepted = tcpServer.nextPendingConnection();
        // An accepted socket is a child of its server, which would delete it as well; without a
        // parent it can go to the channel.
        accepted->setParent(nullptr);
        serverSide = std::make_unique<TcpChannel>(accepted, frontendFactory());
        clientSide = std::make_unique<TcpChannel>(client, frontendFactory());
    }

    LocalSocketPair sockets;
    QTcpServer tcpServer;
    // Declared after the servers, so the channels are destroyed before them.
    std::unique_ptr<BaseChannel> serverSide;
    std::unique_ptr<BaseChannel> clientSide;
};

const char* kindName(Kind kind)
{
    return kind == Kind::Local ? "local" : "tcp";
}

} // namespace

TEST(ChannelKindsIT, FramesTravelBothWays)
{
    for (const Kind kind : {Kind::Local, Kind::Tcp}) {
        SCOPED_TRACE(kindName(kind));
        ChannelPair pair(kind);
        ASSERT_NE(pair.serverSide, nullptr);

        // Both ends share the thread: each send is driven out before reading.
        EXPECT_TRUE(pair.serverSide->waitForSend(chunk("to client"), 1000));
        // Sent before the first is read, so the reader may find both frames at once and must keep
        // the second for the next call.
        EXPECT_TRUE(pair.serverSide->waitForSend(chunk("again to client"), 1000));
        EXPECT_EQ(takeChunkText(pair.clientSide->waitForRead(5000)), "to client");
        EXPECT_EQ(takeChunkText(pair.clientSide->waitForRead(5000)), "again to client");

        EXPECT_TRUE(pair.clientSide->waitForSend(chunk("to server"), 1000));
        EXPECT_EQ(takeChunkText(pair.serverSide->waitForRead(5000)), "to server");
    }
}

TEST(ChannelKindsIT, IdsNameTheConnection)
{
    ChannelPair local(Kind::Local);
    ASSERT_NE(local.serverSide, nullptr);
    const auto* localSocket = static_cast<QLocalSocket*>(local.serverSide->getSocket());
    EXPECT_EQ(local.serverSide->getId(),
              localSocket->fullServerName() + QStringLiteral(":") + QString::number(localSocket->socketDescriptor()));

    ChannelPair tcp(Kind::Tcp);
    ASSERT_NE(tcp.serverSide, nullptr);
    const auto* client = static_cast<QTcpSocket*>(tcp.clientSide->getSocket());
    // Each side is named after the other end: the server side carries the client's port, the
    // client side the port the server listens on.
    EXPECT_EQ(tcp.serverSide->getId(), QStringLiteral("127.0.0.1:%1").arg(client->localPort()));
    EXPECT_EQ(tcp.clientSide->getId(), QStringLiteral("127.0.0.1:%1").arg(tcp.tcpServer.serverPort()));
}

TEST(ChannelKindsIT, LocalChannelOverABareDescriptorIsNamedByTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto* socket = new QLocalSocket;
    // Adopting a descriptor involves no server name, so the part of the id before the colon stays
    // empty: descriptor 7 gives ":7".
    ASSERT_TRUE(socket->setSocketDescriptor(fds[0]));
    LocalChannel channel(socket, frontendFactory());

    EXPECT_EQ(channel.getId(), QStringLiteral(":%1").arg(fds[0]));

    const QByteArray bytes = chunkFrame("raw");
    // Written straight to the other descriptor, so the channel has to cope with a peer that is not
    // a Qt socket.
    ASSERT_EQ(::write(fds[1], bytes.constData(), size_t(bytes.size())), bytes.size());
    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "raw");
    ::close(fds[1]);
}

// A local channel drops what it has not written yet; a TCP channel writes it
// before the connection closes.
TEST(ChannelKindsIT, DisconnectOfEachKind)
{
    struct Row
    {
        Kind kind;
        bool outputDelivered;
    };
    for (const Row& row : {Row{Kind::Local, false}, Row{Kind::Tcp, true}}) {
        SCOPED_TRACE(kindName(row.kind));
        ChannelPair pair(row.kind);
        ASSERT_NE(pair.serverSide, nullptr);
        int disconnects = 0;
        QObject::connect(pair.serverSide.get(), &BaseChannel::disconnected_signal, [&] { ++disconnects; });

        // Four mebibytes are meant to exceed what the system's socket buffers take at once, so
        // output is still unwritten when disconnect is called.
        pair.serverSide->send_slot(chunk(QByteArray(4 * 1024 * 1024, 'd')));
        pair.serverSide->disconnect();

        // For TCP this also moves the data: the loop lets the server side write while the client
        // side reads, and the disconnect follows only after that.
        EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }, 10000));
        if (row.outputDelivered) {
            google::protobuf::Message* message = pair.clientSide->waitForRead(10000);
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(takeChunkText(message).size(), 4 * 1024 * 1024);
        }
        // With the delivered message taken, the next read throws. On the local kind it is the
        // first read that throws, so a frame cut short is never handed out as a message.
        EXPECT_EQ(testsupport::thrownMessage([&] { pair.clientSide->waitForRead(5000); }), "Channel is disconnected");
    }
}

TEST(ChannelKindsIT, WaitForDisconnectOnAnUnconnectedLocalChannelReturnsAtOnce)
{
    ChannelPair pair(Kind::Local);
    ASSERT_NE(pair.serverSide, nullptr);
    pair.serverSide->disconnect();

    QElapsedTimer clock;
    clock.start();
    pair.serverSide->waitForDisconnect(5000);
    // Far below the 5000 passed in, so a call that sat out its timeout would be noticed.
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(ChannelKindsIT, DestroyingALocalChannelEmitsNoDisconnect)
{
    ChannelPair pair(Kind::Local);
    ASSERT_NE(pair.serverSide, nullptr);
    int disconnects = 0;
    QObject::connect(pair.serverSide.get(), &BaseChannel::disconnected_signal, [&] { ++disconnects; });

    pair.serverSide.reset();

    EXPECT_EQ(disconnects, 0);
    // The other end shows that the connection really closed, although no signal was emitted.
    EXPECT_EQ(testsupport::thrownMessage([&] { pair.clientSide->waitForRead(5000); }), "Channel is disconnected");
}

namespace {

// Makes bytesToWrite callable from the test and inherits the constructors; the behaviour stays
// that of LocalChannel.
class ProbeLocalChannel : public LocalChannel
{
public:
    using LocalChannel::bytesToWrite;
    using LocalChannel::LocalChannel;
};

} // namespace

TEST(ChannelKindsIT, LocalChannelReportsTheBacklogSeenAfterSending)
{
    LocalSocketPair sockets;
    ASSERT_NE(sockets.accepted, nullptr);
    ProbeLocalChannel channel(sockets.accepted.release(), frontendFactory());

    FrontendMsg* message = chunk("backlog");
    // Computed before sending, since send_slot takes the message over. The 4 is the length field:
    // a payload of 13 bytes makes a frame of 17.
    const qint64 frameSize = 4 + qint64(message->ByteSizeLong());
    channel.send_slot(message);
    // No events are processed between sending and this check, so the whole frame is expected to
    // count as unwritten.
    EXPECT_EQ(channel.bytesToWrite(), frameSize);

    // Processing events lets the socket write, and the backlog has to come down to zero.
    EXPECT_TRUE(waitUntil([&] { return channel.bytesToWrite() == 0; }));
}
