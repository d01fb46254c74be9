// Archives through the engine kernel and the scan road beside the tools a
// user compares with. Zips made for the run from fixed seeds (deflate at
// level 6, libarchive's default): 1,000 entries of 4 KiB base64 text, 10
// entries of 10 MiB of it, the same two of incompressible bytes, and a zip
// nested 3 deep.
//
//   scripts/bench archive [--cpus N] [--engine-threads N] [--rounds N]
//                         [--max-queue N] [--only TEXT] [--bombs 0|1]
//                         [--small-seconds N]
//
// For each archive it prints:
// - the module's extraction alone (a session opened on the stored archive,
//   every entry read into a new resource, which is then destroyed, the
//   session closed) in entries/s and MiB/s, beside libarchive reading the
//   same file into memory in this process (format and filter "all", 64 KiB
//   blocks) and "bsdtar -xf" into tmpfs; median of the rounds, the outer
//   level only;
// - the whole scan through nginx (POST, GET polled to the final result) in
//   seconds and child files per second, beside the private clamd of the scan
//   benchmark scanning the same bytes over INSTREAM (archives scanned, the
//   same signature set, its cache of clean digests off, so that no round is
//   answered from the one before); once for the road, median of the rounds
//   for clamd; with this process's CPU (the core's and the client's) and
//   the database's statements (as pg_stat_statements counts them, when the
//   cluster loads it) per child;
// - the peak RSS of this process, which holds the core and the module (it
//   loads in-process), over the module's extraction and over the whole scan
//   (started afresh for each), and the resource folder's size at its peak
//   during the scan and once the scan queue is empty again.
// Before the archives, in the same run:
// - the scan benchmark's figure: 1 KiB files through the core at
//   concurrency 8 (clients on the CPUs the server leaves), in files per
//   second, with this process's CPU and the statements per file, beside
//   which the archives' children per second stand;
// - the bombs, under a rule of the default limits but for a depth of 1: a
//   zip of 1 GiB of zeros, one of 100,000 empty entries and the 3-deep
//   nest, each with its verdict beside the one the limit gives, its time
//   (with the extraction's and the signature scan's), the core's peak RSS
//   and what the resource folder holds afterwards, beside clamd's time
//   (--bombs 0 leaves them out).
// The core's scan settings hold "max_queue_per_agent" as a core is
// installed with (500, or --max-queue): without them the queue's capacity
// reads 0, and an archive starts a child only when none of its others is
// left. --only keeps the samples whose name holds the text.
// Prints figures; asserts nothing.

#include "core/archiveroadfixture.h"
#include "scanroad.h"
#include "support/samplefiles.h"

#include "common/foundation/log/logger.h"
#include "core/engines/engineresultcontainer.h"
#include "core/status/statusconstants.h"
#include "rest/configdbtestaccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <archive.h>
#include <archive_entry.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <cstdio>
#include <optional>

namespace {

using namespace bench;

const QString archiveEngine = QStringLiteral("archive_1_linux");
constexpr quint32 engineTimeoutMs = 600000;
constexpr quint64 noLimit = quint64(1) << 40;
// The engine's answer when the session has no entry left.
constexpr int noMoreEntries = 4;
constexpr qsizetype kib = 1024;
constexpr qsizetype mib = kib * kib;

struct Options
{
    int cpus = 4;
    int engineThreads = 4;
    int rounds = 3;
    int maxQueue = 500;
    QString only;
    bool bombs = true;
    int smallSeconds = 10;
};

Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments.at(i);
        const int value = std::max(1, arguments.at(i + 1).toInt());
        if (name == QLatin1String("--only")) {
            options.only = arguments.at(i + 1);
            continue;
        }
        if (name == QLatin1String("--max-queue"))
            options.maxQueue = std::max(0, arguments.at(i + 1).toInt());
        else if (name == QLatin1String("--bombs"))
            options.bombs = arguments.at(i + 1) != QLatin1String("0");
        else if (name == QLatin1String("--small-seconds"))
            options.smallSeconds = value;
        else if (name == QLatin1String("--cpus"))
            options.cpus = value;
        else if (name == QLatin1String("--engine-threads"))
            options.engineThreads = value;
        else if (name == QLatin1String("--rounds"))
            options.rounds = value;
    }
    return options;
}

// Text as a mail or a log of encoded data holds it: base64 of the seed's
// bytes in lines of 76.
QByteArray textOf(qsizetype size, Bytes& bytes)
{
    QByteArray raw(size * 3 / 4 + 3, Qt::Uninitialized);
    bytes.fill(raw.data(), raw.size());
    const QByteArray encoded = raw.toBase64();
    QByteArray text;
    text.reserve(size + size / 76 + 1);
    for (qsizetype at = 0; text.size() < size; at += 76)
        text += encoded.mid(at, 76) + '\n';
    text.truncate(size);
    return text;
}

QByteArray noiseOf(qsizetype size, Bytes& bytes)
{
    QByteArray noise(size, Qt::Uninitialized);
    bytes.fill(noise.data(), noise.size());
    return noise;
}

struct Sample
{
    QString name;
    QString path;
    // Entries at the outer level and below it, and their bytes at the outer level.
    qint64 entries = 0;
    qint64 allEntries = 0;
    qint64 bytes = 0;
};

Sample writeZip(const QDir& folder, const QString& name, const QList<testsupport::ArchiveEntry>& entries,
                qint64 nestedEntries = 0)
{
    Sample sample{name, folder.filePath(name), entries.size(), entries.size() + nestedEntries, 0};
    for (const testsupport::ArchiveEntry& entry : entries)
        sample.bytes += entry.data.size();
    testsupport::writeArchive(sample.path, entries);
    return sample;
}

QList<testsupport::ArchiveEntry> entriesOf(int count, qsizetype size, bool text, quint64 seed, const QString& prefix)
{
    Bytes bytes(seed);
    QList<testsupport::ArchiveEntry> entries;
    for (int i = 0; i < count; ++i) {
        testsupport::ArchiveEntry entry;
        entry.name = QStringLiteral("%1/%2.%3").arg(prefix).arg(i, 4, 10, QLatin1Char('0')).arg(text ? "txt" : "bin");
        entry.data = text ? textOf(size, bytes) : noiseOf(size, bytes);
        entries.append(entry);
    }
    return entries;
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The samples; empty when one could not be written.
QList<Sample> writeSamples(const QDir& folder)
{
    QList<Sample> samples;
    samples << writeZip(folder, QStringLiteral("text-1000x4KiB.zip"), entriesOf(1000, 4 * kib, true, 1, "text"))
            << writeZip(folder, QStringLiteral("text-10x10MiB.zip"), entriesOf(10, 10 * mib, true, 2, "text"))
            << writeZip(folder, QStringLiteral("noise-1000x4KiB.zip"), entriesOf(1000, 4 * kib, false, 3, "noise"))
            << writeZip(folder, QStringLiteral("noise-10x10MiB.zip"), entriesOf(10, 10 * mib, false, 4, "noise"));
    // Each level: ten text files of 4 KiB and the level below.
    qint64 below = 0;
    QByteArray inner;
    for (int depth = 3; depth >= 1; --depth) {
        QList<testsupport::ArchiveEntry> entries = entriesOf(10, 4 * kib, true, quint64(10 + depth), "level");
        if (!inner.isEmpty())
            entries.append(testsupport::ArchiveEntry{QStringLiteral("level%1.zip").arg(depth + 1), inner, {}, false, false});
        const Sample level = writeZip(folder, depth == 1 ? QStringLiteral("nested-3.zip")
                                                         : QStringLiteral("level%1.zip").arg(depth),
                                      entries, below);
        below = level.allEntries;
        inner = readBytes(level.path);
        if (depth == 1)
            samples << level;
    }
    for (const Sample& sample : std::as_const(samples)) {
        if (!QFile::exists(sample.path))
            return {};
    }
    return samples;
}

// One extraction: its time and what it read.
struct Extraction
{
    double seconds = 0;
    qint64 entries = 0;
    qint64 bytes = 0;
    QString error;
};

double secondsOf(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

// libarchive reading every entry of the file into memory.
Extraction libarchiveRead(const QString& path)
{
    Extraction done;
    QElapsedTimer clock;
    clock.start();
    struct archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK) {
        done.error = QString::fromLocal8Bit(archive_error_string(a));
        archive_read_free(a);
        return done;
    }
    struct archive_entry* entry = nullptr;
    QByteArray data;
    int status;
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        data.resize(qsizetype(archive_entry_size(entry)));
        const la_ssize_t read = archive_read_data(a, data.data(), size_t(data.size()));
        if (read < 0) {
            done.error = QString::fromLocal8Bit(archive_error_string(a));
            break;
        }
        ++done.entries;
        done.bytes += read;
    }
    if (status != ARCHIVE_EOF && done.error.isEmpty())
        done.error = QString::fromLocal8Bit(archive_error_string(a));
    archive_read_free(a);
    done.seconds = secondsOf(clock);
    return done;
}

// "bsdtar -xf" of the file into a fresh folder on tmpfs.
Extraction bsdtarExtract(const Sample& sample)
{
    Extraction done;
    QTemporaryDir target(QStringLiteral("/dev/shm/quillon-bench-bsdtar-XXXXXX"));
    if (!target.isValid()) {
        done.error = QStringLiteral("no folder on /dev/shm");
        return done;
    }
    QElapsedTimer clock;
    clock.start();
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), sample.path, QStringLiteral("-C"), target.path()});
    if (!bsdtar.waitForFinished(600000) || bsdtar.exitStatus() != QProcess::NormalExit || bsdtar.exitCode() != 0) {
        done.error = bsdtar.error() == QProcess::FailedToStart
                       ? QStringLiteral("bsdtar is not installed (scripts/setup installs libarchive-tools)")
                       : QString::fromLocal8Bit(bsdtar.readAllStandardError()).trimmed();
        return done;
    }
    done.seconds = secondsOf(clock);
    done.entries = sample.entries;
    done.bytes = sample.bytes;
    return done;
}

// Books through the call and waits for its one answer: the result map, or
// nothing with the error set.
template<typename Book>
std::optional<QVariantMap> ask(Book&& book, QString& error)
{
    // Shared with the callbacks, which may still come after a wait that ran out.
    struct Answer
    {
        std::mutex lock;
        std::optional<QVariantMap> result;
        QString failure;
    };
    const auto answer = std::make_shared<Answer>();
    auto container = tesk::core::EngineResultContainer::createContainer(
        [answer](const QVariantMap& result) {
            std::lock_guard locked(answer->lock);
            answer->result = result;
        },
        [answer](const QString&, const QString& failure) {
            std::lock_guard locked(answer->lock);
            answer->failure = failure;
        },
        1);
    if (!book(container, error))
        return std::nullopt;
    container->wait(int(engineTimeoutMs));
    std::lock_guard locked(answer->lock);
    if (!answer->result)
        error = answer->failure.isEmpty() ? QStringLiteral("no answer") : answer->failure;
    return answer->result;
}

// The module's extraction of the stored archive: opened, every entry read
// into a new resource (destroyed at once), closed.
Extraction moduleExtract(tesk::core::CoreEngineKernel& kernel, const QString& fileId, const QString& session)
{
    Extraction done;
    QElapsedTimer clock;
    clock.start();
    const auto opened = ask(
        [&](const auto& container, QString& error) {
            return kernel.openArchive(container, fileId, archiveEngine, engineTimeoutMs,
                                      noLimit, QStringLiteral("zip"), {},
                                      session, error);
        },
        done.error);
    if (!opened || opened->value(QStringLiteral("result")).toInt() != 0) {
        if (opened)
            done.error = QStringLiteral("open answered %1").arg(opened->value(QStringLiteral("result")).toInt());
        return done;
    }
    for (;;) {
        const auto next = ask(
            [&](const auto& container, QString& error) {
                return kernel.nextArchive(container, fileId, archiveEngine, engineTimeoutMs, session, true, error);
            },
            done.error);
        const int code = next ? next->value(QStringLiteral("result")).toInt() : -1;
        if (code == noMoreEntries)
            break;
        if (code != 0) {
            if (next)
                done.error = QStringLiteral("next answered %1").arg(code);
            break;
        }
        ++done.entries;
        done.bytes += qint64(next->value(QStringLiteral("file_size")).toULongLong());
        QString ignored;
        const QString resourceId = next->value(QStringLiteral("resource_id")).toString();
        if (!resourceId.isEmpty())
            kernel.destroyResource(resourceId, ignored);
    }
    QString stopError;
    ask(
        [&](const auto& container, QString& error) {
            return kernel.stopArchive(container, fileId, archiveEngine, engineTimeoutMs, session, error);
        },
        stopError);
    done.seconds = secondsOf(clock);
    return done;
}

// The median round by time; the first failed one when any failed.
template<typename Round>
Extraction medianOf(int rounds, Round&& round)
{
    std::vector<Extraction> all;
    for (int i = 0; i < rounds; ++i) {
        all.push_back(round(i));
        if (!all.back().error.isEmpty())
            return all.back();
    }
    std::sort(all.begin(), all.end(), [](const Extraction& a, const Extraction& b) { return a.seconds < b.seconds; });
    return all[all.size() / 2];
}

void printExtraction(const char* label, const Extraction& done, const Extraction& baseline)
{
    if (!done.error.isEmpty()) {
        std::printf("    %-10s failed: %s\n", label, qPrintable(done.error));
        return;
    }
    const double perSecond = done.seconds > 0 ? double(done.entries) / done.seconds : 0;
    const double mibPerSecond = done.seconds > 0 ? double(done.bytes) / double(mib) / done.seconds : 0;
    std::printf("    %-10s %9.1f ms %10.0f entries/s %8.1f MiB/s", label, done.seconds * 1000, perSecond,
                mibPerSecond);
    if (&done != &baseline && baseline.error.isEmpty() && done.seconds > 0)
        std::printf("   %.2f x libarchive", baseline.seconds / done.seconds);
    std::printf("   (%lld entries, %.1f MiB)\n", static_cast<long long>(done.entries), double(done.bytes) / double(mib));
}

// The bytes of the files below the folder.
qint64 folderBytes(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

const char* outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Clean:
        return "No Threat Detected";
    case Outcome::Infected:
        return "Infected";
    case Outcome::Other:
        return "another verdict";
    case Outcome::Error:
        break;
    }
    return "error";
}

// One whole scan through nginx: its time, verdict and what it left.
struct RoadScan
{
    double seconds = 0;
    Outcome outcome = Outcome::Error;
    QString verdict;
    QJsonObject answer;
    int polls = 0;
    qint64 peakRssMib = 0;
    qint64 peakFolder = 0;
    qint64 folderAfter = 0;
    qint64 filesAfter = 0;
};

// The whole scan of the body under the rule through nginx, with the
// resource folder and this process's RSS sampled while it runs.
RoadScan roadScan(coretest::ScanHarness& road, quint16 port, const QString& name, const QByteArray& body,
                  const QByteArray& rule)
{
    resetPeakMemory();
    RoadScan scan;
    std::atomic<bool> finished{false};
    QElapsedTimer clock;
    clock.start();
    std::thread client([&] {
        HttpConnection connection(port);
        scan.outcome = scanByCore(connection, body, scan.polls, name.toUtf8(), 1800, "rule: " + rule + "\r\n",
                                  &scan.answer);
        scan.verdict = scan.answer.value(QLatin1String("scan_results"))
                           .toObject()
                           .value(QLatin1String("scan_all_result_a"))
                           .toString();
        finished = true;
    });
    while (!finished) {
        scan.peakFolder = std::max(scan.peakFolder, folderBytes(road.resourceFolder()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    scan.seconds = secondsOf(clock);
    // The children's runs end after the archive's result is final.
    testsupport::spinUntil(
        [&] { return road.status.getScanQueueInformation() == 0 && road.kernelFiles().isEmpty(); }, 120000);
    scan.peakRssMib = memoryKib("VmHWM") >> 10;
    scan.folderAfter = folderBytes(road.resourceFolder());
    scan.filesAfter = road.kernelFiles().size();
    if (qEnvironmentVariableIsSet("QUILLON_BENCH_ANSWERS"))
        std::printf("%s\n", QJsonDocument(scan.answer).toJson().constData());
    return scan;
}

void printRoadScan(const RoadScan& scan, const Sample& sample, const QByteArray& body, double daemonSeconds)
{
    std::printf("    %-10s %9.1f ms %10.1f children/s   %s, %d polls\n", "core", scan.seconds * 1000,
                scan.seconds > 0 ? double(sample.allEntries) / scan.seconds : 0, outcomeText(scan.outcome),
                scan.polls);
    if (daemonSeconds > 0)
        std::printf("    %-10s %9.1f ms %10.1f children/s   core / clamd time %.2f\n", "clamd", daemonSeconds * 1000,
                    double(sample.allEntries) / daemonSeconds, scan.seconds / daemonSeconds);
    std::printf("    %-10s peak RSS of the core during the scan %lld MiB (with the client's copy of the zip, %.1f "
                "MiB); resource folder peak %.1f MiB, after the scan %.1f MiB in %lld file(s)\n",
                "", static_cast<long long>(scan.peakRssMib), double(body.size()) / double(mib),
                double(scan.peakFolder) / double(mib), double(scan.folderAfter) / double(mib),
                static_cast<long long>(scan.filesAfter));
}

// The settings a core is installed with, which the harness's store lacks:
// stored as an administrator's change would be, and told to the scan
// database, which sizes its request cache by them.
void storeScanSettings(coretest::ScanHarness& road, int maxQueue)
{
    const QVariantMap scan{{tesk::core::MAX_QUEUE_PER_AGENT, maxQueue}};
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(scan)).toJson(QJsonDocument::Compact));
    tesk::rest::ConfigDbTestAccess::baseConfig(road.callers->store)->insert(tesk::core::SCAN_CONFIGURATION_KEY, text);
    road.scanDb->notify(tesk::core::SCAN_CONFIGURATION_KEY, scan);
}

// The scan benchmark's figure: 1 KiB files of fresh bytes through the core
// by eight keep-alive clients for the seconds given, on the CPUs given (all
// when none); files per second, 0 when any failed; the files scanned in
// scanned.
double smallFilesPerSecond(quint16 port, const std::vector<int>& cpus, int seconds, qint64& scanned)
{
    constexpr int clients = 8;
    std::atomic<qint64> done{0};
    std::atomic<qint64> failed{0};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int w = 0; w < clients; ++w) {
        workers.emplace_back([&, w] {
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (const int cpu : cpus)
                    CPU_SET(cpu, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            }
            Bytes bytes(quint64(1000 + w));
            HttpConnection connection(port);
            QByteArray body(1024, Qt::Uninitialized);
            while (Clock::now() < deadline) {
                bytes.fill(body.data(), body.size());
                int polls = 0;
                if (scanByCore(connection, body, polls) == Outcome::Clean)
                    ++done;
                else
                    ++failed;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    const double elapsed = secondsOf(clock);
    scanned = done;
    if (failed > 0)
        std::printf("  1 KiB files at concurrency 8: %lld of %lld failed\n", static_cast<long long>(failed.load()),
                    static_cast<long long>(failed + done));
    return failed > 0 || elapsed <= 0 ? 0 : double(done) / elapsed;
}

// A zip of one entry of zeros, written block by block.
bool writeZerosZip(const QString& path, qint64 size)
{
    struct archive* a = archive_write_new();
    bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK
           && archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, "zeros.bin");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, size);
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    const QByteArray block(mib, '\0');
    for (qint64 at = 0; ok && at < size; at += block.size())
        ok = archive_write_data(a, block.constData(), size_t(block.size())) == la_ssize_t(block.size());
    archive_entry_free(entry);
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// The limits of the bombs' rule: the option form's defaults but for the depth.
constexpr int bombDepth = 1;

// The bombs, each under the bounded rule: the verdict its limit gives, the
// time, the core's peak RSS and what the folder holds afterwards.
void runBombs(coretest::ScanHarness& road, quint16 port, const QString& daemonSocket, const QDir& folder,
              const QString& nested)
{
    const QVariantMap& form = tesk::rest::DEFAULT_WF_OPTS;
    std::printf("bombs (rule \"bounded\": at most %d files, %d MiB, %.0f s, depth %d)\n",
                form.value(QStringLiteral("archive.archive_handling.max_number_files")).toInt(),
                form.value(QStringLiteral("archive.archive_handling.max_size_files")).toInt(),
                form.value(QStringLiteral("archive.archive_handling.timeout")).toDouble(), bombDepth);
    const QString zeros = folder.filePath(QStringLiteral("zeros-1GiB.zip"));
    const QString empty = folder.filePath(QStringLiteral("empty-100000.zip"));
    QList<testsupport::ArchiveEntry> entries;
    for (int i = 0; i < 100000; ++i)
        entries.append(testsupport::ArchiveEntry{QStringLiteral("empty/%1").arg(i, 6, 10, QLatin1Char('0')), {}, {},
                                                 false, false});
    testsupport::writeArchive(empty, entries);
    if (!writeZerosZip(zeros, 1024 * mib) || !QFile::exists(empty)) {
        std::printf("  cannot write the bombs\n");
        return;
    }
    struct Bomb
    {
        const char* label;
        QString path;
        const char* expected;
        double withinSeconds;
    };
    const QList<Bomb> bombs{{"1 GiB of zeros", zeros, "Exceeded Archive Size", 2},
                            {"100,000 empty entries", empty, "Exceeded Archive File Number", 0},
                            {"3-deep nest", nested, "Exceeded Archive Depth", 0}};
    for (const Bomb& bomb : bombs) {
        const QByteArray body = readBytes(bomb.path);
        QElapsedTimer daemonClock;
        daemonClock.start();
        const Outcome daemonOutcome = scanByDaemon(daemonSocket, body);
        const double daemonSeconds = secondsOf(daemonClock);
        const RoadScan scan = roadScan(road, port, QFileInfo(bomb.path).fileName(), body, "bounded");
        const bool holds = scan.verdict == QLatin1String(bomb.expected)
                        && (bomb.withinSeconds == 0 || scan.seconds <= bomb.withinSeconds) && scan.peakRssMib < 256
                        && scan.folderAfter == 0 && scan.filesAfter == 0;
        const QJsonObject times = scan.answer.value(QLatin1String("process_info"))
                                      .toObject()
                                      .value(QLatin1String("processing_time_details"))
                                      .toObject();
        std::printf("  %-22s %-30s %8.1f ms (extraction %d ms, signature scan %d ms)  peak RSS %lld MiB  folder after "
                    "%.1f MiB in %lld file(s)  zip %.1f MiB   %s\n",
                    bomb.label, qPrintable(scan.verdict.isEmpty() ? QStringLiteral("(no verdict)") : scan.verdict),
                    scan.seconds * 1000, times.value(QLatin1String("extraction_time")).toInt(),
                    times.value(QLatin1String("av_scan_time")).toInt(), static_cast<long long>(scan.peakRssMib),
                    double(scan.folderAfter) / double(mib), static_cast<long long>(scan.filesAfter),
                    double(body.size()) / double(mib), holds ? "holds" : "DOES NOT HOLD");
        std::printf("  %-22s clamd %s in %.1f ms\n", "", outcomeText(daemonOutcome), daemonSeconds * 1000);
    }
}

int runBenchmark(int argc, char** argv, const Options& options)
{
    // First, so that every thread, nginx and the daemon inherit it.
    const std::vector<int> allCpus = availableCpus();
    pinServer(options.cpus, 0);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication application(argc, argv);
    Log::Logger::init();
    const std::vector<int> serverCpus = availableCpus();
    std::vector<int> clientCpus;
    for (const int cpu : allCpus) {
        if (std::find(serverCpus.begin(), serverCpus.end(), cpu) == serverCpus.end())
            clientCpus.push_back(cpu);
    }

    QTemporaryDir work;
    QList<Sample> samples = work.isValid() ? writeSamples(QDir(work.path())) : QList<Sample>();
    if (samples.isEmpty()) {
        std::fprintf(stderr, "cannot write the sample archives\n");
        return 1;
    }
    const QString nested = samples.last().path;
    // Limits above the samples', so that every child is scanned.
    const QVariantMap limits{{QStringLiteral("archive.archive_handling.max_number_files"), 100000},
                             {QStringLiteral("archive.archive_handling.max_size_files"), 4096},
                             {QStringLiteral("archive.archive_handling.timeout"), 30.0}};
    const QVariantMap bounded{{QStringLiteral("archive.archive_handling.max_recursion_level"), bombDepth}};
    RoadBesideDaemon both;
    // Each archive goes to the daemon several times: its cache would answer
    // all but the first from the digest.
    both.daemon.cache = false;
    if (const QString why = both.start(QStringLiteral("archive_bench"),
                                       coretest::archiveRoadPolicy(
                                           {coretest::archiveRoadRule(1, QStringLiteral("open"), limits),
                                            coretest::archiveRoadRule(2, QStringLiteral("bounded"), bounded)}),
                                       options.engineThreads, cpuList(serverCpus));
        !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    coretest::ScanHarness& road = both.road;
    storeScanSettings(road, options.maxQueue);
    const quint16 port = quint16(QUrl(road.url(QStringLiteral("/"))).port());
    const StatementCount statements(road.setup);
    // This process's CPU and the statements per file over a stretch of the run.
    struct Cost
    {
        qint64 cpuBefore;
        qint64 statementsBefore;
        QString perFile(const StatementCount& count, qint64 files) const
        {
            if (files <= 0)
                return QString();
            const double cpu = double(processCpuMicroseconds() - cpuBefore) / double(files);
            return QStringLiteral("%1 us of this process's CPU, %2 statements per file")
                .arg(cpu, 0, 'f', 0)
                .arg(count.available() ? QString::number(double(count.now() - statementsBefore) / double(files), 'f', 2)
                                       : QStringLiteral("uncounted"));
        }
    };
    std::printf("archives: core, nginx and clamd on %d CPU(s) (%s); %d engine threads each; extraction median of %d "
                "round(s); max_queue_per_agent %d\n",
                int(serverCpus.size()), qPrintable(cpuList(serverCpus)), options.engineThreads, options.rounds,
                options.maxQueue);

    const Cost smallCost{processCpuMicroseconds(), statements.now()};
    qint64 smallFiles = 0;
    const double smallPerSecond = smallFilesPerSecond(port, clientCpus, options.smallSeconds, smallFiles);
    std::printf("1 KiB files at concurrency 8 (clients on %s): %.1f files/s; %s\n",
                clientCpus.empty() ? "the server's CPUs" : qPrintable(cpuList(clientCpus)), smallPerSecond,
                qPrintable(smallCost.perFile(statements, smallFiles)));

    // Before the samples, whose copies this process keeps for a while.
    if (options.bombs)
        runBombs(road, port, both.daemon.socketPath, QDir(work.path()), nested);

    int sessions = 0;
    for (const Sample& sample : samples) {
        if (!options.only.isEmpty() && !sample.name.contains(options.only))
            continue;
        const qint64 zipBytes = QFileInfo(sample.path).size();
        std::printf("%s: %lld entries (%lld with the nested ones), %.1f MiB in them, zip %.1f MiB\n",
                    qPrintable(sample.name), static_cast<long long>(sample.entries),
                    static_cast<long long>(sample.allEntries), double(sample.bytes) / double(mib),
                    double(zipBytes) / double(mib));
        std::printf("  extraction\n");
        const Extraction library = medianOf(options.rounds, [&](int) { return libarchiveRead(sample.path); });
        printExtraction("libarchive", library, library);

        QString resourceId;
        QString fileId;
        QString error;
        tesk::core::Hashes hashes;
        if (!road.kernel.addLocalResource(sample.path, false, resourceId, error)
            || !road.kernel.hashFile(resourceId, engineTimeoutMs, hashes, fileId, error)) {
            std::printf("    module     cannot store the archive: %s\n", qPrintable(error));
        } else {
            resetPeakMemory();
            const Extraction module = medianOf(options.rounds, [&](int) {
                return moduleExtract(road.kernel, fileId, QStringLiteral("bench-%1").arg(++sessions));
            });
            printExtraction("module", module, library);
            std::printf("    %-10s peak RSS of the core and the module (in-process) %lld MiB\n", "",
                        static_cast<long long>(memoryKib("VmHWM") >> 10));
            road.kernel.destroyFile(fileId, error);
        }
        printExtraction("bsdtar", medianOf(options.rounds, [&](int) { return bsdtarExtract(sample); }), library);

        std::printf("  whole scan\n");
        const QByteArray body = readBytes(sample.path);
        std::vector<double> daemonTimes;
        Outcome daemonOutcome = Outcome::Clean;
        for (int i = 0; i < options.rounds && daemonOutcome == Outcome::Clean; ++i) {
            QElapsedTimer clock;
            clock.start();
            daemonOutcome = scanByDaemon(both.daemon.socketPath, body);
            daemonTimes.push_back(secondsOf(clock));
        }
        if (daemonOutcome != Outcome::Clean)
            std::printf("    clamd      answered %s\n", outcomeText(daemonOutcome));
        const Cost scanCost{processCpuMicroseconds(), statements.now()};
        const RoadScan scan = roadScan(road, port, sample.name, body, "open");
        printRoadScan(scan, sample, body, daemonOutcome == Outcome::Clean ? median(daemonTimes) : 0);
        std::printf("    %-10s %s (the archive's own shared among its children)\n", "",
                    qPrintable(scanCost.perFile(statements, sample.allEntries)));
        if (smallPerSecond > 0 && scan.seconds > 0 && sample.allEntries >= 100)
            std::printf("    %-10s children/s / 1 KiB files/s at concurrency 8: %.2f\n", "",
                        double(sample.allEntries) / scan.seconds / smallPerSecond);
    }

    both.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return runBenchmark(argc, argv, parseOptions(bench::argumentsOf(argc, argv)));
}
