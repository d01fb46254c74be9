#pragma once

#include "common/foundation/logtestsupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QSslConfiguration>

#include <functional>

namespace testsupport {

// Runs the calling thread's events (deferred deletions included) until the
// condition holds or the time is up.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The captured lines logged so far with the message id.
inline QList<QString> linesWithId(LogCapture& capture, quint64 id)
{
    const QString tag = QStringLiteral("[msgid: %1]").arg(id);
    QList<QString> lines;
    for (const QString& line : capture.sync())
        if (line.endsWith(tag))
            lines.append(line);
    return lines;
}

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
