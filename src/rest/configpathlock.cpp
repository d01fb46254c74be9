#include "rest/configpathlock.h"

#include <map>

namespace tesk::rest {

namespace {

std::mutex& pathMutex(const QString& path)
{
    static std::mutex tableMutex;
    // Nodes of a map never move, so a mutex handed out stays valid.
    static std::map<QString, std::mutex> table;
    const std::lock_guard<std::mutex> guard(tableMutex);
    return table[path];
}

} // namespace

ConfigPathLock::ConfigPathLock(const QString& path)
    : m_lock(pathMutex(path))
{
}

} // namespace tesk::rest
