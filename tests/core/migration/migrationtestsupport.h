#pragma once

#include "core/config/coreconfigloader.h"
#include "core/migration/migrationthread.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/dataencrypter.h"
#include "support/privatemounts.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tesk::core {

// Shortens the bounds of the migration thread's watch loops.
class MigrationThreadTestAccess
{
public:
    static void setBounds(MigrationThread& thread, int pollMs, qint64 graceMs, qint64 timeoutUnitMs)
    {
        thread.pollIntervalMs = pollMs;
        thread.endMarkerGraceMs = graceMs;
        thread.upgradeTimeoutUnitMs = timeoutUnitMs;
    }
    static QString backupFolder(const MigrationThread& thread) { return thread.backupFolder; }
};

} // namespace tesk::core

namespace migrationtest {

// A fixture tool of the migration tests.
inline QString fixture(const char* name)
{
    return QStringLiteral(MIGRATION_FIXTURE_DIR "/") + QString::fromLatin1(name);
}

// Sets an environment variable of the test process for one scope.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::optional<QByteArray>& value)
        : m_name(name)
        , m_previous(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt)
    {
        set(value);
    }
    ~ScopedEnvironment() { set(m_previous); }

private:
    void set(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

    const char* m_name;
    std::optional<QByteArray> m_previous;
};

// An installation in a temporary folder: the log directory (which is also
// the credential folder the tools run in, so that fixture tools find the
// progress file in their working folder), the data directory and an
// INSTALL_ROOT folder with usr/sbin.
class Installation
{
public:
    Installation()
    {
        EXPECT_TRUE(m_dir.isValid());
        const QDir root(m_dir.path());
        for (const char* folder : {"log", "data", "install/usr/sbin", "quarantine", "sanitized", "dlp"})
            EXPECT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        logDir = QFileInfo(root.filePath(QStringLiteral("log"))).canonicalFilePath();
        dataDir = QFileInfo(root.filePath(QStringLiteral("data"))).canonicalFilePath();
        installRoot = QFileInfo(root.filePath(QStringLiteral("install"))).canonicalFilePath();
        writeFile(logDir + QStringLiteral("/core.log"), QByteArray());
        writeIni(QByteArray());
    }

    QString path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }
    QString configPath() const { return path(QStringLiteral("quillon.conf")); }

    // `extra` ends the [internal] group.
    void writeIni(const QByteArray& extra)
    {
        const QByteArray content = "[global]\nrestaddress=127.0.0.1\nrestport=8008\ninstance_name=migration-it\n"
                                   "quarantinepath="
            + QFile::encodeName(path(QStringLiteral("quarantine"))) + "\nsanitizepath="
            + QFile::encodeName(path(QStringLiteral("sanitized"))) + "\ndlppath="
            + QFile::encodeName(path(QStringLiteral("dlp"))) + "\n[logger]\nlogfile="
            + QFile::encodeName(logDir + QStringLiteral("/core.log")) + "\nloglevel=info\n[internal]\ndb_credential_path="
            + QFile::encodeName(logDir) + "\ndata_directory=" + QFile::encodeName(dataDir) + "\nlibrary_path="
            + QFile::encodeName(path(QStringLiteral("lib"))) + "\nnginxlibrarypath=/opt/quillon-nginx/lib\n" + extra;
        writeFile(configPath(), content);
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(configPath());
    }

    static void writeFile(const QString& filePath, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(filePath).absolutePath());
        QFile file(filePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << filePath.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    static QByteArray readFile(const QString& filePath)
    {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Makes `tool` of INSTALL_ROOT's usr/sbin a link to target.
    void linkTool(const QString& tool, const QString& target) const
    {
        const QString link = installRoot + QStringLiteral("/usr/sbin/") + tool;
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(target, link)) << link.toStdString();
    }

    // Our migration tool as the thread finds it. The tool reads only
    // /etc/quillon/quillon.conf: it runs in a private mount namespace where
    // the installation's folder stands in for it. Root only.
    void linkMigrateToolInNamespace()
    {
        const QDir root(path(QStringLiteral("ns")));
        for (const char* folder : {"scratch", "etc", "initd", "units"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        ASSERT_TRUE(QFile::copy(configPath(), root.filePath(QStringLiteral("etc/quillon.conf"))));
        writeFile(root.filePath(QStringLiteral("private-folders.sh")), testsupport::PRIVATE_SYSTEM_FOLDERS_SCRIPT.toUtf8());
        const QString wrapper = root.filePath(QStringLiteral("migrate-in-namespace"));
        writeFile(wrapper, QStringLiteral("#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private "
                                          "/bin/sh -e %1 %2 %3 %4 %5 %6\n")
                               .arg(root.filePath(QStringLiteral("private-folders.sh")),
                                    root.filePath(QStringLiteral("scratch")), root.filePath(QStringLiteral("etc")),
                                    root.filePath(QStringLiteral("initd")), root.filePath(QStringLiteral("units")),
                                    QStringLiteral(QUILLON_MIGRATE_TOOL))
                               .toUtf8());
        ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        linkTool(QStringLiteral("quillon-migrate-db"), wrapper);
    }

    // The credential of the test cluster's database dbName, written where
    // the core and our tools read it.
    tesk::core::DB_CREDENTIAL writeClusterCredential(const QString& dbName) const
    {
        tesk::core::DB_CREDENTIAL credential;
        credential.host = qEnvironmentVariable("QUILLON_TEST_PGHOST");
        credential.port = qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT");
        credential.user = qEnvironmentVariable("QUILLON_TEST_PGUSER");
        credential.password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD");
        credential.type = QStringLiteral("remote");
        credential.dbname = dbName;
        credential.instance_name = QStringLiteral("migration-it");
        credential.deployment_id = QStringLiteral("migration-it");
        tesk::rest::DataEncrypter encrypter;
        encrypter.init(loader->dbKeyFilePath());
        writeFile(loader->dbDataFilepath(), encrypter.encrypt(tesk::mapToJson(credential.toMap())));
        return credential;
    }

    QString progressFile() const
    {
        return QDir(logDir).absoluteFilePath(tesk::core::MigrationThread::MIG_PERCENT_FILE_NAME);
    }

    QString logDir;
    QString dataDir;
    QString installRoot;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;

private:
    QTemporaryDir m_dir;
};

} // namespace migrationtest
