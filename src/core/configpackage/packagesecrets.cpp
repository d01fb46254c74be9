/*
 * Seals and opens the secret values inside a package's settings document, which is a tree of
 * QVariantMaps. sealSecrets and openSecrets both hand a small change function to eachSecret, which
 * walks the fixed secret slots and writes each result back, so the two directions cannot disagree
 * on where secrets sit. One SealingKey serves a whole document: create draws a salt and derives
 * the key, description puts salt and iterations into the document, and of derives the same key
 * again from them. Failure travels as an empty key, an empty text or an empty optional, and ends
 * the walk at once.
 */
#include "core/configpackage/packagesecrets.h"

#include "core/configpackage/configpackage.h"

#include "common/foundation/util/jsonutils.h"

#include <QtCore/QVariantList>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <memory>

namespace tesk::core::configpackage {

namespace {

const QString KDF_KEY = QStringLiteral("kdf");
const QString KDF_NAME = QStringLiteral("pbkdf2-sha256");
const QString SALT_KEY = QStringLiteral("salt");
const QString ITERATIONS_KEY = QStringLiteral("iterations");
const QString CIPHER_KEY = QStringLiteral("cipher");
const QString CIPHER_NAME = QStringLiteral("aes-256-gcm");
const QString USER_API_KEY = QStringLiteral("api_key");
const QString USER_SETTINGS = QStringLiteral("settings");
// Has to stay equal to the 32 that SealingKey::isValid compares with, and to the key length of
// AES-256.
constexpr int KEY_SIZE = 32;
constexpr int SALT_SIZE = 16;
constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;
// A derivation the package may ask for: enough to be worth a guess's cost,
// little enough that a package cannot hold an import up for long.
constexpr int MIN_ITERATIONS = 100000;
constexpr int MAX_ITERATIONS = 5000000;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Gives an empty array when the derivation fails; isValid then reports the key as unusable, since
// its size is not 32.
QByteArray derive(const QString& password, const QByteArray& salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    QByteArray key(KEY_SIZE, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), KEY_SIZE,
                          reinterpret_cast<unsigned char*>(key.data()))
        != 1)
        return {};
    return key;
}

// Applies change to every secret slot of the document; stops at the first
// false.
bool eachSecret(QVariantMap& document, const std::function<bool(QVariant&)>& change)
{
    // The maps taken out of a QVariant are copies, so a changed value reaches the document only by
    // being inserted again at every level: row, rows, table, users, document.
    QVariantMap users = document.value(USERS_PART).toMap();
    if (!users.isEmpty()) {
        if (users.contains(SEC_KEY)) {
            QVariantMap secret = users.value(SEC_KEY).toMap();
            // An entry without a value yields an invalid QVariant, which both change functions
            // read as empty text and let pass.
            QVariant value = secret.value(VALUE_KEY);
            if (!change(value))
                return false;
            secret.insert(VALUE_KEY, value);
            users.insert(SEC_KEY, secret);
        }
        QVariantMap table = users.value(TBNAME_SHARED_USER).toMap();
        QVariantMap rows = table.value(VALUES_KEY).toMap();
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            QVariantMap row = it->toMap();
            for (const QString& column : {USER_API_KEY, USER_SETTINGS}) {
                if (!row.contains(column))
                    continue;
                QVariant value = row.value(column);
                // Only text can be sealed, so settings held as an object become compact JSON
                // first. They stay text from then on, also after opening and also where change
                // leaves the value alone.
                if (value.typeId() == QMetaType::QVariantMap)
                    value = QString::fromUtf8(compactJson(value.toMap()));
                if (!change(value))
                    return false;
                row.insert(column, value);
            }
            *it = row;
        }
        // A document without user rows does not gain an empty table here.
        if (!rows.isEmpty()) {
            table.insert(VALUES_KEY, rows);
            users.insert(TBNAME_SHARED_USER, table);
        }
        document.insert(USERS_PART, users);
    }
    QVariantMap settings = document.value(SETTINGS_PART).toMap();
    for (auto group = settings.begin(); group != settings.end(); ++group) {
        QVariantMap object = group->toMap();
        if (!object.contains(VALUES_KEY))
            continue;
        QVariantList records = object.value(VALUES_KEY).toList();
        for (QVariant& entry : records) {
            QVariantMap record = entry.toMap();
            if (!record.contains(SEC_KEY))
                continue;
            QVariant value = record.value(SEC_KEY);
            if (!change(value))
                return false;
            record.insert(SEC_KEY, value);
            entry = record;
        }
        object.insert(VALUES_KEY, records);
        *group = object;
    }
    if (!settings.isEmpty())
        document.insert(SETTINGS_PART, settings);
    return true;
}

} // namespace

SealingKey SealingKey::create(const QString& password)
{
    SealingKey key;
    key.m_salt = QByteArray(SALT_SIZE, Qt::Uninitialized);
    // On failure a default SealingKey is returned; it has no key bytes, and sealSecrets stops on
    // it before touching the document.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.m_salt.data()), SALT_SIZE) != 1)
        return {};
    key.m_key = derive(password, key.m_salt, key.m_iterations);
    return key;
}

// A wrong password is not noticed here: it derives a different but valid key, and only open fails
// with it.
std::optional<SealingKey> SealingKey::of(const QVariantMap& description, const QString& password)
{
    bool number = false;
    const int iterations = description.value(ITERATIONS_KEY).toInt(&number);
    const QByteArray salt = QByteArray::fromBase64(description.value(SALT_KEY).toString().toLatin1());
    // Checked before derive, because the iteration count comes from the package and sets how long
    // the derivation runs. Both limits are included: 100000 passes, 99999 does not. A salt may be
    // longer than 16 bytes, not shorter.
    if (description.value(KDF_KEY).toString() != KDF_NAME || description.value(CIPHER_KEY).toString() != CIPHER_NAME
        || !number || iterations < MIN_ITERATIONS || iterations > MAX_ITERATIONS || salt.size() < SALT_SIZE)
        return std::nullopt;
    SealingKey key;
    key.m_salt = salt;
    key.m_iterations = iterations;
    key.m_key = derive(password, salt, iterations);
    if (!key.isValid())
        return std::nullopt;
    return key;
}

QVariantMap SealingKey::description() const
{
    return {{KDF_KEY, KDF_NAME},
            {CIPHER_KEY, CIPHER_NAME},
            {SALT_KEY, QString::fromLatin1(m_salt.toBase64())},
            {ITERATIONS_KEY, m_iterations}};
}

// Empty text is returned only for a failure: even an empty plain text seals to the prefix and 28
// bytes in Base64.
QString SealingKey::seal(const QString& plain) const
{
    const QByteArray bytes = plain.toUtf8();
    // Each value gets a nonce of its own, since all values of a document share one key and GCM
    // must not see the same nonce twice under a key.
    QByteArray nonce(NONCE_SIZE, Qt::Uninitialized);
    if (!isValid() || RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NONCE_SIZE) != 1)
        return {};
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM keeps the length of the text, so 20 bytes of plain text need 36 here. With the nonce
    // that makes 48 bytes, or 64 Base64 characters after the prefix.
    QByteArray sealed(bytes.size() + TAG_SIZE, Qt::Uninitialized);
    int written = 0;
    int finished = 0;
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // The order matters: the tag exists only once EVP_EncryptFinal_ex has run, and it is written
    // directly behind the cipher text, where open looks for it.
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char*>(m_key.constData()),
                              reinterpret_cast<const unsigned char*>(nonce.constData()))
            != 1
        || EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(bytes.constData()),
                             int(bytes.size()))
            != 1
        || EVP_EncryptFinal_ex(context.get(), out + written, &finished) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + written + finished) != 1)
        return {};
    sealed.resize(written + finished + TAG_SIZE);
    return SEALED_PREFIX + QString::fromLatin1(QByteArray(nonce + sealed).toBase64());
}

std::optional<QString> SealingKey::open(const QString& text) const
{
    if (!isValid() || !text.startsWith(SEALED_PREFIX))
        return std::nullopt;
    const QByteArray raw = QByteArray::fromBase64(text.mid(SEALED_PREFIX.size()).toLatin1());
    // 28 bytes are the least a sealed value can have; exactly 28 is a sealed empty text.
    if (raw.size() < NONCE_SIZE + TAG_SIZE)
        return std::nullopt;
    const QByteArray nonce = raw.left(NONCE_SIZE);
    QByteArray tag = raw.right(TAG_SIZE);
    const QByteArray cipher = raw.mid(NONCE_SIZE, raw.size() - NONCE_SIZE - TAG_SIZE);
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The extra byte keeps the buffer from being empty when there is no cipher text; the resize
    // below cuts it off.
    QByteArray plain(cipher.size() + 1, Qt::Uninitialized);
    int written = 0;
    int finished = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // EVP_DecryptUpdate already writes plain text before the tag is verified, so nothing from the
    // buffer may be used until the whole chain has succeeded. The expected tag has to be set
    // before EVP_DecryptFinal_ex.
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char*>(m_key.constData()),
                              reinterpret_cast<const unsigned char*>(nonce.constData()))
            != 1
        || EVP_DecryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(cipher.constData()),
                             int(cipher.size()))
            != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1
        // The tag is checked here: a wrong key or a changed byte ends it.
        || EVP_DecryptFinal_ex(context.get(), out + written, &finished) != 1)
        return std::nullopt;
    plain.resize(written + finished);
    return QString::fromUtf8(plain);
}

bool sealSecrets(QVariantMap& document, const QString& password)
{
    const SealingKey key = SealingKey::create(password);
    if (!key.isValid())
        return false;
    const bool sealed = eachSecret(document, [&key](QVariant& value) {
        const QString plain = value.toString();
        // An empty secret stays empty and unsealed, which keeps an empty result below free to mean
        // that seal failed.
        if (plain.isEmpty())
            return true;
        value = key.seal(plain);
        return !value.toString().isEmpty();
    });
    document.insert(SEALING_KEY, key.description());
    return sealed;
}

bool openSecrets(QVariantMap& document, const QString& password)
{
    std::optional<SealingKey> key;
    if (document.contains(SEALING_KEY)) {
        key = SealingKey::of(document.value(SEALING_KEY).toMap(), password);
        if (!key)
            return false;
        // The opened document no longer holds sealed values, so the description goes too.
        document.remove(SEALING_KEY);
    }
    return eachSecret(document, [&key](QVariant& value) {
        const QString text = value.toString();
        // Values without the prefix pass unchanged, among them the empty ones sealSecrets leaves
        // as they are.
        if (!text.startsWith(SEALED_PREFIX))
            return true;
        if (!key)
            return false;
        const std::optional<QString> plain = key->open(text);
        if (!plain)
            return false;
        value = *plain;
        return true;
    });
}

} // namespace tesk::core::configpackage
