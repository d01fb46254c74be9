#pragma once

#include "common/foundation/exception.h"
#include "rest/ldapschema.h"
#include "rest/ldapserver.h"
#include "rest/user.h"
#include "rest/userdirectorytype.h"

#include <memory>
#include <optional>

namespace tesk::ldap {
class Connection;
class Entry;
} // namespace tesk::ldap

namespace tesk::rest {

// The connection to a directory server or the bind failed; the message is
// the one shown to administrators ("Server unreachable", the server's own
// text, ...). Code 0.
class LdapGeneralException : public tesk::Exception
{
public:
    explicit LdapGeneralException(const QString& message);
    ~LdapGeneralException() override;
};

// The server refused the bind name and password.
class LdapInvalidCredentialsException : public LdapGeneralException
{
public:
    explicit LdapInvalidCredentialsException(const QString& message);
    ~LdapInvalidCredentialsException() override;
};

// TLS could not be set up: an untrusted certificate, a host name it does not
// name, or a failed handshake.
class LdapSecurityException : public LdapGeneralException
{
public:
    explicit LdapSecurityException(const QString& message);
    ~LdapSecurityException() override;
};

// One connection to one server of a directory, owned by the operation that
// makes it and used by one thread. Disconnected when constructed; connect()
// opens and binds, disconnect() or the destructor closes.
class LDAPCommInstance
{
public:
    // The bind name and password are the directory's, or a user's for a
    // password check; both empty bind anonymously. The CA certificate path
    // is the manager's and must outlive the instance; an empty path, or one
    // naming an absent or empty file, leaves the system's trust store in use.
    LDAPCommInstance(UserDirectoryType directoryType, const LdapServer& server, const QString& bindDn,
                     const QString& bindPassword, const LdapFullSchema& schema, const QString* caCertificatePath);
    ~LDAPCommInstance();
    LDAPCommInstance(const LDAPCommInstance&) = delete;
    LDAPCommInstance& operator=(const LDAPCommInstance&) = delete;

    // "ldap://host:port", or "ldaps://host:port" for SSL.
    QString getFullyQualifiedLdapUri() const;
    // Connects (after closing an earlier connection), starts TLS for
    // StartTLS and binds. Throws LdapSecurityException, then
    // LdapInvalidCredentialsException, else LdapGeneralException; the
    // failed connection stays until disconnect().
    void connect();
    void disconnect();

    // The search filter of an account: for Active Directory the object
    // categories, then the object classes, then the account attributes, each
    // group an OR; the account is matched literally.
    QString buildFindAccountSearchCriteria(const QString& accountName,
                                           const LdapFullSchema::LdapSchemaPart& part) const;
    // The one entry the filter finds under the base DN; none without a
    // connection, when the search fails or when it finds none or several.
    std::optional<ldap::Entry> findLdapEntry(const QString& filter, const QString& baseDn);
    // Fills the account, display name, "dn", "email" and the membership
    // lists of the part from the entry; true when it has an account and a DN.
    bool getUserFromLdapEntry(const ldap::Entry& entry, const LdapFullSchema::LdapSchemaPart& part,
                              User& user) const;
    bool findAccount(const QString& accountName, const LdapFullSchema::LdapSchemaPart& part, User& user);
    // As findAccount with the user or group part; "group" tells which.
    bool findUserAccount(const QString& accountName, User& user);
    bool findGroupAccount(const QString& accountName, User& user);

private:
    UserDirectoryType m_directoryType;
    QString m_host;
    int m_port;
    LdapEncryptionType m_encryption;
    QString m_bindDn;
    QString m_bindPassword;
    LdapFullSchema::LdapSchemaPart m_userPart;
    LdapFullSchema::LdapSchemaPart m_groupPart;
    const QString* m_caCertificatePath;
    std::unique_ptr<ldap::Connection> m_connection;
};

// An RFC 4515 assertion value: "*", "(", ")", "\" and NUL as a backslash and
// two hexadecimal digits.
QString escapeLdapFilterValue(const QString& value);

} // namespace tesk::rest
