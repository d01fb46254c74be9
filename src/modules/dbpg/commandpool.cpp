#include "commandpool.h"

#include "boundcommand.h"
#include "common/extension/dbpgwire.h"

#include <QtCore/QtDebug>

#include <pthread.h>

namespace tesk::dbpg {

struct CommandPool::Job
{
    // Hands the answer to the waiting caller. A plain mutex and condition
    // rather than std::promise: the sanitizers see their ordering.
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

    const BoundCommand* command = nullptr;
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    QVariantMap answer;
};

// Jobs are shared with the lane, so a job outlives its finish() call even
// when the waiting caller has already returned.
struct CommandPool::Queue
{
    std::deque<std::shared_ptr<Job>> jobs;
    std::condition_variable wake;
};

struct CommandPool::Lane
{
    PgConnection connection;
    Queue* queue = nullptr;
    std::thread thread;
};

CommandPool::CommandPool()
    : m_normal(std::make_unique<Queue>())
    , m_lowPriority(std::make_unique<Queue>())
{
}

CommandPool::~CommandPool()
{
    stop();
}

bool CommandPool::start(const ConnectionSettings& settings, int size, QString* error)
{
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i <= size; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->queue = i < size ? m_normal.get() : m_lowPriority.get();
        if (!lane->connection.open(settings, error))
            return false;
        lanes.push_back(std::move(lane));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lanes = std::move(lanes);
    m_running = true;
    for (const auto& lane : m_lanes) {
        const char* threadName = lane->queue == m_lowPriority.get() ? "dbpg-low" : "dbpg-lane";
        lane->thread = std::thread([this, lane = lane.get(), threadName] {
            pthread_setname_np(pthread_self(), threadName);
            serve(lane);
        });
    }
    return true;
}

QVariantMap CommandPool::run(const BoundCommand& command, bool lowPriority)
{
    const auto job = std::make_shared<Job>();
    job->command = &command;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping)
            return failureAnswer(rc::NotRunning, command.name() + QStringLiteral(": the dbpg module is not running"));
        Queue* queue = lowPriority ? m_lowPriority.get() : m_normal.get();
        queue->jobs.push_back(job);
        queue->wake.notify_one();
    }
    return job->wait();
}

void CommandPool::serve(Lane* lane)
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            lane->queue->wake.wait(lock, [&] { return m_stopping || !lane->queue->jobs.empty(); });
            if (m_stopping)
                return;
            job = lane->queue->jobs.front();
            lane->queue->jobs.pop_front();
        }
        QVariantMap answer = execute(lane, *job->command);
        if (answerCode(answer) < 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                answer = failureAnswer(rc::NotRunning,
                                       job->command->name() + QStringLiteral(": the dbpg module was torn down"));
        }
        job->finish(std::move(answer));
    }
}

QVariantMap CommandPool::execute(Lane* lane, const BoundCommand& command)
{
    PgConnection& connection = lane->connection;
    if (!connection.checkAlive()) {
        qWarning("dbpg: a command connection to the database was lost, reconnecting");
        QString error;
        if (!connection.reopen(&error))
            return failureAnswer(rc::ConnectionFailed,
                                 command.name() + QStringLiteral(": no connection to the database: ") + error);
    }
    return command.run(connection.handle());
}

void CommandPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        for (Queue* queue : {m_normal.get(), m_lowPriority.get()}) {
            for (const std::shared_ptr<Job>& job : queue->jobs)
                job->finish(failureAnswer(
                    rc::NotRunning, job->command->name() + QStringLiteral(": the dbpg module was torn down")));
            queue->jobs.clear();
            queue->wake.notify_all();
        }
    }
    for (const auto& lane : m_lanes)
        lane->connection.cancel();
    for (const auto& lane : m_lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
        lane->connection.close();
    }
}

} // namespace tesk::dbpg
