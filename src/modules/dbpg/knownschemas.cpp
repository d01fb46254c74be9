/*
 * Maps the name of a known schema to the table that holds its version, through a map that is built
 * once, on first use, and only read after that.
 */
#include "knownschemas.h"

#include <QtCore/QHash>

namespace tesk::dbpg {

namespace {

const QHash<QString, QString>& versionTables()
{
    static const QHash<QString, QString> tables = [] {
        QHash<QString, QString> map;
        for (const char* schema :
             {"audit", "av", "cached_scan", "cloud", "config", "db", "dlp", "engine", "privileges",
              "quarantine", "register", "sanitized", "scan", "setup", "webhook", "yara"})
            map.insert(QString::fromLatin1(schema), QString::fromLatin1(schema) + QStringLiteral(".schema_version"));
        // The upgrade check reads the warehouse version under this older name.
        map.insert(QStringLiteral("warehouse"), QStringLiteral("warehouse.control_schema_version"));
        return map;
    }();
    return tables;
}

} // namespace

QString KnownSchemas::versionTable(const QString& schema)
{
    // The comparison is exact, so "scan" gives "scan.schema_version" while "Scan" gives the empty
    // string.
    return versionTables().value(schema);
}

} // namespace tesk::dbpg
