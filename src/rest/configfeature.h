#pragma once

#include "common/extension/dbprivate.h"
#include "rest/dataencrypter.h"
#include "rest/entitytype.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::rest {

class BaseConfig;
class ConfigDb;

// Base of every entity feature: the store of one or more entity types on the
// database schema "setup". Subclasses supply the five entity hooks; the
// generic get, remove, getList, create and modify call them and audit the
// changes made in a user's name through the configuration store.
//
// initFeature() runs once on the start-up thread, when the configuration
// store takes the feature over; the generic operations then run on any
// thread and the features guard their own state. The hooks may throw
// tesk::Exception, which passes to the caller.
class ConfigFeature : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    ConfigFeature();
    ~ConfigFeature() override;

    // Binds the database part to the manager, keeps the two stores (not
    // owned) and, when useEncryption() is true and there is a key file (the
    // custom one, else the key path), keys the cipher: from the shared secret
    // "setup_info_key" when it is stored (writing it to the key file), else
    // from the key file, created when missing, whose key is then stored as
    // that secret. Throws tesk::Exception when the schema version or the key
    // file is wrong. Subclasses call it first.
    virtual void initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                             ConfigDb* configDb);

    // The entity as a map; empty when there is none.
    virtual QVariantMap get(EntityType type, quint64 id);
    // Deletes the entity; with a user, logs and audits the deletion ("delete").
    virtual bool remove(QString& error, EntityType type, quint64 id, const QString& user);
    // Every entity of the type, as maps.
    virtual QVariantList getList(EntityType type);
    // The new entity's id, 0 on failure (error then says why); with a user,
    // logs and audits the creation ("create").
    virtual quint64 create(EntityType type, const QVariantMap& fields, QString& error, const QString& user);
    // Changes the entity; with a user, audits the old and new values of the
    // changed fields ("edit"). False with error set on failure.
    virtual bool modify(EntityType type, quint64 id, const QVariantMap& fields, QString& error,
                        const QString& user);

    virtual QVariantMap getEntity(EntityType type, quint64 id) = 0;
    virtual bool deleteEntity(EntityType type, quint64 id, QString& error) = 0;
    virtual QVariantList getEntities(EntityType type) = 0;
    virtual quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) = 0;
    virtual bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) = 0;

    // Whether the feature's data is encrypted; false in the base.
    virtual bool useEncryption() const;
    // A key file to use instead of the key path; empty in the base.
    virtual QString customEncryptionKeyFile() const;

    // The cipher bytes of the text (empty for an empty text). Throws
    // tesk::Exception "Trying to encrypt when encryption is disabled" unless
    // useEncryption(). Any thread after initFeature().
    QByteArray encrypt(const QString& text) const;
    // The text of the cipher bytes (empty for empty bytes). Throws
    // tesk::Exception "Trying to decrypt when encryption is disabled" unless
    // useEncryption(). Any thread after initFeature().
    QString decrypt(const QByteArray& cipher) const;

    // A new random salt: the 16 bytes of a random UUID as 32 lower-case hex
    // digits. Any thread.
    static QString createSalt();

protected:
    BaseConfig* m_baseConfig = nullptr;
    ConfigDb* m_configDb = nullptr;
    // The key file of the cipher; set by subclasses that encrypt.
    QString m_keyPath;

private:
    void initEncryption(const QString& keyFile);
    // Audits one change of the entity under the user, if there is a store.
    void audit(EntityType type, quint64 id, const QString& item, const QString& action, const QString& user,
               const QVariantMap& oldValues, const QVariantMap& newValues) const;

    DataEncrypter m_encrypter;
};

} // namespace tesk::rest
