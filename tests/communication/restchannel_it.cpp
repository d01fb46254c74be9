#include "channeltestsupport.h"

#include "BackendMsg.pb.h"
#include "communication/connectionkeeper.h"
#include "communication/localchannel.h"
#include "communication/restchannel.h"
#include "support/descriptors.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace channeltest;
using tesk::communication::LocalChannel;
using tesk::communication::RestChannel;
using tesk::protocol::BackendMsg;
using tesk::protocol::FrontendMsg;
using testsupport::descriptorClosedWithin;
using testsupport::descriptorOpen;
using testsupport::thrownMessage;

namespace {

google::protobuf::Message* newFrontendMsg()
{
    return new FrontendMsg;
}

// A connected Unix-domain stream pair: the channel's end and the front end's.
// Both blocking, as a descriptor Qt's server accepts is: the read and write
// cases that time out show that the channel never waits inside a call.
struct SocketPair
{
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair()
    {
        closePeer();
        if (ours != -1)
            ::close(ours);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    void closePeer()
    {
        if (peer != -1)
            ::close(peer);
        peer = -1;
    }

    // The channel has closed or handed over its end.
    void releaseOurs() { ours = -1; }

    // Blocking; a closed channel end fails the write instead of signalling.
    bool peerWrite(const QByteArray& bytes) const
    {
        return ::send(peer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Up to count bytes the peer receives within the time.
    QByteArray peerRead(qsizetype count, int timeoutMs = 5000) const
    {
        QByteArray bytes;
        QElapsedTimer clock;
        clock.start();
        while (bytes.size() < count && !clock.hasExpired(timeoutMs)) {
            pollfd watched{peer, POLLIN, 0};
            if (::poll(&watched, 1, 50) < 1)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(peer, buffer, size_t(qMin<qsizetype>(count - bytes.size(), sizeof buffer)), 0);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

    // True when the peer sees the end of the stream (no bytes before it).
    bool peerSeesEnd(int timeoutMs = 5000) const
    {
        pollfd watched{peer, POLLIN, 0};
        if (::poll(&watched, 1, timeoutMs) < 1)
            return false;
        char byte;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }

    int ours = -1;
    int peer = -1;
};

QByteArray lengthField(quint32 length)
{
    return QByteArray(reinterpret_cast<const char*>(&length), sizeof length);
}

BackendMsg* response(int code, const QByteArray& body)
{
    auto* message = new BackendMsg;
    message->mutable_response()->set_code(code);
    message->mutable_response()->set_body(body.toStdString());
    return message;
}

BackendMsg* bodyAsk()
{
    auto* message = new BackendMsg;
    message->mutable_body_request()->set_request(true);
    return message;
}

// Bytes that have arrived on the descriptor and not been read yet.
int unreadBytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Runs work on a thread of its own; the destructor asks it to stop and joins.
class StoppableThread
{
public:
    explicit StoppableThread(std::function<void()> work)
        : m_thread(QThread::create(std::move(work)))
    {
        m_thread->start();
    }
    ~StoppableThread()
    {
        m_thread->requestInterruption();
        m_thread->wait();
    }

    void requestStop() { m_thread->requestInterruption(); }
    bool finished(int timeoutMs) { return m_thread->wait(timeoutMs); }

private:
    std::unique_ptr<QThread> m_thread;
};

} // namespace

TEST(RestChannelIT, AdoptsTheDescriptorAndNamesItsChannel)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    EXPECT_EQ(channel.socketDescriptor(), pair.ours);
    EXPECT_EQ(channel.getId(), QStringLiteral(":%1").arg(pair.ours));

    channel.closeSocket();
    EXPECT_FALSE(descriptorOpen(pair.ours));
    pair.releaseOurs();
    EXPECT_EQ(channel.socketDescriptor(), -1);
    EXPECT_EQ(channel.getId(), ":-1");
    // A second close has nothing left to close.
    channel.closeSocket();
    EXPECT_EQ(channel.getId(), ":-1");
}

TEST(RestChannelIT, DestroyingTheChannelLeavesTheDescriptorOpen)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    delete new RestChannel(pair.ours, newFrontendMsg);

    EXPECT_TRUE(descriptorOpen(pair.ours));
}

TEST(RestChannelIT, ReadsFramesOneByOneInSendingOrder)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    ASSERT_TRUE(pair.peerWrite(chunkFrame("first") + chunkFrame("second") + chunkFrame("third")));

    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "first");
    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "second");
    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "third");
}

// Pieces arrive while the channel waits; no byte of the next frame is taken
// into the current one.
TEST(RestChannelIT, AssemblesFramesThatArriveInPieces)
{
    const std::unique_ptr<FrontendMsg> message(chunk("pieces of a payload"));
    const QByteArray payload = QByteArray::fromStdString(message->SerializeAsString());
    const QByteArray next = chunkFrame("next");
    struct Row
    {
        const char* name;
        QList<QByteArray> pieces;
    };
    const QList<Row> rows{
        {"length split", {lengthField(quint32(payload.size())).left(1),
                             lengthField(quint32(payload.size())).mid(1) + payload + next}},
        {"payload split with next frame behind it",
            {lengthField(quint32(payload.size())) + payload.left(3), payload.mid(3, 5), payload.mid(8) + next}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);

        std::thread writer([&] {
            for (const QByteArray& piece : row.pieces) {
                pair.peerWrite(piece);
                QThread::msleep(100);
            }
        });
        EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "pieces of a payload");
        EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "next");
        writer.join();
    }
}

// The read of the piece a body ask is waiting for starts with the wait:
// whether the piece was there already, comes in pieces later or never comes
// because the front end left, the read ends as any other.
TEST(RestChannelIT, TheAnswerToABodyAskIsReadHoweverItComes)
{
    const std::unique_ptr<FrontendMsg> message(chunk("the piece asked for"));
    const QByteArray payload = QByteArray::fromStdString(message->SerializeAsString());
    const QByteArray whole = lengthField(quint32(payload.size())) + payload;
    enum Arrival { Before, InPiecesAfter, PeerLeaves };
    struct Row
    {
        const char* name;
        Arrival arrival;
    };
    const Row rows[] = {{"there before the read", Before},
                        {"in pieces after the read began", InPiecesAfter},
                        {"front end gone instead", PeerLeaves}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);
        ASSERT_TRUE(channel.waitForWrite(bodyAsk(), 5000));
        EXPECT_GT(pair.peerRead(64).size(), 4);
        if (row.arrival == Before) {
            ASSERT_TRUE(pair.peerWrite(whole + chunkFrame("next")));
        }
        std::thread writer([&] {
            if (row.arrival == InPiecesAfter) {
                QThread::msleep(100);
                pair.peerWrite(whole.left(2));
                QThread::msleep(100);
                pair.peerWrite(whole.mid(2) + chunkFrame("next"));
            } else if (row.arrival == PeerLeaves) {
                QThread::msleep(100);
                ::shutdown(pair.peer, SHUT_RDWR);
            }
        });
        if (row.arrival == PeerLeaves) {
            EXPECT_EQ(thrownMessage([&] { channel.waitForRead(5000); }, 0), "Channel is disconnected");
        } else {
            EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "the piece asked for");
            // The ask is answered: the next read goes on as before.
            EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "next");
        }
        writer.join();
    }
}

// A body the front end sends with the head answers the first ask, which
// therefore never goes out; the next ask does, and a channel handed over
// before the piece was asked for keeps that state.
TEST(RestChannelIT, APieceSentWithTheHeadAnswersTheFirstAskUnsent)
{
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "handed over" : "same channel");
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        std::unique_ptr<RestChannel> channel = std::make_unique<RestChannel>(pair.ours, newFrontendMsg);
        ASSERT_TRUE(pair.peerWrite(chunkFrame("sent with the head")));
        channel->expectUnaskedPiece();
        if (handedOver)
            channel = channel->handOver();
        ASSERT_TRUE(channel->waitForWrite(bodyAsk(), 5000));
        EXPECT_EQ(unreadBytes(pair.peer), 0);
        EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "sent with the head");

        ASSERT_TRUE(channel->waitForWrite(bodyAsk(), 5000));
        EXPECT_GT(pair.peerRead(64).size(), 4);
        channel->closeSocket();
        pair.releaseOurs();
    }
}

// The piece the front end sends in the same write as the head is taken
// from the socket with the head: the channel itself holds it until it is
// read, by the channel or the one it is handed over to, and the read that
// answers an ask does not wait on the socket for it.
TEST(RestChannelIT, BytesReadWithAFrameStayForTheNextRead)
{
    enum Reader { SameChannelAfterAsk, HandedOver, LocalChannelRefused };
    struct Row
    {
        const char* name;
        Reader reader;
    };
    const Row rows[] = {{"same channel, after an ask", SameChannelAfterAsk},
                        {"handed over", HandedOver},
                        {"refused to a local channel", LocalChannelRefused}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        auto channel = std::make_unique<RestChannel>(pair.ours, newFrontendMsg);
        ASSERT_TRUE(pair.peerWrite(chunkFrame("head") + chunkFrame("piece")));

        EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "head");
        EXPECT_EQ(unreadBytes(pair.ours), 0);
        EXPECT_TRUE(channel->holdsReadAhead());

        if (row.reader == LocalChannelRefused) {
            // The local channel would wait on the socket for what it holds.
            EXPECT_EQ(thrownMessage([&] { delete channel->toBaseChannel(); }, 0),
                      QStringLiteral("Could not hand channel \":%1\" over: it holds bytes the front end sent after "
                                     "the last frame read")
                          .arg(pair.ours));
            EXPECT_TRUE(descriptorOpen(pair.ours));
        } else if (row.reader == HandedOver) {
            channel = channel->handOver();
        } else {
            ASSERT_TRUE(channel->waitForWrite(bodyAsk(), 5000));
        }
        // A read waiting on the socket instead would time out with nothing.
        EXPECT_EQ(takeChunkText(channel->waitForRead(5000)), "piece");
        EXPECT_FALSE(channel->holdsReadAhead());
        channel->closeSocket();
        pair.releaseOurs();
    }
}

// Takes every connection offered, as the REST server's keeper does while it
// runs.
class TakingKeeper : public tesk::communication::ConnectionKeeper
{
public:
    bool keeping() const override { return true; }
    bool keep(int fd) override
    {
        kept.push_back(fd);
        return true;
    }
    std::vector<int> kept;
};

// The keeper reads the next request from the socket: a connection whose
// channel holds bytes read ahead stays with the channel, and the reply
// does not tell the front end it is kept.
TEST(RestChannelIT, AConnectionHoldingBytesReadAheadIsNotKept)
{
    for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "bytes read ahead" : "nothing read ahead");
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        const auto keeper = std::make_shared<TakingKeeper>();
        RestChannel channel(pair.ours, newFrontendMsg, keeper);
        ASSERT_TRUE(pair.peerWrite(chunkFrame("head") + (readAhead ? chunkFrame("more") : QByteArray())));
        EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "head");

        BackendMsg* reply = response(200, "{}");
        reply->mutable_response()->set_last(true);
        ASSERT_TRUE(channel.waitForWrite(reply, 5000));
        const QByteArray length = pair.peerRead(4);
        ASSERT_EQ(length.size(), 4);
        quint32 size = 0;
        memcpy(&size, length.constData(), sizeof size);
        const QByteArray payload = pair.peerRead(size);
        BackendMsg sent;
        ASSERT_TRUE(sent.ParseFromArray(payload.constData(), int(payload.size())));
        EXPECT_EQ(sent.response().keep(), !readAhead);
        EXPECT_EQ(keeper->kept, readAhead ? std::vector<int>{} : std::vector<int>{pair.ours});
        EXPECT_EQ(channel.socketDescriptor(), readAhead ? pair.ours : -1);
        channel.closeSocket();
        for (const int fd : keeper->kept)
            ::close(fd);
        pair.releaseOurs();
    }
}

TEST(RestChannelIT, PayloadThatDoesNotParseGivesNullAndIsConsumed)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    // A body piece without its required last_chunk flag.
    FrontendMsg incomplete;
    incomplete.mutable_body()->set_data("no flag");
    ASSERT_TRUE(pair.peerWrite(frame(incomplete) + chunkFrame("after")));

    EXPECT_EQ(channel.waitForRead(5000), nullptr);
    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "after");
}

TEST(RestChannelIT, PeerThatClosedEndsTheReadWithDisconnected)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    pair.closePeer();

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(thrownMessage([&] { channel.waitForRead(-1); }, 0), "Channel is disconnected");
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST(RestChannelIT, BytesSentBeforeTheCloseAreStillRead)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const QByteArray second = chunkFrame("cut off");
    ASSERT_TRUE(pair.peerWrite(chunkFrame("whole") + second.left(second.size() - 2)));
    pair.closePeer();

    EXPECT_EQ(takeChunkText(channel.waitForRead(5000)), "whole");
    EXPECT_EQ(thrownMessage([&] { channel.waitForRead(5000); }), "Channel is disconnected");
}

TEST(RestChannelIT, ReadTimesOutWithNull)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(channel.waitForRead(300), nullptr);
    // One poll step may run past the time-out.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_LT(clock.elapsed(), 2500);
}

// An announcement beyond the limit would otherwise have the channel reserve
// up to 2 GiB for a payload that never comes.
TEST(RestChannelIT, OversizedLengthIsRefusedAtOnce)
{
    struct Row
    {
        quint32 length;
        QString thrown;
    };
    const QString refused = QStringLiteral("Invalid length of payload received; length='%1', channel=':%2'");
    const QList<Row> rows{
        {67108864u, refused.arg(67108864u)},
        {0xFFFFFFFFu, refused.arg(0xFFFFFFFFu)},
        // At the limit the channel waits for the payload.
        {67108863u, QStringLiteral("no exception")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);
        ASSERT_TRUE(pair.peerWrite(lengthField(row.length) + "some payload bytes"));

        google::protobuf::Message* message = nullptr;
        EXPECT_EQ(thrownMessage([&] { message = channel.waitForRead(300); }, 0),
            row.thrown.contains(u'%') ? row.thrown.arg(pair.ours) : row.thrown);
        EXPECT_EQ(message, nullptr);
    }
}

// A frame of length 0 is a whole message, wherever its bytes fall; each
// read still takes no byte of the frame behind its own.
TEST(RestChannelIT, EmptyMessagesAreDeliveredAndReadingGoesOn)
{
    for (const StreamCase& row : emptyMessageStreams()) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);

        // A read that times out drops its partial frame, so the next piece
        // goes out only once the channel has taken every byte before it.
        std::thread writer([&] {
            for (const QByteArray& piece : row.pieces) {
                QElapsedTimer clock;
                clock.start();
                while (unreadBytes(pair.ours) > 0 && !clock.hasExpired(5000))
                    QThread::yieldCurrentThread();
                pair.peerWrite(piece);
            }
        });
        QList<QString> messages;
        for (qsizetype i = 0; i < row.messages.size(); ++i) {
            QString text;
            const QString thrown = thrownMessage([&] { text = takeChunkText(channel.waitForRead(5000)); });
            messages.append(thrown == QLatin1String("no exception") ? text : thrown);
        }
        writer.join();

        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(unreadBytes(pair.ours), 0);
    }
}

TEST(RestChannelIT, StopRequestEndsAReadWithNull)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    std::atomic<bool> returnedNull{false};

    StoppableThread reader([&] { returnedNull = channel.waitForRead(-1) == nullptr; });
    ASSERT_FALSE(reader.finished(200));
    QElapsedTimer clock;
    clock.start();
    reader.requestStop();

    ASSERT_TRUE(reader.finished(3000));
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_TRUE(returnedNull);
}

TEST(RestChannelIT, WritesOneFrame)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const std::unique_ptr<BackendMsg> expected(response(200, "{\"ok\": true}"));

    EXPECT_TRUE(channel.waitForWrite(response(200, "{\"ok\": true}"), 5000));

    const QByteArray sent = frame(*expected);
    EXPECT_EQ(pair.peerRead(sent.size() + 1, 300), sent);
}

TEST(RestChannelIT, WritesAFrameLargerThanTheSocketTakesAtOnce)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const QByteArray body(8 * 1024 * 1024, 'b');
    const std::unique_ptr<BackendMsg> expected(response(200, body));
    const QByteArray sent = frame(*expected);

    QByteArray received;
    std::thread reader([&] { received = pair.peerRead(sent.size(), 20000); });
    EXPECT_TRUE(channel.waitForWrite(response(200, body), 20000));
    reader.join();

    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// A frame left unfinished breaks the stream: the caller must not count it as sent.
TEST(RestChannelIT, WriteCutShortReturnsFalse)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    // The peer reads nothing, so the socket's buffer fills up.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(channel.waitForWrite(response(200, QByteArray(16 * 1024 * 1024, 't')), 300));
    // Catches a write that never gives up, not a slow one: building and
    // encoding the 16 MiB frame took over 10 s on a loaded machine.
    EXPECT_LT(clock.elapsed(), 60000) << "a write past its time-out must give up";

    std::atomic<int> result{-1};
    StoppableThread writer([&] { result = channel.waitForWrite(response(200, "late"), -1) ? 1 : 0; });
    QThread::msleep(200);
    writer.requestStop();
    ASSERT_TRUE(writer.finished(3000));
    EXPECT_EQ(result, 0);
}

TEST(RestChannelIT, StopRequestedBeforeAWriteSendsNothing)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    std::atomic<int> result{-1};

    std::unique_ptr<QThread> writer(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        result = channel.waitForWrite(response(200, "never"), 5000) ? 1 : 0;
    }));
    writer->start();
    ASSERT_TRUE(writer->wait(5000));

    EXPECT_EQ(result, 0);
    EXPECT_EQ(pair.peerRead(1, 300), QByteArray());
}

TEST(RestChannelIT, NullMessageIsRefused)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);

    EXPECT_EQ(thrownMessage([&] { channel.waitForWrite(nullptr, 1000); }, 0), "Message invalid");
}

TEST(RestChannelIT, EmptyMessageIsWrittenAsItsLengthAlone)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const std::unique_ptr<BackendMsg> after(response(200, "after"));

    EXPECT_TRUE(channel.waitForWrite(new BackendMsg, 5000));
    EXPECT_TRUE(channel.waitForWrite(response(200, "after"), 5000));

    const QByteArray sent = lengthField(0) + frame(*after);
    EXPECT_EQ(pair.peerRead(sent.size() + 1, 300), sent);
}

// The front end refuses longer frames: one would end the request with a
// broken connection instead of an answer.
TEST(RestChannelIT, MessageLongerThanAFrameIsRefusedUnsent)
{
    // Lengths of 4 MiB take as many bytes to encode as those near the limit.
    const std::unique_ptr<BackendMsg> probe(response(200, QByteArray(4 << 20, 'x')));
    const qsizetype overhead = qsizetype(probe->ByteSizeLong()) - (4 << 20);
    struct Row
    {
        const char* name;
        qsizetype encodedSize;
        bool sent;
    };
    const QList<Row> rows{
        {"at the limit", RestChannel::maxFrameSize, true},
        {"one byte over", RestChannel::maxFrameSize + 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);
        const QByteArray body(row.encodedSize - overhead, 'x');
        const QByteArray whole = frame(*std::unique_ptr<BackendMsg>(response(200, body)));
        ASSERT_EQ(whole.size(), 4 + row.encodedSize);
        const QByteArray expected = row.sent ? whole : QByteArray();

        QByteArray received;
        std::thread reader([&] { received = pair.peerRead(qMax<qsizetype>(expected.size(), 1), row.sent ? 60000 : 300); });
        const QString thrown = thrownMessage([&] { channel.waitForWrite(response(200, body), 60000); }, 0);
        reader.join();

        EXPECT_EQ(thrown, row.sent ? QStringLiteral("no exception")
                                   : QStringLiteral("Could not send message on channel \":%1\": its %2 bytes exceed "
                                                    "the frame limit of 67108863 bytes")
                                         .arg(pair.ours)
                                         .arg(row.encodedSize));
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
        // Nothing of a refused message went out: the next frame arrives whole.
        EXPECT_TRUE(channel.waitForWrite(response(204, "next"), 5000));
        const std::unique_ptr<BackendMsg> next(response(204, "next"));
        EXPECT_EQ(pair.peerRead(frame(*next).size() + 1, 300), frame(*next));
    }
}

// Without MSG_NOSIGNAL the write would raise SIGPIPE and end the whole process.
TEST(RestChannelIT, WriteToAClosedPeerFailsOnlyThatRequest)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    pair.closePeer();

    struct sigaction previous = {};
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);
    const QString thrown = thrownMessage([&] { channel.waitForWrite(response(200, "gone"), 5000); }, 0);
    ::sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(thrown, QStringLiteral("Channel failed with error %1").arg(qt_error_string(EPIPE)));
}

TEST(RestChannelIT, CloseHalfClosesDrainsAndCloses)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const int fd = pair.ours;

    std::thread frontEnd([&] {
        // Our side's end of output arrives first; then the front end has its
        // last say and closes.
        if (pair.peerSeesEnd())
            pair.peerWrite(QByteArray(1000, 'x'));
        pair.closePeer();
    });
    QElapsedTimer clock;
    clock.start();
    channel.waitForClose(-1);
    frontEnd.join();

    EXPECT_LT(clock.elapsed(), 2500);
    EXPECT_EQ(channel.socketDescriptor(), -1);
    EXPECT_EQ(channel.getId(), ":-1");
    EXPECT_FALSE(descriptorOpen(fd));
    pair.releaseOurs();
}

TEST(RestChannelIT, CloseEndsTheDrainAtTheRightMoment)
{
    struct Row
    {
        const char* name;
        std::function<void(SocketPair&)> frontEnd;
        int timeout;
        qint64 atLeastMs;
        qint64 belowMs;
    };
    const QList<Row> rows{
        {"peer closes at once", [](SocketPair& pair) { pair.closePeer(); }, -1, 0, 1000},
        {"silent peer: the first empty cycle ends it", [](SocketPair&) {}, -1, 900, 2000},
        {"peer keeps talking: the time-out ends it",
            [](SocketPair& pair) {
                for (int i = 0; i < 40; ++i) {
                    pair.peerWrite("chatter");
                    QThread::msleep(50);
                }
            },
            700, 700, 1800},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        ASSERT_NE(pair.ours, -1);
        RestChannel channel(pair.ours, newFrontendMsg);

        std::thread frontEnd([&] { row.frontEnd(pair); });
        QElapsedTimer clock;
        clock.start();
        channel.waitForClose(row.timeout);
        const qint64 elapsed = clock.elapsed();
        frontEnd.join();
        pair.releaseOurs();

        EXPECT_GE(elapsed, row.atLeastMs);
        EXPECT_LT(elapsed, row.belowMs);
        EXPECT_EQ(channel.socketDescriptor(), -1);
    }
}

TEST(RestChannelIT, StopRequestEndsTheDrain)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    std::atomic<bool> talking{true};
    std::thread frontEnd([&] {
        while (talking) {
            pair.peerWrite("chatter");
            QThread::msleep(20);
        }
    });

    StoppableThread closer([&] { channel.waitForClose(60000); });
    // Still draining: the front end has not stopped talking.
    EXPECT_FALSE(closer.finished(1500));
    QElapsedTimer clock;
    clock.start();
    closer.requestStop();
    const bool finished = closer.finished(5000);
    talking = false;
    frontEnd.join();

    ASSERT_TRUE(finished);
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_EQ(channel.socketDescriptor(), -1);
    pair.releaseOurs();
}

// Whether the peer sees our end closed whole (not only half-closed) within the time.
bool peerSeesHangUp(const SocketPair& pair, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(timeoutMs)) {
        pollfd watched{pair.peer, POLLIN, 0};
        if (::poll(&watched, 1, 50) == 1 && (watched.revents & POLLHUP))
            return true;
        // Drops the end-of-stream report of the half-close.
        char dropped[4096];
        (void)::recv(pair.peer, dropped, sizeof dropped, MSG_DONTWAIT);
    }
    return false;
}

TEST(RestChannelIT, BackgroundCloseOfAFrontEndThatOwesNothingClosesAtOnce)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    const int fd = pair.ours;
    pair.releaseOurs();
    {
        RestChannel channel(fd, newFrontendMsg);
        ASSERT_TRUE(pair.peerWrite(frame(FrontendMsg())));
        delete channel.waitForRead(5000);
        ASSERT_TRUE(channel.waitForWrite(response(200, "done"), 5000));
        channel.closeInBackground(-1);
        EXPECT_EQ(channel.socketDescriptor(), -1);
    }
    EXPECT_FALSE(descriptorOpen(fd));
    // The reply outlives the close, and nothing follows it.
    const std::unique_ptr<BackendMsg> reply(response(200, "done"));
    EXPECT_EQ(pair.peerRead(1024), frame(*reply));
    EXPECT_TRUE(pair.peerSeesEnd());
}

TEST(RestChannelIT, BackgroundCloseWaitsForTheBodyPieceAskedFor)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    auto channel = std::make_unique<RestChannel>(pair.ours, newFrontendMsg);
    const int fd = pair.ours;
    pair.releaseOurs();
    ASSERT_TRUE(channel->waitForWrite(bodyAsk(), 5000));
    ASSERT_TRUE(channel->waitForWrite(response(413, "too large"), 5000));

    QElapsedTimer clock;
    clock.start();
    channel->closeInBackground(-1);
    const qint64 returnedAfter = clock.elapsed();
    EXPECT_EQ(channel->socketDescriptor(), -1);
    EXPECT_EQ(channel->getId(), ":-1");
    channel.reset();

    // The front end reads the ask and the reply, then sends the piece it
    // was asked for: more than a socket buffer holds, which only a reader
    // lets through.
    EXPECT_GT(pair.peerRead(64).size(), 4);
    EXPECT_TRUE(pair.peerSeesEnd());
    EXPECT_TRUE(pair.peerWrite(QByteArray(4 << 20, 'x')));
    EXPECT_TRUE(descriptorOpen(fd));
    pair.closePeer();
    EXPECT_TRUE(descriptorClosedWithin(fd));
    EXPECT_LT(returnedAfter, 500);
}

TEST(RestChannelIT, BackgroundCloseEndsASilentFrontEndAfterTheFirstSecond)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    pair.releaseOurs();
    ASSERT_TRUE(channel.waitForWrite(bodyAsk(), 5000));

    QElapsedTimer clock;
    clock.start();
    channel.closeInBackground(-1);
    ASSERT_TRUE(peerSeesHangUp(pair, 10000));
    EXPECT_GE(clock.elapsed(), 900);
}

TEST(RestChannelIT, BackgroundCloseEndsATalkativeFrontEndAtTheTimeOut)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    pair.releaseOurs();
    // Bytes the core never read: the front end is not done.
    ASSERT_TRUE(pair.peerWrite("unread"));

    QElapsedTimer clock;
    clock.start();
    channel.closeInBackground(1500);
    // Heard from within the first second: the whole time-out applies.
    ASSERT_TRUE(pair.peerSeesEnd());
    ASSERT_TRUE(pair.peerWrite("more"));
    ASSERT_TRUE(peerSeesHangUp(pair, 10000));
    EXPECT_GE(clock.elapsed(), 1400);
}

TEST(RestChannelIT, BackgroundCloseOnAStoppedThreadClosesAtOnce)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    const int fd = pair.ours;
    pair.releaseOurs();
    QThread* closer = QThread::create([fd] {
        QThread::currentThread()->requestInterruption();
        RestChannel channel(fd, newFrontendMsg);
        channel.closeInBackground(-1);
    });
    closer->start();
    ASSERT_TRUE(closer->wait(QDeadlineTimer(10000)));
    delete closer;
    EXPECT_FALSE(descriptorOpen(fd));
}

TEST(RestChannelIT, BackgroundClosesOfManyConnectionsEachEndWithTheirFrontEnd)
{
    // Front ends hang up in another order than they were handed over, and
    // the numbers of closed descriptors come back for later connections.
    constexpr int rounds = 3;
    constexpr int perRound = 100;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<SocketPair>> pairs;
        for (int i = 0; i < perRound; ++i) {
            pairs.push_back(std::make_unique<SocketPair>());
            ASSERT_NE(pairs.back()->ours, -1);
            RestChannel channel(pairs.back()->ours, newFrontendMsg);
            pairs.back()->releaseOurs();
            ASSERT_TRUE(channel.waitForWrite(bodyAsk(), 5000));
            channel.closeInBackground(-1);
        }
        for (int i = perRound - 1; i >= 0; i -= 2)
            pairs[size_t(i)]->closePeer();
        // The others stay open and silent until the drain gives up on them.
        for (int i = 0; i < perRound; i += 2)
            EXPECT_TRUE(peerSeesHangUp(*pairs[size_t(i)], 10000)) << "connection " << i;
    }
}

TEST(RestChannelIT, HandsTheConnectionOverToALocalChannel)
{
    SocketPair pair;
    ASSERT_NE(pair.ours, -1);
    RestChannel channel(pair.ours, newFrontendMsg);
    const QString id = channel.getId();

    const std::unique_ptr<LocalChannel> local(channel.toBaseChannel());
    pair.releaseOurs();

    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->getId(), id);
    EXPECT_EQ(channel.socketDescriptor(), -1);
    EXPECT_EQ(channel.getId(), ":-1");

    ASSERT_TRUE(pair.peerWrite(chunkFrame("to the long-lived service")));
    EXPECT_EQ(takeChunkText(local->waitForRead(5000)), "to the long-lived service");

    EXPECT_TRUE(local->waitForSend(chunk("result"), 1000));
    const QByteArray sent = chunkFrame("result");
    EXPECT_EQ(pair.peerRead(sent.size()), sent);
}
