#pragma once

#include <QtCore/QString>

#include <memory>

namespace tesk::core {

class MimeMessage;

namespace smtpinternal {
struct Handle;
struct Transfer;
} // namespace smtpinternal

// An SMTP client for one server, on libcurl. Every call blocks the calling
// thread until the exchange ends, at most CONNECT_TIMEOUT_S to connect and
// TRANSFER_TIMEOUT_S for a whole exchange. One thread uses an object at a
// time. SSL and STARTTLS verify the server's chain and host name against the
// trust store given at construction (the system's when empty); an untrusted
// server fails the call. Passwords never reach a log.
class SmtpClient
{
public:
    enum ConnectionType { TcpConnection = 0, SslConnection = 1, TlsConnection = 2 };
    enum AuthMethod { AuthPlain = 0, AuthLogin = 1 };

    static constexpr long CONNECT_TIMEOUT_S = 30;
    static constexpr long TRANSFER_TIMEOUT_S = 120;

    // Unconnected. caFile: a PEM file of the authorities to trust instead of
    // the system's.
    SmtpClient(const QString& host, int port, ConnectionType connectionType, const QString& caFile = QString());
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Opens the connection (TLS included) and checks the server answers NOOP.
    bool connectToHost();
    // Runs the dialogue up to a successful authentication with the method,
    // then NOOP; false also when the server offers no authentication. Later
    // sends log in the same way.
    bool login(const QString& user, const QString& password, AuthMethod method = AuthPlain);
    // Sends the message to all its recipients; true when the server accepted
    // it. A message whose header fields hold a line break, or without
    // sender or recipients, fails before any connection.
    bool sendMail(const MimeMessage& message);
    // Ends the dialogue and closes the connection.
    void quit();

    // The server's last reply, else what made the last call fail.
    QString getResponseText() const { return m_responseText; }

private:
    bool perform(smtpinternal::Transfer& transfer);

    QString m_host;
    int m_port;
    ConnectionType m_connectionType;
    QString m_caFile;
    bool m_loggedIn = false;
    QString m_user;
    QString m_password;
    AuthMethod m_method = AuthPlain;
    QString m_responseText;
    std::unique_ptr<smtpinternal::Handle> m_handle;
};

} // namespace tesk::core
