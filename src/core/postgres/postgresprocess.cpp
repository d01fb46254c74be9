/*
 * Prepares everything a child needs to run under another account in the parent, and lets the child
 * only switch or exit. The constructor looks up the ids and groups, then installModifier copies
 * them into a function that QProcess runs in the child between fork and exec. A failed lookup is
 * not reported by the constructor; it surfaces when the child starts, as an error text and an exit
 * code.
 */
#include "core/postgres/postgresprocess.h"

#include "core/postgres/postgresconstants.h"

#include "common/foundation/util/accountgroups.h"

#include <QtCore/QByteArray>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace tesk::core {

namespace {

// Writes the whole text to the child's error output; async-signal-safe.
void writeError(const QByteArray& text)
{
    const char* data = text.constData();
    qsizetype left = text.size();
    // write may take only part of the text, so the loop moves on by what was accepted: 40 of 60
    // bytes leaves 20. An interrupted call is repeated; any other failure gives up silently.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

} // namespace

PostgresProcess::PostgresProcess()
    : PostgresProcess(postgres::SERVICE_ACCOUNT)
{
}

PostgresProcess::PostgresProcess(const QString& account)
    : m_account(account)
{
    // The lookup must come before installModifier, which copies its results. The modifier is
    // installed even for an unknown account, so that the child exits instead of running the
    // program as the parent's account.
    m_found = lookupAccount(account, &m_uid, &m_gid);
    if (m_found)
        m_groups = accountGroups(account.toLocal8Bit(), m_gid);
    installModifier();
}

PostgresProcess::~PostgresProcess() = default;

bool PostgresProcess::lookupAccount(const QString& name, uid_t* uid, gid_t* gid)
{
    const QByteArray user = name.toLocal8Bit();
    // sysconf returns -1 when the system states no size; 16384 bytes is then only a starting
    // point.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    QByteArray buffer(static_cast<qsizetype>(size), Qt::Uninitialized);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the buffer was too small, so it is doubled and the call repeated: 1024, 2048,
    // 4096 and so on.
    while ((rc = ::getpwnam_r(user.constData(), &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found))
           == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An unknown name is not an error to getpwnam_r: it returns 0 with a null result, so both are
    // tested. The output ids stay untouched on failure.
    if (rc != 0 || !found)
        return false;
    *uid = entry.pw_uid;
    *gid = entry.pw_gid;
    return true;
}

void PostgresProcess::installModifier()
{
    // Everything the child needs is computed here: between fork and exec only
    // async-signal-safe calls are allowed.
    const QByteArray name = m_account.toLocal8Bit();
    const QByteArray missing = "cannot run as account " + name + ": no such account\n";
    const QByteArray groupsFailed = "cannot run as account " + name + ": setgroups failed\n";
    const QByteArray gidFailed = "cannot run as account " + name + ": setgid failed\n";
    const QByteArray uidFailed = "cannot run as account " + name + ": setuid failed\n";
    // Local copies keep the lambda from capturing this, so it holds its own values and does not
    // reach into the object.
    const bool found = m_found;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    const std::vector<gid_t> groups = m_groups;
    setChildProcessModifier([=]() {
        if (!found) {
            writeError(missing);
            ::_exit(SwitchFailedExitCode);
        }
        // Already that account (the core itself runs as it): nothing to switch.
        if (::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid)
            return;
        // The user has to be switched last: once root is given up, setgroups and setgid would be
        // refused and the child would keep the parent's groups.
        if (::setgroups(groups.size(), groups.data()) != 0) {
            writeError(groupsFailed);
            ::_exit(SwitchFailedExitCode);
        }
        if (::setgid(gid) != 0) {
            writeError(gidFailed);
            ::_exit(SwitchFailedExitCode);
        }
        if (::setuid(uid) != 0) {
            writeError(uidFailed);
            ::_exit(SwitchFailedExitCode);
        }
    });
}

} // namespace tesk::core
