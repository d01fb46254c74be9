/*
 * Holds the fixed layout of the configuration package and the helpers for writing its tables. The
 * group and table lists name what a package can carry, and selectionOf() turns a request document
 * into choices over the same keys. For linked tables, exportedColumns() says what to read,
 * renumber() replaces row keys by positions, and tableObject() then wraps the rows for the
 * document. One RowNumbering must serve all linked tables of a run, because it remembers the
 * positions that later tables refer to.
 */
#include "core/configpackage/configpackage.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QRandomGenerator>

namespace tesk::core::configpackage {

namespace {

// Whether the part's or group's object chooses it: its "value" read as a
// boolean, true when absent. Anything but an object (a bare false too)
// carries no "value" and so chooses it.
bool chosen(const QVariant& entry)
{
    // An entry that is missing or not an object becomes an empty map here and so counts as chosen.
    // {"value": false} turns the choice off, while {} leaves it on.
    const QVariantMap object = entry.toMap();
    const auto value = object.constFind(VALUE_KEY);
    return value == object.cend() || value->toBool();
}

// A column of a table that holds the key of a row of another table.
struct TableLink
{
    QString table;
    QString column;
    QString target;
};

// The links that renumber() rewrites. A table not listed as a source passes through with its
// values unchanged.
const QList<TableLink>& tableLinks()
{
    static const QList<TableLink> links{
        {TBNAME_SHARED_USER, QStringLiteral("directory_id"), TBNAME_SHARED_DIR},
        {TBNAME_SHARED_USER_ROLE, QStringLiteral("user_id"), TBNAME_SHARED_USER},
        {TBNAME_SHARED_USER_ROLE, QStringLiteral("role_id"), TBNAME_SHARED_ROLE},
    };
    return links;
}

} // namespace

// Built on the first call, which C++ guards against concurrent callers. A group added here is
// picked up by selectionOf() without further change, since that loops over this list.
const QList<SettingGroup>& settingGroups()
{
    static const QList<SettingGroup> groups{
        {QStringLiteral("data_retention"),
         QStringLiteral("Data Retention"),
         {{DATA_RETENTION_SCAN_HISTORY_KEY, QStringLiteral("Processing history clean up")},
          {DATA_RETENTION_QUARANTINE_KEY, QStringLiteral("Quarantine clean up")},
          {DATA_RETENTION_AUDITLOG_KEY, QStringLiteral("Audit records (update history) clean up")},
          {DATA_RETENTION_SANITIZE_KEY, QStringLiteral("Sanitized file clean up")},
          {DATA_RETENTION_DLP_KEY, QStringLiteral("Processed file clean up")},
          {DATA_RETENTION_STATSETTING_KEY, QStringLiteral("Statistics clean up")}}},
        {QStringLiteral("update_setting"),
         QStringLiteral("Update Settings"),
         {{UPDATE_SETTING_KEY, QStringLiteral("Update Settings")}}},
        {QStringLiteral("skiplist_setting"),
         QStringLiteral("Skiplist Settings"),
         {{SKIPLIST_SETTING_KEY, QStringLiteral("Skiplist Settings")}}},
        {QStringLiteral("healthcheck_setting"),
         QStringLiteral("Health Check Settings"),
         {{HEALTHCHECK_SETTING_KEY, QStringLiteral("Health Check Settings")}}},
        {QStringLiteral("security_setting"),
         QStringLiteral("Security Settings"),
         {{SESSION_SETTING_KEY, QStringLiteral("Session Configuration")},
          {PASS_POLICY_SETTING_KEY, QStringLiteral("Password Policy")}}},
        {QStringLiteral("reporting_setting"),
         QStringLiteral("Reporting Configuration"),
         {{REPORTING_SETTING_KEY, QStringLiteral("Reporting Configuration")}}},
        {QStringLiteral("server_setting"),
         QStringLiteral("Server Configuration"),
         {{EMAIL_SETTING_KEY, QStringLiteral("Email Configuration")},
          {PROXY_SETTING_KEY, QStringLiteral("Proxy Configuration")}}},
    };
    return groups;
}

// Link targets stand before the tables that name them, as renumber() needs: directories before
// users, users and roles before their links. Only the last table has its key column among its own
// columns; for the others it is read in addition.
const QList<PackageTable>& userTables()
{
    static const QList<PackageTable> tables{
        {TBNAME_SHARED_DIR, QStringLiteral("Directory"), TBNAME_SHARED_DIR, SHARED_DIR_COL,
         QStringLiteral("directory_id")},
        {TBNAME_SHARED_ROLE, QStringLiteral("Roles"), TBNAME_SHARED_ROLE, SHARED_ROLE_COL, QStringLiteral("role_id")},
        {TBNAME_SHARED_USER, QStringLiteral("Users"), TBNAME_SHARED_USER, SHARED_USER_COL, QStringLiteral("user_id")},
        {TBNAME_SHARED_USER_ROLE, QStringLiteral("User Roles"), TBNAME_SHARED_USER_ROLE, SHARED_USER_ROLE_COL,
         QStringLiteral("user_id")},
    };
    return tables;
}

// The key "id" is not one of the three shared columns, so exportedColumns() puts it fourth, at
// index 3.
const PackageTable& externalScannerTable()
{
    static const PackageTable table{TBNAME_SHARED_EXT_SCANNER, QStringLiteral("External Scanner"),
                                    TBNAME_SHARED_EXT_SCANNER, SHARED_EXT_COL, QStringLiteral("id")};
    return table;
}

const PackageTable& externalActionTable()
{
    static const PackageTable table{TBNAME_SHARED_EXT_ACTION, QStringLiteral("Postaction"), TBNAME_SHARED_EXT_ACTION,
                                    SHARED_EXT_COL, QStringLiteral("id")};
    return table;
}

bool Selection::group(const QString& key) const
{
    // Reflects the group's own choice only; it does not take the settings flag into account.
    return groups.value(key, true).toBool();
}

Selection selectionOf(const QVariantMap& document)
{
    Selection selection;
    selection.settings = chosen(document.value(SETTINGS_PART));
    selection.wfConfig = chosen(document.value(WF_CONFIG_PART));
    selection.users = chosen(document.value(USERS_PART));
    selection.inventory = chosen(document.value(INVENTORY_PART));
    // Without a settings part this is an empty map, and each group comes out chosen. The groups
    // are read even when the part itself is turned off, so a caller has to check both.
    const QVariantMap groups = document.value(SETTINGS_PART).toMap().value(VALUES_KEY).toMap();
    for (const SettingGroup& group : settingGroups())
        selection.groups.insert(group.key, chosen(groups.value(group.key)));
    const QVariantMap inventory = document.value(INVENTORY_PART).toMap().value(VALUES_KEY).toMap();
    selection.externalScanner = chosen(inventory.value(EXTERNAL_SCANNER_SETTING));
    selection.externalAction = chosen(inventory.value(EXTERNAL_ACTION_SETTING));
    return selection;
}

QVariantMap tableObject(const PackageTable& table, const QVariantList& rows)
{
    QVariantMap values;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QVariantList row = rows.at(i).toList();
        QVariantMap object;
        // Stops at the shorter of the two: surplus values are dropped, and columns without a value
        // are left out of the object.
        for (qsizetype j = 0; j < row.size() && j < table.columns.size(); ++j)
            object.insert(table.columns.at(j), row.at(j));
        // The map sorts its keys as text, so with eleven rows "10" comes before "2". Whoever needs
        // the row order must compare the keys as numbers.
        values.insert(QString::number(i), object);
    }
    return {{NAME_KEY, table.name},
            {SCHEMA_KEY, SETUP_SCHEMA},
            {TABLE_KEY, table.table},
            {FULL_NAME_KEY, table.fullName()},
            {VALUES_KEY, values}};
}

QStringList RowNumbering::exportedColumns(const PackageTable& table)
{
    // For the user table this gives its seven columns and then user_id at index 7. Appending at
    // the end keeps the indexes of the table's own columns unchanged.
    QStringList columns = table.columns;
    if (!columns.contains(table.keyColumn))
        columns.append(table.keyColumn);
    return columns;
}

bool RowNumbering::renumber(const PackageTable& table, QVariantList& rows, QString& error)
{
    const qsizetype keyAt = exportedColumns(table).indexOf(table.keyColumn);
    // True when the key lies behind the table's own columns: 7 against 7 for users, but 0 against
    // 2 for user roles, whose user_id is exported data.
    const bool keyAdded = keyAt >= table.columns.size();
    QHash<qlonglong, qlonglong>& positions = m_positions[table.table];
    // Forgets positions from an earlier call for the same table.
    positions.clear();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        bool isNumber = false;
        const qlonglong key = rows.at(i).toList().value(keyAt).toLongLong(&isNumber);
        // Keys 3, 7, 12 are noted as 1, 2, 3. A row whose key is not a number is not noted but
        // still takes up its position.
        if (isNumber)
            positions.insert(key, i + 1);
    }
    for (QVariant& entry : rows) {
        QVariantList row = entry.toList();
        for (const TableLink& link : tableLinks()) {
            if (link.table != table.table)
                continue;
            const qsizetype at = table.columns.indexOf(link.column);
            const QVariant named = row.value(at);
            bool isNumber = false;
            const qlonglong key = named.toLongLong(&isNumber);
            const auto target = m_positions.constFind(link.target);
            const bool found = isNumber && target != m_positions.cend() && target->contains(key);
            // Fails for a link value that is not a number, for a target table not yet renumbered,
            // and for a key that table did not contain.
            if (!found) {
                error = QStringLiteral("Cannot export table '%1': its column '%2' names row '%3' of table '%4', "
                                       "which is not exported")
                            .arg(table.table, link.column, named.toString(), link.target);
                return false;
            }
            // With directory keys 3 and 7, a user whose directory_id is 7 is written with 2.
            row[at] = target->value(key);
        }
        // The key column is dropped only if it was added for reading; otherwise it is part of the
        // exported row.
        if (keyAdded)
            row.removeAt(keyAt);
        entry = row;
    }
    return true;
}

QString createWorkFolder(const QString& imex, const QString& prefix)
{
    // The random number is written as 16 hexadecimal digits padded with zeros, so 255 becomes
    // 00000000000000ff.
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(prefix)
                             .arg(QDateTime::currentMSecsSinceEpoch())
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    const QString folder = QDir(imex).filePath(name);
    // mkdir() creates just the last level and fails if the folder exists, so imex must be there
    // beforehand and an existing folder is never reused.
    return QDir().mkdir(folder, PRIVATE_FOLDER) ? folder : QString();
}

// Runs on each way out of the owner's scope, early returns included. Copying is disabled so that
// two objects cannot remove the same folder.
WorkFolder::~WorkFolder()
{
    QDir(m_path).removeRecursively();
}

// Only joins the names; the file is neither created nor looked for.
QString WorkFolder::filePath(const QString& name) const
{
    return QDir(m_path).filePath(name);
}

} // namespace tesk::core::configpackage
