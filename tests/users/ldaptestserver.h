#pragma once

#include "support/testcertificates.h"

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <sys/types.h>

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

} // namespace testsupport
