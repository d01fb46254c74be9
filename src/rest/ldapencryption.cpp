#include "rest/ldapencryption.h"

#include "rest/enumnames.h"

namespace tesk::rest {

namespace {

const EnumNames<LdapEncryptionType>& encryptionNames()
{
    static const EnumNames<LdapEncryptionType> names{{CONST_LDAP_ENC_NONE, LdapEncryptionType::None},
        {CONST_LDAP_ENC_SSL, LdapEncryptionType::Ssl}, {CONST_LDAP_ENC_TLS, LdapEncryptionType::StartTls}};
    return names;
}

} // namespace

LdapEncryptionType stringToLdapEncryptionType(const QString& name)
{
    return encryptionNames().fromName(name);
}

QString ldapEncryptionTypeToString(LdapEncryptionType type)
{
    return encryptionNames().name(type);
}

} // namespace tesk::rest
