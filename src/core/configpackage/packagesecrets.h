#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

// The secrets of the settings document sealed under the package's password:
// the ZIP format's own encryption, which the package's readers need, gives
// way without the password, so each secret is sealed again with AES-256-GCM
// under a key PBKDF2-HMAC-SHA256 derives from the password and a salt of the
// package's own. Sealed are the users part's entity secret, each user's API
// key digest and settings (its password hash among them), and each settings
// record's secret. The document names the derivation under SEALING_KEY; a
// document without it is of the earlier form, whose secrets stand in clear
// and are read as they are. Pure; any thread.
namespace tesk::core::configpackage {

inline const QString SEALING_KEY = QStringLiteral("sealing");
// How a sealed value's text begins; the rest is the Base64 form of the
// 12-byte nonce, the cipher text and the 16-byte tag.
inline const QString SEALED_PREFIX = QStringLiteral("aes-256-gcm:");
inline constexpr int SEALING_ITERATIONS = 310000;

// A key derived from the password for one package, with the salt and the
// iterations that derive it again. Invalid when the derivation failed.
class SealingKey
{
public:
    // A new salt of the system's secure random source.
    static SealingKey create(const QString& password);
    // The key of a document's SEALING_KEY object; none when the object is
    // not one this form writes.
    static std::optional<SealingKey> of(const QVariantMap& description, const QString& password);

    bool isValid() const { return m_key.size() == 32; }
    QVariantMap description() const;

    QString seal(const QString& plain) const;
    // The plain text of a sealed value; none when it is no sealed value or
    // does not open with this key (a wrong password, a changed value).
    std::optional<QString> open(const QString& sealed) const;

private:
    QByteArray m_salt;
    int m_iterations = SEALING_ITERATIONS;
    QByteArray m_key;
};

// Seals the secrets of the settings document in place and names the key;
// false, the document in an unknown state, when the system's cipher failed.
bool sealSecrets(QVariantMap& document, const QString& password);
// Opens the sealed secrets in place. A document of the earlier form is left
// as it is. False, the document in an unknown state, when a value does not
// open or a sealed value comes without a key to open it.
bool openSecrets(QVariantMap& document, const QString& password);

} // namespace tesk::core::configpackage
