#pragma once

#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/thread/eventloopthread.h"
#include "core/webhook/webhookretrylistener.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QThread;

// One webhook delivery, always held by QSharedPointer. Whichever thread drops
// the last reference runs the destructor, which reports what is still owed:
// statusCallback with a final status not reported yet (status > 0), then
// retryCallback with the retry count when it is above 0. Both callables
// must be set and safe to call from the responder's two threads.
class WebhookResponseInfoBase
{
public:
    virtual ~WebhookResponseInfoBase();

    QString url;
    std::function<void(int)> statusCallback;
    std::function<void(int)> retryCallback;
    // 0 until final; then the HTTP status of the last reply, or 444 when it
    // had none. Back to 0 once reported.
    int status = 0;
    // The caller's start value, one more for every failed attempt that is
    // followed by a retry.
    int retryCount = 0;
    // Extra request headers: name and value, sent as bytes (an empty value
    // as an empty header).
    QMap<QString, QVariant> headers;
    // The outbound policy's answer for the URL, given once when queued:
    // every attempt connects to its address.
    tesk::OutboundTarget target;
};

// A delivery of a JSON body.
class WebhookResponseInfo : public WebhookResponseInfoBase
{
public:
    ~WebhookResponseInfo() override;

    QByteArray body;
};

Q_DECLARE_METATYPE(QSharedPointer<WebhookResponseInfoBase>)

namespace tesk::core {

class WebhookStatusDbWorker;

// The service that POSTs webhook callbacks from its own event-loop thread,
// retries failed attempts by the settings of "/admin/config/webhook" and
// reports the final status on a second thread, the status worker, so that
// the callers' database writes never hold up the network. A receiver's
// address is checked once by the outbound policy for webhooks, on the
// queueing thread, and every attempt connects to the address checked; a
// refused one ends at once with status 444 and no retry. Redirects are not
// followed: the redirect's status is the delivery's.
//
// response() may be called from any thread. Every retry callable call made
// during a delivery runs on the responder thread, the final status on the
// worker thread (or, for a record released last elsewhere, on that thread).
// The core adds the object as configuration listener, starts it and, at
// shutdown, stops it before it deletes the services the callables use:
// deinit() releases every delivery still waiting for a retry, in flight or
// queued (each reports through its destructor), and no callable runs after
// it has returned.
class WebhookResponser : public EventLoopThread, public WebhookRetrylistener
{
    Q_OBJECT

public:
    WebhookResponser();
    ~WebhookResponser() override;

    // Queues the delivery of the body to the URL and returns true while the
    // responder thread runs; then the body and headers are moved out and
    // each accepted delivery ends with exactly one statusCallback call with
    // a value > 0, preceded by a retryCallback call for every retry
    // scheduled and followed by one with the final retry count when that is
    // above 0. retryCount is the start value (the stored count of a replay).
    // False when the thread has not started or has stopped: nothing
    // happened, and body and headers are left with the caller.
    bool response(const QString& url, QByteArray&& body, const std::function<void(int)>& statusCallback,
                  const std::function<void(int)>& retryCallback, int retryCount, QMap<QString, QVariant>&& headers);

    // The User-Agent of every webhook request.
    static QString getUserAgent();

    // Before the thread starts. The policy the deliveries follow, which must
    // outlive the responder; null (as at first) takes the strict one of
    // strictOutboundPolicy().
    void setOutboundPolicy(const tesk::OutboundPolicy* policy);
    // Any thread.
    const tesk::OutboundPolicy& outboundPolicy() const;

Q_SIGNALS:
    void newRequest_signal(QSharedPointer<WebhookResponseInfoBase> info);

public Q_SLOTS:
    // Sends one attempt of the delivery; responder thread.
    virtual void newRequest_slot(QSharedPointer<WebhookResponseInfoBase> info);
    void finished_slot(QNetworkReply* reply);
    void sslErrors_slot(QNetworkReply* reply, const QList<QSslError>& errors);

protected:
    void init() override;
    void deinit() override;

    // Hands the record made by make() (with its payload), given the
    // delivery's own fields here, to the responder thread unless the thread
    // does not run, and logs the queueing line. make() runs, and the
    // headers are moved, only when the delivery is accepted.
    bool queue(const std::function<QSharedPointer<WebhookResponseInfoBase>()>& make, const QString& url,
               const std::function<void(int)>& statusCallback, const std::function<void(int)>& retryCallback,
               int retryCount, QMap<QString, QVariant>&& headers, quint64 logId, const QString& logMessage);
    // The request of one attempt, aimed at the record's checked address.
    static QNetworkRequest aimedRequest(const WebhookResponseInfoBase& info);
    // Ends a delivery whose address the policy refused, without sending;
    // true when it did.
    bool endRefused(const QSharedPointer<WebhookResponseInfoBase>& info);
    // Attaches the TLS configuration and the record's headers in ascending
    // key order (a header set before is replaced), then logs the sending
    // line.
    void prepare(QNetworkRequest& request, const WebhookResponseInfoBase& info, quint64 logId,
                 const QString& logMessage) const;
    // Keeps the record until its reply finishes.
    void track(QNetworkReply* reply, const QSharedPointer<WebhookResponseInfoBase>& info);

    std::unique_ptr<QNetworkAccessManager> manager;

private:
    friend class WebhookResponserTestAccess;

    // The status worker's thread, for the tests.
    const QThread* statusThread() const;

    // True when a resend has been scheduled.
    bool shouldRetry(QSharedPointer<WebhookResponseInfoBase> info, QNetworkReply* reply);
    void scheduleResend(const QSharedPointer<WebhookResponseInfoBase>& info, int waitMs);

    QMap<QNetworkReply*, QSharedPointer<WebhookResponseInfoBase>> replies;
    std::unique_ptr<WebhookStatusDbWorker> statusWorker;
    QSslConfiguration sslConfiguration;
    // Parent of the pending retry timers; each holds its record.
    std::unique_ptr<QObject> retryTimers;
    // Guards accepting: once deinit() has closed it nothing more is queued.
    // A standard mutex keeps ThreadSanitizer runs meaningful.
    std::mutex queueMutex;
    bool accepting = true;
    std::atomic<const tesk::OutboundPolicy*> policy{nullptr};
};

} // namespace tesk::core
