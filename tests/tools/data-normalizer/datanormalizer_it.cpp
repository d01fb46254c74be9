// Runs the built quillon-data-normalizer against a database of the test
// cluster. The tool reads only /etc/quillon/quillon.conf and installs the
// PostgreSQL service files, so each run happens in a private mount namespace
// where temporary folders stand in for those system folders.

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservertestsupport.h"

#include "common/foundation/config/configloader.h"

#include "support/credentialsfile.h"
#include "support/privatemounts.h"
#include "support/qtprinters.h"
#include "support/toolrun.h"

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

const QString USAGE = QStringLiteral("Usage:\n"
                                     " * quillon-data-normalizer\n"
                                     " Options and arguments (and corresponding environment variables):\n"
                                     " * no options\t: Normalize the data, default: filetype details\n"
                                     " * -h\t\t: (--help) instruction\n");

using testsupport::ToolRun;

// What a system path holds, to see that a run left it alone.
QByteArray snapshot(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QByteArrayLiteral("<absent>");
    if (info.isDir())
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(u'\n').toUtf8();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<unreadable>");
}

struct LogLine
{
    QString tag;
    QString message;
};

} // namespace

class DataNormalizerIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mount namespaces need root: run the tests as root";
        if (qEnvironmentVariableIsEmpty("QUILLON_TEST_PGHOST"))
            GTEST_SKIP() << "no test cluster: run the tests through scripts/test";
        // Tests that install the machine's service files wait while this one
        // compares them before and after.
        serviceFilesLock.emplace();
        for (const QString& path : systemPaths())
            machineBefore.append(snapshot(path));
        ASSERT_TRUE(dir.isValid());
        const QDir root(dir.path());
        ASSERT_TRUE(testsupport::PrivateSystemFolders(dir.path()).create());
        for (const char* folder : {"credentials", "data", "run", "lib", "log"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        logDir = QFileInfo(root.filePath(QStringLiteral("log"))).canonicalFilePath();
        QFile coreLog(logDir + QStringLiteral("/core.log"));
        ASSERT_TRUE(coreLog.open(QIODevice::WriteOnly));

        dbName = QStringLiteral("normalizer_") + testsupport::randomHex(6);
        ASSERT_TRUE(testsupport::ClusterSession(QStringLiteral("postgres"))
                        .exec(QStringLiteral("CREATE DATABASE %1").arg(dbName)));
        db.emplace(dbName);
        for (const char* file : {"src/modules/dbpg/sql/scan.sql", "src/modules/dwpg/sql/warehouse.sql"}) {
            QFile sql(QStringLiteral(QUILLON_SOURCE_DIR "/") + QString::fromLatin1(file));
            ASSERT_TRUE(sql.open(QIODevice::ReadOnly)) << file;
            ASSERT_TRUE(db->exec(QString::fromUtf8(sql.readAll())));
        }

        writeIni(QByteArray());
        writeCredentials(qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"));
    }

    void TearDown() override
    {
        if (!db)
            return;
        db.reset();
        testsupport::ClusterSession(QStringLiteral("postgres"))
            .exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(dbName));
        QList<QByteArray> machineAfter;
        for (const QString& path : systemPaths())
            machineAfter.append(snapshot(path));
        EXPECT_EQ(machineAfter, machineBefore) << "a run changed the machine's own folders";
        serviceFilesLock.reset();
    }

    static QStringList systemPaths()
    {
        return {QStringLiteral("/etc/quillon"), tesk::core::postgres::PG_INIT_D_PATH,
                tesk::core::postgres::PG_SERVICE_PATH};
    }

    QString path(const QString& relative) const { return QDir(dir.path()).filePath(relative); }

    // The core's INI file as the tool reads it; `extra` ends the [internal] group.
    void writeIni(const QByteArray& extra)
    {
        const QByteArray content = "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[logger]\nlogfile="
            + QFile::encodeName(logDir + QStringLiteral("/core.log")) + "\nloglevel=info\n[internal]\ndb_credential_path="
            + QFile::encodeName(path(QStringLiteral("credentials"))) + "\ndata_directory="
            + QFile::encodeName(path(QStringLiteral("data"))) + "\nruntime_directory="
            + QFile::encodeName(path(QStringLiteral("run"))) + "\nlibrary_path="
            + QFile::encodeName(path(QStringLiteral("lib"))) + "\n" + extra;
        writeFile(path(QStringLiteral("etc/quillon.conf")), content);
    }

    static void writeFile(const QString& filePath, const QByteArray& content)
    {
        QFile file(filePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << filePath.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    void writeCredentials(int port) { credentials().writeTestCluster(dbName, port); }

    testsupport::CredentialsFile credentials() const
    {
        return testsupport::CredentialsFile(path(QStringLiteral("etc/quillon.conf")));
    }

    std::unique_ptr<tesk::core::CoreConfigLoader> loader() const
    {
        return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path(QStringLiteral("etc/quillon.conf")));
    }

    QString dataFilePath() const { return credentials().dataFilePath(); }

    QVariantMap storedRecord() const { return credentials().read(); }

    static QByteArray readFile(const QString& filePath)
    {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    ToolRun run(const QStringList& arguments = {})
    {
        QProcess process;
        process.start(QStringLiteral("unshare"),
                      testsupport::PrivateSystemFolders(dir.path())
                          .unshareArguments(QStringList{QStringLiteral(QUILLON_DATA_NORMALIZER)} + arguments));
        return testsupport::finishTool(process, "the tool");
    }

    QString logFilePath() const
    {
        return logDir + QStringLiteral("/data_normalizer-%1.log")
                            .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    }

    QString fileLogLine() const { return QStringLiteral("File log: ") + logFilePath() + u'\n'; }

    QStringList logFileLines() const
    {
        QFile file(logFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {QStringLiteral("<no log file>")};
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        EXPECT_EQ(lines.takeLast(), QString()) << "the last line has no line end";
        return lines;
    }

    // The tagged lines of the log file; a line without tag and time fails.
    QList<LogLine> taggedLogLines() const
    {
        static const QRegularExpression format(QStringLiteral(
            R"(^(\[INFO\t\]|\[WARNING\]|\[ERROR\t\]) \d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}: (.*)$)"));
        QList<LogLine> lines;
        for (const QString& line : logFileLines()) {
            const QRegularExpressionMatch match = format.match(line);
            EXPECT_TRUE(match.hasMatch()) << line.toStdString();
            lines.append({match.captured(1), match.captured(2)});
        }
        return lines;
    }

    // Instance id -> last request id of the control table.
    void control(const QList<std::pair<int, int>>& rows)
    {
        for (const auto& [instance, last] : rows)
            db->exec(QStringLiteral("INSERT INTO warehouse.control_refresh VALUES (%1, %2)").arg(instance).arg(last));
    }

    void addFile(int instance, int request, const QString& details)
    {
        QSqlQuery query(db->database());
        ASSERT_TRUE(query.prepare(QStringLiteral("INSERT INTO scan.file VALUES (?, ?, ?)")));
        query.addBindValue(request);
        query.addBindValue(instance);
        query.addBindValue(details);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }

    QString details(int instance, int request)
    {
        QSqlQuery query(db->database());
        EXPECT_TRUE(query.prepare(
            QStringLiteral("SELECT filetype_details FROM scan.file WHERE instance_id = ? AND request_id = ?")));
        query.addBindValue(instance);
        query.addBindValue(request);
        EXPECT_TRUE(query.exec() && query.next()) << query.lastError().text().toStdString();
        return query.value(0).toString();
    }

    QTemporaryDir dir;
    QString logDir;
    QString dbName;
    std::optional<testsupport::ClusterSession> db;
    QList<QByteArray> machineBefore;
    std::optional<testsupport::ServiceFilesLock> serviceFilesLock;
};

TEST_F(DataNormalizerIT, HelpPrintsUsageAfterCreatingTheLogFile)
{
    for (const QString& option : {QStringLiteral("-h"), QStringLiteral("--help")}) {
        SCOPED_TRACE(option.toStdString());
        QFile::remove(logFilePath());
        const ToolRun result = run({option});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, fileLogLine() + USAGE);
        EXPECT_EQ(result.err, QString());
        EXPECT_TRUE(QFileInfo::exists(logFilePath()));
        EXPECT_EQ(QFileInfo(logFilePath()).size(), 0);
    }
}

TEST_F(DataNormalizerIT, RewritesOnlyTheRowsAboveEachInstancesLastRequest)
{
    const QString raw = QStringLiteral(R"({"text":"\u0000"})");
    const QString normalized = QStringLiteral(R"({"text":"\\u0000"})");
    control({{1, 100}, {2, 200}});
    addFile(1, 100, raw);
    addFile(1, 101, raw);
    addFile(2, 150, raw);
    addFile(2, 201, raw);
    addFile(2, 202, raw);
    addFile(3, 500, raw); // no control row

    const ToolRun first = run();
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.err, QString());
    EXPECT_EQ(first.out, fileLogLine()
                             + QStringLiteral("Data normalization is done, data: filetype_details, instance id: 1\n"
                                              "Data normalization is done, data: filetype_details, instance id: 2\n"));
    EXPECT_EQ(details(1, 100), raw);
    EXPECT_EQ(details(1, 101), normalized);
    EXPECT_EQ(details(2, 150), raw);
    EXPECT_EQ(details(2, 201), normalized);
    EXPECT_EQ(details(2, 202), normalized);
    EXPECT_EQ(details(3, 500), raw);

    // A remote server gets no service files of ours.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("initd/quillon-pg"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("units/quillon-pg.service"))));

    // A second run the same day appends to the same file.
    EXPECT_EQ(run().exitCode, 0);
    EXPECT_EQ(details(1, 101), normalized);
    const QList<LogLine> lines = taggedLogLines();
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].tag, QStringLiteral("[INFO\t]"));
        EXPECT_EQ(lines[i].message,
                  QStringLiteral("Data normalization is done, data: filetype_details, instance id: %1").arg(i % 2 + 1));
    }
}

TEST_F(DataNormalizerIT, EmptyControlTablePrintsNothingMore)
{
    addFile(1, 5, QStringLiteral(R"(\x41)"));
    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, fileLogLine());
    EXPECT_EQ(result.err, QString());
    EXPECT_EQ(details(1, 5), QStringLiteral(R"(\x41)"));
    EXPECT_EQ(logFileLines(), QStringList());
}

TEST_F(DataNormalizerIT, EveryMatchedRunOfBackslashesBecomesExactlyTwo)
{
    struct Case
    {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {R"(\u0000)", R"(\\u0000)"},
        {R"(\\u0000)", R"(\\u0000)"},
        {R"(\\\u0000)", R"(\\u0000)"},
        {R"(\U0000)", R"(\\U0000)"},
        {R"(\x41)", R"(\\x41)"},
        {R"(\\x41)", R"(\\x41)"},
        {R"(\\\X41)", R"(\\X41)"},
        {R"(\ud83d)", R"(\\ud83d)"},
        {R"(\\ud83d)", R"(\\ud83d)"},
        {R"(\\\uD83D end)", R"(\\uD83D end)"},
        {R"(\ude00)", R"(\\ude00)"},
        {R"(\\\uDE00)", R"(\\uDE00)"},
        {R"(\ud83d\ude00)", R"(\ud83d\ude00)"},
        {R"(\uD83D\uDE00)", R"(\uD83D\uDE00)"},
        {R"(\\ud83d\\ude00)", R"(\\ud83d\\ude00)"},
        {R"(\ud83d\\ude00)", R"(\\ud83d\\ude00)"},
        {R"(a\u0000b\x7f\ud800)", R"(a\\u0000b\\x7f\\ud800)"},
        {R"(\n\\ \\\\t \u0041)", R"(\n\\ \\\\t \u0041)"},
    };
    control({{1, 0}});
    int request = 0;
    for (const Case& c : cases)
        addFile(1, ++request, QString::fromUtf8(c.before));

    ASSERT_EQ(run().exitCode, 0);
    request = 0;
    for (const Case& c : cases)
        EXPECT_EQ(details(1, ++request), QString::fromUtf8(c.after)) << "before: " << c.before;
}

TEST_F(DataNormalizerIT, MissingControlTableFailsTheRun)
{
    db->exec(QStringLiteral("DROP TABLE warehouse.control_refresh"));
    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, fileLogLine());
    EXPECT_EQ(result.err, QStringLiteral("ERROR: Data normalization is failed.\n"));
    const QList<LogLine> lines = taggedLogLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].tag, QStringLiteral("[ERROR\t]"));
    EXPECT_TRUE(lines[0].message.startsWith(QStringLiteral("Select all last_request_id unsuccessfully. ")))
        << lines[0].message.toStdString();
    EXPECT_TRUE(lines[0].message.contains(QStringLiteral("control_refresh"))) << lines[0].message.toStdString();
}

TEST_F(DataNormalizerIT, UnreachableServerFailsTheRun)
{
    writeCredentials(testsupport::freeLoopbackPort());
    for (const QStringList& arguments : {QStringList(), QStringList{QStringLiteral("foo")}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        QFile::remove(logFilePath());
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, fileLogLine());
        // The server's reason reaches the terminal and the log.
        const QString cause =
            QStringLiteral("Could not connecting to postgres server, dbname = %1: %2: ")
                .arg(dbName, qEnvironmentVariable("QUILLON_TEST_PGHOST"));
        EXPECT_TRUE(result.err.startsWith(QStringLiteral("ERROR: ") + cause)) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QStringLiteral("Connection refused"))) << result.err.toStdString();
        const QList<LogLine> lines = taggedLogLines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[0].tag, QStringLiteral("[ERROR\t]"));
        EXPECT_TRUE(lines[0].message.startsWith(cause)) << lines[0].message.toStdString();
        EXPECT_EQ(lines[1].tag, QStringLiteral("[ERROR\t]"));
        EXPECT_EQ(lines[1].message, QStringLiteral("Cannot connect to Postgres server: ") + dbName);
    }
}

TEST_F(DataNormalizerIT, ServiceExceptionIsPrintedAndLoggedBare)
{
    writeIni("db_connection=0\n");
    const QString message = QStringLiteral("Invalid total database connections value: 0");
    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, fileLogLine());
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(logFileLines(), QStringList{message});
}

TEST_F(DataNormalizerIT, OtherArgumentsConnectAndChangeNothing)
{
    control({{1, 0}});
    addFile(1, 1, QStringLiteral(R"(\u0000)"));
    const QStringList argumentLists[] = {
        {QStringLiteral("-H")},
        {QStringLiteral("-h"), QStringLiteral("x")},
        {QStringLiteral("foo")},
    };
    for (const QStringList& arguments : argumentLists) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, fileLogLine());
        EXPECT_EQ(result.err, QString());
        EXPECT_EQ(details(1, 1), QStringLiteral(R"(\u0000)"));
    }
    EXPECT_EQ(logFileLines(), QStringList());
}

TEST_F(DataNormalizerIT, OneFailingUpdateDoesNotStopTheOthers)
{
    db->exec(QStringLiteral(
        "CREATE FUNCTION scan.refuse_instance_2() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.instance_id = 2 THEN RAISE EXCEPTION 'instance 2 is read-only'; END IF; RETURN NEW; END $$"));
    db->exec(QStringLiteral("CREATE TRIGGER refuse_instance_2 BEFORE UPDATE ON scan.file FOR EACH ROW "
                            "EXECUTE FUNCTION scan.refuse_instance_2()"));
    control({{1, 0}, {2, 0}, {3, 0}});
    for (int instance = 1; instance <= 3; ++instance)
        addFile(instance, 1, QStringLiteral(R"(\x00)"));

    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, fileLogLine()
                              + QStringLiteral("Data normalization is done, data: filetype_details, instance id: 1\n"
                                               "Data normalization is done, data: filetype_details, instance id: 3\n"));
    EXPECT_EQ(result.err,
              QStringLiteral("WARNING: Data normalization is failed, data: filetype_details, instance id: 2\n"));
    EXPECT_EQ(details(1, 1), QStringLiteral(R"(\\x00)"));
    EXPECT_EQ(details(2, 1), QStringLiteral(R"(\x00)"));
    EXPECT_EQ(details(3, 1), QStringLiteral(R"(\\x00)"));

    const QList<LogLine> lines = taggedLogLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1].tag, QStringLiteral("[WARNING]"));
    EXPECT_TRUE(lines[1].message.startsWith(
        QStringLiteral("Data normalization is failed, data: filetype_details, instance id: 2. ")))
        << lines[1].message.toStdString();
    EXPECT_TRUE(lines[1].message.contains(QStringLiteral("instance 2 is read-only"))) << lines[1].message.toStdString();
}

TEST_F(DataNormalizerIT, UnusableConfigurationIsReportedWithoutLogFile)
{
    const QString conf = path(QStringLiteral("etc/quillon.conf"));
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        QString message;
    };
    const Case cases[] = {
        {"missing", [&] { QFile::remove(conf); },
         QStringLiteral("Required key missing from config: global/restaddress")},
        {"unreadable", [&] { QFile::remove(conf); QDir().mkdir(conf); },
         QStringLiteral("Can't read config from /etc/quillon/quillon.conf")},
        {"invalid", [&] { writeFile(conf, "[global]\nrestaddress=127.0.0.1\nrestport=8008\nnobody=1\n"); },
         QStringLiteral("Unknown keys in config: global/nobody")},
        {"encoded value", [&] { writeFile(conf, "[global]\nrestaddress=@Variant(\\0\\0\\0\\x7f)\nrestport=8008\n"); },
         QStringLiteral("Invalid value of key \"global/restaddress\" in file \"/etc/quillon/quillon.conf\": "
                        "encoded values are not accepted")},
        {"empty log file name",
         [&] { writeFile(conf, "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[logger]\nlogfile=\nloglevel=info\n"); },
         QStringLiteral("The following key 'logger/logfile' exists, but has no value")},
        {"log folder missing",
         [&] {
             writeFile(conf, "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[logger]\nlogfile="
                                 + QFile::encodeName(logDir + QStringLiteral("/none/core.log")) + "\nloglevel=info\n");
         },
         QStringLiteral("ERROR: Cannot use log file \"%1/none/core.log\": its folder does not exist").arg(logDir)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(conf).removeRecursively();
        QFile::remove(conf);
        c.prepare();
        const ToolRun result = run();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, QString());
        EXPECT_EQ(result.err, c.message + u'\n');
        EXPECT_EQ(QDir(logDir).entryList(QDir::Files), QStringList{QStringLiteral("core.log")});
    }
}

// A data file that does not load stays as it is, and the run says why.
TEST_F(DataNormalizerIT, UndecryptableDataFileFailsTheRunAndIsKept)
{
    const QByteArray damaged("\x01\x02 not ours \xff");
    writeFile(dataFilePath(), damaged);
    const QByteArray key = readFile(loader()->dbKeyFilePath());
    const QString cause = QStringLiteral("Cannot use credentials data file \"%1\": "
                                         "does not decrypt to a JSON object with the current key file")
                              .arg(dataFilePath());

    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, fileLogLine());
    EXPECT_EQ(result.err, QStringLiteral("ERROR: ") + cause + u'\n');
    const QList<LogLine> lines = taggedLogLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].tag, QStringLiteral("[ERROR\t]"));
    EXPECT_EQ(lines[0].message, cause);
    EXPECT_EQ(lines[1].message, QStringLiteral("Failed to init Postgres service"));
    EXPECT_EQ(readFile(dataFilePath()), damaged);
    EXPECT_EQ(readFile(loader()->dbKeyFilePath()), key);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("data/pg_data"))));
}

// A first start: no credentials stored yet, so no superuser for a local cluster.
TEST_F(DataNormalizerIT, FirstStartWithoutUserFailsBeforeCreatingACluster)
{
    ASSERT_TRUE(QFile::remove(dataFilePath()));
    const ToolRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, fileLogLine());
    EXPECT_EQ(result.err, QStringLiteral("ERROR: Could not read postgres's information file: %1\n"
                                         "ERROR: No database user is configured in %1\n")
                              .arg(dataFilePath()));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("data/pg_data"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("initd/quillon-pg"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("units/quillon-pg.service"))));
}

TEST_F(DataNormalizerIT, RunsKeepOnePrivatePassword)
{
    ASSERT_EQ(run().exitCode, 0);
    const QString first = storedRecord().value(QStringLiteral("private_password")).toString();
    EXPECT_FALSE(first.isEmpty());
    ASSERT_EQ(run().exitCode, 0);
    EXPECT_EQ(storedRecord().value(QStringLiteral("private_password")).toString(), first);
}

// A log file is created on first use, in the folder its path names.
TEST_F(DataNormalizerIT, LogFileNotYetThereIsCreatedInItsFolder)
{
    ASSERT_TRUE(QFile::remove(logDir + QStringLiteral("/core.log")));
    const ToolRun result = run({QStringLiteral("-h")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, fileLogLine() + USAGE);
    EXPECT_TRUE(QFileInfo::exists(logFilePath()));
}
