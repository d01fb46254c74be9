#pragma once

#include "communication/framelimit.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <google/protobuf/message.h>

#include <atomic>
#include <functional>

class QIODevice;

namespace tesk::communication {

// Sends and receives protobuf messages over a stream device, one message per
// frame: a 4-byte unsigned length in host byte order, then the payload.
// Received messages are parsed with the channel's message factory and queued
// until someone takes them.
//
// A channel belongs to the thread of its device: the slots and
// handleMessage() run there. Messages passed to a send take ownership of the
// message (it is deleted after writing, also on failure); a message taken
// from the channel belongs to the caller. Failures a waiting caller must see
// are thrown as tesk::Exception with code 0; the rest is logged in the
// category "common.communication".
class BaseChannel : public QObject
{
    Q_OBJECT

public:
    using Id = QString;
    // Returns a new, empty message owned by the caller.
    using MessageFactory = std::function<google::protobuf::Message*()>;

    // Frames announcing more payload bytes than this close the device.
    static constexpr quint32 maxFrameSize = maxFramePayloadSize;

    // Takes the device over (the channel becomes its parent).
    BaseChannel(QIODevice* device, const Id& id, MessageFactory factory);
    // Closes the device unless closeSocket() did, deletes it and every
    // message still queued.
    ~BaseChannel() override;

    Id getId() const { return m_id; }
    // The device; owned by the channel.
    QIODevice* getSocket() const { return m_device; }

    // Milliseconds since the epoch at which bytes last arrived, as the
    // channel manager records it; any thread.
    qint64 lastMessageArriveTime() const;
    // Stores the current time; any thread.
    void updateMessageArriveTime();

    // Throws "Channel is disconnected" when the channel is not connected.
    void checkIfConnected() const;
    // Writes one frame and deletes the message; the payload length, or -1
    // when the device failed. Channel's thread.
    int sendInternal(google::protobuf::Message* message);
    // Closes the device; does nothing unless called on the channel's thread.
    void closeSocket();
    // Waits up to timeout ms (negative: without limit) for a message and
    // returns the oldest queued one, or null; the caller owns it. On the
    // channel's thread the wait itself drives reception. Throws when the
    // channel is disconnected.
    google::protobuf::Message* waitForRead(int timeout);

    // Closes the connection in the way of the kind; does nothing here.
    virtual void disconnect();
    virtual void waitForDisconnect(int timeout);
    // Sends the message and waits until nothing is left to write; timeout
    // bounds each wait step. Returns true; throws when the channel is or
    // becomes disconnected.
    virtual bool waitForSend(google::protobuf::Message* message, int timeout);
    // The oldest queued message (the caller owns it), or null.
    virtual google::protobuf::Message* takeMessage();

Q_SIGNALS:
    void disconnected_signal();
    void messageReceived_signal();
    void finishedReading_signal();
    // Asks the channel's thread to send the message (ownership passes).
    void send_signal(google::protobuf::Message* message);

public Q_SLOTS:
    // Logs and writes one frame; the message must not be null and is deleted.
    virtual void send_slot(google::protobuf::Message* message);
    // Reads every complete frame the device holds.
    virtual void read_slot();

protected:
    // Queues a received message (taking it over) and announces it.
    virtual void handleMessage(google::protobuf::Message* message);
    virtual bool isInConnectedState() const;
    virtual qint64 getFileDescriptor() const;
    // Wait for readiness of the descriptor, then process the calling
    // thread's pending events once.
    virtual void waitForReadInternal(int timeout);
    virtual void waitForWriteInternal(int timeout);
    // Bytes the device still has to write.
    virtual qint64 bytesToWrite() const;
    // Writes what the device buffered as far as it takes it now, without
    // waiting; channel's thread. Nothing here.
    virtual void flushOutput();
    // Number of queued messages, for logging.
    virtual int queuedMessageCount() const;

private:
    void resetFrame();

    QIODevice* m_device;
    const Id m_id;
    const MessageFactory m_factory;
    QList<google::protobuf::Message*> m_received;
    QByteArray m_readBuffer;
    quint32 m_incomingFrameSize = 0;
    // A length of 0 announces an empty message, so the size alone cannot
    // tell whether a length has been read.
    bool m_frameSizeRead = false;
    std::atomic<qint64> m_lastArrival;
    bool m_socketOpen = true;
};

} // namespace tesk::communication
