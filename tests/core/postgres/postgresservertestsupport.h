#pragma once

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresprocess.h"
#include "core/postgres/postgresservice.h"

#include "postgrestestsupport.h"

#include "support/curlclient.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/dataencrypter.h"

#include <QtCore/QCollator>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace testsupport {

// Debian's PostgreSQL programs of the highest version installed; the tests
// link to them the way scripts/setup links the product's library folder.
inline QString debianPostgresHome()
{
    QDir base(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), collator);
    for (auto version = versions.crbegin(); version != versions.crend(); ++version) {
        const QString home = base.filePath(*version);
        if (QFileInfo(home + QStringLiteral("/bin/pg_ctl")).isExecutable())
            return home;
    }
    return QString();
}

// A loopback port nobody listens on at the moment.
inline int freeLoopbackPort()
{
    return freeLoopbackTcpPort();
}

inline QString randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    for (char& byte : data)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

// The registered database connections, sorted: a test compares them before
// and after to see that it removed what it registered.
inline QStringList sortedConnectionNames()
{
    QStringList names = QSqlDatabase::connectionNames();
    names.sort();
    return names;
}

// Runs the statements on a database of the test cluster.
class ClusterSession
{
public:
    explicit ClusterSession(const QString& database)
        : m_name(QStringLiteral("cluster_session_") + randomHex(6))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        db.setHostName(qEnvironmentVariable("QUILLON_TEST_PGHOST"));
        db.setPort(qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT"));
        db.setUserName(qEnvironmentVariable("QUILLON_TEST_PGUSER"));
        db.setPassword(qEnvironmentVariable("QUILLON_TEST_PGPASSWORD"));
        db.setDatabaseName(database);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery(db).exec(QStringLiteral("SET client_min_messages TO warning"));
    }
    ~ClusterSession()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }

    bool exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        const bool ok = query.exec(sql);
        EXPECT_TRUE(ok) << sql.toStdString() << ": " << query.lastError().text().toStdString();
        return ok;
    }

    QStringList column(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        QStringList values;
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
        while (query.next())
            values.append(query.value(0).toString());
        return values;
    }

    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// Runs pg_ctl as the service account in the program folder; its exit code
// (-1 when it did not end in time).
inline int runPgCtl(const QString& postgresDir, const QStringList& arguments, int timeoutMs = 60000)
{
    tesk::core::PostgresProcess pgCtl;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), postgresDir + QStringLiteral("/lib"));
    pgCtl.setProcessEnvironment(environment);
    pgCtl.setWorkingDirectory(postgresDir);
    pgCtl.start(postgresDir + QStringLiteral("/bin/pg_ctl"), arguments);
    if (!pgCtl.waitForFinished(timeoutMs) || pgCtl.exitStatus() != QProcess::NormalExit)
        return -1;
    return pgCtl.exitCode();
}

// Test processes that touch the machine's PostgreSQL service files take turns.
class ServiceFilesLock
{
public:
    ServiceFilesLock()
        : m_fd(::open("/tmp/quillon-pg-service-files.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~ServiceFilesLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ServiceFilesLock(const ServiceFilesLock&) = delete;
    ServiceFilesLock& operator=(const ServiceFilesLock&) = delete;

private:
    int m_fd;
};

// Holds the machine's PostgreSQL service files for one test: what was
// installed before comes back.
class ServiceFilesGuard
{
public:
    ServiceFilesGuard()
    {
        for (const QString& path : {tesk::core::postgres::PG_INIT_D_PATH, tesk::core::postgres::PG_SERVICE_PATH}) {
            Saved saved{path, QFileInfo::exists(path), QByteArray(), QFile::permissions(path)};
            QFile file(path);
            if (saved.existed && file.open(QIODevice::ReadOnly))
                saved.content = file.readAll();
            m_saved.append(saved);
        }
    }

    ~ServiceFilesGuard()
    {
        for (const Saved& saved : m_saved) {
            QFile::remove(saved.path);
            if (!saved.existed)
                continue;
            QFile file(saved.path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(saved.content);
                file.setPermissions(saved.permissions);
            }
        }
    }

    ServiceFilesGuard(const ServiceFilesGuard&) = delete;
    ServiceFilesGuard& operator=(const ServiceFilesGuard&) = delete;

private:
    struct Saved
    {
        QString path;
        bool existed;
        QByteArray content;
        QFileDevice::Permissions permissions;
    };
    ServiceFilesLock m_lock;
    QList<Saved> m_saved;
};

// A whole installation under a temporary folder: the core's INI file, the
// credentials folder, the data directory and a library folder whose
// postgres/{bin,lib} link to Debian's PostgreSQL. Every server started in its
// data folder is stopped when the test ends, also after a failure; the
// service files are held for the test and put back afterwards.
class PostgresServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the managed server runs as the account veltrix: run the tests as root";
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(tesk::core::PostgresProcess::lookupAccount(QStringLiteral("veltrix"), &uid, &gid))
            << "the account veltrix is missing: run scripts/setup";
        const QString home = debianPostgresHome();
        ASSERT_FALSE(home.isEmpty()) << "PostgreSQL is not installed: run scripts/setup";
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        // The service account must reach the data and credential folders.
        ASSERT_TRUE(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                    | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const QDir rootDir(root);
        for (const char* folder : {"lib/postgres", "data", "credentials", "run"})
            ASSERT_TRUE(rootDir.mkpath(QString::fromLatin1(folder)));
        ASSERT_TRUE(QFile::setPermissions(rootDir.filePath(QStringLiteral("credentials")),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        ASSERT_TRUE(QFile::link(home + QStringLiteral("/bin"), postgresDir() + QStringLiteral("/bin")));
        ASSERT_TRUE(QFile::link(home + QStringLiteral("/lib"), postgresDir() + QStringLiteral("/lib")));
        // Held until the test ends: the server binds it only when a test starts it.
        port = reservedPort.port();
        ASSERT_NE(port, 0);
        password = randomHex(12);
        writeIni(1, QByteArray());
        serviceFiles.emplace();
    }

    void TearDown() override
    {
        if (!root.isEmpty() && QFileInfo::exists(pgData() + QStringLiteral("/postmaster.pid")))
            runPgCtl(postgresDir(), {QStringLiteral("stop"), QStringLiteral("-D"), pgData(), QStringLiteral("-m"),
                                     QStringLiteral("immediate"), QStringLiteral("-w")});
        serviceFiles.reset();
    }

    // A new INI file (the settings library caches files by path).
    void writeIni(int mode, const QByteArray& instanceName, int dbConnection = 10)
    {
        QByteArray content = "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode)
            + "\n";
        if (!instanceName.isEmpty())
            content += "instance_name=" + instanceName + "\n";
        content += "[internal]\ndb_credential_path=" + QFile::encodeName(root + QStringLiteral("/credentials"))
            + "\ndata_directory=" + QFile::encodeName(root + QStringLiteral("/data"))
            + "\nlibrary_path=" + QFile::encodeName(root + QStringLiteral("/lib"))
            + "\nruntime_directory=" + QFile::encodeName(root + QStringLiteral("/run"))
            + "\ndb_connection=" + QByteArray::number(dbConnection) + "\n";
        const QString path = QDir(root).filePath(QStringLiteral("quillon-%1.conf").arg(++iniCounter));
        QFile ini(path);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ASSERT_EQ(ini.write(content), content.size());
        ini.close();
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path);
    }

    // A record of a local server on the test's own port.
    QVariantMap localRecord() const
    {
        return {
            {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("port"), port},
            {QStringLiteral("user"), QStringLiteral("quillon")},
            {QStringLiteral("password"), password},
            {QStringLiteral("type"), QStringLiteral("local")},
        };
    }

    tesk::rest::DataEncrypter encrypter() const
    {
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(loader->dbKeyFilePath());
        return encrypter;
    }

    void writeRecord(const QVariantMap& map) const
    {
        QFile file(loader->dbDataFilepath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray cipher = encrypter().encrypt(tesk::mapToJson(map));
        ASSERT_EQ(file.write(cipher), cipher.size());
    }

    QVariantMap storedRecord() const
    {
        QFile file(loader->dbDataFilepath());
        if (!file.open(QIODevice::ReadOnly))
            return QVariantMap();
        return tesk::jsonToMap(encrypter().decrypt(file.readAll()));
    }

    std::unique_ptr<tesk::core::PostgresService> newService(bool ownsServer) const
    {
        return std::make_unique<tesk::core::PostgresService>(loader.get(), true, ownsServer);
    }

    QString postgresDir() const { return root + QStringLiteral("/lib/postgres"); }
    QString pgData() const { return root + QStringLiteral("/data/pg_data"); }
    // pg_ctl status of the data folder: 0 running, 3 stopped.
    int serverStatus() const
    {
        return runPgCtl(postgresDir(), {QStringLiteral("status"), QStringLiteral("-D"), pgData()});
    }

    QTemporaryDir dir;
    QString root;
    ReservedLoopbackPort reservedPort;
    int port = 0;
    QString password;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    int iniCounter = 0;
    std::optional<ServiceFilesGuard> serviceFiles;
};

// Whether a log line of the service carries the message.
inline bool hasMessage(const QList<QString>& lines, const QString& message)
{
    const QString info = QStringLiteral("info='") + message + QLatin1Char('\'');
    const QString error = QStringLiteral("error='") + message + QLatin1Char('\'');
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString& line) { return line.contains(info) || line.contains(error); });
}

inline int countMessage(const QList<QString>& lines, const QString& message)
{
    const QString info = QStringLiteral("info='") + message + QLatin1Char('\'');
    return static_cast<int>(
        std::count_if(lines.cbegin(), lines.cend(), [&](const QString& line) { return line.contains(info); }));
}

} // namespace testsupport
