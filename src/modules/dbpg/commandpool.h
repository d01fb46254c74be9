#pragma once

#include "pgconnection.h"

#include <QtCore/QVariant>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk::dbpg {

class BoundCommand;

// The connections that run commands. A caller that finds a connection idle
// borrows it and runs its command on its own thread, so a command costs no
// hand-over between threads. When every connection is busy the command
// queues; the caller that gives a connection back then hands it to the
// connection's own lane thread, which runs queued commands in order until the
// queue is empty, so a connection never idles while a caller waits.
// `size` connections serve normal commands and one more serves low-priority
// work alone, so bulk work never holds up normal commands.
class CommandPool
{
public:
    CommandPool();
    // Stops the pool.
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    // Opens size + 1 connections and starts their lane threads. False with
    // the server's message when a connection fails; nothing is left open then.
    bool start(const ConnectionSettings& settings, int size, QString* error);

    // Runs the command on a connection of its kind and returns its answer;
    // waits while all of them are busy. Any thread but a lane's.
    QVariantMap run(const BoundCommand& command, bool lowPriority);

    // Answers queued commands with rc NotRunning, cancels running statements,
    // waits until every connection is given back, stops the lane threads and
    // closes the connections. Any thread but a lane's or one inside run();
    // idempotent.
    void stop();

private:
    friend class CommandPoolTestAccess;
    struct Job;
    struct Lane;
    // The connections of one kind that are idle, and the commands waiting for one.
    struct Group
    {
        std::vector<Lane*> idle;
        std::deque<std::shared_ptr<Job>> jobs;
    };

    // Gives a borrowed connection back: to its lane when commands wait, else
    // to the idle ones. True while the pool is stopping.
    bool release(Lane* lane);
    // Runs queued commands on the lane's connection whenever it is handed over.
    void serve(Lane* lane);
    // Returns a borrowed connection to the idle ones. Holds m_mutex.
    void giveBack(Lane* lane);
    QVariantMap execute(PgConnection& connection, const BoundCommand& command);

    std::mutex m_mutex;
    // Whether the loss of the database was told and its return not yet: an
    // outage is one line on stderr, not one per command.
    std::atomic<bool> m_lossTold{false};
    std::condition_variable m_allReturned;
    bool m_running = false;
    bool m_stopping = false;
    int m_borrowed = 0;
    Group m_normal;
    Group m_lowPriority;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

} // namespace tesk::dbpg
