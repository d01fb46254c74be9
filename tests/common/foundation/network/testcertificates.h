#pragma once

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

namespace testsupport {

struct TestCredential
{
    QSslCertificate certificate;
    QSslKey key;
};

// A certificate authority made at test time and a server certificate for
// 127.0.0.1 that it signed, each with a fresh P-256 key.
struct TestPki
{
    TestCredential authority;
    TestCredential server;
};

TestPki makeTestPki();

} // namespace testsupport
