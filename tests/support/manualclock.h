#pragma once

#include <QtCore/QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace testsupport {

// Points a clock of milliseconds since the epoch at a counter the test
// moves; install it before other threads read the clock.
inline std::shared_ptr<std::atomic<qint64>> installManualClock(std::function<qint64()>& clock, qint64 start)
{
    auto time = std::make_shared<std::atomic<qint64>>(start);
    clock = [time] { return time->load(); };
    return time;
}

} // namespace testsupport
