#include "communication/epollwatch.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace tesk::communication {

EPollWatch::EPollWatch()
    : m_epollFd(epoll_create(1))
{
}

EPollWatch::~EPollWatch()
{
    if (m_epollFd >= 0)
        ::close(m_epollFd);
}

bool EPollWatch::waitFor(long long fd, unsigned int events, int timeout)
{
    if (m_epollFd < 0)
        return false;
    epoll_event event{};
    event.events = events;
    event.data.fd = static_cast<int>(fd);
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, static_cast<int>(fd), &event) != 0)
        return false;
    epoll_event ready[2];
    const int count = epoll_wait(m_epollFd, ready, 2, timeout);
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
    return count > 0;
}

bool EPollWatch::waitForRead(long long fd, int timeout)
{
    return waitFor(fd, EPOLLIN, timeout);
}

bool EPollWatch::waitForWrite(long long fd, int timeout)
{
    return waitFor(fd, EPOLLOUT, timeout);
}

} // namespace tesk::communication
