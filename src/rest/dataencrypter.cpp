#include "rest/dataencrypter.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/atomicfile.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rand.h>

// The stored formats are bound to DES_ede3_cfb_encrypt, which OpenSSL 3 marks
// deprecated but still ships; the warning is silenced for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tesk::rest {

namespace {

constexpr int DES_KEY_PART_SIZE = 8;
constexpr int DES_KEY_SIZE = 3 * DES_KEY_PART_SIZE;

// Bytes [offset, offset + 8) of the key, zero-padded, with odd parity.
QByteArray keyPart(const QByteArray& key, int offset)
{
    QByteArray part = key.mid(offset, DES_KEY_PART_SIZE);
    part.append(DES_KEY_PART_SIZE - part.size(), '\0');
    DES_set_odd_parity(reinterpret_cast<DES_cblock*>(part.data()));
    return part;
}

DES_cblock* asBlock(QByteArray& part)
{
    return reinterpret_cast<DES_cblock*>(part.data());
}

// OpenSSL's const_DES_cblock is not const; its readers only read.
const_DES_cblock* asConstBlock(const QByteArray& part)
{
    return reinterpret_cast<const_DES_cblock*>(const_cast<char*>(part.constData()));
}

// 24 new key bytes: three random odd-parity parts that are not weak keys.
QByteArray generateKey()
{
    const QByteArray seed = QUuid::createUuid().toString(QUuid::WithBraces).toLatin1();
    RAND_seed(seed.constData(), static_cast<int>(seed.size()));

    QByteArray key;
    for (int i = 0; i < 3; ++i) {
        QByteArray part(DES_KEY_PART_SIZE, '\0');
        DES_key_schedule schedule;
        const bool made = DES_random_key(asBlock(part)) == 1 && part.count('\0') != DES_KEY_PART_SIZE
            && DES_set_key_checked(asConstBlock(part), &schedule) == 0;
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        if (!made)
            throw Exception(QStringLiteral("Failed to generate password key"), 0);
        key.append(part);
    }
    return key;
}

} // namespace

void DataEncrypter::init(const QByteArray& key)
{
    m_key1 = keyPart(key, 0);
    m_key2 = keyPart(key, DES_KEY_PART_SIZE);
    m_key3 = keyPart(key, 2 * DES_KEY_PART_SIZE);
}

void DataEncrypter::init(const QString& keyFilePath)
{
    initKey(keyFilePath);
}

void DataEncrypter::setKey(const QString& base64Key)
{
    init(QByteArray::fromBase64(base64Key.toUtf8()));
}

void DataEncrypter::initKey(const QString& keyFilePath)
{
    // A key file that exists is never replaced: whatever was encrypted under
    // it would be lost for good.
    if (QFileInfo::exists(keyFilePath))
        loadKeyFile(keyFilePath);
    else
        createKeyFile(keyFilePath);
}

void DataEncrypter::loadKeyFile(const QString& keyFilePath)
{
    QFile file(keyFilePath);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Could not read key file %1: %2").arg(keyFilePath, file.errorString()), 0);
    const QByteArray key = file.read(DES_KEY_SIZE);
    if (key.size() < DES_KEY_SIZE) {
        if (file.error() != QFileDevice::NoError)
            throw Exception(QStringLiteral("Could not read key file %1: %2").arg(keyFilePath, file.errorString()), 0);
        throw Exception(QStringLiteral("Key file %1 is shorter than %2 bytes").arg(keyFilePath).arg(DES_KEY_SIZE), 0);
    }
    init(key);
}

void DataEncrypter::createKeyFile(const QString& keyFilePath)
{
    const QByteArray key = generateKey();
    // Never replaces a key file that someone else created meanwhile: its key
    // is the one to use.
    QString error;
    bool existed = false;
    if (!createFileAtomically(keyFilePath, key, QFileDevice::ReadOwner | QFileDevice::WriteOwner, &error, nullptr,
                              &existed)) {
        if (existed) {
            loadKeyFile(keyFilePath);
            return;
        }
        throw Exception(QStringLiteral("Could not create key file %1: %2").arg(keyFilePath, error), 0);
    }
    init(key);
}

QByteArray DataEncrypter::encrypt(const QByteArray& plain) const
{
    if (plain.isEmpty())
        return QByteArray();
    QByteArray out(plain.size(), Qt::Uninitialized);
    desCfb(plain, out, 1);
    return out;
}

QByteArray DataEncrypter::encrypt(const QString& plain) const
{
    return encrypt(plain.toUtf8());
}

QByteArray DataEncrypter::decryptToBytes(const QByteArray& cipher) const
{
    if (cipher.isEmpty())
        return QByteArray();
    QByteArray out(cipher.size(), Qt::Uninitialized);
    desCfb(cipher, out, 0);
    return out;
}

QString DataEncrypter::decrypt(const QByteArray& cipher) const
{
    if (cipher.isEmpty())
        return QString();
    return QString::fromUtf8(decryptToBytes(cipher));
}

void DataEncrypter::desCfb(const QByteArray& in, QByteArray& out, int enc) const
{
    if (m_key1.size() != DES_KEY_PART_SIZE)
        throw Exception(QStringLiteral("Data encrypter used before it was given a key"), 0);
    if (out.size() != in.size())
        out.resize(in.size());
    // Schedules and IV live on the stack of each call, so concurrent calls
    // share nothing they write.
    DES_key_schedule schedule1;
    DES_key_schedule schedule2;
    DES_key_schedule schedule3;
    DES_set_key_unchecked(asConstBlock(m_key1), &schedule1);
    DES_set_key_unchecked(asConstBlock(m_key2), &schedule2);
    DES_set_key_unchecked(asConstBlock(m_key3), &schedule3);
    DES_cblock iv;
    std::memcpy(iv, m_key1.constData(), sizeof(iv));

    DES_ede3_cfb_encrypt(reinterpret_cast<const unsigned char*>(in.constData()),
                         reinterpret_cast<unsigned char*>(out.data()), 8, static_cast<long>(in.size()), &schedule1,
                         &schedule2, &schedule3, &iv, enc);

    OPENSSL_cleanse(&schedule1, sizeof(schedule1));
    OPENSSL_cleanse(&schedule2, sizeof(schedule2));
    OPENSSL_cleanse(&schedule3, sizeof(schedule3));
}

} // namespace tesk::rest

#pragma GCC diagnostic pop
