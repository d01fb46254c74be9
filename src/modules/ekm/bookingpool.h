#pragma once

#include "common/extension/yvomodule.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk::ekm {

// The time the milliseconds from now end, kept within reach of the clock.
std::chrono::steady_clock::time_point deadlineAfter(quint64 ms);

// The booked requests of the module and the threads that work on them.
//
// Every accepted request is answered exactly once through its callback, on a
// thread of the pool: with what its work returns, or with rc -1 "timed out"
// at its time-out (the work is then told to stop and its late answer is
// dropped), or with rc -1 when the pool shuts down. A bounded number of
// workers run the work, oldest first.
//
// submit() may run on any thread at once; shutdown() not on a pool thread.
class BookingPool
{
public:
    // The work of one request: the answer ({"rc", "result"} or {"rc",
    // "error"}); stop is set when nobody waits for it any more.
    using Work = std::function<QVariantMap(const std::atomic<bool>& stop)>;

    explicit BookingPool(int workers);
    ~BookingPool();
    BookingPool(const BookingPool&) = delete;
    BookingPool& operator=(const BookingPool&) = delete;

    // Queues the work; false once the pool is shutting down. The answer
    // carries engineId under "engine_id".
    bool submit(yvo_callback callback, void* context, const QString& engineId, quint64 timeoutMs, Work work);

    // Answers every pending request with rc -1, stops the work and joins every
    // thread; no callback runs once it returns.
    void shutdown();

    int workerCount() const { return int(m_workers.size()); }

private:
    struct Request;

    void workLoop();
    void watchLoop();
    // Hands the answer to the request's callback unless it was answered.
    void answer(const std::shared_ptr<Request>& request, QVariantMap answer);

    std::mutex m_mutex; // guards everything below but the threads
    std::condition_variable m_workAdded;
    std::condition_variable m_deadlinesChanged;
    bool m_stopping = false;
    std::deque<std::shared_ptr<Request>> m_queue;
    // Every request not answered yet, by deadline.
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Request>> m_pending;
    std::vector<std::thread> m_workers;
    std::thread m_watcher;
};

} // namespace tesk::ekm
