#pragma once

// The cloud sending service's timers and cycle, reached on its own thread.

#include "core/cloud/cloud.h"

#include "common/foundation/thread/ownerthreadcall.h"

namespace tesk::core {

class CloudTestAccess
{
    template<typename F>
    static auto onThread(Cloud& cloud, F f) -> decltype(f())
    {
        decltype(f()) value{};
        tesk::runOnOwnerThread(&cloud, [&] { value = f(); });
        return value;
    }

public:
    static bool sendTimerActive(Cloud& cloud) { return onThread(cloud, [&] { return cloud.sendTimer.isActive(); }); }
    static int sendInterval(Cloud& cloud) { return onThread(cloud, [&] { return cloud.sendTimer.interval(); }); }
    static int updateInterval(Cloud& cloud) { return onThread(cloud, [&] { return cloud.updateTimer.interval(); }); }
    static qint64 pending(Cloud& cloud) { return onThread(cloud, [&] { return cloud.pendingUploads; }); }
    // A sending cycle now, on the service thread.
    static void cycle(Cloud& cloud)
    {
        tesk::runOnOwnerThread(&cloud, [&] {
            cloud.sendTimer.stop();
            cloud.checkQuarantine_slot();
        });
    }
};

} // namespace tesk::core
