#pragma once

// This process's memory as the kernel counts it, for tests and benchmarks
// that bound what a piece of work makes the process hold at its peak.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

namespace testsupport {

// Under a sanitizer the memory it keeps beside every byte the program uses
// counts in the process's RSS: a bound on what the process holds at its
// peak is the program's own only without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool RSS_IS_THE_PROGRAMS = false;
#else
inline constexpr bool RSS_IS_THE_PROGRAMS = true;
#endif

// A memory figure of this process from /proc/self/status ("VmRSS",
// "VmHWM") in KiB; 0 when it cannot be read.
inline qint64 memoryKib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Starts this process's peak RSS ("VmHWM") afresh from its current RSS;
// false when the kernel does not allow it.
inline bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace testsupport
