#pragma once

#include "AgentMsg.pb.h"
#include "CoreMsg.pb.h"
#include "communication/basecommunicationmanager.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class QLocalServer;
class QTcpServer;

namespace tesk {
class ServiceRegistry;
}

namespace tesk::workflow {
class WorkflowManager;
}

namespace tesk::core {
class AgentPool;
class CoreConfigLoader;
} // namespace tesk::core

namespace tesk::core::communication {

class ResultContainer;
struct DataContainer;

// A new, empty agent message owned by the caller: the message factory of
// every agent channel.
google::protobuf::Message* createEmptyAgentMessage();

// The core's end of the agent protocol. Agents connect to the local socket
// (owner-only) and, when the configuration names a TCP address and port, to
// that address; a channel becomes an agent with its control hello, after
// which its status reports reach the agent pool and it receives heartbeats,
// update notices and tasks. Results of tasks reach the result containers of
// the workflow threads that sent them; internal events posted to the manager
// start the workflow whose internal trigger names them.
//
// A channel that has not said its control hello is read, but its statuses,
// results and events are refused; it is closed and deleted when it stays
// without a hello for the heartbeat time-out or closes first. Agents are not
// authenticated: the protocol carries nothing to do it with.
//
// Everything runs on the manager's own thread except sendTasks(),
// releaseResultContainer(), getDataChannel(), areExternalAgentsAllowed()
// and emitting update_signal(), which any thread may call. Locks: resultLock
// before a container's own, never the reverse.
class CoreCommunicationManager : public tesk::communication::BaseCommunicationManager
{
    Q_OBJECT

public:
    using Tasks = std::vector<std::unique_ptr<protocol::CoreMsg_Task>>;

    // Reads the socket path and the TCP endpoint; opens nothing. The
    // workflow manager and the agent pool are not owned.
    CoreCommunicationManager(const CoreConfigLoader* config, workflow::WorkflowManager* workflowManager,
                             AgentPool* agentPool);
    // Stop the thread first. Result containers belong to their callers.
    ~CoreCommunicationManager() override;

    // The registry (not owned) handed to result containers; before start().
    void setContext(ServiceRegistry* registry);

    // Listens on the servers that exist, TCP first; a failure is stored as
    // the thread's start failure (the local socket's wins). Manager's thread.
    void listen();
    void closeSockets();
    bool areExternalAgentsAllowed() const;

    // CoreMsg with alive.state set; the caller owns it.
    google::protobuf::Message* createHeartBeatMessage() override;

    // Sends the tasks (taskId is the task_id written into them) to the agent
    // in one message and returns the container their results arrive in; null,
    // with the tasks dropped, for an empty agent id, no tasks or an agent the
    // pool does not hold. dataId names the scan request that receives the
    // issues of the results; it may be empty. Any thread.
    virtual std::unique_ptr<ResultContainer> sendTasks(const QString& agentId, Tasks tasks,
                                                       const std::string& taskId, const QString& dataId);
    // Unregisters the container's task id and deletes the container; null
    // given, nothing happens. Any thread.
    virtual void releaseResultContainer(std::unique_ptr<ResultContainer>& container);

    // Asks the agent to open a data channel and waits up to the front-end
    // time-out for it. The channel returned lives on thread, without parent,
    // and is no longer read by the manager; null after the time-out. Any
    // thread but the manager's.
    std::unique_ptr<tesk::communication::BaseChannel> getDataChannel(QThread* thread, const QString& agentId);

    // Removes from the pool and disconnects every agent silent for at least
    // the heartbeat time-out. Manager's thread.
    void checkForStuckNodes();

Q_SIGNALS:
    void update_signal();
    void enginecrashed_signal(QString engineId);

public Q_SLOTS:
    void handleNewConnection_slot();
    void handleNewLocalConnection_slot();
    // The channel that sent disconnected_signal() leaves the pool; its
    // outstanding result containers are marked disconnected.
    void removeAgent_slot();
    // Sends every agent an update notice.
    void update_slot();

protected:
    void init() override;
    void deinit() override;
    void customEvent(QEvent* event) override;

    // Hands the status (taken over) of a registered agent to the pool.
    virtual void handleStatusMessage(tesk::communication::BaseChannel* channel, protocol::AgentMsg_Status* status);

private:
    // A channel the manager reads, registered or not yet.
    struct Reading
    {
        quint64 serial = 0;
        // currentTime() when it was accepted.
        qint64 acceptedAt = 0;
        bool saidHello = false;
    };

    void handleIncomingBaseChannel(tesk::communication::BaseChannel* channel);
    // Drains the channel's queued messages; serial tells a channel from a
    // later one at the same address.
    void incomingMessage(tesk::communication::BaseChannel* channel, quint64 serial);
    void handleHelloMessage(tesk::communication::BaseChannel* channel, const protocol::AgentMsg_Hello& hello);
    void handleDataHello(tesk::communication::BaseChannel* channel, const std::string& id);
    void handleResultMessage(tesk::communication::BaseChannel* channel,
                             std::unique_ptr<protocol::AgentMsg_TaskResult> result);
    void handleEventMessage(tesk::communication::BaseChannel* channel, std::unique_ptr<protocol::AgentMsg_Event> event);
    // Stops reading the channel; its disconnection no longer reaches us.
    void forget(tesk::communication::BaseChannel* channel);
    // Closes and deletes the channels silent since their acceptance for
    // longer than the heartbeat time-out without a control hello.
    void dropSilentNewcomers();
    void dropNewcomer(tesk::communication::BaseChannel* channel);

    std::unique_ptr<QTcpServer> tcpServer;
    std::unique_ptr<QLocalServer> localServer;
    const QString localSocketPath;
    workflow::WorkflowManager* const workflowManager;
    AgentPool* const agentPool;
    ServiceRegistry* registry = nullptr;
    std::mutex dataChannelLock;
    // The requests' containers live on the stacks of their getDataChannel().
    std::map<std::string, DataContainer*> dataChannels;
    std::shared_mutex resultLock;
    std::map<std::string, ResultContainer*> resultContainers;
    const bool externalAgentsAllowed;
    QHostAddress host;
    quint16 port = 0;

    // Manager's thread only.
    QHash<tesk::communication::BaseChannel*, Reading> reading;
    quint64 lastSerial = 0;
    QTimer helloTimer;
};

} // namespace tesk::core::communication
