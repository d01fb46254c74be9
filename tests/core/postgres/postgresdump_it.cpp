/*
 * Runs the service's dump, backup, restore and report operations with the real PostgreSQL tools on
 * a test cluster, then checks the files, the error texts and that no schema copy or connection is
 * left behind. The suite fills one database with marker rows, and service() builds a service that
 * points at it without going through the start-up. Tests share this database, so they create their
 * own tables in the schema rt and put back what they change elsewhere. The tools run under another
 * account, which is why the tests need root and open the output folder to that account.
 */
#include "core/postgres/postgresservice.h"

#include "postgresservertestsupport.h"
#include "postgrestestsupport.h"

#include "common/foundation/config/configtestsupport.h"
#include "schemaconfig/schemadb.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include "support/qtprinters.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace tesk::core {

// The tool paths and server kind that the start-up would set.
class PostgresDumpTestAccess
{
public:
    static void setTools(PostgresService& service, const QString& postgresDir, const QString& psql,
                         const QString& pgDump)
    {
        service.postgresDir = QDir(postgresDir);
        service.psqlPath = psql;
        service.pgDumpPath = pgDump;
    }
    // ServerInfo shows the two kinds in use: 2 is reported as remote and 1 as local. The data path
    // matters for the local kind, whose log folder lies below it.
    static void setServer(PostgresService& service, int dbType, const QString& pgDataPath)
    {
        service.dbType = dbType;
        service.pgDataPath = pgDataPath;
    }
};

} // namespace tesk::core

using tesk::core::CoreConfigLoader;
using tesk::core::DB_CREDENTIAL;
using tesk::core::PostgresDumpTestAccess;
using testsupport::ClusterSession;
using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;

namespace {

// Besides holding the tools, this folder is the working directory they are expected to start in,
// and its lib folder goes into their library path.
const QString PROGRAM_DIR = QStringLiteral("/usr/lib/quillon/postgres");


// A file that cannot be read gives a text of its own, which shows up in failure messages. A check
// that something is absent would pass on it, so pair such a check with one that finds something.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The permission bits of the file, -1 when it is missing.
int fileMode(const QString& path)
{
    struct stat status;
    // The mask removes the file type: a regular file with st_mode 0100600 gives 0600. No real mode
    // equals -1.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Text that ends in a line break yields an empty last element: "a\n" becomes "a" and "". The
// expected lists and counts below include it.
QStringList lines(const QString& path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
}

// Lists plain files only, sorted by name, so expected lists must be in that order too; subfolders
// do not appear.
QStringList fileNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

} // namespace

// The database belongs to the suite and is created once, while the output folder, ini files and
// loader are new for each test, because gtest builds a new fixture object every time.
class PostgresDumpIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Leaves database empty; SetUp() then fails with a clear message and TearDownTestSuite()
        // has nothing to drop.
        if (qgetenv("QUILLON_TEST_PGHOST").isEmpty())
            return;
        // The random part keeps runs on the same cluster from meeting each other's database.
        database = QStringLiteral("quillon_dump_") + testsupport::randomHex(6);
        ClusterSession maintenance(QStringLiteral("postgres"));
        maintenance.exec(QStringLiteral("CREATE DATABASE %1").arg(database));
        ClusterSession session(database);
        // The schemas a dump names, with per-instance tables of instances 3 and 4.
        session.exec(QStringLiteral(
            "CREATE SCHEMA register;"
            "CREATE TABLE register.instance (instance_id smallint PRIMARY KEY, instance_name text);"
            "INSERT INTO register.instance VALUES (3, 'node-c'), (4, 'node-d');"
            "CREATE SCHEMA engine; CREATE TABLE engine.jobs_1 (id int); CREATE TABLE engine.jobs_3 (id int);"
            "INSERT INTO engine.jobs_3 VALUES (33);"
            "CREATE SCHEMA audit; CREATE TABLE audit.log_1 (id int); CREATE TABLE audit.log_3 (id int);"
            "CREATE TABLE audit.log_4 (id int); INSERT INTO audit.log_3 VALUES (303); INSERT INTO audit.log_4 VALUES (404);"
            "CREATE SCHEMA warehouse; CREATE TABLE warehouse.items (id int); CREATE TABLE warehouse.stock (id int);"
            "INSERT INTO warehouse.items VALUES (7);"
            "CREATE SCHEMA setup;"
            "CREATE TABLE setup.shared_config (name text); INSERT INTO setup.shared_config VALUES ('shared-row');"
            "CREATE TABLE setup.params_3 (name text); INSERT INTO setup.params_3 VALUES ('param-three');"
            "CREATE TABLE setup.params_4 (name text); INSERT INTO setup.params_4 VALUES ('param-four');"
            "CREATE TABLE setup.shared_user (name text); INSERT INTO setup.shared_user VALUES ('secret-user');"
            "CREATE TABLE setup.schema_version (version int); CREATE TABLE setup.private_parameter (v text);"
            "CREATE TABLE setup.shared_secret (name text, secret text);"
            "INSERT INTO setup.shared_secret VALUES ('setup_info_key', 'secret-key-row');"
            "CREATE SCHEMA rt;"));
    }

    static void TearDownTestSuite()
    {
        if (database.isEmpty())
            return;
        // PostgreSQL does not drop the database a session is connected to, so this goes through
        // another one.
        ClusterSession maintenance(QStringLiteral("postgres"));
        // FORCE ends sessions that are still open, so a connection left by a failed test does not
        // block the removal.
        maintenance.exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(database));
    }

    void SetUp() override
    {
        // Taken before a skip or a failed check can leave this method, because gtest runs
        // TearDown() even then and compares with this list.
        connectionsBefore = testsupport::sortedConnectionNames();
        // Changing to another account takes root rights. Missing rights skip the test, whereas a
        // missing cluster or account fails it.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the tools run as the account veltrix: run the tests as root";
        ASSERT_FALSE(qgetenv("QUILLON_TEST_PGHOST").isEmpty()) << "no test cluster: run the tests through scripts/test";
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(tesk::core::PostgresProcess::lookupAccount(QStringLiteral("veltrix"), &uid, &gid))
            << "the account veltrix is missing: run scripts/setup";
        ASSERT_TRUE(QFileInfo(PROGRAM_DIR + QStringLiteral("/bin/pg_dump")).isExecutable());
        ASSERT_TRUE(output.isValid());
        // The service account writes backups here.
        ASSERT_EQ(::chmod(QFile::encodeName(output.path()).constData(), 0711), 0);
    }

    // Every operation removes the database connections it registers.
    void TearDown() override { EXPECT_EQ(testsupport::sortedConnectionNames(), connectionsBefore); }

    // Builds a service for the given dbmode, with the credentials taken from the environment
    // instead of a data file. The instance name is what the shared modes look up in
    // register.instance.
    std::unique_ptr<PostgresService> service(int mode, const QString& instanceName = QStringLiteral("node-c"))
    {
        // The service gets a raw pointer to this loader, which the fixture owns. Another call
        // replaces the loader, so do not go on using a service made earlier.
        loader = tesk::config::ConfigLoader::create<CoreConfigLoader>(files.writeNew(
            "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode) + "\n"));
        auto created = std::make_unique<PostgresService>(loader.get(), false, false);
        DB_CREDENTIAL& credential = PostgresServiceTestAccess::credential(*created);
        credential.host = qEnvironmentVariable("QUILLON_TEST_PGHOST");
        credential.port = qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT");
        credential.user = qEnvironmentVariable("QUILLON_TEST_PGUSER");
        credential.password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD");
        credential.dbname = database;
        credential.instance_name = instanceName;
        // The database name is held in two places. A test that moves the service to another
        // database has to change both, as the module test does.
        PostgresServiceTestAccess::dbName(*created) = database;
        PostgresDumpTestAccess::setTools(*created, PROGRAM_DIR, PROGRAM_DIR + QStringLiteral("/bin/psql"),
                                         PROGRAM_DIR + QStringLiteral("/bin/pg_dump"));
        PostgresDumpTestAccess::setServer(*created, 2, QString());
        return created;
    }

    // Returns the matching schema names, so an empty list means that the schema is gone. Its own
    // session sees what has been committed, not the state inside an operation.
    QStringList schemaExists(const QString& schema)
    {
        ClusterSession session(database);
        return session.column(
            QStringLiteral("SELECT nspname FROM pg_namespace WHERE nspname = '%1'").arg(schema));
    }

    QString outputPath(const QString& name) const { return output.filePath(name); }

    // Empty as long as no test database has been created.
    static QString database;
    testsupport::IniFiles files;
    std::unique_ptr<CoreConfigLoader> loader;
    QTemporaryDir output;
    QStringList connectionsBefore;
};

QString PostgresDumpIT::database;

// Mode 1 writes the tables of all instances, one file per schema. The schema setup is dumped under
// the name config_copy, from a copy that lacks the user and key rows and is dropped at the end.
TEST_F(PostgresDumpIT, StandaloneDumpWritesOneFilePerSchemaWithTheSanitisedConfiguration)
{
    auto dumper = service(1);
    // Starts at 500 and must end higher, since the time is to be added to what the caller passed
    // in.
    qint64 elapsed = 500;
    QString error;
    ASSERT_TRUE(dumper->dumpDB(QDir(output.path()), elapsed, error)) << error.toStdString();

    // register, rt and setup get no file under their own names; what may leave setup appears as
    // config_copy and shared_config.
    EXPECT_EQ(fileNames(output.path()),
              (QStringList{"audit.copy", "config_copy.copy", "engine.copy", "shared_config.copy", "warehouse.copy"}));
    for (const QString& name : fileNames(output.path()))
        EXPECT_EQ(fileMode(outputPath(name)), 0600)
            << name.toStdString();
    EXPECT_GT(elapsed, 500);

    const QByteArray config = readFile(outputPath(QStringLiteral("config_copy.copy")));
    EXPECT_TRUE(config.contains("INSERT INTO config_copy.params_3 VALUES ('param-three');")) << config.constData();
    EXPECT_FALSE(config.contains("shared-row")) << "shared_config has its own file";
    EXPECT_FALSE(config.contains("secret-user"));
    EXPECT_FALSE(config.contains("secret-key-row")) << "a key never travels with the data it protects";
    EXPECT_TRUE(readFile(outputPath(QStringLiteral("shared_config.copy")))
                    .contains("INSERT INTO config_copy.shared_config VALUES ('shared-row');"));
    const QByteArray audit = readFile(outputPath(QStringLiteral("audit.copy")));
    // Rows of both instances are expected here, in contrast to the shared modes, which pick one.
    EXPECT_TRUE(audit.contains("INSERT INTO audit.log_3 VALUES (303);"));
    EXPECT_TRUE(audit.contains("INSERT INTO audit.log_4 VALUES (404);"));
    EXPECT_FALSE(audit.contains("CREATE TABLE")) << "data only";
    EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());
}

TEST_F(PostgresDumpIT, SharedModesDumpOnlyThisInstancesTables)
{
    // These tables carry no instance number and are therefore expected in every row.
    const QStringList shared{"warehouse.items.copy", "warehouse.stock.copy"};
    struct Case
    {
        const char* name;
        int mode;
        QString instance;
        QStringList files;
    };
    // Instance 4 has no engine table and so no engine file. An unknown name falls back to 1, for
    // which no params table exists. The last name would select node-d if it were pasted into the
    // SQL text; as a plain value it matches nothing and falls back as well.
    const Case cases[] = {
        {"mode 4, instance 3", 4, QStringLiteral("node-c"),
         QStringList{"audit.log_3.copy", "config_copy.params_3.copy", "config_copy.shared_config.copy",
                     "engine.jobs_3.copy"}
             + shared},
        {"mode 2, instance 4", 2, QStringLiteral("node-d"),
         QStringList{"audit.log_4.copy", "config_copy.params_4.copy", "config_copy.shared_config.copy"} + shared},
        {"unknown instance counts as 1", 4, QStringLiteral("nobody"),
         QStringList{"audit.log_1.copy", "config_copy.shared_config.copy", "engine.jobs_1.copy"} + shared},
        {"quoted name is only a name", 4, QStringLiteral("x' OR instance_name = 'node-d"),
         QStringList{"audit.log_1.copy", "config_copy.shared_config.copy", "engine.jobs_1.copy"} + shared},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        auto dumper = service(testCase.mode, testCase.instance);
        qint64 elapsed = 0;
        QString error;
        ASSERT_TRUE(dumper->dumpDB(QDir(folder.path()), elapsed, error)) << error.toStdString();
        QStringList expected = testCase.files;
        // The warehouse names were appended at the end, while fileNames() returns a sorted list.
        expected.sort();
        EXPECT_EQ(fileNames(folder.path()), expected);
        for (const QString& name : fileNames(folder.path()))
            EXPECT_FALSE(readFile(folder.filePath(name)).contains("secret-key-row")) << name.toStdString();
        EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());
        if (testCase.mode == 4 && testCase.instance == QLatin1String("node-c")) {
            // Looks inside one file as well: a correct file name alone would not show whose rows
            // it holds.
            EXPECT_TRUE(readFile(folder.filePath(QStringLiteral("audit.log_3.copy"))).contains("(303)"));
            EXPECT_FALSE(readFile(folder.filePath(QStringLiteral("audit.log_3.copy"))).contains("(404)"));
        }
    }
}

// The tables the dump names exist once the database module set the database up.
TEST_F(PostgresDumpIT, AStandaloneDumpOfAModuleDatabaseHoldsTheStoredConfiguration)
{
    const QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("quillon_dump_module"), QStringLiteral("node-m"));
    const QString document = QStringLiteral("{\"config\":{\"policy.rule.rule\":{\"items\":[]}},\"schema-version\":3}");
    tesk::Extension::ExtensionManager* manager = testsupport::startDbpgModule(setup);
    {
        // The block ends the life of schemaDb before the module it was initialised with is
        // stopped.
        tesk::schemaconfig::SchemaDB schemaDb;
        schemaDb.init(manager);
        bool ok = false;
        schemaDb.updateNewConfiguration(document, &ok, false);
        EXPECT_TRUE(ok);
    }
    testsupport::stopDbpgModule(manager);

    auto dumper = service(1, QStringLiteral("node-m"));
    const QString moduleDatabase = setup.value(QStringLiteral("dbname")).toString();
    // service() has pointed both names at the suite's database; they are moved to the one the
    // module set up.
    PostgresServiceTestAccess::credential(*dumper).dbname = moduleDatabase;
    PostgresServiceTestAccess::dbName(*dumper) = moduleDatabase;
    qint64 elapsed = 0;
    QString error;
    ASSERT_TRUE(dumper->dumpDB(QDir(output.path()), elapsed, error)) << error.toStdString();
    const QByteArray sharedConfig = readFile(outputPath(QStringLiteral("shared_config.copy")));
    // The document contains double quotes but no single ones, so it stands unchanged inside the
    // SQL literal. The expected text ends right after it and leaves any later columns open.
    EXPECT_TRUE(sharedConfig.contains(QStringLiteral("INSERT INTO config_copy.shared_config VALUES (1, '%1'")
                                          .arg(document)
                                          .toUtf8()))
        << sharedConfig.constData();
}

// Modes 0 and 3 count as success although no file is written, and the elapsed time stays at 0.
TEST_F(PostgresDumpIT, OtherModesWriteNothingAndDropTheCopy)
{
    for (const int mode : {0, 3}) {
        SCOPED_TRACE(mode);
        QTemporaryDir folder;
        auto dumper = service(mode);
        qint64 elapsed = 0;
        QString error;
        EXPECT_TRUE(dumper->dumpDB(QDir(folder.path()), elapsed, error)) << error.toStdString();
        EXPECT_TRUE(fileNames(folder.path()).isEmpty());
        EXPECT_EQ(elapsed, 0);
        EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());
    }
}

// audit comes first, and its output file is created before the tool starts, so it remains after
// the failure. That no second file exists shows that the dump stopped there; the schema copy must
// be dropped on this path too.
TEST_F(PostgresDumpIT, FailingDumpStopsAndDropsTheCopy)
{
    struct Case
    {
        const char* name;
        QString pgDump;
        QString errorPart;
        QStringList files;
    };
    // A tool that cannot start, one that fails without a word and one that explains itself lead to
    // different errors: the start failure, the exit code, or the tool's own text. ls serves for
    // the last because it rejects the options meant for pg_dump.
    const Case cases[] = {
        {"tool missing", PROGRAM_DIR + QStringLiteral("/bin/no_such_pg_dump"), QStringLiteral("Could not start"),
         {"audit.copy"}},
        {"tool fails silently", QStringLiteral("/bin/false"), QStringLiteral("failed with exit code 1"),
         {"audit.copy"}},
        {"tool reports an error", QStringLiteral("/bin/ls"), QStringLiteral("unrecognized option"), {"audit.copy"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        auto dumper = service(1);
        PostgresDumpTestAccess::setTools(*dumper, PROGRAM_DIR, QString(), testCase.pgDump);
        qint64 elapsed = 0;
        QString error;
        EXPECT_FALSE(dumper->dumpDB(QDir(folder.path()), elapsed, error));
        EXPECT_TRUE(error.contains(testCase.errorPart)) << error.toStdString();
        EXPECT_EQ(fileNames(folder.path()), testCase.files);
        EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());
    }
}

TEST_F(PostgresDumpIT, DumpSetupFailures)
{
    QString error;
    qint64 elapsed = 0;
    const QString missing = outputPath(QStringLiteral("missing"));
    // The folder is not created on demand, so the error names the first file that was to be
    // written.
    EXPECT_FALSE(service(1)->dumpDB(QDir(missing), elapsed, error));
    EXPECT_EQ(error, QStringLiteral("Could not create output file: %1/audit.copy").arg(missing));
    EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());

    {
        // Without the instance register nothing is dumped and the error is left as it was.
        ClusterSession session(database);
        // Renaming makes the lookup of mode 4 fail but keeps the rows. The name is put back before
        // the expectations, because the other tests share this table.
        session.exec(QStringLiteral("ALTER TABLE register.instance RENAME TO instance_gone"));
        error = QStringLiteral("before");
        EXPECT_FALSE(service(4)->dumpDB(QDir(output.path()), elapsed, error));
        session.exec(QStringLiteral("ALTER TABLE register.instance_gone RENAME TO instance"));
        EXPECT_EQ(error, QStringLiteral("before"));
        EXPECT_TRUE(schemaExists(QStringLiteral("config_copy")).isEmpty());
    }

    auto unreachable = service(1);
    // Nothing is expected to listen on a port that was just found free, so the connection fails.
    PostgresServiceTestAccess::credential(*unreachable).port = testsupport::freeLoopbackPort();
    error.clear();
    EXPECT_FALSE(unreachable->dumpDB(QDir(output.path()), elapsed, error));
    EXPECT_EQ(error, QStringLiteral("Could not connect to postgres server"));
    // Covers the attempt without the register too, which used the same folder.
    EXPECT_TRUE(fileNames(output.path()).isEmpty());
}

TEST_F(PostgresDumpIT, BackupAndRestoreRoundTrip)
{
    ClusterSession session(database);
    // Drops leftovers first, so the test does not depend on what an earlier one left in rt. The
    // doubled quote puts an apostrophe into the data, which has to survive both directions.
    session.exec(QStringLiteral("DROP TABLE IF EXISTS rt.items, rt.tags;"
                                "CREATE TABLE rt.items (id int PRIMARY KEY, name text);"
                                "INSERT INTO rt.items VALUES (1, 'one'), (2, 'it''s two');"
                                "CREATE TABLE rt.tags (tag text); INSERT INTO rt.tags VALUES ('red');"));
    auto tools = service(1);
    const QString backup = outputPath(QStringLiteral("backup.sql"));
    QString error;
    ASSERT_TRUE(tools->backupTables({QStringLiteral("rt.items"), QStringLiteral("rt.tags")}, backup, error))
        << error.toStdString();
    const QFileInfo info(backup);
    EXPECT_EQ(fileMode(backup), 0600);
    // The tool runs as this account, and the backup belongs to it rather than to root.
    EXPECT_EQ(info.owner(), QStringLiteral("veltrix"));
    const QByteArray sql = readFile(backup);
    EXPECT_TRUE(sql.contains("CREATE TABLE rt.items")) << sql.constData();
    EXPECT_FALSE(sql.contains("OWNER TO"));
    // pg_dump puts keys and indexes into the post-data section. The backup leaves that out, so a
    // restored table has its columns and rows but no primary key.
    EXPECT_FALSE(sql.contains("PRIMARY KEY")) << "no post-data section";

    // The backup creates the tables itself, so they must be gone before it is restored.
    session.exec(QStringLiteral("DROP TABLE rt.items, rt.tags"));
    ASSERT_TRUE(tools->restoreSQL(backup, error)) << error.toStdString();
    EXPECT_EQ(session.column(QStringLiteral("SELECT id || ':' || name FROM rt.items ORDER BY id")),
              (QStringList{"1:one", "2:it's two"}));
    EXPECT_EQ(session.column(QStringLiteral("SELECT tag FROM rt.tags")), QStringList{"red"});
}

// The second of three statements fails. Without one transaction around the script the row 100
// would stay, and without stopping at the error the row 200 could follow; the table must remain
// empty.
TEST_F(PostgresDumpIT, FailedRestoreChangesNothing)
{
    ClusterSession session(database);
    session.exec(QStringLiteral("DROP TABLE IF EXISTS rt.flags; CREATE TABLE rt.flags (id int);"));
    const QString script = outputPath(QStringLiteral("broken.sql"));
    {
        // The inner block closes the file, so its text is written out before the service reads it.
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("INSERT INTO rt.flags VALUES (100);\nINSERT INTO rt.no_such_table VALUES (1);\n"
                   "INSERT INTO rt.flags VALUES (200);\n");
    }
    // Readable by root alone: psql gets it on its standard input.
    ASSERT_TRUE(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QString error;
    EXPECT_FALSE(service(1)->restoreSQL(script, error));
    EXPECT_TRUE(error.contains(QStringLiteral("no_such_table"))) << error.toStdString();
    EXPECT_TRUE(session.column(QStringLiteral("SELECT id FROM rt.flags")).isEmpty());
}

TEST_F(PostgresDumpIT, BackupAndRestoreFileErrors)
{
    auto tools = service(1);
    QString error;
    const QString missingFile = outputPath(QStringLiteral("nothing.sql"));
    EXPECT_FALSE(tools->restoreSQL(missingFile, error));
    EXPECT_EQ(error, QStringLiteral("Could not open file: %1").arg(missingFile));

    const QString unwritable = outputPath(QStringLiteral("no/such/folder/backup.sql"));
    // Cleared so that the message checked next can only come from the following call.
    error.clear();
    EXPECT_FALSE(tools->backupTables({QStringLiteral("rt.items")}, unwritable, error));
    EXPECT_EQ(error, QStringLiteral("Could not create output file: %1").arg(unwritable));

    error.clear();
    // Here the file can be created and pg_dump itself finds nothing to dump, so the error carries
    // the tool's wording.
    EXPECT_FALSE(tools->backupTables({QStringLiteral("rt.no_such_table")}, outputPath(QStringLiteral("b.sql")), error));
    EXPECT_TRUE(error.contains(QStringLiteral("no matching tables"))) << error.toStdString();
}

TEST_F(PostgresDumpIT, SizeReports)
{
    ClusterSession session(database);
    // 60000 rows with 64 characters each are about 3.8 MB of text, enough to put rt.big at the top
    // of the reports. The upper bound of a partition is exclusive, so the values 0 to 9 go to
    // parted_a and 10 to 19 to parted_b. ANALYZE supplies the row estimates.
    session.exec(QStringLiteral(
        "DROP TABLE IF EXISTS rt.big, rt.parted;"
        "CREATE TABLE rt.big AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) AS payload"
        " FROM generate_series(1, 60000) g;"
        "CREATE TABLE rt.parted (id int) PARTITION BY RANGE (id);"
        "CREATE TABLE rt.parted_a PARTITION OF rt.parted FOR VALUES FROM (0) TO (10);"
        "CREATE TABLE rt.parted_b PARTITION OF rt.parted FOR VALUES FROM (10) TO (20);"
        "INSERT INTO rt.parted SELECT generate_series(0, 19); ANALYZE rt.parted;"));
    QString error;
    ASSERT_TRUE(service(1)->getSizeOfObjects(QDir(output.path()), error)) << error.toStdString();

    const QStringList all = lines(outputPath(QStringLiteral("info_all_tables.csv")));
    ASSERT_GT(all.size(), 2);
    EXPECT_EQ(all[0], QStringLiteral("table_schema,table_name,row_estimate,total,index,toast,table"));
    EXPECT_TRUE(all[1].startsWith(QLatin1String("rt,big,"))) << all[1].toStdString();
    // The comma after the name matters: without it the search would match parted_a and parted_b as
    // well.
    EXPECT_EQ(all.filter(QStringLiteral("rt,parted,")).size(), 1);
    EXPECT_TRUE(all.filter(QStringLiteral("rt,parted_a,")).isEmpty()) << "partitions count towards their parent";

    const QStringList relations = lines(outputPath(QStringLiteral("biggest_relations.csv")));
    // value() returns an empty string when the line is missing, so a report that is too short
    // fails the check instead of ending the test program.
    EXPECT_EQ(relations.value(0), QStringLiteral("relation,size"));
    EXPECT_TRUE(relations.value(1).startsWith(QLatin1String("rt.big,"))) << relations.value(1).toStdString();
    EXPECT_TRUE(relations.filter(QStringLiteral("pg_catalog.")).isEmpty());

    const QStringList tables = lines(outputPath(QStringLiteral("biggest_tables.csv")));
    EXPECT_EQ(tables.value(0), QStringLiteral("relation,total_size"));
    EXPECT_TRUE(tables.value(1).startsWith(QLatin1String("rt.big,"))) << tables.value(1).toStdString();
    EXPECT_TRUE(tables.filter(QStringLiteral("pg_toast")).isEmpty());
    // PostgreSQL names the index of a primary key with this ending by default, as for
    // register.instance. An index belongs in the list of relations, not in the list of tables.
    EXPECT_TRUE(tables.filter(QStringLiteral("_pkey,")).isEmpty());
}

TEST_F(PostgresDumpIT, SizeReportFailures)
{
    struct Case
    {
        const char* name;
        QString psql;
        // 0 keeps the port of the test cluster.
        int port;
    };
    const Case cases[] = {
        {"psql missing", PROGRAM_DIR + QStringLiteral("/bin/no_such_psql"), 0},
        {"server unreachable", PROGRAM_DIR + QStringLiteral("/bin/psql"), testsupport::freeLoopbackPort()},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto reporter = service(1);
        PostgresDumpTestAccess::setTools(*reporter, PROGRAM_DIR, testCase.psql, QString());
        if (testCase.port != 0)
            PostgresServiceTestAccess::credential(*reporter).port = testCase.port;
        QString error;
        // In the first row psql cannot be started, in the second it runs but finds no server; both
        // must end in a failure with some error text.
        EXPECT_FALSE(reporter->getSizeOfObjects(QDir(output.path()), error));
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST_F(PostgresDumpIT, ServerInfo)
{
    const QRegularExpression sizeLine(QStringLiteral("^database size: \\d+ (bytes|kB|MB)$"));
    {
        QString error;
        ASSERT_TRUE(service(1)->getPgInfo(QDir(output.path()), error)) << error.toStdString();
        const QStringList info = lines(outputPath(QStringLiteral("pg_db.info")));
        // Three lines of information plus the empty element after the last line break.
        ASSERT_EQ(info.size(), 4);
        EXPECT_EQ(info[0], QStringLiteral("database type: remote"));
        EXPECT_EQ(info[1], QStringLiteral("database name: %1").arg(database));
        EXPECT_TRUE(sizeLine.match(info[2]).hasMatch()) << info[2].toStdString();
        EXPECT_EQ(info[3], QString());
        // A remote server's logs are out of reach, so the information file stands alone.
        EXPECT_EQ(fileNames(output.path()), QStringList{"pg_db.info"});
    }

    // A local server's logs lie in its (relative) log folder under the data folder.
    QTemporaryDir dataDir;
    const QDir data(dataDir.path());
    // Creates a folder whose name ends like a log file. Together with notes.txt it checks that
    // just plain files with the right ending are copied: server.log is the one expected.
    ASSERT_TRUE(data.mkpath(QStringLiteral("log/folder.log")));
    for (const char* name : {"log/server.log", "log/notes.txt"}) {
        QFile file(data.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("line\n");
    }
    QTemporaryDir localOut;
    auto local = service(1);
    // Only the reported kind and the data path change; the connection still goes to the test
    // cluster.
    PostgresDumpTestAccess::setServer(*local, 1, dataDir.path());
    QString error;
    ASSERT_TRUE(local->getPgInfo(QDir(localOut.path()), error)) << error.toStdString();
    EXPECT_EQ(fileNames(localOut.path()), (QStringList{"pg_db.info", "server.log"}));
    EXPECT_TRUE(readFile(localOut.filePath(QStringLiteral("pg_db.info"))).startsWith("database type: local\n"));

    auto unreachable = service(1);
    PostgresServiceTestAccess::credential(*unreachable).port = testsupport::freeLoopbackPort();
    QTemporaryDir failedOut;
    error.clear();
    EXPECT_FALSE(unreachable->getPgInfo(QDir(failedOut.path()), error));
    EXPECT_EQ(error, QStringLiteral("Cannot connect to Postgres server: %1").arg(database));
    // The connection is needed before anything is written, so a failure leaves no half-filled
    // file.
    EXPECT_TRUE(fileNames(failedOut.path()).isEmpty());
}

// Compares the full command line, environment and account of the tools, so a changed, added or
// reordered option shows up here.
TEST_F(PostgresDumpIT, ToolCommandLines)
{
    // Stand-ins that print their folder, account, environment and arguments
    // to standard output (toOut) or to the error output (toErr).
    const QString script = QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"cwd=$(pwd)\" \"user=$(id -un)\" "
                                          "\"ld=$LD_LIBRARY_PATH\" \"pw=$PGPASSWORD\" \"$@\" %1\n");
    const QString toOut = outputPath(QStringLiteral("tool-out.sh"));
    const QString toErr = outputPath(QStringLiteral("tool-err.sh"));
    // The second script sends its values to the error output and then copies its standard input
    // there, which makes visible what a tool is fed.
    for (const auto& [path, tail] : {std::pair{toOut, QString()}, std::pair{toErr, QStringLiteral(">&2; cat >&2")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script.arg(tail).toUtf8());
        // Closed first, because Linux refuses to execute a file that is still open for writing.
        file.close();
        // A shell script must be readable as well as executable for the account that runs it.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    }
    auto tools = service(1);
    const DB_CREDENTIAL credential = tools->getCredential();
    // No empty element in the library path: it would stand for the working directory.
    const QString inherited = qEnvironmentVariable("LD_LIBRARY_PATH");
    const QString lib = PROGRAM_DIR + QStringLiteral("/lib");
    // With "/a" inherited, the library path becomes "/a:" followed by the lib folder. The password
    // is expected in the environment and not among the arguments, which other users could see in
    // the process list.
    const QStringList prefix{QStringLiteral("cwd=") + PROGRAM_DIR, QStringLiteral("user=veltrix"),
                             QStringLiteral("ld=") + (inherited.isEmpty() ? lib : inherited + u':' + lib),
                             QStringLiteral("pw=") + credential.password,
                             QStringLiteral("--username=") + credential.user,
                             QStringLiteral("--host=") + credential.host,
                             QStringLiteral("--port=%1").arg(credential.port)};
    const QString dbArgument = QStringLiteral("--dbname=") + database;

    QTemporaryDir folder;
    PostgresDumpTestAccess::setTools(*tools, PROGRAM_DIR, toErr, toOut);
    qint64 elapsed = 0;
    QString error;
    ASSERT_TRUE(tools->dumpDB(QDir(folder.path()), elapsed, error)) << error.toStdString();
    const QStringList common = prefix + QStringList{"--data-only", "--inserts"};
    // shared_config is excluded from the config_copy file and selected by itself for its own, so
    // its rows appear once.
    const std::pair<const char*, QStringList> dumps[] = {
        {"audit.copy", {"--schema=audit"}},
        {"config_copy.copy", {"--schema=config_copy", "--exclude-table=config_copy.shared_config"}},
        {"engine.copy", {"--schema=engine"}},
        {"shared_config.copy", {"--table=config_copy.shared_config"}},
        {"warehouse.copy", {"--schema=warehouse"}},
    };
    for (const auto& [name, selection] : dumps)
        EXPECT_EQ(lines(folder.filePath(QString::fromLatin1(name))), (common + selection + QStringList{dbArgument, ""}))
            << name;

    // A tool that writes to its error output fails the operation with that output.
    PostgresDumpTestAccess::setTools(*tools, PROGRAM_DIR, toErr, toErr);
    const QString backup = outputPath(QStringLiteral("args.sql"));
    error.clear();
    // The names are not in alphabetical order, and the arguments must keep the order given by the
    // caller.
    EXPECT_FALSE(tools->backupTables({QStringLiteral("b.second"), QStringLiteral("a.first")}, backup, error));
    EXPECT_EQ(error.split(QLatin1Char('\n')),
              (prefix
                   + QStringList{QStringLiteral("--file=") + backup, "--section=pre-data", "--section=data",
                                 "--no-owner", "-x", "--table=b.second", "--table=a.first", dbArgument, ""}));

    // Its single statement comes back in the error text below, which shows that the file reached
    // psql through standard input.
    const QString sqlFile = outputPath(QStringLiteral("input.sql"));
    {
        QFile file(sqlFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SELECT 1;\n");
    }
    error.clear();
    EXPECT_FALSE(tools->restoreSQL(sqlFile, error));
    // psql gets the database before its own options, pg_dump after them. Reading from "-" as a
    // file matters, because psql applies --single-transaction to scripts given by --file or
    // commands given by --command, not to bare standard input.
    EXPECT_EQ(error.split(QLatin1Char('\n')),
              (prefix
                   + QStringList{QStringLiteral("--dbname=") + database, "--single-transaction",
                                 "--set=ON_ERROR_STOP=1", "--file=-", "SELECT 1;", ""}));
}
