#pragma once

#include "rest/ldapencryption.h"

#include <QtCore/QVariantMap>

namespace tesk::rest {

// One server of an LDAP or Active Directory directory. A plain value.
class LdapServer
{
public:
    // Reads "host", "port" and "encryption". Never fails: "ldap://" and
    // "ldaps://" are removed from the host wherever they stand, in any case;
    // a missing or non-numeric port gives 0 and an unknown encryption name 0.
    static LdapServer fromJson(const QVariantMap& json);
    // "host", "port" and the encryption's name ("content_invalid" for 0).
    QVariantMap toJson() const;

    // A host name or address without a scheme.
    QString host;
    int port = 0;
    LdapEncryptionType encryption = LdapEncryptionType(0);
};

} // namespace tesk::rest
