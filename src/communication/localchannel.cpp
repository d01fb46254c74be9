/*
 * Adapts a Unix-domain socket to BaseChannel and lets other threads use the message queue and the
 * write backlog. Queue calls take m_queueLock around the base implementation. The backlog is
 * copied into m_pendingWrite after each send, flush and bytesWritten signal, so bytesToWrite()
 * does not touch the socket.
 */
#include "communication/localchannel.h"

#include <QtNetwork/QLocalSocket>

namespace tesk::communication {

namespace {

QString localChannelId(const QLocalSocket* socket)
{
    return socket->fullServerName() % u':' % QString::number(socket->socketDescriptor());
}

} // namespace

LocalChannel::LocalChannel(QLocalSocket* socket, MessageFactory factory)
    : BaseChannel(socket, localChannelId(socket), std::move(factory))
{
    connect(socket, &QLocalSocket::disconnected, this, &BaseChannel::disconnected_signal);
    connect(socket, &QLocalSocket::bytesWritten, this, &LocalChannel::bytesWritten_slot);
}

LocalChannel::~LocalChannel()
{
    // The target is a signal of the base class, so the connection would otherwise still work while
    // the base destructor runs.
    QObject::disconnect(socket(), &QLocalSocket::disconnected, this, nullptr);
}

void LocalChannel::disconnect()
{
    // The null receiver cuts every readyRead connection, not only this channel's.
    QObject::disconnect(socket(), &QLocalSocket::readyRead, nullptr, nullptr);
    socket()->abort();
}

void LocalChannel::waitForDisconnect(int timeout)
{
    if (socket()->state() != QLocalSocket::UnconnectedState)
        socket()->waitForDisconnected(timeout);
}

google::protobuf::Message* LocalChannel::takeMessage()
{
    QWriteLocker locker(&m_queueLock);
    return BaseChannel::takeMessage();
}

void LocalChannel::send_slot(google::protobuf::Message* message)
{
    BaseChannel::send_slot(message);
    m_pendingWrite = static_cast<int>(socket()->bytesToWrite());
}

void LocalChannel::bytesWritten_slot(qint64)
{
    // Read afresh instead of subtracting the argument: with 300 bytes queued and 100 written, the
    // socket reports 200.
    m_pendingWrite = static_cast<int>(socket()->bytesToWrite());
}

void LocalChannel::handleMessage(google::protobuf::Message* message)
{
    // The lock is not recursive: a receiver called directly from here that takes a message would
    // wait for itself.
    QWriteLocker locker(&m_queueLock);
    BaseChannel::handleMessage(message);
}

bool LocalChannel::isInConnectedState() const
{
    return socket()->state() == QLocalSocket::ConnectedState;
}

qint64 LocalChannel::getFileDescriptor() const
{
    return socket()->socketDescriptor();
}

qint64 LocalChannel::bytesToWrite() const
{
    return m_pendingWrite;
}

void LocalChannel::flushOutput()
{
    socket()->flush();
    m_pendingWrite = static_cast<int>(socket()->bytesToWrite());
}

int LocalChannel::queuedMessageCount() const
{
    QReadLocker locker(&m_queueLock);
    return BaseChannel::queuedMessageCount();
}

QLocalSocket* LocalChannel::socket() const
{
    return static_cast<QLocalSocket*>(getSocket());
}

} // namespace tesk::communication
