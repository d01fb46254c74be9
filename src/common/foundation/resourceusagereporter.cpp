/*
 * Logs the process's memory use from its own thread: once in init(), then on each timer tick until
 * deinit().
 */
#include "common/foundation/resourceusagereporter.h"

#include "common/foundation/systeminfo.h"

namespace tesk {

ResourceUsageReporter::ResourceUsageReporter(const QString& name, int intervalMs)
    : m_name(name)
{
    // A member without a parent does not follow the object's own move, and a timer can only be
    // started and stopped from the thread it lives in.
    m_timer.moveToThread(this);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { reportResourceUsage_slot(); }, Qt::DirectConnection);
}

ResourceUsageReporter::~ResourceUsageReporter() = default;

void ResourceUsageReporter::reportResourceUsage_slot()
{
    SystemInfo::reportCurrentProcessMemoryInfo(m_name);
}

void ResourceUsageReporter::init()
{
    reportResourceUsage_slot();
    m_timer.start();
}

void ResourceUsageReporter::deinit()
{
    m_timer.stop();
    EventLoopThread::deinit();
}

} // namespace tesk
