// Requests per second and 99th-percentile latency of the REST core path
// through real nginx (our template and Lua handler, a one-block workflow
// replying 25 bytes), beside two baselines of the same nginx in the same run:
// a location answering the same bytes from a Lua block, and a static
// "return 200". Measured with wrk (keep-alive) at concurrency 1, 16, 64 and
// 256; then uploads of 1 MiB and 16 MiB bodies that a block reads whole.
//
//   scripts/bench rest [--duration SECONDS] [--server-cpus N] [--long SECONDS]
//                      [--uploads-only 1] [--concurrency N]
//
// Beside each figure of the core path and the Lua location: the CPU time the
// core's process and nginx spent per request.
// The server (this process, its threads and nginx) is pinned to the first N
// CPUs (default 4) and wrk to up to four of the others, when the machine has
// them. --long adds a run of the core path at concurrency 256 that counts
// its non-2xx answers; --concurrency measures that level alone (no uploads).
// Prints figures; asserts nothing.

#include "benchsupport.h"
#include "rest/backend/backendtestsupport.h"

#include "common/foundation/log/logger.h"
#include "rest/backend/restbackend.h"
#include "support/curlclient.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <cstdio>
#include <optional>
#include <vector>


using backendtest::FrontendLayout;
using backendtest::TestRestConfiguration;

namespace {

// 25 bytes, as the core path's Echo block answers "/bench".
const QByteArray replyText = "echo GET /bench 127.0.0.1";

// The measuring code relies on the ranges that parseOptions enforces: at least one second per
// figure and one server CPU. A longSeconds of 0 leaves out the long run.
struct Options
{
    int durationSeconds = 10;
    int serverCpus = 4;
    int longSeconds = 0;
    bool uploadsOnly = false;
    // 0: every level.
    int concurrency = 0;
};

// Reads the command line as pairs of name and value, so a switch such as --uploads-only needs a
// number after it as well. An unknown name is skipped together with its value. Text that is no
// number converts to 0 and is then raised to the option's minimum: "--duration abc" measures for 1
// second, not for the default 10.
Options parseOptions(const QStringList& arguments)
{
    Options options;
    // Index 0 is the program itself. A last name without a value is ignored: with four arguments,
    // "--duration", "5" and "--long" after the program, i is 1 for the first pair, and at 3 the
    // test 4 < 4 ends the loop.
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const int value = arguments.at(i + 1).toInt();
        if (arguments.at(i) == QLatin1String("--duration"))
            options.durationSeconds = std::max(1, value);
        else if (arguments.at(i) == QLatin1String("--server-cpus"))
            options.serverCpus = std::max(1, value);
        else if (arguments.at(i) == QLatin1String("--long"))
            options.longSeconds = std::max(0, value);
        else if (arguments.at(i) == QLatin1String("--uploads-only"))
            options.uploadsOnly = value != 0;
        else if (arguments.at(i) == QLatin1String("--concurrency"))
            options.concurrency = std::max(1, value);
    }
    return options;
}

// Gives "0-3" for first 0 and count 4, and plain "0" for count 1. The count must be at least 1.
QString cpuList(int first, int count)
{
    return count == 1 ? QString::number(first) : QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

// The result of one wrk run. Latencies are kept in milliseconds although wrk reports microseconds,
// and socketErrors is the sum of wrk's connect, read, write and timeout errors.
struct Figure
{
    qint64 requests = 0;
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 non2xx = 0;
    qint64 socketErrors = 0;
};

// wrk reports through this script: one line of figures when it is done.
const QByteArray reportScript = R"(
local body = os.getenv("BENCH_BODY_BYTES")
if body then
    wrk.method = "POST"
    wrk.body = string.rep("u", tonumber(body))
    wrk.headers["Content-Type"] = "application/octet-stream"
end
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("bench-figures %d %d %d %d %d %d\n", summary.requests, summary.duration,
        latency:percentile(50), latency:percentile(99), e.status, e.connect + e.read + e.write + e.timeout))
end
)";

// Runs wrk as a child process, one run per call, and keeps nothing between runs but the script
// path and the CPU list. An empty list means that wrk runs without taskset.
class Wrk
{
public:
    Wrk(QString scriptPath, QString cpus)
        : m_script(std::move(scriptPath))
        , m_cpus(std::move(cpus))
    {
    }

    // Blocks until wrk has ended. The result is empty when wrk could not start, overran its time
    // or printed no figures, so callers test it before use. A bodyBytes above 0 turns the run from
    // GET requests into POSTs of that size.
    std::optional<Figure> run(const QString& url, int connections, int seconds, qint64 bodyBytes = 0) const
    {
        // One thread for each comma-separated entry of the CPU list: "4,5,6,7" has three commas
        // and gives four threads. The number of connections caps it, because wrk refuses to run
        // with fewer connections than threads; at concurrency 1 there is one thread.
        const int threads = std::min(connections, m_cpus.isEmpty() ? 4 : int(m_cpus.count(QLatin1Char(',')) + 1));
        QStringList arguments{QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(connections),
                              QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--timeout"),
                              QStringLiteral("30s"), QStringLiteral("-s"), m_script, url};
        QProcess wrk;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The report script switches to POST as soon as this variable exists, whatever its value,
        // so it is set only for uploads.
        if (bodyBytes > 0)
            environment.insert(QStringLiteral("BENCH_BODY_BYTES"), QString::number(bodyBytes));
        wrk.setProcessEnvironment(environment);
        if (m_cpus.isEmpty()) {
            wrk.start(QStringLiteral("wrk"), arguments);
        } else {
            // A child inherits the CPU affinity of this process, which is pinned to the server's
            // CPUs; taskset moves wrk off them. It then becomes wrk by exec, so the kill below
            // reaches wrk itself.
            wrk.start(QStringLiteral("taskset"), QStringList{QStringLiteral("-c"), m_cpus, QStringLiteral("wrk")}
                                                     + arguments);
        }
        // The extra minute leaves room for wrk's start and for requests that run into its own 30 s
        // timeout. A program that failed to start takes this branch too.
        if (!wrk.waitForFinished((seconds + 60) * 1000)) {
            wrk.kill();
            wrk.waitForFinished();
            return std::nullopt;
        }
        const QByteArray output = wrk.readAllStandardOutput();
        // wrk prints its own summary to the same output, so the line is found by its marker and
        // not by its position.
        const qsizetype at = output.indexOf("bench-figures ");
        if (at < 0) {
            std::fprintf(stderr, "wrk gave no figures: %s%s\n", output.constData(),
                         wrk.readAllStandardError().constData());
            return std::nullopt;
        }
        // Field 0 is the marker and the rest follow the order of the script's format string.
        // "bench-figures 50000 10000000 800 2500 0 0" means 50,000 requests in 10 s, which is
        // 5,000 per second, with a p50 of 0.8 ms and a p99 of 2.5 ms. A change to the format must
        // be made here too.
        const QList<QByteArray> fields = output.mid(at).split('\n').first().split(' ');
        Figure figure;
        const double elapsed = fields.at(2).toDouble() / 1e6;
        figure.requests = fields.at(1).toLongLong();
        figure.perSecond = elapsed > 0 ? double(figure.requests) / elapsed : 0;
        figure.p50Ms = fields.at(3).toDouble() / 1000;
        figure.p99Ms = fields.at(4).toDouble() / 1000;
        figure.non2xx = fields.at(5).toLongLong();
        figure.socketErrors = fields.at(6).toLongLong();
        return figure;
    }

private:
    QString m_script;
    QString m_cpus;
};

// The baselines, included into the server block the core generates.
QByteArray baselineLocations()
{
    // An exact "=" location wins over prefix and regular expression locations, so these two paths
    // are answered by nginx alone. The reply text goes unescaped into a Lua string and an nginx
    // string; it must therefore contain no quote, backslash or dollar sign.
    return "location = /bench/lua {\n"
           "\tcontent_by_lua_block {\n"
           "\t\tngx.header[\"Content-Type\"] = \"text/plain\"\n"
           "\t\tngx.print(\"" + replyText + "\")\n"
           "\t}\n"
           "}\n"
           "location = /bench/static {\n"
           "\tdefault_type text/plain;\n"
           "\treturn 200 \"" + replyText + "\";\n"
           "}\n";
}

// A run without figures gets a line of its own, so one failed run does not end the benchmark.
void printFigure(const char* label, const std::optional<Figure>& figure)
{
    if (!figure) {
        std::printf("  %-10s no figures\n", label);
        return;
    }
    std::printf("  %-10s %10.0f req/s  p50 %8.2f ms  p99 %8.2f ms  non-2xx %lld  socket errors %lld\n", label,
                figure->perSecond, figure->p50Ms, figure->p99Ms, static_cast<long long>(figure->non2xx),
                static_cast<long long>(figure->socketErrors));
}

} // namespace

int main(int argc, char** argv)
{
    // Collected by hand because QCoreApplication::arguments() needs the application object, which
    // is created only after the pinning.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const Options options = parseOptions(arguments);
    // First, so that every thread and nginx inherit it.
    const QString wrkCpus = bench::pinServer(options.serverCpus, 4);
    // Each line as soon as it is written, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication application(argc, argv);
    // As in the product: the logger exists before anything logs.
    Log::Logger::init();

    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "wrk is not installed (scripts/setup installs it)\n");
        return 1;
    }
    const QString nginx = backendtest::nginxProgram();
    FrontendLayout layout;
    // Holds the first failure of the setup; once it is set, the file steps below are skipped and
    // the program ends with status 1 before a backend exists.
    QString error = nginx.isEmpty() ? QStringLiteral("nginx is not installed") : layout.prepare();
    TestRestConfiguration configuration;
    layout.configure(configuration);
    configuration.port = testsupport::freeLoopbackTcpPort();
    const QString workflows = layout.dir.filePath(QStringLiteral("workflows"));
    const QString script = layout.dir.filePath(QStringLiteral("report.lua"));
    // The chain stops at the first step that fails, and the folder is created before the workflow
    // files in it. The mark "echo" and the path "/bench" reappear in replyText, which the probe
    // below compares, so they change together.
    if (error.isEmpty()
        && (!QFile::link(nginx, layout.library() + QStringLiteral("/nginx")) || !QDir().mkpath(workflows)
            || !backendtest::writeFile(workflows + QStringLiteral("/bench.workflow"),
                          R"({"triggers": {"rest": {"method": "GET", "url": "/bench", "restricted": false}},
                              "blocks": {"start": {"type": "Echo", "options": {"mark": "echo"}, "transition": {}}}})")
            || !backendtest::writeFile(workflows + QStringLiteral("/upload.workflow"),
                          R"({"triggers": {"rest": {"method": "POST", "url": "/bench/upload", "restricted": false}},
                              "blocks": {"start": {"type": "BodyDigest", "options": {"chunk": 1}, "transition": {}}}})")
            || !backendtest::writeFile(layout.dir.filePath(QStringLiteral("etc/bench.conf")), baselineLocations())
            || !backendtest::writeFile(script, reportScript)))
        error = QStringLiteral("cannot write the bench files under %1").arg(layout.dir.path());
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    // Each of these objects is handed a pointer to an earlier one. Declared in this order they are
    // destroyed in reverse, the backend first, so none outlives what it points to.
    tesk::workflow::WorkflowBlockRegistry registry;
    registry.addBlock<backendtest::EchoBlock>();
    registry.addBlock<backendtest::BodyDigestBlock>();
    tesk::workflow::WorkflowFactory factory(workflows, &registry, QStringList());
    tesk::workflow::WorkflowManager manager(&factory);
    tesk::rest::RestBackend backend(backendtest::package, &configuration, &manager, nullptr, nullptr, nullptr);
    backend.setNginxLogPath(layout.logPath());
    backend.start();
    const auto url = [&](const char* path) {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(configuration.port).arg(QLatin1String(path));
    };
    QElapsedTimer clock;
    clock.start();
    // Polls the static location, which shows that nginx is up without involving a workflow. A
    // timeout or an ended backend is not reported here: the probe that follows then fails and
    // prints the nginx log.
    while (testsupport::curl({url("/bench/static")}).status != 200 && !clock.hasExpired(15000)) {
        if (backend.isFinished())
            break;
        QThread::msleep(50);
    }
    const testsupport::HttpReply probe = testsupport::curl({url("/bench")});
    // The workflow's reply is expected with status 201, unlike the baselines' 200. Comparing the
    // body makes sure that all three routes send the same bytes, without which their ratios would
    // mean little.
    if (probe.status != 201 || probe.body != replyText) {
        std::fprintf(stderr, "the core path does not answer (%d %s)\n%s\n", probe.status, probe.body.constData(),
                     backendtest::readFile(layout.logPath()).constData());
        // The backend's thread has to end before this return destroys the objects it uses.
        backend.requestInterruption();
        backend.quit();
        backend.wait(QDeadlineTimer(60000));
        return 1;
    }

    std::printf("REST core path through nginx: server on %d CPU(s)%s, %d s per figure\n", options.serverCpus,
                wrkCpus.isEmpty() ? " (not pinned: too few CPUs)"
                                  : qPrintable(QStringLiteral(" (%1), wrk on %2")
                                                   .arg(cpuList(0, options.serverCpus), wrkCpus)),
                options.durationSeconds);
    const Wrk wrk(script, wrkCpus);
    std::vector<int> levels{1, 16, 64, 256};
    // Tested first, so --uploads-only leaves no level to measure even when --concurrency is given.
    if (options.uploadsOnly)
        levels.clear();
    else if (options.concurrency > 0)
        levels = {options.concurrency};
    for (const int connections : levels) {
        std::printf("concurrency %d\n", connections);
        // These counters are running totals, so each is read just before and after a run and the
        // difference is charged to it. 2,500,000 us over 50,000 requests print as 50.0 us per
        // request.
        const qint64 cpuBefore = bench::processCpuMicroseconds();
        const qint64 nginxBefore = bench::nginxCpuMicroseconds(backend.getPidPath());
        const auto core = wrk.run(url("/bench"), connections, options.durationSeconds);
        const qint64 coreCpu = bench::processCpuMicroseconds() - cpuBefore;
        const qint64 nginxCpu = bench::nginxCpuMicroseconds(backend.getPidPath()) - nginxBefore;
        // Read anew, so that the Lua run is not charged with nginx's work for the core path.
        const qint64 luaBefore = bench::nginxCpuMicroseconds(backend.getPidPath());
        const auto lua = wrk.run(url("/bench/lua"), connections, options.durationSeconds);
        const qint64 luaCpu = bench::nginxCpuMicroseconds(backend.getPidPath()) - luaBefore;
        const auto plain = wrk.run(url("/bench/static"), connections, options.durationSeconds);
        printFigure("core", core);
        // Guards the division: a run can give figures and still have completed no request.
        if (core && core->requests > 0)
            std::printf("  %-10s %10.1f us of core CPU and %.1f us of nginx CPU per request\n", "",
                        double(coreCpu) / double(core->requests), double(nginxCpu) / double(core->requests));
        printFigure("nginx+Lua", lua);
        if (lua && lua->requests > 0)
            std::printf("  %-10s %10.1f us of nginx CPU per request\n", "", double(luaCpu) / double(lua->requests));
        printFigure("static", plain);
        if (core && lua && plain && lua->perSecond > 0 && plain->perSecond > 0)
            std::printf("  ratio core / nginx+Lua %.3f, core / static %.3f\n", core->perSecond / lua->perSecond,
                        core->perSecond / plain->perSecond);
    }
    const std::vector<qint64> uploads = options.concurrency > 0 ? std::vector<qint64>{} : std::vector<qint64>{1, 16};
    if (!uploads.empty())
        std::printf("uploads read whole by a block, concurrency 4\n");
    for (const qint64 mebibytes : uploads) {
        // The shift turns MiB into bytes: 16 becomes 16,777,216.
        const auto upload = wrk.run(url("/bench/upload"), 4, options.durationSeconds, mebibytes << 20);
        const QByteArray label = QByteArray::number(mebibytes) + " MiB";
        printFigure(label.constData(), upload);
        // Request rate times body size: 40 uploads of 16 MiB per second print as 640 MiB/s.
        // Answers counted as non-2xx are part of that rate, so the two figures belong together.
        if (upload)
            std::printf("  %-10s %10.0f MiB/s\n", "", upload->perSecond * double(mebibytes));
    }
    if (options.longSeconds > 0) {
        std::printf("core path at concurrency 256 for %d s\n", options.longSeconds);
        printFigure("core", wrk.run(url("/bench"), 256, options.longSeconds));
    }

    // The backend stops first so that no new request can start a workflow; only then are the
    // remaining workflows ended and waited for, while the manager, factory and registry still
    // exist.
    backend.requestInterruption();
    backend.quit();
    backend.wait(QDeadlineTimer(60000));
    manager.terminateWorkflows();
    manager.waitForWorkflowsFinished();
    return 0;
}
