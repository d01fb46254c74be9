#include "communication/frontendtimeout.h"

#include <atomic>

namespace tesk::communication {

namespace {

// Set once at start-up and read by every request executor.
std::atomic<int> frontendTimeout{60000};

} // namespace

int getFrontendTimeout()
{
    return frontendTimeout.load(std::memory_order_relaxed);
}

void setFrontendTimeout(int timeout)
{
    frontendTimeout.store(timeout, std::memory_order_relaxed);
}

} // namespace tesk::communication
