#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

// What the REST backend learns of nginx processes from /proc, and how it
// tells its own nginx from whatever else holds a pid: a pid file can outlive
// its process, and the pid may have been given to another since. Plain
// functions without state, safe on any thread; a process that ends while it
// is read is reported as gone.
namespace tesk::rest::nginxprocess {

// What /proc tells of one process.
struct ProcessFacts
{
    bool exists = false;
    // One-letter state of /proc/<pid>/stat; 'Z' or 'X' once it has ended.
    char state = 0;
    qint64 group = 0;
    // The targets of /proc/<pid>/exe and /proc/<pid>/cwd.
    QString executable;
    QString workingDirectory;
    // /proc/<pid>/cmdline as it is: nginx writes its title over its arguments.
    QByteArray commandLine;

    bool living() const { return exists && state != 'Z' && state != 'X'; }
};

ProcessFacts readProcess(qint64 pid);

// The master of an nginx started with these arguments: a living nginx
// program whose title ("nginx: master process <program> <arguments> ")
// ends in them, which names this installation's prefix and configuration.
bool isOurMaster(const ProcessFacts& facts, const QStringList& arguments);
// A worker or helper of such a master: a living nginx program in the
// master's process group with the working folder nginx was started in
// (workers keep their master's).
bool isOurMember(const ProcessFacts& facts, qint64 master, const QString& workingDirectory);

// The pid of a pid file's text; 0 when it holds none.
qint64 pidOfFile(const QByteArray& text);
// The living processes of a process group.
QList<qint64> livingMembers(qint64 group);

// Whether a TCP listener on the address and port would be refused as in
// use now; the wildcard address covers IPv4 and IPv6 as nginx listens.
bool portInUse(const QHostAddress& address, quint16 port);
// The processes holding a socket that listens on the TCP port.
QList<qint64> listenersOf(quint16 port);

} // namespace tesk::rest::nginxprocess
