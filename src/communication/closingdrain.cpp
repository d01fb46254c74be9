#include "communication/closingdrain.h"

#include "common/foundation/thread/basethread.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesk::communication {

namespace {

// A front end that sends nothing within the first second is not waited for.
constexpr int firstCycleMs = 1000;
constexpr int eventBatch = 256;
constexpr long long maxWaitMs = 60000;

} // namespace

ClosingDrain::ClosingDrain()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0)
        return;
    try {
        // Lives as long as the process: connections may be handed over until
        // its very end, and at the end the system closes what is left.
        std::thread([this] { run(); }).detach();
        m_running = true;
    } catch (const std::system_error&) {
        // Without the thread every caller waits for its own connection.
    }
}

ClosingDrain* ClosingDrain::instance()
{
    static ClosingDrain* const drain = new ClosingDrain;
    return drain;
}

bool ClosingDrain::adopt(int fd, int timeoutMs)
{
    return instance()->watch(fd, timeoutMs);
}

bool ClosingDrain::watch(int fd, int timeoutMs)
{
    if (!m_running || fd < 0)
        return false;
    Connection connection;
    connection.fd = fd;
    connection.start = Clock::now();
    connection.timeoutMs = std::max(0, timeoutMs);
    connection.deadline = connection.start + std::chrono::milliseconds(std::min(firstCycleMs, connection.timeoutMs));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    bool wake = false;
    {
        // An event the thread sees before this arrival is listed is
        // reported again: the watch is level-triggered.
        std::lock_guard locker(m_arrivalLock);
        m_arrivals.push_back(connection);
        wake = connection.deadline < m_sleepingUntil;
    }
    if (wake) {
        const eventfd_t one = 1;
        (void)::eventfd_write(m_wake, one);
    }
    return true;
}

void ClosingDrain::run()
{
    blockProcessSignals();
    ::pthread_setname_np(::pthread_self(), "ClosingDrain");
    epoll_event events[eventBatch];
    // Whether the last turn saw a connection: the next one is likely soon.
    bool busy = false;
    for (;;) {
        takeArrivals();
        const Clock::time_point now = Clock::now();
        int timeout = waitMs(now);
        // A bounded sleep lets the next hand-overs skip waking the thread.
        if (timeout < 0 && busy)
            timeout = firstCycleMs;
        {
            std::lock_guard locker(m_arrivalLock);
            for (const Connection& arrival : m_arrivals) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(arrival.deadline - now).count();
                if (timeout < 0 || left < timeout)
                    timeout = int(std::max<long long>(0, left));
            }
            m_sleepingUntil = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
        }
        const int count = ::epoll_wait(m_epoll, events, eventBatch, timeout);
        busy = count > 0 || !m_connections.empty();
        if (count < 0 && errno != EINTR)
            return;
        takeArrivals();
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_wake) {
                eventfd_t ignored = 0;
                (void)::eventfd_read(m_wake, &ignored);
                continue;
            }
            const auto found = m_connections.find(fd);
            if (found == m_connections.end())
                continue;
            Connection& connection = found->second;
            const bool wasHeardFrom = connection.heardFrom;
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) || !drop(fd, connection.heardFrom)) {
                finish(fd);
                continue;
            }
            // Once the front end has sent more, it gets the whole time-out to finish.
            if (connection.heardFrom && !wasHeardFrom) {
                connection.deadline = connection.start + std::chrono::milliseconds(connection.timeoutMs);
                schedule(connection);
            }
        }
        const Clock::time_point after = Clock::now();
        while (!m_deadlines.empty() && m_deadlines.top().at <= after) {
            const Deadline due = m_deadlines.top();
            m_deadlines.pop();
            if (isLive(due))
                finish(due.fd);
        }
    }
}

void ClosingDrain::takeArrivals()
{
    {
        std::lock_guard locker(m_arrivalLock);
        m_taken.swap(m_arrivals);
    }
    for (Connection& connection : m_taken) {
        connection.serial = ++m_serial;
        m_connections[connection.fd] = connection;
        schedule(connection);
    }
    // Both keep their capacity for the next turns.
    m_taken.clear();
}

bool ClosingDrain::drop(int fd, bool& heardFrom)
{
    char dropped[4096];
    // A front end that keeps sending must not hold up the others: the rest
    // waits for the next turn.
    for (int round = 0; round < 16; ++round) {
        const ssize_t received = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (received > 0) {
            heardFrom = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void ClosingDrain::finish(int fd)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_connections.erase(fd);
    ::close(fd);
}

void ClosingDrain::schedule(const Connection& connection)
{
    m_deadlines.push(Deadline{connection.deadline, connection.fd, connection.serial});
}

bool ClosingDrain::isLive(const Deadline& deadline) const
{
    const auto found = m_connections.find(deadline.fd);
    return found != m_connections.end() && found->second.serial == deadline.serial
        && found->second.deadline == deadline.at;
}

int ClosingDrain::waitMs(Clock::time_point now)
{
    // Most connections end before their deadline: the thread would wake for nothing.
    while (!m_deadlines.empty() && !isLive(m_deadlines.top()))
        m_deadlines.pop();
    if (m_deadlines.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadlines.top().at - now).count();
    return int(std::clamp<long long>(left, 0, maxWaitMs));
}

} // namespace tesk::communication
