#include "core/postgres/postgresservice.h"

#include "postgrestestsupport.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using tesk::core::DB_CREDENTIAL;
using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;
using testsupport::LogCapture;
using testsupport::thrownMessage;

namespace {

const QRegularExpression connectionNamePattern(QStringLiteral("^tarnix_connection_\\d{13}(_\\d+)?$"));

// Removes a connection handed out by createConnection once the test is done with it.
class ConnectionGuard
{
public:
    explicit ConnectionGuard(QString name)
        : m_name(std::move(name))
    { }
    ~ConnectionGuard() { QSqlDatabase::removeDatabase(m_name); }

private:
    QString m_name;
};

QStringList serviceConnections()
{
    QStringList names;
    for (const QString& name : QSqlDatabase::connectionNames())
        if (name.startsWith(QLatin1String("tarnix_connection")))
            names.append(name);
    return names;
}

} // namespace

// The service against the test cluster's superuser.
class PostgresConnectionIT : public testsupport::PostgresFilesTest
{
protected:
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        ASSERT_FALSE(qgetenv("QUILLON_TEST_PGHOST").isEmpty()) << "no test cluster: run the tests through scripts/test";
        settings = {
            {QStringLiteral("host"), qEnvironmentVariable("QUILLON_TEST_PGHOST")},
            {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
            {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
            {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
            {QStringLiteral("dbname"), QStringLiteral("postgres")},
        };
        service = newService(true);
        DB_CREDENTIAL& credential = PostgresServiceTestAccess::credential(*service);
        credential.host = settings.value(QStringLiteral("host")).toString();
        credential.port = settings.value(QStringLiteral("port")).toInt();
        credential.user = settings.value(QStringLiteral("user")).toString();
        credential.password = settings.value(QStringLiteral("password")).toString();
    }

    void TearDown() override { EXPECT_EQ(serviceConnections(), QStringList()); }

    QVariantMap withSetting(const QString& key, const QVariant& value) const
    {
        QVariantMap copy = settings;
        copy.insert(key, value);
        return copy;
    }

    QVariantMap settings;
    std::unique_ptr<PostgresService> service;
};

TEST_F(PostgresConnectionIT, CheckWithSettingsMap)
{
    struct Case
    {
        const char* name;
        QVariantMap settings;
        bool opens;
    };
    const Case cases[] = {
        {"superuser to postgres", settings, true},
        {"port as text", withSetting(QStringLiteral("port"), settings.value(QStringLiteral("port")).toString()), true},
        {"wrong password", withSetting(QStringLiteral("password"), QStringLiteral("Wrong-Pass-5")), false},
        {"missing database", withSetting(QStringLiteral("dbname"), QStringLiteral("no_such_database")), false},
        {"unknown user", withSetting(QStringLiteral("user"), QStringLiteral("nobody_here")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_EQ(service->checkingConnection(c.settings), c.opens);
        const QList<QString> lines = capture.sync();
        const QString announced = QStringLiteral("Connecting to %1:%2/%3...")
                                      .arg(c.settings.value(QStringLiteral("host")).toString(),
                                           c.settings.value(QStringLiteral("port")).toString(),
                                           c.settings.value(QStringLiteral("dbname")).toString());
        ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(lines.first().contains(announced)) << lines.first().toStdString();
        EXPECT_FALSE(lines.first().contains(c.settings.value(QStringLiteral("password")).toString()));
    }
}

TEST_F(PostgresConnectionIT, CheckWithStoredCredentials)
{
    LogCapture capture;
    EXPECT_TRUE(service->checkingConnection(QStringLiteral("postgres")));
    EXPECT_TRUE(service->checkingConnection(QStringLiteral("template1")));
    EXPECT_FALSE(service->checkingConnection(QStringLiteral("no_such_database")));
    PostgresServiceTestAccess::credential(*service).password = QStringLiteral("Wrong-Pass-5");
    EXPECT_FALSE(service->checkingConnection(QStringLiteral("postgres")));
    // A connection that does not open is a plain false, not an error.
    EXPECT_EQ(capture.sync(), QList<QString>());
}

TEST_F(PostgresConnectionIT, CreatedConnectionIsOpenAndLeftToTheCaller)
{
    QSqlDatabase db;
    QString name;
    ASSERT_TRUE(service->createConnection(db, QStringLiteral("postgres"), name, true));
    const ConnectionGuard guard(name);
    EXPECT_TRUE(connectionNamePattern.match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(db.connectionName(), name);
    EXPECT_TRUE(db.isOpen());
    {
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("select current_database()")));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toString(), QStringLiteral("postgres"));
    }
    db.close();
    db = QSqlDatabase();
}

TEST_F(PostgresConnectionIT, FailedConnectionIsLoggedAndStillRegistered)
{
    for (const bool logFailure : {true, false}) {
        SCOPED_TRACE(logFailure);
        LogCapture capture;
        QSqlDatabase db;
        QString name;
        EXPECT_FALSE(service->createConnection(db, QStringLiteral("no_such_database"), name, logFailure));
        {
            const ConnectionGuard guard(name);
            EXPECT_TRUE(QSqlDatabase::contains(name));
            EXPECT_FALSE(db.isOpen());
            db = QSqlDatabase();
        }
        const QList<QString> lines = capture.sync();
        if (logFailure) {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().contains(
                QLatin1String("Could not connecting to postgres server, dbname = no_such_database")));
            EXPECT_TRUE(lines.first().contains(settings.value(QStringLiteral("host")).toString()));
            EXPECT_TRUE(lines.first().contains(QLatin1String("no_such_database\" does not exist"))) << lines.first().toStdString();
        } else {
            EXPECT_EQ(lines, QList<QString>());
        }
    }
}

TEST_F(PostgresConnectionIT, ParallelChecksDoNotInterfere)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            PostgresService own(loader.get(), false, false);
            for (int round = 0; round < rounds; ++round) {
                // Half the checks fail, interleaved with the others' successes.
                const bool good = (round + t) % 2 == 0;
                const QVariantMap attempt
                    = good ? settings : withSetting(QStringLiteral("dbname"), QStringLiteral("no_such_database"));
                if (own.checkingConnection(attempt) != good)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(PostgresConnectionIT, ConnectionsFromSeveralThreadsGetDistinctNames)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 10;
    std::vector<QStringList> names(threadCount);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            PostgresService own(loader.get(), false, false);
            PostgresServiceTestAccess::credential(own) = service->getCredential();
            for (int round = 0; round < rounds; ++round) {
                QString name;
                {
                    QSqlDatabase db;
                    if (!own.createConnection(db, QStringLiteral("postgres"), name, false))
                        ++failures;
                }
                names[t].append(name);
                QSqlDatabase::removeDatabase(name);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures, 0);
    QSet<QString> distinct;
    for (const QStringList& list : names) {
        for (const QString& name : list) {
            EXPECT_TRUE(connectionNamePattern.match(name).hasMatch()) << name.toStdString();
            distinct.insert(name);
        }
    }
    EXPECT_EQ(distinct.size(), threadCount * rounds);
}

TEST_F(PostgresConnectionIT, TableExistence)
{
    QSqlDatabase db;
    QString name;
    ASSERT_TRUE(service->createConnection(db, QStringLiteral("postgres"), name, true));
    const ConnectionGuard guard(name);

    EXPECT_TRUE(service->checkTableExists(db, QStringLiteral("pg_catalog"), QStringLiteral("pg_class")));
    EXPECT_FALSE(service->checkTableExists(db, QStringLiteral("pg_catalog"), QStringLiteral("schema_version")));
    EXPECT_FALSE(service->checkTableExists(db, QStringLiteral("no_such_schema"), QStringLiteral("pg_class")));
    // Names are values, never statement text.
    EXPECT_FALSE(
        service->checkTableExists(db, QStringLiteral("pg_catalog' or '1'='1"), QStringLiteral("x' or '1'='1")));

    db.close();
    EXPECT_TRUE(
        thrownMessage([&] { service->checkTableExists(db, QStringLiteral("pg_catalog"), QStringLiteral("pg_class")); },
                      0)
            .startsWith(QStringLiteral("Error while checking table existence. Table: pg_catalog.pg_class Detail: ")));
    db = QSqlDatabase();
}

// Names handed out within one millisecond: a closed loopback port refuses at
// once, so many connections are made per millisecond.
TEST(PostgresConnectionTest, SameMillisecondConnectionsGetDistinctNames)
{
    PostgresService service(nullptr, false, false);
    DB_CREDENTIAL& credential = PostgresServiceTestAccess::credential(service);
    credential.host = QStringLiteral("127.0.0.1");
    credential.port = 1;
    credential.user = QStringLiteral("nobody");

    QStringList names;
    for (int i = 0; i < 200; ++i) {
        QString name;
        {
            QSqlDatabase db;
            EXPECT_FALSE(service.createConnection(db, QStringLiteral("postgres"), name, false));
        }
        names.append(name);
    }
    for (const QString& name : names)
        QSqlDatabase::removeDatabase(name);

    QSet<QString> distinct(names.cbegin(), names.cend());
    EXPECT_EQ(distinct.size(), names.size());
    int sameMillisecond = 0;
    for (const QString& name : names) {
        EXPECT_TRUE(connectionNamePattern.match(name).hasMatch()) << name.toStdString();
        sameMillisecond += name.count(QLatin1Char('_')) == 3 ? 1 : 0;
    }
    EXPECT_GT(sameMillisecond, 0) << "no two connections fell into the same millisecond";
}
