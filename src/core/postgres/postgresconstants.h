#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

// Names, keys and paths shared by the PostgreSQL service's source files. The
// maintenance database "postgres" is tesk::core::POSTGRES_DB_NAME_DEFAULT.
namespace tesk::core::postgres {

inline const QString TARNIX_DB_NAME_DEFAULT = QStringLiteral("corvane_core");
inline const QString TARNIX_CONNECTION = QStringLiteral("tarnix_connection");
inline const QString DEFAULT_PG_PATH = QStringLiteral("/var/lib/quillon/pg_data");
inline const QString POSTGRES_FIRST_SETUP = QStringLiteral("postgres_first_setup");
inline const QString IS_NEED_DB_UPGRADE = QStringLiteral("is_need_db_upgrade");
// The data-file loader's failure for a file it could not open, which the
// start-up tells apart from one it could not load.
inline const QString DATA_FILE_UNREADABLE = QStringLiteral("Could not read postgres's information file");
inline const QStringList VALID_DB_TYPES{QStringLiteral("local"), QStringLiteral("remote"), QStringLiteral("1"),
                                        QStringLiteral("2")};

// The group of the database-server entries in the core configuration file
// ("dbserver/host", ...).
inline const QString KEY_DBSERVER_PARENT = QStringLiteral("dbserver/");
// Keys of the credential record in the data file, in the record's order.
inline const QString KEY_DBSERVER_HOST = QStringLiteral("host");
inline const QString KEY_DBSERVER_PORT = QStringLiteral("port");
inline const QString KEY_DBSERVER_USER = QStringLiteral("user");
inline const QString KEY_DBSERVER_PASSWORD = QStringLiteral("password");
inline const QString KEY_DBSERVER_TYPE = QStringLiteral("type");
inline const QString KEY_DBSERVER_DBNAME = QStringLiteral("dbname");
inline const QString KEY_DBSERVER_TOTAL_CONNECTION = QStringLiteral("db_connection");
inline const QString KEY_IS_NEED_UPGRADE = QStringLiteral("is_need_db_upgrade");
inline const QString KEY_UPGRADE_V2_STATUS = QStringLiteral("upgrade_v2_status");
inline const QString KEY_DBSERVER_PG_DATA_PATH = QStringLiteral("pg_data_path");
inline const QString KEY_DBSERVER_INSTANCE_NAME = QStringLiteral("instance_name");
inline const QString KEY_DBSERVER_PRIVATE_PASSWORD = QStringLiteral("private_password");
inline const QString KEY_DBSERVER_PIN_CODE = QStringLiteral("pin_code");
inline const QString KEY_DBSERVER_DEPLOYMENT_ID = QStringLiteral("deployment_id");
inline const QString KEY_DBSERVER_CORE_VERSION = QStringLiteral("core_version");
inline const QString KEY_DBSERVER_PRIVATE_USERNAME = QStringLiteral("private_username");
inline const QString KEY_DBSERVER_RETAIN_PRIVATE_USER = QStringLiteral("retain_private_user");

inline const QString FILE_PASS = QStringLiteral("password.data");
inline const QString PG_DATA = QStringLiteral("pg_data");
inline const QString PG_SERVICE_NAME = QStringLiteral("quillon-pg");
inline const QString SYSTEMCTL_PATH = QStringLiteral("/usr/bin/systemctl");
inline const QString SYSTEMCTL_PATH_1 = QStringLiteral("/bin/systemctl");
inline const QString SYSTEMCTL_NAME = QStringLiteral("systemctl");
inline const QString SERVICE_NAME = QStringLiteral("service");
inline const QString PG_INIT_D_PATH = QStringLiteral("/etc/init.d/quillon-pg");
inline const QString PG_SERVICE_PATH = QStringLiteral("/usr/lib/systemd/system/quillon-pg.service");
inline const QString WAREHOUSE_SCHEMA = QStringLiteral("warehouse");
inline const QString WAREHOUSE_SCHEMA_VERSION = QStringLiteral("control_schema_version");
inline const QString INSTANCE_ID_COLUMN = QStringLiteral("instance_id");

// The account the managed server runs as; scripts/setup creates it.
inline const QString SERVICE_ACCOUNT = QStringLiteral("veltrix");
inline const QString POSTGRESQL_CONF = QStringLiteral("postgresql.conf");
inline const QString POSTMASTER_PID = QStringLiteral("postmaster.pid");
// Exit codes of `pg_ctl status`.
inline constexpr int PG_CTL_RUNNING = 0;
inline constexpr int PG_CTL_NOT_RUNNING = 3;

// The last line the upgrade tool prints on its standard output: the upgrade
// succeeded, or it failed and left the database as it was.
inline const QString UPGRADE_STATUS_ALLDONE = QStringLiteral("=== ALL DONE ===");
inline const QString UPGRADE_STATUS_FAILED = QStringLiteral("=== FAILED ===");

} // namespace tesk::core::postgres
