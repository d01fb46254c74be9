#pragma once

// What the benchmarks share: pinning the server and its load generator to
// CPUs of their own, and the CPU time and memory of the server's processes.

#include "support/processmemory.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {

// The CPUs this process may run on, in order.
inline std::vector<int> availableCpus()
{
    cpu_set_t available;
    CPU_ZERO(&available);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof available, &available) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &available))
            cpus.push_back(cpu);
    return cpus;
}

inline QString cpuList(const std::vector<int>& cpus)
{
    QStringList list;
    for (const int cpu : cpus)
        list.append(QString::number(cpu));
    return list.join(QLatin1Char(','));
}

// Pins this process (before it starts any thread or child, which inherit it)
// to its first serverCpus CPUs; up to loadCpus of the others, as a taskset
// list, for the load generator. Empty when the machine has no CPU left over,
// and then nothing is pinned.
inline QString pinServer(int serverCpus, int loadCpus)
{
    const std::vector<int> cpus = availableCpus();
    if (int(cpus.size()) <= serverCpus)
        return {};
    cpu_set_t server;
    CPU_ZERO(&server);
    for (int i = 0; i < serverCpus; ++i)
        CPU_SET(cpus[size_t(i)], &server);
    if (sched_setaffinity(0, sizeof server, &server) != 0)
        return {};
    const auto first = cpus.begin() + serverCpus;
    return cpuList(std::vector<int>(first, first + std::min<std::ptrdiff_t>(loadCpus, cpus.end() - first)));
}

// The process and its children (one level down) as pids, from /proc.
inline QList<QByteArray> processTree(const QByteArray& pid)
{
    QFile childrenFile(QStringLiteral("/proc/%1/task/%1/children").arg(QString::fromLatin1(pid)));
    QList<QByteArray> pids{pid};
    if (childrenFile.open(QIODevice::ReadOnly))
        for (const QByteArray& child : childrenFile.readAll().simplified().split(' '))
            if (!child.isEmpty())
                pids.append(child);
    return pids;
}

// The CPUs a process may run on; empty when they cannot be read.
inline std::vector<int> cpusOf(const QByteArray& pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(pid_t(pid.toInt()), sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

// Pins a process and its children to the CPUs given (the processes it
// starts later inherit it, as a postmaster's new backends do); false when
// one of them could not be pinned.
inline bool pinProcessTree(const QByteArray& pid, const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    bool all = !cpus.empty();
    for (const QByteArray& one : processTree(pid))
        all = sched_setaffinity(pid_t(one.toInt()), sizeof set, &set) == 0 && all;
    return all;
}

// Pins a process tree for its lifetime and gives it back the CPUs it had.
class PinnedProcessTree
{
public:
    PinnedProcessTree(QByteArray pid, const std::vector<int>& cpus)
        : m_pid(std::move(pid))
        , m_before(cpusOf(m_pid))
    {
        pinned = !m_before.empty() && pinProcessTree(m_pid, cpus);
    }
    ~PinnedProcessTree()
    {
        if (!m_before.empty())
            pinProcessTree(m_pid, m_before);
    }
    PinnedProcessTree(const PinnedProcessTree&) = delete;
    PinnedProcessTree& operator=(const PinnedProcessTree&) = delete;

    bool pinned = false;

private:
    QByteArray m_pid;
    std::vector<int> m_before;
};

// CPU time of this process, which holds the core's threads, in microseconds.
inline qint64 processCpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) { return qint64(time.tv_sec) * 1000000 + time.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// CPU time of the process and its children (its workers, one level down) in
// microseconds, from /proc; 0 when it cannot be read.
inline qint64 processTreeCpuMicroseconds(const QByteArray& pid)
{
    const QList<QByteArray> pids = processTree(pid);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    qint64 ticks = 0;
    for (const QByteArray& one : std::as_const(pids)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(one)));
        if (one.isEmpty() || !stat.open(QIODevice::ReadOnly))
            continue;
        // After the command name, which may hold spaces: utime and stime are the 12th and 13th fields.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            ticks += fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }
    return ticksPerSecond > 0 ? ticks * 1000000 / ticksPerSecond : 0;
}

// CPU time of nginx (its master, read from the pid file, and its workers) in
// microseconds; 0 when it cannot be read.
inline qint64 nginxCpuMicroseconds(const QString& pidPath)
{
    QFile pidFile(pidPath);
    if (!pidFile.open(QIODevice::ReadOnly))
        return 0;
    return processTreeCpuMicroseconds(pidFile.readAll().trimmed());
}

using testsupport::memoryKib;

// The command line as text, the program first.
inline QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

using testsupport::resetPeakMemory;

} // namespace bench
