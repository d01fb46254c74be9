#pragma once

#include "rest/dataencrypter.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tesk::rest {

// The shared secret whose key encrypts what every instance of a shared
// database must read: the configuration features' data and the secrets of
// installed certificates. Its text is the Base64 form of the key bytes.
inline const QString SHARED_CIPHER_SECRET = QStringLiteral("setup_info_key");
// How many bytes of that key the cipher uses.
inline constexpr int SHARED_CIPHER_KEY_SIZE = 24;

// The key bytes of the secret's stored text; empty when the text holds
// fewer than SHARED_CIPHER_KEY_SIZE bytes (also for a missing secret).
QByteArray sharedCipherKey(const QString& storedSecret);

// An encrypter keyed from the secret's stored text; none when the text
// holds no key.
std::optional<DataEncrypter> sharedCipher(const QString& storedSecret);

// A secret's text as it is stored: the Base64 form of the cipher text of
// its UTF-8 bytes. Any thread.
QString encryptSecretText(const DataEncrypter& cipher, const QString& plain);
// The text encryptSecretText stored; a null text for an empty one. Text
// that was no Base64 decrypts to noise, which the caller's parse refuses.
QString decryptSecretText(const DataEncrypter& cipher, const QString& stored);

} // namespace tesk::rest
