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

// Far enough for any time-out a caller means; keeps deadlines in range.
constexpr quint64 longestTimeoutMs = quint64(10) * 365 * 24 * 3600 * 1000;

// The time the milliseconds from now end, kept within reach of the clock.
std::chrono::steady_clock::time_point deadlineAfter(quint64 ms);

// The booked requests of the module and the threads that work on them.
//
// Every accepted request is answered exactly once through its callback, on a
// thread of the pool (by answerNow(), on the caller's): with what its work
// returns (the work, with what it captured, destroyed before), or with rc
// -1 "timed out" at its time-out (the work is then told to stop and its late
// answer is dropped), or with rc -1 when the pool shuts down. A bounded
// number of workers run the work, oldest first.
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
    // thread; no callback runs once it returns. Work that has not ended
    // within the grace period is left running on its threads, which are let
    // go; returns how many were left. The pool must then outlive that work:
    // its destructor waits for every thread.
    int shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

    int workerCount() const { return int(m_workers.size()); }

    // Answers a request whose answer is at hand on the calling thread, with
    // engineId under "engine_id", as if its work had run; false, with no
    // callback, once the pool is shutting down. shutdown() waits for it.
    bool answerNow(yvo_callback callback, void* context, const QString& engineId, QVariantMap answer);

private:
    struct Request;
    struct Worker;

    void workLoop(Worker& self);
    void watchLoop();
    // Hands the answer to the request's callback unless it was answered.
    void answer(const std::shared_ptr<Request>& request, QVariantMap answer);

    std::mutex m_mutex; // guards everything below but the threads
    std::condition_variable m_deadlinesChanged;
    // The watch looks at the deadlines by then on its own; max(): not before
    // it is woken. Only an earlier deadline needs to wake it.
    std::chrono::steady_clock::time_point m_watchUntil = std::chrono::steady_clock::time_point::max();
    // Signalled when a worker leaves its work or ends.
    std::condition_variable m_workerChanged;
    bool m_stopping = false;
    // Workers inside a piece of work, and worker threads not ended.
    int m_busy = 0;
    int m_alive = 0;
    std::deque<std::shared_ptr<Request>> m_queue;
    // Workers waiting for work, the one that waited last at the back; the
    // queue is empty while any waits.
    std::vector<Worker*> m_idle;
    // Every request not answered yet, by deadline.
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Request>> m_pending;
    std::vector<std::unique_ptr<Worker>> m_workerStates;
    std::vector<std::thread> m_workers;
    std::thread m_watcher;
};

} // namespace tesk::ekm
