/*
 * Runs connection tests, account lookups and password checks against the servers of a directory,
 * one after the other. Each server gets its own LDAPCommInstance, which is connected, used and
 * disconnected before the next one starts. The operations differ in when they stop: a connection
 * test visits every server, a lookup ends at the first match, and a password check ends at the
 * first successful bind or refused password. The CA path is the only state they share, and it is
 * not changed after construction.
 */
#include "users/ldapcommunicationmanager.h"

#include "rest/entitykeys.h"
#include "rest/userdirectorykeys.h"
#include "users/ldapcomminstance.h"

#include <QtCore/QDir>

namespace tesk::rest {

namespace {

const QString SERVER_ERROR_KEY = QStringLiteral("error");

} // namespace

// An empty data directory gives an empty path, not a file name relative to the working directory.
LDAPCommunicationManager::LDAPCommunicationManager(const QString& dataDirectory)
    : m_caCertificatePath(dataDirectory.isEmpty() ? QString() : QDir(dataDirectory).filePath(LDAP_CA_CERTIFICATE_FILE))
{
}

LDAPCommunicationManager::~LDAPCommunicationManager() = default;

bool LDAPCommunicationManager::ensureRemoteDirectory(const UserDirectory& directory) const
{
    return directory.type == UserDirectoryType::Ldap || directory.type == UserDirectoryType::ActiveDirectory;
}

bool LDAPCommunicationManager::testConnection(const UserDirectory& directory, QVariantMap& details)
{
    if (!ensureRemoteDirectory(directory))
        return false;
    const QList<LdapServer> servers = directory.getServers();
    // Takes the list out of the details, to be put back with the results below. With two servers,
    // two given maps are matched by position; one or three cannot be matched, so they are dropped
    // and fresh maps used.
    QVariantList given = details.take(directorykey::SERVERS).toList();
    if (!given.isEmpty() && given.size() != servers.size())
        given.clear();

    bool result = true;
    QVariantList tested;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        // The test only connects and binds and never searches, so the schema has no effect and the
        // default one will do.
        LDAPCommInstance instance(directory.type, servers.at(i), directory.settings.value(directorykey::USER).toString(),
                                  directory.settings.value(entitykey::PASSWORD).toString(), getDefaultADSchema(),
                                  &m_caCertificatePath);
        QVariantMap entry = given.isEmpty() ? QVariantMap() : given.at(i).toMap();
        try {
            instance.connect();
            entry.insert(SERVER_ERROR_KEY, QString());
        } catch (const LdapGeneralException& e) {
            entry.insert(SERVER_ERROR_KEY, e.message());
            result = false;
        }
        tested.append(entry);
        instance.disconnect();
    }
    details.insert(directorykey::SERVERS, tested);
    return result;
}

bool LDAPCommunicationManager::findUser(const UserDirectory& directory, const QString& accountName, bool group,
                                        User& user, QString& error)
{
    if (!ensureRemoteDirectory(directory))
        return false;
    const LdapFullSchema schema = directory.getSchema();
    for (const LdapServer& server : directory.getServers()) {
        LDAPCommInstance instance(directory.type, server, directory.settings.value(directorykey::USER).toString(),
                                  directory.settings.value(entitykey::PASSWORD).toString(), schema,
                                  &m_caCertificatePath);
        bool found = false;
        try {
            instance.connect();
            // A server that answers without a match does not end the loop; the next one is asked
            // as well.
            found = group ? instance.findGroupAccount(accountName, user) : instance.findUserAccount(accountName, user);
        } catch (const LdapGeneralException& e) {
            // A later server may still find the account, and this text then stays set, so callers
            // must go by the returned value.
            error = e.message();
        }
        instance.disconnect();
        if (found) {
            user.directoryId = directory.id();
            user.directoryType = directory.type;
            user.name = User::getCombinedUserName(user.name, directory.name);
            return true;
        }
    }
    return false;
}

bool LDAPCommunicationManager::validateUserPassword(const UserDirectory& directory, const User& user,
                                                    const QString& password)
{
    // An empty password or name would make the bind anonymous or
    // unauthenticated, and many servers accept that.
    const QString dn = user.settings.value(entitykey::DN).toString();
    if (password.isEmpty() || dn.trimmed().isEmpty())
        return false;
    const LdapFullSchema schema = directory.getSchema();
    for (const LdapServer& server : directory.getServers()) {
        LDAPCommInstance instance(directory.type, server, dn, password,
                                  schema, &m_caCertificatePath);
        try {
            instance.connect();
            instance.disconnect();
            return true;
        } catch (const LdapInvalidCredentialsException&) {
            // This handler must stand before the general one, its base class, which would
            // otherwise take the refusal and pass the same password on to the next server.
            instance.disconnect();
            return false;
        } catch (const LdapGeneralException&) {
            instance.disconnect();
        }
    }
    return false;
}

} // namespace tesk::rest
