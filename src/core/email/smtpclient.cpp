/*
 * Runs SMTP exchanges through libcurl's easy interface. connectToHost, login and sendMail each
 * fill a Transfer with a command or a message; perform sets curl up for it, blocks until it ends
 * and leaves the text for getResponseText. The Handle lives on between calls so that its
 * connection can be reused, until a failed exchange, a new login or quit drops it. While curl
 * runs, onDebug collects the server's replies and readPayload feeds the message.
 */
#include "core/email/smtpclient.h"

#include "core/email/mimemessage.h"

#include <QtCore/QStringList>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace tesk::core {

namespace {

// curl's global set-up has to come before its other calls; the flag keeps clients built on several
// threads from running it twice.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A host name or an address, nothing that could change the URL around it.
bool isPlainHost(const QString& host)
{
    if (host.isEmpty())
        return false;
    // Letters and digits must be ASCII, so "mail/x", "user@mail" and "[::1]" are refused. An IPv6
    // address is given without brackets; perform adds them.
    for (const QChar c : host) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.') && c != QLatin1Char('-')
            && c != QLatin1Char(':'))
            return false;
    }
    return true;
}

} // namespace

namespace smtpinternal {

struct Handle
{
    struct Deleter
    {
        // Cleaning up sends QUIT on the connection curl keeps.
        void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    };
    std::unique_ptr<CURL, Deleter> curl;
    // The reply being read and the last whole one.
    QStringList reply;
    // Starts true, so that the first line of an exchange opens a new reply.
    bool replyComplete = true;
    QString lastReply;
    // Set by a reply with code 235, SMTP's successful authentication, and cleared at the start of
    // each exchange.
    bool authenticated = false;
};

struct Transfer
{
    bool withCredentials = false;
    // Either a command after the greeting (and authentication) ...
    const char* command = nullptr;
    // ... or a message from the sender to the recipients.
    QByteArray from;
    QList<QByteArray> recipients;
    QByteArray payload;
    // How far readPayload has got in the payload. It is not rewound, so a Transfer serves one
    // exchange.
    qsizetype sent = 0;
};

} // namespace smtpinternal

namespace {

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto* handle = static_cast<smtpinternal::Handle*>(user);
    const QStringList lines = QString::fromUtf8(data, qsizetype(size)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (handle->replyComplete)
            handle->reply.clear();
        handle->reply.append(line);
        // A hyphen after the code means more lines follow: "250-SIZE" keeps the reply open, while
        // "250 OK" or a bare "250" closes it.
        handle->replyComplete = line.size() < 4 || line.at(3) != QLatin1Char('-');
        if (handle->replyComplete) {
            handle->lastReply = handle->reply.join(QLatin1Char('\n'));
            if (line.startsWith(QLatin1String("235")))
                handle->authenticated = true;
        }
    }
    return 0;
}

size_t discard(char*, size_t size, size_t count, void*)
{
    // Claims all bytes as taken, since curl aborts a transfer whose write callback returns less.
    return size * count;
}

size_t readPayload(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<smtpinternal::Transfer*>(user);
    const qsizetype room = qsizetype(size * count);
    // With room for 4096, a payload of 10000 bytes goes out as 4096, 4096 and 1808. After that the
    // length is 0, which curl reads as the end.
    const qsizetype length = qMin(room, transfer->payload.size() - transfer->sent);
    std::memcpy(buffer, transfer->payload.constData() + transfer->sent, size_t(length));
    transfer->sent += length;
    return size_t(length);
}

} // namespace

SmtpClient::SmtpClient(const QString& host, int port, ConnectionType connectionType, const QString& caFile)
    : m_host(host)
    , m_port(port)
    , m_connectionType(connectionType)
    , m_caFile(caFile)
{
    initCurlOnce();
}

// Defined here because Handle is an incomplete type in the header, where its unique_ptr could not
// be destroyed.
SmtpClient::~SmtpClient() = default;

bool SmtpClient::perform(smtpinternal::Transfer& transfer)
{
    if (!isPlainHost(m_host) || m_port <= 0 || m_port > 65535) {
        m_responseText = QStringLiteral("Invalid mail server address \"%1:%2\"").arg(m_host).arg(m_port);
        return false;
    }
    if (!m_handle) {
        m_handle = std::make_unique<smtpinternal::Handle>();
        m_handle->curl.reset(curl_easy_init());
        if (!m_handle->curl) {
            m_handle.reset();
            m_responseText = QStringLiteral("Could not create a mail connection");
            return false;
        }
    }
    CURL* curl = m_handle->curl.get();
    // Keeps the connection that curl caches, drops the previous options.
    curl_easy_reset(curl);
    // Clears what the previous exchange left, so that its reply or authentication is not taken for
    // this one's.
    m_handle->reply.clear();
    m_handle->replyComplete = true;
    m_handle->lastReply.clear();
    m_handle->authenticated = false;

    const QString host = m_host.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_host + QLatin1Char(']') : m_host;
    const QByteArray url = (m_connectionType == SslConnection ? QByteArray("smtps://") : QByteArray("smtp://"))
        + host.toUtf8() + ':' + QByteArray::number(m_port);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps curl from using signals for time-outs, which would disturb other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_S);
    // TlsConnection begins in clear text and fails if the server cannot upgrade with STARTTLS.
    // SslConnection is encrypted from the start through its scheme, and TcpConnection stays in
    // clear text.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, m_connectionType == TlsConnection ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray caFile = m_caFile.toUtf8();
    if (!caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    // curl keeps this pointer instead of copying the text, and the handle outlives the call; hence
    // the null set right after the transfer.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // Only the server's replies are read; what we send (credentials) is not kept.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, m_handle.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);

    const QByteArray user = m_user.toUtf8();
    const QByteArray password = m_password.toUtf8();
    if (transfer.withCredentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, m_method == AuthLogin ? "AUTH=LOGIN" : "AUTH=PLAIN");
    }
    Slist recipients;
    if (transfer.command) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, transfer.command);
    } else {
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, transfer.from.constData());
        for (const QByteArray& recipient : transfer.recipients) {
            // Returns the list's head, or null with the old list intact. Ownership is released
            // before the reset below, because resetting to the same head would free the list.
            curl_slist* list = curl_slist_append(recipients.get(), recipient.constData());
            if (!list) {
                m_responseText = QStringLiteral("Could not list the mail's recipients");
                return false;
            }
            (void)recipients.release();
            recipients.reset(list);
        }
        // curl does not copy this list, so it has to live until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPayload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(transfer.payload.size()));
    }

    const CURLcode result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    m_responseText = m_handle->lastReply;
    // A refused login that has a server reply shows that reply alone. Other failures add curl's
    // reason: a time-out after "250 OK" gives both, on two lines.
    if (result != CURLE_OK && (m_responseText.isEmpty() || result != CURLE_LOGIN_DENIED)) {
        const QString reason = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));
        m_responseText = m_responseText.isEmpty() ? reason : m_responseText + QLatin1Char('\n') + reason;
    }
    if (result != CURLE_OK) {
        // A connection in an unknown state is not reused.
        m_handle.reset();
        return false;
    }
    return true;
}

bool SmtpClient::connectToHost()
{
    smtpinternal::Transfer transfer;
    transfer.command = "NOOP";
    return perform(transfer);
}

bool SmtpClient::login(const QString& user, const QString& password, AuthMethod method)
{
    m_user = user;
    m_password = password;
    m_method = method;
    // Set before the outcome is known, so a later sendMail uses these credentials even after a
    // failed login.
    m_loggedIn = true;
    smtpinternal::Transfer transfer;
    transfer.withCredentials = true;
    transfer.command = "NOOP";
    // A new connection, so that the authentication really runs.
    m_handle.reset();
    if (!perform(transfer))
        return false;
    // NOOP can succeed on a server that asked for no credentials, so success alone proves nothing;
    // a 235 reply must have been seen.
    if (m_handle->authenticated)
        return true;
    m_responseText = QStringLiteral("The mail server offers no authentication");
    m_handle.reset();
    return false;
}

bool SmtpClient::sendMail(const MimeMessage& message)
{
    QString error;
    smtpinternal::Transfer transfer;
    transfer.payload = message.toBytes(error);
    if (transfer.payload.isEmpty()) {
        m_responseText = error;
        return false;
    }
    const EmailAddress* sender = message.sender();
    const QList<EmailAddress*> recipients = message.recipients();
    if (!sender || recipients.isEmpty()) {
        m_responseText = QStringLiteral("The mail has no sender or no recipient");
        return false;
    }
    // The envelope names every recipient, Bcc included; the headers have no part in the delivery.
    transfer.from = '<' + sender->address().toUtf8() + '>';
    for (const EmailAddress* recipient : recipients)
        transfer.recipients.append('<' + recipient->address().toUtf8() + '>');
    transfer.withCredentials = m_loggedIn;
    return perform(transfer);
}

void SmtpClient::quit()
{
    // Host and credentials stay, so a later call connects again and sendMail logs in as before.
    m_handle.reset();
}

} // namespace tesk::core
