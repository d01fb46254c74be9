#include "rest/ldapserver.h"

#include "rest/userdirectorykeys.h"

namespace tesk::rest {

LdapServer LdapServer::fromJson(const QVariantMap& json)
{
    LdapServer server;
    server.host = json.value(directorykey::HOST).toString();
    server.host.remove(QStringLiteral("ldap://"), Qt::CaseInsensitive);
    server.host.remove(QStringLiteral("ldaps://"), Qt::CaseInsensitive);
    server.port = json.value(directorykey::PORT).toInt();
    server.encryption = stringToLdapEncryptionType(json.value(directorykey::ENCRYPTION).toString());
    return server;
}

QVariantMap LdapServer::toJson() const
{
    return {{directorykey::HOST, host}, {directorykey::PORT, port},
        {directorykey::ENCRYPTION, ldapEncryptionTypeToString(encryption)}};
}

} // namespace tesk::rest
