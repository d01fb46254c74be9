#include "commandpool.h"

#include "boundcommand.h"
#include "common/extension/dbpgwire.h"

#include <QtCore/QtDebug>

#include <pthread.h>

namespace tesk::dbpg {

namespace {

QVariantMap tornDown(const BoundCommand& command)
{
    return failureAnswer(rc::NotRunning, command.name() + QStringLiteral(": the dbpg module was torn down"));
}

} // namespace

// A queued command. Shared with the lane, so it outlives finish() even when
// the waiting caller has already returned.
struct CommandPool::Job
{
    explicit Job(const BoundCommand* bound)
        : command(bound)
    {
    }

    // A plain mutex and condition rather than std::promise: the sanitizers
    // see their ordering.
    void finish(QVariantMap result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(result);
        done = true;
        ready.notify_one();
    }

    QVariantMap wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return done; });
        return std::move(answer);
    }

    const BoundCommand* command;
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    QVariantMap answer;
};

struct CommandPool::Lane
{
    PgConnection connection;
    Group* group = nullptr;
    // Set while the lane thread holds the connection to drain the queue.
    bool assigned = false;
    std::condition_variable wake;
    std::thread thread;
};

CommandPool::CommandPool() = default;

CommandPool::~CommandPool()
{
    stop();
}

bool CommandPool::start(const ConnectionSettings& settings, int size, QString* error)
{
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i <= size; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->group = i < size ? &m_normal : &m_lowPriority;
        if (!lane->connection.open(settings, error))
            return false;
        lanes.push_back(std::move(lane));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lanes = std::move(lanes);
    for (const auto& lane : m_lanes) {
        lane->group->idle.push_back(lane.get());
        const char* threadName = lane->group == &m_lowPriority ? "dbpg-low" : "dbpg-lane";
        lane->thread = std::thread([this, lane = lane.get(), threadName] {
            pthread_setname_np(pthread_self(), threadName);
            serve(lane);
        });
    }
    m_running = true;
    return true;
}

QVariantMap CommandPool::run(const BoundCommand& command, bool lowPriority)
{
    Group& group = lowPriority ? m_lowPriority : m_normal;
    Lane* lane = nullptr;
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping)
            return failureAnswer(rc::NotRunning, command.name() + QStringLiteral(": the dbpg module is not running"));
        // A connection is only idle while no command waits, so nobody jumps the queue.
        if (!group.idle.empty()) {
            lane = group.idle.back();
            group.idle.pop_back();
            ++m_borrowed;
        } else {
            job = std::make_shared<Job>(&command);
            group.jobs.push_back(job);
        }
    }
    if (job)
        return job->wait();
    QVariantMap answer = execute(lane->connection, command);
    if (release(lane) && answerCode(answer) < 0)
        answer = tornDown(command);
    return answer;
}

bool CommandPool::release(Lane* lane)
{
    bool handOver = false;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stopping = m_stopping;
        if (!stopping && !lane->group->jobs.empty()) {
            lane->assigned = true;
            handOver = true;
        } else {
            giveBack(lane);
        }
    }
    if (handOver)
        lane->wake.notify_one();
    return stopping;
}

void CommandPool::giveBack(Lane* lane)
{
    lane->group->idle.push_back(lane);
    if (--m_borrowed == 0 && m_stopping)
        m_allReturned.notify_all();
}

void CommandPool::serve(Lane* lane)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        lane->wake.wait(lock, [&] { return lane->assigned || m_stopping; });
        if (!lane->assigned)
            return;
        if (m_stopping || lane->group->jobs.empty()) {
            lane->assigned = false;
            giveBack(lane);
            continue;
        }
        const std::shared_ptr<Job> job = std::move(lane->group->jobs.front());
        lane->group->jobs.pop_front();
        lock.unlock();
        QVariantMap answer = execute(lane->connection, *job->command);
        lock.lock();
        if (m_stopping && answerCode(answer) < 0)
            answer = tornDown(*job->command);
        lock.unlock();
        job->finish(std::move(answer));
        lock.lock();
    }
}

QVariantMap CommandPool::execute(PgConnection& connection, const BoundCommand& command)
{
    if (!connection.checkAlive()) {
        if (!m_lossTold.exchange(true))
            qWarning("dbpg: a command connection to the database was lost, reconnecting");
        QString error;
        if (!connection.reopen(&error))
            return failureAnswer(rc::ConnectionFailed,
                                 command.name() + QStringLiteral(": no connection to the database: ") + error);
        if (m_lossTold.exchange(false))
            qWarning("dbpg: the command connections to the database are back");
    }
    return command.run(connection);
}

void CommandPool::stop()
{
    std::vector<std::shared_ptr<Job>> queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        for (Group* group : {&m_normal, &m_lowPriority}) {
            queued.insert(queued.end(), group->jobs.begin(), group->jobs.end());
            group->jobs.clear();
        }
    }
    for (const std::shared_ptr<Job>& job : queued)
        job->finish(tornDown(*job->command));
    for (const auto& lane : m_lanes) {
        lane->wake.notify_one();
        // Cancelling an idle connection is harmless, so every one is asked.
        lane->connection.cancel();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_allReturned.wait(lock, [this] { return m_borrowed == 0; });
    }
    for (const auto& lane : m_lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
        lane->connection.close();
    }
}

} // namespace tesk::dbpg
