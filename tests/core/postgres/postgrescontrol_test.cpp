#include "core/postgres/postgresservice.h"

#include "postgresservertestsupport.h"
#include "postgrestestsupport.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <unistd.h>

using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;
using testsupport::hasMessage;
using testsupport::LogCapture;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A service whose folders point into a temporary installation, as init()
// would set them; nothing is started.
class PostgresControlTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("data/pg_data")));
        const QString iniPath = QDir(root).filePath(QStringLiteral("quillon.conf"));
        QFile ini(iniPath);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\n[internal]\nruntime_directory=/run/quillon-test\n");
        ini.close();
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(iniPath);
        service = std::make_unique<PostgresService>(loader.get(), true, false);
        PostgresServiceTestAccess::setPaths(*service, postgresDir(), pgData());
    }

    QString postgresDir() const { return root + QStringLiteral("/lib/postgres"); }
    QString pgData() const { return root + QStringLiteral("/data/pg_data"); }

    QTemporaryDir dir;
    QString root;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    std::unique_ptr<PostgresService> service;
};

} // namespace

TEST_F(PostgresControlTest, ConfigurationHasTheTemplatesThirteenLines)
{
    if (::geteuid() == 0) {
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(tesk::core::PostgresProcess::lookupAccount(QStringLiteral("veltrix"), &uid, &gid))
            << "the account veltrix is missing: run scripts/setup";
    }
    PostgresServiceTestAccess::credential(*service).port = 5433;
    ASSERT_TRUE(service->createPostgresConfig());

    const QString timeZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    const QString expected = QStringLiteral("max_connections = 100\n"
                                            "shared_buffers = 128MB\n"
                                            "dynamic_shared_memory_type = posix\n"
                                            "max_wal_size = 1GB\n"
                                            "min_wal_size = 80MB\n"
                                            "log_directory = '%1/log'\n"
                                            "logging_collector = on\n"
                                            "log_file_mode = 0640\n"
                                            "log_timezone = '%3'\n"
                                            "datestyle = 'iso, mdy'\n"
                                            "timezone = '%3'\n"
                                            "include_dir = '%2'\n"
                                            "port = 5433")
                                 .arg(pgData(), postgresDir(), timeZone);
    const QString path = pgData() + QStringLiteral("/postgresql.conf");
    EXPECT_EQ(QString::fromUtf8(readAll(path)), expected);
    // Written over whole on the next start, never appended to.
    ASSERT_TRUE(service->createPostgresConfig());
    EXPECT_EQ(QString::fromUtf8(readAll(path)), expected);
    if (::geteuid() == 0) {
        EXPECT_EQ(QFileInfo(path).owner(), QStringLiteral("veltrix"));
        const QFileDevice::Permissions ownerGroupOther(0x7077);
        EXPECT_EQ(QFile::permissions(path) & ownerGroupOther, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

TEST_F(PostgresControlTest, PathsThatCouldAddSettingsOrCommandsAreRefused)
{
    const QStringList unsafe = {
        root + QStringLiteral("/it's"),
        root + QStringLiteral("/a b"),
        root + QStringLiteral("/$(reboot)"),
        root + QStringLiteral("/x\nport = 1"),
        QStringLiteral("relative/pg_data"),
    };
    for (const QString& path : unsafe) {
        SCOPED_TRACE(path.toStdString());
        if (path.startsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir().mkpath(path));
        }
        PostgresServiceTestAccess::setPaths(*service, postgresDir(), path);
        EXPECT_FALSE(service->createPostgresConfig());
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("/postgresql.conf")));
    }
}

TEST_F(PostgresControlTest, ServiceFilesAreFilledForTheFolders)
{
    const QString unit = PostgresServiceTestAccess::serviceUnitText(*service);
    const QStringList unitLines = unit.split(QLatin1Char('\n'));
    const QString data = pgData();
    const QStringList unitExpected = {
             QStringLiteral("[Unit]"),
             QStringLiteral("Description=\"Corvane Core PostgreSQL Service\""),
             QStringLiteral("User=veltrix"),
             QStringLiteral("PIDFile=") + data + QStringLiteral("/postmaster.pid"),
             QStringLiteral("ExecStart=") + postgresDir() + QStringLiteral("/bin/pg_ctl start -w -D ") + data,
             QStringLiteral("ExecStop=") + postgresDir() + QStringLiteral("/bin/pg_ctl stop -D ") + data,
             QStringLiteral("ExecReload=-/bin/sh -c \"/bin/kill -HUP $(head -1  ") + data
                 + QStringLiteral("/postmaster.pid)\""),
             QStringLiteral("Environment=\"LD_LIBRARY_PATH=") + postgresDir() + QStringLiteral("/lib\""),
             QStringLiteral("WantedBy=multi-user.target"),
    };
    for (const QString& line : unitExpected) {
        EXPECT_TRUE(unitLines.contains(line)) << line.toStdString() << "\n" << unit.toStdString();
    }
    EXPECT_TRUE(unit.endsWith(QLatin1Char('\n')));
    EXPECT_FALSE(unit.contains(QLatin1Char('@')));

    const QString script = PostgresServiceTestAccess::initScriptText(*service);
    const QStringList scriptLines = script.split(QLatin1Char('\n'));
    EXPECT_EQ(scriptLines.value(0), QStringLiteral("#!/bin/bash"));
    const QStringList scriptExpected = {
             QStringLiteral("PG_LIB=") + postgresDir(),
             QStringLiteral("PGDATA=") + data,
             QStringLiteral("WATCHDOG_PIDFILE=/run/quillon-test/quillon-pg-watchdog.pid"),
             QStringLiteral("PGLOG=\"%PGLOG%/logservice\""),
             QStringLiteral("USER=veltrix"),
             QStringLiteral("# chkconfig: 2345 95 20"),
    };
    for (const QString& line : scriptExpected) {
        EXPECT_TRUE(scriptLines.contains(line)) << line.toStdString();
    }
    EXPECT_FALSE(script.contains(QLatin1Char('@')));
}

TEST_F(PostgresControlTest, InitScriptAnswersWithoutTheServerPrograms)
{
    // The library folder holds no pg_ctl: the script says so and exits.
    const QString path = QDir(root).filePath(QStringLiteral("quillon-pg"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(PostgresServiceTestAccess::initScriptText(*service).toUtf8());
    }
    struct Case
    {
        QString action;
        int exitCode;
        QString output;
        QString error;
    };
    const QString notFound = postgresDir() + QStringLiteral("/bin/pg_ctl not found\n");
    const Case cases[] = {
        {QStringLiteral("stop"), 0, notFound, QString()},
        {QStringLiteral("start"), 5, notFound, QString()},
        {QStringLiteral("status"), 5, notFound, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.toStdString());
        QProcess bash;
        bash.start(QStringLiteral("/bin/bash"), {path, c.action});
        ASSERT_TRUE(bash.waitForFinished(10000));
        EXPECT_EQ(bash.exitCode(), c.exitCode);
        EXPECT_EQ(QString::fromUtf8(bash.readAllStandardOutput()), c.output);
    }
    QProcess syntax;
    syntax.start(QStringLiteral("/bin/bash"), {QStringLiteral("-n"), path});
    ASSERT_TRUE(syntax.waitForFinished(10000));
    EXPECT_EQ(syntax.exitCode(), 0) << syntax.readAllStandardError().toStdString();
}

TEST_F(PostgresControlTest, SearchStringInFileMatchesWholeLinesOnly)
{
    const QString path = QDir(root).filePath(QStringLiteral("service"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/bash\nPGDATA=/srv/pg_data \nPGUSER=veltrix\r\nPG_LIB=/usr/lib/quillon/postgres");
    }
    struct Case
    {
        QString line;
        bool found;
    };
    const Case cases[] = {
        {QStringLiteral("PGUSER=veltrix"), true},
        {QStringLiteral("PG_LIB=/usr/lib/quillon/postgres"), true},
        {QStringLiteral("PGDATA=/srv/pg_data"), false},
        {QStringLiteral("PGUSER=Veltrix"), false},
        {QStringLiteral("PGUSER"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(service->searchStringInFile(path, c.line), c.found);
    }
    EXPECT_FALSE(service->searchStringInFile(QDir(root).filePath(QStringLiteral("missing")), QStringLiteral("x")));
}

TEST_F(PostgresControlTest, ToolEnvironmentHoldsOnlyTheLibraryPath)
{
    const QProcessEnvironment environment = service->getEnvironment();
    EXPECT_EQ(environment.keys(), QStringList{QStringLiteral("LD_LIBRARY_PATH")});
    // No empty element: the loader would search the working directory for it.
    const QString inherited = qEnvironmentVariable("LD_LIBRARY_PATH");
    const QString lib = postgresDir() + QStringLiteral("/lib");
    EXPECT_EQ(environment.value(QStringLiteral("LD_LIBRARY_PATH")),
              inherited.isEmpty() ? lib : inherited + QLatin1Char(':') + lib);
}

TEST_F(PostgresControlTest, StalePidFileOfAnotherProcessKillsNothing)
{
    QProcess bystander;
    bystander.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(bystander.waitForStarted());
    // No service manager to ask: the stop goes straight to the pid file.
    PostgresServiceTestAccess::serviceCommand(*service) = QStringLiteral("quillon-no-such-manager");

    struct Case
    {
        QByteArray firstLine;
        bool leftAloneMessage;
    };
    const Case cases[] = {
        {QByteArray::number(bystander.processId()), true},
        {"-1", true},
        {"0", true},
        {"", false},
        {"12ab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine.toStdString());
        QFile pidFile(pgData() + QStringLiteral("/postmaster.pid"));
        ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pidFile.write(c.firstLine + "\n" + QFile::encodeName(pgData()) + "\n");
        pidFile.close();

        LogCapture capture;
        service->stopPgService();
        const QList<QString> lines = capture.sync();
        EXPECT_EQ(hasMessage(lines, QStringLiteral("Stale postgres pid file left alone: process %1 is not a server "
                                                   "of this data folder")
                                        .arg(QString::fromLatin1(c.firstLine))),
                  c.leftAloneMessage);
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(QLatin1String("Forcibly kill"))) << line.toStdString();
        EXPECT_EQ(bystander.state(), QProcess::Running);
    }
    bystander.kill();
    bystander.waitForFinished();
}
