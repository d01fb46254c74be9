#pragma once

namespace tesk::communication {

// One epoll instance for readiness waits on a single descriptor. The channels
// create one per wait step. Not copyable; usable on one thread at a time.
class EPollWatch
{
public:
    EPollWatch();
    ~EPollWatch();
    EPollWatch(const EPollWatch&) = delete;
    EPollWatch& operator=(const EPollWatch&) = delete;

    // Waits up to timeout ms (-1: without limit) for the events on fd; true
    // when at least one was reported, false on time-out or any failure.
    bool waitFor(long long fd, unsigned int events, int timeout);
    bool waitForRead(long long fd, int timeout);
    bool waitForWrite(long long fd, int timeout);

private:
    int m_epollFd;
};

} // namespace tesk::communication
