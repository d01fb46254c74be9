/*
 * Defines the schema names and the map from name to expected version. The map copies the names
 * while static objects are built, in the order of this file, so a name must stand above the map,
 * and static initialisers in other source files must not count on either being ready.
 */
#include "common/extension/pgdbversion.h"

namespace tesk::pgdb_version {

const QString SCAN_SCHEMA = QStringLiteral("scan");
const QString AUDIT_SCHEMA = QStringLiteral("audit");
const QString CLOUD_SCHEMA = QStringLiteral("cloud");
const QString CONFIG_SCHEMA = QStringLiteral("config");
const QString DLP_SCHEMA = QStringLiteral("dlp");
const QString QUARANTINE_SCHEMA = QStringLiteral("quarantine");
const QString SANITIZED_SCHEMA = QStringLiteral("sanitized");
// Constant and text differ here: this one is "av", while the text "engine" belongs to
// UPDATEPOOL_SCHEMA, so look versions up by constant.
const QString ENGINE_SCHEMA = QStringLiteral("av");
const QString DB_SCHEMA = QStringLiteral("db");
const QString UPDATEPOOL_SCHEMA = QStringLiteral("engine");
const QString CACHED_SCAN_SCHEMA = QStringLiteral("cached_scan");
const QString REGISTER_SCHEMA = QStringLiteral("register");
const QString YARA_SCHEMA = QStringLiteral("yara");
const QString PRIVILEGES_SCHEMA = QStringLiteral("privileges");
const QString SETUP_SCHEMA = QStringLiteral("setup");
const QString WEBHOOK_SCHEMA = QStringLiteral("webhook");

const QMap<QString, int> schemaNameAndVersionNumMap = {
    {SCAN_SCHEMA, 39},      {AUDIT_SCHEMA, 3},     {CLOUD_SCHEMA, 3},       {CONFIG_SCHEMA, 68},
    {DLP_SCHEMA, 6},        {QUARANTINE_SCHEMA, 6}, {SANITIZED_SCHEMA, 11}, {ENGINE_SCHEMA, 10},
    {DB_SCHEMA, 10},        {UPDATEPOOL_SCHEMA, 10}, {CACHED_SCAN_SCHEMA, 8}, {REGISTER_SCHEMA, 1},
    {YARA_SCHEMA, 60},      {PRIVILEGES_SCHEMA, 1}, {SETUP_SCHEMA, 68},      {WEBHOOK_SCHEMA, 0},
};

} // namespace tesk::pgdb_version
