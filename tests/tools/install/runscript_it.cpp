// scripts/run as an operator runs it: `scripts/run --state DIR --port N`
// brings up the product on a fresh installation, a scan of the EICAR test
// string and of a clean file through nginx reads their verdicts, SIGTERM ends
// it with nothing left running, a second run reuses the installation; and
// every cause that stops it names itself in one line and leaves nothing
// half-written.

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

namespace runscript_it {

namespace {

using testsupport::HttpReply;

// A start makes or opens the database and runs the whole start-up, nginx among it.
constexpr int START_MS = 180000;
constexpr int STOP_MS = 120000;

const QString RUN_SCRIPT = QStringLiteral(QUILLON_SOURCE_DIR "/scripts/run");

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Why scripts/run cannot be tried here; empty when it can.
QString unavailable()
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
QString clusterUrl(const QString& dbName, const QString& password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD"))
{
    return QStringLiteral("postgresql://%1:%2@%3:%4/%5")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(qEnvironmentVariable("QUILLON_TEST_PGUSER"))),
             QString::fromLatin1(QUrl::toPercentEncoding(password)), qEnvironmentVariable("QUILLON_TEST_PGHOST"),
             qEnvironmentVariable("QUILLON_TEST_PGPORT"), dbName);
}

QVariantMap maintenanceConnection()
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
    int m_port = testsupport::freeLoopbackTcpPort();
    std::vector<std::unique_ptr<QProcess>> m_runs;
    // The last of them.
    QProcess* m_run = nullptr;
};

QJsonObject objectOf(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// The verdict fields of a result document: "scan_results.scan_all_result_a"
// and "process_info.result".
std::pair<QString, QString> verdictOf(const QJsonObject& result)
{
    return {result.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString(),
            result.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString()};
}

// The curl arguments that POST `content` as the file `name` with the API key.
QStringList upload(const QTemporaryDir& dir, const QString& key, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    return {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("apikey: ") + key,
            QStringLiteral("-H"), QStringLiteral("filename: ") + name, QStringLiteral("--data-binary"), u'@' + path};
}

// GET "/file/<id>" until processing is complete; empty after the deadline.
QJsonObject polledResult(const Installation& installation, const QString& key, const QString& dataId)
{
    const QDeadlineTimer deadline(60000);
    do {
        const HttpReply reply = testsupport::curl(
            {QStringLiteral("-H"), QStringLiteral("apikey: ") + key, installation.url(QStringLiteral("/file/") + dataId)});
        const QJsonObject result = objectOf(reply);
        if (reply.status == 200
            && result.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("progress_percentage")) == 100)
            return result;
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return {};
}

const std::pair<QString, QString> INFECTED{QStringLiteral("Infected"), QStringLiteral("Blocked")};
const std::pair<QString, QString> CLEAN{QStringLiteral("No Threat Detected"), QStringLiteral("Allowed")};

// The EICAR string and a clean file, each by polling and through "/file/sync";
// the data id of the polled EICAR file.
QString scanBothWays(const Installation& installation, const QString& key)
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

class RunScriptIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// A fresh installation with the database server the core makes and runs:
// secrets printed once and kept 0600, both verdicts, a clean stop, and a
// second run on the same folder that prints no new key and still reads the
// first run's results.
TEST_F(RunScriptIT, TheManagedServerScansStopsCleanlyAndARerunReadsItsResults)
{
    Installation installation;
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments()));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    const QString key = installation.printedKey();
    ASSERT_FALSE(key.isEmpty()) << installation.logs();
    for (const QString& secret : {QStringLiteral("first-start.conf"), QStringLiteral("pincode"),
                                  QStringLiteral("quillon_postgres.dat"), QStringLiteral("quillon.conf")})
        EXPECT_EQ(QFileInfo(installation.etc() + u'/' + secret).permissions() & 0x0077, 0) << secret.toStdString();
    const QVariantMap record = installation.credential();
    EXPECT_EQ(record.value(QStringLiteral("type")).toString(), QStringLiteral("local"));
    EXPECT_EQ(record.value(QStringLiteral("pin_code")).toString() + u'\n',
              QString::fromLatin1(readAll(installation.etc() + QStringLiteral("/pincode"))));

    const QString eicarId = scanBothWays(installation, key);
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft()) << "left running: " << installation.processes().size();

    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments()));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    EXPECT_EQ(installation.printedKey(), QString()) << installation.out().toStdString();
    EXPECT_EQ(verdictOf(polledResult(installation, key, eicarId)), INFECTED);
    EXPECT_EQ(installation.stop(SIGINT), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());

    EXPECT_EQ(installation.run(installation.arguments({QStringLiteral("--print-key")})), 0);
    EXPECT_EQ(installation.printedKey(), key);
}

// --database: the record names the given server and the core keeps its data there.
TEST_F(RunScriptIT, AnExistingServerGivenByItsUrlScansAndStopsCleanly)
{
    const ScratchDatabase database;
    Installation installation;
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments({QStringLiteral("--database"), clusterUrl(database.name)})));
    ASSERT_TRUE(installation.waitReady()) << installation.logs();
    const QString key = installation.printedKey();
    ASSERT_FALSE(key.isEmpty()) << installation.logs();
    const QVariantMap record = installation.credential();
    EXPECT_EQ(record.value(QStringLiteral("type")).toString(), QStringLiteral("remote"));
    EXPECT_EQ(record.value(QStringLiteral("dbname")).toString(), database.name);
    EXPECT_EQ(record.value(QStringLiteral("port")).toInt(), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"));

    scanBothWays(installation, key);
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());
    EXPECT_FALSE(QDir(installation.state() + QStringLiteral("/data/pg_data")).exists()) << "a server was made";
    // The tables are on the given server.
    QVariantMap connection = maintenanceConnection();
    connection.insert(QStringLiteral("dbname"), database.name);
    EXPECT_EQ(testsupport::runSql(connection, QStringLiteral("SELECT count(*) > 0 FROM scan.file")), QStringLiteral("true"));
}

// A cause that stops scripts/run, what it says, and how the test takes the
// cause away again.
struct FailureRow
{
    const char* name;
    // Makes the cause; the run's extra arguments and the command around it.
    std::function<void(Installation&, QStringList& arguments, QStringList& command)> cause;
    const char* says;
    // Takes the cause away before the rerun.
    std::function<void(Installation&)> removeCause = [](Installation&) {};
};

class RunScriptFailureIT : public ::testing::TestWithParam<FailureRow>
{
protected:
    void SetUp() override
    {
        if (const QString why = unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// Held by the row whose port another listener takes.
std::unique_ptr<QTcpServer> g_listener;

TEST_P(RunScriptFailureIT, EndsWithOneLineNamingTheCauseAndARerunStartsOnceItIsGone)
{
    const ScratchDatabase database;
    Installation installation;
    QStringList arguments{QStringLiteral("--database"), clusterUrl(database.name)};
    QStringList command{RUN_SCRIPT};
    ASSERT_NO_FATAL_FAILURE(GetParam().cause(installation, arguments, command));
    const QStringList before = installation.etcFiles();
    QMap<QString, QByteArray> contents;
    for (const QString& name : before)
        contents.insert(name, readAll(installation.etc() + u'/' + name));

    EXPECT_EQ(installation.run(installation.arguments(arguments), command), 1) << installation.logs();
    const QString err = installation.err();
    EXPECT_TRUE(err.endsWith(u'\n') && err.count(u'\n') == 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromUtf8(GetParam().says))) << err.toStdString();
    // Nothing new, nothing changed.
    EXPECT_EQ(installation.etcFiles(), before);
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        EXPECT_EQ(readAll(installation.etc() + u'/' + it.key()), it.value()) << it.key().toStdString();

    GetParam().removeCause(installation);
    ASSERT_NO_FATAL_FAILURE(installation.start(installation.arguments({QStringLiteral("--database"), clusterUrl(database.name)})));
    EXPECT_TRUE(installation.waitReady()) << installation.logs();
    EXPECT_EQ(installation.stop(), 0) << installation.logs();
    EXPECT_TRUE(installation.nothingLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunScriptFailureIT,
    ::testing::Values(
        FailureRow{"port in use",
                   [](Installation& installation, QStringList&, QStringList&) {
                       g_listener = std::make_unique<QTcpServer>();
                       ASSERT_TRUE(g_listener->listen(QHostAddress::LocalHost, quint16(installation.port())));
                   },
                   "is already in use", [](Installation&) { g_listener.reset(); }},
        FailureRow{"a second run on the installation",
                   [](Installation& installation, QStringList& arguments, QStringList&) {
                       // The first run is running; the second is on another port, so that only the lock stops it.
                       installation.start(installation.arguments(arguments));
                       ASSERT_TRUE(installation.waitReady()) << installation.logs();
                       arguments << QStringLiteral("--port") << QString::number(testsupport::freeLoopbackTcpPort());
                   },
                   "already runs on the installation",
                   [](Installation& installation) { EXPECT_EQ(installation.stopFirst(), 0) << installation.logs(); }},
        FailureRow{"a database that refuses the login",
                   [](Installation&, QStringList& arguments, QStringList&) {
                       arguments = QStringList{QStringLiteral("--database"),
                                               clusterUrl(QStringLiteral("refused"), QStringLiteral("not-the-password"))};
                   },
                   "Could not log in to the database server"},
        FailureRow{"a missing library folder",
                   [](Installation&, QStringList&, QStringList& command) {
                       // The machine's folder is hidden in a mount namespace of the run's own.
                       command = QStringList{QStringLiteral("unshare"), QStringLiteral("--mount"),
                                             QStringLiteral("--propagation"), QStringLiteral("private"),
                                             QStringLiteral("sh"), QStringLiteral("-c"),
                                             QStringLiteral("mount -t tmpfs quillon-test /usr/lib/quillon && exec \"$@\""),
                                             QStringLiteral("sh"), RUN_SCRIPT};
                   },
                   "The library folder \"/usr/lib/quillon\" lacks"}),
    testsupport::rowName<FailureRow>);

} // namespace

} // namespace runscript_it
