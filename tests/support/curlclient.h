#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace testsupport {

// A free loopback port: bound once by the kernel's choice and released.
inline quint16 freeLoopbackTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One HTTP exchange as curl saw it; header names in lower case, in order.
struct HttpReply
{
    int curlExit = -1;
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 elapsedMs = 0;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return {};
    }
};

// Runs curl with the arguments (maxSeconds at most) and parses its "-i"
// output; interim replies such as "100 Continue" are skipped.
inline HttpReply curl(const QStringList& arguments, int maxSeconds = 30)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    // "Expect:" keeps curl from pausing before a large upload.
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-i"),
                                                      QStringLiteral("--max-time"), QString::number(maxSeconds),
                                                      QStringLiteral("-H"), QStringLiteral("Expect:")}
                                              + arguments);
    HttpReply result;
    if (!process.waitForFinished((maxSeconds + 10) * 1000)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.elapsedMs = clock.elapsed();
    result.curlExit = process.exitCode();
    QByteArray out = process.readAllStandardOutput();
    for (;;) {
        const qsizetype end = out.indexOf("\r\n\r\n");
        if (end < 0) {
            result.body = out;
            break;
        }
        const QList<QByteArray> lines = out.left(end).split('\n');
        out = out.mid(end + 4);
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        result.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
        if (result.status >= 100 && result.status < 200)
            continue;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                result.headers.emplace_back(lines.at(i).left(colon).trimmed().toLower(),
                                            lines.at(i).mid(colon + 1).trimmed());
        }
        result.body = out;
        break;
    }
    return result;
}

// Sends `count` copies of one request at once over as many connections
// (curl's --parallel) and gives each answer's status, 0 for a transfer that
// got none; empty when curl did not finish within maxSeconds.
inline QList<int> curlBurst(const QStringList& arguments, const QString& url, int count, int maxSeconds = 60)
{
    QStringList all{QStringLiteral("-s"), QStringLiteral("--parallel"), QStringLiteral("--parallel-immediate"),
                    QStringLiteral("--parallel-max"), QString::number(count), QStringLiteral("--max-time"),
                    QString::number(maxSeconds), QStringLiteral("-w"), QStringLiteral("%{http_code}\n")};
    all << arguments;
    for (int i = 0; i < count; ++i)
        all << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
    QProcess process;
    process.start(QStringLiteral("curl"), all);
    QList<int> statuses;
    if (!process.waitForFinished((maxSeconds + 10) * 1000)) {
        process.kill();
        process.waitForFinished(2000);
        return statuses;
    }
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            statuses << line.toInt();
    return statuses;
}

} // namespace testsupport
