#pragma once

#include "communication/basechannel.h"

#include <QtCore/QReadWriteLock>

#include <atomic>

class QLocalSocket;

namespace tesk::communication {

// A channel over a Unix-domain stream socket. Its id is the socket's full
// server name, ':' and the descriptor (": and the descriptor" for a socket
// adopted from a bare descriptor). Unlike the other kinds, takeMessage() may
// be called from any thread while the channel's thread appends; a waitFor...
// call from another thread relies on the channel's thread running its event
// loop.
//
// messageReceived_signal() is emitted while the queue is locked: connect
// receivers that take messages with a queued connection.
class LocalChannel : public BaseChannel
{
    Q_OBJECT

public:
    // Takes the connected socket over; call on the socket's thread.
    LocalChannel(QLocalSocket* socket, MessageFactory factory);
    // Never emits disconnected_signal().
    ~LocalChannel() override;

    // Drops pending output and closes the socket at once; stops reading.
    void disconnect() override;
    // Returns at once when the socket is already unconnected.
    void waitForDisconnect(int timeout) override;
    google::protobuf::Message* takeMessage() override;

public Q_SLOTS:
    void send_slot(google::protobuf::Message* message) override;
    void bytesWritten_slot(qint64 bytes);

protected:
    void handleMessage(google::protobuf::Message* message) override;
    bool isInConnectedState() const override;
    qint64 getFileDescriptor() const override;
    // The socket's backlog as last seen on the channel's thread.
    qint64 bytesToWrite() const override;
    void flushOutput() override;
    int queuedMessageCount() const override;

private:
    QLocalSocket* socket() const;

    mutable QReadWriteLock m_queueLock;
    // Written on the channel's thread, read by waiters on any thread.
    std::atomic<int> m_pendingWrite{0};
};

} // namespace tesk::communication
