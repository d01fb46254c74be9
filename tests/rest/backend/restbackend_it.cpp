// Debian's nginx run by the REST backend on loopback, with the workflows of
// the test definitions behind it: everything lives in a temporary folder.

#include "backendtestsupport.h"
#include "generationtestsupport.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "communication/framelimit.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanagernonshared.h"

#include "support/curlclient.h"
#include "support/listenerowner.h"
#include "support/patternedbytes.h"
#include "support/processended.h"
#include "support/processaccounts.h"
#include "support/testhttpserver.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using backendtest::FrontendLayout;
using backendtest::TestRestConfiguration;
using backendtest::TestWorkflows;
using tesk::rest::RestBackend;

using testsupport::childrenOf;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

constexpr int startTimeoutMs = 15000;

// ---- HTTP through curl --------------------------------------------------------


using testsupport::patternedBytes;

// Opens `count` connections, then sends a GET request for the path on each
// in one sweep, so that nginx forwards them all at once; counts the replies
// by status (0: no status line within 30 s).
std::map<int, int> burstOfRequests(quint16 port, const QByteArray& path, int count)
{
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::map<int, QByteArray> replies;
    std::vector<int> connected;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        replies[fd];
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            connected.push_back(fd);
    }
    std::vector<pollfd> waiting;
    for (const int fd : connected) {
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size())
            waiting.push_back({fd, POLLIN, 0});
    }
    QElapsedTimer clock;
    clock.start();
    while (!waiting.empty() && !clock.hasExpired(30000)) {
        if (::poll(waiting.data(), nfds_t(waiting.size()), 1000) <= 0)
            continue;
        std::vector<pollfd> still;
        for (const pollfd& entry : waiting) {
            char buffer[4096];
            const ssize_t got = entry.revents ? ::recv(entry.fd, buffer, sizeof buffer, 0) : 1;
            if (got > 0 && entry.revents)
                replies[entry.fd].append(buffer, got);
            if (got > 0)
                still.push_back({entry.fd, POLLIN, 0});
        }
        waiting.swap(still);
    }
    std::map<int, int> statuses;
    for (const auto& [fd, reply] : replies) {
        ::close(fd);
        const QList<QByteArray> statusLine = reply.left(reply.indexOf('\r')).split(' ');
        ++statuses[statusLine.size() > 1 ? statusLine.at(1).toInt() : 0];
    }
    return statuses;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Whether the process still runs: one that ended and waits to be reaped by
// whoever adopted it holds nothing any more, though kill() finds it.
bool living(qint64 pid)
{
    return !testsupport::processEnded(pid_t(pid), 0);
}

// Waits (bounded) until none of the processes runs.
bool allEnded(const QList<qint64>& pids)
{
    return std::all_of(pids.cbegin(), pids.cend(), [](qint64 pid) { return testsupport::processEnded(pid_t(pid), 20000); });
}

// ---- The backend under test -------------------------------------------------

// The workflows, a temporary front-end layout with "<library>/nginx" as a
// small script that notes its arguments and runs Debian's nginx (or, while
// "<library>/ignore-quit" exists, ignores the quit command), and the backend.
// Stops the backend and, should anything be left, the nginx it started.
class BackendRun
{
public:
    BackendRun() = default;
    BackendRun(const BackendRun&) = delete;
    BackendRun& operator=(const BackendRun&) = delete;
    ~BackendRun()
    {
        stop();
        killLeftovers();
    }

    // Empty on success, otherwise what failed.
    QString prepare(const QString& nginx)
    {
        QString error = layout.prepare();
        if (!error.isEmpty())
            return error;
        layout.configure(configuration);
        configuration.port = reservedPort.port();
        if (configuration.port == 0)
            return QStringLiteral("no free loopback port");
        const QString script = QStringLiteral("#!/bin/sh\n"
                                              "printf '%s\\n' \"$*\" >> '%1'\n"
                                              "if [ -e '%2' ]; then\n"
                                              "  case \" $* \" in *\" -s quit \"*) exit 0 ;; esac\n"
                                              "fi\n"
                                              "if [ -e '%3' ]; then exit 0; fi\n"
                                              "exec '%4' \"$@\"\n")
                                   .arg(callsPath(), ignoreQuitPath(), exitAtOncePath(), nginx);
        const QString program = layout.library() + QStringLiteral("/nginx");
        if (!backendtest::writeFile(program, script.toUtf8()) || ::chmod(QFile::encodeName(program).constData(), 0755) != 0)
            return QStringLiteral("cannot write %1").arg(program);
        certificate = gentest::writeTestCertificate(layout.dir.path());
        certManager.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")},
                                             {QStringLiteral("cert"), certificate.certPath},
                                             {QStringLiteral("key"), certificate.keyPath}}});
        return {};
    }

    // A backend over the settings, not started.
    RestBackend& create()
    {
        backend = std::make_unique<RestBackend>(backendtest::package, &configuration, workflows.manager.get(), nullptr,
                                                nullptr, &certManager);
        backend->setNginxLogPath(layout.logPath());
        return *backend;
    }

    // Starts the backend's thread and waits until nginx accepts
    // connections and has written its pid file; empty on success, otherwise
    // what failed.
    QString start()
    {
        launch();
        QElapsedTimer clock;
        clock.start();
        QString notOurs;
        while (!clock.hasExpired(startTimeoutMs)) {
            if (backend->isFinished())
                return QStringLiteral("the backend stopped: %1\n%2").arg(failure(), log());
            // nginx listens before it writes its pid file; the port may have
            // been taken by another listener since it was chosen.
            if (const qint64 master = masterPid(); accepting() && master > 0) {
                const testsupport::ListenerOwner owner =
                    testsupport::listenerHeldBy(quint16(configuration.port), master);
                if (owner.ours())
                    return {};
                notOurs = owner.why + u'\n';
            }
            QThread::msleep(50);
        }
        return QStringLiteral("nginx does not listen on %1\n%2%3").arg(configuration.port).arg(notOurs, log());
    }

    // Waits (bounded) until a master other than `other` serves the port
    // from a listener of its own; that master, 0 when none did before the
    // deadline or the backend's end.
    qint64 waitForMasterOtherThan(qint64 other) const
    {
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(startTimeoutMs + 30000) && !backend->isFinished()) {
            const qint64 master = masterPid();
            if (master != 0 && master != other && accepting()
                && testsupport::listenerHeldBy(quint16(configuration.port), master).ours())
                return master;
            QThread::msleep(50);
        }
        return 0;
    }

    // Starts the backend's thread without waiting for anything.
    void launch()
    {
        m_started = true;
        backend->start();
    }

    // Waits (bounded) for the backend's thread to end on its own.
    bool waitForEnd() const { return backend->wait(QDeadlineTimer(startTimeoutMs + 30000)); }

    // Asks the backend's thread to end and waits for it (bounded).
    bool stop()
    {
        if (!backend || !m_started)
            return true;
        backend->requestInterruption();
        backend->quit();
        return backend->wait(QDeadlineTimer(60000));
    }

    // The failure the finished backend reports; empty when none.
    QString failure() const { return backendtest::capturedFailure(*backend); }

    QString url(const QString& path, const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(configuration.port).arg(path);
    }

    bool accepting() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(configuration.port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // The nginx master's pid from its pid file; 0 while there is none or it
    // is still being written (nginx ends it with a line end).
    qint64 masterPid() const
    {
        const QByteArray text = backendtest::readFile(backend->getPidPath());
        return text.endsWith('\n') ? text.trimmed().toLongLong() : 0;
    }

    // The argument lines the nginx program was started with, in order.
    QStringList calls() const
    {
        return QString::fromUtf8(backendtest::readFile(callsPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString log() const { return QString::fromUtf8(backendtest::readFile(layout.logPath())); }

    // Runs "nginx -t" the way the backend runs nginx; exit code and output.
    std::pair<int, QString> check() const
    {
        QProcess process;
        process.setProcessEnvironment(backend->getNginxEnvironment());
        process.setWorkingDirectory(backend->getNginxWorkingDir());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(backend->getNginxProgram(), backend->getNginxArgumentList() << QStringLiteral("-t"));
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(2000);
            return {-1, QStringLiteral("nginx -t did not finish")};
        }
        return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
    }

    QString ignoreQuitPath() const { return layout.library() + QStringLiteral("/ignore-quit"); }
    // While it exists, nginx ends at once as if it had gone to the background.
    QString exitAtOncePath() const { return layout.library() + QStringLiteral("/exit-at-once"); }

    testsupport::ReservedLoopbackPort reservedPort;
    FrontendLayout layout;
    TestRestConfiguration configuration;
    TestWorkflows workflows;
    tesk::rest::CertManagerNonShared certManager;
    gentest::TestCertificate certificate;
    std::unique_ptr<RestBackend> backend;

private:
    QString callsPath() const { return layout.library() + QStringLiteral("/calls"); }

    // An nginx of this layout that is still running goes, workers first.
    void killLeftovers() const
    {
        if (!backend)
            return;
        const qint64 pid = masterPid();
        if (!processAlive(pid))
            return;
        const QByteArray commandLine = backendtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!commandLine.contains(QFile::encodeName(layout.prefix())))
            return;
        std::cerr << "nginx was still running; killing it" << std::endl;
        for (const qint64 child : childrenOf(pid))
            ::kill(pid_t(child), SIGKILL);
        ::kill(pid_t(pid), SIGKILL);
    }

    bool m_started = false;
};

// Skips when the tools are missing; otherwise a prepared run.
class RestBackendIT : public testing::Test
{
protected:
    void SetUp() override
    {
        m_nginx = backendtest::nginxProgram();
        if (m_nginx.isEmpty())
            GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
        ASSERT_EQ(run.prepare(m_nginx), QString());
    }

    void TearDown() override
    {
        if (HasFailure() && run.backend)
            std::cerr << "nginx log:\n" << run.log().toStdString() << std::endl;
    }

    BackendRun run;
    QString m_nginx;
};

// A backend started on a port another listener took after it was chosen is
// not served, though that listener answers; on a free port it is.
TEST(ServedBackendIT, AStartOnAPortAnotherListenerHoldsIsRefused)
{
    if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    backendtest::TestWorkflows workflows;
    testsupport::TestHttpServer other(
        [](const testsupport::TestRequest&) { return testsupport::httpResponse(200, "served\n"); });
    backendtest::ServedBackend taken;
    ASSERT_EQ(taken.create(workflows.manager.get()), QString());
    taken.configuration.port = other.port();
    EXPECT_NE(taken.start(QStringLiteral("/t/abc")), QString());
    EXPECT_TRUE(taken.finish(false));

    tesk::ServiceRegistry services;
    backendtest::ServedShippedRoutes free;
    EXPECT_EQ(free.start(&services), QString());
    free.stop();
}

TEST_F(RestBackendIT, nginxAcceptsEveryGeneratedVariant)
{
    struct Case
    {
        const char* name;
        std::function<void(RestBackend&)> set;
        QByteArray rateFile;
    };
    const std::vector<Case> cases = {
        {"plain", nullptr, {}},
        {"https",
         [](RestBackend& b) {
             b.notify(QStringLiteral("/admin/config/ssl"),
                      {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
         },
         {}},
        {"restricted", [](RestBackend& b) { b.setRestrictedUrlList({QStringLiteral("/status/coremode")}); }, {}},
        {"rate limits", nullptr, QByteArrayLiteral("max_login_request=20\nmax_scan_request=7\n")},
        {"rate limits and largest upload", [](RestBackend& b) { b.setLargestUpload(quint64(200) << 20); },
         QByteArrayLiteral("max_scan_request=7\n")},
        {"static content and finished wizard",
         [](RestBackend& b) { b.notify(QStringLiteral("/admin/welcome_wizard"), {{QStringLiteral("finished"), true}}); },
         {}},
    };
    const QString rateFile = run.layout.library() + QStringLiteral("/nginx_rate_limit.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(rateFile);
        if (!c.rateFile.isEmpty()) {
            ASSERT_TRUE(backendtest::writeFile(rateFile, c.rateFile));
        }
        const bool staticContent = QByteArray(c.name).startsWith("static");
        run.configuration.staticContent = staticContent ? run.layout.dir.filePath(QStringLiteral("static")) : QString();
        RestBackend& backend = run.create();
        if (c.set)
            c.set(backend);
        ASSERT_TRUE(backend.createRestConfig()) << run.failure().toStdString();
        const auto [code, output] = run.check();
        EXPECT_EQ(code, 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("test is successful"))) << output.toStdString();
    }
}

TEST_F(RestBackendIT, servesRequestsThroughTheWorkflows)
{
    // A socket file left behind by an earlier run does not stop the start,
    // nor does a relay socket an nginx that was killed left.
    ASSERT_TRUE(backendtest::writeFile(run.layout.runtime() + QStringLiteral("/rest.sock"), "stale"));
    RestBackend& backend = run.create();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(backend.getBodyRelaySocketPath()).path()));
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(backend.getBodyRelaySocketPath());
        ASSERT_LT(size_t(native.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_EQ(run.start(), QString());

    struct Case
    {
        QStringList arguments;
        int status;
        QByteArray body;
        QByteArray xReply;
        QByteArray contentType;
    };
    const std::vector<Case> cases = {
        {{run.url(QStringLiteral("/t/abc"))}, 201, "echo GET /t/abc 127.0.0.1", "yes", "text/plain"},
        {{QStringLiteral("-X"), QStringLiteral("POST"), run.url(QStringLiteral("/t/abc?x=1"))}, 201,
         "echo POST /t/abc 127.0.0.1", "yes", "text/plain"},
        // A chunked request takes the body relay, with the client's address.
        {{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("-d"), QStringLiteral("x"),
          run.url(QStringLiteral("/t/abc"))},
         201, "echo POST /t/abc 127.0.0.1", "yes", "text/plain"},
        // A shipped route open to anyone: no session is asked for.
        {{run.url(QStringLiteral("/version"))}, 200, R"({"product_id":"VKTR","version":"5.4.1"})", "",
         "application/json"},
        // The fixed location from loopback reaches the shipped invalid-request workflow.
        {{run.url(QStringLiteral("/_"))}, 404, R"({"err":"Not found"})", "", "application/json"},
        // So does any path no location declares.
        {{run.url(QStringLiteral("/nowhere"))}, 404, R"({"err":"Not found"})", "", "application/json"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = curl(c.arguments);
        const std::string label = c.arguments.join(QLatin1Char(' ')).toStdString();
        ASSERT_EQ(reply.curlExit, 0) << label;
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.body, c.body) << label;
        EXPECT_EQ(reply.header("x-reply"), c.xReply) << label;
        EXPECT_EQ(reply.header("content-type"), c.contentType) << label;
        // nginx adds the server's security headers to successful replies.
        if (c.status < 300) {
            EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << label;
        }
    }
    const HttpReply routed = curl({run.url(QStringLiteral("/t/abc"))});
    EXPECT_EQ(routed.header("cache-control"), "no-cache");

    // A declared route with a method it does not declare: nginx's own 404.
    const HttpReply undeclared = curl({QStringLiteral("-X"), QStringLiteral("PUT"), run.url(QStringLiteral("/t/abc"))});
    EXPECT_EQ(undeclared.status, 404);
    EXPECT_TRUE(undeclared.header("x-reply").isEmpty());
    EXPECT_TRUE(undeclared.body.contains("404 Not Found")) << undeclared.body.toStdString();

    const auto [code, output] = run.check();
    EXPECT_EQ(code, 0) << output.toStdString();
}

TEST_F(RestBackendIT, burstOfConnectionsBeyondTheDefaultListenQueueIsServedWhole)
{
    run.create();
    ASSERT_EQ(run.start(), QString());
    // Six times the queue a local socket gets by default, a few times over:
    // one burst overflows such a queue only now and then.
    const int count = 300;
    for (int round = 0; round < 4; ++round) {
        const std::map<int, int> statuses = burstOfRequests(quint16(run.configuration.port), "/t/burst", count);
        EXPECT_EQ(statuses, (std::map<int, int>{{201, count}})) << "round " << round;
    }
}

TEST_F(RestBackendIT, tenMebibyteBodyArrivesIntact)
{
    run.create();
    ASSERT_EQ(run.start(), QString());
    const QByteArray data = patternedBytes(10 * 1048576 + 4321);
    const QString path = run.layout.dir.filePath(QStringLiteral("upload.bin"));
    ASSERT_TRUE(backendtest::writeFile(path, data));

    const HttpReply reply =
        curl({QStringLiteral("--data-binary"), QLatin1Char('@') + path, run.url(QStringLiteral("/upload"))});
    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              QByteArray::number(data.size()) + ' ' + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    // Pieces of one MiB: ten whole ones and the rest.
    EXPECT_EQ(reply.header("x-chunks"), "11");
}

// The front end refuses frames above the limit: a longer reply must reach
// the client whole all the same, not as a 502.
TEST_F(RestBackendIT, replyLongerThanAFrameReachesTheClientWhole)
{
    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());
    // Its headers take the reply just over the limit.
    const qint64 size = tesk::communication::maxFramePayloadSize;

    // 64 MiB through nginx and curl: a starved machine needs more than the
    // usual budget.
    const HttpReply reply = curl({run.url(QStringLiteral("/t/big?size=%1").arg(size))}, 120);
    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    const QByteArray start = "echo GET /t/big 127.0.0.1";
    ASSERT_EQ(reply.body.size(), size);
    EXPECT_TRUE(reply.body.startsWith(start));
    EXPECT_TRUE(reply.body.mid(start.size()) == QByteArray(size - start.size(), '.'));
    EXPECT_FALSE(backend.isFinished());
}

// A code-50 frame is no reply: the handler holds the client, waits for the
// next frame as long as the frame's "socket_timeout" says and answers it as
// usual; a hold without a usable time-out is the core's fault.
TEST_F(RestBackendIT, aHoldFrameKeepsTheClientForTheNextFrame)
{
    run.create();
    ASSERT_EQ(run.start(), QString());
    struct Case
    {
        const char* query;
        int status;
        QByteArray body;
    } cases[] = {
        {"timeout=60000", 200, "held"},
        {"timeout=soon", 502, {}},
        {"timeout=0", 502, {}},
        // Nothing follows the hold: the handler gives up after its time-out.
        {"timeout=300&answer=no", 504, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = curl({run.url(QStringLiteral("/hold?") + QLatin1String(c.query))});
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        if (!c.body.isEmpty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_LT(reply.elapsedMs, 30000);
    }
}

// The bound comes from the settings; past it nginx answers 413 and reads no
// further, also for a chunked body, and the backend serves on.
TEST_F(RestBackendIT, requestBodyBoundComesFromTheSettings)
{
    run.configuration.maxRequestBody = 65536;
    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());

    struct Case
    {
        qint64 size;
        int status;
    };
    for (const Case& c : {Case{65536, 200}, Case{65537, 413}}) {
        SCOPED_TRACE(c.size);
        const QByteArray data = patternedBytes(c.size);
        const QString path = run.layout.dir.filePath(QStringLiteral("bound.bin"));
        ASSERT_TRUE(backendtest::writeFile(path, data));
        const HttpReply reply = curl({QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                      QStringLiteral("--data-binary"), QLatin1Char('@') + path,
                                      run.url(QStringLiteral("/upload"))});
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, QByteArray::number(c.size) + ' '
                                      + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        }
    }
    EXPECT_EQ(curl({run.url(QStringLiteral("/t/abc"))}).status, 201);
    EXPECT_FALSE(backend.isFinished());
}

TEST_F(RestBackendIT, restrictedRoutesComeBackAfterOneReload)
{
    RestBackend& backend = run.create();
    backend.setRestrictedUrlList({QStringLiteral("/status/coremode")});
    ASSERT_EQ(run.start(), QString());

    const HttpReply listed = curl({run.url(QStringLiteral("/status/coremode"))});
    EXPECT_EQ(listed.status, 201);
    EXPECT_EQ(listed.body, "coremode GET /status/coremode 127.0.0.1");
    const HttpReply refused = curl({run.url(QStringLiteral("/t/abc"))});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.trimmed(), R"({"error_code": 500, "error": "Request refused"})");

    const qint64 master = run.masterPid();
    ASSERT_TRUE(processAlive(master));
    testsupport::LogCapture capture;
    Q_EMIT backend.reloadConfigAndResetRestrictedUrl_signal();

    HttpReply served;
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(20000)) {
        served = curl({run.url(QStringLiteral("/t/abc"))});
        if (served.status == 201)
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(served.status, 201);
    EXPECT_EQ(served.body, "echo GET /t/abc 127.0.0.1");
    EXPECT_EQ(run.calls().filter(QStringLiteral("-s reload")).size(), 1) << run.calls().join('\n').toStdString();
    EXPECT_EQ(run.masterPid(), master);
    EXPECT_TRUE(processAlive(master));
    EXPECT_EQ(capture.countId(2909), 1);
    EXPECT_EQ(capture.countId(2908), 0);
    EXPECT_FALSE(backend.isFinished());
}

// Workers of a killed master stay behind on their own, holding the port and
// answering 502: the backend ends them and starts nginx again.
TEST_F(RestBackendIT, killedNginxIsStartedAgainWithoutTheWorkersOfTheKilledOne)
{
    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());
    const qint64 master = run.masterPid();
    ASSERT_TRUE(processAlive(master));
    // A loaded machine may not have forked the workers yet.
    const QList<qint64> workers = testsupport::childrenOnceTheyLeftRoot(master, 3);
    EXPECT_EQ(workers.size(), 3);

    testsupport::LogCapture capture;
    ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
    ASSERT_NE(run.waitForMasterOtherThan(master), 0) << run.failure().toStdString();
    EXPECT_TRUE(allEnded(workers));
    EXPECT_EQ(curl({run.url(QStringLiteral("/t/abc"))}).status, 201);
    EXPECT_EQ(capture.countId(2912), 1);
    EXPECT_FALSE(backend.isFinished());
    // Nothing was asked to stop a front end that is gone.
    EXPECT_TRUE(run.calls().filter(QStringLiteral("-s quit")).isEmpty());
    EXPECT_EQ(run.calls().size(), 2) << run.calls().join('\n').toStdString();
}

// An nginx this installation's earlier run left behind holds the port: it
// is ended before the start, found by its pid file or by the port, and so
// are the workers a killed master left in its group.
TEST_F(RestBackendIT, nginxLeftByAnEarlierRunIsEndedBeforeTheStart)
{
    enum class Left { Whole, WithoutPidFile, WorkersOfAKilledMaster };
    const std::vector<std::pair<const char*, Left>> cases = {
        {"named by its pid file", Left::Whole},
        {"whose pid file is gone", Left::WithoutPidFile},
        {"workers of a killed master", Left::WorkersOfAKilledMaster},
    };
    for (const auto& [name, left] : cases) {
        SCOPED_TRACE(name);
        RestBackend& backend = run.create();
        ASSERT_TRUE(backend.createRestConfig()) << run.failure().toStdString();
        qint64 stale = 0;
        QProcess earlier;
        earlier.setProcessEnvironment(backend.getNginxEnvironment());
        earlier.setWorkingDirectory(backend.getNginxWorkingDir());
        earlier.setProgram(backend.getNginxProgram());
        earlier.setArguments(backend.getNginxArgumentList());
        // Not a child of the test, as nothing is of the earlier run's; it
        // leads a group of its own, as the backend's nginx does.
        ASSERT_TRUE(earlier.startDetached(&stale));
        QList<qint64> processes{stale};
        const auto cleanUp = qScopeGuard([&] {
            for (const qint64 pid : processes) {
                if (living(pid) && QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget().startsWith(run.layout.prefix()))
                    ::kill(pid_t(pid), SIGKILL);
            }
        });
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(startTimeoutMs) && !(run.masterPid() == stale && run.accepting()))
            QThread::msleep(50);
        ASSERT_EQ(run.masterPid(), stale);
        const QList<qint64> workers = testsupport::childrenOnceTheyLeftRoot(stale, 3);
        EXPECT_EQ(workers.size(), 3);
        processes += workers;
        if (left == Left::WithoutPidFile) {
            ASSERT_TRUE(QFile::remove(backend.getPidPath()));
        } else if (left == Left::WorkersOfAKilledMaster) {
            ASSERT_EQ(::kill(pid_t(stale), SIGKILL), 0);
            ASSERT_TRUE(testsupport::processEnded(pid_t(stale)));
            ASSERT_TRUE(run.accepting());
        }

        testsupport::LogCapture capture;
        run.launch();
        // The earlier run's nginx serves until the backend has ended it.
        ASSERT_NE(run.waitForMasterOtherThan(stale), 0) << run.failure().toStdString();
        // Ended before the new one started, not merely by now.
        EXPECT_FALSE(std::any_of(processes.cbegin(), processes.cend(), living));
        EXPECT_EQ(capture.countId(2914), 1);
        EXPECT_EQ(curl({run.url(QStringLiteral("/t/abc"))}).status, 201);
        ASSERT_TRUE(run.stop());
    }
}

// A pid file names a pid the system may have given to anyone since: a
// process that is not this installation's nginx is left alone, whatever its
// name or arguments.
TEST_F(RestBackendIT, pidFileNamingAnotherProcessLeavesItAlone)
{
    struct Case
    {
        const char* name;
        QStringList command;
    };
    const QString configuration = run.layout.prefix() + QStringLiteral("/var/run/quillon/nginx.conf");
    const std::vector<Case> cases = {
        {"a sleeping program", {QStringLiteral("sleep"), QStringLiteral("300")}},
        {"a shell named nginx with our arguments",
         {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 300; :"), QStringLiteral("nginx"),
          QStringLiteral("-p"), run.layout.prefix() + u'/', QStringLiteral("-c"), configuration}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess other;
        other.start(c.command.first(), c.command.mid(1));
        ASSERT_TRUE(other.waitForStarted(10000));
        const auto cleanUp = qScopeGuard([&] {
            other.kill();
            other.waitForFinished(10000);
        });
        RestBackend& backend = run.create();
        ASSERT_TRUE(QDir().mkpath(run.layout.runtime()));
        ASSERT_TRUE(backendtest::writeFile(backend.getPidPath(), QByteArray::number(other.processId()) + '\n'));
        testsupport::LogCapture capture;
        ASSERT_EQ(run.start(), QString());
        EXPECT_EQ(curl({run.url(QStringLiteral("/t/abc"))}).status, 201);
        EXPECT_EQ(other.state(), QProcess::Running);
        EXPECT_TRUE(living(other.processId()));
        EXPECT_EQ(capture.countId(2914), 0);
        EXPECT_EQ(capture.countId(2915), 1);
        ASSERT_TRUE(run.stop());
    }
}

// nginx would try the port for a while and end without saying who holds it.
TEST_F(RestBackendIT, portInUseStopsTheStartNamingThePortAndItsHolder)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    run.configuration.port = holder.serverPort();
    run.create();
    run.launch();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.failure(), QStringLiteral("Could not start the REST front end: port %1 on \"127.0.0.1\" is in use by process %2")
                                 .arg(holder.serverPort())
                                 .arg(::getpid()));
    EXPECT_TRUE(run.calls().isEmpty()) << run.calls().join('\n').toStdString();
}

TEST_F(RestBackendIT, stoppingTheBackendStopsNginx)
{
    struct Case
    {
        const char* name;
        bool ignoreQuit;
        bool forced;
    };
    const std::vector<Case> cases = {{"graceful", false, false}, {"forced", true, true}};
    const QString certFile = run.layout.prefix() + QStringLiteral("/var/run/quillon/https_cert.pem");
    const QString keyFile = run.layout.prefix() + QStringLiteral("/var/run/quillon/https_key.pem");
    const QString authority = run.layout.dir.filePath(QStringLiteral("authority.pem"));
    ASSERT_TRUE(backendtest::writeFile(authority, run.certificate.authorityPem));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(run.ignoreQuitPath());
        RestBackend& backend = run.create();
        backend.notify(QStringLiteral("/admin/config/ssl"),
                       {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
        ASSERT_EQ(run.start(), QString());

        const HttpReply reply = curl({QStringLiteral("--cacert"), authority,
                                      run.url(QStringLiteral("/t/abc"), QStringLiteral("https"))});
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, 201);
        EXPECT_EQ(reply.body, "echo GET /t/abc 127.0.0.1");
        EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
        for (const QString& path : {certFile, keyFile}) {
            struct stat info {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
            EXPECT_EQ(info.st_mode & 0777, 0600u) << path.toStdString();
        }

        const qint64 master = run.masterPid();
        ASSERT_TRUE(processAlive(master));
        if (c.ignoreQuit) {
            ASSERT_TRUE(backendtest::writeFile(run.ignoreQuitPath(), "yes"));
        }
        testsupport::LogCapture capture;
        ASSERT_TRUE(run.stop());

        EXPECT_EQ(run.failure(), QString());
        EXPECT_FALSE(processAlive(master));
        EXPECT_FALSE(run.accepting());
        EXPECT_EQ(capture.countId(903), c.forced ? 1 : 0);
        // A forced stop leaves no certificate or key behind.
        EXPECT_EQ(QFile::exists(certFile), !c.forced);
        EXPECT_EQ(QFile::exists(keyFile), !c.forced);
        EXPECT_EQ(run.calls().filter(QStringLiteral("-s quit")).size(), 1);
        QFile::remove(run.layout.library() + QStringLiteral("/calls"));
    }
}

// Started again a few times, each logged, then given up on.
TEST_F(RestBackendIT, frontendThatEndsAtOnceStopsTheBackend)
{
    ASSERT_TRUE(backendtest::writeFile(run.exitAtOncePath(), "yes"));
    run.create();
    testsupport::LogCapture capture;
    run.launch();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.failure(), QStringLiteral("REST front end stopped: nginx ended 4 times in a row, the last time with exit code 0"));
    EXPECT_EQ(capture.countId(2912), 3);
    EXPECT_EQ(run.calls().size(), 4) << run.calls().join('\n').toStdString();
}

TEST_F(RestBackendIT, generationFailureNeverStartsOrReloadsNginx)
{
    const QString message = QStringLiteral("Can not read REST server configuration template from file ':/restconfig.tpl'");
    const QString configFile = run.layout.prefix() + QStringLiteral("/var/run/quillon/nginx.conf");
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "on reload" : "at start");
        QFile::remove(run.layout.library() + QStringLiteral("/calls"));
        RestBackend& backend = run.create();
        qint64 master = 0;
        QByteArray configuration;
        if (running) {
            ASSERT_EQ(run.start(), QString());
            master = run.masterPid();
            ASSERT_TRUE(processAlive(master));
            configuration = backendtest::readFile(configFile);
        }
        {
            const ScopedTemplateRemoval removal;
            if (running)
                Q_EMIT backend.reloadConfig_signal();
            else
                run.launch();
            ASSERT_TRUE(run.waitForEnd());
        }
        EXPECT_EQ(run.failure(), message);
        EXPECT_TRUE(run.calls().filter(QStringLiteral("-s reload")).isEmpty()) << run.calls().join('\n').toStdString();
        EXPECT_EQ(backendtest::readFile(configFile), configuration);
        if (running) {
            EXPECT_FALSE(processAlive(master));
        } else {
            EXPECT_TRUE(run.calls().isEmpty()) << run.calls().join('\n').toStdString();
        }
    }
}

TEST_F(RestBackendIT, socketThatCannotBeBoundIsReported)
{
    run.configuration.socket = run.layout.dir.filePath(QStringLiteral("missing/rest.sock"));
    run.create();
    run.launch();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_TRUE(run.failure().startsWith(
        QStringLiteral("Can't bind the server to the specified address; address='%1', errorString='")
            .arg(run.configuration.socket)))
        << run.failure().toStdString();
    // The front end started by the same start-up has been stopped again.
    // Both runs of the program may note their arguments in either order.
    const QStringList calls = run.calls();
    EXPECT_EQ(calls.size(), 2) << calls.join('\n').toStdString();
    EXPECT_EQ(calls.filter(QStringLiteral("-s quit")).size(), 1) << calls.join('\n').toStdString();
    EXPECT_FALSE(processAlive(run.masterPid()));
}

TEST_F(RestBackendIT, reloadWithoutPidFileRestartsNginx)
{
    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());
    const qint64 master = run.masterPid();
    ASSERT_TRUE(processAlive(master));
    ASSERT_TRUE(QFile::remove(backend.getPidPath()));

    testsupport::LogCapture capture;
    Q_EMIT backend.reloadConfig_signal();
    QElapsedTimer clock;
    clock.start();
    qint64 replacement = 0;
    while (!clock.hasExpired(40000) && !backend.isFinished()) {
        replacement = run.masterPid();
        if (replacement != 0 && replacement != master && run.accepting())
            break;
        QThread::msleep(100);
    }
    ASSERT_NE(replacement, 0) << run.failure().toStdString();
    EXPECT_NE(replacement, master);
    EXPECT_FALSE(processAlive(master));
    EXPECT_TRUE(processAlive(replacement));
    EXPECT_EQ(capture.countId(2908), 1);
    EXPECT_EQ(capture.countId(2907), 10);
    EXPECT_EQ(curl({run.url(QStringLiteral("/t/abc"))}).status, 201);
    EXPECT_FALSE(backend.isFinished());
    EXPECT_TRUE(run.calls().filter(QStringLiteral("-s reload")).isEmpty());
}

TEST_F(RestBackendIT, settingChangeWhileRunningReloadsNginx)
{
    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());
    const QString configFile = backend.getRestConfigFilePath();
    ASSERT_TRUE(backendtest::readFile(configFile).contains("rewrite ^/(index.html)?$ /welcome/;"));
    const qint64 master = run.masterPid();

    // The configuration store calls notify on the thread that stores the change.
    backend.notify(QStringLiteral("/admin/welcome_wizard"), {{QStringLiteral("finished"), true}});
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(20000) && run.calls().filter(QStringLiteral("-s reload")).isEmpty())
        QThread::msleep(50);
    EXPECT_EQ(run.calls().filter(QStringLiteral("-s reload")).size(), 1);
    EXPECT_TRUE(backendtest::readFile(configFile).contains("rewrite ^/welcome/(index.html)?$ /;"));
    EXPECT_EQ(run.masterPid(), master);
    EXPECT_FALSE(backend.isFinished());
}

// A core run as root hands nginx's workers to the web account; the socket
// they reach the core through is the web account's group's alone.
TEST_F(RestBackendIT, workersRunAsTheWebAccountWhoseGroupAloneReachesTheSocket)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a core run as root hands the workers to the web account";
    const testsupport::Account web =
        testsupport::lookUpAccount(QString::fromLatin1(tesk::config::DEFAULT_NGINX_USER));
    ASSERT_TRUE(web.found) << "no account " << tesk::config::DEFAULT_NGINX_USER << ": scripts/setup creates it";
    const testsupport::Account nobody = testsupport::lookUpAccount(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody.found);
    ASSERT_NE(nobody.gid, web.gid);

    RestBackend& backend = run.create();
    ASSERT_EQ(run.start(), QString());
    // The workers read the handlers and reach the core as the web account.
    const HttpReply reply = curl({run.url(QStringLiteral("/t/abc"))});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "echo GET /t/abc 127.0.0.1");

    const qint64 master = run.masterPid();
    ASSERT_TRUE(processAlive(master));
    const std::vector<qint64> webIds(4, qint64(web.uid));
    const std::vector<qint64> webGroupIds(4, qint64(web.gid));
    const QList<qint64> workers = testsupport::childrenOnceTheyLeftRoot(master, 3);
    EXPECT_EQ(workers.size(), 3);
    for (const qint64 worker : workers) {
        SCOPED_TRACE("worker " + std::to_string(worker));
        const testsupport::ProcessIds ids = testsupport::processIds(worker);
        // Real, effective, saved and file-system ids alike: no way back to root.
        EXPECT_EQ(ids.uids, webIds);
        EXPECT_EQ(ids.gids, webGroupIds);
        EXPECT_EQ(ids.groups, std::vector<qint64>{qint64(web.gid)});
    }

    const QString socketPath = backend.getRestSocketPath();
    struct stat socketInfo {};
    ASSERT_EQ(::lstat(QFile::encodeName(socketPath).constData(), &socketInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    EXPECT_EQ(socketInfo.st_mode & 07777, 0660u);
    EXPECT_EQ(socketInfo.st_uid, 0u);
    EXPECT_EQ(socketInfo.st_gid, web.gid);

    struct Case
    {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        int result;
    };
    // The folders on the way let everybody pass: the socket itself decides.
    const std::vector<Case> cases = {
        {"the web account", web.uid, web.gid, {web.gid}, 0},
        {"nobody", nobody.uid, nobody.gid, {nobody.gid}, EACCES},
        {"nobody with the web account's group beside its own", nobody.uid, nobody.gid, {nobody.gid, web.gid}, 0},
        {"the web account's user without its group", web.uid, nobody.gid, {nobody.gid}, EACCES},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testsupport::connectAs(socketPath, c.uid, c.gid, c.groups), c.result) << c.who;

    // What the workers write is theirs alone, and so is the way to the body
    // relay, which trusts whoever reaches its socket.
    for (const QString& folder : QStringList{run.layout.prefix() + QStringLiteral("/var/tmp/quillon/client-body"),
                                             run.layout.prefix() + QStringLiteral("/var/tmp/quillon/proxy_temp"),
                                             QFileInfo(backend.getBodyRelaySocketPath()).path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0) << folder.toStdString();
        EXPECT_EQ(info.st_uid, web.uid) << folder.toStdString();
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder.toStdString();
    }
    EXPECT_EQ(testsupport::connectAs(backend.getBodyRelaySocketPath(), nobody.uid, nobody.gid, {nobody.gid}), EACCES);
    EXPECT_EQ(testsupport::connectAs(backend.getBodyRelaySocketPath(), web.uid, web.gid, {web.gid}), 0);
    // A chunked body of several MiB arrives whole through the relay, none of
    // it kept in the temporary folder on the way.
    const QByteArray data = patternedBytes(3 * 1048576 + 17);
    const QString path = run.layout.dir.filePath(QStringLiteral("upload.bin"));
    ASSERT_TRUE(backendtest::writeFile(path, data));
    const HttpReply upload = curl({QStringLiteral("--data-binary"), QLatin1Char('@') + path,
                                   QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                   run.url(QStringLiteral("/upload"))});
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body,
              QByteArray::number(data.size()) + ' ' + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    EXPECT_FALSE(run.log().contains(QLatin1String("a client request body is buffered to a temporary file")));
}

TEST_F(RestBackendIT, coreRunAsRootStartsNothingForAWebAccountThatIsMissing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a core run as root hands the workers to the web account";
    run.configuration.user = QStringLiteral("quillon-no-such-account");
    RestBackend& backend = run.create();
    run.launch();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.failure(), QStringLiteral("Cannot find the web front end's account \"quillon-no-such-account\""));
    EXPECT_TRUE(run.calls().isEmpty()) << run.calls().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(backend.getRestSocketPath()));
}

// nginx decodes the path before it matches the locations; a route's location
// takes only a path its pattern matches whole. Any other path goes to the
// core as an unknown route, without the route location's cache header.
TEST_F(RestBackendIT, routeLocationsTakeOnlyPathsTheirPatternMatchesWhole)
{
    run.create();
    ASSERT_EQ(run.start(), QString());

    struct Case
    {
        const char* path;
        int status;
        bool routed;
    };
    const std::vector<Case> cases = {
        {"/t/abc", 201, true},
        {"/t/a%62c", 201, true},
        // The query string is no part of the path.
        {"/t/abc?q=%0A", 201, true},
        {"/t/abc%0A", 0, false},
        {"/t/abc%0D", 0, false},
        {"/t/abc%0D%0A", 0, false},
        {"/t/abc%0A%0A", 0, false},
        {"/t/abc/", 0, false},
        {"/x/t/abc", 0, false},
        // nginx refuses a NUL in the path before it looks for a location.
        {"/t/abc%00", 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = curl({run.url(QString::fromLatin1(c.path))});
        ASSERT_EQ(reply.curlExit, 0);
        if (c.routed) {
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, "echo GET /t/abc 127.0.0.1");
            EXPECT_EQ(reply.header("cache-control"), "no-cache");
        } else if (c.status != 0) {
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.header("x-reply").isEmpty());
        } else {
            // Answered by the core's invalid-request definition, not by the route's location.
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.body, R"({"err":"Not found"})");
            EXPECT_TRUE(reply.header("cache-control").isEmpty()) << reply.header("cache-control").toStdString();
        }
    }
}

// The scan routes' locations come first in the configuration, but a request
// still goes to the location of the first route in sorted order whose
// pattern takes it: "/file/([0-9a-f]+)" (PUT) sorts before the progress
// route "/file/([0-9a-f]{32})" (GET) and takes its paths too.
TEST_F(RestBackendIT, eachPathGoesToTheLocationOfTheFirstSortedRouteThatTakesIt)
{
    run.create();
    ASSERT_EQ(run.start(), QString());

    const QString hex32 = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case
    {
        const char* name;
        const char* method;
        QString path;
        int status;
        // The reply's first word when the core answers the route; null for
        // an answer of the location itself.
        const char* mark;
    };
    const std::vector<Case> cases = {
        {"sync", "POST", QStringLiteral("/file/sync"), 201, "sync"},
        {"sync by another method", "GET", QStringLiteral("/file/sync"), 404, nullptr},
        {"upload", "POST", QStringLiteral("/file"), 201, "scan"},
        {"upload by its other name", "POST", QStringLiteral("/process"), 201, "scan"},
        {"upload by another method", "GET", QStringLiteral("/file"), 404, nullptr},
        {"progress path taken by the earlier route", "GET", QStringLiteral("/file/") + hex32, 404, nullptr},
        {"earlier route by its method", "PUT", QStringLiteral("/file/") + hex32, 201, "hexpath"},
        {"shorter hexadecimal path", "PUT", QStringLiteral("/file/abc"), 201, "hexpath"},
        {"batch", "POST", QStringLiteral("/file/batch"), 201, "batch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply =
            curl({QStringLiteral("-X"), QString::fromLatin1(c.method), run.url(c.path), QStringLiteral("-d"),
                  QStringLiteral("x")});
        ASSERT_EQ(reply.curlExit, 0);
        EXPECT_EQ(reply.status, c.status);
        if (c.mark)
            EXPECT_EQ(reply.body, QStringLiteral("%1 %2 %3 127.0.0.1")
                                      .arg(QLatin1String(c.mark), QLatin1String(c.method), c.path)
                                      .toUtf8());
        else
            EXPECT_TRUE(reply.header("x-reply").isEmpty());
    }
}

} // namespace
