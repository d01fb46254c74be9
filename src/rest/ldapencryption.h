#pragma once

#include <QtCore/QString>

namespace tesk::rest {

// How the connection to an LDAP server is protected; 0 stands for an
// unknown name.
enum class LdapEncryptionType : quint32 {
    None = 1,
    Ssl = 2,
    StartTls = 3,
};

// The names of the encryption types, also the values of a server's
// "encryption".
inline const QString CONST_LDAP_ENC_NONE = QStringLiteral("None");
inline const QString CONST_LDAP_ENC_SSL = QStringLiteral("SSL");
inline const QString CONST_LDAP_ENC_TLS = QStringLiteral("StartTLS");

// The type of a name, compared exactly; 0 for any other text. Any thread.
LdapEncryptionType stringToLdapEncryptionType(const QString& name);
// The name of a type; "content_invalid" for a value without one. Any thread.
QString ldapEncryptionTypeToString(LdapEncryptionType type);

} // namespace tesk::rest
