#include "common/foundation/log/logger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isFolder(const char* path)
{
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The managed PostgreSQL server's set-up writes its service files into the
// machine's own /etc/init.d and systemd unit folder, and asks systemd to
// start it. A test process run as root gets a mount namespace of its own
// before it starts a thread: there those folders are overlays whose writes
// go to a tmpfs that ends with the process, and systemd's runtime folder is
// hidden, so that the server is started by its script, which the test
// wrote. What else the tests mount ends with the process too.
void keepTheMachinesServiceFolders()
{
    if (::geteuid() != 0)
        return;
    const auto fail = [](const char* step) {
        std::fprintf(stderr, "testmain: %s: %s; the tests may change the machine's service folders\n", step,
                     std::strerror(errno));
    };
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making the mounts private");
    char scratch[] = "/tmp/quillon-test-mounts.XXXXXX";
    if (!::mkdtemp(scratch))
        return fail("mkdtemp");
    const std::string root = scratch;
    const bool mounted = ::mount("quillon-test", scratch, "tmpfs", 0, "mode=0700") == 0;
    if (!mounted)
        fail("mounting the scratch tmpfs");
    int layer = 0;
    for (const char* folder : {"/etc/init.d", "/usr/lib/systemd/system"}) {
        if (!mounted || !isFolder(folder))
            continue;
        const std::string upper = root + "/upper" + std::to_string(layer);
        const std::string work = root + "/work" + std::to_string(layer++);
        const std::string options = "lowerdir=" + std::string(folder) + ",upperdir=" + upper + ",workdir=" + work;
        if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0
            || ::mount("overlay", folder, "overlay", 0, options.c_str()) != 0)
            fail(folder);
    }
    // The overlays hold the tmpfs; its mount point need not stay behind.
    if (mounted)
        ::umount2(scratch, MNT_DETACH);
    ::rmdir(scratch);
    if (isFolder("/run/systemd/system") && ::mount("quillon-test", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
        fail("hiding /run/systemd");
}

qsizetype threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Qt's threads are detached: QThread::wait() returns before the thread has run
// its thread-local destructors, OpenSSL's among them. A process that exits in
// that gap loses those states to the exit handlers, and LeakSanitizer reports
// them. So the threads the tests started get a while to end for good; threads
// that stop ending are long-lived ones, and the wait stops with them.
void awaitThreadsStartedByTests(qsizetype atStart)
{
    QThreadPool::globalInstance()->waitForDone(3000);
    const QDeadlineTimer deadline(3000);
    QDeadlineTimer stalled(200);
    qsizetype count = threadCount();
    while (count > atStart && !deadline.hasExpired() && !stalled.hasExpired()) {
        QThread::msleep(5);
        const qsizetype now = threadCount();
        if (now < count)
            stalled.setRemainingTime(200);
        count = now;
    }
}

} // namespace

// Qt's event loops, sockets and threads want an application object.
int main(int argc, char** argv)
{
    keepTheMachinesServiceFolders();
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // As in the product: the logger exists before anything logs.
    Log::Logger::init();
    const qsizetype threadsAtStart = threadCount();
    const int result = RUN_ALL_TESTS();
    awaitThreadsStartedByTests(threadsAtStart);
    return result;
}
