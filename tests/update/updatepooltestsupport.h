#pragma once

#include "update/package.h"
#include "update/updatepool.h"
#include "update/updatepoolprivate.h"
#include "update/updatewatcher.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QVariantMap>

#include "common/extension/extensionmanager.h"

#include "support/pgcluster.h"

namespace tesk::update {

class UpdatePoolPrivateTestAccess
{
public:
    // The next folder names of createPackage end in these suffixes.
    static void presetSuffixes(UpdatePoolPrivate& store, const QList<QString>& suffixes)
    {
        store.presetSuffixes = suffixes;
    }

    // Folder texts are joined to the store's folder unchecked, as a
    // regression would, for a test that shows what its sandbox contains.
    static void skipFolderNameCheck(UpdatePoolPrivate& store) { store.folderNamesChecked = false; }

    static void setUpdated(UpdatePoolPrivate& store) { store.setUpdated(); }
};

class UpdatePoolTestAccess
{
public:
    // A record read through the pool's one way to its thread, with the
    // thread the read ran on.
    static std::pair<Package, QThread*> engineRecord(UpdatePool& pool, const QString& engineId)
    {
        return pool.onPoolThread(std::pair<Package, QThread*>(), [&] {
            return std::pair(pool.engineStore->getPackage(engineId, PackageState::production, QString()),
                             QThread::currentThread());
        });
    }

    // A package record and folder as the downloader's selection makes them,
    // on the pool thread.
    static QString createPackage(UpdatePool& pool, ContentType type, const QString& engineId, const QString& version)
    {
        return pool.onPoolThread(QString(), [&] {
            return type == ContentType::Engine
                       ? pool.engineStore->createPackage(pool.enginesDir, engineId, version, false)
                       : pool.databaseStore->createPackage(pool.databasesDir, engineId, version, false);
        });
    }

    static void shortenUploadWait(UpdatePool& pool, qint64 limitMs) { pool.uploadWaitLimitMs = limitMs; }

    // Rows a test wrote into the tables stand for the engine store's own
    // writes: the engine lists the pool keeps are read again.
    static void engineRowsWritten(UpdatePool& pool) { UpdatePoolPrivateTestAccess::setUpdated(*pool.engineStore); }
};

class UpdateWatcherTestAccess
{
public:
    static void shortenTimers(UpdateWatcher& watcher, int checkMs, int recheckMs)
    {
        watcher.m_checkTimer.setInterval(checkMs);
        watcher.m_recheckTimer.setInterval(recheckMs);
    }
    // The local time the disabled windows are tested against from now on.
    static void setClock(UpdateWatcher& watcher, const QDateTime& localTime)
    {
        watcher.m_clock = [localTime] { return localTime; };
    }
    static int runningChecks(const UpdateWatcher& watcher) { return watcher.m_runningChecks.load(); }
    static bool timersActive(const UpdateWatcher& watcher)
    {
        return watcher.m_checkTimer.isActive() || watcher.m_recheckTimer.isActive();
    }
};

} // namespace tesk::update

namespace updatetest {

// A record's fields in one line, "|" between them, in the record's order.
inline QString recordLine(const tesk::update::Package& p)
{
    return QStringList{p.engineId,
                       p.name,
                       p.type,
                       p.version,
                       p.archivePath,
                       p.descriptorPath,
                       QString::number(int(p.state)),
                       QString::number(p.downloadTime),
                       p.folder,
                       p.generated ? QStringLiteral("true") : QStringLiteral("false")}
        .join(u'|');
}

// The entries of a folder, sorted.
inline QStringList folderEntries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

inline QFile::Permissions permissionsOf(const QString& path)
{
    return QFileInfo(path).permissions()
           & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
              | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

inline constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// A package record of a fixture: store type, engine id, version, folder,
// state, download time, then archive name, engine name and type, and the
// generated flag.
struct Row
{
    int store;
    const char* engineId;
    const char* version;
    const char* folder;
    tesk::update::PackageState state;
    qint64 time;
    const char* archive = "";
    const char* name = "";
    const char* type = "";
    bool generated = false;
};

// Writes the records of the instance in one statement (each statement is a
// session of its own).
template <typename Rows>
void insertRows(const QVariantMap& setup, int instanceId, const Rows& rows)
{
    QStringList values;
    for (const Row& row : rows) {
        values.append(QStringLiteral("(%1, %2, '%3', '%4', '%5', '%6', '%7', '%8', '%9', %10, %11, %12)")
                          .arg(QString::number(instanceId), QString::number(row.store),
                               QString::fromLatin1(row.folder), QString::fromLatin1(row.engineId),
                               tesk::update::engineIdToConfigId(QString::fromLatin1(row.engineId)),
                               QString::fromLatin1(row.version), QString::fromLatin1(row.name),
                               QString::fromLatin1(row.type), QString::fromLatin1(row.archive))
                          .arg(int(row.state))
                          .arg(row.time)
                          .arg(row.generated ? QStringLiteral("true") : QStringLiteral("false")));
    }
    testsupport::runSql(setup, QStringLiteral("INSERT INTO engine.package (instance_id, package_type, folder, engine_id, "
                                              "config_id, version, name, type, archive, state, download_time, "
                                              "generated) VALUES ")
                                   + values.join(QStringLiteral(", ")));
}

// Empties both stores' records, pins and configuration records.
inline void clearStores(const QVariantMap& setup)
{
    testsupport::runSql(setup, QStringLiteral("DELETE FROM engine.package; DELETE FROM engine.pin; "
                                              "DELETE FROM engine.configuration"));
}

// The instance id the database module was started with.
inline int instanceIdOf(tesk::Extension::ExtensionManager* manager)
{
    return manager->config(QStringLiteral("dbpg")).toMap().value(QStringLiteral("instance_id")).toInt();
}

// Starts the pool thread and returns once its start-up is over: a call
// waits until the loop serves it.
inline void startPool(tesk::update::UpdatePool& pool)
{
    pool.start();
    pool.getLatestEnginePackageFolderById(QStringLiteral("none_1_linux"));
}

} // namespace updatetest
