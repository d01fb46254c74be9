#pragma once

#include <QtCore/QString>

// The keys of the core's INI file and their defaults, shared by the loader and
// the first-start file, which may carry some of them.
namespace tesk::core::corekeys {

inline const QString KEY_ADDRESS = QStringLiteral("global/address");
inline const QString KEY_PORT = QStringLiteral("global/port");
inline const QString KEY_RESTADDRESS = QStringLiteral("global/restaddress");
inline const QString KEY_RESTPORT = QStringLiteral("global/restport");
// Comma-separated addresses or networks of reverse proxies in front of the
// REST front end.
inline const QString KEY_TRUSTED_PROXIES = QStringLiteral("global/trusted_proxies");
// Comma-separated addresses or networks whose clients, besides this
// machine's, reach the restricted modes' routes without a session.
inline const QString KEY_RESTRICTED_MODE_NETWORKS = QStringLiteral("global/restricted_mode_networks");
inline const QString KEY_QUARANTINE_PATH = QStringLiteral("global/quarantinepath");
inline const QString KEY_SANITIZE_PATH = QStringLiteral("global/sanitizepath");
inline const QString KEY_DLP_PATH = QStringLiteral("global/dlppath");
inline const QString KEY_REPORT_ENGINE_ISSUE = QStringLiteral("global/report_engine_issue");
inline const QString KEY_DBMODE = QStringLiteral("global/dbmode");
inline const QString KEY_INSTANCE_NAME = QStringLiteral("global/instance_name");
inline const QString KEY_TEMPDIRECTORY = QStringLiteral("global/tempdirectory");
// The folder local YARA rule sources must lie in; none (the default) allows
// no local source.
inline const QString KEY_YARA_RULES_ROOT = QStringLiteral("global/yara_rules_root");
inline const QString KEY_TEMPDIRECTORY_CREATE_TIMEOUT = QStringLiteral("global/tempdirectory_create_timeout");
inline const QString KEY_QUARANTINE_OLD_PATH = QStringLiteral("internal/quarantinepath_old");
inline const QString KEY_SANITIZE_OLD_PATH = QStringLiteral("internal/sanitizepath_old");
inline const QString KEY_DLP_OLD_PATH = QStringLiteral("internal/dlppath_old");
inline const QString KEY_NGINXLIBRARYPATH = QStringLiteral("internal/nginxlibrarypath");
inline const QString KEY_NGINXPREFIX = QStringLiteral("internal/nginxprefix");
inline const QString KEY_INCLUDED_REST_CONFIG_LOCATION = QStringLiteral("internal/included_rest_config");
inline const QString KEY_UPDATE_URL = QStringLiteral("internal/updateurl");
inline const QString KEY_HASH_LOOKUP_URL = QStringLiteral("internal/hash_lookup_url");
// The usage-statistics endpoint and its access key (Base64 of 36 bytes), a
// secret of the deployment: neither has a value of the program's own.
inline const QString KEY_USAGE_REPORT_URL = QStringLiteral("internal/usage_report_url");
inline const QString KEY_USAGE_REPORT_APIKEY = QStringLiteral("internal/usage_report_apikey");
inline const QString KEY_PREFER_ARCHIVE_IN_QUEUE = QStringLiteral("internal/prefer_archive_in_queue");
inline const QString KEY_BODY_TRANSFER_METHOD = QStringLiteral("internal/body_transfer_method");
inline const QString KEY_BODY_TRANSFER_CHUNK_SIZE = QStringLiteral("internal/body_transfer_chunk_size");
inline const QString KEY_MAX_REQUEST_BODY_SIZE = QStringLiteral("internal/max_request_body_size");
// Seconds an upload's body may take to arrive in all.
inline const QString KEY_BODY_TRANSFER_TIMEOUT = QStringLiteral("internal/body_transfer_timeout");
// Minutes the database upgrade tool may run before it is killed.
inline const QString KEY_UPGRADE_TIMEOUT = QStringLiteral("internal/upgrade_timeout");
inline const QString KEY_DB_OPTIMIZATION = QStringLiteral("internal/db_optimization");
inline const QString KEY_SCHEDULED_DB_OPTIMIZATION_TIME = QStringLiteral("internal/scheduled_db_optimization_time");
inline const QString KEY_TOTAL_DB_CONNECTION = QStringLiteral("internal/db_connection");
inline const QString KEY_SKIP_UPGRADE_SCAN_DATA = QStringLiteral("internal/skip_upgrade_scan_data");
inline const QString KEY_CLEANUP_FREQ = QStringLiteral("internal/cleanupfreq");
inline const QString KEY_PARALLELCOUNT = QStringLiteral("internal/parallelcount");
inline const QString KEY_DB_CREDENTIAL_PATH = QStringLiteral("internal/db_credential_path");
inline const QString KEY_TOTP_KEY_FILE = QStringLiteral("internal/totp_key_file");
inline const QString KEY_DEFAULT_ADMIN_EMAIL = QStringLiteral("internal/default_admin_email");
// A PEM file of further authorities trusted to issue code-signing certificates.
inline const QString KEY_CODESIGN_CA_BUNDLE = QStringLiteral("internal/codesign_ca_bundle");
// The PEM file of the certificate whose key signs the update descriptors.
inline const QString KEY_UPDATE_SIGNER_CERTIFICATE = QStringLiteral("internal/update_signer_certificate");
// Bool: the update downloader also keeps an offline copy of the packages.
inline const QString KEY_UPDATE_EXPORT_DOWNLOADER = QStringLiteral("internal/update_export_downloader");
inline const QString KEY_DBSERVER_TYPE = QStringLiteral("dbserver/type");
inline const QString KEY_DBSERVER_HOST = QStringLiteral("dbserver/host");
inline const QString KEY_DBSERVER_CURRENT_HOST = QStringLiteral("dbserver/current_host");
inline const QString KEY_DBSERVER_PORT = QStringLiteral("dbserver/port");
inline const QString KEY_DBSERVER_DBNAME = QStringLiteral("dbserver/dbname");
inline const QString KEY_DBSERVER_USER = QStringLiteral("dbserver/user");
inline const QString KEY_DBSERVER_PASSWORD = QStringLiteral("dbserver/password");
inline const QString KEY_DBSERVER_PRIVATE_USERNAME = QStringLiteral("dbserver/private_username");
inline const QString KEY_DBSERVER_PRIVATE_PASSWORD = QStringLiteral("dbserver/private_password");
inline const QString KEY_ENGINE_DEBUG = QStringLiteral("logger/engine_debug");
inline const QString KEY_REDIS_HOST = QStringLiteral("cache/host");
inline const QString KEY_REDIS_PORT = QStringLiteral("cache/port");
inline const QString KEY_REDIS_PASSWORD = QStringLiteral("cache/password");
inline const QString KEY_NSH2_HOST = QStringLiteral("nas/host");
inline const QString KEY_NSH2_PORT = QStringLiteral("nas/port");
inline const QString KEY_NSH2_WORKER_COUNT = QStringLiteral("nas/worker_count");
inline const QString KEY_MQRB_SERVER = QStringLiteral("broker/host");
inline const QString KEY_MQRB_PORT = QStringLiteral("broker/port");
inline const QString KEY_MQRB_USER = QStringLiteral("broker/user");
inline const QString KEY_MQRB_PASSWORD = QStringLiteral("broker/password");
inline const QString KEY_MQRB_SECURE = QStringLiteral("broker/secure");
inline const QString KEY_MQRB_LONGEST_PAUSE = QStringLiteral("broker/longest_reconnect_pause_ms");

inline constexpr quint64 DEFAULT_BODY_TRANSFER_TIMEOUT = 15 * 60;
inline constexpr quint64 DEFAULT_UPGRADE_TIMEOUT = 720;

inline const QString DEFAULT_DBSERVER_TYPE = QStringLiteral("local");
inline const QString DEFAULT_DBSERVER_HOST = QStringLiteral("localhost");
inline const QString DEFAULT_DBSERVER_PORT = QStringLiteral("5432");
inline const QString DEFAULT_DBSERVER_DBNAME = QStringLiteral("postgres");
inline const QString DEFAULT_DBSEVER_USER;
inline const QString DEFAULT_DBSERVER_DBPASS;
inline const QString DEFAULT_MQRBSERVER_PORT = QStringLiteral("5672");
inline const QString DEFAULT_MQRBSERVER_SECURE = QStringLiteral("0");

inline const QString DEFAULT_DBSERVER_DATA = QStringLiteral("quillon_postgres.dat");
inline const QString DEFAULT_SHARED_DBSERVER_DATA = QStringLiteral("quillon_postgres.dat.shared");
inline const QString DEFAULT_DBSERVER_KEY = QStringLiteral("quillon_postgres.cat");
inline const QString DEFAULT_TOTP_KEY_FILE = QStringLiteral("totp.key");
inline const QString DEFAULT_ADMIN_EMAIL = QStringLiteral("admin@localhost");
inline const QString DEFAULT_MIGRATION_LOG_NAME = QStringLiteral("migration_log.log");
inline const QString DEFAULT_UPGRADE_LOG_NAME = QStringLiteral("upgrade.log");
// A JSON object despite its name: the upgrade tool writes it in the log
// directory, the upgrade status reads it.
inline const QString UPGRADE_ESTIMATION_FILE_NAME = QStringLiteral("quillon-upgradev2_estimation.log");

} // namespace tesk::core::corekeys
