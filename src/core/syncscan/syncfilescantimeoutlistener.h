#pragma once

namespace tesk::core {

// Follows the time-out of synchronous scans ("/admin/config/file/sync").
class SyncFileScanTimeoutListener
{
public:
    // The time-out in minutes before any setting arrives, and the default
    // the configuration store writes for a fresh installation.
    static constexpr int getDefaultTimeout() { return 5; }
};

} // namespace tesk::core
