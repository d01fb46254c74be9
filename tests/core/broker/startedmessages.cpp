/*
 * Replaces the workflow manager's message start with one that appends the message, its manager and
 * the calling thread to a process-wide list, which tests read, clear or wait on. One mutex guards
 * the list, and each append wakes the waiters.
 */
#include "core/broker/startedmessages.h"

#include "core/coreworkflowmanager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace coretest {

namespace {

struct Record
{
    std::mutex mutex;
    std::condition_variable changed;
    QList<StartedMessage> started;
};

Record& record()
{
    // Built on first use, and only once even when several threads arrive together.
    static Record instance;
    return instance;
}

} // namespace

void clearStartedMessages()
{
    std::lock_guard<std::mutex> lock(record().mutex);
    record().started.clear();
}

QList<StartedMessage> startedMessages()
{
    std::lock_guard<std::mutex> lock(record().mutex);
    return record().started;
}

bool waitForStartedMessages(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(record().mutex);
    // The count is tested before sleeping, so messages recorded earlier also satisfy the wait.
    return record().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return record().started.size() >= count; });
}

} // namespace coretest

// The test build's message start: the message workflow executor comes with
// the product's.
void tesk::core::WorkflowManager::startWorkflow(const QVariantMap& message)
{
    std::lock_guard<std::mutex> lock(coretest::record().mutex);
    coretest::record().started.append({this, message, std::this_thread::get_id()});
    coretest::record().changed.notify_all();
}
