#pragma once

#include "common/extension/dbprivate.h"
#include "rest/dataencrypter.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <condition_variable>
#include <shared_mutex>

namespace tesk::rest {

// The RSA key pairs that sign webhooks, by id: stored in the database schema
// "setup" with both keys encrypted by the cipher of the shared secret
// "setup_info_key", and held in memory. The memory follows the database's
// events "on_asymmetric_key_inserted" and "on_asymmetric_key_deleted" (and is
// read afresh when the event connection was lost), so every core instance of
// a database sees the pairs of the others; generating and deleting change the
// database only, and wait for the event that makes the change visible here.
//
// A private key leaves the database and this object only encrypted: it is
// decrypted inside calculateDigitalSignature() alone, and no call returns it.
//
// init() runs once before the manager is shared; afterwards every call may
// come from any thread, and handleEvent() from the database module's thread.
// One read/write lock guards the pairs; it is never held while a database
// command runs. Only init() throws.
class AsymmetricKeyManager : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    // A pair as memory holds it: the public key as PEM text, the private key
    // as the database keeps it (encrypted).
    struct AsymmetricKeyInfo
    {
        quint64 id = 0;
        QString name;
        QString publicKey;
        QString encryptedPrivateKey;
        quint64 createdAt = 0;
    };

    AsymmetricKeyManager();
    ~AsymmetricKeyManager() override;

    // Checks the schema version, keys the cipher from the shared secret,
    // subscribes to the two events and loads every stored pair. Throws
    // tesk::Exception when the version differs, the secret is missing or no
    // key, or the pairs cannot be read.
    void init(Extension::ExtensionManager* extensionManager) override;
    void handleEvent(const QVariantMap& event) override;

    // Deletes the pair from the database. False with "ASYMMETRIC_KEY_NOT_FOUND"
    // in error when memory holds no pair of that id, or with
    // "INTERNAL_SERVER_ERROR" (logged) when the database refused; error stays
    // as it was on success.
    bool deleteAsymmetricKey(unsigned long long id, QString& error);
    // The public key of the pair as PEM text, read from the database; empty
    // when there is none or it cannot be read (logged).
    QString getPublicKey(unsigned long long id);
    // The names of the pairs, in ascending id order.
    QStringList getAsymmetricKeyNames() const;
    // {"id", "name", "created_at"} of the pair, or an empty map.
    QVariantMap getAsymmetricKeyById(unsigned long long id) const;
    // {"id", "name", "created_at", "in_usage"} of each pair in ascending id
    // order, in use when usedIds holds its id.
    QVariantList getAllAsymmetricKeys(QSet<unsigned long long> usedIds) const;
    // Generates a 2048-bit RSA pair (exponent 65537) and stores it under the
    // name, which is not checked; {"id", "name", "created_at", "in_usage"
    // false, "used_by_rule" []}, or an empty map when generating or storing
    // failed (logged).
    QVariantMap generateAsymmetricKey(const QString& name);
    // The selector of the configuration schema: {"labels": ["None", names…],
    // "values": [0 (an int), ids…]} in ascending id order.
    QVariantMap generateAsymKeysForCoreSchema() const;
    // The Base64 text of the PKCS #1 v1.5 private-key encryption, with the
    // pair's private key, of the lower-case hexadecimal SHA-256 digest of the
    // data. 0 with signature set; -1 "Encryption key not found.", -2 "Failed
    // to read private key." or -3 "Failed to encrypt data." (logged) with
    // errorText set.
    int calculateDigitalSignature(const QByteArray& data, quint64 keyId, QString& signature, QString& errorText);

private:
    // The pair of the database row [id, name, private, public, created_at];
    // id 0 when the row is not one.
    AsymmetricKeyInfo pairOfRow(const QVariant& row) const;
    // Every stored pair; false with error set when they cannot be read.
    bool readAllPairs(QMap<quint64, AsymmetricKeyInfo>& pairs, QString& error) const;
    void onInserted(quint64 id);
    void onDeleted(quint64 id);
    void onConnectionLost();
    // Waits up to the event deadline until memory holds the pair (or no longer does).
    void waitForPair(quint64 id, bool present) const;
    QString encryptText(const QString& text) const;
    QByteArray decryptText(const QString& stored) const;

    DataEncrypter m_encrypter;
    mutable std::shared_mutex m_lock;
    // Woken under m_lock whenever the pairs change.
    mutable std::condition_variable_any m_changed;
    QMap<quint64, AsymmetricKeyInfo> m_keys;
};

} // namespace tesk::rest
