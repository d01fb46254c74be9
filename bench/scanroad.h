#pragma once

// The scan road's clients and its comparison daemon, shared by the
// benchmarks that measure it: fast pseudo-random bytes, a keep-alive HTTP
// client of the core through nginx, INSTREAM to Debian's clamd, the
// signature set both load, the private clamd itself and the two started
// side by side. Needs QUILLON_SOURCE_DIR.

#include "benchsupport.h"
#include "core/scanharness.h"

#include "rest/backend/backendtestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr int randomBodySignatures = 1000;
inline constexpr int randomHashSignatures = 1000;
inline const QString signatureSource = QStringLiteral(QUILLON_SOURCE_DIR "/src/modules/ekm/signatures/");

inline const QByteArray eicarText = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// splitmix64: fresh bytes for every body at memory speed.
class Bytes
{
public:
    explicit Bytes(quint64 seed)
        : m_state(seed)
    {
    }
    quint64 next()
    {
        quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    void fill(char* data, qsizetype size)
    {
        qsizetype i = 0;
        for (; i + 8 <= size; i += 8) {
            const quint64 word = next();
            std::memcpy(data + i, &word, 8);
        }
        for (quint64 word = next(); i < size; ++i, word >>= 8)
            data[i] = char(word);
    }

private:
    quint64 m_state;
};

inline bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class HttpConnection
{
public:
    explicit HttpConnection(quint16 port)
        : m_port(port)
    {
    }
    ~HttpConnection() { drop(); }

    // Sends the request and reads the answer; false on a socket error or
    // an answer that cannot be read.
    bool exchange(const QByteArray& head, const QByteArray& body, int& status, QByteArray& answer)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !open())
                return false;
            if (sendAll(m_fd, head.constData(), size_t(head.size()))
                && sendAll(m_fd, body.constData(), size_t(body.size())) && read(status, answer))
                return true;
            // A kept-alive connection the server closed: once more on a new one.
            drop();
        }
        return false;
    }

private:
    bool open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            drop();
            return false;
        }
        return true;
    }

    void drop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_in.clear();
    }

    bool fill()
    {
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        m_in.append(buffer, n);
        return true;
    }

    bool read(int& status, QByteArray& answer)
    {
        qsizetype end;
        while ((end = m_in.indexOf("\r\n\r\n")) < 0)
            if (!fill())
                return false;
        const QByteArray head = m_in.left(end).toLower();
        m_in.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.first().split(' ');
        status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
        qint64 length = -1;
        bool chunked = false;
        bool close = false;
        for (const QByteArray& line : lines) {
            if (line.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            else if (line.startsWith("transfer-encoding:") && line.contains("chunked"))
                chunked = true;
            else if (line.startsWith("connection:") && line.contains("close"))
                close = true;
        }
        answer.clear();
        if (chunked) {
            for (;;) {
                qsizetype lineEnd;
                while ((lineEnd = m_in.indexOf("\r\n")) < 0)
                    if (!fill())
                        return false;
                bool ok = false;
                const qint64 chunk = m_in.left(lineEnd).split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok)
                    return false;
                while (m_in.size() < lineEnd + 2 + chunk + 2)
                    if (!fill())
                        return false;
                answer.append(m_in.constData() + lineEnd + 2, chunk);
                m_in.remove(0, lineEnd + 2 + chunk + 2);
                if (chunk == 0)
                    break;
            }
        } else if (length >= 0) {
            while (m_in.size() < length)
                if (!fill())
                    return false;
            answer = m_in.left(length);
            m_in.remove(0, length);
        } else {
            while (fill()) {
            }
            answer = m_in;
            close = true;
        }
        if (close)
            drop();
        return true;
    }

    const quint16 m_port;
    int m_fd = -1;
    QByteArray m_in;
};

// Other is a final answer with any other verdict (a limit's, a failure's),
// left to the caller to judge; Error is no final answer.
enum class Outcome { Clean, Infected, Other, Error };

// The first few errors of a run go to stderr with what the server
// answered (status 0: no answer could be read), so that an error figure
// says what it counts.
inline void reportError(const char* request, int status, const QByteArray& answer)
{
    static std::atomic<int> reported{0};
    if (reported++ < 10)
        std::fprintf(stderr, "error: %s answered %d: %s\n", request, status, answer.left(4000).constData());
}

// The verdict of a final result document.
inline Outcome outcomeOf(const QJsonObject& shown)
{
    const QString verdict =
        shown.value(QLatin1String("scan_results")).toObject().value(QLatin1String("scan_all_result_a")).toString();
    if (verdict == QLatin1String("Infected"))
        return Outcome::Infected;
    if (verdict == QLatin1String("No Threat Detected"))
        return Outcome::Clean;
    return Outcome::Other;
}

// The pause between polls that grows with the time waited (see scanByCore).
inline constexpr qint64 adaptivePollPause = -1;

// One file through the core under the name given: POST, then GET until
// the processing is complete, for at most the seconds given; its verdict.
// The extra headers end each with "\r\n"; the final answer goes to
// finalAnswer and the data id the POST gave to postedDataId when given. Between polls it pauses for the
// microseconds given (0: none), or adaptively.
inline Outcome scanByCore(HttpConnection& connection, const QByteArray& body, int& polls,
                          const QByteArray& name = "sample.bin", int giveUpSeconds = 120,
                          const QByteArray& headers = {}, QJsonObject* finalAnswer = nullptr,
                          qint64 pollPauseMicroseconds = adaptivePollPause, QByteArray* postedDataId = nullptr)
{
    const QByteArray post = "POST /file HTTP/1.1\r\nHost: 127.0.0.1\r\nfilename: " + name + "\r\n" + headers
                          + "Content-Type: application/octet-stream\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n";
    int status = 0;
    QByteArray answer;
    if (!connection.exchange(post, body, status, answer) || status != 200) {
        reportError("POST /file", status, answer);
        return Outcome::Error;
    }
    const QByteArray dataId = QJsonDocument::fromJson(answer).object().value(QLatin1String("data_id")).toString().toLatin1();
    if (dataId.isEmpty())
        return Outcome::Error;
    if (postedDataId)
        *postedDataId = dataId;
    const QByteArray get = "GET /file/" + dataId + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A pause between polls of a tenth of the time waited so far, from
    // 250 us to 10 ms: the result is read soon after it is there, and a long
    // scan is not polled more often than a client would.
    const auto posted = Clock::now();
    const auto giveUp = posted + std::chrono::seconds(giveUpSeconds);
    while (Clock::now() < giveUp) {
        ++polls;
        if (!connection.exchange(get, {}, status, answer) || status != 200) {
            reportError("GET /file/<data_id>", status, answer);
            return Outcome::Error;
        }
        const QJsonObject shown = QJsonDocument::fromJson(answer).object();
        if (shown.value(QLatin1String("process_info")).toObject().value(QLatin1String("progress_percentage")).toInt()
            == 100) {
            if (finalAnswer)
                *finalAnswer = shown;
            return outcomeOf(shown);
        }
        if (pollPauseMicroseconds == adaptivePollPause) {
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted);
            std::this_thread::sleep_for(
                std::clamp(waited / 10, std::chrono::microseconds(250), std::chrono::microseconds(10000)));
        } else if (pollPauseMicroseconds > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(pollPauseMicroseconds));
        }
    }
    return Outcome::Error;
}

// One file through POST "/file/sync", whose answer is the final result
// document; its verdict.
inline Outcome scanBySync(HttpConnection& connection, const QByteArray& body, const QByteArray& name = "sample.bin",
                          QJsonObject* finalAnswer = nullptr)
{
    const QByteArray post = "POST /file/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nfilename: " + name
                          + "\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n";
    int status = 0;
    QByteArray answer;
    if (!connection.exchange(post, body, status, answer) || status != 200) {
        reportError("POST /file/sync", status, answer);
        return Outcome::Error;
    }
    const QJsonObject shown = QJsonDocument::fromJson(answer).object();
    if (finalAnswer)
        *finalAnswer = shown;
    return outcomeOf(shown);
}

// A connection to the local socket; -1 when there is none.
inline int connectLocal(const QString& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), size_t(std::min<qsizetype>(path.size(), sizeof address.sun_path - 1)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One file through the daemon: INSTREAM on a connection of its own.
inline Outcome scanByDaemon(const QString& socketPath, const QByteArray& body)
{
    const int fd = connectLocal(socketPath);
    if (fd < 0)
        return Outcome::Error;
    bool sent = sendAll(fd, "zINSTREAM", 10);
    constexpr qsizetype chunk = 1 << 16;
    for (qsizetype at = 0; sent && at < body.size(); at += chunk) {
        const quint32 length = quint32(std::min(chunk, body.size() - at));
        const quint32 wire = htonl(length);
        sent = sendAll(fd, reinterpret_cast<const char*>(&wire), 4) && sendAll(fd, body.constData() + at, length);
    }
    const quint32 end = 0;
    sent = sent && sendAll(fd, reinterpret_cast<const char*>(&end), 4);
    QByteArray reply;
    char buffer[512];
    while (sent && !reply.contains('\0')) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, n);
    }
    ::close(fd);
    reply = reply.left(reply.indexOf('\0'));
    if (reply == "stream: OK")
        return Outcome::Clean;
    return reply.startsWith("stream: ") && reply.endsWith(" FOUND") ? Outcome::Infected : Outcome::Error;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The set both scanners load: the module's own files and the random ones.
// The paths of the random files, empty when they cannot be written.
inline QStringList writeSignatureSet(const QString& folder)
{
    QRandomGenerator* random = QRandomGenerator::system();
    QByteArray bodies;
    for (int i = 0; i < randomBodySignatures; ++i) {
        QByteArray pattern(16 + int(random->bounded(17)), Qt::Uninitialized);
        random->fillRange(reinterpret_cast<quint32*>(pattern.data()), pattern.size() / 4);
        for (qsizetype b = pattern.size() / 4 * 4; b < pattern.size(); ++b)
            pattern[b] = char(random->bounded(256));
        bodies += "Bench.Random.Body." + QByteArray::number(i) + ":0:*:" + pattern.toHex() + "\n";
    }
    QByteArray hashes;
    for (int i = 0; i < randomHashSignatures; ++i) {
        QByteArray digest(32, Qt::Uninitialized);
        random->fillRange(reinterpret_cast<quint32*>(digest.data()), 8);
        // Any size: every file is hashed to be looked up.
        hashes += digest.toHex() + ":*:Bench.Random.Hash." + QByteArray::number(i) + ":73\n";
    }
    const QDir dir(folder);
    const QStringList files{dir.filePath(QStringLiteral("bench.ndb")), dir.filePath(QStringLiteral("bench.hsb"))};
    if (!writeFile(files.at(0), bodies) || !writeFile(files.at(1), hashes))
        return {};
    for (const char* own : {"quillon.ndb", "quillon.hsb"}) {
        if (!QFile::copy(signatureSource + QLatin1String(own), dir.filePath(QLatin1String(own))))
            return {};
    }
    return files;
}

// Debian's clamd on the set, with a configuration, socket and temporary
// folder of its own; no updater runs.
class Daemon
{
public:
    ~Daemon() { stop(); }

    QString start(const QString& signatures, int threads, const QString& cpus)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("clamd"), {QStringLiteral("/usr/sbin")});
        if (program.isEmpty())
            return QStringLiteral("clamd is not installed (scripts/setup installs clamav-daemon)");
        if (!m_folder.isValid() || !m_temporary.isValid())
            return QStringLiteral("no folder for clamd");
        QFile::setPermissions(m_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        socketPath = m_folder.filePath(QStringLiteral("clamd.sock"));
        const QString config = m_folder.filePath(QStringLiteral("clamd.conf"));
        const QByteArray text = "Foreground yes\n"
                                "LocalSocket " + QFile::encodeName(socketPath) + "\n"
                                "LocalSocketMode 600\n"
                                "DatabaseDirectory " + QFile::encodeName(signatures) + "\n"
                                "TemporaryDirectory " + QFile::encodeName(m_temporary.path()) + "\n"
                                "LogFile " + QFile::encodeName(m_folder.filePath(QStringLiteral("clamd.log"))) + "\n"
                                "PidFile " + QFile::encodeName(m_folder.filePath(QStringLiteral("clamd.pid"))) + "\n"
                                "MaxThreads " + QByteArray::number(threads) + "\n"
                                "MaxQueue 200\n"
                                "MaxConnectionQueueLength 200\n"
                                "SelfCheck 0\n"
                                "StreamMaxLength 256M\n"
                                "MaxFileSize 256M\n"
                                "MaxScanSize 1024M\n"
                                "ScanArchive yes\n"
                                "MaxRecursion 16\n"
                                "MaxFiles 10000\n"
                                "DisableCache " + QByteArray(cache ? "no" : "yes") + "\n";
        if (!writeFile(config, text))
            return QStringLiteral("cannot write %1").arg(config);
        // Its lines go to its log file.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        const QStringList arguments{QStringLiteral("--config-file=") + config};
        if (cpus.isEmpty())
            m_process.start(program, arguments);
        else
            m_process.start(QStringLiteral("taskset"), QStringList{QStringLiteral("-c"), cpus, program} + arguments);
        if (!m_process.waitForStarted())
            return QStringLiteral("clamd did not start");
        // Loading takes a few seconds; then it answers PING.
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(120000)) {
            if (m_process.state() == QProcess::NotRunning)
                return QStringLiteral("clamd ended: %1").arg(QString::fromLocal8Bit(
                    backendtest::readFile(m_folder.filePath(QStringLiteral("clamd.log")))));
            if (ping())
                return {};
            QThread::msleep(100);
        }
        return QStringLiteral("clamd did not answer within two minutes");
    }

    void stop()
    {
        // Once it has stopped both do nothing.
        m_process.terminate();
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    qint64 cpuMicroseconds() const
    {
        return m_process.state() == QProcess::NotRunning
                 ? 0
                 : bench::processTreeCpuMicroseconds(QByteArray::number(m_process.processId()));
    }

    QString socketPath;
    // Whether the daemon remembers the digests of clean files, as it does by
    // default; set before start(). Without it a file scanned again is
    // scanned again.
    bool cache = true;

private:
    bool ping() const
    {
        const int fd = connectLocal(socketPath);
        bool pong = false;
        if (fd >= 0 && sendAll(fd, "zPING", 6)) {
            char buffer[16] = {};
            pong = ::recv(fd, buffer, sizeof buffer - 1, 0) > 0 && std::strncmp(buffer, "PONG", 4) == 0;
        }
        if (fd >= 0)
            ::close(fd);
        return pong;
    }

    QTemporaryDir m_folder;
    // On tmpfs, as a daemon of its kind is set up for speed.
    QTemporaryDir m_temporary{QStringLiteral("/dev/shm/quillon-bench-clamd-XXXXXX")};
    QProcess m_process;
};

// The test cluster's postmaster, whose backends serve the core's
// connections; empty when it cannot be found.
inline QByteArray postmasterPid()
{
    QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("postgres"), {});
    if (setup.isEmpty())
        return {};
    setup.insert(QStringLiteral("dbname"), QStringLiteral("postgres"));
    const QString dataDirectory = testsupport::runSql(setup, QStringLiteral("SELECT current_setting('data_directory')"));
    QFile pidFile(QDir(dataDirectory).filePath(QStringLiteral("postmaster.pid")));
    if (dataDirectory.isEmpty() || !pidFile.open(QIODevice::ReadOnly))
        return {};
    return pidFile.readLine().trimmed();
}

// Statements one database of the test cluster has run, as pg_stat_statements
// counts them (top-level ones, BEGIN and COMMIT among them): the database
// module sends each command as one statement, so their number is its round
// trips. Read through the cluster's "postgres" database, whose own
// statements are not counted.
class StatementCount
{
public:
    // Of the database of the dbpg set-up map given, once it exists.
    explicit StatementCount(const QVariantMap& setup)
        : m_database(setup.value(QStringLiteral("dbname")).toString())
        , m_setup(setup)
    {
        m_setup.insert(QStringLiteral("dbname"), QStringLiteral("postgres"));
        // The name is the harness's own prefix and a hexadecimal id.
        static const QRegularExpression plain(QStringLiteral("^[a-z0-9_]+$"));
        m_available = plain.match(m_database).hasMatch()
                   && testsupport::runSql(m_setup, QStringLiteral("SELECT current_setting('shared_preload_libraries')"))
                          .contains(QLatin1String("pg_stat_statements"));
        if (m_available)
            testsupport::runSql(m_setup, QStringLiteral("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    }

    // Whether the cluster counts them (scripts/bench's own cluster does).
    bool available() const { return m_available; }

    // The count so far; 0 when not available.
    qint64 now() const
    {
        if (!m_available)
            return 0;
        return testsupport::runSql(m_setup, QStringLiteral("SELECT COALESCE(sum(s.calls), 0) FROM pg_stat_statements s "
                                                           "JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = '%1'")
                                                .arg(m_database))
            .toLongLong();
    }

private:
    QString m_database;
    QVariantMap m_setup;
    bool m_available = false;
};

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The core's scan road (the harness, with as many database connections as
// the core opens by default) and the private clamd, on one signature set
// made for the run; the signature engine's temporary files on tmpfs, as the
// daemon's.
class RoadBesideDaemon
{
    QTemporaryDir m_signatures;
    QTemporaryDir m_engineTemporary{QStringLiteral("/dev/shm/quillon-bench-core-XXXXXX")};

public:
    // Empty when both run, otherwise why not.
    QString start(const QString& database, const QVariantMap& policy, int engineThreads, const QString& cpus)
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            return why;
        const QStringList randomSet = m_signatures.isValid() ? writeSignatureSet(m_signatures.path()) : QStringList();
        if (randomSet.isEmpty())
            return QStringLiteral("cannot write the signature set");
        road.dbpgSettings = {{QStringLiteral("db_connection"), 10}};
        road.ekmSettings = {
            {QStringLiteral("signature_files"), randomSet},
            {QStringLiteral("parallel_counts"), engineThreads},
            {QStringLiteral("temporary_directory"), m_engineTemporary.filePath(QStringLiteral("signatures"))}};
        if (const QString why = road.start(database, policy); !why.isEmpty())
            return QStringLiteral("the scan road did not start: ") + why;
        // The request cache as large as the core's scan settings make it
        // ("max_queue_per_agent"): the harness leaves it empty, which would
        // send every read of a finished file to the database.
        road.callers->store.addListener(road.scanDb.get());
        return daemon.start(m_signatures.path(), engineThreads, cpus);
    }

    void stop()
    {
        daemon.stop();
        road.stop();
    }

    // A folder of the run's own, on the disk of the harness's.
    QString folder() const { return m_signatures.path(); }

    coretest::ScanHarness road;
    Daemon daemon;
};

} // namespace bench
