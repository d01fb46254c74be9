#pragma once

#include <chrono>
#include <ctime>

namespace tesk {

// CLOCK_MONOTONIC's reading the span from now, as sem_clockwait() and the
// other waits on that clock take their deadline. Any thread.
inline timespec monotonicAfter(std::chrono::nanoseconds span)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::chrono::nanoseconds at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + span;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    return {time_t(seconds.count()), long((at - seconds).count())};
}

} // namespace tesk
