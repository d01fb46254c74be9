/*
 * Carries texts through encryption and Base64 and back, with a cipher keyed from a stored secret.
 * sharedCipherKey returns either exactly SHARED_CIPHER_KEY_SIZE bytes or none, and sharedCipher
 * relies on that to tell whether there is a key.
 */
#include "rest/sharedsecretcipher.h"

namespace tesk::rest {

QByteArray sharedCipherKey(const QString& storedSecret)
{
    const QByteArray key = QByteArray::fromBase64(storedSecret.toLatin1());
    // 23 decoded bytes give no key; of 32, the first 24 are used.
    if (key.size() < SHARED_CIPHER_KEY_SIZE)
        return {};
    return key.left(SHARED_CIPHER_KEY_SIZE);
}

std::optional<DataEncrypter> sharedCipher(const QString& storedSecret)
{
    const QByteArray key = sharedCipherKey(storedSecret);
    if (key.isEmpty())
        return std::nullopt;
    DataEncrypter cipher;
    cipher.init(key);
    return cipher;
}

QString encryptSecretText(const DataEncrypter& cipher, const QString& plain)
{
    return QString::fromLatin1(cipher.encrypt(plain).toBase64());
}

QString decryptSecretText(const DataEncrypter& cipher, const QString& stored)
{
    return cipher.decrypt(QByteArray::fromBase64(stored.toLatin1()));
}

} // namespace tesk::rest
