/*
 * Turns Qt's asynchronous network calls into a blocking one: the caller queues a request to a
 * worker on a private thread and sleeps until that worker stores a result. Both sides share one
 * exchange object, and the first result stored in it stands. A request ends by reply, time-out,
 * excess size or shutdown; whichever comes first takes it out of the table of pending replies, so
 * later signals find nothing to complete. Shutdown first bars new requests, then fails the pending
 * ones, then ends the thread.
 */
#include "modules/https/httpsclient.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <condition_variable>

namespace tesk::modules {

// Held by the sender and the worker through a shared pointer, so it lasts until both have let go.
struct HttpsClient::Exchange
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    HttpResult result;

    void complete(HttpResult&& value)
    {
        std::lock_guard lock(mutex);
        if (done)
            return;
        result = std::move(value);
        done = true;
        finished.notify_all();
    }
};

namespace {

// Names the request without its query, which may carry secrets.
QString target(const QUrl& url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

} // namespace

// Lives on the client's thread; every method runs there.
class HttpsClient::Worker : public QObject
{
public:
    void start(const HttpRequest& request, const std::shared_ptr<Exchange>& exchange)
    {
        if (m_closed) {
            exchange->complete({0, {}, QStringLiteral("the module is shutting down")});
            return;
        }
        // Made here and not in the constructor, which runs on the creator's thread: the manager
        // must live on the thread that uses it.
        if (!m_manager)
            m_manager = new QNetworkAccessManager(this);

        QNetworkRequest networkRequest(request.url);
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Zero would switch Qt's transfer time-out off, hence at least 1. A request of 30000 ms
        // gets 10000 here, one of 3000 gets 3000.
        networkRequest.setTransferTimeout(qMax(1, qMin(TransferTimeoutMs, request.timeoutMs)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!request.authorities.isEmpty())
            tls.addCaCertificates(request.authorities);
        networkRequest.setSslConfiguration(tls);
        for (const auto& [name, value] : request.headers)
            networkRequest.setRawHeader(name, value);

        // A null body means GET; one that is empty but not null is still posted.
        QNetworkReply* reply = request.body.isNull() ? m_manager->get(networkRequest)
                                                     : m_manager->post(networkRequest, request.body);
        m_pending.insert(reply, exchange);
        // The transfer time-out starts anew whenever bytes move, so a slow trickle needs this
        // limit on the whole exchange. The timer is the reply's child and goes with it.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [this, reply] { fail(reply, QStringLiteral("timed out")); });
        deadline->start(qMax(0, request.timeoutMs));
        // The total is -1 while the length is unknown, so the bytes received are checked too. An
        // announced length of 2097152 fails against the limit of 1048576 at the first report.
        connect(reply, &QNetworkReply::downloadProgress, reply, [this, reply](qint64 received, qint64 total) {
            if (received > MaxAnswerBytes || total > MaxAnswerBytes)
                fail(reply, QStringLiteral("the answer exceeds %1 bytes").arg(MaxAnswerBytes));
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
    }

    // Every exchange in flight fails now; later ones fail at once.
    void close()
    {
        m_closed = true;
        // A copy, because fail() takes entries out of m_pending.
        const QList<QNetworkReply*> replies = m_pending.keys();
        for (QNetworkReply* reply : replies)
            fail(reply, QStringLiteral("the module is shutting down"));
    }

private:
    void fail(QNetworkReply* reply, const QString& why)
    {
        // Taken out before abort(), which emits finished() at once: finish() then finds no
        // exchange and returns.
        const std::shared_ptr<Exchange> exchange = m_pending.take(reply);
        if (!exchange)
            return;
        exchange->complete({0, {}, QStringLiteral("Could not read \"%1\": %2").arg(target(reply->url()), why)});
        reply->abort();
        reply->deleteLater();
    }

    void finish(QNetworkReply* reply)
    {
        const std::shared_ptr<Exchange> exchange = m_pending.take(reply);
        if (!exchange)
            return; // already failed
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0) {
            exchange->complete(
                {0, {}, QStringLiteral("Could not read \"%1\": %2").arg(target(reply->url()), reply->errorString())});
            return;
        }
        // A status of 4xx or 5xx is an answer too; its body may explain it.
        exchange->complete({status, reply->read(MaxAnswerBytes + 1), QString()});
    }

    QNetworkAccessManager* m_manager = nullptr;
    QHash<QNetworkReply*, std::shared_ptr<Exchange>> m_pending;
    bool m_closed = false;
};

HttpsClient::HttpsClient(const QString& threadName)
{
    m_thread.setObjectName(threadName);
    m_worker = new Worker;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

HttpsClient::~HttpsClient()
{
    stop();
}

HttpResult HttpsClient::send(const HttpRequest& request)
{
    const auto exchange = std::make_shared<Exchange>();
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return {0, {}, QStringLiteral("the module is shutting down")};
        // Queued before stop() can queue close(), so close() sees it.
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, request, exchange] { worker->start(request, exchange); },
            Qt::QueuedConnection);
    }
    std::unique_lock lock(exchange->mutex);
    // Has no time-out of its own; the worker's deadline or close() ends the wait.
    exchange->finished.wait(lock, [&] { return exchange->done; });
    return std::move(exchange->result);
}

void HttpsClient::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    // Replies and the access manager must go on the thread they live on.
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker] {
            // Completes the pending exchanges before the worker, and with it the manager and its
            // replies, is destroyed.
            worker->close();
            delete worker;
        },
        Qt::BlockingQueuedConnection);
    m_worker = nullptr;
    m_thread.quit();
    m_thread.wait();
}

} // namespace tesk::modules
