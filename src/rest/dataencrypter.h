#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::rest {

// Encrypts short secrets with three-key triple DES (EDE) in 8-bit cipher
// feedback, IV = the first key part: the cipher text is exactly as long as the
// plain text, with no header, padding or tag. A plain value; give it a key with
// one of the key operations before the first encrypt or decrypt (the cipher
// calls throw tesk::Exception on an encrypter without a key). Once keyed,
// encrypt and decrypt may run from any number of threads at once; a key
// operation must not overlap any other call on the same object.
class DataEncrypter
{
public:
    // Key parts from bytes 0-7, 8-15 and 16-23 (zero-padded when short, later
    // bytes ignored), each forced to odd parity.
    void init(const QByteArray& key);
    // Loads the key file (its first 24 bytes), or creates it with a new random
    // key, mode 0600, when the path does not exist. Throws tesk::Exception
    // (code 0) naming the path when an existing file is shorter than 24 bytes
    // or cannot be read (the file is left as it is), or when a new file cannot
    // be written; "Failed to generate password key" when no key could be made.
    void init(const QString& keyFilePath);
    // The key as standard Base64 text; characters outside the alphabet are skipped.
    void setKey(const QString& base64Key);

    // An empty input gives an empty result; the output is as long as the input.
    QByteArray encrypt(const QByteArray& plain) const;
    // Encrypts the UTF-8 bytes of the text.
    QByteArray encrypt(const QString& plain) const;
    QByteArray decryptToBytes(const QByteArray& cipher) const;
    // The decrypted bytes as UTF-8 text; a null string for an empty input.
    QString decrypt(const QByteArray& cipher) const;

    // One cipher pass over `in` into `out`, which is sized to `in`;
    // `enc` 1 encrypts, 0 decrypts.
    void desCfb(const QByteArray& in, QByteArray& out, int enc) const;

private:
    void initKey(const QString& keyFilePath);
    void loadKeyFile(const QString& keyFilePath);
    void createKeyFile(const QString& keyFilePath);

    QByteArray m_key1;
    QByteArray m_key2;
    QByteArray m_key3;
};

} // namespace tesk::rest
