#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "communication/basechannel.h"

#include <QtCore/QMap>
#include <QtCore/QTimer>

#include <memory>

namespace tesk::communication {

class UpdateTime;

// Keeps many long-lived channels open on its own thread: owns the registered
// channels, sends messages to them by id, sends each a heartbeat every
// getHeartBeatInterval() ms and disconnects a channel whose peer has been
// silent for longer than getHeartBeatTimeout() ms. A helper thread records
// when bytes last arrived on each channel.
//
// Every registered channel and its device belong to the manager's thread;
// addChannel() and the slots run there. sendMessageToTarget() may be called
// from any thread. Must not have a parent; stop the thread before deleting.
class BaseCommunicationManager : public EventLoopThread
{
    Q_OBJECT

public:
    BaseCommunicationManager();
    // Deletes the channels still registered and the updater.
    ~BaseCommunicationManager() override;

    // Registers a connected channel under its id and takes it over; returns
    // the id. Registering the same channel again changes nothing; a
    // different channel under a taken id replaces the older one, which is
    // deleted without a disconnect signal. Manager's thread.
    BaseChannel::Id addChannel(BaseChannel* channel);
    // Queues the message for the channel with that id; takes the message
    // over. Any thread.
    void sendMessageToTarget(const QString& target, google::protobuf::Message* message);

    // Heartbeat pass: disconnects every channel silent for longer than the
    // time-out and sends a heartbeat to every other one. Manager's thread.
    void checkAndSendHeartBeatMessage();

    // A new heartbeat message; the caller takes it over.
    virtual google::protobuf::Message* createHeartBeatMessage() = 0;
    virtual int getHeartBeatInterval() const;
    virtual double getHeartBeatTimeoutFactor() const;
    // Interval times factor, truncated: 120000 ms by default.
    virtual qint64 getHeartBeatTimeout() const;

Q_SIGNALS:
    void sendMessage_signal(BaseChannel::Id target, google::protobuf::Message* message);

public Q_SLOTS:
    void sendMessage_slot(BaseChannel::Id target, google::protobuf::Message* message);

protected:
    void init() override;
    void deinit() override;

    // The clock of the heartbeat pass: milliseconds since the epoch, the
    // scale of the channels' arrival times.
    virtual qint64 currentTime() const;

    // Forgets the channel that sent disconnected_signal() and schedules its
    // deletion.
    void clientDisconnected();
    // Lets the updater refresh the channel's arrival time whenever its
    // device has bytes.
    void connectSocketAndUpdateTime(BaseChannel* channel);
    // The registered channels by id. Manager's thread.
    const QMap<BaseChannel::Id, BaseChannel*>& registeredChannels() const { return m_channels; }

private:
    // Detaches the channel from the updater and from our disconnect handler.
    void release(BaseChannel* channel);
    // Deletes every registered channel at once and empties the table.
    void deleteAllChannels();

    QMap<BaseChannel::Id, BaseChannel*> m_channels;
    QTimer m_heartbeatTimer;
    std::unique_ptr<UpdateTime> m_updater;
};

} // namespace tesk::communication
