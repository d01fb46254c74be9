#include "rest/asymmetrickeymanager.h"

#include "common/extension/dbpgwire.h"
#include "common/extension/logcategory.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/sign/opensslholders.h"
#include "rest/logcategory.h"
#include "rest/selectorvalues.h"
#include "rest/sharedkey.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <limits>
#include <mutex>

namespace tesk::rest {

namespace {

const QString KEY_SCHEMA_NAME = QStringLiteral("setup");
constexpr int KEY_SCHEMA_VERSION = 68;

const QString INSERTED_EVENT = QStringLiteral("on_asymmetric_key_inserted");
const QString DELETED_EVENT = QStringLiteral("on_asymmetric_key_deleted");
const QString ID_KEY = QStringLiteral("asymmetric_key_id");

const QString INSERT_COMMAND = QStringLiteral("setup.insertAsymmetricKey");
const QString DELETE_COMMAND = QStringLiteral("setup.deleteAsymmetricKeyById");
const QString PUBLIC_KEY_COMMAND = QStringLiteral("setup.getPublicKeyById");
const QString ALL_PAIRS_COMMAND = QStringLiteral("setup.getAsymmetricKeys");
const QString ONE_PAIR_COMMAND = QStringLiteral("setup.getAsymmetricKeyById");
const QString SECRET_COMMAND = QStringLiteral("setup.getSecret");

const QString NOT_FOUND = QStringLiteral("ASYMMETRIC_KEY_NOT_FOUND");
const QString INTERNAL_ERROR = QStringLiteral("INTERNAL_SERVER_ERROR");

constexpr int KEY_BITS = 2048;
// How long a generation or deletion waits for its event.
constexpr std::chrono::seconds EVENT_DEADLINE{5};

// Ids the database's bigint column can hold; anything else names no pair.
bool storableId(quint64 id)
{
    return id > 0 && id <= quint64(std::numeric_limits<qint64>::max());
}

QVariantMap recordOf(const AsymmetricKeyManager::AsymmetricKeyInfo& pair)
{
    return {{QStringLiteral("id"), QVariant::fromValue<quint64>(pair.id)},
            {QStringLiteral("name"), pair.name},
            {QStringLiteral("created_at"), QVariant::fromValue<quint64>(pair.createdAt)}};
}

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

// Overwrites key material before its memory goes.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// A new pair as PEM texts: the public key in the SubjectPublicKeyInfo form,
// the private key unencrypted (PKCS #8). False when OpenSSL failed.
bool generatePair(QByteArray& publicPem, QByteArray& privatePem)
{
    openssl::EvpPkeyCtxHolder context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    openssl::BignumHolder exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), KEY_BITS) != 1
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1)
        return false;
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(context.get(), &generated) != 1)
        return false;
    const openssl::EvpPkeyHolder key(generated);
    openssl::BioHolder publicBio(BIO_new(BIO_s_mem()));
    openssl::BioHolder privateBio(BIO_new(BIO_s_secmem()));
    if (!publicBio || !privateBio || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1
        || PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    publicPem = bioBytes(publicBio.get());
    privatePem = bioBytes(privateBio.get());
    return !publicPem.isEmpty() && !privatePem.isEmpty();
}

// The private key of the PEM text; null when it holds none.
openssl::EvpPkeyHolder readPrivateKey(const QByteArray& pem)
{
    openssl::BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return nullptr;
    return openssl::EvpPkeyHolder(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// RSA with PKCS #1 v1.5 padding over the bytes as they are (no digest info):
// what the receivers of the signature decrypt with the public key. Empty on
// failure.
QByteArray privateEncrypt(EVP_PKEY* key, const QByteArray& data)
{
    openssl::EvpPkeyCtxHolder context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return {};
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    size_t size = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &size, in, size_t(data.size())) != 1)
        return {};
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in, size_t(data.size()))
        != 1)
        return {};
    out.resize(qsizetype(size));
    return out;
}

} // namespace

AsymmetricKeyManager::AsymmetricKeyManager()
    : QObject(nullptr)
    , DbPrivate(KEY_SCHEMA_NAME, KEY_SCHEMA_VERSION)
{
}

AsymmetricKeyManager::~AsymmetricKeyManager()
{
    // Before the members go: an event delivered now would reach a half-destroyed manager.
    withdrawBookings();
}

void AsymmetricKeyManager::init(Extension::ExtensionManager* extensionManager)
{
    DbPrivate::init(extensionManager);

    QVariant result;
    QString error;
    if (!invoke(SECRET_COMMAND, QVariantList{SHARED_KEY_SECRET}, result, error))
        throw Exception(QStringLiteral("Could not read shared secret \"%1\": %2").arg(SHARED_KEY_SECRET, error), 0);
    const QString stored = result.toList().value(0).toString();
    if (stored.isEmpty())
        throw Exception(QStringLiteral("Cannot key the webhook signing keys: shared secret \"%1\" is not stored")
                            .arg(SHARED_KEY_SECRET),
                        0);
    m_encrypter.init(sharedKeyFromSecret(stored));

    // Booked before the pairs are read, so that a pair another instance
    // stores in between is not missed; an event for a pair read already
    // only stores it again.
    book(INSERTED_EVENT);
    book(DELETED_EVENT);
    QMap<quint64, AsymmetricKeyInfo> pairs;
    if (!readAllPairs(pairs, error))
        throw Exception(QStringLiteral("Could not read webhook signing keys: %1").arg(error), 0);
    std::unique_lock locker(m_lock);
    m_keys.insert(pairs);
    m_changed.notify_all();
}

void AsymmetricKeyManager::handleEvent(const QVariantMap& event)
{
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == dbpg::event::connectionLost()) {
        onConnectionLost();
        return;
    }
    if (name != INSERTED_EVENT && name != DELETED_EVENT)
        return;
    const quint64 id = jsonToMap(event.value(QStringLiteral("payload")).toString()).value(ID_KEY).toULongLong();
    if (id == 0) {
        TESK_LOG(Log::WARNING, 0, dbLogCategory(), QStringLiteral("Webhook signing key event without key id"),
                 Log::createLogParameter(QStringLiteral("event"), name));
        return;
    }
    if (name == INSERTED_EVENT)
        onInserted(id);
    else
        onDeleted(id);
}

void AsymmetricKeyManager::onInserted(quint64 id)
{
    QVariant result;
    QString error;
    if (!invoke(ONE_PAIR_COMMAND, QVariantList{QVariant::fromValue<qint64>(qint64(id))}, result, error)) {
        TESK_LOG(Log::ERROR, 0, dbLogCategory(), QStringLiteral("Could not read webhook signing key"),
                 Log::createLogParameter(QStringLiteral("id"), QString::number(id)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return;
    }
    const QVariantList rows = result.toList();
    // Gone again before we asked: its deletion event follows.
    if (rows.isEmpty())
        return;
    const AsymmetricKeyInfo pair = pairOfRow(rows.first());
    if (pair.id != id)
        return;
    std::unique_lock locker(m_lock);
    m_keys.insert(id, pair);
    m_changed.notify_all();
}

void AsymmetricKeyManager::onDeleted(quint64 id)
{
    std::unique_lock locker(m_lock);
    m_keys.remove(id);
    m_changed.notify_all();
}

void AsymmetricKeyManager::onConnectionLost()
{
    // Events may have been missed while the connection was away.
    QMap<quint64, AsymmetricKeyInfo> pairs;
    QString error;
    if (!readAllPairs(pairs, error)) {
        TESK_LOG(Log::ERROR, 0, dbLogCategory(), QStringLiteral("Could not read webhook signing keys"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return;
    }
    std::unique_lock locker(m_lock);
    m_keys = std::move(pairs);
    m_changed.notify_all();
}

bool AsymmetricKeyManager::readAllPairs(QMap<quint64, AsymmetricKeyInfo>& pairs, QString& error) const
{
    QVariant result;
    if (!invoke(ALL_PAIRS_COMMAND, QVariantList{}, result, error))
        return false;
    for (const QVariant& row : result.toList()) {
        const AsymmetricKeyInfo pair = pairOfRow(row);
        if (pair.id != 0)
            pairs.insert(pair.id, pair);
    }
    return true;
}

AsymmetricKeyManager::AsymmetricKeyInfo AsymmetricKeyManager::pairOfRow(const QVariant& row) const
{
    const QVariantList columns = row.toList();
    if (columns.size() < 5)
        return {};
    AsymmetricKeyInfo pair;
    pair.id = columns.at(0).toULongLong();
    pair.name = columns.at(1).toString();
    pair.encryptedPrivateKey = columns.at(2).toString();
    pair.publicKey = QString::fromUtf8(decryptText(columns.at(3).toString()));
    pair.createdAt = columns.at(4).toULongLong();
    return pair;
}

QString AsymmetricKeyManager::encryptText(const QString& text) const
{
    return encryptToText(m_encrypter, text);
}

QByteArray AsymmetricKeyManager::decryptText(const QString& stored) const
{
    return decryptFromText(m_encrypter, stored);
}

void AsymmetricKeyManager::waitForPair(quint64 id, bool present) const
{
    std::shared_lock locker(m_lock);
    m_changed.wait_for(locker, EVENT_DEADLINE, [&] { return m_keys.contains(id) == present; });
}

bool AsymmetricKeyManager::deleteAsymmetricKey(unsigned long long id, QString& error)
{
    {
        std::shared_lock locker(m_lock);
        if (!m_keys.contains(id)) {
            error = NOT_FOUND;
            return false;
        }
    }
    QVariant result;
    QString failure;
    if (!invoke(DELETE_COMMAND, QVariantList{QVariant::fromValue<qint64>(qint64(id))}, result, failure)) {
        TESK_LOG(Log::ERROR, 0, dbLogCategory(), QStringLiteral("Delete webhook certificate by id failed"),
                 Log::createLogParameter(QStringLiteral("error"), failure));
        error = INTERNAL_ERROR;
        return false;
    }
    // A listing right after the deletion no longer shows the pair.
    waitForPair(id, false);
    return true;
}

QString AsymmetricKeyManager::getPublicKey(unsigned long long id)
{
    if (!storableId(id))
        return {};
    QVariant result;
    QString error;
    if (!invoke(PUBLIC_KEY_COMMAND, QVariantList{QVariant::fromValue<qint64>(qint64(id))}, result, error)) {
        TESK_LOG(Log::ERROR, 0, dbLogCategory(), QStringLiteral("Get public key by id failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    const QVariantList values = result.toList();
    if (values.isEmpty())
        return {};
    return QString::fromUtf8(decryptText(values.first().toString()));
}

QStringList AsymmetricKeyManager::getAsymmetricKeyNames() const
{
    std::shared_lock locker(m_lock);
    QStringList names;
    names.reserve(m_keys.size());
    for (const AsymmetricKeyInfo& pair : m_keys)
        names.append(pair.name);
    return names;
}

QVariantMap AsymmetricKeyManager::getAsymmetricKeyById(unsigned long long id) const
{
    std::shared_lock locker(m_lock);
    const auto it = m_keys.constFind(id);
    return it == m_keys.cend() ? QVariantMap() : recordOf(*it);
}

QVariantList AsymmetricKeyManager::getAllAsymmetricKeys(QSet<unsigned long long> usedIds) const
{
    std::shared_lock locker(m_lock);
    QVariantList records;
    records.reserve(m_keys.size());
    for (const AsymmetricKeyInfo& pair : m_keys) {
        QVariantMap record = recordOf(pair);
        record.insert(QStringLiteral("in_usage"), usedIds.contains(pair.id));
        records.append(record);
    }
    return records;
}

QVariantMap AsymmetricKeyManager::generateAsymmetricKey(const QString& name)
{
    QByteArray publicPem;
    QByteArray privatePem;
    if (!generatePair(publicPem, privatePem)) {
        wipe(privatePem);
        TESK_LOG(Log::ERROR, 0, workflowOptionLogCategory(), QStringLiteral("Generate RSA key pair failed."));
        return {};
    }
    const quint64 createdAt = quint64(QDateTime::currentMSecsSinceEpoch());
    const QString encryptedPrivate = QString::fromLatin1(m_encrypter.encrypt(privatePem).toBase64());
    wipe(privatePem);
    QVariant result;
    QString error;
    const bool stored = invoke(INSERT_COMMAND,
                               QVariantList{name, encryptedPrivate, encryptText(QString::fromLatin1(publicPem)),
                                            QVariant::fromValue<qint64>(qint64(createdAt))},
                               result, error);
    const quint64 id = stored ? result.toList().value(0).toList().value(0).toULongLong() : 0;
    if (id == 0) {
        TESK_LOG(Log::ERROR, 0, dbLogCategory(), QStringLiteral("Insert new webhook certificate failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    // A listing right after the generation shows the pair.
    waitForPair(id, true);
    AsymmetricKeyInfo pair;
    pair.id = id;
    pair.name = name;
    pair.createdAt = createdAt;
    QVariantMap record = recordOf(pair);
    record.insert(QStringLiteral("in_usage"), false);
    record.insert(QStringLiteral("used_by_rule"), QVariantList());
    return record;
}

QVariantMap AsymmetricKeyManager::generateAsymKeysForCoreSchema() const
{
    std::shared_lock locker(m_lock);
    QVariantList labels{QStringLiteral("None")};
    QVariantList values{QVariant(int(0))};
    for (const AsymmetricKeyInfo& pair : m_keys) {
        labels.append(pair.name);
        values.append(QVariant::fromValue<quint64>(pair.id));
    }
    return {{SELECTOR_LABELS_KEY, labels}, {SELECTOR_VALUES_KEY, values}};
}

int AsymmetricKeyManager::calculateDigitalSignature(const QByteArray& data, quint64 keyId, QString& signature,
                                                    QString& errorText)
{
    QString encryptedPrivate;
    {
        std::shared_lock locker(m_lock);
        const auto it = m_keys.constFind(keyId);
        if (it == m_keys.cend()) {
            errorText = QStringLiteral("Encryption key not found.");
            return -1;
        }
        encryptedPrivate = it->encryptedPrivateKey;
    }
    QByteArray privatePem = decryptText(encryptedPrivate);
    const openssl::EvpPkeyHolder key = readPrivateKey(privatePem);
    wipe(privatePem);
    if (!key) {
        errorText = QStringLiteral("Failed to read private key.");
        return -2;
    }
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    const QByteArray encrypted = privateEncrypt(key.get(), digest);
    if (encrypted.isEmpty()) {
        TESK_LOG(Log::ERROR, 4527, coreWorkflowLogCategory(), QStringLiteral("Can't encrypt with asymmetric key"));
        errorText = QStringLiteral("Failed to encrypt data.");
        return -3;
    }
    signature = QString::fromLatin1(encrypted.toBase64());
    return 0;
}

} // namespace tesk::rest
