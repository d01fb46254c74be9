#include "communication/basecommunicationmanager.h"

#include "common/foundation/log/logger.h"
#include "communication/logcategory.h"

#include <QtCore/QDateTime>
#include <QtCore/QIODevice>
#include <QtCore/QReadWriteLock>
#include <QtNetwork/QAbstractSocket>

#include <utility>

namespace tesk::communication {

using google::protobuf::Message;
using Log::createLogParameter;

// Refreshes a channel's arrival time whenever its device reports bytes, on a
// thread of its own so that a busy manager thread cannot make a live peer
// look silent. The channels are not owned here.
class UpdateTime : public EventLoopThread
{
    Q_OBJECT

public Q_SLOTS:
    // Updater's thread: the signal's sender is the device.
    void update_slot();
    // Any thread.
    void addSocketChannelMap(QIODevice* socket, BaseChannel* channel);
    void removeSocketChannelMap(QIODevice* socket);

private:
    QReadWriteLock m_lock;
    QMap<const QObject*, BaseChannel*> m_sockets;
};

void UpdateTime::update_slot()
{
    QReadLocker locker(&m_lock);
    // Held while refreshing: the manager removes an entry under the write
    // side before the channel can be deleted.
    const auto it = m_sockets.constFind(sender());
    if (it != m_sockets.cend())
        it.value()->updateMessageArriveTime();
}

void UpdateTime::addSocketChannelMap(QIODevice* socket, BaseChannel* channel)
{
    QWriteLocker locker(&m_lock);
    m_sockets.insert(socket, channel);
}

void UpdateTime::removeSocketChannelMap(QIODevice* socket)
{
    QWriteLocker locker(&m_lock);
    m_sockets.remove(socket);
}

BaseCommunicationManager::BaseCommunicationManager()
    : m_updater(std::make_unique<UpdateTime>())
{
    qRegisterMetaType<BaseChannel::Id>("BaseChannel::Id");
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    m_heartbeatTimer.moveToThread(this);
    // Connected before the thread runs, so that a message queued early is
    // still delivered (or reported and freed) once it does.
    connect(this, &BaseCommunicationManager::sendMessage_signal, this, &BaseCommunicationManager::sendMessage_slot,
            Qt::QueuedConnection);
}

BaseCommunicationManager::~BaseCommunicationManager()
{
    deleteAllChannels();
    m_updater->waitForeverForQuit();
}

BaseChannel::Id BaseCommunicationManager::addChannel(BaseChannel* channel)
{
    const BaseChannel::Id id = channel->getId();
    BaseChannel* const previous = m_channels.value(id);
    if (previous == channel)
        return id;
    if (previous) {
        release(previous);
        QObject::disconnect(previous, nullptr, nullptr, nullptr);
        previous->deleteLater();
    }
    m_channels.insert(id, channel);
    connect(channel, &BaseChannel::disconnected_signal, this, &BaseCommunicationManager::clientDisconnected);
    TESK_LOG(Log::DEBUG, 23, logCategory(), QStringLiteral("Add channel"), createLogParameter(QStringLiteral("id"), id));
    connectSocketAndUpdateTime(channel);
    return id;
}

void BaseCommunicationManager::sendMessageToTarget(const QString& target, Message* message)
{
    TESK_LOG(Log::DEBUG, 24, logCategory(), QStringLiteral("Add message to send queue"),
             createLogParameter(QStringLiteral("target"), target));
    Q_EMIT sendMessage_signal(target, message);
}

void BaseCommunicationManager::sendMessage_slot(BaseChannel::Id target, Message* message)
{
    TESK_LOG(Log::DEBUG, 25, logCategory(), QStringLiteral("Send message"),
             createLogParameter(QStringLiteral("target"), target));
    BaseChannel* const channel = m_channels.value(target);
    if (!channel) {
        TESK_LOG(Log::WARNING, 26, logCategory(), QStringLiteral("Trying to send message to disconnected channel"),
                 createLogParameter(QStringLiteral("target"), target));
        delete message;
        return;
    }
    channel->send_slot(message);
}

void BaseCommunicationManager::checkAndSendHeartBeatMessage()
{
    const qint64 now = currentTime();
    const qint64 limit = getHeartBeatTimeout();
    // A disconnection below removes the channel from the table at once.
    const QMap<BaseChannel::Id, BaseChannel*> snapshot = m_channels;
    for (BaseChannel* const channel : snapshot) {
        if (now - channel->lastMessageArriveTime() > limit) {
            TESK_LOG(Log::WARNING, 28, logCategory(), QStringLiteral("Timeout in channel, disconnecting"),
                     createLogParameter(QStringLiteral("id"), channel->getId()));
            channel->disconnect();
        } else {
            channel->send_slot(createHeartBeatMessage());
        }
    }
}

int BaseCommunicationManager::getHeartBeatInterval() const
{
    return 30000;
}

double BaseCommunicationManager::getHeartBeatTimeoutFactor() const
{
    return 4.0;
}

qint64 BaseCommunicationManager::getHeartBeatTimeout() const
{
    return static_cast<qint64>(getHeartBeatInterval() * getHeartBeatTimeoutFactor());
}

void BaseCommunicationManager::init()
{
    m_heartbeatTimer.setInterval(getHeartBeatInterval());
    m_heartbeatTimer.start();
    m_updater->start();
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &BaseCommunicationManager::checkAndSendHeartBeatMessage);
}

void BaseCommunicationManager::deinit()
{
    m_heartbeatTimer.stop();
    deleteAllChannels();
    m_updater->waitForQuit();
}

qint64 BaseCommunicationManager::currentTime() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

void BaseCommunicationManager::clientDisconnected()
{
    auto* const channel = qobject_cast<BaseChannel*>(sender());
    if (!channel)
        return;
    const BaseChannel::Id id = channel->getId();
    TESK_LOG(Log::DEBUG, 27, logCategory(), QStringLiteral("Client disconnected"),
             createLogParameter(QStringLiteral("id"), id));
    release(channel);
    // A newer channel may have taken the id over meanwhile: leave its entry.
    const auto it = m_channels.find(id);
    if (it != m_channels.end() && it.value() == channel)
        m_channels.erase(it);
    channel->deleteLater();
}

void BaseCommunicationManager::connectSocketAndUpdateTime(BaseChannel* channel)
{
    m_updater->addSocketChannelMap(channel->getSocket(), channel);
    connect(channel->getSocket(), &QIODevice::readyRead, m_updater.get(), &UpdateTime::update_slot);
}

void BaseCommunicationManager::release(BaseChannel* channel)
{
    m_updater->removeSocketChannelMap(channel->getSocket());
    QObject::disconnect(channel->getSocket(), nullptr, m_updater.get(), nullptr);
    // Only our own connection: a subclass's handler of the same disconnect
    // must still run.
    QObject::disconnect(channel, &BaseChannel::disconnected_signal, this, &BaseCommunicationManager::clientDisconnected);
}

void BaseCommunicationManager::deleteAllChannels()
{
    const QMap<BaseChannel::Id, BaseChannel*> channels = std::exchange(m_channels, {});
    for (BaseChannel* const channel : channels) {
        release(channel);
        delete channel;
    }
}

} // namespace tesk::communication

#include "basecommunicationmanager.moc"
