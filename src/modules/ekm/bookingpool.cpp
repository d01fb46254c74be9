#include "bookingpool.h"

#include "common/extension/ekmwire.h"

#include <csignal>
#include <exception>
#include <pthread.h>

namespace tesk::ekm {

namespace {

using Clock = std::chrono::steady_clock;

QVariantMap failure(const QString& text)
{
    return {{key::rc(), int(rc::Failed)}, {key::error(), text}};
}

} // namespace

std::chrono::steady_clock::time_point deadlineAfter(quint64 ms)
{
    return Clock::now() + std::chrono::milliseconds(qMin(ms, longestTimeoutMs));
}

struct BookingPool::Request
{
    yvo_callback callback;
    void* context;
    QString engineId;
    Work work;
    std::atomic<bool> answered{false};
    std::atomic<bool> stop{false};
    // Its place in m_pending; erased by whoever answers.
    std::multimap<Clock::time_point, std::shared_ptr<Request>>::iterator pending;
};

BookingPool::BookingPool(int workers)
{
    m_alive = workers;
    for (int i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { workLoop(); });
    m_watcher = std::thread([this] { watchLoop(); });
}

BookingPool::~BookingPool()
{
    shutdown();
    // Threads let go at shutdown still use the pool until they end.
    std::unique_lock lock(m_mutex);
    m_workerChanged.wait(lock, [this] { return m_alive == 0; });
}

bool BookingPool::submit(yvo_callback callback, void* context, const QString& engineId, quint64 timeoutMs, Work work)
{
    auto request = std::make_shared<Request>();
    request->callback = callback;
    request->context = context;
    request->engineId = engineId;
    request->work = std::move(work);
    const auto deadline = deadlineAfter(timeoutMs);
    bool earliest = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        request->pending = m_pending.emplace(deadline, request);
        earliest = request->pending == m_pending.begin();
        m_queue.push_back(request);
    }
    m_workAdded.notify_one();
    // The watch sleeps until the earliest deadline: a later one needs no wake-up.
    if (earliest)
        m_deadlinesChanged.notify_one();
    return true;
}

bool BookingPool::answerNow(yvo_callback callback, void* context, const QString& engineId, QVariantMap answer)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        ++m_busy;
    }
    answer.insert(key::engineId(), engineId);
    callback(&answer, context);
    std::lock_guard lock(m_mutex);
    --m_busy;
    m_workerChanged.notify_all();
    return true;
}

void BookingPool::answer(const std::shared_ptr<Request>& request, QVariantMap answer)
{
    if (request->answered.exchange(true))
        return;
    request->stop = true;
    {
        std::lock_guard lock(m_mutex);
        m_pending.erase(request->pending);
    }
    answer.insert(key::engineId(), request->engineId);
    request->callback(&answer, request->context);
}

void BookingPool::workLoop()
{
    // A program that closes its input early must not end the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
        std::shared_ptr<Request> request;
        {
            std::unique_lock lock(m_mutex);
            m_workAdded.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                --m_alive;
                m_workerChanged.notify_all();
                return;
            }
            request = std::move(m_queue.front());
            m_queue.pop_front();
            // Timed out while it waited for a worker.
            if (request->answered)
                continue;
            ++m_busy;
        }
        QVariantMap result;
        try {
            result = request->work(request->stop);
        } catch (const std::exception& e) {
            result = failure(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            result = failure(QStringLiteral("Request failed unexpectedly"));
        }
        answer(request, std::move(result));
        // The work, and what it holds, goes before the worker counts as free.
        request.reset();
        std::lock_guard lock(m_mutex);
        --m_busy;
        m_workerChanged.notify_all();
    }
}

void BookingPool::watchLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_deadlinesChanged.wait(lock);
            continue;
        }
        const Clock::time_point first = m_pending.begin()->first;
        if (Clock::now() < first) {
            m_deadlinesChanged.wait_until(lock, first);
            continue;
        }
        std::vector<std::shared_ptr<Request>> expired;
        const Clock::time_point now = Clock::now();
        for (auto it = m_pending.begin(); it != m_pending.end() && it->first <= now; ++it) {
            if (!it->second->answered)
                expired.push_back(it->second);
        }
        lock.unlock();
        for (const auto& request : expired)
            answer(request, failure(QStringLiteral("timed out")));
        // Another thread may be answering the first one right now.
        if (expired.empty())
            std::this_thread::yield();
        lock.lock();
    }
}

int BookingPool::shutdown(std::chrono::milliseconds grace)
{
    std::vector<std::shared_ptr<Request>> pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_workers.empty())
            return 0;
        m_stopping = true;
        m_queue.clear();
        for (const auto& entry : m_pending)
            pending.push_back(entry.second);
    }
    m_workAdded.notify_all();
    m_deadlinesChanged.notify_all();
    for (const auto& request : pending)
        answer(request, failure(QStringLiteral("The engine kernel was shut down")));
    int left = 0;
    {
        std::unique_lock lock(m_mutex);
        const auto ended = [this] { return m_busy == 0; };
        if (grace == std::chrono::milliseconds::max())
            m_workerChanged.wait(lock, ended);
        else
            m_workerChanged.wait_until(lock, deadlineAfter(quint64(qMax<qint64>(0, grace.count()))), ended);
        left = m_busy;
    }
    for (std::thread& worker : m_workers) {
        if (left > 0)
            worker.detach();
        else
            worker.join();
    }
    m_workers.clear();
    if (m_watcher.joinable())
        m_watcher.join();
    return left;
}

} // namespace tesk::ekm
