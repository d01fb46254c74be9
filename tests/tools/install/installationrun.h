#pragma once

// An installation of scripts/run under a temporary folder and the runs on
// it, with the scans an operator makes: shared by the suites that run
// scripts/run as the README shows it.

#include "support/credentialsfile.h"
#include "support/curlclient.h"
#include "support/pgcluster.h"
#include "support/rowname.h"
#include "support/samplefiles.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace runscript {

using testsupport::HttpReply;

// A start makes or opens the database and runs the whole start-up, nginx among it.
inline constexpr int START_MS = 180000;
inline constexpr int STOP_MS = 120000;

inline const QString RUN_SCRIPT = QStringLiteral(QUILLON_SOURCE_DIR "/scripts/run");

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Why scripts/run cannot be tried here; empty when it can.
inline QString unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("scripts/run needs root: run the tests as root");
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/quillon/nginx")))
        return QStringLiteral("scripts/setup has not filled /usr/lib/quillon");
    if (qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
        return QStringLiteral("no test cluster: run the tests through scripts/test");
    return {};
}

// The test cluster's server as scripts/run's --database takes it.
inline QString clusterUrl(const QString& dbName, const QString& password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD"))
{
    return QStringLiteral("postgresql://%1:%2@%3:%4/%5")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(qEnvironmentVariable("QUILLON_TEST_PGUSER"))),
             QString::fromLatin1(QUrl::toPercentEncoding(password)), qEnvironmentVariable("QUILLON_TEST_PGHOST"),
             qEnvironmentVariable("QUILLON_TEST_PGPORT"), dbName);
}

inline QVariantMap maintenanceConnection()
{
    return {{QStringLiteral("host"), qEnvironmentVariable("QUILLON_TEST_PGHOST")},
            {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
            {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
            {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
            {QStringLiteral("dbname"), QStringLiteral("postgres")}};
}

// A database name of the test cluster that the core creates and the test drops.
struct ScratchDatabase
{
    ScratchDatabase()
        : name(QStringLiteral("runscript_") + QUuid::createUuid().toString(QUuid::Id128).left(12))
    {
    }
    ~ScratchDatabase()
    {
        testsupport::runSql(maintenanceConnection(), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const QString name;
};

// One installation under a temporary folder, and the runs of scripts/run on
// it; every process of the installation is ended when it goes.
class Installation
{
public:
    Installation()
    {
        // The database server's and nginx's accounts pass through to the state.
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                                                | QFile::ExeOther);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    ~Installation()
    {
        for (const std::unique_ptr<QProcess>& run : m_runs) {
            if (run->state() == QProcess::NotRunning)
                continue;
            ::kill(pid_t(run->processId()), SIGTERM);
            if (!run->waitForFinished(STOP_MS))
                run->kill();
            run->waitForFinished(10000);
        }
        killLeftovers();
    }

    QString state() const { return m_dir.filePath(QStringLiteral("state")); }
    QString etc() const { return state() + QStringLiteral("/etc"); }
    int port() const { return m_port; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }

    // The arguments of a run on this installation and port, then `more`.
    QStringList arguments(const QStringList& more = {}) const
    {
        return QStringList{QStringLiteral("--state"), state(), QStringLiteral("--port"), QString::number(m_port)} + more;
    }

    // Starts `command` (scripts/run and its arguments unless given), its
    // outputs into files of the run's number.
    void start(const QStringList& arguments, const QStringList& command = {RUN_SCRIPT})
    {
        m_run = m_runs.emplace_back(std::make_unique<QProcess>()).get();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLON_BUILD_DIR"), QStringLiteral(QUILLON_BUILD_DIR));
        m_run->setProcessEnvironment(environment);
        m_run->setStandardOutputFile(outPath());
        m_run->setStandardErrorFile(errPath());
        m_run->setStandardInputFile(QProcess::nullDevice());
        m_run->start(command.first(), command.mid(1) + arguments);
        ASSERT_TRUE(m_run->waitForStarted(30000));
    }

    // Runs `command` to its end; its exit status, -1 when it did not end.
    int run(const QStringList& arguments, const QStringList& command = {RUN_SCRIPT})
    {
        start(arguments, command);
        if (!m_run->waitForFinished(STOP_MS))
            return -1;
        return m_run->exitStatus() == QProcess::NormalExit ? m_run->exitCode() : -1;
    }

    // Waits until the front end answers GET "/ready" with 200, or the run ended.
    bool waitReady() const
    {
        const QDeadlineTimer deadline(START_MS);
        do {
            if (testsupport::curl({url(QStringLiteral("/ready"))}, 10).status == 200)
                return true;
            m_run->waitForFinished(0);
            QThread::msleep(200);
        } while (m_run->state() != QProcess::NotRunning && !deadline.hasExpired());
        return false;
    }

    // SIGTERM to the last run of scripts/run, or to the first (not to the
    // core: the script passes it on); the exit status, -1 when it did not
    // end in time.
    int stop(int signal = SIGTERM) { return stop(*m_run, signal); }
    int stopFirst() { return stop(*m_runs.front(), SIGTERM); }

    QString out() const { return QString::fromUtf8(readAll(outPath())); }
    QString err() const { return QString::fromUtf8(readAll(errPath())); }
    bool running() const
    {
        m_run->waitForFinished(0);
        return m_run->state() != QProcess::NotRunning;
    }

    // The API key the first run printed; empty when this run printed none.
    QString printedKey() const
    {
        static const QRegularExpression key(QStringLiteral("API key: +([0-9a-f]{36})"));
        return key.match(out()).captured(1);
    }

    // The processes whose command line names the installation's folder (the
    // core, nginx, the database server and its children), but the run itself.
    QList<pid_t> processes() const
    {
        QList<pid_t> found;
        const QByteArray folder = QFile::encodeName(state());
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isNumber = false;
            const pid_t pid = entry.toInt(&isNumber);
            if (!isNumber || pid == ::getpid())
                continue;
            if (readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(folder))
                found << pid;
        }
        return found;
    }

    // Whether every process of the installation has ended, waiting up to the deadline.
    bool nothingLeft(int timeoutMs = 30000) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!processes().isEmpty()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
        return true;
    }

    // The names in the settings folder, the run lock left out.
    QStringList etcFiles() const
    {
        QStringList names = QDir(etc()).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(QStringLiteral(".run.lock"));
        return names;
    }

    QVariantMap credential() const { return testsupport::CredentialsFile(etc() + QStringLiteral("/quillon.conf")).read(); }

    // What a failed case shows.
    std::string logs() const
    {
        const QString text = "stdout:\n" + out() + "\nstderr:\n" + err() + "\ncore log:\n"
            + QString::fromUtf8(readAll(state() + QStringLiteral("/log/quillon.log")));
        return text.toStdString();
    }

private:
    static int stop(QProcess& run, int signal)
    {
        ::kill(pid_t(run.processId()), signal);
        if (!run.waitForFinished(STOP_MS))
            return -1;
        return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    }

    QString outPath() const { return m_dir.filePath(QStringLiteral("run%1.out").arg(m_runs.size())); }
    QString errPath() const { return m_dir.filePath(QStringLiteral("run%1.err").arg(m_runs.size())); }

    // Asks first, so that the core stops nginx and its server, and nginx its workers.
    void killLeftovers() const
    {
        for (const int signal : {SIGTERM, SIGKILL}) {
            for (const pid_t pid : processes())
                ::kill(pid, signal);
            if (nothingLeft(signal == SIGTERM ? STOP_MS : 10000))
                return;
        }
    }

    QTemporaryDir m_dir;
    testsupport::ReservedLoopbackPort m_reservedPort;
    int m_port = m_reservedPort.port();
    std::vector<std::unique_ptr<QProcess>> m_runs;
    // The last of them.
    QProcess* m_run = nullptr;
};

inline QJsonObject objectOf(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// The verdict fields of a result document: "scan_results.scan_all_result_a"
// and "process_info.result".
inline std::pair<QString, QString> verdictOf(const QJsonObject& result)
{
    return {result.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString(),
            result.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString()};
}

// The curl arguments that POST `content` as the file `name` with the API key.
inline QStringList upload(const QTemporaryDir& dir, const QString& key, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    return {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("apikey: ") + key,
            QStringLiteral("-H"), QStringLiteral("filename: ") + name, QStringLiteral("--data-binary"), u'@' + path};
}

// GET "/file/<id>" until processing is complete; empty after the deadline.
inline QJsonObject polledResult(const Installation& installation, const QString& key, const QString& dataId)
{
    // A loaded machine runs the scan behind many others.
    const QDeadlineTimer deadline(START_MS);
    HttpReply reply;
    do {
        reply = testsupport::curl(
            {QStringLiteral("-H"), QStringLiteral("apikey: ") + key, installation.url(QStringLiteral("/file/") + dataId)});
        const QJsonObject result = objectOf(reply);
        if (reply.status == 200
            && result.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("progress_percentage")) == 100)
            return result;
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    ADD_FAILURE() << "no final result for " << dataId.toStdString() << "; the last answer: " << reply.status << ' '
                  << reply.body.toStdString() << '\n'
                  << installation.logs();
    return {};
}

inline const std::pair<QString, QString> INFECTED{QStringLiteral("Infected"), QStringLiteral("Blocked")};
inline const std::pair<QString, QString> CLEAN{QStringLiteral("No Threat Detected"), QStringLiteral("Allowed")};

// The EICAR string and a clean file, each by polling and through "/file/sync";
// the data id of the polled EICAR file.
inline QString scanBothWays(const Installation& installation, const QString& key)
{
    const QTemporaryDir files;
    const QByteArray clean = "A clean file of the operator's first scan.\n";
    QString eicarId;
    for (const auto& [name, content, expected] :
         {std::tuple{QStringLiteral("eicar.com"), testsupport::eicar(), INFECTED},
          std::tuple{QStringLiteral("clean.txt"), clean, CLEAN}}) {
        const HttpReply posted =
            testsupport::curl(upload(files, key, name, content) + QStringList{installation.url(QStringLiteral("/file"))});
        EXPECT_EQ(posted.status, 200) << posted.body.toStdString();
        const QString dataId = objectOf(posted).value(QStringLiteral("data_id")).toString();
        EXPECT_EQ(verdictOf(polledResult(installation, key, dataId)), expected) << name.toStdString();
        if (expected == INFECTED)
            eicarId = dataId;

        const HttpReply synced = testsupport::curl(upload(files, key, QStringLiteral("sync-") + name, content)
                                                   + QStringList{installation.url(QStringLiteral("/file/sync"))});
        EXPECT_EQ(synced.status, 200) << synced.body.toStdString();
        EXPECT_EQ(verdictOf(objectOf(synced)), expected) << "sync " << name.toStdString();
    }
    return eicarId;
}

} // namespace runscript
