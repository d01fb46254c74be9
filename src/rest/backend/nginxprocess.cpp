/*
 * Reads /proc and tries binds to tell which nginx processes belong to this installation and who
 * occupies a port. readProcess() gathers the facts of one pid; isOurMaster() and isOurMember()
 * judge those facts without reading again, so an answer is only as fresh as the facts given.
 * livingMembers() and listenersOf() walk the numbered folders of /proc instead. A read that fails
 * yields an empty value, which both predicates take as not ours.
 */
#include "rest/backend/nginxprocess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesk::rest::nginxprocess {

namespace {

const QByteArray MASTER_TITLE = QByteArrayLiteral("nginx: master process ");
const QString NGINX_NAME = QStringLiteral("nginx");
// readlink's mark of a program file replaced since it was started.
const QString DELETED_MARK = QStringLiteral(" (deleted)");
// TCP_LISTEN in /proc/net/tcp.
const QByteArray LISTENING = QByteArrayLiteral("0A");

QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    // /proc files report size 0: read until the end rather than by size.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString linkTarget(const QString& path)
{
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    // readlink neither ends the text with a NUL nor reports truncation, so a result that fills the
    // buffer may be cut short and is dropped.
    if (length <= 0 || size_t(length) >= sizeof target)
        return {};
    return QFile::decodeName(QByteArray(target, length));
}

bool isNginxProgram(const QString& executable)
{
    QString path = executable;
    // An nginx whose program file was replaced while it runs still counts: "/opt/x/nginx
    // (deleted)" is compared as "/opt/x/nginx".
    if (path.endsWith(DELETED_MARK))
        path.chop(DELETED_MARK.size());
    return !path.isEmpty() && QFileInfo(path).fileName() == NGINX_NAME;
}

QList<qint64> numberedEntries(const QString& folder, QDir::Filters filters)
{
    QList<qint64> numbers;
    for (const QString& name : QDir(folder).entryList(filters | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const qint64 number = name.toLongLong(&isNumber);
        // Names such as "self" or "net" in /proc fail the conversion and are passed over.
        if (isNumber && number > 0)
            numbers.append(number);
    }
    return numbers;
}

// Whether binding a listener of the family to the address is refused as in use.
bool bindRefused(int family, const sockaddr* address, socklen_t size)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A family the kernel does not offer counts as not refused, so without IPv6 the wildcard check
    // rests on IPv4 alone.
    if (fd < 0)
        return false;
    // As nginx binds: a connection of an ended listener in TIME_WAIT is no holder.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Otherwise the IPv6 wildcard would claim IPv4 too and could be refused because of an IPv4
    // listener.
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Other failures, such as a missing right to a low port, do not count as in use. errno is read
    // before close(), which may change it.
    const bool refused = ::bind(fd, address, size) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return refused;
}

// The state and group of /proc/<pid>/stat alone.
ProcessFacts readStat(qint64 pid)
{
    ProcessFacts facts;
    if (pid <= 0)
        return facts;
    // The command name in parentheses may hold spaces: the fields follow the last ')'.
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return facts;
    // "state ppid pgrp ..."
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 3 || fields.at(0).size() != 1)
        return facts;
    // "812 (nginx) S 1 812 ..." leaves "S", "1" and "812": state 'S', group 812.
    facts.exists = true;
    facts.state = fields.at(0).at(0);
    facts.group = fields.at(2).toLongLong();
    return facts;
}

} // namespace

ProcessFacts readProcess(qint64 pid)
{
    ProcessFacts facts = readStat(pid);
    if (!facts.exists)
        return facts;
    const QString folder = QStringLiteral("/proc/%1").arg(pid);
    // The process may end between these reads, or its links may be unreadable; exists then stays
    // true beside empty values.
    facts.executable = linkTarget(folder + QStringLiteral("/exe"));
    facts.workingDirectory = linkTarget(folder + QStringLiteral("/cwd"));
    facts.commandLine = readProcFile(folder + QStringLiteral("/cmdline"));
    return facts;
}

bool isOurMaster(const ProcessFacts& facts, const QStringList& arguments)
{
    if (!facts.living() || !isNginxProgram(facts.executable) || arguments.isEmpty())
        return false;
    // nginx pads its title with NUL bytes.
    const qsizetype end = facts.commandLine.indexOf('\0');
    // Trimming drops the space after the last argument, which would keep the title from ending in
    // the arguments.
    const QByteArray title = (end < 0 ? facts.commandLine : facts.commandLine.left(end)).trimmed();
    if (!title.startsWith(MASTER_TITLE))
        return false;
    // The leading space lets the first argument match only from its start.
    const QByteArray tail = ' ' + QFile::encodeName(arguments.join(QLatin1Char(' ')));
    return title.endsWith(tail);
}

bool isOurMember(const ProcessFacts& facts, qint64 master, const QString& workingDirectory)
{
    // A master leading its own group gives the group its pid, so workers are still recognised by
    // that number after the master has ended.
    return facts.living() && master > 0 && facts.group == master && isNginxProgram(facts.executable)
        && !workingDirectory.isEmpty()
        && QDir::cleanPath(facts.workingDirectory) == QDir::cleanPath(workingDirectory);
}

qint64 pidOfFile(const QByteArray& text)
{
    bool isNumber = false;
    const qint64 pid = text.trimmed().toLongLong(&isNumber);
    // "812\n" gives 812; empty text, "abc", "0" and "-5" give 0. kill() would take zero or a
    // negative number for a process group.
    return isNumber && pid > 0 ? pid : 0;
}

QList<qint64> livingMembers(qint64 group)
{
    QList<qint64> members;
    if (group <= 0)
        return members;
    for (const qint64 pid : numberedEntries(QStringLiteral("/proc"), QDir::Dirs)) {
        const ProcessFacts facts = readStat(pid);
        // The group's leader is included while it lives; ended processes not yet reaped are not.
        if (facts.living() && facts.group == group)
            members.append(pid);
    }
    return members;
}

bool portInUse(const QHostAddress& address, quint16 port)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (address == QHostAddress::Any) {
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v6.sin6_addr = in6addr_any;
        return bindRefused(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
            || bindRefused(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        // These bytes are already in network order, whereas toIPv4Address() returns host order and
        // needs htonl().
        std::memcpy(&v6.sin6_addr, &bytes, sizeof v6.sin6_addr);
        return bindRefused(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    v4.sin_addr.s_addr = htonl(address.toIPv4Address());
    return bindRefused(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

// Finds the inodes of the listening sockets first, then the processes with a descriptor on one.
// The tables give ports as four hexadecimal digits: 8080 is sought as ":1F90", 80 as ":0050".
QList<qint64> listenersOf(quint16 port)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    const QByteArray wanted = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QString> sockets;
    for (const QString& table : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        const QList<QByteArray> lines = readProcFile(table).split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 10 || fields.at(3) != LISTENING || !fields.at(1).endsWith(wanted))
                continue;
            // Spelled as the descriptor links spell it, so link targets can be looked up directly.
            sockets.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(fields.at(9))));
        }
    }
    QList<qint64> holders;
    if (sockets.isEmpty())
        return holders;
    for (const qint64 pid : numberedEntries(QStringLiteral("/proc"), QDir::Dirs)) {
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(pid);
        // The links point to no real path, and QDir lists such entries only with the System
        // filter. A folder this user may not read gives no entries, so a holder can go unreported.
        for (const qint64 fd : numberedEntries(fdFolder, QDir::System)) {
            if (sockets.contains(linkTarget(QStringLiteral("%1/%2").arg(fdFolder).arg(fd)))) {
                holders.append(pid);
                // One match is enough, and a process holding both the IPv4 and IPv6 socket is
                // listed once.
                break;
            }
        }
    }
    return holders;
}

} // namespace tesk::rest::nginxprocess
