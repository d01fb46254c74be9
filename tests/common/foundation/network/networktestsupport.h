#pragma once

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QSslConfiguration>

#include <functional>

namespace testsupport {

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
