/*
 * Reads host and process facts from /proc, /etc and statvfs() and turns them into numbers or short
 * texts. The /proc and /etc files are reached through systemFile(), which puts the shared root in
 * front, and come back from readFile() as lines; the memory methods search these by prefix and let
 * firstNumber() pick out the figure. An unreadable file or a failed statvfs() throws. Only
 * fileRegexpSearch() catches that, so that operatingSystem() can go on to its next source.
 */
#include "common/foundation/systeminfo.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <sys/statvfs.h>
#include <unistd.h>

namespace tesk {

namespace {

// Handed out by reference so that the setter can assign to it. Nothing locks it, which is why it
// may only change while no other thread reads.
QString& systemRoot()
{
    static QString root;
    return root;
}

QString systemFile(const QString& path)
{
    return systemRoot() + path;
}

struct statvfs fileSystemOf(const QString& path, const char* failure)
{
    struct statvfs info {};
    if (statvfs(path.toLatin1().constData(), &info) != 0)
        throw Exception(QString::fromLatin1(failure), 0);
    return info;
}

// The first run of decimal digits of the line, as the regular expression
// "(\d+)" finds it.
QString firstNumber(const QString& line)
{
    static const QRegularExpression digits(QStringLiteral("(\\d+)"));
    const QRegularExpressionMatch match = digits.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

void SystemInfo::setSystemRootForTesting(const QString& root)
{
    systemRoot() = root;
}

QString SystemInfo::shortOperatingSystemName()
{
    return QStringLiteral("Linux");
}

quint64 SystemInfo::availableDiskSpace(const QString& path)
{
    const struct statvfs info = fileSystemOf(path, "Can't get free disk space via statvfs!");
    return quint64(info.f_bavail) * quint64(info.f_bsize);
}

bool SystemInfo::isThereEnoughDiskSpace(unsigned long long bytes, const QString& path)
{
    return availableDiskSpace(path) > bytes;
}

quint64 SystemInfo::totalDiskSpace(const QString& path)
{
    const struct statvfs info = fileSystemOf(path, "Can't get total disk space via statvfs!");
    // f_blocks counts units of f_frsize. Both are widened before the multiplication, so the
    // product is formed in 64 bits whatever the width of the fields.
    return quint64(info.f_blocks) * quint64(info.f_frsize);
}

QStringList SystemInfo::readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Exception(QStringLiteral("Can't open file for reading %1").arg(path), 0);
    // Splitting keeps empty parts, so even an empty file gives one empty line and the list is
    // never empty.
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
}

int SystemInfo::numberOfVirtualCpuCores()
{
    int count = 0;
    const QStringList lines = readFile(systemFile(QStringLiteral("/proc/cpuinfo")));
    for (const QString& line : lines)
        count += line.startsWith(QLatin1String("processor")) ? 1 : 0;
    // The fallback to 1 also keeps currentLoad() from dividing by zero when no line starts with
    // "processor".
    return count == 0 ? 1 : count;
}

int SystemInfo::currentLoad()
{
    const QStringList lines = readFile(systemFile(QStringLiteral("/proc/loadavg")));
    const QString first = lines.isEmpty() ? QString() : lines.constFirst();
    const double oneMinute = first.split(QLatin1Char(' ')).constFirst().toDouble();
    // The fraction is cut off: a load of 1.50 on 4 processors is 37.5 and gives 37. More work than
    // processors gives over 100, and a text that is no number counts as 0.
    return int(oneMinute / numberOfVirtualCpuCores() * 100);
}

quint32 SystemInfo::totalMemory()
{
    quint32 megabytes = 0;
    const QStringList lines = readFile(systemFile(QStringLiteral("/proc/meminfo")));
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("MemTotal")))
            continue;
        const QString kilobytes = firstNumber(line);
        if (kilobytes.isEmpty())
            throw Exception(QStringLiteral("Invalid RAM amount in /proc/meminfo"), 0);
        // From kilobytes to megabytes, rounded down: "MemTotal: 16384256 kB" gives 16000. Without
        // a MemTotal line the result stays 0; only a line without digits throws.
        megabytes = quint32(kilobytes.toULongLong() >> 10);
    }
    return megabytes;
}

qint32 SystemInfo::availableMemory()
{
    qint32 memFree = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0;
    // The colon is part of each prefix, so that "ShmemHugePages:" does not overwrite the figure of
    // "Shmem:". A figure whose line is absent stays 0.
    const std::pair<const char*, qint32*> figures[] = {
        {"MemFree:", &memFree}, {"Buffers:", &buffers}, {"Cached:", &cached},
        {"SReclaimable:", &reclaimable}, {"Shmem:", &shmem},
    };
    const QStringList lines = readFile(systemFile(QStringLiteral("/proc/meminfo")));
    for (const QString& line : lines) {
        for (const auto& [prefix, figure] : figures) {
            if (line.startsWith(QLatin1String(prefix))) {
                *figure = firstNumber(line).toInt();
                break;
            }
        }
    }
    // The kernel counts shared memory within Cached although it cannot simply be dropped, hence
    // the subtraction. With 1024000 free, 102400 buffers, 2048000 cached, 204800 reclaimable and
    // 307200 shared, 3072000 kB remain, which is 3000 MB.
    return (memFree + buffers + cached + reclaimable - shmem) / 1024;
}

QStringList SystemInfo::fileRegexpSearch(const QString& path, const QRegularExpression& expression)
{
    QStringList lines;
    try {
        lines = readFile(path);
    } catch (const Exception& e) {
        TESK_LOG(Log::DUMP, 132, systemInfoLogCategory(), QStringLiteral("SystemInfo::fileRegexpSearch: cannot match regexp"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
        return {};
    }
    // Joined again so that the expression sees the whole text. A dot does not match a line feed by
    // default, so "(.*)" yields just the first line.
    const QRegularExpressionMatch match = expression.match(lines.join(QLatin1Char('\n')));
    if (!match.hasMatch()) {
        QString shown;
        QDebug(&shown) << expression;
        TESK_LOG(Log::DUMP, 128, systemInfoLogCategory(), QStringLiteral("Can't find match: "),
                 Log::createLogParameter(QStringLiteral("filename"), path),
                 Log::createLogParameter(QStringLiteral("regexp"), shown.trimmed()));
        return {};
    }
    // The first captured text is the whole match; dropping it leaves the groups. An expression
    // without groups therefore returns an empty list, which callers cannot tell from no match.
    QStringList groups = match.capturedTexts();
    groups.removeFirst();
    return groups;
}

QString SystemInfo::operatingSystem()
{
    // Tried in this order, and the first file with a match decides, so the files with a quoted
    // description come before the plain release files. The kernel's version text is the last
    // resort, cut before its first '#': "Linux host #1 SMP" gives "Linux host " with the blank
    // kept.
    const std::pair<const char*, const char*> sources[] = {
        {"/etc/lsb-release", "DISTRIB_DESCRIPTION=\"(.*)\""},
        {"/etc/os-release", "PRETTY_NAME=\"(.*)\""},
        {"/etc/system-release", "(.*)"},
        {"/etc/redhat-release", "(.*)"},
        {"/etc/centos-release", "(.*)"},
        {"/etc/fedora-release", "(.*)"},
        {"/etc/gentoo-release", "(.*)"},
        {"/etc/SuSE-release", "(.*)"},
        {"/etc/debian_version", "(.*)"},
        {"/proc/version", "([^#]*)\\s*#?"},
    };
    for (const auto& [file, pattern] : sources) {
        const QStringList found =
            fileRegexpSearch(systemFile(QString::fromLatin1(file)), QRegularExpression(QString::fromLatin1(pattern)));
        if (!found.isEmpty())
            return found.join(QLatin1Char(' '));
    }
    TESK_LOG(Log::WARNING, 149, systemInfoLogCategory(), QStringLiteral("Failed to gather OS information"));
    return QString();
}

void SystemInfo::reportProcessMemoryInfo(qint64 pid, const QString& name)
{
    if (pid <= 0)
        return;
    const QStringList lines = readFile(systemFile(QStringLiteral("/proc/%1/status").arg(pid)));
    const char* const prefixes[] = {"VmPeak", "VmSize", "VmRSS", "VmHWM"};
    // Same order as the prefixes; the log call below picks the figures by these indexes. A figure
    // not found is logged as -1.
    qint64 figures[] = {-1, -1, -1, -1};
    bool seen[] = {false, false, false, false};
    int seenCount = 0;
    for (const QString& line : lines) {
        for (int i = 0; i < 4; ++i) {
            if (!line.startsWith(QLatin1String(prefixes[i])))
                continue;
            // Counts each prefix once, even if its line is repeated, so that reading stops early
            // only when all four have been seen.
            if (!seen[i]) {
                seen[i] = true;
                ++seenCount;
            }
            const QString number = firstNumber(line);
            if (!number.isEmpty())
                figures[i] = number.toLongLong();
            break;
        }
        if (seenCount == 4)
            break;
    }
    TESK_LOG(Log::DEBUG, 3651, systemInfoLogCategory(), QStringLiteral("Resource Usage"),
             Log::createLogParameter(QStringLiteral("PID"), pid),
             Log::createLogParameter(QStringLiteral("Identified Name"), name),
             Log::createLogParameter(QStringLiteral("VmRSS"), figures[2]),
             Log::createLogParameter(QStringLiteral("VmHWM"), figures[3]),
             Log::createLogParameter(QStringLiteral("VmSize"), figures[1]),
             Log::createLogParameter(QStringLiteral("VmPeak"), figures[0]),
             Log::createLogParameter(QStringLiteral("Unit"), QStringLiteral("KB")));
}

void SystemInfo::reportCurrentProcessMemoryInfo(const QString& name)
{
    reportProcessMemoryInfo(getpid(), name);
}

} // namespace tesk
