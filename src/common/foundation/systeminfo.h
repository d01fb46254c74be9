#pragma once

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk {

// Facts about the host and the process, read anew from the kernel's and the
// distribution's files on every call. Keeps no state; any thread may call it.
// Failures are tesk::Exception with code 0.
class SystemInfo
{
public:
    static QString shortOperatingSystemName();

    // Bytes of the path's file system available to unprivileged users.
    static quint64 availableDiskSpace(const QString& path);
    // Available space strictly greater than the bytes asked for.
    static bool isThereEnoughDiskSpace(unsigned long long bytes, const QString& path);
    static quint64 totalDiskSpace(const QString& path);

    // The file's lines (Latin-1); a final line feed gives an empty last line.
    static QStringList readFile(const QString& path);

    // At least 1.
    static int numberOfVirtualCpuCores();
    // The one-minute load average as a percentage of all processors.
    static int currentLoad();
    // Megabytes.
    static quint32 totalMemory();
    static qint32 availableMemory();

    // The capture groups of the first match in the file; empty when the file
    // cannot be read or nothing matches (both logged at DUMP).
    static QStringList fileRegexpSearch(const QString& path, const QRegularExpression& expression);
    // A one-line description of the distribution; empty when none is found.
    static QString operatingSystem();

    // Logs the memory figures of the process (nothing for a pid below 1).
    static void reportProcessMemoryInfo(qint64 pid, const QString& name);
    static void reportCurrentProcessMemoryInfo(const QString& name);

    // Reads "/proc" and "/etc" under the given folder instead of "/"; for
    // tests with fixture files. Not for use while other threads call in.
    static void setSystemRootForTesting(const QString& root);
};

} // namespace tesk
