#include "rest/configpathlock.h"

#include <map>

namespace tesk::rest {

namespace {

struct PathEntry
{
    std::mutex mutex;
    std::atomic<int> waiting{0};
};

PathEntry& pathEntry(const QString& path)
{
    static std::mutex tableMutex;
    // Nodes of a map never move, so an entry handed out stays valid.
    static std::map<QString, PathEntry> table;
    const std::lock_guard<std::mutex> guard(tableMutex);
    return table[path];
}

} // namespace

ConfigPathLock::ConfigPathLock(const QString& path)
{
    PathEntry& entry = pathEntry(path);
    ++entry.waiting;
    m_lock = std::unique_lock<std::mutex>(entry.mutex);
    --entry.waiting;
}

int ConfigPathLock::waitingFor(const QString& path)
{
    return pathEntry(path).waiting.load();
}

} // namespace tesk::rest
