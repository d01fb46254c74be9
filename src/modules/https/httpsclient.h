#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QSslCertificate>

#include <memory>
#include <mutex>
#include <utility>

namespace tesk::modules {

// The longest a whole exchange takes unless the request says otherwise.
constexpr int defaultExchangeTimeoutMs = 30000;

struct HttpRequest
{
    HttpRequest() = default;
    HttpRequest(QUrl url, QByteArray body = {}, QList<QPair<QByteArray, QByteArray>> headers = {})
        : url(std::move(url))
        , body(std::move(body))
        , headers(std::move(headers))
    {
    }

    QUrl url;
    // Empty for GET; a POST otherwise.
    QByteArray body;
    // Header name and value, e.g. {"Authorization", "Bearer ..."}.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The longest the whole exchange may take, connecting included.
    int timeoutMs = defaultExchangeTimeoutMs;
    // Trusted beside the process's default authorities, for this request.
    QList<QSslCertificate> authorities;
};

struct HttpResult
{
    // The HTTP status; 0 when no answer came (error says why).
    int status = 0;
    QByteArray body;
    // Names the failure without the request's secrets; empty on an answer.
    QString error;
};

// Blocking HTTP(S) exchanges from any thread, run on a network thread of the
// client's own. TLS always verifies the peer against the process's default
// configuration and the request's own authorities; redirects are returned as answers, not followed; an answer
// larger than MaxAnswerBytes, or one that stalls, is abandoned.
class HttpsClient
{
public:
    static constexpr int TransferTimeoutMs = 10000; // no byte moved, connecting included
    static constexpr int TotalTimeoutMs = defaultExchangeTimeoutMs;
    static constexpr qint64 MaxAnswerBytes = 1 << 20;

    // threadName names the network thread.
    explicit HttpsClient(const QString& threadName);
    // Calls stop().
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Any thread but the client's own. Returns when the answer is complete,
    // a time-out ran out or stop() ended the exchange.
    HttpResult send(const HttpRequest& request);

    // Ends every exchange in flight (their senders get a failure), refuses new
    // ones and stops the network thread. Any thread but the client's own.
    void stop();

private:
    class Worker;
    struct Exchange;

    std::mutex m_mutex; // guards m_stopped and the hand-over to the worker
    bool m_stopped = false;
    QThread m_thread;
    Worker* m_worker = nullptr;
};

} // namespace tesk::modules
