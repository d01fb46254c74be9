/*
 * Posts queued webhook deliveries from one event-loop thread and repeats failed attempts up to a
 * limit. A record passes from queue() through a queued signal to newRequest_slot(), waits in
 * replies for its answer, and is judged by shouldRetry(), which either starts a timer leading back
 * to newRequest_slot() or sets the final status for the status worker. Shared pointers in events,
 * timers and the map keep the record alive between these steps. The manager, the timers and the
 * map belong to the responder thread, while callers on other threads meet it only through the
 * mutex, the flag and the atomic policy pointer.
 */
#include "core/webhook/webhookresponser.h"
#include "core/webhook/webhookresponser_p.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/log/logparameter.h"
#include "core/logcategory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <utility>

// The retry count is reported even if no retry took place in this run: a replay that starts at 2
// and succeeds at once still ends with retryCallback(2). A record dropped at shutdown has status 0
// and so skips the first call.
WebhookResponseInfoBase::~WebhookResponseInfoBase()
{
    if (status > 0) {
        statusCallback(status);
        status = 0;
    }
    if (retryCount > 0)
        retryCallback(retryCount);
}

WebhookResponseInfo::~WebhookResponseInfo() = default;

namespace tesk::core {

namespace {

const QString CORVANE_CORE_AGENT = QStringLiteral("Vantrel Corvane Core");
// The status reported for a reply that carried no HTTP status at all.
constexpr int NO_HTTP_STATUS = 444;

// Built on the first call, which C++ makes safe between threads, and only read afterwards.
const QMap<QNetworkReply::NetworkError, QString>& errorDescriptionMap()
{
    static const QMap<QNetworkReply::NetworkError, QString> ERROR_DESCRIPTION_MAP = {
        {QNetworkReply::ConnectionRefusedError,
         QStringLiteral("the remote server refused the connection (the server is not accepting requests)")},
        {QNetworkReply::RemoteHostClosedError,
         QStringLiteral("the remote server closed the connection prematurely, before the entire reply was received "
                        "and processed")},
        {QNetworkReply::HostNotFoundError, QStringLiteral("the remote host name was not found (invalid hostname)")},
        {QNetworkReply::TimeoutError, QStringLiteral("the connection to the remote server timed out")},
        {QNetworkReply::OperationCanceledError, QStringLiteral("operation canceled before it was finished")},
        {QNetworkReply::SslHandshakeFailedError,
         QStringLiteral("the SSL/TLS handshake failed and the encrypted channel could not be established")},
        {QNetworkReply::TemporaryNetworkFailureError, QStringLiteral("temporary network failure")},
        {QNetworkReply::NetworkSessionFailedError,
         QStringLiteral("the connection was broken due to disconnection from the network or failure to start the "
                        "network")},
        {QNetworkReply::BackgroundRequestNotAllowedError,
         QStringLiteral("the background request is not currently allowed due to platform policy")},
        {QNetworkReply::TooManyRedirectsError,
         QStringLiteral("while following redirects, the maximum limit was reached")},
        {QNetworkReply::InsecureRedirectError,
         QStringLiteral("while following redirects, a redirect from a encrypted protocol (https) to an unencrypted "
                        "one (http) is detected")},
        {QNetworkReply::UnknownNetworkError, QStringLiteral("an unknown network-related error was detected")},
        {QNetworkReply::ProxyConnectionRefusedError,
         QStringLiteral("the connection to the proxy server was refused (the proxy server is not accepting "
                        "requests)")},
        {QNetworkReply::ProxyConnectionClosedError,
         QStringLiteral("the proxy server closed the connection prematurely, before the entire reply was received "
                        "and processed")},
        {QNetworkReply::ProxyNotFoundError,
         QStringLiteral("the proxy host name was not found (invalid proxy hostname)")},
        {QNetworkReply::ProxyTimeoutError,
         QStringLiteral("the connection to the proxy timed out or the proxy did not reply in time to the request "
                        "sent")},
        {QNetworkReply::ProxyAuthenticationRequiredError,
         QStringLiteral("the proxy requires authentication but did not accept any offered credentials (if any)")},
        {QNetworkReply::UnknownProxyError, QStringLiteral("an unknown proxy-related error was detected")},
        {QNetworkReply::ContentAccessDenied, QStringLiteral("the access to the remote content was denied")},
        {QNetworkReply::ContentOperationNotPermittedError,
         QStringLiteral("the operation requested on the remote content is not permitted")},
        {QNetworkReply::ContentNotFoundError, QStringLiteral("the remote content was not found at the server")},
        {QNetworkReply::AuthenticationRequiredError,
         QStringLiteral("the remote server requires authentication to serve the content but the credentials "
                        "provided were not accepted (if any)")},
        {QNetworkReply::ContentReSendError,
         QStringLiteral("the request needed to be sent again, but this failed for example because the upload data "
                        "could not be read a second time")},
        {QNetworkReply::ContentConflictError,
         QStringLiteral("the request could not be completed due to a conflict with the current state of the "
                        "resource")},
        {QNetworkReply::ContentGoneError,
         QStringLiteral("the requested resource is no longer available at the server")},
        {QNetworkReply::UnknownContentError,
         QStringLiteral("an unknown error related to the remote content was detected")},
        {QNetworkReply::ProtocolUnknownError, QStringLiteral("the protocol is unknown")},
        {QNetworkReply::ProtocolInvalidOperationError,
         QStringLiteral("the requested operation is invalid for this protocol")},
        {QNetworkReply::ProtocolFailure,
         QStringLiteral("a breakdown in protocol was detected (parsing error, invalid or unexpected responses, "
                        "etc.)")},
        {QNetworkReply::InternalServerError,
         QStringLiteral("the server encountered an unexpected condition which prevented it from fulfilling the "
                        "request")},
        {QNetworkReply::OperationNotImplementedError,
         QStringLiteral("the server does not support the functionality required to fulfill the request")},
        {QNetworkReply::ServiceUnavailableError,
         QStringLiteral("the server is unable to handle the request at this time")},
        {QNetworkReply::UnknownServerError,
         QStringLiteral("an unknown error related to the server response was detected")},
    };
    return ERROR_DESCRIPTION_MAP;
}

Log::LogParameter threadParameter()
{
    return Log::createLogParameter(QStringLiteral("thread_id"), static_cast<const QObject*>(QThread::currentThread()));
}

// The record's address serves as the id in the log. It stays the same over all attempts of one
// delivery, so their lines can be matched, but a later record may get the same address again.
Log::LogParameter requestParameter(const WebhookResponseInfoBase* info)
{
    return Log::createLogParameter(QStringLiteral("request_id"), quint64(quintptr(info)));
}

Log::LogParameter statusParameter(int status)
{
    return Log::createLogParameter(QStringLiteral("status"), status);
}

Log::LogParameter errorParameter(QNetworkReply::NetworkError error)
{
    return Log::createLogParameter(QStringLiteral("error_code"), int(error));
}

Log::LogParameter retryParameter(int count)
{
    return Log::createLogParameter(QStringLiteral("retry count"), count);
}

} // namespace

// Runs the final status reports on a thread of their own, so that the
// callers' database writes never hold up the network thread.
class WebhookStatusDbWorker : public EventLoopThread
{
    Q_OBJECT

public:
    WebhookStatusDbWorker()
    {
        // Sender and receiver are the same object, yet the connection must be queued: the signal
        // is emitted on the responder thread, and a direct call would run the callable there.
        connect(this, &WebhookStatusDbWorker::store_signal, this, &WebhookStatusDbWorker::store_slot,
                Qt::QueuedConnection);
    }
    ~WebhookStatusDbWorker() override = default;

Q_SIGNALS:
    void store_signal(QSharedPointer<WebhookResponseInfoBase> info);

public Q_SLOTS:
    void store_slot(QSharedPointer<WebhookResponseInfoBase> info)
    {
        TESK_LOG(Log::DEBUG, 3932, webhookLogCategory(), QStringLiteral("Store webhook result"), threadParameter(),
                 requestParameter(info.data()), statusParameter(info->status));
        info->statusCallback(info->status);
        // Marks the status as reported. Without this the record's destructor would call
        // statusCallback a second time.
        info->status = 0;
    }

protected:
    // The records still queued report from here, while the services their
    // callables use still exist.
    void deinit() override { QCoreApplication::removePostedEvents(this, QEvent::MetaCall); }
};

// Qt's coarse timers may be off by about 5 percent, which is accepted only for longer waits: 1999
// ms still gets a precise timer, 2000 ms a coarse one.
Qt::TimerType retryTimerType(int waitMs)
{
    return waitMs < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer;
}

// The text is for the log only. A code without an entry, NoError included, gives "unknown error".
QString webhookErrorDescription(QNetworkReply::NetworkError error)
{
    return errorDescriptionMap().value(error, QStringLiteral("unknown error"));
}

WebhookResponser::WebhookResponser()
    : sslConfiguration(QSslConfiguration::defaultConfiguration())
{
    // Works on the copy of the default configuration taken in the constructor, so later changes to
    // the process-wide default do not reach webhook requests.
    sslConfiguration.setProtocol(QSsl::TlsV1_2OrLater);
    // A queued connection copies its arguments into an event, for which Qt must know the type.
    qRegisterMetaType<QSharedPointer<WebhookResponseInfoBase>>("webhook_info_ptr");
    connect(this, &WebhookResponser::newRequest_signal, this, &WebhookResponser::newRequest_slot,
            Qt::QueuedConnection);
}

WebhookResponser::~WebhookResponser() = default;

QString WebhookResponser::getUserAgent()
{
    return CORVANE_CORE_AGENT;
}

void WebhookResponser::setOutboundPolicy(const OutboundPolicy* given)
{
    // Pairs with the acquire in outboundPolicy(): a thread that sees the pointer also sees the
    // policy object fully built.
    policy.store(given, std::memory_order_release);
}

const OutboundPolicy& WebhookResponser::outboundPolicy() const
{
    const OutboundPolicy* const given = policy.load(std::memory_order_acquire);
    return given ? *given : strictOutboundPolicy();
}

bool WebhookResponser::response(const QString& url, QByteArray&& body, const std::function<void(int)>& statusCallback,
                                const std::function<void(int)>& retryCallback, int retryCount,
                                QMap<QString, QVariant>&& headers)
{
    // The lambda may hold body by reference because queue() calls it before returning or not at
    // all. If the delivery is turned down, the body has not been moved.
    return queue(
        [&body] {
            auto info = QSharedPointer<WebhookResponseInfo>::create();
            info->body = std::move(body);
            return info.template staticCast<WebhookResponseInfoBase>();
        },
        url, statusCallback, retryCallback, retryCount, std::move(headers), 3923,
        QStringLiteral("Queue webhook result"));
}

bool WebhookResponser::queue(const std::function<QSharedPointer<WebhookResponseInfoBase>()>& make, const QString& url,
                             const std::function<void(int)>& statusCallback,
                             const std::function<void(int)>& retryCallback, int retryCount,
                             QMap<QString, QVariant>&& headers, quint64 logId, const QString& logMessage)
{
    // Held while emitting, so that deinit() finds every record that got in.
    // Resolved before the queue is held, so that a slow name holds up only
    // its own caller.
    OutboundTarget target = outboundPolicy().check(QUrl(url, QUrl::TolerantMode), OutboundUse::Webhook);
    const std::lock_guard locker(queueMutex);
    // isRunning() alone is not enough: while deinit() runs the thread still counts as running, and
    // a record posted then would never be sent. The accepting flag closes that gap.
    if (!isRunning() || !accepting)
        return false;
    const QSharedPointer<WebhookResponseInfoBase> info = make();
    info->url = url;
    // A refused target is queued like an accepted one and the caller gets true; the refusal
    // reaches it later as the final status.
    info->target = std::move(target);
    info->statusCallback = statusCallback;
    info->retryCallback = retryCallback;
    info->retryCount = retryCount;
    info->headers = std::move(headers);
    TESK_LOG(Log::DEBUG, logId, webhookLogCategory(), logMessage, threadParameter());
    Q_EMIT newRequest_signal(info);
    return true;
}

// The request starts without a URL and takes its address from the checked target, not from
// info.url. Setting the URL from the text again would bring back a second name look-up, whose
// answer could differ from the one checked.
QNetworkRequest WebhookResponser::aimedRequest(const WebhookResponseInfoBase& info)
{
    QNetworkRequest request;
    OutboundPolicy::pin(request, info.target);
    return request;
}

bool WebhookResponser::endRefused(const QSharedPointer<WebhookResponseInfoBase>& info)
{
    if (info->target.allowed())
        return false;
    TESK_LOG(Log::WARNING, 9462, webhookLogCategory(), QStringLiteral("Webhook address refused"),
             requestParameter(info.data()), Log::LogParameter(QStringLiteral("reason"), info->target.refusal));
    info->status = NO_HTTP_STATUS;
    // Takes the same way as any other final status, so that the callable's database write stays
    // off the network thread. A retry would be pointless, since the target is not checked again
    // and the answer would stay the same.
    Q_EMIT statusWorker->store_signal(info);
    return true;
}

// Entered from the event queue for the first attempt and directly from the retry timer for later
// ones, on the responder thread both times.
void WebhookResponser::newRequest_slot(QSharedPointer<WebhookResponseInfoBase> info)
{
    if (endRefused(info))
        return;
    QNetworkRequest request = aimedRequest(*info);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("User-Agent"), CORVANE_CORE_AGENT.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept-Charset"), QByteArrayLiteral("ISO-8859-1,utf-8;q=0.7,*;q=0.7"));
    request.setRawHeader(QByteArrayLiteral("Accept-Language"), QByteArrayLiteral("en-us,en;q=0.5"));
    request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    // Has to follow the default headers above, so that a header of the same name in the record
    // wins, for example its own User-Agent.
    prepare(request, *info, 3924, QStringLiteral("Ready to send webhook result"));
    // Asked for before each attempt, so a changed setting applies from the next post on.
    manager->setTransferTimeout(getTransferTimeout());
    // The cast is unchecked: each record arriving here must be a WebhookResponseInfo. A subclass
    // that passes queue() a maker for another record type has to override this slot. The body
    // stays in the record, because a retry sends it again.
    track(manager->post(request, static_cast<const WebhookResponseInfo&>(*info).body), info);
}

void WebhookResponser::prepare(QNetworkRequest& request, const WebhookResponseInfoBase& info, quint64 logId,
                               const QString& logMessage) const
{
    request.setSslConfiguration(sslConfiguration);
    for (auto header = info.headers.cbegin(); header != info.headers.cend(); ++header) {
        QByteArray value = header.value().toByteArray();
        // The network layer drops a header whose value is null, but an empty
        // value is an answer the receiver reads (no hash, a failed signature).
        if (value.isNull())
            value = QByteArray("");
        request.setRawHeader(header.key().toUtf8(), value);
    }
    TESK_LOG(Log::DEBUG, logId, webhookLogCategory(), logMessage, threadParameter(), requestParameter(&info));
}

// Must be called before control returns to the event loop, since finished_slot() finds the record
// only through this map.
void WebhookResponser::track(QNetworkReply* reply, const QSharedPointer<WebhookResponseInfoBase>& info)
{
    replies.insert(reply, info);
}

void WebhookResponser::finished_slot(QNetworkReply* reply)
{
    // Taking the entry out leaves no stale key behind once the reply is deleted. A reply that was
    // not tracked yields a null record and is only logged.
    const QSharedPointer<WebhookResponseInfoBase> info = replies.take(reply);
    if (!info) {
        TESK_LOG(Log::WARNING, 3925, webhookLogCategory(), QStringLiteral("Unknown webhook reply"), threadParameter(),
                 requestParameter(nullptr));
    } else if (!shouldRetry(info, reply)) {
        Q_EMIT statusWorker->store_signal(info);
    }
    // The network manager leaves finished replies to its user. The reply is still emitting its
    // signal here, so it may not be deleted directly.
    reply->deleteLater();
}

// Decides by Qt's error code, not by the HTTP status. Qt reports 4xx and 5xx answers as errors, so
// a 404 or 503 is tried again, while a 204 ends the delivery at once. The status matters only as
// the value reported in the end.
bool WebhookResponser::shouldRetry(QSharedPointer<WebhookResponseInfoBase> info, QNetworkReply* reply)
{
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        status = NO_HTTP_STATUS;
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError) {
        info->status = status;
        TESK_LOG(Log::DEBUG, 3927, webhookLogCategory(), QStringLiteral("Webhook client reply"), threadParameter(),
                 requestParameter(info.data()), statusParameter(status), retryParameter(info->retryCount));
        return false;
    }
    // An expired transfer timeout arrives as this code too, because Qt aborts the reply. It gets a
    // log line of its own and is then retried like other failures.
    if (error == QNetworkReply::OperationCanceledError) {
        TESK_LOG(Log::WARNING, 5112, webhookLogCategory(), QStringLiteral("Webhook client not response"),
                 threadParameter(), requestParameter(info.data()), statusParameter(status), errorParameter(error));
    } else {
        TESK_LOG(Log::WARNING, 3926, webhookLogCategory(), QStringLiteral("Webhook response failed"),
                 requestParameter(info.data()), statusParameter(status), errorParameter(error),
                 Log::LogParameter(QStringLiteral("description"), webhookErrorDescription(error)));
        TESK_LOG(Log::DEBUG, 4716, webhookLogCategory(), QStringLiteral("Webhook response failed"), threadParameter(),
                 requestParameter(info.data()), statusParameter(status), errorParameter(error));
    }

    int maxRetries = 0;
    int firstDelay = 0;
    int delayStep = 0;
    // Read again at each failure, so new settings also apply to deliveries already under way.
    getRetrySetttings(maxRetries, firstDelay, delayStep);
    const int next = info->retryCount + 1;
    // The start value counts against the limit: with a maximum of 3, a replay that starts at 3
    // gets one attempt and then ends, since 4 > 3. With a maximum of 0 the first failure is final.
    if (next > maxRetries) {
        info->status = status;
        TESK_LOG(Log::DEBUG, 3928, webhookLogCategory(), QStringLiteral("No more attempt to resend webhook result"),
                 threadParameter(), requestParameter(info.data()), retryParameter(info->retryCount));
        return false;
    }
    // Recorded and reported before the wait begins, so that a shutdown during the wait leaves the
    // caller with the new count. The wait grows by a fixed step: with a first delay of 1000 and a
    // step of 500, the retries 1, 2 and 3 wait 1000, 1500 and 2000 ms.
    info->retryCount = next;
    info->retryCallback(next);
    // Wraps as 32-bit signed arithmetic would, without its undefined overflow.
    const int wait = int(quint32(firstDelay) + quint32(next - 1) * quint32(delayStep));
    TESK_LOG(Log::DEBUG, 3929, webhookLogCategory(), QStringLiteral("Ready to resend webhook result"),
             threadParameter(), requestParameter(info.data()), Log::createLogParameter(QStringLiteral("wait_in"), wait),
             retryParameter(next));
    scheduleResend(info, wait);
    return true;
}

// While the delivery waits, the timer's connection is what keeps the record alive. The record is
// in no map at that time, so losing the timer means releasing the record.
void WebhookResponser::scheduleResend(const QSharedPointer<WebhookResponseInfoBase>& info, int waitMs)
{
    // Owned by retryTimers, so that deinit() can stop it and release the record.
    auto* timer = new QTimer(retryTimers.get());
    timer->setSingleShot(true);
    timer->setTimerType(retryTimerType(waitMs));
    connect(timer, &QTimer::timeout, this, [this, timer, info] {
        TESK_LOG(Log::DEBUG, 3930, webhookLogCategory(), QStringLiteral("Resend webhook result"), threadParameter(),
                 requestParameter(info.data()));
        // Called directly, as the timer already fires on the responder thread. The new attempt
        // gets its own reply and map entry before the timer goes.
        newRequest_slot(info);
        // The connection holds the record: it goes with the timer.
        timer->deleteLater();
    });
    timer->start(waitMs);
}

void WebhookResponser::sslErrors_slot(QNetworkReply*, const QList<QSslError>& errors)
{
    // Only logs. The errors are not ignored, so Qt fails the handshake, and the reply then reaches
    // finished_slot() as an ordinary failed attempt that may be retried.
    QStringList texts;
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    TESK_LOG(Log::WARNING, 4174, webhookLogCategory(), QStringLiteral("SSL/TLS failed"),
             Log::LogParameter(QStringLiteral("issue"), texts.join(QStringLiteral(", "))));
}

const QThread* WebhookResponser::statusThread() const
{
    return statusWorker.get();
}

void WebhookResponser::init()
{
    // Created here and not in the constructor, because Qt ties an object to the thread that
    // creates it, and the manager and the timers are used on the responder thread.
    manager = std::make_unique<QNetworkAccessManager>();
    connect(manager.get(), &QNetworkAccessManager::finished, this, &WebhookResponser::finished_slot);
    connect(manager.get(), &QNetworkAccessManager::sslErrors, this, &WebhookResponser::sslErrors_slot);
    retryTimers = std::make_unique<QObject>();
    statusWorker = std::make_unique<WebhookStatusDbWorker>();
    // Running before the first delivery is handled, since both endRefused() and finished_slot()
    // emit to the worker without checking for it.
    statusWorker->start(QThread::InheritPriority);
}

// The order matters: first the entrance is closed, then the queued, waiting and posted deliveries
// are released, and the status worker goes last so that results already handed to it are still
// reported.
void WebhookResponser::deinit()
{
    {
        const std::lock_guard locker(queueMutex);
        // A caller that held the mutex earlier has already posted its event, which is removed
        // below; a later one gets false. Nothing here opens the flag again, so a stopped responder
        // accepts no further deliveries.
        accepting = false;
    }
    // Deliveries queued to this thread, waiting for a retry or in flight are
    // released here, with no final status: only their retry count reports,
    // and the replay of the next start delivers them again.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    // Deletes the pending timers and with them the connections that hold the records, whose
    // destructors then report their retry counts.
    retryTimers.reset();
    // The members exist only after init(), hence the checks here and for the status worker.
    if (manager) {
        // Must come before the aborts. abort() makes a reply emit finished, and finished_slot()
        // would treat that as a failed attempt and schedule a retry under the timer parent that is
        // already gone.
        manager->disconnect(this);
        // Empties the member but keeps the records until the end of this block, so they are
        // released only after their replies are aborted and the manager is deleted.
        const auto inFlight = std::exchange(replies, {});
        for (QNetworkReply* reply : inFlight.keys())
            reply->abort();
        manager.reset();
    }
    if (statusWorker) {
        // Records still in the worker's queue carry a status above 0. When the worker drops their
        // events, their destructors deliver that status, so a finished delivery is not lost at
        // shutdown.
        statusWorker->waitForQuit();
        // A status write that outlasts the grace period is waited for: a
        // running thread cannot be deleted, and no callable may run later.
        if (!statusWorker->isFinished())
            statusWorker->waitForeverForQuit();
        statusWorker.reset();
    }
}

} // namespace tesk::core

#include "webhookresponser.moc"
