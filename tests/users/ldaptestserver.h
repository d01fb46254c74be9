#pragma once

#include "rest/ldapencryption.h"
#include "support/testcertificates.h"

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include <sys/types.h>

#include <memory>

namespace testsupport {

// A slapd of its own on free 127.0.0.1 ports, "ldap://" and "ldaps://", with
// the server credential for TLS and the fixture LDIF loaded through LDAP (so
// that overlays see it). Killed when the object goes, and by the kernel when
// the test process dies first.
//
// Start it before any test thread exists: a child process started from a
// threaded test process confuses ThreadSanitizer. Throws std::runtime_error,
// with slapd's log, when it cannot start; nothing stays running then.
class LdapTestServer
{
public:
    static inline const QString SUFFIX = QStringLiteral("dc=quillon,dc=test");

    LdapTestServer(const TestCredential& serverCredential, const QString& fixtureLdif);
    ~LdapTestServer();
    LdapTestServer(const LdapTestServer&) = delete;
    LdapTestServer& operator=(const LdapTestServer&) = delete;

    quint16 ldapPort() const { return m_ldapPort; }
    quint16 ldapsPort() const { return m_ldapsPort; }

private:
    bool start(QString& log);
    void stop();

    QTemporaryDir m_folder;
    pid_t m_pid = -1;
    quint16 m_ldapPort = 0;
    quint16 m_ldapsPort = 0;
};

// The servers of the whole test run, loaded with ldapfixture.ldif: one with
// a certificate for 127.0.0.1 and localhost and, for the TLS suites, one
// whose certificate names another host. A global test environment starts
// them before any test thread exists, and only when a suite whose name
// contains "Ldap" and ends in "IT" runs ("LdapTls" for the second server).
struct LdapServers
{
    TestPki pki = makeTestPki();
    TestPki wrongHostPki = makeTestPkiForHost(QStringLiteral("ldap.quillon.test"));
    std::unique_ptr<LdapTestServer> server;
    std::unique_ptr<LdapTestServer> wrongHostServer;
};

// Null when no such suite runs or the servers could not start (the
// environment then reports a failure).
LdapServers* ldapServers();

// Entries of the fixture and its read-only bind account.
inline const QString LDAP_PEOPLE = QStringLiteral("ou=people,") + LdapTestServer::SUFFIX;
inline const QString LDAP_GROUPS = QStringLiteral("ou=groups,") + LdapTestServer::SUFFIX;
inline const QString LDAP_READER = QStringLiteral("cn=reader,") + LdapTestServer::SUFFIX;
inline const QString LDAP_READER_PASSWORD = QStringLiteral("reader-secret");

// A directory's server entry: host, port and the encryption's name.
QVariantMap ldapServerEntry(int port, tesk::rest::LdapEncryptionType encryption = tesk::rest::LdapEncryptionType::None,
                            const QString& host = QStringLiteral("127.0.0.1"));
// The entry of the fixture server: its ldaps port for SSL, else its ldap port.
QVariantMap ldapFixtureServerEntry(tesk::rest::LdapEncryptionType encryption = tesk::rest::LdapEncryptionType::None);
// The entry of a loopback port nobody listens on.
QVariantMap ldapClosedServerEntry();
// The REST form of a new LDAP directory "acme" on the servers, bound as the
// fixture's reader, over its people and groups with a schema of their
// object classes.
QVariantMap ldapDirectoryRequest(const QVariantList& servers);

// A loopback listener that never accepts: the kernel completes connections
// to it and nobody answers them.
class SilentListener
{
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return m_port; }
    // Whether a connection is waiting; takes it.
    bool connectionArrived();

private:
    int m_fd;
    int m_port = 0;
};

} // namespace testsupport
