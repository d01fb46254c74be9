#pragma once

#include "common/foundation/exception.h"
#include "rest/dataencrypter.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tesk::rest {

// The shared secret that keys the ciphers of the database's stores, so that
// every core instance of one database reads what another wrote. It holds the
// key as Base64 text.
inline const QString SHARED_KEY_SECRET = QStringLiteral("setup_info_key");
// The bytes of a key: a DataEncrypter's three key parts.
inline constexpr int SHARED_KEY_SIZE = 24;

// The key that the stored secret text holds. Throws tesk::Exception (code 0)
// when it decodes to fewer than SHARED_KEY_SIZE bytes. Pure; any thread.
inline QByteArray sharedKeyFromSecret(const QString& stored)
{
    const QByteArray key = QByteArray::fromBase64(stored.toLatin1());
    if (key.size() < SHARED_KEY_SIZE)
        throw Exception(QStringLiteral("Stored secret '%1' is not a key").arg(SHARED_KEY_SECRET), 0);
    return key.left(SHARED_KEY_SIZE);
}

// An encrypter keyed from the stored secret text; none when there is no
// text or it holds no key. Any thread.
inline std::optional<DataEncrypter> sharedCipher(const QString& stored)
{
    if (stored.isEmpty())
        return std::nullopt;
    try {
        DataEncrypter cipher;
        cipher.init(sharedKeyFromSecret(stored));
        return cipher;
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// A value as the stores keep it encrypted in a text column or secret: the
// Base64 form of the cipher text of its UTF-8 bytes. Any thread.
inline QString encryptToText(const DataEncrypter& cipher, const QString& plain)
{
    return QString::fromLatin1(cipher.encrypt(plain).toBase64());
}

// The bytes encryptToText stored; empty for an empty text. A text that was
// no Base64 decrypts to noise, which the caller's parse refuses.
inline QByteArray decryptFromText(const DataEncrypter& cipher, const QString& stored)
{
    return cipher.decryptToBytes(QByteArray::fromBase64(stored.toLatin1()));
}

} // namespace tesk::rest
