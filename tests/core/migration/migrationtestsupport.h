#pragma once

#include "core/config/coreconfigloader.h"
#include "core/migration/migrationthread.h"

#include "common/foundation/config/configloader.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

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
