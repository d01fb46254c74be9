#include "common/foundation/thread/pooledrun.h"

#include "common/foundation/thread/basethread.h"
#include "common/foundation/thread/failurecapture.h"
#include "common/foundation/thread/monotonicdeadline.h"

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <semaphore.h>

namespace tesk {

namespace {

// Enough to carry a front end's burst of connections without starting
// threads; a thread whose run ends while this many are idle ends too.
constexpr std::size_t maxIdleThreads = 512;
constexpr int idleExpiryMs = 30000;
// At process exit a pool thread still busy is left alone: destroying a
// running thread would end the process.
constexpr int exitWaitMs = 1000;

thread_local PooledRun* t_currentRun = nullptr;

} // namespace

class PoolThread;

// The process's worker threads. Every thread is registered from its start
// to its reaping; the idle ones wait for a run of their own.
class RunPool : public std::enable_shared_from_this<RunPool>
{
public:
    static RunPool& instance();

    void start(PooledRun* run);
    // On a pool thread whose run is ending: whether it is taken on as idle.
    bool offer(PoolThread* thread);
    // On a pool thread: the run handed to it, waited for while it is idle;
    // null when the thread is to end.
    PooledRun* nextRun(PoolThread* thread);
    // On a pool thread that leaves its loop.
    void ended(PoolThread* thread);
    // Ends the idle threads and joins every thread that ends within a
    // moment; busy ones are left to the end of the process.
    void close();

    // On a pool thread once its run is seen finished: counts it and wakes
    // the waiters.
    void countFinished();
    quint64 finishedCount();
    bool waitForFinished(quint64 seen, QDeadlineTimer deadline);

    static void execute(PooledRun* run, const std::function<void()>& beforeFinished)
    {
        run->execute(beforeFinished);
    }

private:
    // Joins and deletes the threads that have left their loop.
    void reap();

    std::mutex m_lock;
    std::vector<std::unique_ptr<PoolThread>> m_threads;
    // Most recently idle last: it is taken first, with its caches warm.
    std::vector<PoolThread*> m_idle;
    std::vector<PoolThread*> m_ended;
    bool m_closing = false;

    // Apart from m_lock, which the waiters must not hold up.
    std::mutex m_finishedLock;
    std::condition_variable m_finishedChanged;
    quint64 m_finished = 0;
};

class PoolThread : public BaseThread
{
public:
    PoolThread(std::shared_ptr<RunPool> pool, PooledRun* first)
        : m_next(first)
        , m_pool(std::move(pool))
    {
        ::sem_init(&m_wake, 0, first ? 1 : 0);
    }
    ~PoolThread() override { ::sem_destroy(&m_wake); }

    // Hands the next run to the thread, which may be waiting for it. Takes
    // no lock: the starting thread never waits for the pool thread to
    // settle into its wait.
    void handOver(PooledRun* run)
    {
        m_next.store(run, std::memory_order_release);
        ::sem_post(&m_wake);
    }
    // Ends the thread's wait without a run.
    void release()
    {
        m_released.store(true, std::memory_order_release);
        ::sem_post(&m_wake);
    }
    // The next run, waited for at most the timeout (negative: without
    // limit); null when released or the time passed.
    PooledRun* takeNext(int timeoutMs)
    {
        const bool woken = timeoutMs < 0 ? waitForWake() : waitForWake(timeoutMs);
        PooledRun* run = m_next.exchange(nullptr, std::memory_order_acq_rel);
        // The time ran out just as the run came: its wake-up is on the way
        // and must not end a later wait.
        if (!woken && run)
            waitForWake();
        return run;
    }
    bool released() const { return m_released.load(std::memory_order_acquire); }

protected:
    void runInternal() override
    {
        for (PooledRun* run = m_pool->nextRun(this); run;) {
            bool idle = false;
            // Idle before the owner can see the run finished, so that its
            // next run finds this thread.
            RunPool::execute(run, [&] {
                // What the run left for deletion goes now, as at the end of a thread.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                // The request cannot be withdrawn: the thread goes with its run.
                idle = !isInterruptionRequested() && m_pool->offer(this);
            });
            // The run is gone from here on; the pool outlives it.
            m_pool->countFinished();
            run = idle ? m_pool->nextRun(this) : nullptr;
        }
        m_pool->ended(this);
    }

private:
    // One post per hand-over or release.
    bool waitForWake()
    {
        while (::sem_wait(&m_wake) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    bool waitForWake(int timeoutMs)
    {
        const timespec deadline = monotonicAfter(std::chrono::milliseconds(timeoutMs));
        while (::sem_clockwait(&m_wake, CLOCK_MONOTONIC, &deadline) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

    sem_t m_wake;
    std::atomic<PooledRun*> m_next;
    std::atomic<bool> m_released{false};
    // Kept by a thread still busy when the process exits.
    const std::shared_ptr<RunPool> m_pool;
};

RunPool& RunPool::instance()
{
    struct Owner
    {
        // The threads end with the application object, before the exit
        // handlers of the libraries their runs used: OpenSSL's frees every
        // thread's state, and a thread ending after it would free it again.
        Owner() { qAddPostRoutine([] { RunPool::instance().close(); }); }
        ~Owner() { pool->close(); }
        const std::shared_ptr<RunPool> pool = std::make_shared<RunPool>();
    };
    static Owner owner;
    return *owner.pool;
}

void RunPool::start(PooledRun* run)
{
    reap();
    std::unique_lock locker(m_lock);
    if (!m_idle.empty()) {
        PoolThread* thread = m_idle.back();
        m_idle.pop_back();
        locker.unlock();
        thread->handOver(run);
        return;
    }
    m_threads.push_back(std::make_unique<PoolThread>(shared_from_this(), run));
    PoolThread* thread = m_threads.back().get();
    locker.unlock();
    thread->start();
}

bool RunPool::offer(PoolThread* thread)
{
    std::lock_guard locker(m_lock);
    if (m_closing || m_idle.size() >= maxIdleThreads)
        return false;
    m_idle.push_back(thread);
    return true;
}

PooledRun* RunPool::nextRun(PoolThread* thread)
{
    if (PooledRun* run = thread->takeNext(idleExpiryMs))
        return run;
    if (thread->released())
        return nullptr;
    {
        std::lock_guard locker(m_lock);
        const auto it = std::find(m_idle.begin(), m_idle.end(), thread);
        if (it != m_idle.end()) {
            m_idle.erase(it);
            return nullptr;
        }
    }
    // Taken from the idle list just now: its run is on the way.
    return thread->takeNext(-1);
}

void RunPool::ended(PoolThread* thread)
{
    std::lock_guard locker(m_lock);
    m_ended.push_back(thread);
}

void RunPool::close()
{
    std::vector<std::unique_ptr<PoolThread>> threads;
    {
        std::lock_guard locker(m_lock);
        m_closing = true;
        for (PoolThread* thread : m_idle)
            thread->release();
        m_idle.clear();
        m_ended.clear();
        threads.swap(m_threads);
    }
    for (std::unique_ptr<PoolThread>& thread : threads) {
        // Destroying a running thread would end the process.
        if (!thread->wait(QDeadlineTimer(exitWaitMs)))
            (void)thread.release();
    }
}

void RunPool::countFinished()
{
    {
        std::lock_guard locker(m_finishedLock);
        ++m_finished;
    }
    m_finishedChanged.notify_all();
}

quint64 RunPool::finishedCount()
{
    std::lock_guard locker(m_finishedLock);
    return m_finished;
}

bool RunPool::waitForFinished(quint64 seen, QDeadlineTimer deadline)
{
    std::unique_lock locker(m_finishedLock);
    const auto passed = [&] { return m_finished != seen; };
    if (deadline.isForever()) {
        m_finishedChanged.wait(locker, passed);
        return true;
    }
    return m_finishedChanged.wait_until(locker, deadline.deadline<std::chrono::steady_clock>(), passed);
}

void RunPool::reap()
{
    std::vector<std::unique_ptr<PoolThread>> ended;
    {
        std::lock_guard locker(m_lock);
        if (m_ended.empty())
            return;
        for (PoolThread* thread : m_ended) {
            const auto it = std::find_if(m_threads.begin(), m_threads.end(),
                                         [thread](const auto& owned) { return owned.get() == thread; });
            ended.push_back(std::move(*it));
            m_threads.erase(it);
        }
        m_ended.clear();
    }
    // They have left their loop and end in a moment.
    for (std::unique_ptr<PoolThread>& thread : ended)
        thread->wait();
}

PooledRun::PooledRun() = default;

PooledRun::~PooledRun()
{
    wait();
}

void PooledRun::start()
{
    {
        std::lock_guard locker(m_stateLock);
        if (m_state != State::Created)
            return;
        m_state = State::Running;
    }
    RunPool::instance().start(this);
}

void PooledRun::requestInterruption()
{
    std::lock_guard locker(m_stateLock);
    if (m_state == State::Finished)
        return;
    m_interruptionRequested = true;
    if (m_thread)
        m_thread->requestInterruption();
}

bool PooledRun::isInterruptionRequested() const
{
    std::lock_guard locker(m_stateLock);
    return m_interruptionRequested && m_state == State::Running;
}

bool PooledRun::isRunning() const
{
    std::lock_guard locker(m_stateLock);
    return m_state == State::Running;
}

bool PooledRun::isFinished() const
{
    std::lock_guard locker(m_stateLock);
    return m_state == State::Finished;
}

bool PooledRun::wait(QDeadlineTimer deadline)
{
    std::unique_lock locker(m_stateLock);
    const auto done = [this] { return m_state != State::Running; };
    if (deadline.isForever()) {
        m_stateChanged.wait(locker, done);
        return true;
    }
    return m_stateChanged.wait_until(locker, deadline.deadline<std::chrono::steady_clock>(), done);
}

bool PooledRun::checkException() const
{
    return isFinished() && m_exception;
}

void PooledRun::reThrow() const
{
    if (checkException())
        m_exception->raise();
}

PooledRun* PooledRun::current()
{
    return t_currentRun;
}

quint64 PooledRun::finishedRuns()
{
    return RunPool::instance().finishedCount();
}

bool PooledRun::waitForFinishedRuns(quint64 seen, QDeadlineTimer deadline)
{
    return RunPool::instance().waitForFinished(seen, deadline);
}

void PooledRun::runInternal()
{
}

void PooledRun::deinit()
{
}

void PooledRun::execute(const std::function<void()>& beforeFinished)
{
    {
        std::lock_guard locker(m_stateLock);
        m_thread = QThread::currentThread();
        if (m_interruptionRequested)
            m_thread->requestInterruption();
    }
    t_currentRun = this;
    m_exception = captureFailure([this] { runInternal(); }, this);
    deinit();
    t_currentRun = nullptr;
    Q_EMIT finished_signal();
    {
        // A stop from now on must not reach the thread's next run.
        std::lock_guard locker(m_stateLock);
        m_thread = nullptr;
    }
    beforeFinished();
    // The last touch of the object: the owner may delete it once it sees
    // the run finished.
    std::lock_guard locker(m_stateLock);
    m_state = State::Finished;
    m_stateChanged.notify_all();
}

} // namespace tesk
