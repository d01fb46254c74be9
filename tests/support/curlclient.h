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

#include <optional>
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

// A loopback port held for a server a test has yet to start. A port that
// freeLoopbackTcpPort released can be handed to another suite's bind(0) or
// taken as a connection's source port before the server listens; a bound
// socket that never listens keeps both away, and with SO_REUSEADDR set the
// server, which sets it too (nginx, Qt, Redis, PostgreSQL), binds beside it.
// So could another suite's server that picked the port before it was held:
// a port held Closed gets SO_REUSEADDR only from openToServer(), called just
// before the own server starts.
class ReservedLoopbackPort
{
public:
    enum class Until { Held, Closed };

    explicit ReservedLoopbackPort(Until open = Until::Held)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && (open == Until::Closed || openToServer())
            && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;
    ~ReservedLoopbackPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // 0 when no port could be had.
    quint16 port() const { return m_port; }

    // Lets the own server bind beside the held socket; false when it cannot.
    bool openToServer() const
    {
        const int on = 1;
        return m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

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

namespace curldetail {

struct CurlRun
{
    int exitCode = -1;
    QByteArray output;
};

// Runs curl (which bounds itself to maxSeconds) and gives its exit code and
// standard output; nothing when it overran its own limit and was killed.
inline std::optional<CurlRun> runCurl(const QStringList& arguments, int maxSeconds)
{
    QProcess process;
    process.start(QStringLiteral("curl"),
                  QStringList{QStringLiteral("--max-time"), QString::number(maxSeconds)} + arguments);
    if (!process.waitForFinished((maxSeconds + 10) * 1000)) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    return CurlRun{process.exitCode(), process.readAllStandardOutput()};
}

} // namespace curldetail

// Runs curl with the arguments (maxSeconds at most) and parses its "-i"
// output; interim replies such as "100 Continue" are skipped.
inline HttpReply curl(const QStringList& arguments, int maxSeconds = 30)
{
    QElapsedTimer clock;
    clock.start();
    // "Expect:" keeps curl from pausing before a large upload.
    const std::optional<curldetail::CurlRun> run = curldetail::runCurl(
        QStringList{QStringLiteral("-sS"), QStringLiteral("-i"), QStringLiteral("-H"), QStringLiteral("Expect:")}
            + arguments,
        maxSeconds);
    HttpReply result;
    if (!run)
        return result;
    result.elapsedMs = clock.elapsed();
    result.curlExit = run->exitCode;
    QByteArray out = run->output;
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
                    QStringLiteral("--parallel-max"), QString::number(count), QStringLiteral("-w"),
                    QStringLiteral("%{http_code}\n")};
    all << arguments;
    for (int i = 0; i < count; ++i)
        all << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
    QList<int> statuses;
    if (const std::optional<curldetail::CurlRun> run = curldetail::runCurl(all, maxSeconds))
        for (const QByteArray& line : run->output.split('\n'))
            if (!line.isEmpty())
                statuses << line.toInt();
    return statuses;
}

} // namespace testsupport
