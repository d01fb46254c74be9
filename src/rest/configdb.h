#pragma once

#include "rest/disabledtime.h"
#include "rest/entitytype.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMultiMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <shared_mutex>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::audit {
class AuditLog;
}

namespace tesk::rest {

class BaseConfig;
class CertManager;
class ConfigDbPrivate;
class ConfigFeature;

// Keys that name events rather than stored settings: listeners may follow
// them, and hear of them only through setConfigurationWithoutSavingDb().
extern const QSet<QString> g_non_config_keys;

// The parameter that marks the first set-up done; empty until then.
inline const QString FIRST_SETUP_MARKER = QStringLiteral("_/first_setup");

// The configuration store: JSON objects stored under configuration paths
// through the parameter store. A path is written only when its validator
// accepts the value; changes made in a user's name are audited; every
// listener of a path hears of its value when it registers and after every
// change, newest registration first. It also keeps the entity features.
//
// The feature table is filled during start-up on the thread that builds the
// core and only read afterwards; listeners and validators may be added at any
// time. Reads, writes, validation and notification run on whichever thread
// calls. Only init() and setFeatures() throw (a failed start-up); an
// exception of a listener passes to the caller of the change.
class ConfigDb : public QObject
{
    Q_OBJECT

public:
    // Decides whether a value may be stored under a path.
    class Validator
    {
    public:
        virtual ~Validator() = default;

        // The error text for the value; empty when it is valid.
        virtual QString validate(const QVariantMap& value) = 0;
        // True only when the key is present and holds a real bool (not a
        // number, not the text "true").
        virtual bool validateBoolValue(const QVariantMap& value, const QString& key) const;

        // Runs validate(), always replacing error with its text; true when
        // the text is empty. A refusal is logged with the path.
        bool validateConfig(const QString& path, const QVariantMap& value, QString& error);
    };

    // Follows configuration paths. Kept free of out-of-line code so that
    // listeners in libraries below this one need not link it.
    class Listener
    {
    public:
        virtual ~Listener() = default;

        // Called with the whole configuration object of a followed path, once
        // when the listener is added and again after every stored change of
        // it, on the thread that added it or stored the change.
        virtual void notify(const QString& key, const QVariantMap& configuration) = 0;

        // The configuration paths this listener follows.
        virtual QList<QString> registerFor() = 0;
    };

    // Neither the audit log nor the certificate manager is owned; without an
    // audit log nothing is audited, without a manager no certificate is known.
    explicit ConfigDb(audit::AuditLog* auditLog = nullptr, CertManager* certManager = nullptr);
    // Deletes the features, the parameter store and every validator;
    // listeners, the audit log and the certificate manager belong to others.
    ~ConfigDb() override;

    // Starts the parameter store, registers the built-in validators, gives
    // the certificate manager the parameter store and writes the built-in
    // defaults. Once, start-up thread; throws tesk::Exception when the
    // database schema does not match.
    void init(Extension::ExtensionManager* extensionManager);

    // The stored object of the path; empty when there is none or it is not
    // a JSON object. Any thread.
    QVariantMap getConfiguration(const QString& path);
    // Validates the value, replaces the path's stored object with it, audits
    // the changed parameters when a user is given (secrets masked) and tells
    // the path's listeners. False when the path has no validator (error left
    // as it was), the validator refuses (error: its text) or the database
    // did not store it (error says so); nothing is then announced. On an
    // external-item path the value is one item, found by its "id". Any thread.
    bool setConfiguration(const QString& path, const QVariantMap& value, const QString& user, QString& error);
    // Validates and adds the value (on an external-item path, one new item,
    // which the database numbers: a given "id" must name a stored item and
    // the item is also checked without it), audits the added parameters when
    // a user is given (secrets masked) and tells the path's listeners. False
    // as for setConfiguration. Any thread.
    bool insert(const QString& path, const QVariantMap& value, const QString& user, QString& error);
    // Removes the item with that id from an external-item list and tells the
    // path's listeners; false when there is no such item or the database
    // refused. Any thread.
    bool removeExternalItem(const QString& path, int id);

    // Registers the listener (not owned) for each of its paths, ahead of the
    // earlier ones, and tells it each path's value at once. Added twice, it
    // is told twice. Start-up thread.
    void addListener(Listener* listener);
    // Tells the one listener the path's stored value (an empty map for an
    // event key). Calling thread.
    void initializeListenerWithConfig(Listener* listener, const QString& path);

    // Stores the text unchanged when the path has no value; an old
    // "/admin/firststartpage" (no "version" above 1) is reset for the new
    // first-start page. Start-up thread.
    void setDefaultConfiguration(const QString& path, const QString& defaultValue);
    // The built-in defaults of the store's own paths. Start-up thread.
    void setDefaultConfigurations();

    // Passes an entry of change rows to the audit log, which writes nothing
    // for no rows. Any thread.
    void writeAuditLog(const QString& type, const QString& action, const QString& user,
                       const QList<QList<QVariant>>& rows) const;
    // The audit log's change rows of an entity (empty without an audit log);
    // the entity features build their entries with it. Any thread.
    QList<QList<QVariant>> prepareConfigChangeAuditLog(const QString& type, qulonglong id,
                                                       const QVariantMap& newValues, const QString& item,
                                                       const QString& user, const QVariantMap& oldValues,
                                                       const QString& action) const;
    // The certificate manager given at construction; not owned. Any thread.
    CertManager* getCertManager() const;
    // The windows of a list of {"from", "to", "days"} objects. A bad element
    // is logged and ends the list: the windows before it are returned.
    static QList<DisabledTime> getDisabledTimes(const QList<QVariant>& values);
    // Whether the local time now lies in any of the windows.
    static bool isCurrentTimeIn(const QList<DisabledTime>& windows);
    // Whether the given local time lies in any of the windows.
    static bool isTimeIn(const QList<DisabledTime>& windows, const QDateTime& localTime);

    // Takes the features over (class key: the meta-type id of the feature
    // class's pointer type), initialising each in ascending key order; a
    // feature under a key already in use replaces the earlier one. Then
    // marks the first set-up done ("_/first_setup"). Once, start-up thread;
    // a feature whose set-up throws ends it, and the features not yet taken
    // over are deleted.
    void setFeatures(const QMap<int, ConfigFeature*>& features);
    // The feature that serves the type, or null (no entry for the type, no
    // feature of its class added). Any thread.
    ConfigFeature* selectConfigFeature(EntityType type) const;
    // Enters the entity types of the product's features. Start-up thread.
    void setDefaultFeatureTypeToEntityTypeHandlers();
    // Makes the type served by the added feature of class T. Start-up thread.
    template<typename T>
    void registerFeatureTypeToEntityType(EntityType type)
    {
        m_entityTypes.insert(type, [this]() -> ConfigFeature* {
            return qobject_cast<T*>(featureObject(qMetaTypeId<T*>()));
        });
    }

    // Runs the path's validator; false, with error left as it was, when the
    // path has none. Any thread.
    bool validateConfiguration(const QString& path, const QVariantMap& value, QString& error) const;
    // Takes ownership of the validator; the path's previous one is deleted.
    // Start-up thread only.
    void addValidator(const QString& path, Validator* validator);
    // Tells the path's listeners the value, newest first, on the calling
    // thread; nothing is validated, stored or audited. Any thread.
    void setConfigurationWithoutSavingDb(const QString& path, const QVariantMap& value);
    // Sets the password of a database user on the server through the
    // parameter store's database command; the database module refuses users
    // other than its own. A failure is logged (WARNING 4456). Any thread.
    bool changePasswdPgUser(const QString& user, const QString& password);
    // Whether the database answers a query through the parameter store's
    // connection; a failure is logged (WARNING 4369). Any thread.
    bool testDbConnection();
    // The parameter store's shared secrets, stored as given: a caller that
    // must not keep a secret readable encrypts it first. getSecret gives a
    // null text when there is none or it cannot be read; the others are
    // false when the database did not take the change. Never logged. Any
    // thread.
    bool setSecret(const QString& name, const QString& secret);
    QString getSecret(const QString& name);
    bool deleteSecret(const QString& name);
    // The parameter store's stored text of the path, unvalidated; a null
    // text when there is none or it cannot be read. Any thread.
    QString fetch(const QString& path);
    // The rows of one of the parameter store's exportable tables (arguments:
    // [full table name, column names, key column]); on failure rows stay as
    // they were and error holds the reason (logged, WARNING 4639). Any thread.
    void exportConfig(const QVariantList& arguments, QVariantList& rows, QString& error);
    // The configuration import's writes through the parameter store, which
    // takes only the exportable tables and their columns: one row inserted
    // ([full table name], column names, values), or a maintenance command
    // ("utils.deleteAllRecords" with [schema, table]); on failure error holds
    // the reason. update changes the path's stored text unvalidated; true
    // when a row was changed. Any thread.
    void importConfig(const QString& table, const QVariantList& columns, const QVariantList& values,
                      QString& error);
    void callImportFuction(const QString& command, const QVariantList& arguments, QString& error);
    bool update(const QString& path, const QString& text);

protected:
    // The parameter store; owned by the store, valid from init() on. For a
    // store of a product that builds its validators over it. Any thread.
    BaseConfig* baseConfig() const;
    // Puts the listener ahead of those already following the path, so that it
    // is told first. Not owned. Start-up thread only.
    void insertListener(const QString& path, Listener* listener);
    // Tells the path's listeners the value, newest first, over a copy of the
    // list: a listener may register others while it is told. An exception of
    // a listener passes to the caller and the rest are not told.
    void notifyListeners(const QString& path, const QVariantMap& value);

private:
    friend class ConfigDbTestAccess;

    // The private part, which holds the parameter store; owned by the store.
    // Any thread.
    ConfigDbPrivate* getPrivate() const;
    QObject* featureObject(int key) const;
    // Reads the path back and tells its listeners what is stored.
    void announceStored(const QString& path);
    // Audits the parameters that differ between the old and the new value.
    void auditChange(const QString& path, const QVariantMap& oldValue, const QVariantMap& newValue,
                     const QString& user) const;

    std::unique_ptr<ConfigDbPrivate> d;
    // Guards the listener and validator tables: services register while
    // change events already arrive on the database module's thread.
    mutable std::shared_mutex m_tablesLock;
    QMultiMap<QString, Listener*> m_listeners;
    QMap<QString, Validator*> m_validators;
    audit::AuditLog* const m_auditLog;
    QMap<EntityType, std::function<ConfigFeature*()>> m_entityTypes;
    CertManager* const m_certManager;
};

} // namespace tesk::rest
