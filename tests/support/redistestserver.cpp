/*
 * Runs a private redis-server on loopback and shares it with the whole test process. A global
 * gtest environment builds the servers before the tests and drops them afterwards, while tests
 * reach them through redisServers(). Starting means writing a configuration file, spawning the
 * process and probing it over a raw socket until it accepts the password. The port, password and
 * process id kept in the object tie the steps together: configuration, probe, password change and
 * restart all read the same values, so these must change only in step with the running server.
 */
#include "support/redistestserver.h"

#include "common/extension/cshrdwire.h"
#include "support/curlclient.h"
#include "support/testservers.h"

#include <QtCore/QFile>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

namespace redistestserver {

constexpr int START_ATTEMPTS = 3;
// Bounds both the wait for a first good answer and the wait for the process to exit after SIGTERM.
constexpr int READY_WAIT_MS = 20000;

// The password stands unquoted, which suits the 32 hex digits the constructor generates. The log
// path must match the one start() reads after a failure.
QByteArray configuration(const QString& folder, quint16 port, const QString& password)
{
    const QByteArray path = QFile::encodeName(folder);
    QByteArray text;
    text += "bind 127.0.0.1\n";
    text += "port " + QByteArray::number(port) + '\n';
    text += "protected-mode yes\ndaemonize no\n";
    text += "requirepass " + password.toUtf8() + '\n';
    // No persistence: nothing outlives the server.
    text += "save \"\"\nappendonly no\n";
    text += "dir \"" + path + "\"\n";
    text += "logfile \"" + path + "/redis.log\"\n";
    return text;
}

// The commands in the server's protocol, each a list of arguments.
QByteArray requestOf(const QList<QList<QByteArray>>& commands)
{
    // Each command is a count of arguments, then each argument with its byte length: {"PING"}
    // becomes *1, $4, PING, each ended by CR LF. Lengths count bytes, hence QByteArray rather than
    // QString.
    QByteArray request;
    for (const QList<QByteArray>& command : commands) {
        request += '*' + QByteArray::number(command.size()) + "\r\n";
        for (const QByteArray& argument : command)
            request += '$' + QByteArray::number(argument.size()) + "\r\n" + argument + "\r\n";
    }
    return request;
}

// Whether the listener on the loopback port answers the request with the
// expected bytes, within two seconds a step.
bool answersWith(quint16 port, const QByteArray& request, const QByteArray& expected)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const timeval wait{2, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    QByteArray answer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0
        && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[64];
        // A reply may arrive in pieces, so reading goes on while the bytes so far are a prefix of
        // the expected ones. With 12 bytes expected for +OK and +PONG, a first piece of 5 bytes
        // loops again, while an error reply starting with "-" ends the loop at once.
        while (answer.size() < expected.size() && expected.startsWith(answer)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, int(got));
        }
    }
    ::close(fd);
    return answer == expected;
}

// Whether the listener on the loopback port is a Redis server that takes
// the password: it answers AUTH and PING with +OK and +PONG. Another
// process's listener on a port taken meanwhile is not this server, also
// while this one is still starting and has not found its port taken.
bool answersWithPassword(quint16 port, const QString& password)
{
    return answersWith(port, requestOf({{"AUTH", password.toUtf8()}, {"PING"}}), "+OK\r\n+PONG\r\n");
}

// Starts redis-server on the configuration file through setpriv, which
// makes the kernel kill it when this thread's process goes. posix_spawn,
// unlike fork, is safe in a process that already runs threads.
pid_t spawnServer(const QString& configFile)
{
    const QByteArray config = QFile::encodeName(configFile);
    // The argv pointers point into these byte arrays, so the vector must stay alive and unchanged
    // until posix_spawnp returns.
    std::vector<QByteArray> arguments{"setpriv", "--pdeathsig", "KILL", "--", "redis-server", config};
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    // Success only means that setpriv was started. If it cannot run redis-server, that shows
    // later, when the probe gets no answer. As setpriv replaces itself with the server, the
    // child's id is the server's own.
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Null outside the span from SetUp to TearDown; callers of redisServers() borrow the pointer and
// must not delete it.
std::unique_ptr<RedisServers> servers;

class RedisEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        if (!integrationSuiteRuns(QLatin1String("Cshrd")))
            return;
        try {
            servers = std::make_unique<RedisServers>();
            servers->shared = std::make_unique<RedisTestServer>();
            if (integrationSuiteRuns(QLatin1String("CshrdOutage")))
                servers->restartable = std::make_unique<RedisTestServer>();
        } catch (const std::exception& e) {
            // The struct may already hold a running shared server when the second one throws;
            // resetting stops it, so tests see either a complete set or null.
            servers.reset();
            ADD_FAILURE() << e.what();
        }
    }
    void TearDown() override { servers.reset(); }
};

// Registered during static initialisation, so it is in place before the tests are run; gtest takes
// ownership of the object.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RedisEnvironment);

} // namespace redistestserver

RedisServers* redisServers()
{
    return redistestserver::servers.get();
}

RedisTestServer::RedisTestServer()
    : m_password(QUuid::createUuid().toString(QUuid::Id128))
{
    if (!m_folder.isValid())
        throw std::runtime_error("could not make the redis-server folder");
    QString log;
    bool started = false;
    // A free port can be taken by someone else before the server binds it.
    for (int attempt = 0; attempt < redistestserver::START_ATTEMPTS && !started; ++attempt) {
        // Each attempt picks a new port, as repeating a taken one would fail again.
        m_port = freeLoopbackTcpPort();
        started = start(log);
    }
    if (!started)
        throw std::runtime_error(QString(QStringLiteral("could not start redis-server:\n") + log).toStdString());
}

RedisTestServer::~RedisTestServer()
{
    stop();
}

QVariantMap RedisTestServer::setup() const
{
    return {{tesk::cshrd::setting::host(), QStringLiteral("127.0.0.1")},
            {tesk::cshrd::setting::port(), int(m_port)},
            {tesk::cshrd::setting::password(), m_password}};
}

bool RedisTestServer::start(QString& log)
{
    const QString configFile = m_folder.filePath(QStringLiteral("redis.conf"));
    const QString serverLog = m_folder.filePath(QStringLiteral("redis.log"));
    if (!writePrivateFile(configFile, redistestserver::configuration(m_folder.path(), m_port, m_password))) {
        log = QStringLiteral("could not write %1").arg(configFile);
        return false;
    }
    // Without this, a failed restart could report lines from an earlier run.
    QFile::remove(serverLog);
    m_pid = redistestserver::spawnServer(configFile);
    if (m_pid <= 0) {
        log = QStringLiteral("could not run setpriv and redis-server");
        return false;
    }
    if (awaitServer(m_pid, [this] { return redistestserver::answersWithPassword(m_port, m_password); },
                    redistestserver::READY_WAIT_MS))
        return true;
    // Needed here because a constructor that throws never runs the destructor, and because the
    // next attempt overwrites m_pid.
    stop();
    log = readTextFile(serverLog);
    return false;
}

void RedisTestServer::stop()
{
    // Makes a repeated stop harmless, and keeps -1 away from kill(), where it would signal every
    // process this one may signal.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    waitForExit(m_pid, redistestserver::READY_WAIT_MS);
    m_pid = -1;
}

bool RedisTestServer::setPassword(const QString& password, QString& error)
{
    // Both commands travel on one connection, since the login holds only for that connection. A
    // refused login or change spoils the expected pair of +OK replies.
    const QByteArray request =
        redistestserver::requestOf({{"AUTH", m_password.toUtf8()}, {"CONFIG", "SET", "requirepass", password.toUtf8()}});
    if (!redistestserver::answersWith(m_port, request, "+OK\r\n+OK\r\n")) {
        error = QStringLiteral("the server on port %1 did not take the new password").arg(m_port);
        return false;
    }
    // Stored only after the server agreed, as the next start() writes this value to the
    // configuration and probes with it.
    m_password = password;
    return true;
}

bool RedisTestServer::restart(QString& log)
{
    // Does nothing if the server was already stopped. The port is kept, so there is a single
    // attempt, without the constructor's retries.
    stop();
    return start(log);
}

} // namespace testsupport
