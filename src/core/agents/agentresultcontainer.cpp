/*
 * Hands task results from the thread that receives them to the caller that waits for them.
 * append() queues a result and wakes the caller, and getResult() takes the oldest one and first
 * passes its issues on to the scan database. One mutex guards the queue and the wake-up counter,
 * while the disconnected flag is atomic and wakes nobody.
 */
#include "core/agents/agentresultcontainer.h"

#include "common/foundation/serviceregistry.h"
#include "core/agents/agentpool.h"
#include "core/scandb/scandb.h"

#include <chrono>

namespace tesk::core::communication {

using protocol::AgentMsg_TaskResult;

namespace {

constexpr std::chrono::milliseconds resultWait(1000);

} // namespace

ResultContainer::ResultContainer(ServiceRegistry* registry, const QString& dataId)
    : registry(registry)
    , dataId(dataId)
{
}

ResultContainer::~ResultContainer() = default;

std::unique_ptr<AgentMsg_TaskResult> ResultContainer::getResult()
{
    std::unique_lock locker(mutex);
    if (results.empty()) {
        // The count is remembered under the lock, so only a wakeAll() made after this point ends
        // the wait; an earlier one has no effect on it.
        const quint64 seen = wakeups;
        condition.wait_for(locker, resultWait, [&] { return !results.empty() || wakeups != seen; });
    }
    if (results.empty())
        return nullptr;
    std::unique_ptr<AgentMsg_TaskResult> result = std::move(results.front());
    results.pop_front();
    // Released before the database is called, so append() is not held up by the storing of issues.
    locker.unlock();
    if (!dataId.isEmpty() && result->has_task_info())
        processTaskInfo(registry, dataId, result->task_info());
    return result;
}

void ResultContainer::append(std::unique_ptr<AgentMsg_TaskResult> result)
{
    std::lock_guard locker(mutex);
    results.push_back(std::move(result));
    condition.notify_all();
}

void ResultContainer::wakeAll()
{
    std::lock_guard locker(mutex);
    ++wakeups;
    condition.notify_all();
}

bool ResultContainer::isDisconnected() const
{
    return disconnected;
}

void ResultContainer::setDisconnected(bool value)
{
    disconnected = value;
}

void ResultContainer::processTaskInfo(ServiceRegistry* registry, const QString& dataId,
                                      const protocol::AgentMsg_TaskResult_TaskInfo& taskInfo)
{
    ScanDb* const scanDb = registry ? registry->get<ScanDb>() : nullptr;
    // Without a registry or a scan database the issues are dropped, and the result still reaches
    // the caller.
    if (!scanDb)
        return;
    for (const protocol::AgentMsg_Issue& issue : taskInfo.issue()) {
        scanDb->addProcessIssue(dataId, {{QStringLiteral("description"), QString::fromStdString(issue.description())},
                                         {QStringLiteral("severity"), AgentPool::severityAsString(issue.severity())}});
    }
}

} // namespace tesk::core::communication
