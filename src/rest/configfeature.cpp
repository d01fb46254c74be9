/*
 * Wraps the entity hooks of subclasses with auditing and keys the cipher behind encrypt() and
 * decrypt(). initFeature() has to run first, since it supplies the two stores and the key. Each
 * changing operation calls its hook and, only when that succeeds and a user is given, passes old
 * and new values to audit(), which hands them to the configuration store.
 */
#include "rest/configfeature.h"

#include "common/extension/logcategory.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/atomicfile.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/sharedkey.h"

#include <QtCore/QFile>
#include <QtCore/QUuid>

namespace tesk::rest {

namespace {

const QString FEATURE_SCHEMA = QStringLiteral("setup");
constexpr int FEATURE_SCHEMA_VERSION = 68;

// The name an audit entry gives the entity: its "name", else its id.
QString itemName(const QVariantMap& entity, quint64 id)
{
    // A missing name and an empty one are treated alike: an entity with id 12 and name "" is
    // recorded as "12".
    const QString name = entity.value(QStringLiteral("name")).toString();
    return name.isEmpty() ? QString::number(id) : name;
}

// Every field of the entity, gone.
QVariantMap removedFields(const QVariantMap& entity)
{
    // Keeps the keys and nulls the values, so {name: "a", size: 5} becomes {name: null, size:
    // null} and the audit gets a new value for each old field.
    QVariantMap removed;
    for (auto it = entity.cbegin(); it != entity.cend(); ++it)
        removed.insert(it.key(), QVariant());
    return removed;
}

// Writes the key file as a key file holding a secret is written: whole or
// not at all, readable by the owner alone.
void writeKeyFile(const QString& path, const QByteArray& key)
{
    if (!writeFileAtomically(path, key, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw Exception(QStringLiteral("Cannot write key file: %1").arg(path), 0);
}

QByteArray readKeyFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read key file: %1").arg(path), 0);
    // Takes no more than SHARED_KEY_SIZE bytes; anything after them in the file is ignored.
    return file.read(SHARED_KEY_SIZE);
}

} // namespace

// Has no QObject parent, because the private part of the configuration store owns the feature and
// deletes it.
ConfigFeature::ConfigFeature()
    : QObject(nullptr)
    , DbPrivate(FEATURE_SCHEMA, FEATURE_SCHEMA_VERSION)
{
}

ConfigFeature::~ConfigFeature() = default;

void ConfigFeature::initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                                ConfigDb* configDb)
{
    // The database part and both pointers are set before any key work, since initEncryption()
    // reads the secret through m_baseConfig.
    DbPrivate::init(extensionManager);
    m_baseConfig = baseConfig;
    m_configDb = configDb;
    if (!useEncryption())
        return;
    const QString custom = customEncryptionKeyFile();
    // A subclass relying on m_keyPath must have set it by now; a custom file takes precedence over
    // it.
    const QString keyFile = custom.isEmpty() ? m_keyPath : custom;
    if (!keyFile.isEmpty())
        initEncryption(keyFile);
}

void ConfigFeature::initEncryption(const QString& keyFile)
{
    // Every instance of a shared database must use one key: the stored one
    // wins over a local file.
    const QString stored = m_baseConfig ? m_baseConfig->getSecret(SHARED_KEY_SECRET) : QString();
    if (!stored.isEmpty()) {
        // The file is written before the cipher is keyed, so a failed write throws and stops the
        // set-up.
        const QByteArray key = sharedKeyFromSecret(stored);
        writeKeyFile(keyFile, key);
        m_encrypter.init(key);
        return;
    }
    // This comes before readKeyFile() because it creates a missing file, which readKeyFile() would
    // refuse with an exception.
    m_encrypter.init(keyFile);
    const QByteArray key = readKeyFile(keyFile);
    // Base64 carries the raw key bytes as text. A null store and a refused write both throw, so
    // set-up does not finish with a key that other instances cannot obtain.
    if (!m_baseConfig || !m_baseConfig->setSecret(SHARED_KEY_SECRET, QString::fromLatin1(key.toBase64())))
        throw Exception(QStringLiteral("Cannot store secret '%1'").arg(SHARED_KEY_SECRET), 0);
}

QVariantMap ConfigFeature::get(EntityType type, quint64 id)
{
    return getEntity(type, id);
}

bool ConfigFeature::remove(QString& error, EntityType type, quint64 id, const QString& user)
{
    // Read before the deletion, as the name and old values are gone afterwards; without a user
    // nothing needs them and the lookup is skipped.
    const QVariantMap old = user.isEmpty() ? QVariantMap() : getEntity(type, id);
    if (!deleteEntity(type, id, error))
        return false;
    if (!user.isEmpty()) {
        const QString item = itemName(old, id);
        TESK_LOG(Log::INFO, 1117, auditConfigLogCategory(), QStringLiteral("Configuration entity removed"),
                 Log::createLogParameter(QStringLiteral("type"), entityToString(type)),
                 Log::createLogParameter(QStringLiteral("item"), item),
                 Log::createLogParameter(QStringLiteral("user"), user));
        audit(type, id, item, QStringLiteral("delete"), user, old, removedFields(old));
    }
    return true;
}

QVariantList ConfigFeature::getList(EntityType type)
{
    return getEntities(type);
}

quint64 ConfigFeature::create(EntityType type, const QVariantMap& fields, QString& error, const QString& user)
{
    const quint64 id = createEntity(type, fields, error);
    // Id 0 is the hook's failure value, returned with its error text and without an audit entry.
    if (id == 0 || user.isEmpty())
        return id;
    const QString item = itemName(fields, id);
    TESK_LOG(Log::INFO, 1118, auditConfigLogCategory(), QStringLiteral("Configuration entity created"),
             Log::createLogParameter(QStringLiteral("type"), entityToString(type)),
             Log::createLogParameter(QStringLiteral("item"), item),
             Log::createLogParameter(QStringLiteral("user"), user));
    audit(type, id, item, QStringLiteral("create"), user, QVariantMap(), fields);
    return id;
}

bool ConfigFeature::modify(EntityType type, quint64 id, const QVariantMap& fields, QString& error,
                           const QString& user)
{
    const QVariantMap old = getEntity(type, id);
    if (!modifyEntity(type, id, fields, error))
        return false;
    // The item name comes from the old state, so renaming "a" to "b" is recorded under "a".
    if (!user.isEmpty())
        audit(type, id, itemName(old, id), QStringLiteral("edit"), user, old, fields);
    return true;
}

bool ConfigFeature::useEncryption() const
{
    // An override must give the same answer throughout: a feature that says false during
    // initFeature() and true later would use a cipher that was never keyed.
    return false;
}

QString ConfigFeature::customEncryptionKeyFile() const
{
    return {};
}

QByteArray ConfigFeature::encrypt(const QString& text) const
{
    // Checked ahead of the empty case, so even an empty text throws when encryption is off.
    if (!useEncryption())
        throw Exception(QStringLiteral("Trying to encrypt when encryption is disabled"), 0);
    if (text.isEmpty())
        return {};
    return m_encrypter.encrypt(text);
}

QString ConfigFeature::decrypt(const QByteArray& cipher) const
{
    if (!useEncryption())
        throw Exception(QStringLiteral("Trying to decrypt when encryption is disabled"), 0);
    // Mirrors encrypt(), which turns an empty text into empty bytes without using the cipher.
    if (cipher.isEmpty())
        return {};
    return m_encrypter.decrypt(cipher);
}

QString ConfigFeature::createSalt()
{
    // The raw 16 bytes are converted, so the result has none of the braces and dashes of a printed
    // UUID.
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

void ConfigFeature::audit(EntityType type, quint64 id, const QString& item, const QString& action,
                          const QString& user, const QVariantMap& oldValues, const QVariantMap& newValues) const
{
    // Without a configuration store the change itself still stands; only its audit entry is left
    // out.
    if (!m_configDb)
        return;
    const QString typeName = entityToString(type);
    m_configDb->writeAuditLog(
        typeName, action, user,
        m_configDb->prepareConfigChangeAuditLog(typeName, id, newValues, item, user, oldValues, action));
}

} // namespace tesk::rest
