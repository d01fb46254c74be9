#include "core/intake/diskspace.h"

#include <limits>

#include <sys/statvfs.h>

namespace tesk::core {

std::optional<quint64> freeDiskSpace(const QString& folder)
{
    struct statvfs stats;
    if (::statvfs(folder.toLatin1().constData(), &stats) != 0)
        return std::nullopt;
    // f_bavail counts fragments, which are blocks on the file systems Linux has.
    return quint64(stats.f_frsize) * quint64(stats.f_bavail);
}

quint64 mebibytesToBytes(quint64 mebibytes)
{
    constexpr quint64 largest = std::numeric_limits<quint64>::max() >> 20;
    return mebibytes > largest ? std::numeric_limits<quint64>::max() : mebibytes << 20;
}

} // namespace tesk::core
