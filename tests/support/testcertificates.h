#pragma once

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

namespace testsupport {

struct TestCredential
{
    QSslCertificate certificate;
    QSslKey key;
};

enum class TestKeyKind { Ec, Rsa };

// A fresh private key: P-256, or RSA of 2048 bits.
QSslKey makeTestKey(TestKeyKind kind);

// A certificate authority made at test time and a server certificate for
// 127.0.0.1 and localhost that it signed, each with a fresh key of the kind.
struct TestPki
{
    TestCredential authority;
    TestCredential server;
};

TestPki makeTestPki(TestKeyKind kind = TestKeyKind::Ec);
// The same with a server certificate that names the host alone: a server
// reached as 127.0.0.1 with it fails the host name check.
TestPki makeTestPkiForHost(const QString& hostName, TestKeyKind kind = TestKeyKind::Ec);

// Trusts the certificate authority through the process-wide TLS defaults
// while alive.
class ScopedTrustedAuthority
{
public:
    explicit ScopedTrustedAuthority(const QSslCertificate& authority)
        : m_previous(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = m_previous;
        trusting.addCaCertificate(authority);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~ScopedTrustedAuthority() { QSslConfiguration::setDefaultConfiguration(m_previous); }
    ScopedTrustedAuthority(const ScopedTrustedAuthority&) = delete;
    ScopedTrustedAuthority& operator=(const ScopedTrustedAuthority&) = delete;

private:
    const QSslConfiguration m_previous;
};

} // namespace testsupport
