#pragma once

#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>

namespace tesk::core {

// Follows the time-out of synchronous scans ("/admin/config/file/sync").
// notify() may come from any thread; getTimeout() reads without a lock.
class SyncFileScanTimeoutListener : public rest::ConfigDb::Listener
{
public:
    ~SyncFileScanTimeoutListener() override = default;

    // The time-out in minutes before any setting arrives, and the default
    // the configuration store writes for a fresh installation.
    static constexpr int getDefaultTimeout() { return 5; }

    // The wait in milliseconds.
    qint64 getTimeout() const;

    // A setting without a numeric "timeout" gives 0 minutes: the next wait
    // expires at once, which the validator otherwise never lets through.
    void notify(const QString& key, const QVariantMap& value) override;
    QList<QString> registerFor() override;

private:
    std::atomic<qint32> m_timeoutMinutes{getDefaultTimeout()};
};

} // namespace tesk::core
