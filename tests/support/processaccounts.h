#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// System accounts in tests that run as root: who an account is, what a
// process of another account may do, and which ids running processes have.
namespace testsupport {

struct Account
{
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    QString name;
    // The name of the account's primary group.
    QString groupName;
};

inline Account lookUpAccount(const QString& name)
{
    Account account;
    std::vector<char> buffer(1 << 16);
    passwd user{};
    passwd* foundUser = nullptr;
    if (::getpwnam_r(name.toLocal8Bit().constData(), &user, buffer.data(), buffer.size(), &foundUser) != 0
        || !foundUser)
        return account;
    account.uid = user.pw_uid;
    account.gid = user.pw_gid;
    account.name = QString::fromLocal8Bit(user.pw_name);
    std::vector<char> groupBuffer(1 << 16);
    group primary{};
    group* foundGroup = nullptr;
    if (::getgrgid_r(user.pw_gid, &primary, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 || !foundGroup)
        return account;
    account.groupName = QString::fromLocal8Bit(primary.gr_name);
    account.found = true;
    return account;
}

namespace detail {

// Gives a forked child of a threaded process the user, the primary group and
// exactly the supplementary groups: system calls only, no library wrapper
// that would try to reach the parent's other threads.
inline bool takeIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0
        && ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

// The exit status of the child; -1 when it did not exit by itself.
inline int exitStatusOf(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace detail

// Connects to the Unix-domain socket at path from a child process that runs
// with the user, the primary group and exactly the supplementary groups
// given, and closes the connection at once. 0 when the connection was made,
// otherwise the errno of connect (EACCES: the socket refused the identity);
// -1 when the child could not take the identity. Needs root.
inline int connectAs(const QString& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    if (size_t(native.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (!detail::takeIdentity(uid, gid, groups))
            ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            ::_exit(255);
        const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
        ::close(fd);
        // Every errno value fits below 255.
        ::_exit(result);
    }
    const int status = detail::exitStatusOf(child);
    return status == 255 ? -1 : status;
}

// Runs the function in a forked child that has the account's user and its
// primary group as its only group, and returns the child's exit status: the
// function's result (keep it within 0 to 254), 255 when the child could not
// take the identity, -1 when there was no child or it did not exit by itself.
// The calling process and its threads keep their identity. The function runs
// in the child of a threaded process: it must not wait for other threads.
// Needs root.
inline int exitStatusAs(const Account& account, const std::function<int()>& function)
{
    const std::vector<gid_t> groups{account.gid};
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (!detail::takeIdentity(account.uid, account.gid, groups))
            ::_exit(255);
        ::_exit(function());
    }
    return detail::exitStatusOf(child);
}

// While it lives, every thread of the process (glibc changes the ids of all
// of them) has the account's user and primary group as its effective ids,
// so root's override of file modes is gone for what the process's own code
// opens; the real and saved ids stay root's, and the going object takes root
// back. A process that does not run as root keeps its identity: the modes
// already hold for it. Made and destroyed on one thread; what other threads
// do in between runs under the account.
class EffectiveAccountScope
{
public:
    explicit EffectiveAccountScope(const Account& account)
    {
        if (::geteuid() != 0) {
            m_holds = true;
            return;
        }
        if (::setegid(account.gid) != 0)
            return;
        if (::seteuid(account.uid) != 0) {
            (void)::setegid(0);
            return;
        }
        m_changed = true;
        m_holds = true;
    }

    ~EffectiveAccountScope()
    {
        if (m_changed) {
            (void)::seteuid(0);
            (void)::setegid(0);
        }
    }

    EffectiveAccountScope(const EffectiveAccountScope&) = delete;
    EffectiveAccountScope& operator=(const EffectiveAccountScope&) = delete;

    // Whether the process now runs without root's override.
    bool holds() const { return m_holds; }

private:
    bool m_changed = false;
    bool m_holds = false;
};

// The ids of a running process from /proc/<pid>/status: real, effective,
// saved and file-system user and group ids, and its supplementary groups.
struct ProcessIds
{
    std::vector<qint64> uids;
    std::vector<qint64> gids;
    std::vector<qint64> groups;
};

inline ProcessIds processIds(qint64 pid)
{
    ProcessIds ids;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return ids;
    const auto numbers = [](const QByteArray& line) {
        std::vector<qint64> values;
        for (const QByteArray& word : line.mid(line.indexOf(':') + 1).simplified().split(' '))
            if (!word.isEmpty())
                values.push_back(word.toLongLong());
        return values;
    };
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            ids.uids = numbers(line);
        else if (line.startsWith("Gid:"))
            ids.gids = numbers(line);
        else if (line.startsWith("Groups:"))
            ids.groups = numbers(line);
    }
    return ids;
}

// The children of a running process, by pid.
inline QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!list.open(QIODevice::ReadOnly))
        return children;
    for (const QByteArray& word : list.readAll().simplified().split(' '))
        if (word.toLongLong() > 0)
            children.append(word.toLongLong());
    return children;
}

// The children of a process that forks count of them and has each give up
// root right after its fork (as nginx's master does with its workers when it
// runs as root): waits, at most timeoutMs, until there are count of them and
// none holds uid 0 any more, then returns them as they are.
inline QList<qint64> childrenOnceTheyLeftRoot(qint64 pid, qsizetype count, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QList<qint64> children = childrenOf(pid);
        const bool settled = children.size() == count && std::all_of(children.begin(), children.end(), [](qint64 child) {
            const std::vector<qint64> uids = processIds(child).uids;
            return !uids.empty() && std::find(uids.begin(), uids.end(), 0) == uids.end();
        });
        if (settled || clock.hasExpired(timeoutMs))
            return children;
        QThread::msleep(20);
    }
}

} // namespace testsupport
