#include "core/migration/olddatabases.h"

#include "core/config/coreconfigloader.h"

#include <QtCore/QDir>

namespace tesk::core {

QMap<QString, QString> oldDatabaseFiles(const CoreConfigLoader* loader)
{
    // The update databases lived in sub-folders; they arrive flat.
    const QDir updates(loader->updatesPath());
    return {
        {QStringLiteral("auditlog.sqlite"), loader->auditLogPath()},
        {QStringLiteral("cloud.db.sqlite"), loader->cloudDbPath()},
        {QStringLiteral("config.db.sqlite"), loader->configDbPath()},
        {QStringLiteral("databasesdb.sqlite"), updates.absoluteFilePath(QStringLiteral("db/databasesdb.sqlite"))},
        {QStringLiteral("dlp.db.sqlite"), loader->dlpDbPath()},
        {QStringLiteral("enginesdb.sqlite"), updates.absoluteFilePath(QStringLiteral("av/enginesdb.sqlite"))},
        {QStringLiteral("quarantine.db.sqlite"), loader->quarantineDbPath()},
        {QStringLiteral("quillon.db.sqlite"), loader->dbPath()},
        {QStringLiteral("sanitize.db.sqlite"), loader->sanitizedDbPath()},
        {QStringLiteral("statinfo.db.sqlite"), loader->statInfoDbPath()},
    };
}

} // namespace tesk::core
