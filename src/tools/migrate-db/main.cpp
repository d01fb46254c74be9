// quillon-migrate-db: the migration tool the core's migration thread runs,
// without arguments, on the first start on PostgreSQL. It reports in the
// progress file of the log directory named by /etc/quillon/quillon.conf. The
// layout of the old SQLite databases is unknown to this build, so it migrates
// none: without old database files the migration is complete; with one it
// names it on standard error, leaves the percentage below 100 (the core then
// keeps the files and tries again at its next start) and exits 1.

#include "core/config/coreconfigloader.h"
#include "core/migration/migrationthread.h"
#include "core/migration/olddatabases.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <iostream>
#include <memory>

namespace {

struct Progress
{
    int percentage = 0;
    QString dbName;
    QString stage;
    qint64 startTime = 0;
    qint64 endTime = 0;
};

// The core reads the file while the tool runs: whole or absent.
bool writeProgress(const QString& logFolder, const Progress& progress)
{
    const QVariantMap map{
        {QStringLiteral("percentage"), progress.percentage}, {QStringLiteral("db_name"), progress.dbName},
        {QStringLiteral("stage"), progress.stage},           {QStringLiteral("total_records"), 0},
        {QStringLiteral("migrated_records"), 0},             {QStringLiteral("remaining_time"), 0},
        {QStringLiteral("start_time"), progress.startTime},  {QStringLiteral("end_time"), progress.endTime},
    };
    const QString path = QDir(logFolder).absoluteFilePath(tesk::core::MigrationThread::MIG_PERCENT_FILE_NAME);
    QString error;
    if (tesk::writeFileAtomically(path, tesk::mapToJson(map).toUtf8(),
                                  tesk::core::MigrationThread::MIG_PERCENT_FILE_PERMISSIONS, &error))
        return true;
    std::cerr << error.toStdString() << std::endl;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QCoreApplication::arguments().size() != 1) {
        std::cerr << "Usage: quillon-migrate-db" << std::endl;
        return 1;
    }
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    QString logFolder;
    try {
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(tesk::core::DEFAULT_CORE_CONFIGPATH);
        logFolder = loader->logDirectory();
    } catch (const tesk::Exception& e) {
        std::cerr << "Could not read configuration file \"" << tesk::core::DEFAULT_CORE_CONFIGPATH.toStdString()
                  << "\": " << e.message().toStdString() << std::endl;
        return 1;
    }
    if (logFolder.isEmpty()) {
        std::cerr << "Cannot use log file \"" << loader->fileLogPath().toStdString()
                  << "\": its folder does not exist" << std::endl;
        return 1;
    }

    Progress progress;
    progress.stage = QStringLiteral("migrating");
    progress.startTime = QDateTime::currentMSecsSinceEpoch();
    if (!writeProgress(logFolder, progress))
        return 1;

    QStringList present;
    const QMap<QString, QString> files = tesk::core::oldDatabaseFiles(loader.get());
    for (const QString& path : files)
        if (QFileInfo::exists(path))
            present.append(path);

    progress.endTime = QDateTime::currentMSecsSinceEpoch();
    if (!present.isEmpty()) {
        for (const QString& path : std::as_const(present))
            std::cerr << "Cannot migrate " << path.toStdString() << ": unknown database layout" << std::endl;
        progress.dbName = present.first();
        progress.stage = QStringLiteral("failed");
        writeProgress(logFolder, progress);
        return 1;
    }
    std::cout << "No old database to migrate" << std::endl;
    progress.percentage = 100;
    progress.stage = QStringLiteral("done");
    return writeProgress(logFolder, progress) ? 0 : 1;
}
