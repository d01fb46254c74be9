#pragma once

#include "pgconnection.h"

#include <QtCore/QVariant>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk::dbpg {

class BoundCommand;

// The lanes that run commands. Each lane is one connection served by one
// thread of the pool; `size` lanes share the queue of normal commands, and one
// more lane has a queue of its own for low-priority work, so bulk work never
// holds up normal commands.
class CommandPool
{
public:
    CommandPool();
    // Stops the pool.
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    // Opens size + 1 connections and starts their threads. False with the
    // server's message when a connection fails; nothing is left running then.
    bool start(const ConnectionSettings& settings, int size, QString* error);

    // Runs the command on a lane and waits for its answer. Any thread but a lane's.
    QVariantMap run(const BoundCommand& command, bool lowPriority);

    // Answers queued commands with rc NotRunning, cancels running statements
    // and joins the threads. Any thread but a lane's; idempotent.
    void stop();

private:
    struct Job;
    struct Queue;
    struct Lane;

    void serve(Lane* lane);
    QVariantMap execute(Lane* lane, const BoundCommand& command);

    std::mutex m_mutex;
    bool m_running = false;
    bool m_stopping = false;
    std::unique_ptr<Queue> m_normal;
    std::unique_ptr<Queue> m_lowPriority;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

} // namespace tesk::dbpg
