#pragma once

#include "rest/user.h"
#include "rest/userdirectory.h"

#include <QtCore/QObject>

namespace tesk::rest {

// The file, in the folder the manager is given, whose CA certificates
// verify the directory servers' TLS certificates.
inline const QString LDAP_CA_CERTIFICATE_FILE = QStringLiteral("ldap-ca.pem");

// What the user manager asks of LDAP and Active Directory servers: test a
// directory's servers, find an account, prove a password by binding. Every
// operation tries the directory's servers in their order, each on a new
// connection closed before the next, runs on the calling thread and never
// throws; any number of threads may call at once.
class LDAPCommunicationManager : public QObject
{
    Q_OBJECT

public:
    // The data directory: "ldap-ca.pem" in it, when present and not empty,
    // holds the certificate authorities servers are checked against;
    // otherwise the system's trust store is used.
    explicit LDAPCommunicationManager(const QString& dataDirectory);
    ~LDAPCommunicationManager() override;

    // Connects and binds to every server with the directory's bind name and
    // password. The details' "servers" becomes one map per server with
    // "error": empty on success, else the failure text; maps the caller put
    // there are kept when their number matches the servers'. False when a
    // server failed or the directory is neither LDAP nor Active Directory
    // (then the details stay as they were).
    bool testConnection(const UserDirectory& directory, QVariantMap& details);
    // Looks the account up, as a group when `group` is set, on the first
    // server that answers. Found: the user holds "DIRECTORY/account", the
    // directory's id and type, the display name and the attributes of the
    // schema. Not found: the error text holds the last connection failure,
    // or stays as given when every server answered.
    bool findUser(const UserDirectory& directory, const QString& accountName, bool group, User& user,
                  QString& error);
    // Binds as the user's "dn" with the password. Invalid credentials end
    // the search at once; an unreachable server or another failure passes
    // to the next one. An empty password is refused without a connection.
    bool validateUserPassword(const UserDirectory& directory, const User& user, const QString& password);
    // True for LDAP and Active Directory directories.
    bool ensureRemoteDirectory(const UserDirectory& directory) const;

private:
    QString m_caCertificatePath;
};

} // namespace tesk::rest
