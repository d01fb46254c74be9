#pragma once

#include <QtCore/QString>

#include <atomic>
#include <mutex>

namespace tesk::rest {

// Holds the process-wide lock of one configuration path while alive, so that
// a block that reads, merges and stores the path's object does not lose
// another's change made in between. Blocks until the lock is free; locks of
// different paths do not wait for each other. Not re-entrant: one holder per
// thread and path. The locks of the paths used stay for the process's life
// (the paths are those the shipped definitions name).
class ConfigPathLock
{
public:
    explicit ConfigPathLock(const QString& path);
    ConfigPathLock(const ConfigPathLock&) = delete;
    ConfigPathLock& operator=(const ConfigPathLock&) = delete;

    // Threads now blocked in the constructor for this path; lets a holder
    // see that another change is queued behind it.
    static int waitingFor(const QString& path);

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace tesk::rest
