#include "core/postgres/postgresservice.h"

#include "postgresservertestsupport.h"
#include "postgrestestsupport.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::core::PostgresService;
using testsupport::hasMessage;
using testsupport::LogCapture;

// The connection test against the installation's own (local) server.
class PostgresConnectionTestIT : public testsupport::PostgresServerTest
{
protected:
    QVariantMap proposal(const QString& proposedPassword) const
    {
        return {
            {QStringLiteral("type"), QStringLiteral("local")},
            {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("port"), port},
            {QStringLiteral("user"), QStringLiteral("quillon")},
            {QStringLiteral("password"), proposedPassword},
            // Never opened: the test always goes to "postgres".
            {QStringLiteral("dbname"), QStringLiteral("no_such_database")},
        };
    }
};

TEST_F(PostgresConnectionTestIT, StoppedLocalServerRunsForTheTestOnly)
{
    writeRecord(localRecord());
    auto service = newService(false);
    ASSERT_TRUE(service->init(true, true, false));
    service->stopPgService();
    ASSERT_EQ(serverStatus(), 3);

    struct Case
    {
        QString password;
        bool reached;
    };
    const Case cases[] = {
        {password, true},
        {QStringLiteral("wrong-password"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.toStdString());
        LogCapture capture;
        auto tester = newService(false);
        EXPECT_EQ(tester->testConnection(proposal(c.password), false), c.reached);
        const QList<QString> lines = capture.sync();
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Starting postgres for testing connection...")));
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Starting postgres successful")));
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Stoping postgres...")));
        EXPECT_TRUE(hasMessage(lines, c.reached ? QStringLiteral("Checking Postgres connection successfully.")
                                                : QStringLiteral("Failed to connect to postgres server.")));
        EXPECT_EQ(serverStatus(), 3);
    }

    // A running server is used as it is and left running.
    ASSERT_TRUE(service->startPgService());
    auto tester = newService(false);
    LogCapture capture;
    EXPECT_TRUE(tester->testConnection(proposal(password), false));
    EXPECT_FALSE(hasMessage(capture.sync(), QStringLiteral("Starting postgres for testing connection...")));
    EXPECT_EQ(serverStatus(), 0);
}

TEST_F(PostgresConnectionTestIT, LocalDataFolderDecidesBeforeAnyServer)
{
    writeRecord(localRecord());
    auto service = newService(false);
    // No cluster yet: nothing to test against, and that is no failure.
    EXPECT_TRUE(service->testConnection(proposal(password), false));

    // A folder that is no cluster: pg_ctl status answers 4.
    ASSERT_TRUE(QDir().mkpath(pgData()));
    QFile junk(pgData() + QStringLiteral("/junk"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.close();
    LogCapture capture;
    EXPECT_FALSE(service->testConnection(proposal(password), false));
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(hasMessage(lines, QStringLiteral("Postgres data folder is invalid.")));
    EXPECT_FALSE(hasMessage(lines, QStringLiteral("Starting postgres for testing connection...")));
}

// Remote settings against the test cluster of scripts/test.
class PostgresRemoteConnectionTestIT : public testsupport::PostgresFilesTest
{
protected:
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        ASSERT_FALSE(qgetenv("QUILLON_TEST_PGHOST").isEmpty()) << "no test cluster: run the tests through scripts/test";
        clusterPassword = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD");
        writeData(dataPath(), {
                                  {QStringLiteral("host"), qEnvironmentVariable("QUILLON_TEST_PGHOST")},
                                  {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
                                  {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
                                  {QStringLiteral("password"), clusterPassword},
                                  {QStringLiteral("type"), QStringLiteral("remote")},
                              });
    }

    QString clusterPassword;
};

TEST_F(PostgresRemoteConnectionTestIT, StoredPasswordGoesOnlyToTheStoredServer)
{
    // "localhost" reaches the same cluster under another name: a proposal
    // naming it without a password must not borrow the stored one.
    struct Case
    {
        const char* name;
        QVariantMap settings;
        bool reached;
    };
    const QString type = QStringLiteral("type");
    const QString remote = QStringLiteral("remote");
    const QString host = QStringLiteral("host");
    const Case cases[] = {
        {"stored server", {{type, remote}}, true},
        {"stored server, another database", {{type, remote}, {QStringLiteral("dbname"), QStringLiteral("nope")}}, true},
        {"another host without password", {{type, remote}, {host, QStringLiteral("localhost")}}, false},
        {"another host with its password",
         {{type, remote}, {host, QStringLiteral("localhost")}, {QStringLiteral("password"), clusterPassword}}, true},
        {"remote ignores the local data folder", {{type, QStringLiteral("2")}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = newService(true);
        EXPECT_EQ(service->testConnection(c.settings, false), c.reached);
    }
}

TEST_F(PostgresRemoteConnectionTestIT, UnreadableStoredRecordFailsTheMerge)
{
    QFile::remove(dataPath());
    LogCapture capture;
    auto service = newService(true);
    EXPECT_FALSE(service->testConnection({{QStringLiteral("type"), QStringLiteral("remote")}}, false));
    EXPECT_TRUE(hasMessage(capture.sync(), QStringLiteral("Merge config failed")));
}
