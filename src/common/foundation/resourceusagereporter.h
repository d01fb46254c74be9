#pragma once

#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QString>
#include <QtCore/QTimer>

namespace tesk {

// A worker thread that logs the process's memory use under a name when it
// starts and then on every interval (two minutes by default).
class ResourceUsageReporter : public EventLoopThread
{
public:
    explicit ResourceUsageReporter(const QString& name, int intervalMs = 120000);
    ~ResourceUsageReporter() override;

    void reportResourceUsage_slot();

protected:
    void init() override;
    void deinit() override;

private:
    QTimer m_timer;
    const QString m_name;
};

} // namespace tesk
