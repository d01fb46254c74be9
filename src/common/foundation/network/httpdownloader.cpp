/*
 * Downloads HTTP resources on the object's own thread, for callers that either wait or get a
 * signal later. Both kinds of call wrap their options and result in a DownloadContext and queue it
 * to startDownload_slot, which sends the request and files the context under its reply in the
 * replies map. The reply's signals find the context through that map, write the data, record
 * errors and restart the stall timer. Stalls, size mismatches and followed redirects go back
 * through startDownload_slot with the same context. A download ends with downloadDone_signal or by
 * waking the blocked caller, and finishedHandler tells which of the two applies.
 */
#include "common/foundation/network/httpdownloader.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/network/urlrules.h"
#include "common/foundation/util/textutils.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QReadLocker>
#include <QtCore/QTimer>
#include <QtCore/QWriteLocker>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <chrono>
#include <utility>

namespace tesk {

namespace {

// Three restarts allow up to four attempts, counted over the whole download and not per redirect.
constexpr qint32 defaultRetries = 3;
constexpr qint32 maxFollowedRedirects = 4;
// Bytes that must be exceeded since the last mark before the stall timer is restarted.
constexpr qint64 stallProgressStep = 256;
// How often a blocked caller wakes to see whether the downloader still runs.
constexpr std::chrono::milliseconds waitStep(1000);

QUrl baseFrom(const QString& baseAddress)
{
    return QUrl(QString(baseAddress + QLatin1Char('/')), QUrl::TolerantMode);
}

// A restarted attempt writes from the start; emptying the target keeps the
// tail of a longer earlier attempt out of the result.
void emptyTarget(QIODevice* device)
{
    // Only files and buffers can be emptied here; any other device is just moved back to its
    // start.
    if (auto* file = qobject_cast<QFileDevice*>(device))
        file->resize(0);
    else if (auto* buffer = qobject_cast<QBuffer*>(device))
        buffer->buffer().clear();
    device->reset();
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(defaultPort) == b.port(defaultPort);
}

// Credentials meant for one server must not travel to another.
void dropCredentialHeaders(QMap<QByteArray, QByteArray>& headers)
{
    for (auto it = headers.begin(); it != headers.end();) {
        // Header names are case-insensitive, so they are compared in lower case.
        const QByteArray name = it.key().toLower();
        if (name == "apikey" || name == "authorization" || name == "cookie")
            it = headers.erase(it);
        else
            ++it;
    }
}

// Why a redirect must not be followed; empty when it may be.
QString refusedRedirect(const QUrl& from, const QUrl& to)
{
    if (!isHttpUrl(to))
        return QStringLiteral("Redirect from %1 to %2 refused: only HTTP and HTTPS are followed").arg(displayUrl(from), displayUrl(to));
    if (leavesHttps(from, to))
        return leavesHttpsRefusal(from, to);
    return QString();
}

} // namespace

HttpDownloader::HttpDownloader(const QString& baseAddress)
    : manager(new QNetworkAccessManager)
    , baseUrl(baseFrom(baseAddress))
{
    // Queued signals store their arguments, which needs both pointer types registered.
    qRegisterMetaType<tesk::DownloadContext*>();
    qRegisterMetaType<tesk::DownloadResource*>();
    // The manager has no parent because an object with a parent cannot change threads. Its replies
    // then live on the downloader's thread too.
    manager->moveToThread(this);
    connect(this, &HttpDownloader::startDownload_signal, this, &HttpDownloader::startDownload_slot,
            Qt::QueuedConnection);
    // The caller sleeps until the slot has returned, so the slot may write to a variable on the
    // caller's stack. Emitted from the downloader's own thread, this would deadlock.
    connect(this, &HttpDownloader::getDownloadedSize_signal, this, &HttpDownloader::getDownloadedSize_slot,
            Qt::BlockingQueuedConnection);
}

HttpDownloader::~HttpDownloader()
{
    // The manager lives on the downloader's thread, so it is deleted only after the wait for that
    // thread.
    if (isRunning())
        waitForeverForQuit();
    delete manager;
}

void HttpDownloader::init()
{
}

// Returns as soon as the start is queued: true means accepted, not downloaded. The device must
// stay alive until the result arrives, and false comes only for a null device, with no signal to
// follow.
bool HttpDownloader::download(QUrl url, QIODevice* device, const DownloadOptions& options)
{
    if (!device)
        return false;
    auto* resource = new DownloadResource;
    resource->url = std::move(url);
    resource->device = device;
    resource->expectedSize = options.expectedSize;
    // Resource and context are on the heap because they outlive this call. downloadFinished_slot
    // later passes the resource to the receiver and deletes the context.
    Q_EMIT startDownload_signal(new DownloadContext(options, resource, &HttpDownloader::downloadFinished_slot));
    return true;
}

// Blocks the calling thread until the download has ended or the downloader has stopped. It must
// not be called on the downloader's thread, which would then wait for itself.
bool HttpDownloader::waitForDownload(QUrl url, QIODevice* device, const DownloadOptions& options)
{
    // Cleared before the first return, so the caller reads 0 whenever no answer arrived.
    if (options.httpStatus)
        *options.httpStatus = 0;
    if (!device || isInterruptionRequested() || !isRunning())
        return false;

    DownloadResource resource;
    resource.url = std::move(url);
    resource.device = device;
    resource.expectedSize = options.expectedSize;
    // Context and resource live on this stack frame, so the downloader must not touch them after
    // wakeWaiter has released the mutex.
    DownloadContext context(options, &resource, &HttpDownloader::waitForDownloadFinished_slot);
    Q_EMIT startDownload_signal(&context);

    // The download may already be over when the lock is taken. The completed flag is then set and
    // the loop is skipped, so the missed signal does no harm.
    std::unique_lock locker(context.waitMutex);
    while (!context.completed) {
        // A downloader that stopped before serving the start never wakes us.
        if (context.waitCondition.wait_for(locker, waitStep) == std::cv_status::timeout && !isRunning())
            break;
    }
    // Tells a real completion from leaving the loop because the thread had stopped.
    if (!context.completed)
        return false;
    if (options.httpStatus)
        *options.httpStatus = resource.httpStatus.toInt();
    // An HTTP error status counts as delivered: the caller judges the answer.
    const bool httpError = resource.httpStatus.isValid() && resource.httpStatus.toInt() >= 400;
    // A 404 sets the error flag through error_slot but still returns true, because its status is
    // at least 400. A refused connection has no status and returns false.
    return !resource.error || httpError;
}

bool HttpDownloader::downloadToBuffer(const QUrl& url, QString& out, const DownloadOptions& options)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    const bool delivered = waitForDownload(url, &buffer, options);
    // Filled on failure as well, with whatever part of the body arrived; after an HTTP error
    // status that is the body of the error answer.
    out = QString::fromUtf8(buffer.data());
    buffer.close();
    return delivered;
}

// The body passes through QString as UTF-8, so bytes that are not valid UTF-8 are replaced. This
// overload suits text, not binary data.
bool HttpDownloader::downloadToBuffer(const std::string& url, std::string& out)
{
    QString text;
    const bool delivered = downloadToBuffer(
        QUrl(QString::fromUtf8(url.data(), qsizetype(url.size())), QUrl::TolerantMode), text, DownloadOptions());
    out = text.toStdString();
    return delivered;
}

qint64 HttpDownloader::getDownloadedSize(const QString& filePath)
{
    // Stays -1 when the downloader is not running or when no download in progress writes to that
    // file.
    qint64 size = -1;
    // A blocking call into a thread that no longer runs its loop would never return.
    if (isInterruptionRequested() || !isRunning())
        return size;
    Q_EMIT getDownloadedSize_signal(filePath, &size);
    return size;
}

QUrl HttpDownloader::getBaseAddress() const
{
    // The address can be replaced from another thread while startDownload_slot resolves a URL,
    // hence the lock and the returned copy.
    QReadLocker locker(&baseUrlLock);
    return baseUrl;
}

void HttpDownloader::setBaseAddress(const QString& baseAddress)
{
    const QUrl url = baseFrom(baseAddress);
    QWriteLocker locker(&baseUrlLock);
    baseUrl = url;
}

int HttpDownloader::stallTimeout() const
{
    return 120000;
}

// Only the pointer is kept, so the policy must live as long as downloads can start. Null turns the
// checks off.
void HttpDownloader::checkAddresses(const OutboundPolicy* policy, OutboundUse use)
{
    // The use is stored before the policy is released, so a thread that sees the new policy
    // through its acquire load also sees the use that belongs to it.
    outboundUse.store(use);
    outbound.store(policy, std::memory_order_release);
}

// Makes one attempt. It runs for the first start and again for each restart and followed redirect,
// so it resets all that belongs to an attempt and leaves redirectCount and retryCount alone.
void HttpDownloader::startDownload_slot(DownloadContext* context)
{
    // A start can still be queued when the downloader is told to stop. It is ended here so that a
    // blocked caller is woken.
    if (isInterruptionRequested() || !isRunning()) {
        abandon(context);
        return;
    }

    DownloadResource* const resource = context->resource;
    emptyTarget(resource->device);
    resource->downloadedSize = 0;
    resource->error = false;
    resource->httpStatus = QVariant();
    resource->errorString.clear();
    context->lastProgress = 0;
    if (context->timedOut)
        *context->timedOut = false;
    // The -1 defaults are replaced on the first attempt, and later attempts find the values
    // already set.
    if (context->stallInterval == -1)
        context->stallInterval = stallTimeout();
    if (context->retries == -1)
        context->retries = defaultRetries;
    // Absolute from here on, so redirects and origin checks always compare complete URLs.
    if (resource->url.isRelative())
        resource->url = getBaseAddress().resolved(resource->url);

    TESK_LOG(Log::DEBUG, 331, downloadLogCategory(), QStringLiteral("Downloading"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(resource->url)));

    QNetworkRequest request = tlsRequest(resource->url);
    for (auto it = context->headers.cbegin(); it != context->headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    // Redirects are counted and vetted here, so Qt must report them instead of following.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (const OutboundPolicy* const policy = outbound.load(std::memory_order_acquire)) {
        // Checked anew at every attempt, because a restart sends a new request.
        const OutboundTarget target = policy->check(resource->url, outboundUse.load());
        if (!target.allowed()) {
            TESK_LOG(Log::WARNING, 9463, downloadLogCategory(), QStringLiteral("Download address refused"),
                     Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(resource->url)),
                     Log::LogParameter(QStringLiteral("reason"), target.refusal));
            resource->error = true;
            resource->errorString = target.refusal;
            // No request was sent, so no finished signal will come and the download has to be
            // completed by hand.
            endUnsent(context);
            return;
        }
        OutboundPolicy::pin(request, target);
    }

    QNetworkReply* const reply = manager->sendCustomRequest(request, context->verb, context->body);
    context->reply = reply;
    // One timer serves all attempts of a download; only its connection is renewed, and the old one
    // is dropped before each restart.
    if (!context->stallTimer)
        context->stallTimer = new QTimer;
    connect(reply, &QNetworkReply::downloadProgress, this, &HttpDownloader::downloadProgress_slot);
    context->stallConnection = connect(context->stallTimer, &QTimer::timeout, context->stallTimer,
                                       [this, context] { handleFailedConnection(context); });
    context->stallTimer->setInterval(context->stallInterval);
    // The slots find their context through this entry. A reply without one counts as no longer in
    // use.
    replies.insert(reply, context);
    // Queued like the data and error signals, so calls are handled in the order they were emitted:
    // the last data is written and the error recorded before the completion runs.
    connect(reply, &QNetworkReply::finished, this, context->finishedHandler, Qt::QueuedConnection);
    connectCommonDownloadSignals(reply);
    context->stallTimer->start();
}

void HttpDownloader::downloadData_slot()
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    // A queued call can arrive when its reply is already gone, and sender() is then null.
    if (!reply) {
        TESK_LOG(Log::DEBUG, 4256, downloadLogCategory(),
                 QStringLiteral("Proceed to download data but reply was already deleted"));
        return;
    }
    DownloadContext* const context = replies.value(reply);
    if (!context) {
        TESK_LOG(Log::WARNING, 931, downloadLogCategory(), QStringLiteral("Error occurred in request"),
                 Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(reply->url())));
        reply->abort();
        return;
    }

    DownloadResource* const resource = context->resource;
    const QByteArray data = reply->readAll();
    const qint64 written = resource->device->write(data);
    // A failed write returns -1 and must not lower the count.
    if (written > 0)
        resource->downloadedSize += written;
    if (written != data.size()) {
        // Bytes that did not reach the target are lost: the download cannot succeed.
        // The cancellation that follows must not replace this reason.
        errorContext(reply, QStringLiteral("Cannot write the download of %1: %2")
                                .arg(displayUrl(resource->url), resource->device->errorString()));
        disconnect(reply, &QNetworkReply::errorOccurred, this, &HttpDownloader::error_slot);
        // Aborting makes the reply emit finished, so the download still ends through its finished
        // handler.
        reply->abort();
    }
}

void HttpDownloader::downloadProgress_slot(qint64 bytesReceived, qint64 /*bytesTotal*/)
{
    DownloadContext* const context = replies.value(qobject_cast<QNetworkReply*>(sender()));
    // With the last mark at 0, 256 received bytes change nothing and 257 restart the timer. A
    // server that sends no more than 256 bytes per interval therefore counts as stalled.
    if (!context || bytesReceived - context->lastProgress <= stallProgressStep)
        return;
    context->lastProgress = bytesReceived;
    context->stallTimer->start();
}

void HttpDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        TESK_LOG(Log::DEBUG, 4257, downloadLogCategory(), QStringLiteral("Network error but reply was already deleted"));
        return;
    }
    const QString name = enumToString(QNetworkReply::staticMetaObject, code, "NetworkError");
    TESK_LOG(Log::WARNING, 485, downloadLogCategory(), QStringLiteral("Error while downloading file"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(reply->url())),
             Log::LogParameter(QStringLiteral("error"), name),
             Log::LogParameter(QStringLiteral("errorDetails"), reply->errorString()));
    // Replaces any earlier text, such as the details sslErrors_slot has recorded for the same
    // reply.
    errorContext(reply, name);
}

// Logs the errors and the peer's certificate chain and marks the download as failed. It never
// tells the reply to ignore the errors, so the connection stays refused.
void HttpDownloader::sslErrors_slot(const QList<QSslError>& errors)
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        TESK_LOG(Log::DEBUG, 4258, downloadLogCategory(), QStringLiteral("SSL error but reply was already deleted"));
        return;
    }
    TESK_LOG(Log::WARNING, 486, downloadLogCategory(), QStringLiteral("SSL errors while downloading file"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(reply->url())),
             Log::createLogParameter(QStringLiteral("count"), errors.size()));

    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    TESK_LOG(Log::WARNING, 1220, downloadLogCategory(), QStringLiteral("Certificate chain for the ssl error"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(reply->url())));
    for (qsizetype index = 0; index < chain.size(); ++index) {
        const QSslCertificate& certificate = chain.at(index);
        TESK_LOG(Log::WARNING, 1221, downloadLogCategory(), QStringLiteral("Certificate chain item"),
                 Log::createLogParameter(QStringLiteral("index"), index),
                 Log::createLogParameter(QStringLiteral("digest"),
                                         certificate.digest(QCryptographicHash::Md5).toHex()),
                 Log::createLogParameter(QStringLiteral("issuerOrganization"),
                                         certificate.issuerInfo(QSslCertificate::Organization)),
                 Log::createLogParameter(QStringLiteral("issuerOrganizationalUnitName"),
                                         certificate.issuerInfo(QSslCertificate::OrganizationalUnitName)),
                 Log::createLogParameter(QStringLiteral("issuerCommonName"),
                                         certificate.issuerInfo(QSslCertificate::CommonName)),
                 Log::createLogParameter(QStringLiteral("subjectOrganization"),
                                         certificate.subjectInfo(QSslCertificate::Organization)),
                 Log::createLogParameter(QStringLiteral("subjectOrganizationalUnitName"),
                                         certificate.subjectInfo(QSslCertificate::OrganizationalUnitName)),
                 Log::createLogParameter(QStringLiteral("subjectCommonName"),
                                         certificate.subjectInfo(QSslCertificate::CommonName)));
        TESK_LOG(Log::DEBUG, 1222, downloadLogCategory(), QStringLiteral("Certificate dump"),
                 Log::LogParameter(QStringLiteral("cert"), certificate.toText()));
    }

    QList<QString> texts;
    texts.reserve(errors.size());
    for (const QSslError& error : errors) {
        TESK_LOG(Log::WARNING, 497, downloadLogCategory(), QStringLiteral("SSL error"),
                 Log::LogParameter(QStringLiteral("error"), error.errorString()),
                 Log::createLogParameter(QStringLiteral("errorCode"), int(error.error())));
        texts.append(error.errorString());
    }
    errorContext(reply, texts.join(QStringLiteral("::")));
}

void HttpDownloader::getDownloadedSize_slot(const QString& filePath, qint64* size)
{
    // Both paths are cleaned, so "/tmp//a" finds a download to "/tmp/a". Downloads into buffers
    // have no file name and are passed over.
    const QString wanted = QDir::cleanPath(filePath);
    for (const DownloadContext* context : std::as_const(replies)) {
        const auto* file = qobject_cast<const QFile*>(context->resource->device);
        if (file && QDir::cleanPath(file->fileName()) == wanted) {
            *size = context->resource->downloadedSize;
            return;
        }
    }
}

void HttpDownloader::connectCommonDownloadSignals(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::readyRead, this, &HttpDownloader::downloadData_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &HttpDownloader::error_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::sslErrors, this, &HttpDownloader::sslErrors_slot, Qt::QueuedConnection);
}

void HttpDownloader::disconnectCommonDownloadSignals(QNetworkReply* reply)
{
    disconnect(reply, &QNetworkReply::readyRead, this, &HttpDownloader::downloadData_slot);
    disconnect(reply, &QNetworkReply::errorOccurred, this, &HttpDownloader::error_slot);
    disconnect(reply, &QNetworkReply::sslErrors, this, &HttpDownloader::sslErrors_slot);
}

QUrl HttpDownloader::checkForRedirection(QNetworkReply* reply, const QUrl& from)
{
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        return QUrl();
    const QUrl resolved = from.resolved(target);
    // A redirect to the same address counts as none, and its answer is delivered as the result.
    if (resolved == from)
        return QUrl();
    TESK_LOG(Log::DEBUG, 555, downloadLogCategory(), QStringLiteral("Redirection detected for downloading"),
             Log::createLogParameter(QStringLiteral("from"), withoutUserInfo(from)),
             Log::createLogParameter(QStringLiteral("to"), withoutUserInfo(resolved)));
    return resolved;
}

// Restarts the download while restarts are left and otherwise ends it. The stall timer calls it,
// and so does handleDownloadFinished on a size mismatch, but only with a restart left, so that
// call always takes the first branch.
void HttpDownloader::handleFailedConnection(DownloadContext* context)
{
    TESK_LOG(Log::INFO, 601, downloadLogCategory(), QStringLiteral("Stall detected for download"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(context->resource->url)));

    QNetworkReply* const reply = context->reply;
    if (context->retryCount < context->retries) {
        ++context->retryCount;
        // The old reply is detached and removed from the map before the new attempt, so its late
        // signals can no longer reach this context.
        disconnect(reply, &QNetworkReply::finished, this, context->finishedHandler);
        disconnectCommonDownloadSignals(reply);
        replies.remove(reply);
        context->stallTimer->stop();
        disconnect(context->stallConnection);
        // Deleted later because this can run inside a slot called by the reply itself.
        reply->deleteLater();
        context->reply = nullptr;
        startDownload_slot(context);
        return;
    }

    TESK_LOG(Log::WARNING, 602, downloadLogCategory(), QStringLiteral("Download failed because of stall"),
             Log::createLogParameter(QStringLiteral("url"), withoutUserInfo(context->resource->url)));
    // Reached only when the last allowed attempt has stalled; with retries at 0 that is the first
    // one.
    if (context->timedOut)
        *context->timedOut = true;
    errorContext(reply, QStringLiteral("Request timed out"));
    // The context stays in the map, since the finished signal caused by the abort completes the
    // download.
    reply->abort();
}

// Common end of both kinds of download: checks the size, releases the reply, then either follows a
// redirect or passes the context to complete.
void HttpDownloader::handleDownloadFinished(const std::function<void(DownloadContext*)>& complete)
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    DownloadContext* const context = reply ? replies.value(reply) : nullptr;
    if (!context)
        return;
    DownloadResource* const resource = context->resource;

    const QVariant contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
    // An answer without a Content-Length, such as a chunked one, skips this check. With 1000
    // announced and 600 written, the download is restarted while restarts are left.
    if (contentLength.isValid() && contentLength.toLongLong() != resource->downloadedSize) {
        if (context->retryCount < context->retries) {
            handleFailedConnection(context);
            return;
        }
        TESK_LOG(Log::WARNING, 1994, downloadLogCategory(), QStringLiteral("Content length mismatch:"),
                 Log::createLogParameter(QStringLiteral("expected"), contentLength.toULongLong()),
                 Log::createLogParameter(QStringLiteral("actual"), resource->downloadedSize));
        resource->error = true;
        resource->errorString = QStringLiteral("Invalid size");
    }

    // Everything tied to this reply is undone before a redirect can file a new reply for the same
    // context.
    replies.remove(reply);
    disconnect(reply, &QNetworkReply::finished, this, context->finishedHandler);
    disconnectCommonDownloadSignals(reply);
    context->stallTimer->stop();
    disconnect(context->stallConnection);
    // A checked download's reply names the address connected to.
    const QUrl target = checkForRedirection(reply, resource->url);
    reply->deleteLater();
    context->reply = nullptr;

    if (!target.isEmpty()) {
        // With a policy set, no redirect is followed: the result names the target in its error
        // text instead.
        if (outbound.load(std::memory_order_acquire)) {
            resource->error = true;
            resource->errorString =
                QStringLiteral("Redirect from %1 to %2 not followed").arg(displayUrl(resource->url), displayUrl(target));
        } else if (context->redirectCount >= maxFollowedRedirects) {
            TESK_LOG(Log::WARNING, 556, downloadLogCategory(), QStringLiteral("Redirect limit reached for download"),
                     Log::createLogParameter(QStringLiteral("count"), context->redirectCount),
                     Log::createLogParameter(QStringLiteral("lastUrl"), withoutUserInfo(resource->url)));
        } else if (const QString refusal = refusedRedirect(resource->url, target); !refusal.isEmpty()) {
            resource->error = true;
            resource->errorString = refusal;
        } else {
            // Counts followed redirects only: four are followed, and a fifth meets the limit
            // above.
            ++context->redirectCount;
            // The headers are removed from the context itself, so they stay away even if a later
            // redirect leads back to the first server.
            if (!sameOrigin(resource->url, target))
                dropCredentialHeaders(context->headers);
            resource->url = target;
            startDownload_slot(context);
            return;
        }
    }

    context->stallTimer->deleteLater();
    context->stallTimer = nullptr;
    // The reply can still be read, because deleteLater takes effect only after control has
    // returned to the event loop.
    resource->httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Has to come last: the callback deletes the context or lets the waiting caller destroy it.
    complete(context);
}

void HttpDownloader::downloadFinished_slot()
{
    handleDownloadFinished([this](DownloadContext* context) {
        // The resource now belongs to the receiver; only the context is deleted here.
        Q_EMIT downloadDone_signal(context->resource);
        delete context;
    });
}

void HttpDownloader::waitForDownloadFinished_slot()
{
    handleDownloadFinished(&HttpDownloader::wakeWaiter);
}

void HttpDownloader::errorContext(QNetworkReply* reply, const QString& text)
{
    DownloadContext* const context = replies.value(reply);
    if (!context)
        return;
    // Later calls overwrite earlier ones, so the result carries the last failure recorded.
    context->resource->error = true;
    context->resource->errorString = text;
}

void HttpDownloader::dropStallTimer(DownloadContext* context)
{
    // There is no timer yet when a download ends before its first request was sent.
    if (!context->stallTimer)
        return;
    context->stallTimer->stop();
    disconnect(context->stallConnection);
    // A restart runs inside the timer's own timeout signal and can end here, so the timer must not
    // be deleted at once.
    context->stallTimer->deleteLater();
    context->stallTimer = nullptr;
}

void HttpDownloader::abandon(DownloadContext* context)
{
    dropStallTimer(context);
    // The handler shows who owns the objects: asynchronous ones are on the heap and deleted here,
    // while those of a blocked caller are on its stack and only marked.
    if (context->finishedHandler == &HttpDownloader::downloadFinished_slot) {
        // No receiver will ever see this result.
        delete context->resource;
        delete context;
        return;
    }
    context->resource->error = true;
    context->resource->errorString =
        QStringLiteral("Download of %1 interrupted: the downloader is stopping").arg(displayUrl(context->resource->url));
    wakeWaiter(context);
}

// Ends a download that has a result but no reply. Unlike abandon, it delivers the result to
// asynchronous receivers too.
void HttpDownloader::endUnsent(DownloadContext* context)
{
    dropStallTimer(context);
    if (context->finishedHandler == &HttpDownloader::downloadFinished_slot) {
        Q_EMIT downloadDone_signal(context->resource);
        delete context;
        return;
    }
    wakeWaiter(context);
}

void HttpDownloader::wakeWaiter(DownloadContext* context)
{
    // Signalled under the waiter's mutex: once it is released the waiter may
    // return and destroy the context.
    const std::lock_guard locker(context->waitMutex);
    // Set before the signal and under the same mutex, so the caller either sees the flag before it
    // waits or is woken.
    context->completed = true;
    context->waitCondition.notify_all();
}

void HttpDownloader::deinit()
{
    // The member map is emptied first, so a slot that still runs for one of these replies finds no
    // context and leaves the released one alone.
    const QMap<QNetworkReply*, DownloadContext*> running = std::exchange(replies, {});
    for (auto it = running.cbegin(); it != running.cend(); ++it) {
        QNetworkReply* const reply = it.key();
        DownloadContext* const context = it.value();
        disconnectCommonDownloadSignals(reply);
        disconnect(reply, &QNetworkReply::finished, this, context->finishedHandler);
        disconnect(reply, &QNetworkReply::downloadProgress, this, &HttpDownloader::downloadProgress_slot);
        // Aborted only after the disconnects, because abort emits error and finished signals that
        // would otherwise start the normal completion.
        reply->abort();
        reply->deleteLater();
        context->reply = nullptr;
        // Wakes each blocked caller with an error; asynchronous downloads are dropped without a
        // signal.
        abandon(context);
    }
}

} // namespace tesk
