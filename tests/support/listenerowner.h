#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

namespace listenerdetail {

inline QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    // /proc files report size 0: read until the end rather than by size.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The parent of pid from /proc/<pid>/stat; 0 when it cannot be read. The
// command name in parentheses may hold spaces: the fields follow the last ')'.
inline qint64 parentOf(qint64 pid)
{
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

inline bool withinTree(qint64 pid, qint64 root)
{
    // Bounded: a chain of parents ends at 1 long before this.
    for (int depth = 0; depth < 256 && pid > 1; ++depth) {
        if (pid == root)
            return true;
        pid = parentOf(pid);
    }
    return pid == root;
}

} // namespace listenerdetail

// Who holds the listening socket of a port; why empty when it is ours.
struct ListenerOwner
{
    enum State { Nobody, Ours, Another };
    State state = Nobody;
    QString why;

    bool ours() const { return state == Ours; }
};

// Ours when every TCP socket listening on 127.0.0.1:port (or on the
// wildcard address at that port) is held by root or a descendant of it,
// and there is at least one; otherwise Nobody or Another, and why. A port
// chosen free and bound later by a server of ours may be taken meanwhile by
// anyone, even a server of the same kind that answers the same requests:
// only the owner of the listening socket tells them apart.
inline ListenerOwner listenerHeldBy(quint16 port, qint64 root)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    const QByteArray wanted = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QByteArray> inodes;
    const QList<QByteArray> lines = listenerdetail::readProcFile(QStringLiteral("/proc/net/tcp")).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 10 || fields.at(3) != "0A")
            continue;
        const QList<QByteArray> local = fields.at(1).split(':');
        if (local.size() != 2 || local.at(1) != wanted || (local.at(0) != "0100007F" && local.at(0) != "00000000"))
            continue;
        inodes.insert("socket:[" + fields.at(9) + "]");
    }
    if (inodes.isEmpty())
        return {ListenerOwner::Nobody, QStringLiteral("nothing listens on 127.0.0.1:%1").arg(port)};
    QSet<QByteArray> held;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : pids) {
        bool isNumber = false;
        const qint64 pid = name.toLongLong(&isNumber);
        if (!isNumber || !listenerdetail::withinTree(pid, root))
            continue;
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString& fd : QDir(fdFolder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const ssize_t length = ::readlink(QFile::encodeName(fdFolder + u'/' + fd).constData(), target, sizeof target);
            if (length <= 0 || length >= qsizetype(sizeof target))
                continue;
            const QByteArray socket(target, length);
            if (inodes.contains(socket))
                held.insert(socket);
        }
    }
    if (held.size() != inodes.size())
        return {ListenerOwner::Another,
                QStringLiteral("127.0.0.1:%1 is held by a listener of another process than %2 and its children")
                    .arg(port)
                    .arg(root)};
    return {ListenerOwner::Ours, {}};
}

} // namespace testsupport
