#pragma once

#include "AgentMsg.pb.h"

#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core::communication {

class CoreCommunicationManager;

// Where the results of one batch of agent tasks meet the workflow thread that
// sent it. The manager's thread appends the results that come back under the
// task id; the caller takes them one by one with getResult() and gives the
// container back with CoreCommunicationManager::releaseResultContainer().
//
// The caller owns the container; the manager reaches it only while it is
// registered. getResult() belongs to the one caller; append(), wakeAll() and
// setDisconnected() may be called from any thread.
class ResultContainer
{
public:
    // The registry (not owned) leads to the scan database; dataId names the
    // scan request that receives the issues reported with the results and
    // may be empty.
    ResultContainer(ServiceRegistry* registry, const QString& dataId);
    // Deletes the results still queued.
    virtual ~ResultContainer();
    ResultContainer(const ResultContainer&) = delete;
    ResultContainer& operator=(const ResultContainer&) = delete;

    // The oldest queued result (issues it carries are stored first), or null
    // when none arrived within 1000 ms or wakeAll() ended the wait.
    virtual std::unique_ptr<protocol::AgentMsg_TaskResult> getResult();
    // Queues the result behind the others and wakes the waiting caller.
    void append(std::unique_ptr<protocol::AgentMsg_TaskResult> result);
    // Ends the caller's current wait without a result.
    void wakeAll();

    // Whether the channel of the agent the tasks went to has closed. Results
    // queued before stay available.
    bool isDisconnected() const;
    void setDisconnected(bool disconnected);

    // The channel id of the agent the tasks went to, and the task id.
    const QString& getAgentId() const { return agentId; }
    const std::string& getTaskId() const { return taskId; }

    // Appends each issue, as {"description", "severity"}, to the process
    // issues of the cached scan request of the data id. Nothing without a
    // data id or a scan database in the registry.
    static void processTaskInfo(ServiceRegistry* registry, const QString& dataId,
                                const protocol::AgentMsg_TaskResult_TaskInfo& taskInfo);

private:
    friend class CoreCommunicationManager;

    QString agentId;
    std::string taskId;
    ServiceRegistry* const registry;
    const QString dataId;

    // Standard primitives keep ThreadSanitizer runs meaningful.
    std::mutex mutex;
    std::condition_variable condition;
    // Counts wakeAll() calls, so that a wait ends on them but not spuriously.
    quint64 wakeups = 0;
    std::deque<std::unique_ptr<protocol::AgentMsg_TaskResult>> results;
    std::atomic<bool> disconnected{false};
};

} // namespace tesk::core::communication
