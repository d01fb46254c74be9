/*
 * Wraps a libldap handle in a class that reports failures as Error exceptions and copies results
 * into Qt types. The calls follow a fixed path: construct, set the TLS options, open, start TLS if
 * wanted, bind, search, unbind. Private owns the handle and the state that libldap's connect
 * callback shares with open() and startTls(). A TLS handshake is watched by a second thread that
 * shuts the socket down when time runs out, and such a timeout is kept apart from a handshake that
 * failed by itself.
 */
#include "users/ldapconnection.h"

#include "common/foundation/util/sigpipeguard.h"

#include <ldap.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tesk::ldap {

namespace {

// A silent server must not hold a login thread for ever.
constexpr int DEFAULT_NETWORK_TIMEOUT_MS = 10000;
// Bounds a request to the server and also, through HandshakeDeadline, a TLS handshake.
constexpr int DEFAULT_OPERATION_TIMEOUT_MS = 30000;

// Relaxed access is enough because each value stands alone: a reader that sees a new value here
// and an old one below still has two usable timeouts.
std::atomic<int> networkTimeoutMs{DEFAULT_NETWORK_TIMEOUT_MS};
std::atomic<int> operationTimeoutMs{DEFAULT_OPERATION_TIMEOUT_MS};

// 1500 ms becomes 1 s and 500000 µs; the split keeps tv_usec below one million.
timeval toTimeval(int ms)
{
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    return value;
}

struct MessageFree
{
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

struct MemFree
{
    void operator()(void* memory) const { ldap_memfree(memory); }
};

QString libldapText(int code)
{
    return QString::fromUtf8(ldap_err2string(code));
}

// Uses the variant with lengths because a value may contain NUL bytes. The array ends with a null
// pointer, and libldap returns null instead of an array when there are no values.
QStringList valuesOf(LDAP* ld, LDAPMessage* entry, char* attribute)
{
    QStringList values;
    berval** raw = ldap_get_values_len(ld, entry, attribute);
    if (!raw)
        return values;
    for (berval** value = raw; *value; ++value)
        values.append(QString::fromUtf8((*value)->bv_val, qsizetype((*value)->bv_len)));
    ldap_value_free_len(raw);
    return values;
}

Entry entryOf(LDAP* ld, LDAPMessage* message)
{
    Entry entry;
    const std::unique_ptr<char, MemFree> dn(ldap_get_dn(ld, message));
    if (dn)
        entry.dn = QString::fromUtf8(dn.get());
    BerElement* position = nullptr;
    for (char* name = ldap_first_attribute(ld, message, &position); name;
         name = ldap_next_attribute(ld, message, position)) {
        // Each name is a separate allocation that the caller must free; the next step of the loop
        // needs only the position, not the old name.
        const std::unique_ptr<char, MemFree> owned(name);
        entry.attributes.append({QString::fromUtf8(name), valuesOf(ld, message, name)});
    }
    // The 0 keeps ber_free from freeing the buffer, which still belongs to the message.
    if (position)
        ber_free(position, 0);
    return entry;
}

} // namespace

// libldap writes with plain send(): SigpipeGuard around each of its calls.
using tesk::SigpipeGuard;

// libldap's TLS handshake blocks without any bound; past the time this
// shuts the socket down, which ends the handshake with a failure.
class HandshakeDeadline
{
public:
    HandshakeDeadline(int socket, int timeoutMs)
        : m_watch([this, socket, timeoutMs] {
            std::unique_lock lock(m_mutex);
            // Gives false only if the time has passed and m_done is still unset. The predicate
            // also covers spurious wake-ups and a destructor that ran before this thread began to
            // wait.
            if (!m_finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; })) {
                m_expired = true;
                ::shutdown(socket, SHUT_RDWR);
            }
        })
    {
    }
    // Wakes the watcher and joins it, so after this no shutdown can hit the socket's descriptor,
    // even if its number is used again.
    ~HandshakeDeadline()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        m_watch.join();
    }
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

    // Whether the handshake ran out of time; call after it returned.
    bool expired()
    {
        const std::lock_guard lock(m_mutex);
        return m_expired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_expired = false;
    // Declared last so that the mutex, the condition variable and both flags exist before the
    // thread that uses them starts.
    std::thread m_watch;
};

// An empty diagnostic is replaced by libldap's standard text for the code, so the error carries a
// message even when the server sent none.
Error::Error(int resultCode, const QString& diagnostic, bool tls)
    : m_resultCode(resultCode)
    , m_diagnostic(diagnostic.isEmpty() ? libldapText(resultCode) : diagnostic)
    , m_tls(tls)
    , m_what(m_diagnostic.toUtf8())
{
}

// LDAP attribute names ignore case, so "memberof" finds "memberOf". The whole name must match:
// "cn" does not find "cn;lang-de".
QStringList Entry::values(const QString& name) const
{
    for (const Attribute& attribute : attributes) {
        if (attribute.name.compare(name, Qt::CaseInsensitive) == 0)
            return attribute.values;
    }
    return {};
}

int Timeouts::networkMs()
{
    return networkTimeoutMs.load(std::memory_order_relaxed);
}

int Timeouts::operationMs()
{
    return operationTimeoutMs.load(std::memory_order_relaxed);
}

void Timeouts::set(int networkMs, int operationMs)
{
    networkTimeoutMs.store(networkMs, std::memory_order_relaxed);
    operationTimeoutMs.store(operationMs, std::memory_order_relaxed);
}

struct Connection::Private
{
    LDAP* ld = nullptr;
    bool ldaps = false;
    // Set by libldap once a TCP connection stands, before any TLS
    // handshake: a failure after it on a TLS step is the handshake's,
    // unless the handshake ran out of time.
    bool tcpConnected = false;
    // Set while open() connects to an ldaps URI.
    bool watchHandshake = false;
    // Exists only while a handshake is watched: made by tcpAdded() for ldaps or by startTls(), and
    // ended by handshakeExpired().
    std::unique_ptr<HandshakeDeadline> deadline;
    // libldap keeps a pointer to it for the connection's life.
    ldap_conncb connectCallbacks{};

    Private() = default;
    ~Private()
    {
        // The watcher must end before the unbind closes the socket it might shut down.
        deadline.reset();
        if (ld) {
            const SigpipeGuard guard;
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    }
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

    // libldap calls this from inside ldap_connect(), between the TCP connect and the TLS
    // handshake, which makes it the place to start the watch for ldaps. A result other than 0
    // would make the connect fail.
    static int tcpAdded(LDAP*, Sockbuf* buffer, LDAPURLDesc*, sockaddr*, ldap_conncb* callbacks)
    {
        Private* const self = static_cast<Private*>(callbacks->lc_arg);
        self->tcpConnected = true;
        int socket = -1;
        if (self->watchHandshake && ber_sockbuf_ctrl(buffer, LBER_SB_OPT_GET_FD, &socket) == 1)
            self->deadline = std::make_unique<HandshakeDeadline>(socket, Timeouts::operationMs());
        return 0;
    }
    static void tcpDeleted(LDAP*, Sockbuf*, ldap_conncb*) {}

    // Whether the handshake watched since the last call ran out of time.
    bool handshakeExpired()
    {
        const bool expired = deadline && deadline->expired();
        deadline.reset();
        return expired;
    }

    QString diagnostic() const
    {
        char* text = nullptr;
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
        const std::unique_ptr<char, MemFree> owned(text);
        return text ? QString::fromUtf8(text) : QString();
    }

    // Marks the error as TLS only if the step involved TLS, TCP was already up and the connection
    // was lost or failed. A refused TCP connection on ldaps leaves tcpConnected false and so stays
    // a plain error, as does an answer such as invalid credentials.
    [[noreturn]] void fail(int code, bool tlsStep = false) const
    {
        const bool handshake = tlsStep && tcpConnected && (code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR);
        throw Error(code, diagnostic(), handshake);
    }

    void setOption(int option, const void* value, bool tls = false) const
    {
        const int rc = ldap_set_option(ld, option, value);
        if (rc != LDAP_OPT_SUCCESS)
            throw Error(rc, QString(), tls);
    }
};

Connection::Connection(const QString& uri)
    : d(std::make_unique<Private>())
{
    // Only parses the URI and makes the handle; no connection is opened yet. If an option below
    // throws, the member d is already complete and its destructor frees the handle.
    const int rc = ldap_initialize(&d->ld, uri.toUtf8().constData());
    if (rc != LDAP_SUCCESS)
        throw Error(rc, QString());
    d->ldaps = uri.startsWith(QLatin1String("ldaps://"), Qt::CaseInsensitive);

    const int version = LDAP_VERSION3;
    d->setOption(LDAP_OPT_PROTOCOL_VERSION, &version);
    // Otherwise libldap would by itself follow referrals to other servers.
    d->setOption(LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const timeval network = toTimeval(Timeouts::networkMs());
    d->setOption(LDAP_OPT_NETWORK_TIMEOUT, &network);
    const timeval operation = toTimeval(Timeouts::operationMs());
    d->setOption(LDAP_OPT_TIMEOUT, &operation);

    d->connectCallbacks.lc_add = &Private::tcpAdded;
    d->connectCallbacks.lc_del = &Private::tcpDeleted;
    d->connectCallbacks.lc_arg = d.get();
    d->setOption(LDAP_OPT_CONNECT_CB, &d->connectCallbacks);
}

Connection::~Connection() = default;

// With DEMAND, a certificate that cannot be verified ends the handshake. Without a CA file,
// libldap's default authorities stay in use.
void Connection::setTlsOptions(const QString& caCertificateFile)
{
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    d->setOption(LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, true);
    if (!caCertificateFile.isEmpty())
        d->setOption(LDAP_OPT_X_TLS_CACERTFILE, caCertificateFile.toUtf8().constData(), true);
    const int client = 0;
    // Must come last: it builds a new TLS context from the options set so far, and 0 makes it a
    // client context.
    d->setOption(LDAP_OPT_X_TLS_NEWCTX, &client, true);
}

void Connection::open()
{
    const SigpipeGuard guard;
    d->watchHandshake = d->ldaps;
    // Connects now instead of at the first request, so that connection failures surface here and
    // not in the bind.
    const int rc = ldap_connect(d->ld);
    d->watchHandshake = false;
    // A handshake that ran out of time is not passed on as a TLS failure, since a silent server
    // says nothing about its certificate.
    const bool expired = d->handshakeExpired();
    if (rc != LDAP_SUCCESS)
        d->fail(rc, d->ldaps && !expired);
}

void Connection::startTls()
{
    const SigpipeGuard guard;
    int socket = -1;
    // TCP already stands here, so the descriptor comes from the handle and not from the callback.
    // The watch covers the StartTLS request as well as the handshake.
    if (ldap_get_option(d->ld, LDAP_OPT_DESC, &socket) == LDAP_OPT_SUCCESS && socket >= 0)
        d->deadline = std::make_unique<HandshakeDeadline>(socket, Timeouts::operationMs());
    const int rc = ldap_start_tls_s(d->ld, nullptr, nullptr);
    const bool expired = d->handshakeExpired();
    if (rc != LDAP_SUCCESS)
        d->fail(rc, !expired);
}

void Connection::simpleBind(const QString& dn, const QString& password)
{
    // LDAP treats a name with an empty password as an unauthenticated bind, which a server may
    // accept without checking anything. Both empty is still allowed and binds anonymously.
    if (!dn.isEmpty() && password.isEmpty())
        throw Error(LDAP_INVALID_CREDENTIALS,
                    QStringLiteral("Could not bind as \"%1\": a bind name with an empty password is refused").arg(dn));

    QByteArray secret = password.toUtf8();
    berval credentials{};
    credentials.bv_val = secret.data();
    credentials.bv_len = ber_len_t(secret.size());
    char manageDsaItOid[] = LDAP_CONTROL_MANAGEDSAIT;
    LDAPControl manageDsaIt{};
    manageDsaIt.ldctl_oid = manageDsaItOid;
    // Not critical, so a server that does not know the control ignores it instead of refusing the
    // bind.
    manageDsaIt.ldctl_iscritical = 0;
    LDAPControl* controls[] = {&manageDsaIt, nullptr};

    const SigpipeGuard guard;
    const int rc = ldap_sasl_bind_s(d->ld, dn.toUtf8().constData(), LDAP_SASL_SIMPLE, &credentials, controls,
                                    nullptr, nullptr);
    // Overwrites the UTF-8 copy of the password before fail() can throw; the caller's string is
    // not touched.
    secret.fill('\0');
    if (rc != LDAP_SUCCESS)
        d->fail(rc, d->ldaps);
}

std::vector<Entry> Connection::search(const QString& baseDn, const QString& filter)
{
    const SigpipeGuard guard;
    timeval limit = toTimeval(Timeouts::operationMs());
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(d->ld, baseDn.toUtf8().constData(), LDAP_SCOPE_SUBTREE,
                                     filter.toUtf8().constData(), nullptr, 0, nullptr, nullptr, &limit,
                                     LDAP_NO_LIMIT, &raw);
    // Takes ownership before the check because libldap may hand back a partial result along with
    // an error; that result is freed and not used.
    const Message result(raw);
    if (rc != LDAP_SUCCESS)
        d->fail(rc);

    std::vector<Entry> entries;
    // The chain mixes entries, references and the closing result message. An entry followed by a
    // reference gives that entry; a reference ahead of any entry ends the loop with an empty list.
    for (LDAPMessage* message = ldap_first_message(d->ld, result.get()); message;
         message = ldap_next_message(d->ld, message)) {
        const int type = ldap_msgtype(message);
        if (type == LDAP_RES_SEARCH_ENTRY)
            entries.push_back(entryOf(d->ld, message));
        else if (type == LDAP_RES_SEARCH_REFERENCE && entries.empty())
            break;
    }
    return entries;
}

void Connection::unbind()
{
    // Clears the handle first because libldap frees it even if the unbind fails; the destructor
    // then has nothing left to free. No other operation may follow on this object.
    LDAP* const ld = std::exchange(d->ld, nullptr);
    if (!ld)
        return;
    const SigpipeGuard guard;
    const int rc = ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        throw Error(rc, QString());
}

} // namespace tesk::ldap
