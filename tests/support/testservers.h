#pragma once

// What the fixtures of the servers that the tests start share: finding out
// whether a suite that needs the server runs, seeing it accept, and waiting
// for its process to end.

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLatin1String>
#include <QtCore/QList>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

namespace testsupport {

// Whether a suite of this run whose name contains the part and ends in "IT"
// will run, leaving out those whose name contains unless (when given); for
// the global environments that start a server only when needed.
inline bool integrationSuiteRuns(const QLatin1String& part, const QLatin1String& unless = QLatin1String())
{
    const testing::UnitTest* const tests = testing::UnitTest::GetInstance();
    for (int i = 0; i < tests->total_test_suite_count(); ++i) {
        const QString name = QString::fromUtf8(tests->GetTestSuite(i)->name());
        if (tests->GetTestSuite(i)->should_run() && name.endsWith(QLatin1String("IT")) && name.contains(part)
            && (unless.isEmpty() || !name.contains(unless)))
            return true;
    }
    return false;
}

// The interval at which a fixture looks again at a server it waits for.
inline void pauseBeforeNextLook()
{
    const timespec interval{0, 20 * 1000000L};
    ::nanosleep(&interval, nullptr);
}

// Writes the file whole, readable and writable by its owner only.
inline bool writePrivateFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The file's text; empty when it cannot be read.
inline QString readTextFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Whether something accepts TCP connections on the loopback port.
inline bool acceptsOnLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The child's exit status, or -1 when it ran past the time (it is then
// killed) or was killed.
inline int waitForExit(pid_t child, int timeoutMs)
{
    int status = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeoutMs) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        pauseBeforeNextLook();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// Waits until the started server is ready; false when it exits first
// (the pid becomes -1) or the time runs out (it keeps running).
inline bool awaitServer(pid_t& pid, const std::function<bool()>& ready, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (ready())
            return true;
        pauseBeforeNextLook();
    }
    return false;
}

// Starts the program (a path, or a name found on PATH) with its output
// appended to the log file; the child dies with the test process.
inline pid_t spawnServer(const QList<QByteArray>& arguments, const QString& logFile)
{
    std::vector<char*> argv;
    for (const QByteArray& argument : arguments)
        argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);
    const QByteArray log = QFile::encodeName(logFile);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

} // namespace testsupport
