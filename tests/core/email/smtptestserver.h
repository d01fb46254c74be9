#pragma once

#include "support/testcertificates.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include <sys/types.h>

namespace emailtest {

inline const QString SMTP_USER = QStringLiteral("mailer");
inline const QString SMTP_PASSWORD = QStringLiteral("mail-secret-\u00e9");

// An SMTP server of its own (tests/core/email/smtptestserver.py) on free
// 127.0.0.1 ports: plain, STARTTLS (required) and SSL, with the server
// credential, AUTH PLAIN and LOGIN for SMTP_USER. Every message it takes is
// kept for messages(). Killed when the object goes, and by the kernel when
// the test process dies first. Throws std::runtime_error with the server's
// log when it cannot start.
class SmtpTestServer
{
public:
    explicit SmtpTestServer(const testsupport::TestCredential& serverCredential);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    quint16 plainPort() const { return m_ports[0]; }
    quint16 startTlsPort() const { return m_ports[1]; }
    quint16 sslPort() const { return m_ports[2]; }

    // The messages received so far, oldest first: "mail_from", "rcpt_tos",
    // "mechanism" (the login method, empty without), "from", "to",
    // "subject" (decoded) and "parts" ({"content_type", "filename", "data"
    // as Base64}).
    QList<QVariantMap> messages() const;
    // Forgets what was received.
    void clear() const;

private:
    bool start(QString& log);
    void stop();

    QTemporaryDir m_folder;
    pid_t m_pid = -1;
    quint16 m_ports[3] = {};
};

} // namespace emailtest
