// Files per second and latency of the scan road (a POST of "/file" through
// real nginx to the final result read back by polling GET "/file/<data_id>",
// and the synchronous POST "/file/sync" answered with it) beside a scanning
// daemon of one engine (Debian's clamd, started privately for the run) fed
// over INSTREAM, on the same signature set: the module's own set with 1,000
// random body signatures and 1,000 random SHA-256 hash signatures made for
// the run, so that every file is hashed and looked up.
//
//   scripts/bench scan [--cpus N] [--duration SECONDS] [--engine-threads N]
//                      [--concurrency N] [--size BYTES] [--long FILES] [--hash]
//                      [--poll-interval MS|adaptive]
//
// At concurrency 1, 8 and 32 and for bodies of 1 KiB and 1 MiB (or the one
// level and size given): files per second with p50 and p99 of both routes and
// of the daemon, their ratios, the CPU per file of the core, nginx,
// PostgreSQL and the daemon, polls and database round trips per file (the
// statements pg_stat_statements counts on the core's database, when the
// cluster loads it, as scripts/bench's own does) and the core's peak RSS;
// a table of them all at the end. Bodies are fresh pseudo-random bytes per
// file; every tenth is the test string followed by such bytes, checked to
// come back "Infected", and every other checked to come back "No Threat
// Detected"; a final answer that names another data id than the POST gave,
// or (up to 64 KiB) another body's SHA-256, counts as wrong too. The polling client polls
// again at once (--poll-interval 0, the default), after the milliseconds
// given, or after a tenth of the time it has waited, from 250 us to 10 ms
// ("adaptive").
//
// --cpus pins the core (this process, its threads and nginx), PostgreSQL
// (the postmaster and its backends, for the run) and the daemon to the first
// N CPUs, the load generator (a child process of this program) to up to
// eight of the others. --long runs that many 1 KiB files at
// concurrency 32 and reports the RSS after the first 10,000 and at the end,
// every wrong verdict and error, and the files left in the engine kernel's
// resource folder. --hash adds the module's hashing speed of a 256 MiB file
// beside "openssl dgst -md5" of the same file. The temporary files of both
// scanners' engines lie on tmpfs, the core's resources in the harness's
// folder. Prints figures; asserts nothing.

#include "core/scanharness.h"
#include "scanroad.h"

#include "common/foundation/log/logger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>

#include <atomic>
#include <cstdio>
#include <optional>

namespace {

using namespace bench;

constexpr int eicarEvery = 10;

// The body of the nth file of a worker: the test string at its start for
// every eicarEvery-th.
void makeBody(QByteArray& body, Bytes& bytes, bool infected)
{
    bytes.fill(body.data(), body.size());
    if (infected)
        std::memcpy(body.data(), eicarText.constData(), size_t(std::min(eicarText.size(), body.size())));
}

// ---- The load generator (a child process) ----

// Whom a client scans with: POST "/file" and polls, POST "/file/sync", or the daemon.
const QString pollingTarget = QStringLiteral("core");
const QString syncTarget = QStringLiteral("sync");
const QString daemonTarget = QStringLiteral("daemon");

struct ClientOptions
{
    QString target;
    QString address;
    int concurrency = 1;
    qsizetype size = 1024;
    int seconds = 0;
    qint64 files = 0;
    qint64 pollPauseMicroseconds = 0;
};

Outcome scanOnce(const ClientOptions& options, HttpConnection& connection, const QByteArray& body, int& polls,
                 QJsonObject& shown, QByteArray& postedDataId)
{
    if (options.target == syncTarget)
        return scanBySync(connection, body, "sample.bin", &shown);
    if (options.target == pollingTarget)
        return scanByCore(connection, body, polls, "sample.bin", 120, {}, &shown, options.pollPauseMicroseconds,
                          &postedDataId);
    return scanByDaemon(options.address, body);
}

// Bodies up to this size have their digest checked: hashing a larger one
// would take the load generator's time from the figures of the core alone
// (the daemon's answers have nothing to check).
constexpr qsizetype digestCheckedUpTo = 64 << 10;

// What in a final answer belongs to another file: a data id other than the
// one the POST gave, or the digest of another body. Empty when it is the
// file's own (or says nothing of either, as the daemon's does).
QByteArray mixedUp(const QJsonObject& shown, const QByteArray& postedDataId, const QByteArray& body)
{
    QByteArray why;
    const QByteArray shownId = shown.value(QLatin1String("data_id")).toString().toLatin1();
    if (!postedDataId.isEmpty() && !shownId.isEmpty() && shownId != postedDataId)
        why += "the answer names data id " + shownId + "; ";
    const QByteArray shownDigest =
        shown.value(QLatin1String("file_info")).toObject().value(QLatin1String("sha256")).toString().toLatin1();
    if (!shownDigest.isEmpty() && body.size() <= digestCheckedUpTo) {
        const QByteArray sent = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        if (shownDigest.compare(sent, Qt::CaseInsensitive) != 0)
            why += "the answer's sha256 " + shownDigest + " is not the body's " + sent + "; ";
    }
    return why;
}

// A wrong verdict, or an answer of another file, is the one figure that must
// stay 0: what the core answered then, and what it answers for the file now,
// go to stderr.
void reportWrong(HttpConnection& connection, bool eicar, const QJsonObject& shown, const QByteArray& postedDataId,
                 const QByteArray& mixup)
{
    const QByteArray shownId = shown.value(QLatin1String("data_id")).toString().toLatin1();
    const QByteArray dataId = postedDataId.isEmpty() ? shownId : postedDataId;
    std::fprintf(stderr, "wrong answer (test string: %s, posted as %s%s%s): %s\n", eicar ? "yes" : "no",
                 postedDataId.isEmpty() ? "-" : postedDataId.constData(), mixup.isEmpty() ? "" : "; ",
                 mixup.constData(), QJsonDocument(shown).toJson(QJsonDocument::Compact).constData());
    int status = 0;
    QByteArray answer;
    if (!dataId.isEmpty()
        && connection.exchange("GET /file/" + dataId + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {}, status, answer))
        std::fprintf(stderr, "  asked again: %d %s\n", status, answer.constData());
}

int runClient(const ClientOptions& options)
{
    std::atomic<qint64> started{0};
    std::atomic<qint64> finished{0};
    std::atomic<qint64> errors{0};
    std::atomic<qint64> wrong{0};
    std::atomic<qint64> infected{0};
    std::atomic<qint64> polls{0};
    std::vector<std::vector<qint64>> latencies(size_t(options.concurrency));
    const auto deadline = Clock::now() + std::chrono::seconds(options.seconds);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int w = 0; w < options.concurrency; ++w) {
        workers.emplace_back([&, w] {
            Bytes bytes(QRandomGenerator::system()->generate64());
            HttpConnection connection(quint16(options.address.toUInt()));
            QByteArray body(options.size, Qt::Uninitialized);
            std::vector<qint64>& mine = latencies[size_t(w)];
            for (;;) {
                const qint64 n = started++;
                if (options.files > 0 ? n >= options.files : Clock::now() >= deadline)
                    break;
                const bool eicar = n % eicarEvery == 0;
                makeBody(body, bytes, eicar);
                int filePolls = 0;
                const auto begin = Clock::now();
                QJsonObject shown;
                QByteArray postedDataId;
                const Outcome outcome = scanOnce(options, connection, body, filePolls, shown, postedDataId);
                mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
                polls += filePolls;
                if (outcome == Outcome::Error) {
                    ++errors;
                } else if (const QByteArray mixup = mixedUp(shown, postedDataId, body);
                           outcome == Outcome::Other || (outcome == Outcome::Infected) != eicar
                           || !mixup.isEmpty()) {
                    ++wrong;
                    reportWrong(connection, eicar, shown, postedDataId, mixup);
                }
                if (outcome == Outcome::Infected)
                    ++infected;
                const qint64 done = ++finished;
                if (options.files > 0 && done % 10000 == 0) {
                    std::printf("progress %lld\n", static_cast<long long>(done));
                    std::fflush(stdout);
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    const qint64 elapsed = clock.nsecsElapsed() / 1000;
    std::vector<qint64> all;
    for (const auto& one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double share) {
        return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(double(all.size()) * share))];
    };
    std::printf("result %lld %lld %lld %lld %lld %lld %lld %lld\n", static_cast<long long>(all.size()),
                static_cast<long long>(errors.load()), static_cast<long long>(wrong.load()),
                static_cast<long long>(infected.load()), static_cast<long long>(at(0.5)),
                static_cast<long long>(at(0.99)), static_cast<long long>(elapsed),
                static_cast<long long>(polls.load()));
    return 0;
}

ClientOptions parseClient(const QStringList& arguments)
{
    ClientOptions options;
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments.at(i);
        const QString& value = arguments.at(i + 1);
        if (name == QLatin1String("--client"))
            options.target = value;
        else if (name == QLatin1String("--address"))
            options.address = value;
        else if (name == QLatin1String("--concurrency"))
            options.concurrency = std::max(1, value.toInt());
        else if (name == QLatin1String("--size"))
            options.size = std::max<qsizetype>(eicarText.size(), value.toLongLong());
        else if (name == QLatin1String("--seconds"))
            options.seconds = value.toInt();
        else if (name == QLatin1String("--files"))
            options.files = value.toLongLong();
        else if (name == QLatin1String("--poll-pause"))
            options.pollPauseMicroseconds = value.toLongLong();
    }
    return options;
}

// ---- The benchmark ----

struct Options
{
    int cpus = 4;
    int durationSeconds = 10;
    int engineThreads = 4;
    int concurrency = 0;
    qsizetype size = 0;
    qint64 longFiles = 0;
    bool hash = false;
    qint64 pollPauseMicroseconds = 0;
};

Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& name = arguments.at(i);
        if (name == QLatin1String("--hash")) {
            options.hash = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            break;
        if (name == QLatin1String("--poll-interval")) {
            const QString text = arguments.at(++i);
            options.pollPauseMicroseconds = text == QLatin1String("adaptive")
                                              ? adaptivePollPause
                                              : std::max<qint64>(0, qint64(text.toDouble() * 1000));
            continue;
        }
        const qint64 value = arguments.at(++i).toLongLong();
        if (name == QLatin1String("--cpus"))
            options.cpus = int(std::max<qint64>(1, value));
        else if (name == QLatin1String("--duration"))
            options.durationSeconds = int(std::max<qint64>(1, value));
        else if (name == QLatin1String("--engine-threads"))
            options.engineThreads = int(std::max<qint64>(1, value));
        else if (name == QLatin1String("--concurrency"))
            options.concurrency = int(std::max<qint64>(1, value));
        else if (name == QLatin1String("--size"))
            options.size = std::max<qint64>(eicarText.size(), value);
        else if (name == QLatin1String("--long"))
            options.longFiles = std::max<qint64>(0, value);
    }
    return options;
}

struct Figure
{
    qint64 files = 0;
    qint64 errors = 0;
    qint64 wrong = 0;
    qint64 infected = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double seconds = 0;
    qint64 polls = 0;
    double perSecond() const { return seconds > 0 ? double(files) / seconds : 0; }
};

class LoadGenerator
{
public:
    explicit LoadGenerator(QString cpus)
        : m_cpus(std::move(cpus))
    {
    }

    // Runs the child with the arguments; each "progress" line it prints goes
    // to the callback as it comes.
    template<typename Progress>
    std::optional<Figure> run(const QStringList& arguments, int timeoutSeconds, Progress&& progress) const
    {
        QStringList command{QCoreApplication::applicationFilePath()};
        command += arguments;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (m_cpus.isEmpty())
            child.start(command.takeFirst(), command);
        else
            child.start(QStringLiteral("taskset"), QStringList{QStringLiteral("-c"), m_cpus} + command);
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        while (child.state() != QProcess::NotRunning && !clock.hasExpired(qint64(timeoutSeconds) * 1000)) {
            child.waitForReadyRead(200);
            output += child.readAllStandardOutput();
            for (qsizetype end; (end = output.indexOf('\n')) >= 0;) {
                const QByteArray line = output.left(end);
                output.remove(0, end + 1);
                if (line.startsWith("progress "))
                    progress(line.mid(9).toLongLong());
                else if (line.startsWith("result "))
                    m_result = line;
            }
        }
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished();
            return std::nullopt;
        }
        output += child.readAllStandardOutput();
        if (const qsizetype at = output.indexOf("result "); at >= 0)
            m_result = output.mid(at).split('\n').first();
        if (m_result.isEmpty())
            return std::nullopt;
        const QList<QByteArray> fields = m_result.split(' ');
        m_result.clear();
        Figure figure;
        figure.files = fields.at(1).toLongLong();
        figure.errors = fields.at(2).toLongLong();
        figure.wrong = fields.at(3).toLongLong();
        figure.infected = fields.at(4).toLongLong();
        figure.p50Ms = fields.at(5).toDouble() / 1000;
        figure.p99Ms = fields.at(6).toDouble() / 1000;
        figure.seconds = fields.at(7).toDouble() / 1e6;
        figure.polls = fields.at(8).toLongLong();
        return figure;
    }

    std::optional<Figure> run(const QStringList& arguments, int timeoutSeconds) const
    {
        return run(arguments, timeoutSeconds, [](qint64) {});
    }

private:
    QString m_cpus;
    mutable QByteArray m_result;
};

QStringList clientArguments(const QString& target, const QString& address, int concurrency, qsizetype size,
                            int seconds, qint64 files = 0, qint64 pollPauseMicroseconds = 0)
{
    return {QStringLiteral("--client"), target, QStringLiteral("--address"), address,
            QStringLiteral("--concurrency"), QString::number(concurrency), QStringLiteral("--size"),
            QString::number(size), QStringLiteral("--seconds"), QString::number(seconds),
            QStringLiteral("--files"), QString::number(files), QStringLiteral("--poll-pause"),
            QString::number(pollPauseMicroseconds)};
}

void printFigure(const char* label, const std::optional<Figure>& figure, qsizetype size)
{
    if (!figure) {
        std::printf("  %-7s no figures\n", label);
        return;
    }
    std::printf("  %-7s %9.1f files/s %8.1f MiB/s  p50 %8.2f ms  p99 %8.2f ms  errors %lld  wrong %lld  "
                "infected %lld of %lld\n",
                label, figure->perSecond(), figure->perSecond() * double(size) / double(1 << 20), figure->p50Ms,
                figure->p99Ms, static_cast<long long>(figure->errors), static_cast<long long>(figure->wrong),
                static_cast<long long>(figure->infected), static_cast<long long>(figure->files));
}

QString sizeText(qsizetype size)
{
    if (size % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(size >> 20);
    if (size % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(size >> 10);
    return QStringLiteral("%1 bytes").arg(size);
}

// The module's hashing of a 256 MiB file (MD5, SHA-1 and SHA-256 in one
// pass) beside "openssl dgst -md5" of it, in MiB/s, median of three.
void hashFigures(coretest::ScanHarness& road, const QString& folder)
{
    constexpr qsizetype mebibytes = 256;
    const QString path = QDir(folder).filePath(QStringLiteral("hash-sample"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            std::printf("hashing: cannot write %s\n", qPrintable(path));
            return;
        }
        Bytes bytes(QRandomGenerator::system()->generate64());
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < mebibytes; ++i) {
            bytes.fill(block.data(), block.size());
            file.write(block);
        }
    }
    std::vector<double> module;
    std::vector<double> openssl;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        QProcess dgst;
        dgst.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-md5"), path});
        if (!dgst.waitForFinished(120000) || dgst.exitCode() != 0) {
            std::printf("hashing: openssl dgst failed\n");
            return;
        }
        openssl.push_back(double(mebibytes) * 1e9 / double(clock.nsecsElapsed()));

        QString resourceId;
        QString fileId;
        QString error;
        tesk::core::Hashes hashes;
        clock.restart();
        if (!road.kernel.addLocalResource(path, false, resourceId, error)
            || !road.kernel.hashFile(resourceId, 120000, hashes, fileId, error)) {
            std::printf("hashing: %s\n", qPrintable(error));
            return;
        }
        module.push_back(double(mebibytes) * 1e9 / double(clock.nsecsElapsed()));
        road.kernel.destroyFile(fileId, error);
    }
    QFile::remove(path);
    const double ours = median(module);
    const double theirs = median(openssl);
    std::printf("hashing a %lld MiB file, median of 3: module (MD5, SHA-1, SHA-256) %.0f MiB/s, openssl dgst -md5 "
                "%.0f MiB/s, ratio %.2f\n",
                static_cast<long long>(mebibytes), ours, theirs, theirs > 0 ? ours / theirs : 0);
}

int runBenchmark(int argc, char** argv, const Options& options)
{
    // First, so that every thread, nginx and the daemon inherit it.
    const QString loadCpus = bench::pinServer(options.cpus, 8);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication application(argc, argv);
    Log::Logger::init();
    const std::vector<int> serverCpus = bench::availableCpus();

    // Before the core's connections are opened; its new backends inherit it.
    const QByteArray postmaster = postmasterPid();
    std::optional<bench::PinnedProcessTree> pinnedDatabase;
    if (!loadCpus.isEmpty() && !postmaster.isEmpty())
        pinnedDatabase.emplace(postmaster, serverCpus);

    RoadBesideDaemon both;
    if (const QString why = both.start(QStringLiteral("scan_bench"), coretest::oneRulePolicy(1, QStringLiteral("open")),
                                       options.engineThreads, bench::cpuList(serverCpus));
        !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    coretest::ScanHarness& road = both.road;
    Daemon& daemon = both.daemon;
    const QString port = QString::number(QUrl(road.url(QStringLiteral("/"))).port());
    const LoadGenerator load(loadCpus);
    const StatementCount statements(road.setup);

    QVariantMap engines;
    road.kernel.fetchEngineStatus(QStringLiteral("sigav_1_linux"), engines);
    std::printf("scan road through nginx beside clamd: core, nginx, %s and clamd on %d CPU(s) (%s), load generator "
                "%s; %d engine threads each; %s signatures; %d s per figure; polls %s; round trips %s\n",
                pinnedDatabase && pinnedDatabase->pinned ? "PostgreSQL" : "(PostgreSQL not pinned)",
                int(serverCpus.size()), qPrintable(bench::cpuList(serverCpus)),
                loadCpus.isEmpty() ? "not pinned (too few CPUs)" : qPrintable(QStringLiteral("on ") + loadCpus),
                options.engineThreads,
                qPrintable(engines.value(QStringLiteral("sigav_1_linux")).toMap().value(QStringLiteral("sign_count")).toString()),
                options.durationSeconds,
                options.pollPauseMicroseconds == adaptivePollPause ? "after a tenth of the time waited"
                : options.pollPauseMicroseconds == 0
                    ? "again at once"
                    : qPrintable(QStringLiteral("after %1 ms").arg(double(options.pollPauseMicroseconds) / 1000)),
                statements.available() ? "from pg_stat_statements" : "not counted (pg_stat_statements not loaded)");

    if (options.hash)
        hashFigures(road, both.folder());

    // Warm-up: definitions, connections and caches of both.
    load.run(clientArguments(pollingTarget, port, 8, 1024, 2), 120);
    load.run(clientArguments(syncTarget, port, 8, 1024, 2), 120);
    load.run(clientArguments(daemonTarget, daemon.socketPath, 8, 1024, 2), 120);

    const std::vector<qsizetype> sizes =
        options.size > 0 ? std::vector<qsizetype>{options.size} : std::vector<qsizetype>{1024, 1 << 20};
    const std::vector<int> levels = options.concurrency > 0 ? std::vector<int>{options.concurrency}
                                                            : std::vector<int>{1, 8, 32};
    const int timeout = options.durationSeconds + 180;
    const QString nginxPid = road.served.backend->getPidPath();

    // One route of the core at one level: its figure with the CPU per file
    // of each process and the statements per file.
    struct CoreRow
    {
        std::optional<Figure> figure;
        double coreUs = 0;
        double nginxUs = 0;
        double postgresUs = 0;
        double statementsPerFile = 0;
    };
    const auto measureCore = [&](const QString& target, int level, qsizetype size) {
        const qint64 cpuBefore = bench::processCpuMicroseconds();
        const qint64 nginxBefore = bench::nginxCpuMicroseconds(nginxPid);
        const qint64 postgresBefore = postmaster.isEmpty() ? 0 : bench::processTreeCpuMicroseconds(postmaster);
        const qint64 statementsBefore = statements.now();
        CoreRow row;
        row.figure = load.run(clientArguments(target, port, level, size, options.durationSeconds, 0,
                                              options.pollPauseMicroseconds),
                              timeout);
        const qint64 coreCpu = bench::processCpuMicroseconds() - cpuBefore;
        const qint64 nginxCpu = bench::nginxCpuMicroseconds(nginxPid) - nginxBefore;
        const qint64 postgresCpu =
            postmaster.isEmpty() ? 0 : bench::processTreeCpuMicroseconds(postmaster) - postgresBefore;
        // Read through another database, so the reads themselves do not count.
        const qint64 ran = statements.now() - statementsBefore;
        if (row.figure && row.figure->files > 0) {
            const double files = double(row.figure->files);
            row.coreUs = double(coreCpu) / files;
            row.nginxUs = double(nginxCpu) / files;
            row.postgresUs = double(postgresCpu) / files;
            row.statementsPerFile = double(ran) / files;
        }
        return row;
    };
    const auto printCore = [&](const char* label, const CoreRow& row, qsizetype size) {
        printFigure(label, row.figure, size);
        if (!row.figure || row.figure->files == 0)
            return;
        std::printf("  %-7s %9.0f us of core CPU, %.0f us of nginx CPU, %.0f us of PostgreSQL CPU per file, "
                    "%.1f polls per file, %s round trips per file, peak RSS %lld MiB\n",
                    "", row.coreUs, row.nginxUs, row.postgresUs,
                    double(row.figure->polls) / double(row.figure->files),
                    statements.available() ? qPrintable(QString::number(row.statementsPerFile, 'f', 2)) : "uncounted",
                    static_cast<long long>(bench::memoryKib("VmHWM") >> 10));
    };

    QStringList table;
    for (const qsizetype size : sizes) {
        for (const int level : levels) {
            std::printf("%s bodies, concurrency %d\n", qPrintable(sizeText(size)), level);
            const CoreRow polled = measureCore(pollingTarget, level, size);
            const CoreRow synced = measureCore(syncTarget, level, size);
            const qint64 daemonBefore = daemon.cpuMicroseconds();
            const auto scanned = load.run(
                clientArguments(daemonTarget, daemon.socketPath, level, size, options.durationSeconds), timeout);
            const double daemonUs = scanned && scanned->files > 0
                                      ? double(daemon.cpuMicroseconds() - daemonBefore) / double(scanned->files)
                                      : 0;
            printCore("core", polled, size);
            printCore("sync", synced, size);
            printFigure("clamd", scanned, size);
            if (scanned && scanned->files > 0)
                std::printf("  %-7s %9.0f us of clamd CPU per file\n", "", daemonUs);
            const double daemonRate = scanned ? scanned->perSecond() : 0;
            const struct
            {
                const char* label;
                const char* route;
                const CoreRow* row;
            } routes[] = {{"core", "POST /file, polls", &polled}, {"sync", "POST /file/sync", &synced}};
            for (const auto& [label, route, row] : routes) {
                if (!row->figure || daemonRate <= 0)
                    continue;
                const double ratio = row->figure->perSecond() / daemonRate;
                std::printf("  ratio %s / clamd %.3f\n", label, ratio);
                table.append(QStringLiteral("| %1, concurrency %2 | %3 | %4 | %5 | %6 | %7 ms | %8 | %9 | "
                                            "%10 / %11 / %12 / %13 ms |")
                                 .arg(sizeText(size))
                                 .arg(level)
                                 .arg(QLatin1String(route))
                                 .arg(row->figure->perSecond(), 0, 'f', 0)
                                 .arg(daemonRate, 0, 'f', 0)
                                 .arg(ratio, 0, 'f', 3)
                                 .arg(row->figure->p99Ms, 0, 'f', 1)
                                 .arg(row->figure->files > 0 ? double(row->figure->polls) / double(row->figure->files)
                                                             : 0.0,
                                      0, 'f', 1)
                                 .arg(statements.available() ? QString::number(row->statementsPerFile, 'f', 2)
                                                             : QStringLiteral("-"))
                                 .arg(row->coreUs / 1000, 0, 'f', 2)
                                 .arg(row->nginxUs / 1000, 0, 'f', 2)
                                 .arg(row->postgresUs / 1000, 0, 'f', 2)
                                 .arg(daemonUs / 1000, 0, 'f', 2));
            }
        }
    }
    if (!table.isEmpty()) {
        std::printf("\n| bodies, concurrency | route | core files/s | clamd files/s | ratio | p99 | polls per file | round trips "
                    "per file | CPU per file: core / nginx / PostgreSQL / clamd |\n|---|---|---|---|---|---|---|---|---|\n");
        for (const QString& line : std::as_const(table))
            std::printf("%s\n", qPrintable(line));
        std::printf("\n");
    }

    if (options.longFiles > 0) {
        std::printf("%lld files of 1 KiB at concurrency 32\n", static_cast<long long>(options.longFiles));
        qint64 rssAfterFirst = 0;
        const auto run = load.run(clientArguments(pollingTarget, port, 32, 1024, 0, options.longFiles,
                                                  options.pollPauseMicroseconds),
                                  int(options.longFiles / 10) + 600, [&](qint64 done) {
                                      if (done == 10000)
                                          rssAfterFirst = bench::memoryKib("VmRSS");
                                  });
        printFigure("core", run, 1024);
        // The last runs end before the results are read back: their work is done.
        QStringList left;
        testsupport::spinUntil(
            [&] {
                left = road.kernelFiles();
                return left.isEmpty();
            },
            30000);
        const qint64 rssAtEnd = bench::memoryKib("VmRSS");
        std::printf("  RSS after 10,000 files %lld MiB, at the end %lld MiB (%+.1f %%); %lld file(s) left in the "
                    "resource folder\n",
                    static_cast<long long>(rssAfterFirst >> 10), static_cast<long long>(rssAtEnd >> 10),
                    rssAfterFirst > 0 ? 100.0 * double(rssAtEnd - rssAfterFirst) / double(rssAfterFirst) : 0.0,
                    static_cast<long long>(left.size()));
    }

    both.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const QStringList arguments = bench::argumentsOf(argc, argv);
    if (arguments.size() > 2 && arguments.at(1) == QLatin1String("--client"))
        return runClient(parseClient(arguments));
    return runBenchmark(argc, argv, parseOptions(arguments));
}
