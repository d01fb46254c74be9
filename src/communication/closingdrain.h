#pragma once

#include <chrono>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

namespace tesk::communication {

// Ends half-closed front-end connections for the threads that served them:
// drops what the front end still sends until it closes, and closes the
// descriptor then, or when the front end stays silent through the first
// second, or when the time-out has passed since the hand-over. One thread
// of its own waits on every such connection at once, so the thread that
// answered a request goes on at once instead of sleeping until the front
// end hangs up.
class ClosingDrain
{
public:
    // Takes the half-closed descriptor over (timeout in ms from now);
    // false, with the descriptor untouched, when the drain cannot watch it.
    // Any thread.
    static bool adopt(int fd, int timeoutMs);

private:
    using Clock = std::chrono::steady_clock;

    struct Connection
    {
        int fd = -1;
        Clock::time_point start;
        Clock::time_point deadline;
        int timeoutMs = 0;
        bool heardFrom = false;
        // Tells this connection's deadlines from those of an earlier one
        // that had the same descriptor.
        unsigned long long serial = 0;
    };
    struct Deadline
    {
        Clock::time_point at;
        int fd;
        unsigned long long serial;
        bool operator>(const Deadline& other) const { return at > other.at; }
    };

    ClosingDrain();
    static ClosingDrain* instance();

    bool watch(int fd, int timeoutMs);
    void run();
    // Takes the connections handed over since the last turn. Drain thread.
    void takeArrivals();
    // Reads and drops what is there; false once the connection is to be closed.
    static bool drop(int fd, bool& heardFrom);
    void finish(int fd);
    void schedule(const Connection& connection);
    // Whether the deadline is still the connection's own.
    bool isLive(const Deadline& deadline) const;
    // Until the next live deadline (-1: none), dropping stale ones.
    int waitMs(Clock::time_point now);

    // Whether the thread runs: without it nothing is taken over.
    bool m_running = false;
    int m_epoll = -1;
    // Wakes the thread for a deadline earlier than the one it sleeps to.
    int m_wake = -1;

    // Guards only the hand-over: the threads that hand connections over
    // never wait while the drain thread reads or closes.
    std::mutex m_arrivalLock;
    std::vector<Connection> m_arrivals;
    Clock::time_point m_sleepingUntil = Clock::time_point::max();

    // The drain thread's own.
    std::vector<Connection> m_taken;
    std::unordered_map<int, Connection> m_connections;
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> m_deadlines;
    unsigned long long m_serial = 0;
};

} // namespace tesk::communication
