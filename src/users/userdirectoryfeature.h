#pragma once

#include "rest/configfeature.h"
#include "rest/userdirectory.h"

#include <QtCore/QList>
#include <QtCore/QMutex>

#include <functional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class SsoManager;

// The order of the user directories, a JSON array of their ids; the first
// serves a login name that names no directory.
inline const QString USER_DIRECTORY_KEY = QStringLiteral("/admin/userdirectory");

// The user directories (entity type DIRECTORY) on the configuration
// database, listed in the order of USER_DIRECTORY_KEY, which it mirrors in
// memory and reloads when another instance or connection changes it. It
// validates new and changed directories with the validator of their type,
// encrypts their secrets (the LDAP bind password; inside "sp" the OpenID
// Connect client id, secret and login URL and the SAML private key and
// login URL) as Base64 cipher text, and decrypts them when it reads one.
// A new database gets the local directory "LOCAL" and the system directory.
//
// initFeature() runs once on the start-up thread; afterwards every
// operation may run on any thread at once, and handleEvent() on the
// database module's. Only the cached order is shared, under orderMutex,
// which is never held while a command runs; changes of the order and its
// reloads take turns. Ids above 65535 never reach the
// database: reads find nothing, changes and deletes "NOTEXISTS" or false.
//
// Every added, changed or deleted OpenID Connect or SAML directory is handed
// to the registry's single-sign-on manager, when there is one, after it is
// stored; the manager's own change of a directory it switches off goes
// through modifyDirectoryWithSsoPostProcess() with postProcess false, so
// that it does not come back to it. A failed activation is not reported.
class UserDirectoryFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The registry (not owned, may be null) gives the extension manager and
    // the stores to the single-sign-on validators and the user store to
    // deleteDirectory(). The cipher's key file lies in the folder.
    UserDirectoryFeature(ServiceRegistry* registry, const QString& folder);
    ~UserDirectoryFeature() override;

    // Books "on_param_changed", creates the two first directories on a new
    // database (a failure is logged, start-up goes on) and loads the order.
    void initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                     ConfigDb* configDb) override;

    // The five throw tesk::Exception "Invalid entity type requested" for a
    // type other than DIRECTORY. getEntity() of a missing directory gives {}.
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool deleteEntity(EntityType type, quint64 id, QString& error) override;
    QVariantList getEntities(EntityType type) override;
    quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) override;
    bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) override;

    bool useEncryption() const override;
    void handleEvent(const QVariantMap& event) override;

    // The new directory's id, appended to the order; 0 with error set: a
    // validator's text, "MISSING" without "type", "INVALID" for an unknown
    // one, or the database's word ("UNIQUE" for a taken name).
    quint64 createDirectory(const QVariantMap& body, QString& error);
    quint64 addDirectory(const UserDirectory& directory, QString& error);
    // Changes the directory as its stored type's validator allows; a
    // single-sign-on directory gets the change merged over its stored
    // settings, may switch neither type nor role option ("FORBIDDEN") and
    // is validated whole. False with error set ("NOTEXISTS" for an unknown id).
    bool modifyDirectory(quint64 id, const QVariantMap& changes, QString& error);
    bool modifyDirectoryWithSsoPostProcess(quint64 id, const QVariantMap& changes, QString& error,
                                           bool postProcess);
    bool _modDirectory(const UserDirectory& directory, QString& error);
    // Marks the directory and its users deleted and drops its id from the
    // order. False with error untouched for an id not in the order, else
    // with a delete-error JSON ({"error_code": 400, "error": ...}).
    bool deleteDirectory(quint64 id, QString& error);

    // The directory, secrets in clear; false (out untouched) when there is none.
    bool getDirectoryById(UserDirectory& out, quint64 id);
    // Names compare upper-case.
    bool getDirectoryByName(const QString& name, UserDirectory& out);
    // The enabled single-sign-on directory; false (INFO 3939) without one.
    bool getActiveSsoDirectory(UserDirectory& out);
    // The directories of the order, in its order.
    QList<UserDirectory> _getDirectories();

    // Reloads the order from its parameter and returns it.
    QList<quint64> getUserDirectoryOrder();
    // Moves the id by offset places (negative: to the front) and writes the
    // order. False, writing nothing, for an id not in the order or a
    // target place outside it.
    bool reorderUserDirectories(quint64 id, int offset);
    void _writeUserDirectoryOrder(const QList<quint64>& order);

    // How many single-sign-on directories of the order give the role, as
    // their default role or in a mapping rule's "role_ids" (numbers only).
    quint64 getUserDirectoryCountForRoleId(quint64 roleId);

    void _encryptSenstiveField(QVariantMap& map, const QString& key) const;
    void _decryptSenstiveField(QVariantMap& map, const QString& key) const;
    UserDirectory _fetchDirectory(const QVariantList& row) const;

    // The hand-over of a stored change to the single-sign-on manager.
    void _postAddDirectory(const UserDirectory& directory);
    void _postModifyDirectory(const UserDirectory& directory);
    void _postDeleteDirectory(quint64 id);

private:
    SsoManager* ssoManager() const;
    void _createLocalUserDirectory();
    void _createSystemUserDirectory();
    // The record's settings with its type's secrets encrypted or decrypted.
    QVariantMap withSecrets(const UserDirectory& directory, bool encrypting) const;
    // Appends the id to the cached order and writes it.
    void appendToOrder(quint64 id);
    // How a single-directory read reports a failed command and a missing row.
    struct DirectoryReadLogs
    {
        int failedId;
        QString failedMessage;
        std::function<void()> notFound;
    };
    // Runs a single-directory read; false (logged) when it finds nothing usable.
    bool readDirectory(const QString& command, QVariantList&& arguments, UserDirectory& out,
                       const DirectoryReadLogs& logs);

    ServiceRegistry* const serviceRegistry;
    QList<quint64> cachedOrder;
    // The change time of the order in cachedOrder, to know its echo by.
    quint64 orderTime = 0;
    QMutex orderMutex;
    // Held by each change of the order from the change of cachedOrder to the
    // end of its write, and by each reload; taken before orderMutex.
    QMutex orderWriteMutex;
};

} // namespace tesk::rest
