#include "core/postgres/postgresservice.h"

#include "postgresservertestsupport.h"
#include "postgrestestsupport.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"

#include "support/qtprinters.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;
using testsupport::countMessage;
using testsupport::hasMessage;
using testsupport::LogCapture;

namespace {

const QRegularExpression deploymentIdPattern(QStringLiteral("^[0-9a-f]{12}$"));
const QRegularExpression privatePasswordPattern(QStringLiteral("^[0-9a-f]{32}$"));

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes and inode: a file rewritten with the same content is still rewritten.
struct FileState
{
    QByteArray content;
    ino_t inode = 0;
    bool operator==(const FileState& other) const { return content == other.content && inode == other.inode; }
};

FileState fileState(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileState();
    return {fileText(path), info.st_ino};
}

bool startedThroughTheServiceManager(const QList<QString>& lines)
{
    return hasMessage(lines, QStringLiteral("service quillon-pg start"))
        || hasMessage(lines, QStringLiteral("systemctl start quillon-pg"));
}

} // namespace

class PostgresInitIT : public testsupport::PostgresServerTest
{
};

// What the set-up writes into the service folders stays inside the test
// process (tests/support/testmain.cpp): the machine, seen through the root of
// the process that started the tests, never gets it.
TEST_F(PostgresInitIT, ServiceFilesWrittenByATestNeverReachTheMachine)
{
    for (const QString& service : {tesk::core::postgres::PG_INIT_D_PATH, tesk::core::postgres::PG_SERVICE_PATH}) {
        SCOPED_TRACE(service.toStdString());
        const QString folder = QFileInfo(service).path();
        if (!QFileInfo(folder).isDir())
            continue;
        const QString probe = folder + QStringLiteral("/quillon-test-probe-%1").arg(QCoreApplication::applicationPid());
        {
            QFile file(probe);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << file.errorString().toStdString();
        }
        const QString machine = QStringLiteral("/proc/%1/root").arg(::getppid()) + probe;
        EXPECT_TRUE(QFileInfo::exists(probe));
        EXPECT_FALSE(QFileInfo::exists(machine));
        QFile::remove(probe);
        QFile::remove(machine);
    }
}

TEST_F(PostgresInitIT, LocalServerIsCreatedStartedReusedAndStopped)
{
    writeRecord(localRecord());
    QString deploymentId;
    {
        LogCapture capture;
        auto first = newService(true);
        ASSERT_TRUE(first->init(true, true, false));
        QList<QString> lines = capture.sync();
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Creating postgres database cluster successful")));
        EXPECT_TRUE(startedThroughTheServiceManager(lines));
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Starting postgres service successful")));

        // The cluster belongs to the service account and carries the template's configuration.
        EXPECT_TRUE(QFileInfo::exists(pgData() + QStringLiteral("/PG_VERSION")));
        EXPECT_EQ(QFileInfo(pgData()).owner(), QStringLiteral("veltrix"));
        const QList<QByteArray> config = fileText(pgData() + QStringLiteral("/postgresql.conf")).split('\n');
        ASSERT_EQ(config.size(), 13);
        EXPECT_EQ(config.value(0), QByteArray("max_connections = 100"));
        EXPECT_EQ(config.value(5), "log_directory = '" + QFile::encodeName(pgData()) + "/log'");
        EXPECT_EQ(config.value(11), "include_dir = '" + QFile::encodeName(postgresDir()) + "'");
        EXPECT_EQ(config.value(12), "port = " + QByteArray::number(port));
        EXPECT_EQ(serverStatus(), 0);
        EXPECT_TRUE(first->checkingConnection(QStringLiteral("postgres")));
        // Passwords never cross the wire in the clear.
        const QList<QByteArray> hbaRules = fileText(pgData() + QStringLiteral("/pg_hba.conf")).split('\n');
        int scramRules = 0;
        for (const QByteArray& rule : hbaRules) {
            if (rule.trimmed().isEmpty() || rule.trimmed().startsWith('#'))
                continue;
            EXPECT_TRUE(rule.trimmed().endsWith("scram-sha-256")) << rule.toStdString();
            ++scramRules;
        }
        EXPECT_GT(scramRules, 0);

        // A first start names the database after the generated installation identifier.
        const QVariantMap stored = storedRecord();
        deploymentId = stored.value(QStringLiteral("deployment_id")).toString();
        EXPECT_TRUE(deploymentIdPattern.match(deploymentId).hasMatch()) << deploymentId.toStdString();
        EXPECT_EQ(stored.value(QStringLiteral("instance_name")).toString(), deploymentId);
        EXPECT_EQ(stored.value(QStringLiteral("dbname")).toString(), QStringLiteral("corvane_core_") + deploymentId);
        const QString privatePassword = stored.value(QStringLiteral("private_password")).toString();
        EXPECT_TRUE(privatePasswordPattern.match(privatePassword).hasMatch());
        EXPECT_EQ(stored.value(QStringLiteral("pg_data_path")).toString(), pgData());
        EXPECT_EQ(stored.value(QStringLiteral("password")).toString(), password);
        EXPECT_TRUE(
            first->searchStringInFile(tesk::core::postgres::PG_INIT_D_PATH, QStringLiteral("PGDATA=") + pgData()));
        const QFileDevice::Permissions ownerGroupOther(0x7077);
        EXPECT_EQ(QFile::permissions(tesk::core::postgres::PG_INIT_D_PATH) & ownerGroupOther,
                  QFileDevice::Permissions(0x7055));

        const QVariantMap dbpgConfig = first->getDbpgConfig();
        EXPECT_EQ(dbpgConfig.size(), 20);
        EXPECT_EQ(dbpgConfig.value(QStringLiteral("mode")), QVariant(1));
        EXPECT_EQ(dbpgConfig.value(QStringLiteral("privileges_version")), QVariant(1));
        EXPECT_EQ(dbpgConfig.value(QStringLiteral("private_user")).toString(),
                  QStringLiteral("usr_") + tesk::hashString(deploymentId, QCryptographicHash::Sha1));
        EXPECT_EQ(dbpgConfig.value(QStringLiteral("db_connection")), QVariant(10));
        EXPECT_EQ(dbpgConfig.value(QStringLiteral("dbname")).toString(),
                  QStringLiteral("corvane_core_") + deploymentId);

        // Another instance finds the server running and leaves it so.
        {
            auto second = newService(false);
            ASSERT_TRUE(second->init(true, true, false));
            lines = capture.sync();
            EXPECT_TRUE(hasMessage(lines, QStringLiteral("Postgres server is already started")));
            // The first start's creation only: the second keeps the cluster.
            EXPECT_EQ(
                countMessage(lines, QStringLiteral("Creating postgres database cluster for the first time...")), 1);
            // The service files written by the first start are current.
            EXPECT_EQ(countMessage(lines, QStringLiteral("Replacing /etc/init.d/quillon-pg")), 1);
            EXPECT_FALSE(PostgresServiceTestAccess::startedByService(*second));
            EXPECT_EQ(storedRecord().value(QStringLiteral("deployment_id")).toString(), deploymentId);
            EXPECT_EQ(storedRecord().value(QStringLiteral("dbname")).toString(),
                      QStringLiteral("corvane_core_") + deploymentId);
        }
        EXPECT_EQ(serverStatus(), 0);

        // The database module sets up with the service's map on this server.
        {
            tesk::Extension::ExtensionManager manager(QList<QString>{QStringLiteral("dbpg")},
                                                      QStringLiteral(QUILLON_MODULE_DIR));
            ASSERT_NO_THROW(manager.init({{QStringLiteral("dbpg"), dbpgConfig}}));
            EXPECT_GT(manager.config(QStringLiteral("dbpg")).toMap().value(QStringLiteral("instance_id")).toInt(), 0);
            manager.deinit();
        }
        EXPECT_TRUE(first->checkingConnection(QStringLiteral("corvane_core_") + deploymentId));

        // The module registered the instance under the identifier, which the
        // upgrade check falls back to in mode 1; fresh schemas need nothing,
        // an older scan schema of this instance needs an upgrade.
        capture.sync();
        first->checkForUpgrade();
        lines = capture.sync();
        EXPECT_FALSE(first->isNeedDbUpgrade);
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("DBMode is standalone, checking for deploymentId")));
        EXPECT_FALSE(hasMessage(lines, QStringLiteral("deploymentId doesnt exist")));
        QString connectionName;
        {
            QSqlDatabase db;
            ASSERT_TRUE(
                first->createConnection(db, QStringLiteral("corvane_core_") + deploymentId, connectionName, true));
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral("INSERT INTO scan.schema_version (instance_id, version) "
                                                  "SELECT instance_id, 1 FROM register.instance")))
                << query.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(connectionName);
        first->checkForUpgrade();
        EXPECT_TRUE(first->isNeedDbUpgrade);
    }
    // The owner stopped its server when it went.
    EXPECT_EQ(serverStatus(), 3);
}

TEST_F(PostgresInitIT, SharedModeLeavesTheServerRunningUnlessAsked)
{
    writeIni(4, QByteArray());
    writeRecord(localRecord());
    // A folder holding only hidden entries counts as empty and is replaced.
    ASSERT_TRUE(QDir().mkpath(pgData()));
    QFile hidden(pgData() + QStringLiteral("/.keep"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    {
        auto service = newService(true);
        ASSERT_TRUE(service->init(true, true, false));
        const QString instanceName = storedRecord().value(QStringLiteral("instance_name")).toString();
        EXPECT_TRUE(deploymentIdPattern.match(instanceName).hasMatch());
        // The shared database has no instance suffix; the INI file is seeded with the instance name.
        EXPECT_EQ(storedRecord().value(QStringLiteral("dbname")).toString(), QStringLiteral("corvane_core"));
        EXPECT_EQ(loader->getInstanceName(), instanceName);
        EXPECT_EQ(service->getDbpgConfig().value(QStringLiteral("mode")), QVariant(4));
        EXPECT_TRUE(QFileInfo::exists(pgData() + QStringLiteral("/PG_VERSION")));
        EXPECT_FALSE(QFileInfo::exists(pgData() + QStringLiteral("/.keep")));
        EXPECT_EQ(QFileInfo(pgData()).owner(), QStringLiteral("veltrix"));
    }
    EXPECT_EQ(serverStatus(), 0);
    {
        auto service = newService(true);
        service->stopServerOnDestroy = true;
        ASSERT_TRUE(service->init(false, true, false));
    }
    EXPECT_EQ(serverStatus(), 3);
}

TEST_F(PostgresInitIT, FailedInitdbFailsInit)
{
    QVariantMap record = localRecord();
    // initdb refuses role names that begin with "pg_".
    record.insert(QStringLiteral("user"), QStringLiteral("pg_refused"));
    writeRecord(record);
    LogCapture capture;
    {
        auto service = newService(true);
        EXPECT_FALSE(service->init(true, true, false));
    }
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(hasMessage(lines, QStringLiteral("Creating postgres database cluster failed")));
    EXPECT_FALSE(hasMessage(lines, QStringLiteral("Starting quillon postgresql service...")));
    EXPECT_NE(serverStatus(), 0);
    // The password file went with its folder.
    EXPECT_EQ(QDir(root + QStringLiteral("/credentials")).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(PostgresInitIT, StopKillsTheServerOfThisDataFolderThatOutlivedIt)
{
    writeRecord(localRecord());
    auto service = newService(false);
    ASSERT_TRUE(service->init(true, true, false));
    ASSERT_EQ(serverStatus(), 0);
    const QByteArray pid = fileText(pgData() + QStringLiteral("/postmaster.pid")).split('\n').value(0);

    // A service manager that cannot stop it leaves the postmaster behind.
    PostgresServiceTestAccess::serviceCommand(*service) = QStringLiteral("quillon-no-such-manager");
    LogCapture capture;
    service->stopPgService();
    const QString killed =
        QStringLiteral("Forcibly kill postgres service process. PID: %1.").arg(QString::fromLatin1(pid));
    EXPECT_TRUE(hasMessage(capture.sync(), killed));
    for (int wait = 0; wait < 50 && QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)); ++wait)
        QThread::msleep(100);
    EXPECT_FALSE(service->checkingConnection(QStringLiteral("postgres")));
    EXPECT_EQ(serverStatus(), 3);
}

TEST_F(PostgresInitIT, NamesUsersAndIdentifiersOfAStart)
{
    // Remote records: nothing is created or started, the names are what counts.
    struct Case
    {
        const char* name;
        int mode;
        QByteArray iniInstance;
        QVariantMap record;
        QString dbName;
        QString instanceName;
        QString privateUser;
        QString message;
    };
    const QVariantMap remote = {
        {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), port},
        {QStringLiteral("user"), QStringLiteral("quillon")},
        {QStringLiteral("password"), password},
        {QStringLiteral("type"), QStringLiteral("remote")},
    };
    const auto with = [&remote](const QVariantMap& extra) {
        QVariantMap record = remote;
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            record.insert(it.key(), it.value());
        return record;
    };
    const QString usrAbc123 =
        QStringLiteral("usr_") + tesk::hashString(QStringLiteral("abc123"), QCryptographicHash::Sha1);
    // The guard puts back what the machine had.
    QFile::remove(tesk::core::postgres::PG_INIT_D_PATH);
    QFile::remove(tesk::core::postgres::PG_SERVICE_PATH);
    const Case cases[] = {
        {"first start in mode 1", 1, QByteArray(), with({{QStringLiteral("instance_name"), QStringLiteral("abc123")}}),
         QStringLiteral("corvane_core_abc123"), QStringLiteral("abc123"), usrAbc123,
         QStringLiteral("Generating database name for the first time")},
        {"stored name kept", 1, QByteArray(),
         with({{QStringLiteral("instance_name"), QStringLiteral("abc123")},
               {QStringLiteral("dbname"), QStringLiteral("corvane_core_old")},
               {QStringLiteral("private_username"), QStringLiteral("a b/\u00fc~")},
               {QStringLiteral("private_password"), QStringLiteral("kept")}}),
         QStringLiteral("corvane_core_old"), QStringLiteral("abc123"), QStringLiteral("a%20b%2F%C3%BC~"),
         QStringLiteral("Database name")},
        {"mode 4 seeds the INI instance name", 4, QByteArray(),
         with({{QStringLiteral("instance_name"), QStringLiteral("abc123")}}), QStringLiteral("corvane_core"),
         QStringLiteral("abc123"), usrAbc123, QStringLiteral("Generating database name for the first time")},
        {"mode 2 takes the INI instance name", 2, QByteArray("ini-name"),
         with({{QStringLiteral("instance_name"), QStringLiteral("abc123")}}), QStringLiteral("corvane_core"),
         QStringLiteral("ini-name"),
         QStringLiteral("usr_") + tesk::hashString(QStringLiteral("ini-name"), QCryptographicHash::Sha1),
         QStringLiteral("Generating database name for the first time")},
        {"type 2 is remote", 1, QByteArray(),
         with({{QStringLiteral("instance_name"), QStringLiteral("abc123")},
               {QStringLiteral("type"), QStringLiteral("2")}}),
         QStringLiteral("corvane_core_abc123"), QStringLiteral("abc123"), usrAbc123,
         QStringLiteral("Generating database name for the first time")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.mode, c.iniInstance);
        writeRecord(c.record);
        LogCapture capture;
        auto service = newService(true);
        ASSERT_TRUE(service->init(true, true, false));
        const QList<QString> lines = capture.sync();
        EXPECT_TRUE(hasMessage(lines, c.message));
        const QVariantMap stored = storedRecord();
        EXPECT_EQ(stored.value(QStringLiteral("dbname")).toString(), c.dbName);
        EXPECT_EQ(service->getDbpgConfig().value(QStringLiteral("instance_name")).toString(), c.instanceName);
        EXPECT_EQ(service->getDbpgConfig().value(QStringLiteral("private_user")).toString(), c.privateUser);
        EXPECT_TRUE(deploymentIdPattern.match(stored.value(QStringLiteral("deployment_id")).toString()).hasMatch());
        EXPECT_FALSE(stored.value(QStringLiteral("private_password")).toString().isEmpty());
        if (c.mode == 4) {
            EXPECT_EQ(loader->getInstanceName(), c.instanceName);
        }
        // A remote server gets no local cluster and no service files; the
        // upgrade check finds no database.
        EXPECT_FALSE(QFileInfo::exists(pgData()));
        EXPECT_FALSE(QFileInfo::exists(tesk::core::postgres::PG_INIT_D_PATH));
        EXPECT_FALSE(QFileInfo::exists(tesk::core::postgres::PG_SERVICE_PATH));
        EXPECT_TRUE(hasMessage(lines, QStringLiteral("Can't create connection")));
        EXPECT_FALSE(service->isNeedDbUpgrade);
        EXPECT_EQ(service->upgradeV2Status, false);
    }
}

TEST_F(PostgresInitIT, StoredUpgradeMarkSkipsTheCheck)
{
    QVariantMap record = localRecord();
    record.insert(QStringLiteral("type"), QStringLiteral("remote"));
    record.insert(QStringLiteral("is_need_db_upgrade"), true);
    record.insert(QStringLiteral("upgrade_v2_status"), false);
    writeRecord(record);
    LogCapture capture;
    auto service = newService(false);
    ASSERT_TRUE(service->init(true, true, false));
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(service->isNeedDbUpgrade);
    EXPECT_TRUE(service->upgradeV2Status);
    EXPECT_FALSE(hasMessage(lines, QStringLiteral("Checking for database upgrade")));
    EXPECT_TRUE(hasMessage(lines, QStringLiteral("Upgrade database status: 1")));
}

TEST_F(PostgresInitIT, TotalConnectionsBelowOneThrows)
{
    writeIni(1, QByteArray(), 0);
    writeRecord(localRecord());
    auto service = newService(false);
    try {
        service->init(true, true, false);
        ADD_FAILURE() << "no exception";
    } catch (const tesk::InvalidValueException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid total database connections value: 0"));
        EXPECT_EQ(e.getExceptionCode(), 0);
    }
    EXPECT_FALSE(QFileInfo::exists(pgData()));
}

// A private password without a private user name is kept too: a new one at
// every start would lock the instance out of its own database.
TEST_F(PostgresInitIT, IdentifierAndPrivatePasswordAreGeneratedOnceAndKept)
{
    QVariantMap record = localRecord();
    record.insert(QStringLiteral("type"), QStringLiteral("remote"));
    record.insert(QStringLiteral("dbname"), QStringLiteral("corvane_core_x"));
    record.insert(QStringLiteral("instance_name"), QStringLiteral("x"));
    writeRecord(record);
    {
        LogCapture capture;
        auto service = newService(false);
        ASSERT_TRUE(service->init(true, true, false));
        EXPECT_TRUE(hasMessage(capture.sync(), QStringLiteral("Generating private password for the first time")));
    }
    const QVariantMap first = storedRecord();
    EXPECT_TRUE(deploymentIdPattern.match(first.value(QStringLiteral("deployment_id")).toString()).hasMatch());
    EXPECT_TRUE(privatePasswordPattern.match(first.value(QStringLiteral("private_password")).toString()).hasMatch());
    EXPECT_EQ(first.value(QStringLiteral("instance_name")).toString(), QStringLiteral("x"));
    const FileState before = fileState(loader->dbDataFilepath());

    LogCapture capture;
    auto again = newService(false);
    ASSERT_TRUE(again->init(true, true, false));
    EXPECT_FALSE(hasMessage(capture.sync(), QStringLiteral("Generating private password for the first time")));
    EXPECT_EQ(again->getCredential().private_password, first.value(QStringLiteral("private_password")).toString());
    EXPECT_TRUE(fileState(loader->dbDataFilepath()) == before) << "the data file was rewritten";
}

// A stored file that does not load is never replaced by the default record:
// its settings would be lost for good and a local cluster set up instead.
TEST_F(PostgresInitIT, DataFileThatDoesNotLoadIsKeptAndFailsInit)
{
    QVariantMap remote = localRecord();
    remote.insert(QStringLiteral("type"), QStringLiteral("remote"));
    const QString other = root + QStringLiteral("/other.cat");
    const auto underOtherKey = [&other](const QVariantMap& map) {
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(other);
        return encrypter.encrypt(tesk::mapToJson(map));
    };
    QVariantMap invalid = remote;
    invalid.insert(QStringLiteral("type"), QStringLiteral("Local"));
    struct Case
    {
        const char* name;
        bool shared;
        QByteArray content; // empty: written under the installation's key
        QVariantMap record;
        QString reason;
    };
    const QString undecryptable = QStringLiteral("does not decrypt to a JSON object with the current key file");
    const Case cases[] = {
        {"key file of another machine", false, underOtherKey(remote), {}, undecryptable},
        {"damaged file", false, QByteArray("\x01\x02garbage\xff"), {}, undecryptable},
        {"invalid record", false, QByteArray(), invalid, QStringLiteral("config file is invalid, type is invalid")},
        {"shared twin of another machine", true, underOtherKey(remote), {}, undecryptable},
    };
    QFile::remove(tesk::core::postgres::PG_INIT_D_PATH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(loader->sharedDbDataFilepath());
        writeRecord(remote);
        const QString target = c.shared ? loader->sharedDbDataFilepath() : loader->dbDataFilepath();
        if (c.content.isEmpty()) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(encrypter().encrypt(tesk::mapToJson(c.record)));
        } else {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.content);
        }
        const FileState dataBefore = fileState(loader->dbDataFilepath());
        const FileState sharedBefore = fileState(loader->sharedDbDataFilepath());
        const FileState keyBefore = fileState(loader->dbKeyFilePath());

        LogCapture capture;
        {
            auto service = newService(true);
            EXPECT_FALSE(service->init(true, true, false));
        }
        const QList<QString> lines = capture.sync();
        const QString message = QStringLiteral("error='Cannot use credentials data file \"%1\"'").arg(target);
        EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& line) {
            return line.contains(message) && line.contains(c.reason);
        })) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(fileState(loader->dbDataFilepath()) == dataBefore);
        EXPECT_TRUE(fileState(loader->sharedDbDataFilepath()) == sharedBefore);
        EXPECT_TRUE(fileState(loader->dbKeyFilePath()) == keyBefore);
        EXPECT_FALSE(QFileInfo::exists(pgData()));
        EXPECT_FALSE(QFileInfo::exists(tesk::core::postgres::PG_INIT_D_PATH));
    }
}

// A first start has no stored record, so no superuser for initdb; a stored
// record without one does not load at all.
TEST_F(PostgresInitIT, FirstStartWithoutUserFailsBeforeCreatingAnything)
{
    QFile::remove(tesk::core::postgres::PG_INIT_D_PATH);
    QFile::remove(tesk::core::postgres::PG_SERVICE_PATH);
    ASSERT_FALSE(QFileInfo::exists(loader->dbDataFilepath()));
    LogCapture capture;
    {
        auto service = newService(true);
        EXPECT_FALSE(service->init(true, true, false));
    }
    EXPECT_TRUE(hasMessage(capture.sync(),
                           QStringLiteral("No database user is configured in %1").arg(loader->dbDataFilepath())));
    EXPECT_FALSE(QFileInfo::exists(pgData()));
    EXPECT_FALSE(QFileInfo::exists(tesk::core::postgres::PG_INIT_D_PATH));
    EXPECT_FALSE(QFileInfo::exists(tesk::core::postgres::PG_SERVICE_PATH));
    EXPECT_FALSE(QFileInfo::exists(loader->dbDataFilepath()));
}
