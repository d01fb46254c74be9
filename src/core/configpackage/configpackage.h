#pragma once

#include "core/config/coreconfigpaths.h"
#include "rest/sharedkey.h"

#include <QtCore/QFileDevice>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

// The configuration export package: a ZIP archive of two JSON documents, the
// settings document (format version 1: settings groups, the user tables with
// their shared secret, the inventory tables) and the workflow configuration
// of the schema configuration store. The exporter writes it and the importer
// reads it; both name its parts through these constants. Pure; any thread.
namespace tesk::core::configpackage {

inline const QString OUT_ARCHIVE_NAME = QStringLiteral("settings_export_package.zip");
// The two entries, in archive order.
inline const QString GENERAL_SETTING_NAME = QStringLiteral("settings_export.json");
inline const QString WF_SETTING_NAME = QStringLiteral("wf_config_export.json");
inline constexpr int PACKAGE_VERSION = 1;
// The most a document of the package may hold, as its entry declares and as
// it reads: an import parses each whole in memory.
inline constexpr quint64 DOCUMENT_SIZE_LIMIT = 8 * 1024 * 1024;

inline const QString SETUP_SCHEMA = QStringLiteral("setup");
// The shared secret with which the entity features encrypt what they store.
inline const QString& CONFIG_FEATURE_SECRET_KEY = rest::SHARED_KEY_SECRET;
// The path every settings record's key is stored under.
inline const QString CONFIG_PREFIX = QStringLiteral("/admin/config");
// The shared secrets the package carries, each named as the path (or key)
// whose values it keys.
inline const QStringList SECRET_KEYS{EMAIL_CONFIG_PATH, rest::SHARED_KEY_SECRET, PROXY_CONFIG_PATH};
// The stored text the users part carries as it is (the directories' order).
inline const QString USER_DIR_ORDER_PATH = QStringLiteral("/admin/userdirectory");

// Keys of the documents.
inline const QString VERSION_KEY = QStringLiteral("version");
inline const QString SETTINGS_PART = QStringLiteral("settings");
inline const QString WF_CONFIG_PART = QStringLiteral("wf_config");
inline const QString USERS_PART = QStringLiteral("users");
inline const QString INVENTORY_PART = QStringLiteral("inventory");
inline const QString VALUE_KEY = QStringLiteral("value");
inline const QString VALUES_KEY = QStringLiteral("values");
inline const QString NAME_KEY = QStringLiteral("name");
inline const QString KEY_KEY = QStringLiteral("key");
inline const QString PARENT_ID_KEY = QStringLiteral("parent_id");
inline const QString SEC_KEY = QStringLiteral("sec_key");
inline const QString USER_DIR_ORDER_KEY = QStringLiteral("user_dir_order");
inline const QString SCHEMA_KEY = QStringLiteral("schema");
inline const QString TABLE_KEY = QStringLiteral("table");
inline const QString FULL_NAME_KEY = QStringLiteral("full_name");
inline const QString EXTERNAL_SCANNER_SETTING = QStringLiteral("external_scanner_setting");
inline const QString EXTERNAL_ACTION_SETTING = QStringLiteral("external_action_setting");

// Record keys of the settings groups.
inline const QString DATA_RETENTION_SCAN_HISTORY_KEY = QStringLiteral("scanhistory");
inline const QString DATA_RETENTION_QUARANTINE_KEY = QStringLiteral("quarantine");
inline const QString DATA_RETENTION_AUDITLOG_KEY = QStringLiteral("auditlog");
inline const QString DATA_RETENTION_SANITIZE_KEY = QStringLiteral("sanitize");
inline const QString DATA_RETENTION_DLP_KEY = QStringLiteral("dlp");
inline const QString DATA_RETENTION_STATSETTING_KEY = QStringLiteral("statsetting");
inline const QString UPDATE_SETTING_KEY = QStringLiteral("update");
inline const QString SKIPLIST_SETTING_KEY = QStringLiteral("skip");
inline const QString HEALTHCHECK_SETTING_KEY = QStringLiteral("healthcheck");
inline const QString SESSION_SETTING_KEY = QStringLiteral("session");
inline const QString PASS_POLICY_SETTING_KEY = QStringLiteral("password");
inline const QString REPORTING_SETTING_KEY = QStringLiteral("statistic");
inline const QString EMAIL_SETTING_KEY = QStringLiteral("email");
inline const QString PROXY_SETTING_KEY = QStringLiteral("proxy");

// Tables and their exported columns.
inline const QString TBNAME_SHARED_DIR = QStringLiteral("shared_directory");
inline const QString TBNAME_SHARED_ROLE = QStringLiteral("shared_role");
inline const QString TBNAME_SHARED_USER = QStringLiteral("shared_user");
inline const QString TBNAME_SHARED_USER_ROLE = QStringLiteral("shared_user_role");
inline const QString TBNAME_SHARED_EXT_SCANNER = QStringLiteral("shared_external_scanner");
inline const QString TBNAME_SHARED_EXT_ACTION = QStringLiteral("shared_external_action");
inline const QStringList SHARED_DIR_COL{QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("active"),
                                        QStringLiteral("enabled"), QStringLiteral("settings")};
inline const QStringList SHARED_ROLE_COL{QStringLiteral("name"), QStringLiteral("display_name"),
                                         QStringLiteral("active"), QStringLiteral("rights")};
inline const QStringList SHARED_USER_COL{QStringLiteral("name"),     QStringLiteral("display_name"),
                                         QStringLiteral("ui_settings"), QStringLiteral("active"),
                                         QStringLiteral("api_key"),  QStringLiteral("directory_id"),
                                         QStringLiteral("settings")};
inline const QStringList SHARED_USER_ROLE_COL{QStringLiteral("user_id"), QStringLiteral("role_id")};
inline const QStringList SHARED_EXT_COL{QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")};

// One settings record: its key under CONFIG_PREFIX and its display name.
struct SettingRecord
{
    QString key;
    QString name;
};

// One settings group of the package, keyed in the document and in the
// selection by key.
struct SettingGroup
{
    QString key;
    QString name;
    QList<SettingRecord> records;
};

// The seven groups with their records, in the package's order.
const QList<SettingGroup>& settingGroups();

// One table the package carries: the key of its object in the document,
// its display name, its name in SETUP_SCHEMA, the columns and the key column
// that orders the rows.
struct PackageTable
{
    QString objectKey;
    QString name;
    QString table;
    QStringList columns;
    QString keyColumn;

    QString fullName() const { return SETUP_SCHEMA + QLatin1Char('.') + table; }
};

// The user tables in the order they are exported and replaced: directory,
// role, user, user-to-role.
const QList<PackageTable>& userTables();
const PackageTable& externalScannerTable();
const PackageTable& externalActionTable();

// What a selection document chooses. Every choice defaults to true: only a
// "value" inside the part's or group's object turns it off.
struct Selection
{
    bool settings = true;
    bool wfConfig = true;
    bool users = true;
    bool inventory = true;
    // Group key to whether it is exported; a group not listed is.
    QVariantMap groups;
    bool externalScanner = true;
    bool externalAction = true;

    bool group(const QString& key) const;
};

// The selection of a parsed selection document; an empty map selects all.
Selection selectionOf(const QVariantMap& document);

// A table object of the document: the rows (one list of values per row, in
// the columns' order) keyed by their position as decimal text.
QVariantMap tableObject(const PackageTable& table, const QVariantList& rows);

// The import empties each table, restarting its numbering, and inserts the
// rows in their exported order, so a row's id becomes its 1-based position
// in the export. The export therefore writes the columns that name a row of
// another table (a user's directory, a user-role link's user and role) as
// that row's position, whatever gaps the exporting server's ids had.
class RowNumbering
{
public:
    // The columns the export reads: the table's own, then its key column
    // when that is not one of them.
    static QStringList exportedColumns(const PackageTable& table);
    // Takes the rows read with exportedColumns, in key order: notes each
    // row's position under its key, rewrites its links as the positions of
    // the rows they name and drops the key column. Tables must come after
    // the tables their links name. False, with error set and the rows in an
    // unknown state, when a link names a row that was not exported.
    bool renumber(const PackageTable& table, QVariantList& rows, QString& error);

private:
    // Table name to key to 1-based position.
    QHash<QString, QHash<qlonglong, qlonglong>> m_positions;
};

// The work folders of the export and the import under "imex" and the files
// in them hold the shared secrets in clear: owner only.
inline constexpr QFileDevice::Permissions PRIVATE_FOLDER =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
inline constexpr QFileDevice::Permissions PRIVATE_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A new work folder "<prefix>_<ms since the epoch>_<random>" inside imex,
// made exclusively and private: two runs never share one, whenever they
// start. Empty when it cannot be made.
QString createWorkFolder(const QString& imex, const QString& prefix);

// Removes the work folder with its contents when the run leaves.
class WorkFolder
{
public:
    explicit WorkFolder(QString path)
        : m_path(std::move(path))
    {
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const;

private:
    const QString m_path;
};

} // namespace tesk::core::configpackage
