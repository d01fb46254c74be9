#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

// The database schemas and the version of each that this build's commands
// expect.
namespace tesk::pgdb_version {

extern const QString SCAN_SCHEMA;
extern const QString AUDIT_SCHEMA;
extern const QString CLOUD_SCHEMA;
extern const QString CONFIG_SCHEMA;
extern const QString DLP_SCHEMA;
extern const QString QUARANTINE_SCHEMA;
extern const QString SANITIZED_SCHEMA;
extern const QString ENGINE_SCHEMA;
extern const QString DB_SCHEMA;
extern const QString UPDATEPOOL_SCHEMA;
extern const QString CACHED_SCAN_SCHEMA;
extern const QString REGISTER_SCHEMA;
extern const QString YARA_SCHEMA;
extern const QString PRIVILEGES_SCHEMA;
extern const QString SETUP_SCHEMA;
extern const QString WEBHOOK_SCHEMA;

// Schema name -> expected version.
extern const QMap<QString, int> schemaNameAndVersionNumMap;

} // namespace tesk::pgdb_version
