#include "bookingpool.h"

#include "common/extension/ekmwire.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <pthread.h>
#include <semaphore.h>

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

// A worker waits on a semaphore of its own: a booking wakes the one worker it
// hands its request to, and signallers never queue on a shared wait's lock.
struct BookingPool::Worker
{
    Worker() { sem_init(&wake, 0, 0); }
    ~Worker() { sem_destroy(&wake); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Posted once each time the worker is taken off m_idle.
    sem_t wake;
    // The request handed over with the wake; none when woken to end.
    std::shared_ptr<Request> handed;
};

BookingPool::BookingPool(int workers)
{
    m_alive = workers;
    for (int i = 0; i < workers; ++i)
        m_workerStates.push_back(std::make_unique<Worker>());
    for (const std::unique_ptr<Worker>& worker : m_workerStates)
        m_workers.emplace_back([this, state = worker.get()] { workLoop(*state); });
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
    bool earlier = false;
    Worker* free = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        request->pending = m_pending.emplace(deadline, request);
        // The watch looks by m_watchUntil anyway: a later deadline needs no wake-up.
        if (deadline < m_watchUntil) {
            m_watchUntil = deadline;
            earlier = true;
        }
        if (m_idle.empty()) {
            m_queue.push_back(std::move(request));
        } else {
            free = m_idle.back();
            m_idle.pop_back();
            free->handed = std::move(request);
            ++m_busy;
        }
    }
    if (free)
        sem_post(&free->wake);
    if (earlier)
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

void BookingPool::workLoop(Worker& self)
{
    // A program that closes its input early must not end the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping) {
            --m_alive;
            m_workerChanged.notify_all();
            return;
        }
        std::shared_ptr<Request> request;
        if (!m_queue.empty()) {
            request = std::move(m_queue.front());
            m_queue.pop_front();
            // Timed out while it waited for a worker.
            if (request->answered)
                continue;
            ++m_busy;
        } else {
            m_idle.push_back(&self);
            lock.unlock();
            while (sem_wait(&self.wake) != 0 && errno == EINTR) {
            }
            lock.lock();
            // None: woken to end. Otherwise counted busy by submit().
            request = std::move(self.handed);
            if (!request)
                continue;
            if (request->answered) {
                --m_busy;
                m_workerChanged.notify_all();
                continue;
            }
        }
        lock.unlock();
        QVariantMap result;
        try {
            result = request->work(request->stop);
        } catch (const std::exception& e) {
            result = failure(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            result = failure(QStringLiteral("Request failed unexpectedly"));
        }
        // The work, and what it holds (a stored file's descriptor), goes
        // before the answer: the run it wakes may end the file and expect
        // nothing of it left open.
        request->work = nullptr;
        answer(request, std::move(result));
        request.reset();
        lock.lock();
        --m_busy;
        m_workerChanged.notify_all();
    }
}

void BookingPool::watchLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        if (m_pending.empty() || now < m_pending.begin()->first) {
            // With nothing pending the look already planned stays: a booking
            // that comes with a later deadline then wakes nobody.
            if (!m_pending.empty())
                m_watchUntil = m_pending.begin()->first;
            else if (m_watchUntil <= now)
                m_watchUntil = Clock::time_point::max();
            if (m_watchUntil == Clock::time_point::max())
                m_deadlinesChanged.wait(lock);
            else
                m_deadlinesChanged.wait_until(lock, m_watchUntil);
            continue;
        }
        std::vector<std::shared_ptr<Request>> expired;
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
    std::vector<Worker*> idle;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_workers.empty())
            return 0;
        m_stopping = true;
        m_queue.clear();
        idle.swap(m_idle);
        for (const auto& entry : m_pending)
            pending.push_back(entry.second);
    }
    for (Worker* worker : idle)
        sem_post(&worker->wake);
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
