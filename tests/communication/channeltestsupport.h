#pragma once

#include "FrontendMsg.pb.h"
#include "communication/basechannel.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace channeltest {

// A frame as a peer writes it: the length in host byte order, then the payload.
inline QByteArray frame(const QByteArray& payload)
{
    const quint32 length = static_cast<quint32>(payload.size());
    return QByteArray(reinterpret_cast<const char*>(&length), sizeof length) + payload;
}

inline QByteArray frame(const google::protobuf::Message& message)
{
    return frame(QByteArray::fromStdString(message.SerializePartialAsString()));
}

// A front-end message whose last body piece carries the text.
inline tesk::protocol::FrontendMsg* chunk(const QByteArray& text)
{
    auto* message = new tesk::protocol::FrontendMsg;
    message->mutable_body()->set_last_chunk(true);
    message->mutable_body()->set_data(text.toStdString());
    return message;
}

inline QByteArray chunkFrame(const QByteArray& text)
{
    const std::unique_ptr<tesk::protocol::FrontendMsg> message(chunk(text));
    return frame(*message);
}

// The body text of a received front-end message, "<empty>" for one with no
// field set; takes the message over.
inline QString takeChunkText(google::protobuf::Message* message)
{
    const std::unique_ptr<google::protobuf::Message> owned(message);
    const auto* frontend = dynamic_cast<const tesk::protocol::FrontendMsg*>(owned.get());
    if (!frontend)
        return QStringLiteral("<none>");
    if (frontend->ByteSizeLong() == 0)
        return QStringLiteral("<empty>");
    return QString::fromStdString(frontend->body().data());
}

// A byte stream as a peer writes it, piece by piece, each piece once the
// reader has taken all before it, and the messages a reader must deliver.
struct StreamCase
{
    const char* name;
    QList<QByteArray> pieces;
    QList<QString> messages;
};

// Streams with frames of length 0, which carry a message with no field set:
// each is a message, and the frames behind it are read on without waiting
// for more bytes.
inline QList<StreamCase> emptyMessageStreams()
{
    const QByteArray empty = frame(QByteArray());
    const QByteArray a = chunkFrame("a");
    const QByteArray b = chunkFrame("b");
    return {
        {"empty frame, then a frame, in one piece", {empty + a}, {"<empty>", "a"}},
        {"two empty frames in one piece", {empty + empty}, {"<empty>", "<empty>"}},
        {"empty frame split", {empty.left(2), empty.mid(2)}, {"<empty>"}},
        {"empty frame split, a frame behind its tail", {empty.left(1), empty.mid(1) + a}, {"<empty>", "a"}},
        {"empty frame between two frames", {a + empty + b}, {"a", "<empty>", "b"}},
        {"empty frame behind the tail of a payload", {a.left(6), a.mid(6) + empty}, {"a", "<empty>"}},
        {"length of the next frame split behind an empty frame", {empty + a.left(2), a.mid(2)}, {"<empty>", "a"}},
        {"empty frame last of three pieces", {a.left(3), a.mid(3), empty}, {"a", "<empty>"}},
    };
}

inline tesk::communication::BaseChannel::MessageFactory frontendFactory()
{
    return [] { return new tesk::protocol::FrontendMsg; };
}

// Processes the calling thread's events until the condition holds or the
// time is up.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// The next frame a peer reads from the device, parsed as a T, processing
// this thread's events while it waits; pending keeps the bytes read ahead.
// Nothing when no whole frame arrived in time; a frame that does not parse
// is consumed and gives nothing too.
template<typename T>
std::optional<T> nextFrame(QIODevice& device, QByteArray& pending, int timeoutMs = 5000)
{
    std::optional<T> message;
    waitUntil(
        [&] {
            pending += device.readAll();
            if (pending.size() < 4)
                return false;
            quint32 length = 0;
            memcpy(&length, pending.constData(), 4);
            if (pending.size() < 4 + qsizetype(length))
                return false;
            T parsed;
            if (parsed.ParseFromArray(pending.constData() + 4, int(length)))
                message = parsed;
            pending.remove(0, 4 + qsizetype(length));
            return true;
        },
        timeoutMs);
    return message;
}

// A Unix-domain server in a temporary folder with one connected client; the
// accepted socket is owned here, without parent, until a channel takes it.
// Everything on one thread.
class LocalSocketPair
{
public:
    LocalSocketPair()
        : client(new QLocalSocket)
    {
        if (!server.listen(dir.filePath(QStringLiteral("channel.sock"))))
            return;
        client->connectToServer(server.fullServerName());
        if (!client->waitForConnected(5000) || !server.waitForNewConnection(5000))
            return;
        accepted.reset(server.nextPendingConnection());
        accepted->setParent(nullptr);
    }

    QTemporaryDir dir;
    QLocalServer server;
    std::unique_ptr<QLocalSocket> client;
    std::unique_ptr<QLocalSocket> accepted;
};

// The next connection that the server, serving on the context's thread,
// has accepted by itself; null after five seconds. Waiting for it inside that
// thread's event handling would race the server's own notification.
template<typename Server>
auto acceptOn(QObject& context, Server& server)
{
    decltype(server.nextPendingConnection()) accepted = nullptr;
    waitUntil([&] {
        QMetaObject::invokeMethod(
            &context, [&] { accepted = server.nextPendingConnection(); }, Qt::BlockingQueuedConnection);
        return accepted != nullptr;
    });
    return accepted;
}

// Runs work on a thread with an event loop of its own.
class WorkerThread
{
public:
    WorkerThread()
    {
        context.moveToThread(&thread);
        thread.start();
    }
    ~WorkerThread()
    {
        thread.quit();
        thread.wait();
    }

    void run(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }

    QThread thread;
    QObject context;
};

} // namespace channeltest
