#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <vector>

// A thin layer over libldap: one connection, its TLS options, StartTLS, a
// simple bind, a subtree search and unbind. Every call blocks the calling
// thread and is bounded by the time-outs below; a connection is used by one
// thread at a time.
namespace tesk::ldap {

// A failed call: libldap's result code (negative for client-side errors,
// the LDAP result code of the server's answer otherwise) and a diagnostic
// text, the server's when it sent one, else libldap's text for the code.
class Error : public std::exception
{
public:
    Error(int resultCode, const QString& diagnostic, bool tls = false);

    int resultCode() const { return m_resultCode; }
    const QString& diagnostic() const { return m_diagnostic; }
    // The failure is TLS's: no TLS context could be made, or the handshake
    // on an established connection failed (libldap reports that as "connect
    // error" after StartTLS and as "server down" on an ldaps connection).
    bool tls() const { return m_tls; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_resultCode;
    QString m_diagnostic;
    bool m_tls;
    QByteArray m_what;
};

// One entry of a search result with its attributes in the order the server
// sent them.
class Entry
{
public:
    struct Attribute
    {
        QString name;
        QStringList values;
    };

    // The values of the attribute; names compare without regard to case, as
    // LDAP attribute descriptions do. Empty when the entry lacks it.
    QStringList values(const QString& name) const;

    QString dn;
    QList<Attribute> attributes;
};

// Time bounds every connection sets: the TCP connect and TLS handshake, and
// each bind, StartTLS and search (also sent to the server as the search's
// time limit, in whole seconds).
class Timeouts
{
public:
    static int networkMs();
    static int operationMs();

private:
    friend class TimeoutsTestAccess;
    static void set(int networkMs, int operationMs);
};

class Connection
{
public:
    // Prepares a connection to the URI without contacting the server:
    // protocol version 3, referrals not chased, the time-outs above.
    // Throws Error when libldap refuses the URI.
    explicit Connection(const QString& uri);
    // Unbinds when unbind() was not called; never throws.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TLS options of this connection alone: the server's certificate must be
    // valid for the host, checked against the CA certificate file when one
    // is given, else against the system's trust store; then a new TLS
    // context of those options. Call before open(). Throws Error (tls()).
    void setTlsOptions(const QString& caCertificateFile);
    // Connects, with the TLS handshake for an ldaps URI. Throws Error.
    void open();
    // Runs StartTLS on the open connection. Throws Error.
    void startTls();
    // A simple bind carrying the ManageDsaIT control. An empty name and
    // password bind anonymously; a name with an empty password is refused
    // without contacting the server (such a bind is unauthenticated, yet
    // many servers accept it), with the result code of invalid credentials.
    // Throws Error.
    void simpleBind(const QString& dn, const QString& password);
    // A subtree search for every user attribute. Entries up to the first
    // search reference are returned; a reference after an entry is skipped,
    // one before any entry ends the reading. A result code other than
    // success throws Error.
    std::vector<Entry> search(const QString& baseDn, const QString& filter);
    // Sends the unbind and releases the connection, also when that fails;
    // the object is then spent. Throws Error when libldap reports a failure.
    void unbind();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tesk::ldap
