#pragma once

#include "common/extension/dbprivate.h"

#include <QtCore/QMap>
#include <QtCore/QMultiHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>
#include <shared_mutex>

namespace tesk::rest {

class ConfigDb;

// The configuration paths of the two external-item lists.
inline const QString EXTERNAL_SCANNERS_CONFIG_PATH = QStringLiteral("/admin/config/external/scanners");
inline const QString EXTERNAL_ACTIONS_CONFIG_PATH = QStringLiteral("/admin/config/external/actions");
// Members of an external item that its readers take.
inline const QString EXTERNAL_ITEM_NAME_KEY = QStringLiteral("name");
inline const QString EXTERNAL_ITEM_CMD_HASH_KEY = QStringLiteral("cmd_hash");

// The list key inside the document of each external-item path:
// "/admin/config/external/scanners" -> "external_scanners",
// "/admin/config/external/actions" -> "external_actions".
extern const QVariantMap g_external_key_map;
// The workflow option that holds the items a workflow selects, for each
// external-item path: "/admin/config/external/scanners" ->
// "external_scanner.engines", "/admin/config/external/actions" ->
// "external_action.scripts".
extern const QVariantMap g_external_option_key_map;

// The parameter store beneath the configuration store: each configuration
// path is one parameter in the database schema "setup", its JSON object kept
// as text, shared by every core instance of the database or (for the paths
// each instance keeps for itself) stored with this instance's id. Texts read
// or written are cached; change events from the database keep the cache in
// step with the other instances. The two external-item paths are lists of
// items in tables of their own, presented as one document each.
//
// Also holds the shared secrets (never cached, never logged), the table
// export and import of the configuration export, a connection test and the
// password change of the database user.
//
// init() runs once before the store is shared; afterwards every call may come
// from any thread, and handleEvent() from the database module's thread. One
// read/write lock guards the cache and the change times; it is never held
// while a database command runs or listeners are told. Nothing but init()
// throws; failures are logged and reported as false or a null text.
class BaseConfig : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    // The configuration store is told of values that other instances
    // changed; it is not owned and must outlive this store.
    explicit BaseConfig(ConfigDb* configDb);
    ~BaseConfig() override;

    // Checks the schema version (throws tesk::Exception on a mismatch) and
    // subscribes to the change events. Once, before the store is shared.
    void init(Extension::ExtensionManager* extensionManager) override;

    // The stored text of the path, or a null text when there is none or it
    // cannot be read (an empty stored text reads as none).
    QString fetch(const QString& key);
    // Adds (or replaces) the path's text; for an external-item path, adds the
    // item given as JSON object text. True when the database took it.
    bool insert(const QString& key, const QString& value);
    // Changes the path's text; for an external-item path, the item (found by
    // its "id") given as JSON object text. True when a row was changed.
    bool update(const QString& key, const QString& value);
    // Re-reads one shared parameter after a change event and tells the
    // configuration store's listeners of it.
    void ApplyConfigurationFromDatabase(const QString& key);
    // Reacts to "on_param_changed", "on_external_scanner_changed",
    // "on_external_action_changed" and "on_lost_connection".
    void handleEvent(const QVariantMap& event) override;

    // Drops the path's cached text, so that the next fetch reads the database.
    void removeConfigValueInCache(const QString& key);
    // A copy of each path's last change time (ms since the epoch): this
    // instance's last write, or the last change event applied.
    QMap<QString, quint64> getLastTime() const;

    // Shared secrets, stored as given: a caller that must not keep a secret
    // readable encrypts it first. getSecret gives a null text when there is
    // none or it cannot be read.
    bool setSecret(const QString& name, const QString& secret);
    QString getSecret(const QString& name);
    bool deleteSecret(const QString& name);

    // Runs a trivial statement on the low-priority connection.
    bool testDbConnection();
    // Sets the password of the database user the module is connected as
    // (the only user it accepts). The password is never logged.
    bool changePasswdPgUser(const QString& user, const QString& password);

    // The rows of one exportable table: arguments are [full table name,
    // column names, key column]. On failure rows stay as they were and error
    // holds the reason.
    void exportConfig(const QVariantList& arguments, QVariantList& rows, QString& error);
    // Inserts one row into an importable table; the table and every column
    // must be on the fixed list of what an import may write.
    void importConfig(const QString& table, const QVariantList& columns, const QVariantList& values,
                      QString& error);
    // Runs a maintenance command of the import ("utils.deleteAllRecords"
    // with [schema, table]); any other command or table is refused.
    void callImportFuction(const QString& command, const QVariantList& arguments, QString& error);

    // The path's item document read from the database
    // ({"<list key>": [{"id", "name", "command", "cmd_hash"}, ...]}), or a
    // null text when the read failed. Virtual only so that a test can run
    // another thread's write between a read and its store.
    virtual QString FetchExternalItems(const QString& key);
    // Adds the item given as JSON object text; its "id" and "cmd_hash" are
    // ignored, the hash being made from its "command". True on success.
    bool InsertExternalItem(const QString& key, const QString& item);
    // Changes the item named by its "id"; true when a row was changed.
    bool UpdateExternalItem(const QString& key, const QString& item);
    // Removes the item with that id; true when the command succeeded.
    bool removeExternalItem(const QString& key, int id);
    // Re-reads the path's item document into the cache (a failed read
    // caches the null text).
    void UpdateExtItemInCache(const QString& key);

private:
    QString cached(const QString& key, bool* found) const;
    void storeInCache(const QString& key, const QString& text, bool onlyIfAbsent = false);
    void storeChange(const QString& key, const QString& text, quint64 time);
    // Reads the path's item document and caches it, unless the cache already
    // holds what a later read found or was emptied after this read began:
    // an event's refresh that read before a write of another thread must not
    // replace what that write stored. With a time, it is the path's change time.
    QString refreshExternalItems(const QString& key, std::optional<quint64> time = std::nullopt);
    void setLastTime(const QString& key, quint64 time);
    // Records a write of ours by its time before its command runs, so that
    // its echo is known; endWrite forgets a write that failed or changed nothing.
    void beginWrite(const QString& key, quint64 time);
    void endWrite(const QString& key, quint64 time);
    void onParamChanged(const QVariantMap& event);

    mutable std::shared_mutex m_cacheLock;
    QMap<QString, QString> m_cache;
    ConfigDb* const m_configDb;
    QMap<QString, quint64> m_lastTimes;
    // Reads of item documents in the order they began; a path's cached
    // document came from the read numbered in m_storedReads, and reads
    // begun at or before m_readFloor are older than the last emptying.
    quint64 m_lastRead = 0;
    quint64 m_readFloor = 0;
    QHash<QString, quint64> m_storedReads;
    // Times of our own writes whose change events have not come back yet.
    // Several writes of one key can finish before the first echo arrives;
    // only the newest few are kept, since an event lost with the connection
    // never comes back.
    QHash<QString, QList<quint64>> m_unechoedTimes;
};

} // namespace tesk::rest
