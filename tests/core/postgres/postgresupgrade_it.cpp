/*
 * Runs the upgrade check, the stripped schema copy and the database creation of PostgresService
 * against a real cluster named by environment variables. One database with a random name is
 * created for the whole suite and dropped at its end; the tests rebuild the schemas they need in
 * it, so they depend on no order among themselves. service() builds an object that skips the
 * start-up: the connection data and the database name are put straight into its private members.
 * Results are read from the public flag, from the captured log and by querying the cluster through
 * a separate session.
 */
#include "core/postgres/postgresservice.h"

#include "postgresservertestsupport.h"
#include "postgrestestsupport.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

using tesk::core::CoreConfigLoader;
using tesk::core::DB_CREDENTIAL;
using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;
using testsupport::ClusterSession;
using testsupport::hasMessage;
using testsupport::LogCapture;

namespace {


// Instance 1 "core-a" and instance 2 "dep-b", every schema at the version this build expects.
QString currentDatabase()
{
    // Everything is dropped first, so the script gives the same state whatever an earlier case
    // changed or removed. CASCADE takes the tables along with their schema.
    QString sql = QStringLiteral("DROP SCHEMA IF EXISTS register, warehouse CASCADE;");
    for (const QString& schema : tesk::pgdb_version::schemaNameAndVersionNumMap.keys())
        sql += QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE;").arg(schema);
    sql += QStringLiteral("CREATE SCHEMA IF NOT EXISTS register;"
                          "CREATE TABLE register.instance (instance_id smallint PRIMARY KEY, instance_name text);"
                          "INSERT INTO register.instance VALUES (1, 'core-a'), (2, 'dep-b');");
    // The schema name replaces each %1 and the number each %2, so both instances start at the
    // expected version. IF NOT EXISTS matters should the map list register, which has just been
    // created above.
    for (auto it = tesk::pgdb_version::schemaNameAndVersionNumMap.cbegin();
         it != tesk::pgdb_version::schemaNameAndVersionNumMap.cend(); ++it) {
        sql += QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1;"
                              "CREATE TABLE %1.schema_version (instance_id smallint, version smallint);"
                              "INSERT INTO %1.schema_version VALUES (1, %2), (2, %2);")
                   .arg(it.key())
                   .arg(it.value());
    }
    // The control table is not driven by the map and has its version written out. The cases below
    // rely on the 3 being current and on 2 being too old.
    sql += QStringLiteral("CREATE SCHEMA warehouse;"
                          "CREATE TABLE warehouse.control_schema_version (instance_id smallint, version smallint);"
                          "INSERT INTO warehouse.control_schema_version VALUES (1, 3), (2, 3);");
    return sql;
}

} // namespace

class PostgresUpgradeIT : public testing::Test
{
protected:
    // Without a cluster this leaves database empty and reports nothing; SetUp() then fails each
    // test with a message, and TearDownTestSuite() sees the empty name and has nothing to drop.
    static void SetUpTestSuite()
    {
        if (qgetenv("QUILLON_TEST_PGHOST").isEmpty())
            return;
        // The random part keeps simultaneous runs on one cluster from using the same database.
        database = QStringLiteral("quillon_upgrade_") + testsupport::randomHex(6);
        ClusterSession maintenance(QStringLiteral("postgres"));
        maintenance.exec(QStringLiteral("CREATE DATABASE %1").arg(database));
    }

    static void TearDownTestSuite()
    {
        if (database.isEmpty())
            return;
        // The session goes to another database, as PostgreSQL refuses to drop the one a session is
        // connected to.
        ClusterSession maintenance(QStringLiteral("postgres"));
        maintenance.exec(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(database));
    }

    void SetUp() override
    {
        ASSERT_FALSE(qgetenv("QUILLON_TEST_PGHOST").isEmpty()) << "no test cluster: run the tests through scripts/test";
    }

    // Each call replaces the fixture's loader and thereby deletes the previous one. A service from
    // an earlier call was given a pointer to that old loader, so it must be finished with before
    // the next call.
    std::unique_ptr<PostgresService> service(int mode, const QByteArray& instanceName, const QString& deploymentId,
                                             const QString& databaseName)
    {
        loader = tesk::config::ConfigLoader::create<CoreConfigLoader>(
            files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode)
                           + "\ninstance_name=" + instanceName + "\n"));
        // The second argument turns on the logger; the tests below look for the messages of the
        // checks there.
        auto created = std::make_unique<PostgresService>(loader.get(), true, false);
        DB_CREDENTIAL& credential = PostgresServiceTestAccess::credential(*created);
        credential.host = qEnvironmentVariable("QUILLON_TEST_PGHOST");
        credential.port = qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT");
        credential.user = qEnvironmentVariable("QUILLON_TEST_PGUSER");
        credential.password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD");
        credential.deployment_id = deploymentId;
        PostgresServiceTestAccess::dbName(*created) = databaseName;
        return created;
    }

    // Static because the suite's set-up and tear-down run without a fixture object, while every
    // test has a fixture of its own.
    static QString database;
    testsupport::IniFiles files;
    std::unique_ptr<CoreConfigLoader> loader;
};

QString PostgresUpgradeIT::database;

TEST_F(PostgresUpgradeIT, StoredVersionsAgainstTheExpectedOnes)
{
    // Taken from the map rather than written as a number, so the cases stay one below and five
    // above the expected version when that version is raised.
    const int scan = tesk::pgdb_version::schemaNameAndVersionNumMap.value(QStringLiteral("scan"));
    struct Case
    {
        const char* name;
        int mode;
        QByteArray instance;
        // Looked up among the instance names as well, when the configured name is not found and
        // the mode is standalone.
        QString deploymentId;
        // SQL run on top of currentDatabase(); empty leaves every version current.
        QString change;
        bool needed;
        // Text the log has to contain, or empty for no such demand. An ending of "doesnt exist"
        // also decides the value the flag starts with.
        QString message;
    };
    // Only a version below the expected one asks for an upgrade, and only in the rows of the
    // identified instance; a missing table or row does not. In the fallback case "nobody" matches
    // no instance, "dep-b" is then found as instance 2, and its scan version 0 gives true. Mode 4
    // with the same names stops at the first failure and gives false. In the last case the names
    // would match every instance if they were pasted into the statement, and version 0 would then
    // give true; the expected false shows that they are compared as plain text.
    const Case cases[] = {
        {"everything current", 1, "core-a", QString(), QString(), false, QString()},
        {"scan one below", 1, "core-a", QString(),
         QStringLiteral("UPDATE scan.schema_version SET version = %1 WHERE instance_id = 1").arg(scan - 1), true,
         QString()},
        {"another instance's old row", 1, "core-a", QString(),
         QStringLiteral("UPDATE scan.schema_version SET version = %1 WHERE instance_id = 2").arg(scan - 1), false,
         QString()},
        {"scan above", 1, "core-a", QString(),
         QStringLiteral("UPDATE scan.schema_version SET version = %1").arg(scan + 5), false, QString()},
        {"schema without version table", 1, "core-a", QString(), QStringLiteral("DROP TABLE scan.schema_version"),
         false, QString()},
        {"schema without a row", 1, "core-a", QString(), QStringLiteral("DELETE FROM %1.schema_version").arg(tesk::pgdb_version::AUDIT_SCHEMA), false,
         QString()},
        {"warehouse at 2", 1, "core-a", QString(),
         QStringLiteral("UPDATE warehouse.control_schema_version SET version = 2 WHERE instance_id = 1"), true,
         QString()},
        {"warehouse without a row", 1, "core-a", QString(),
         QStringLiteral("DELETE FROM warehouse.control_schema_version"), false, QString()},
        {"warehouse without instance column at 2", 1, "core-a", QString(),
         QStringLiteral("DROP TABLE warehouse.control_schema_version;"
                        "CREATE TABLE warehouse.control_schema_version (version smallint);"
                        "INSERT INTO warehouse.control_schema_version VALUES (2)"),
         true, QString()},
        {"warehouse without instance column at 3", 1, "core-a", QString(),
         QStringLiteral("DROP TABLE warehouse.control_schema_version;"
                        "CREATE TABLE warehouse.control_schema_version (version smallint);"
                        "INSERT INTO warehouse.control_schema_version VALUES (3)"),
         false, QString()},
        {"shared mode, unknown instance", 4, "nobody", QStringLiteral("dep-b"),
         QStringLiteral("UPDATE scan.schema_version SET version = 0"), false,
         QStringLiteral("instance_name doesnt exist")},
        {"standalone falls back to the identifier", 1, "nobody", QStringLiteral("dep-b"),
         QStringLiteral("UPDATE scan.schema_version SET version = 0 WHERE instance_id = 2"), true,
         QStringLiteral("DBMode is standalone, checking for deploymentId")},
        {"standalone, unknown identifier", 1, "", QStringLiteral("nothing"),
         QStringLiteral("UPDATE scan.schema_version SET version = 0"), false,
         QStringLiteral("deploymentId doesnt exist")},
        {"names are values, not statement text", 1, "x' OR '1'='1", QStringLiteral("y' OR '1'='1"),
         QStringLiteral("UPDATE scan.schema_version SET version = 0"), false,
         QStringLiteral("deploymentId doesnt exist")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The session lives in this block only, so it has ended before the check opens its own
            // connection.
            ClusterSession session(database);
            ASSERT_TRUE(session.exec(currentDatabase()));
            if (!c.change.isEmpty()) {
                ASSERT_TRUE(session.exec(c.change));
        }
        }
        auto checked = service(c.mode, c.instance, c.deploymentId, database);
        // An instance that cannot be identified clears the flag; a found one sets it or leaves it.
        const bool unidentified = c.message.endsWith(QLatin1String("doesnt exist"));
        // The start value makes a check that does nothing visible: true where the flag has to be
        // cleared, false where an old version has to set it.
        checked->isNeedDbUpgrade = unidentified;
        LogCapture capture;
        checked->checkForUpgrade();
        const QList<QString> lines = capture.sync();
        EXPECT_EQ(checked->isNeedDbUpgrade, c.needed);
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Checking for database upgrade")));
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(hasMessage(lines, c.message)) << lines.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST_F(PostgresUpgradeIT, MissingDatabaseIsNoUpgrade)
{
    const QStringList before = testsupport::sortedConnectionNames();
    auto checked = service(1, "core-a", QString(), QStringLiteral("quillon_no_such_database"));
    // Set beforehand, so the expected false has to come from the check itself.
    checked->isNeedDbUpgrade = true;
    LogCapture capture;
    checked->checkForUpgrade();
    EXPECT_FALSE(checked->isNeedDbUpgrade);
    EXPECT_TRUE(hasMessage(capture.sync(), QStringLiteral("Can't create connection")));
    // The check removed its connection again.
    EXPECT_EQ(testsupport::sortedConnectionNames(), before);
}

TEST_F(PostgresUpgradeIT, StrippedCopyOfTheConfigurationSchema)
{
    ClusterSession session(database);
    // The source has two tables to be kept and four to be left out. private_parameter_keep differs
    // from the left out private_parameter only by its ending, so a match on the beginning of the
    // name would lose it. The target already exists and holds the table stale, which has to be
    // gone afterwards.
    ASSERT_TRUE(session.exec(QStringLiteral(
        "DROP SCHEMA IF EXISTS setup CASCADE; CREATE SCHEMA setup;"
        "CREATE TABLE setup.settings (k text); INSERT INTO setup.settings VALUES ('a'), ('b');"
        "CREATE TABLE setup.shared_user (u text); CREATE TABLE setup.schema_version (v int);"
        "CREATE TABLE setup.private_parameter (p text); CREATE TABLE setup.private_parameter_keep (p text);"
        "CREATE TABLE setup.shared_secret (name text, secret text);"
        "DROP SCHEMA IF EXISTS \"strip\"\"copy\" CASCADE; CREATE SCHEMA \"strip\"\"copy\";"
        "CREATE TABLE \"strip\"\"copy\".stale (x int);")));
    auto stripper = service(1, "core-a", QString(), database);
    // A schema name with a quote in it stays one identifier.
    ASSERT_TRUE(stripper->stripConfigDb(session.database(), QStringLiteral("strip\"copy")));
    // Here the schema name is a text value and has its single double quote; as an identifier, in
    // the statements around it, the quote is doubled.
    EXPECT_EQ(session.column(QStringLiteral("SELECT table_name FROM information_schema.tables "
                                            "WHERE table_schema = 'strip\"copy' ORDER BY table_name")),
              (QStringList{QStringLiteral("private_parameter_keep"), QStringLiteral("settings")}));
    // The copy has to bring the rows along, not just the table definitions.
    EXPECT_EQ(session.column(QStringLiteral("SELECT k FROM \"strip\"\"copy\".settings ORDER BY k")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // The database is shared by the suite, so both schemas are removed again.
    session.exec(QStringLiteral("DROP SCHEMA \"strip\"\"copy\" CASCADE; DROP SCHEMA setup CASCADE;"));
}

TEST_F(PostgresUpgradeIT, DatabaseCreatedUnderItsExactName)
{
    // Without quoting, PostgreSQL would fold the capital letter to lower case and end the name at
    // the double quote, so only a correctly quoted identifier creates this exact database.
    const QString name = QStringLiteral("Quillon_") + testsupport::randomHex(4) + QStringLiteral("\"; DROP");
    auto creator = service(1, "core-a", QString(), name);
    // Starts with the opposite of the expected answer, so the call has to write it.
    bool alreadyExists = true;
    ASSERT_TRUE(creator->createTarnixDbName(false, alreadyExists));
    EXPECT_FALSE(alreadyExists);
    ClusterSession maintenance(QStringLiteral("postgres"));
    QSqlQuery query(maintenance.database());
    // Binding the name compares it as a value, with its case and its quote, independent of any
    // quoting of identifiers.
    query.prepare(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = ?"));
    query.addBindValue(name);
    ASSERT_TRUE(query.exec() && query.next());
    EXPECT_EQ(query.value(0).toInt(), 1);
    query.finish();

    // The same call now meets the existing database: it succeeds and reports it. With true as the
    // first argument it succeeds too, but alreadyExists comes back false.
    ASSERT_TRUE(creator->createTarnixDbName(false, alreadyExists));
    EXPECT_TRUE(alreadyExists);
    ASSERT_TRUE(creator->createTarnixDbName(true, alreadyExists));
    EXPECT_FALSE(alreadyExists);
    // replace() works in place, hence the copy of the constant name. Each quote is doubled, so a
    // name ending in "; DROP is written with ""; DROP and stays one identifier. The suite's
    // tear-down drops only its own database, so this one has to be dropped here.
    const QString quoted = QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\""));
    maintenance.exec(QStringLiteral("DROP DATABASE \"%1\"").arg(quoted));
}
