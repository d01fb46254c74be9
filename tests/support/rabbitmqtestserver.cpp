#include "support/rabbitmqtestserver.h"

#include "common/extension/mqrbwire.h"
#include "support/curlclient.h"
#include "support/processaccounts.h"
#include "support/testcertificates.h"
#include "support/testservers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace rabbitmqtestserver {

constexpr int START_ATTEMPTS = 3;
// A node boots in some seconds, far longer on a loaded machine.
constexpr int READY_WAIT_MS = 120000;
constexpr int STOP_WAIT_MS = 60000;
const char* const ACCOUNT = "rabbitmq";
const char* const USER = "quillon-test";
const char* const NODE_SCRIPT = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const CONTROL_SCRIPT = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// Idle schedulers of an Erlang VM spin before they sleep. On a machine whose
// CPUs every suite shares, rabbitmqctl's spinning schedulers take the slices
// its one busy one needs: a call of under a second of CPU took a minute there,
// and seven seconds with schedulers that sleep. The node keeps the default:
// a full run with its spinning off too was no faster.
const char* const CONTROL_VM_ARGS = "+sbwt none +sbwtdcpu none +sbwtdio none";
constexpr int CONTROL_WAIT_MS = 60000;
// The longest one look at a listener may wait on its answer.
constexpr int GREETING_WAIT_MS = 10000;

QByteArray configuration(const QString& folder, quint16 port, quint16 tlsPort, const QString& password)
{
    const QByteArray path = QFile::encodeName(folder);
    QByteArray text;
    text += "listeners.tcp.1 = 127.0.0.1:" + QByteArray::number(port) + '\n';
    text += "listeners.ssl.1 = 127.0.0.1:" + QByteArray::number(tlsPort) + '\n';
    text += "ssl_options.cacertfile = " + path + "/authority.pem\n";
    text += "ssl_options.certfile = " + path + "/server.pem\n";
    text += "ssl_options.keyfile = " + path + "/server.key\n";
    text += "ssl_options.verify = verify_none\n";
    text += "ssl_options.fail_if_no_peer_cert = false\n";
    text += "default_user = " + QByteArray(USER) + '\n';
    text += "default_pass = " + password.toUtf8() + '\n';
    // A full disk of a shared test machine must not block publishers.
    text += "disk_free_limit.absolute = 1MB\n";
    text += "log.console = false\nlog.file.level = info\n";
    return text;
}

std::vector<QByteArray> nodeEnvironment(const QString& folder, const QString& node, quint16 distributionPort,
                                        quint16 epmdPort)
{
    const QByteArray path = QFile::encodeName(folder);
    return {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + path,
        "RABBITMQ_CONF_ENV_FILE=" + path + "/rabbitmq-env.conf",
        "RABBITMQ_CONFIG_FILE=" + path + "/rabbitmq.conf",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + path + "/advanced.config",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + path + "/enabled_plugins",
        "RABBITMQ_MNESIA_BASE=" + path + "/mnesia",
        "RABBITMQ_LOG_BASE=" + path + "/log",
        "RABBITMQ_NODENAME=" + node.toUtf8(),
        "RABBITMQ_DIST_PORT=" + QByteArray::number(distributionPort),
        "ERL_EPMD_PORT=" + QByteArray::number(epmdPort),
        "ERL_EPMD_ADDRESS=127.0.0.1",
        // The script then runs the VM in its place, so the pid is the node's.
        "RABBITMQ_ALLOW_INPUT=1",
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput -start_epmd false -kernel inet_dist_use_interface {127,0,0,1}",
        // Read by rabbitmqctl only.
        "RABBITMQ_CTL_ERL_ARGS=" + QByteArray(CONTROL_VM_ARGS),
    };
}

// Runs the program as the rabbitmq account in the folder through setpriv,
// which makes the kernel kill it when this thread's process goes.
// posix_spawn, unlike fork, is safe in a process that already runs threads.
pid_t spawnAsAccount(const QString& folder, std::vector<QByteArray> arguments, std::vector<QByteArray> environment,
                     const QString& output)
{
    std::vector<QByteArray> command{"setpriv",     "--reuid",      ACCOUNT, "--regid", ACCOUNT,
                                    "--init-groups", "--pdeathsig", "KILL",  "--"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (QByteArray& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (QByteArray& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const QByteArray outputPath = QFile::encodeName(output);
    const QByteArray directory = QFile::encodeName(folder);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Without O_CLOEXEC: the action closes standard output first, so the
    // file opens as that descriptor itself and would close at the exec.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.constData(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// On the socket, as greetsAsAmqp() tells; every step within GREETING_WAIT_MS.
bool greetingOn(int fd, quint16 port, SSL_CTX* context, SSL* tls, const QString& authority)
{
    const timeval wait{GREETING_WAIT_MS / 1000, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    if (context) {
        if (!tls || SSL_CTX_load_verify_locations(context, QFile::encodeName(authority).constData(), nullptr) != 1)
            return false;
        SSL_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        if (SSL_set1_host(tls, "localhost") != 1 || SSL_set_tlsext_host_name(tls, "localhost") != 1
            || SSL_set_fd(tls, fd) != 1 || SSL_connect(tls) != 1)
            return false;
    }
    static const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
    const int sent = tls ? SSL_write(tls, header, int(sizeof header))
                         : int(::send(fd, header, sizeof header, MSG_NOSIGNAL));
    if (sent != int(sizeof header))
        return false;
    // A method frame on channel 0 and its size, then class 10, method 10.
    unsigned char frame[11];
    for (int got = 0; got < int(sizeof frame);) {
        const int read = tls ? SSL_read(tls, frame + got, int(sizeof frame) - got)
                             : int(::recv(fd, frame + got, sizeof frame - size_t(got), 0));
        if (read <= 0)
            return false;
        got += read;
    }
    return frame[0] == 1 && frame[1] == 0 && frame[2] == 0 && frame[7] == 0 && frame[8] == 10 && frame[9] == 0
        && frame[10] == 10;
}

// Whether the listener on the loopback port is an AMQP 0-9-1 server that
// opens a connection: it answers the protocol header with connection.start.
// With an authority file, over TLS first, the server's certificate verified
// for "localhost" against it. A port that only accepts proves nothing: it
// may be another server's, taken while the node booted, or a TLS listener
// that cannot finish a handshake yet.
bool greetsAsAmqp(quint16 port, const QString& authority = QString())
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    SSL_CTX* const context = authority.isEmpty() ? nullptr : SSL_CTX_new(TLS_client_method());
    SSL* const tls = context ? SSL_new(context) : nullptr;
    const bool greeted = greetingOn(fd, port, context, tls, authority);
    SSL_free(tls);
    SSL_CTX_free(context);
    ::close(fd);
    return greeted;
}

bool giveToAccount(const QString& path, const Account& account)
{
    return ::chown(QFile::encodeName(path).constData(), account.uid, account.gid) == 0;
}

void end(pid_t& pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    waitForExit(pid, STOP_WAIT_MS);
    pid = -1;
}

std::unique_ptr<RabbitServers> servers;

class RabbitEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        const QLatin1String outage("MqrbOutage");
        const bool shared = integrationSuiteRuns(QLatin1String("Mqrb"), outage);
        const bool restartable = integrationSuiteRuns(outage);
        if (!shared && !restartable)
            return;
        // A node's boot costs several seconds of both CPUs of a CI machine:
        // none is started that no suite of the run uses.
        try {
            servers = std::make_unique<RabbitServers>();
            if (shared)
                servers->shared = std::make_unique<RabbitTestServer>();
            if (restartable)
                servers->restartable = std::make_unique<RabbitTestServer>();
        } catch (const std::exception& e) {
            servers.reset();
            ADD_FAILURE() << e.what();
        }
    }
    void TearDown() override { servers.reset(); }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RabbitEnvironment);

} // namespace rabbitmqtestserver

RabbitServers* rabbitServers()
{
    return rabbitmqtestserver::servers.get();
}

RabbitTestServer::RabbitTestServer()
    : m_node(QStringLiteral("quillon-%1@localhost").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)))
    , m_password(QUuid::createUuid().toString(QUuid::Id128))
{
    if (!m_folder.isValid())
        throw std::runtime_error("could not make the RabbitMQ folder");
    QString log;
    bool started = false;
    // A free port can be taken by someone else before the node binds it.
    for (int attempt = 0; attempt < rabbitmqtestserver::START_ATTEMPTS && !started; ++attempt) {
        m_port = freeLoopbackTcpPort();
        m_tlsPort = freeLoopbackTcpPort();
        m_distributionPort = freeLoopbackTcpPort();
        m_epmdPort = freeLoopbackTcpPort();
        started = prepare(log) && start(log);
    }
    if (!started)
        throw std::runtime_error(QString(QStringLiteral("could not start a RabbitMQ node:\n") + log).toStdString());
}

RabbitTestServer::~RabbitTestServer()
{
    // Its data goes with the folder: the orderly shutdown, seconds of a
    // loaded machine's CPUs, would serve nobody.
    rabbitmqtestserver::end(m_pid, SIGKILL);
    rabbitmqtestserver::end(m_epmdPid, SIGKILL);
}

QString RabbitTestServer::username() const
{
    return QString::fromLatin1(rabbitmqtestserver::USER);
}

QString RabbitTestServer::authorityFile() const
{
    return m_folder.filePath(QStringLiteral("authority.pem"));
}

QVariantMap RabbitTestServer::setup(const QString& deploymentId) const
{
    namespace setting = tesk::mqrb::setting;
    return {{setting::server(), QStringLiteral("127.0.0.1")}, {setting::port(), uint(m_port)},
            {setting::username(), username()},               {setting::password(), m_password},
            {setting::secure(), false},                       {setting::deploymentId(), deploymentId}};
}

QVariantMap RabbitTestServer::tlsSetup(const QString& deploymentId) const
{
    namespace setting = tesk::mqrb::setting;
    QVariantMap map = setup(deploymentId);
    map.insert(setting::server(), QStringLiteral("localhost"));
    map.insert(setting::port(), uint(m_tlsPort));
    map.insert(setting::secure(), true);
    return map;
}

// The folder, its configuration and certificate, owned by the account.
bool RabbitTestServer::prepare(QString& log)
{
    const Account account = lookUpAccount(QString::fromLatin1(rabbitmqtestserver::ACCOUNT));
    if (!account.found) {
        log = QStringLiteral("there is no rabbitmq account");
        return false;
    }
    const TestPki pki = makeTestPki();
    const QString folder = m_folder.path();
    const std::pair<QString, QByteArray> files[] = {
        {QStringLiteral("rabbitmq.conf"),
         rabbitmqtestserver::configuration(folder, m_port, m_tlsPort, m_password)},
        {QStringLiteral("rabbitmq-env.conf"), QByteArray()},
        {QStringLiteral("advanced.config"), QByteArrayLiteral("[].\n")},
        {QStringLiteral("enabled_plugins"), QByteArrayLiteral("[].\n")},
        {QStringLiteral("authority.pem"), pki.authority.certificate.toPem()},
        {QStringLiteral("server.pem"), pki.server.certificate.toPem()},
        {QStringLiteral("server.key"), pki.server.key.toPem()},
    };
    if (!rabbitmqtestserver::giveToAccount(folder, account)) {
        log = QStringLiteral("could not give %1 to the rabbitmq account").arg(folder);
        return false;
    }
    for (const auto& [name, content] : files) {
        const QString path = m_folder.filePath(name);
        if (!writePrivateFile(path, content) || !rabbitmqtestserver::giveToAccount(path, account)) {
            log = QStringLiteral("could not write %1").arg(path);
            return false;
        }
    }
    return true;
}

QString RabbitTestServer::nodeLog() const
{
    const QString node = m_node;
    return readTextFile(m_folder.filePath(QStringLiteral("node.out"))) + '\n'
        + readTextFile(m_folder.filePath(QStringLiteral("log/%1.log").arg(node)));
}

bool RabbitTestServer::start(QString& log)
{
    const QString folder = m_folder.path();
    const QByteArray epmdPort = QByteArray::number(m_epmdPort);
    m_epmdPid = rabbitmqtestserver::spawnAsAccount(
        folder, {"epmd", "-port", epmdPort, "-address", "127.0.0.1"}, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
        m_folder.filePath(QStringLiteral("epmd.out")));
    if (m_epmdPid <= 0
        || !awaitServer(m_epmdPid, [this] { return acceptsOnLoopback(m_epmdPort); }, rabbitmqtestserver::READY_WAIT_MS)) {
        log = QStringLiteral("could not run epmd on port %1:\n%2")
                  .arg(m_epmdPort)
                  .arg(readTextFile(m_folder.filePath(QStringLiteral("epmd.out"))));
        stop();
        return false;
    }
    m_pid = rabbitmqtestserver::spawnAsAccount(
        folder, {rabbitmqtestserver::NODE_SCRIPT},
        rabbitmqtestserver::nodeEnvironment(folder, m_node, m_distributionPort, m_epmdPort),
        m_folder.filePath(QStringLiteral("node.out")));
    if (m_pid <= 0) {
        log = QStringLiteral("could not run setpriv and rabbitmq-server");
        stop();
        return false;
    }
    // The listeners open last, once the default user is in place.
    const QString authority = authorityFile();
    if (awaitServer(m_pid,
                    [this, &authority] {
                        return rabbitmqtestserver::greetsAsAmqp(m_port)
                            && rabbitmqtestserver::greetsAsAmqp(m_tlsPort, authority);
                    },
                    rabbitmqtestserver::READY_WAIT_MS))
        return true;
    log = nodeLog();
    stop();
    return false;
}

int RabbitTestServer::control(const QStringList& arguments, QString& output) const
{
    const QString outputPath = m_folder.filePath(QStringLiteral("control-%1.out").arg(QUuid::createUuid().toString(QUuid::Id128)));
    output.clear();
    std::vector<QByteArray> command{rabbitmqtestserver::CONTROL_SCRIPT, "-n", m_node.toUtf8()};
    for (const QString& argument : arguments)
        command.push_back(argument.toUtf8());
    const pid_t child = rabbitmqtestserver::spawnAsAccount(
        m_folder.path(), std::move(command),
        rabbitmqtestserver::nodeEnvironment(m_folder.path(), m_node, m_distributionPort, m_epmdPort), outputPath);
    const int status = child > 0 ? waitForExit(child, rabbitmqtestserver::CONTROL_WAIT_MS) : -1;
    output = readTextFile(outputPath);
    QFile::remove(outputPath);
    return status;
}

void RabbitTestServer::stop()
{
    rabbitmqtestserver::end(m_pid);
    rabbitmqtestserver::end(m_epmdPid);
}

bool RabbitTestServer::restart(QString& log)
{
    stop();
    // The clients' ports stay, for they reconnect to them. The node's own
    // two are chosen again: freed by the stop, either may be taken by
    // another suite's process before the node binds it again.
    for (int attempt = 0; attempt < rabbitmqtestserver::START_ATTEMPTS; ++attempt) {
        m_distributionPort = freeLoopbackTcpPort();
        m_epmdPort = freeLoopbackTcpPort();
        if (start(log))
            return true;
    }
    return false;
}

RabbitTestAccount::RabbitTestAccount(const RabbitTestServer& node, const QString& name, const QString& password)
    : m_node(node)
    , m_name(name)
{
    m_created = run({QStringLiteral("add_user"), name, password})
        && run({QStringLiteral("set_permissions"), QStringLiteral("-p"), QStringLiteral("/"), name, QStringLiteral(".*"),
                QStringLiteral(".*"), QStringLiteral(".*")});
}

RabbitTestAccount::~RabbitTestAccount()
{
    run({QStringLiteral("delete_user"), m_name});
}

bool RabbitTestAccount::setPassword(const QString& password)
{
    return run({QStringLiteral("change_password"), m_name, password});
}

bool RabbitTestAccount::run(const QStringList& arguments)
{
    QString output;
    const int status = m_node.control(QStringList{QStringLiteral("-q")} + arguments, output);
    if (status == 0)
        return true;
    m_error = QStringLiteral("rabbitmqctl %1: %2 %3").arg(arguments.first()).arg(status).arg(output);
    return false;
}

} // namespace testsupport
