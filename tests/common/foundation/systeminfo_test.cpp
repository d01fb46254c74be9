/*
 * Feeds SystemInfo made-up /proc and /etc files and checks the figures, names and errors it
 * derives from them. The fixture points SystemInfo at a temporary root, write() puts a file below
 * it, and the static getters then read that file anew on each call. Disk space is instead compared
 * with statvfs() on a real directory, and the usage reporter runs for real against the log.
 */
#include "common/foundation/systeminfo.h"

#include "common/foundation/exception.h"
#include "common/foundation/resourceusagereporter.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

using tesk::SystemInfo;
using testsupport::thrownMessage;

namespace {

// Fixture "/proc" and "/etc" files under a temporary root.
class SystemInfoTest : public testing::Test
{
protected:
    void SetUp() override { SystemInfo::setSystemRootForTesting(root.path()); }
    // The root is static state shared by all tests, so leaving it set would send later ones to a
    // directory that is deleted with the fixture.
    void TearDown() override { SystemInfo::setSystemRootForTesting(QString()); }

    void write(const QString& path, const QByteArray& content)
    {
        const QString full = root.path() + path;
        // QFile does not create parent directories, so opening would fail without this.
        QDir().mkpath(QFileInfo(full).path());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir root;
};

} // namespace

// Load is the first loadavg figure in percent of the cores: 0.50 on 2 cores gives 25, and 3.00 on
// 2 gives 150, so it is not capped at 100. Without a processor line one core is assumed, even if
// the word occurs in a value, and an empty or non-numeric loadavg counts as 0. Since the load
// depends on both files, each row writes both first.
TEST_F(SystemInfoTest, ProcessorsAndLoad)
{
    const struct
    {
        const char* cpuinfo;
        const char* loadavg;
        int cores;
        int load;
    } cases[] = {
        {"processor\t: 0\nmodel\t: x\nprocessor\t: 1\n", "0.50 0.40 0.30 1/100 42\n", 2, 25},
        {"processor\t: 0\nprocessor\t: 1\n", "3.00 1 1 1/1 1\n", 2, 150},
        {"model name\t: no processor lines\n", "0.99 0 0\n", 1, 99},
        {"processor\t: 0\n", "", 1, 0},
        {"processor\t: 0\n", "busy 1 1\n", 1, 0},
    };
    for (const auto& c : cases) {
        write(QStringLiteral("/proc/cpuinfo"), c.cpuinfo);
        write(QStringLiteral("/proc/loadavg"), c.loadavg);
        EXPECT_EQ(SystemInfo::numberOfVirtualCpuCores(), c.cores) << c.cpuinfo;
        EXPECT_EQ(SystemInfo::currentLoad(), c.load) << c.loadavg;
    }
}

TEST_F(SystemInfoTest, Memory)
{
    write(QStringLiteral("/proc/meminfo"),
          "MemTotal:       16384000 kB\nMemFree:            1000 kB\nMemAvailable:   9999999 kB\n"
          "Buffers:             100 kB\nCached:             2000 kB\nSwapCached:      777777 kB\n"
          "Shmem:               600 kB\nSReclaimable:        500 kB\n");
    // 16384000 kB / 1024 = 16000 MB.
    EXPECT_EQ(SystemInfo::totalMemory(), 16000u);
    // Free, buffers, cached and reclaimable memory less the shared part make 1000 + 100 + 2000 +
    // 500 - 600 = 3000 kB, which truncates to 2 MB. Leaving the shared part in would give 3, and
    // counting MemAvailable or SwapCached would give hundreds or more.
    EXPECT_EQ(SystemInfo::availableMemory(), 2);

    // A missing MemTotal yields 0 without an error; only a value that is present but not a number
    // throws, as the last case shows.
    write(QStringLiteral("/proc/meminfo"), "MemFree: 4096 kB\n");
    EXPECT_EQ(SystemInfo::totalMemory(), 0u);
    EXPECT_EQ(SystemInfo::availableMemory(), 4);

    write(QStringLiteral("/proc/meminfo"), "MemTotal: unknown\n");
    EXPECT_EQ(thrownMessage([] { SystemInfo::totalMemory(); }, 0), QStringLiteral("Invalid RAM amount in /proc/meminfo"));
}

TEST_F(SystemInfoTest, MissingProcFileThrowsNamingIt)
{
    // The expected message holds the path below the temporary root, so it also proves that the
    // redirection is in effect.
    const QString path = root.path() + QStringLiteral("/proc/cpuinfo");
    EXPECT_EQ(thrownMessage([] { SystemInfo::numberOfVirtualCpuCores(); }, 0),
              QStringLiteral("Can't open file for reading ") + path);
}

// Files are added from the lowest priority to the highest and stay in place, so each new answer
// shows that its file is asked before those written earlier.
TEST_F(SystemInfoTest, OperatingSystemFromTheFirstFileThatAnswers)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(SystemInfo::operatingSystem(), QString());
    EXPECT_EQ(capture.countId(149), 1);

    write(QStringLiteral("/proc/version"), "Linux version 6.1.0 (gcc) #1 SMP\n");
    // The text is cut at the "#", and the space before it remains.
    EXPECT_EQ(SystemInfo::operatingSystem(), QStringLiteral("Linux version 6.1.0 (gcc) "));
    write(QStringLiteral("/etc/debian_version"), "12.8\nsecond line\n");
    EXPECT_EQ(SystemInfo::operatingSystem(), QStringLiteral("12.8"));
    write(QStringLiteral("/etc/system-release"), "\nnot the first line\n");
    // An existing file answers even if its first line is empty: debian_version is not consulted
    // again, and the final count of 149 shows that this is not logged as a failure.
    EXPECT_EQ(SystemInfo::operatingSystem(), QString());
    write(QStringLiteral("/etc/os-release"), "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(SystemInfo::operatingSystem(), QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    write(QStringLiteral("/etc/lsb-release"), "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.4 LTS\"\n");
    EXPECT_EQ(SystemInfo::operatingSystem(), QStringLiteral("Ubuntu 22.04.4 LTS"));
    EXPECT_EQ(capture.countId(149), 1);
}

TEST_F(SystemInfoTest, ProcessMemoryReport)
{
    testsupport::LogCapture capture;
    // Process id 0 is passed over without a report.
    SystemInfo::reportProcessMemoryInfo(0, QStringLiteral("quillon"));
    EXPECT_EQ(capture.countId(3651), 0);

    // VmHWM is left out on purpose; the report must then show -1 for it.
    write(QStringLiteral("/proc/4242/status"),
          "Name:\tquillon\nVmPeak:\t  2000 kB\nVmSize:\t  1500 kB\nVmRSS:\t   700 kB\nVmData:\t 1 kB\n");
    SystemInfo::reportProcessMemoryInfo(4242, QStringLiteral("quillon"));
    const QList<QString> lines = capture.sync();
    ASSERT_EQ(lines.size(), 1);
    const QString line = lines.constFirst();
    EXPECT_TRUE(line.contains(QStringLiteral("Resource Usage"))) << line.toStdString();
    const QString expectedOrder[] = {"PID='4242'",    "Identified Name='quillon'", "VmRSS='700'", "VmHWM='-1'",
                                     "VmSize='1500'", "VmPeak='2000'",             "Unit='KB'"};
    qsizetype at = 0;
    for (const QString& parameter : expectedOrder) {
        const qsizetype found = line.indexOf(parameter, at);
        EXPECT_GE(found, at) << parameter.toStdString() << " in " << line.toStdString();
        // A miss leaves the position alone, as the -1 would make indexOf() count from the end of
        // the line and upset the checks that follow.
        at = found < 0 ? at : found;
    }
}

TEST(SystemInfoDiskTest, DiskSpaceFollowsStatvfs)
{
    QTemporaryDir dir;
    EXPECT_EQ(SystemInfo::shortOperatingSystemName(), QStringLiteral("Linux"));
    struct statvfs info {};
    ASSERT_EQ(statvfs(QFile::encodeName(dir.path()).constData(), &info), 0);
    EXPECT_EQ(SystemInfo::totalDiskSpace(dir.path()), quint64(info.f_blocks) * info.f_frsize);
    // Free space moves while others write; the formula must match one reading.
    bool matched = false;
    // Another process may write between the two readings, so one agreement in 20 attempts is
    // enough.
    for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
        statvfs(QFile::encodeName(dir.path()).constData(), &info);
        matched = SystemInfo::availableDiskSpace(dir.path()) == quint64(info.f_bavail) * info.f_bsize;
    }
    EXPECT_TRUE(matched);
    EXPECT_TRUE(SystemInfo::isThereEnoughDiskSpace(0, dir.path()));
    // ~0ULL is 2^64 - 1, more bytes than a disk can offer.
    EXPECT_FALSE(SystemInfo::isThereEnoughDiskSpace(~0ULL, dir.path()));

    const QString missing = dir.filePath(QStringLiteral("missing/deeper"));
    EXPECT_EQ(thrownMessage([&] { SystemInfo::availableDiskSpace(missing); }, 0),
              QStringLiteral("Can't get free disk space via statvfs!"));
    EXPECT_EQ(thrownMessage([&] { SystemInfo::totalDiskSpace(missing); }, 0),
              QStringLiteral("Can't get total disk space via statvfs!"));
}

TEST(ResourceUsageReporterTest, ReportsAtStartAndOnEveryInterval)
{
    testsupport::LogCapture capture;
    tesk::ResourceUsageReporter reporter(QStringLiteral("quillon"), 50);
    reporter.start();
    bool enough = false;
    // Waits at most about 100 * 20 ms = 2 s for three reports. The result is judged only after
    // waitForQuit(), so a failure does not skip stopping the reporter.
    for (int i = 0; i < 100 && !enough; ++i) {
        QThread::msleep(20);
        enough = capture.countId(3651) >= 3;
    }
    reporter.waitForQuit();
    EXPECT_TRUE(enough);
    const QList<QString> lines = capture.sync();
    ASSERT_FALSE(lines.isEmpty());
    // The reporter is given a name but no process id, so the id in its line must be that of the
    // test process.
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("PID='%1'").arg(getpid()))) << lines.constFirst().toStdString();
}
