/*
 * Runs the core's side of the agent connections: it accepts TCP and local sockets, reads their
 * messages and routes them to the agent pool, to result containers or to a thread that asked for a
 * data channel. An accepted channel is a newcomer in reading until its hello: a control hello
 * registers it, a data hello hands it to the requesting thread, and a silent one is dropped by a
 * timer. sendTasks() files a container by task id so that results find their way back. resultLock
 * and dataChannelLock guard the maps shared with other threads; reading has no lock and must stay
 * on the manager's thread.
 */
#include "core/agents/corecommunicationmanager.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/teskevent.h"
#include "communication/frontendtimeout.h"
#include "communication/localchannel.h"
#include "communication/tcpchannel.h"
#include "core/agents/agentpool.h"
#include "core/agents/agentresultcontainer.h"
#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <chrono>
#include <condition_variable>

// Ends the reading of the current channel: the rest of its messages belong to
// another thread now, or to nobody.
class SkipProcessingException : public tesk::Exception
{
public:
    SkipProcessingException()
        : Exception(QString(), 0)
    {
    }
};

namespace tesk::core::communication {

using Log::createLogParameter;
using protocol::AgentMsg;
using protocol::AgentMsg_Event;
using protocol::AgentMsg_TaskResult;
using protocol::CoreMsg;
using tesk::communication::BaseChannel;

// One pending data-channel request.
struct DataContainer
{
    // Used together with dataChannelLock, which also guards the channel pointer below. The
    // container itself lives on the stack of getDataChannel().
    std::condition_variable condition;
    // The thread that is to own the channel.
    QThread* thread = nullptr;
    // Null until the agent's data hello arrives.
    BaseChannel* channel = nullptr;
};

namespace {

// Wall-clock milliseconds for log entries and update messages; the timeouts here are measured with
// currentTime() instead.
qint64 agentNow()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString textOf(const google::protobuf::Message& message)
{
    return QString::fromStdString(message.DebugString());
}

} // namespace

// The factory given to each accepted channel. The static_cast in incomingMessage() relies on it
// making nothing but AgentMsg objects.
google::protobuf::Message* createEmptyAgentMessage()
{
    return new AgentMsg;
}

CoreCommunicationManager::CoreCommunicationManager(const CoreConfigLoader* config,
                                                   workflow::WorkflowManager* workflowManager, AgentPool* agentPool)
    : localSocketPath(config->localSocketPath())
    , workflowManager(workflowManager)
    , agentPool(agentPool)
    , externalAgentsAllowed(config->hasTcpAddress())
{
    // Host and port are read only with a configured TCP address; otherwise init() creates no TCP
    // server and agents can connect over the local socket alone.
    if (externalAgentsAllowed) {
        host = config->host();
        port = static_cast<quint16>(config->port());
    }
    setObjectName(QStringLiteral("CoreCommunicationManager"));
    // A QTimer can be started and stopped only on the thread it lives on, so it moves to the
    // manager's own thread, where init() and deinit() use it.
    helloTimer.moveToThread(this);
    // Queued, so that update_slot() runs from the manager's event loop whichever thread emits the
    // signal.
    connect(this, &CoreCommunicationManager::update_signal, this, &CoreCommunicationManager::update_slot,
            Qt::QueuedConnection);
}

CoreCommunicationManager::~CoreCommunicationManager() = default;

// A container keeps the registry it was created with, so this has to be set before sendTasks() is
// used; a later change does not reach containers already handed out.
void CoreCommunicationManager::setContext(ServiceRegistry* services)
{
    registry = services;
}

void CoreCommunicationManager::init()
{
    BaseCommunicationManager::init();
    // Newcomers are checked once per heartbeat interval, so a silent one may outlive the timeout
    // by up to about one interval.
    helloTimer.setInterval(getHeartBeatInterval());
    connect(&helloTimer, &QTimer::timeout, this, &CoreCommunicationManager::dropSilentNewcomers);
    helloTimer.start();
    TESK_LOG(Log::INFO, 29, networkLogCategory(), QStringLiteral("Start server for accessing agents"));
    if (externalAgentsAllowed) {
        TESK_LOG(Log::INFO, 30, networkLogCategory(), QStringLiteral("Start TCP server"),
                 createLogParameter(QStringLiteral("host"), host.toString()),
                 createLogParameter(QStringLiteral("port"), port));
        tcpServer = std::make_unique<QTcpServer>();
        // No application-wide proxy may stand between agents and the core.
        tcpServer->setProxy(QNetworkProxy::NoProxy);
        connect(tcpServer.get(), &QTcpServer::newConnection, this, &CoreCommunicationManager::handleNewConnection_slot);
    }
    // A socket file left behind by a process that did not end cleanly would make listen() fail on
    // Unix.
    QLocalServer::removeServer(localSocketPath);
    TESK_LOG(Log::INFO, 31, networkLogCategory(), QStringLiteral("Start local socket server"),
             createLogParameter(QStringLiteral("localSocketPath"), localSocketPath));
    localServer = std::make_unique<QLocalServer>();
    // Limits access to the user the core runs as. The option takes effect when the server starts
    // to listen, so it is set before listen().
    localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(localServer.get(), &QLocalServer::newConnection, this,
            &CoreCommunicationManager::handleNewLocalConnection_slot);
    listen();
}

// Skips servers that do not exist or already listen, so it can be called again after
// closeSockets() to resume accepting.
void CoreCommunicationManager::listen()
{
    if (tcpServer && !tcpServer->isListening() && !tcpServer->listen(host, port)) {
        TESK_LOG(Log::WARNING, 978, networkLogCategory(), QStringLiteral("Error listening on remote socket"));
        raiseException(new Exception(
            QStringLiteral("Can't bind the server to the specified address and port; address='%1', port='%2'")
                .arg(host.toString())
                .arg(port),
            0));
    }
    if (localServer && !localServer->isListening() && !localServer->listen(localSocketPath)) {
        TESK_LOG(Log::WARNING, 979, networkLogCategory(), QStringLiteral("Error listening on local socket"));
        raiseException(
            new Exception(QStringLiteral("Can't bind the server to the specified path; path='%1', errorString='%2'")
                              .arg(localSocketPath, localServer->errorString()),
                          0));
    }
}

// Stops accepting only: the server objects stay for a later listen(), and connections already
// accepted are not closed by it.
void CoreCommunicationManager::closeSockets()
{
    if (tcpServer)
        tcpServer->close();
    if (localServer)
        localServer->close();
}

bool CoreCommunicationManager::areExternalAgentsAllowed() const
{
    return externalAgentsAllowed;
}

google::protobuf::Message* CoreCommunicationManager::createHeartBeatMessage()
{
    auto* message = new CoreMsg;
    message->mutable_alive()->set_state(true);
    return message;
}

// Takes everything down in order: the timer, the newcomers, the registered channels, the servers,
// and last the waiting callers.
void CoreCommunicationManager::deinit()
{
    helloTimer.stop();
    // The base deletes the registered channels below: a stop is no agent
    // leaving the pool, so their disconnects must not reach us.
    for (BaseChannel* const channel : registeredChannels())
        QObject::disconnect(channel, nullptr, this, nullptr);
    // Collected before the map is cleared. Only newcomers are deleted here, because the base
    // deletes the channels that said hello and they would otherwise be deleted twice.
    QList<BaseChannel*> newcomers;
    for (auto it = reading.cbegin(); it != reading.cend(); ++it) {
        if (!it.value().saidHello)
            newcomers.append(it.key());
    }
    reading.clear();
    for (BaseChannel* const channel : std::as_const(newcomers)) {
        QObject::disconnect(channel, nullptr, this, nullptr);
        delete channel;
    }
    BaseCommunicationManager::deinit();
    closeSockets();
    // Deleted on the thread whose event loop served them.
    tcpServer.reset();
    // The servers go after the channels, because a socket taken from a server starts out as the
    // server's child and would be deleted along with it.
    localServer.reset();
    // Ends each current wait, so getResult() returns null at once if nothing is queued. The
    // containers still belong to their callers, who release them as usual.
    std::unique_lock locker(resultLock);
    for (const auto& entry : resultContainers)
        entry.second->wakeAll();
}

void CoreCommunicationManager::handleNewConnection_slot()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (tcpServer->hasPendingConnections()) {
        QTcpSocket* const socket = tcpServer->nextPendingConnection();
        TESK_LOG(Log::DEBUG, 32, networkLogCategory(), QStringLiteral("Accepting agent"),
                 createLogParameter(QStringLiteral("agentAddress"), socket->peerAddress().toString()),
                 createLogParameter(QStringLiteral("agentPort"), socket->peerPort()));
        handleIncomingBaseChannel(new tesk::communication::TcpChannel(socket, createEmptyAgentMessage));
    }
}

void CoreCommunicationManager::handleNewLocalConnection_slot()
{
    while (localServer->hasPendingConnections()) {
        QLocalSocket* const socket = localServer->nextPendingConnection();
        TESK_LOG(Log::DEBUG, 33, networkLogCategory(), QStringLiteral("Accepting agent on local socket"),
                 createLogParameter(QStringLiteral("socket"), localServer->fullServerName()),
                 createLogParameter(QStringLiteral("socketDescriptor"), socket->socketDescriptor()));
        handleIncomingBaseChannel(new tesk::communication::LocalChannel(socket, createEmptyAgentMessage));
    }
}

void CoreCommunicationManager::handleIncomingBaseChannel(BaseChannel* channel)
{
    // The manager answers for the channel until its control hello hands it
    // to the registered channels.
    const quint64 serial = ++lastSerial;
    // The map is keyed by address, and a later channel may be allocated where a deleted one was.
    // The serial lets incomingMessage() tell a signal queued for the old channel from one for the
    // new.
    reading.insert(channel, Reading{serial, currentTime(), false});
    connect(
        channel, &BaseChannel::messageReceived_signal, this, [this, channel, serial] { incomingMessage(channel, serial); },
        Qt::QueuedConnection);
    // Keeps no dangling key in the map when a channel is deleted elsewhere.
    connect(channel, &QObject::destroyed, this, [this, channel] { reading.remove(channel); });
    // Serves newcomers only; once a channel has said its control hello, removeAgent_slot() handles
    // the disconnect.
    connect(channel, &BaseChannel::disconnected_signal, this, [this, channel] {
        if (reading.contains(channel) && !reading.value(channel).saidHello) {
            TESK_LOG(Log::DEBUG, 9105, networkLogCategory(), QStringLiteral("Channel closed before its control hello"),
                     createLogParameter(QStringLiteral("id"), channel->getId()));
            dropNewcomer(channel);
        }
    });
}

// Drains the channel in one call, so calls queued for messages already taken find nothing and
// return. Within a message the order is hello, status, result, event, so that a first message can
// register its agent and report the status together.
void CoreCommunicationManager::incomingMessage(BaseChannel* channel, quint64 serial)
{
    // The channel may be gone, or handed over, since the signal was queued.
    const auto found = reading.constFind(channel);
    // Looked up by pointer value alone; the channel must not be dereferenced before this test has
    // passed.
    if (found == reading.cend() || found.value().serial != serial) {
        TESK_LOG(Log::DEBUG, 1214, networkLogCategory(), QStringLiteral("The sender was already cleared"));
        return;
    }
    TESK_LOG(Log::DUMP, 70, networkLogCategory(), QStringLiteral("Agent message received"),
             createLogParameter(QStringLiteral("id"), channel->getId()));
    try {
        while (google::protobuf::Message* const taken = channel->takeMessage()) {
            // Frees the message at the end of each pass, also when a handler leaves by exception.
            // The parts released below are owned by their handlers from then on.
            const std::unique_ptr<google::protobuf::Message> owned(taken);
            auto* const message = static_cast<AgentMsg*>(taken);
            if (message->has_hello())
                handleHelloMessage(channel, message->hello());
            if (message->has_status())
                handleStatusMessage(channel, message->release_status());
            // A hello in this very message may have registered the channel.
            const bool saidHello = reading.value(channel).saidHello;
            if (message->has_result()) {
                TESK_LOG(Log::DEBUG, 4466, networkLogCategory(),
                         QStringLiteral("[Core] Result received. Sender: Node, Receiver: Core"),
                         createLogParameter(QStringLiteral("task_id"), message->result().task_id()),
                         createLogParameter(QStringLiteral("message"), textOf(*message)),
                         createLogParameter(QStringLiteral("time"), agentNow()));
                std::unique_ptr<AgentMsg_TaskResult> result(message->release_result());
                if (saidHello) {
                    handleResultMessage(channel, std::move(result));
                } else {
                    TESK_LOG(Log::DEBUG, 9101, networkLogCategory(),
                             QStringLiteral("Dropped a result from a channel without a control hello"),
                             createLogParameter(QStringLiteral("id"), channel->getId()),
                             createLogParameter(QStringLiteral("task_id"), result->task_id()));
                }
            }
            if (message->has_event()) {
                std::unique_ptr<AgentMsg_Event> event(message->release_event());
                if (saidHello) {
                    handleEventMessage(channel, std::move(event));
                } else {
                    TESK_LOG(Log::DEBUG, 9102, networkLogCategory(),
                             QStringLiteral("Dropped an event from a channel without a control hello"),
                             createLogParameter(QStringLiteral("id"), channel->getId()));
                }
            }
        }
    } catch (const SkipProcessingException&) {
    }
}

// A control hello makes the channel a registered agent and a data hello hands it over or refuses
// it. A hello with neither changes nothing.
void CoreCommunicationManager::handleHelloMessage(BaseChannel* channel, const protocol::AgentMsg_Hello& hello)
{
    if (hello.has_control()) {
        // Set before registering, so that from here on a disconnect no longer drops the channel as
        // a newcomer.
        reading[channel].saidHello = true;
        addChannel(channel);
        TESK_LOG(Log::INFO, 669, networkLogCategory(), QStringLiteral("Agent connected"),
                 createLogParameter(QStringLiteral("channel"), channel->getId()));
        connect(channel, &BaseChannel::disconnected_signal, this, &CoreCommunicationManager::removeAgent_slot);
    } else if (hello.has_data()) {
        handleDataHello(channel, hello.data().id());
    }
}

// Matches the channel to the request waiting in getDataChannel(). Both outcomes end in an
// exception, because the caller must not touch the channel again: it now belongs to another thread
// or is being closed.
void CoreCommunicationManager::handleDataHello(BaseChannel* channel, const std::string& id)
{
    std::unique_lock locker(dataChannelLock);
    const auto found = dataChannels.find(id);
    // A registered channel belongs to the registered ones and cannot be
    // handed over.
    if (found == dataChannels.end() || reading.value(channel).saidHello) {
        locker.unlock();
        TESK_LOG(Log::WARNING, 73, networkLogCategory(),
                 QStringLiteral("Agent opened data channel without request, refusing."),
                 createLogParameter(QStringLiteral("workflow"), id),
                 createLogParameter(QStringLiteral("agent"), channel->getId()));
        // A registered channel is only disconnected, as its deletion is up to the base; a newcomer
        // is also deleted.
        if (reading.value(channel).saidHello)
            channel->disconnect();
        else
            dropNewcomer(channel);
        throw SkipProcessingException();
    }
    TESK_LOG(Log::DEBUG, 83, networkLogCategory(), QStringLiteral("Data channel opened"),
             createLogParameter(QStringLiteral("workflow"), id),
             createLogParameter(QStringLiteral("agent"), channel->getId()));
    // The connections are cut before the move, so that the manager no longer reacts to messages
    // meant for the new owner.
    forget(channel);
    // dataChannelLock is still held, so the requester cannot time out and destroy the container on
    // its stack while it is being filled.
    DataContainer* const container = found->second;
    // Qt lets an object be pushed to another thread only from the thread it lives on, so the move
    // happens here and not in the requesting thread.
    channel->moveToThread(container->thread);
    container->channel = channel;
    container->condition.notify_all();
    throw SkipProcessingException();
}

// Owns the status from the first line on, so a rejected one is freed on return. The pool knows an
// agent by its channel id, the same id that sendTasks() takes.
void CoreCommunicationManager::handleStatusMessage(BaseChannel* channel, protocol::AgentMsg_Status* status)
{
    std::unique_ptr<protocol::AgentMsg_Status> owned(status);
    const QString id = channel->getId();
    if (!registeredChannels().contains(id)) {
        TESK_LOG(Log::DEBUG, 2182, networkLogCategory(),
                 QStringLiteral("Agent sent Status, but channel is not yet registered"),
                 createLogParameter(QStringLiteral("id"), id));
        return;
    }
    agentPool->updateStatus(id, owned.release());
}

void CoreCommunicationManager::handleEventMessage(BaseChannel*, std::unique_ptr<AgentMsg_Event> event)
{
    if (event->has_engine_crashed()) {
        const QString engineId = QString::fromStdString(event->engine_crashed().engine_id());
        TESK_LOG(Log::DEBUG, 1707, networkLogCategory(), QStringLiteral("Engine crashed report received from Agent"),
                 createLogParameter(QStringLiteral("engineID"), engineId));
        Q_EMIT enginecrashed_signal(engineId);
    } else if (event->has_engine_timedout()) {
        const QString engineId = QString::fromStdString(event->engine_timedout().engine_id());
        TESK_LOG(Log::DEBUG, 3533, networkLogCategory(), QStringLiteral("Engine timed out report received from Agent"),
                 createLogParameter(QStringLiteral("engineID"), engineId));
        // A timeout is announced with the same signal as a crash, so receivers cannot tell the two
        // apart.
        Q_EMIT enginecrashed_signal(engineId);
    }
}

// Marks the containers waiting for this agent and takes it out of the pool. It finds the channel
// through sender(), so it works only as a slot called by a channel's signal.
void CoreCommunicationManager::removeAgent_slot()
{
    auto* const channel = qobject_cast<BaseChannel*>(sender());
    if (!channel)
        return;
    const QString id = channel->getId();
    // Shared access is enough, since the map is not changed and the flag is atomic, yet it keeps
    // releaseResultContainer() from deleting an entry meanwhile.
    std::shared_lock locker(resultLock);
    bool marked = false;
    for (const auto& entry : resultContainers) {
        if (entry.second->getAgentId() == id) {
            // This does not wake the caller, which can see the flag once its current wait in
            // getResult() ends, after 1000 ms at the latest.
            entry.second->setDisconnected(true);
            marked = true;
        }
    }
    if (marked) {
        TESK_LOG(Log::DEBUG, 467, networkLogCategory(), QStringLiteral("Agent disconnected while waiting result"),
                 createLogParameter(QStringLiteral("id"), id));
    }
    TESK_LOG(Log::INFO, 71, networkLogCategory(), QStringLiteral("Removing agent"),
             createLogParameter(QStringLiteral("channel"), id));
    agentPool->removeAgent(id);
}

void CoreCommunicationManager::checkForStuckNodes()
{
    const qint64 now = currentTime();
    // A copy of the map, so channels that leave the registered ones during the loop do not disturb
    // the iteration.
    const QMap<BaseChannel::Id, BaseChannel*> snapshot = registeredChannels();
    for (BaseChannel* const channel : snapshot) {
        if (now - channel->lastMessageArriveTime() >= getHeartBeatTimeout()) {
            // Taken out of the pool before the channel closes, so that no new work is given to an
            // agent that has gone quiet.
            agentPool->removeAgent(channel->getId());
            channel->disconnect();
        }
    }
}

void CoreCommunicationManager::update_slot()
{
    const QMap<BaseChannel::Id, BaseChannel*> snapshot = registeredChannels();
    for (BaseChannel* const channel : snapshot) {
        // Each channel gets a message of its own, as the pointer is given away with the send.
        auto* message = new CoreMsg;
        message->mutable_update()->set_timestamp(static_cast<quint64>(agentNow()));
        channel->send_slot(message);
    }
}

void CoreCommunicationManager::customEvent(QEvent* event)
{
    // Once the thread has been asked to stop, events still in the queue start no more workflows.
    if (isInterruptionRequested() || !event)
        return;
    // Other custom events give null here and are ignored.
    auto* const internal = dynamic_cast<TESKEvent*>(event);
    if (!internal)
        return;
    TESK_LOG(Log::DEBUG, 292, networkLogCategory(), QStringLiteral("Internal event"),
             createLogParameter(QStringLiteral("teskEvent->event"), internal->event));
    workflowManager->startWorkflow(*internal);
}

// Ends the manager's interest in a channel without closing or deleting it. The lambdas connected
// with this as their context are cut as well.
void CoreCommunicationManager::forget(BaseChannel* channel)
{
    reading.remove(channel);
    QObject::disconnect(channel, nullptr, this, nullptr);
}

void CoreCommunicationManager::dropNewcomer(BaseChannel* channel)
{
    // Comes first, so that the disconnect below does not run the newcomer's handler and drop the
    // channel a second time.
    forget(channel);
    channel->disconnect();
    // Deferred, because the channel may be the one whose signal or message is being handled
    // further up the call stack.
    channel->deleteLater();
}

void CoreCommunicationManager::dropSilentNewcomers()
{
    const qint64 now = currentTime();
    // Gathered first, because dropNewcomer() removes entries from the map being walked.
    QList<BaseChannel*> silent;
    for (auto it = reading.cbegin(); it != reading.cend(); ++it) {
        // The limit itself is still in time: with a timeout of 5000 ms a newcomer accepted 5000 ms
        // ago stays and one of 5001 ms goes.
        if (!it.value().saidHello && now - it.value().acceptedAt > getHeartBeatTimeout())
            silent.append(it.key());
    }
    for (BaseChannel* const channel : std::as_const(silent)) {
        TESK_LOG(Log::WARNING, 9104, networkLogCategory(),
                 QStringLiteral("Closing a channel that sent no control hello in time"),
                 createLogParameter(QStringLiteral("id"), channel->getId()));
        dropNewcomer(channel);
    }
}

// Sends the tasks as one message and returns the container that collects their results, or null,
// with nothing sent, for an empty agent id, no tasks or an agent not in the pool. Hand the
// container back through releaseResultContainer(), because the map keeps a plain pointer to it.
std::unique_ptr<ResultContainer> CoreCommunicationManager::sendTasks(const QString& agentId, Tasks tasks,
                                                                     const std::string& taskId, const QString& dataId)
{
    if (agentId.isEmpty() || tasks.empty() || !agentPool->isAgentAvailable(agentId))
        return nullptr;
    auto container = std::make_unique<ResultContainer>(registry, dataId);
    container->agentId = agentId;
    container->taskId = taskId;
    {
        // Registered before the message leaves, so no result can miss it.
        std::unique_lock locker(resultLock);
        // A second batch under the same task id would replace this entry, so ids must be unique
        // among the batches in progress.
        resultContainers[taskId] = container.get();
    }
    auto message = std::make_unique<CoreMsg>();
    // The message takes over each task, and the caller's pointers are null afterwards.
    for (std::unique_ptr<protocol::CoreMsg_Task>& task : tasks)
        message->mutable_task()->AddAllocated(task.release());
    TESK_LOG(Log::DEBUG, 4467, networkLogCategory(),
             QStringLiteral("[Core] Start sending task. Sender: Core, Receiver: Node"),
             createLogParameter(QStringLiteral("taskId"), taskId),
             createLogParameter(QStringLiteral("message_content"), textOf(*message)),
             createLogParameter(QStringLiteral("time"), agentNow()));
    sendMessageToTarget(agentId, message.release());
    return container;
}

void CoreCommunicationManager::releaseResultContainer(std::unique_ptr<ResultContainer>& container)
{
    if (!container)
        return;
    // Exclusive, so it waits until no result is being appended. After the erase a late result
    // finds no entry and is dropped, and only then is the container deleted.
    std::unique_lock locker(resultLock);
    resultContainers.erase(container->taskId);
    container.reset();
}

void CoreCommunicationManager::handleResultMessage(BaseChannel* channel, std::unique_ptr<AgentMsg_TaskResult> result)
{
    // Held until the result has been appended, which keeps the container alive; shared, as the map
    // is only read.
    std::shared_lock locker(resultLock);
    const auto found = resultContainers.find(result->task_id());
    if (found == resultContainers.end()) {
        TESK_LOG(Log::DEBUG, 116, networkLogCategory(), QStringLiteral("Result received but the request timed out"),
                 createLogParameter(QStringLiteral("task_id"), result->task_id()));
        return;
    }
    ResultContainer* const container = found->second;
    // Only the agent the task went to may answer it.
    if (container->getAgentId() != channel->getId()) {
        TESK_LOG(Log::DEBUG, 9103, networkLogCategory(),
                 QStringLiteral("Dropped a result from a channel the task was not sent to"),
                 createLogParameter(QStringLiteral("id"), channel->getId()),
                 createLogParameter(QStringLiteral("task_id"), result->task_id()),
                 createLogParameter(QStringLiteral("agent"), container->getAgentId()));
        return;
    }
    TESK_LOG(Log::DUMP, 84, networkLogCategory(), QStringLiteral("Result received"),
             createLogParameter(QStringLiteral("result->DebugString()"), textOf(*result)));
    container->append(std::move(result));
}

// Asks the agent to open a second connection and blocks until it arrives or the frontend timeout
// passes, returning null in the latter case. It must not run on the manager's thread, which has to
// process the hello meanwhile.
std::unique_ptr<BaseChannel> CoreCommunicationManager::getDataChannel(QThread* thread, const QString& agentId)
{
    // The id is the thread's address in hex, padded to 16 digits: 0x7f10 becomes
    // "0000000000007f10". A thread can therefore have only one request pending at a time.
    const std::string id =
        QByteArray::number(reinterpret_cast<quintptr>(thread), 16).rightJustified(16, '0').toStdString();
    DataContainer container;
    container.thread = thread;
    {
        std::lock_guard locker(dataChannelLock);
        // Filed before the request leaves, since an answer without an entry is refused.
        dataChannels[id] = &container;
    }
    auto message = std::make_unique<CoreMsg>();
    protocol::CoreMsg_Task* const task = message->add_task();
    task->set_task_id(std::string());
    // The agent's data hello is matched by this id, not by the task id, which stays empty.
    task->mutable_open_data_channel()->set_workflow(id);
    sendMessageToTarget(agentId, message.release());

    std::unique_lock locker(dataChannelLock);
    // The condition is tested before the first wait, so a channel that arrived before the lock was
    // taken is not missed.
    container.condition.wait_for(locker, std::chrono::milliseconds(tesk::communication::getFrontendTimeout()),
                                 [&] { return container.channel != nullptr; });
    // The entry points to this stack frame and must be gone before the return. The lock is held
    // from the end of the wait, so no channel can arrive in between unnoticed; a later one is
    // refused.
    const auto found = dataChannels.find(id);
    if (found != dataChannels.end() && found->second == &container)
        dataChannels.erase(found);
    // The caller becomes the owner of the channel, which already lives on the requested thread.
    return std::unique_ptr<BaseChannel>(container.channel);
}

} // namespace tesk::core::communication
