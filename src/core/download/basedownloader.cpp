/*
 * Runs HTTP downloads on one thread, each carried by a context from hand-over to completion.
 * download() puts the context into starting and signals the thread; startDownload_slot sends the
 * request and files the context in downloads under its reply, where the reply's slots look it up.
 * A redirect or a stall takes the reply out and calls startDownload_slot again with the same
 * context; other endings pass through handleFinishedRequest, which frees it. The first status
 * other than Downloading decides the outcome, so code that aborts a reply sets the status first.
 * startingMutex guards what other threads share with the loop: starting, pendingCancels and
 * stopped.
 */
#include "core/download/basedownloader.h"

#include "core/download/downloadcontext.h"
#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/network/urlrules.h"
#include "common/foundation/util/textutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>

#include <algorithm>
#include <limits>
#include <utility>

namespace tesk::core {

namespace {

constexpr int defaultStallIntervalMs = 120000;
constexpr int defaultStallRetries = 3;
constexpr int defaultMaxRedirects = 5;
// A transfer must gain more than this many bytes over its last mark to count as moving.
constexpr qint64 stallProgressStep = 256;
// 100 MiB (100 * 1024 * 1024). Once this much lies unread, Qt stops taking more from the socket,
// which bounds the memory one reply holds.
constexpr qint64 readBufferBytes = 104857600;
// 1 GiB, an upper bound for one read call; a read returns just what is buffered.
constexpr qint64 maxReadBytes = 1073741824;
constexpr int maxDrainReads = 10;

// These texts accompany the status DownloadFailed. Cancelled and timed-out downloads are set with
// an empty text, so there the status alone tells the reason.
const QString writeFailure = QStringLiteral("Data writing error");
const QString connectionFailure = QStringLiteral("Connection error");
const QString sizeMismatch = QStringLiteral("Content length mismatched");
const QString redirectLimit = QStringLiteral("Reach redirect limit");
const QString stallFailure = QStringLiteral("Server took too long to respond");
const QString unsupportedScheme = QStringLiteral("Unsupported URL scheme");
const QString stoppedFailure = QStringLiteral("Download stopped");

// Only 200 counts as content. Before the headers have arrived the attribute is invalid, toInt()
// gives 0 and the answer is no.
bool isOk(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

// Strips user-info, so a log line that names an address should build its parameter here.
Log::LogParameter urlParameter(const QString& name, const QUrl& url)
{
    return Log::createLogParameter(name, withoutUserInfo(url));
}

} // namespace

BaseDownloader::BaseDownloader()
    : manager(std::make_unique<QNetworkAccessManager>())
{
    // Queued connections copy their arguments through Qt's meta-type system, so the argument types
    // of the queued signals are registered before the first connect.
    qRegisterMetaType<tesk::core::BaseDownloadContext*>();
    qRegisterMetaType<QNetworkReply::NetworkError>();
    qRegisterMetaType<QList<QSslError>>();
    // The manager creates replies in its own thread; it has to live in this one, where
    // startDownload_slot uses it.
    manager->moveToThread(this);
    connect(this, &BaseDownloader::startDownload_signal, this, &BaseDownloader::startDownload_slot,
            Qt::QueuedConnection);
}

BaseDownloader::~BaseDownloader()
{
    // Waiting has to happen here: by the time a base destructor runs, the manager and the maps are
    // destroyed and deinit() no longer dispatches to this class.
    if (isRunning())
        waitForeverForQuit();
}

void BaseDownloader::init()
{
}

void BaseDownloader::setOutboundPolicy(const OutboundPolicy* given)
{
    // Release here pairs with acquire in outboundPolicy(): a thread that sees the new pointer also
    // sees the policy object as it was filled before this call.
    policy.store(given, std::memory_order_release);
}

const OutboundPolicy& BaseDownloader::outboundPolicy() const
{
    const OutboundPolicy* const given = policy.load(std::memory_order_acquire);
    return given ? *given : strictOutboundPolicy();
}

// Resource and context stay in unique_ptrs until the hand-over succeeds. On both paths past the
// file check the caller receives a resource, so a stopped engine shows as a failed download and
// not as null.
BaseDownloadResource* BaseDownloader::download(const QUrl& url, QFile* file, const BaseDownloadOptions& options,
                                               const QString& dataId, std::shared_ptr<void> owner)
{
    if (!file)
        return nullptr;
    if (!file->isOpen() && !file->open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return nullptr;

    auto resource = std::make_unique<BaseDownloadResource>(url, file, options.expectedSize);
    auto context = std::make_unique<BaseDownloadContext>();
    context->dataId = dataId;
    context->options = options;
    context->startTime = QDateTime::currentMSecsSinceEpoch();
    context->resource = resource.get();
    context->owner = std::move(owner);
    // Checking here lets the name look-up block the caller and not the engine's loop.
    // startDownload_slot finds the same address in target and skips a second check. Other schemes
    // are left unchecked, since that slot fails them.
    if (isHttpUrl(url))
        context->target = outboundPolicy().check(url, OutboundUse::Download);
    {
        // The test of stopped and the insert form one step under the lock. Either deinit finds the
        // context in starting and ends it, or this call sees stopped and ends the download itself;
        // without the lock a context could slip between the two and its caller would wait forever.
        const std::lock_guard locker(startingMutex);
        if (!stopped) {
            starting.insert(context.get());
            Q_EMIT startDownload_signal(context.release());
            return resource.release();
        }
    }
    // The engine's thread is gone: nothing would ever start or end this one.
    resource->setDownloadStatus(DownloadStatus::DownloadFailed, stoppedFailure);
    resource->closeFile(false);
    return resource.release();
}

// Passes the question to the engine's thread and waits for a promise. The queued call comes behind
// the start signals already posted, so a download handed over earlier has been started by the time
// its id is looked for. Calling this on the engine's own thread would block the loop that has to
// answer.
bool BaseDownloader::cancel(const QString& dataId)
{
    // An empty id would match a download that was started without one.
    if (dataId.isEmpty())
        return false;
    // Shared, because the list, the queued call and this function each hold it, and either the
    // loop or deinit may be the one to answer.
    auto request = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = request->get_future();
    {
        // Once deinit has run no loop will answer; a request taken in before
        // that is answered by the loop or, when the loop has ended, by deinit.
        const std::lock_guard locker(startingMutex);
        if (stopped || isInterruptionRequested() || !isRunning())
            return false;
        pendingCancels.push_back(request);
    }
    QMetaObject::invokeMethod(
        this,
        [this, request, dataId] {
            {
                const std::lock_guard locker(startingMutex);
                const auto it = std::find(pendingCancels.begin(), pendingCancels.end(), request);
                // No longer listed means deinit has taken the request and answers it; a second
                // set_value would throw.
                if (it == pendingCancels.end())
                    return;
                pendingCancels.erase(it);
            }
            request->set_value(cancelRunning(dataId));
        },
        Qt::QueuedConnection);
    return answer.get();
}

// minuteMs is 64 bits wide and so is the product: 30 minutes give 30 * 60000 = 1800000 ms.
qint64 BaseDownloader::timeoutMs(const BaseDownloadContext* context) const
{
    return context->options.timeoutMinutes * minuteMs;
}

// Begins one attempt: the first, one after a redirect or one after a stall. It can also end the
// download and free the context, on a stopping engine, a foreign scheme or a refused address, so
// callers must not touch the context afterwards.
void BaseDownloader::startDownload_slot(BaseDownloadContext* context)
{
    {
        const std::lock_guard locker(startingMutex);
        // From here on the engine's thread alone holds the context. On a repeated attempt it is
        // not in the set and this does nothing.
        starting.remove(context);
    }
    if (isInterruptionRequested() || !isRunning()) {
        stopDownload(context);
        return;
    }

    BaseDownloadResource* const resource = context->resource;
    resource->reset();
    // A new reply counts its bytes from 0. With an old mark of 5000 the first 300 bytes would give
    // -4700 and not count as progress.
    context->lastProgress = 0;
    BaseDownloadOptions& options = context->options;
    // -1 asks for the default. The resolved value is written back to the context, so later
    // attempts keep it; 0 retries stays 0 and makes the first stall final.
    if (options.stallIntervalMs == -1)
        options.stallIntervalMs = defaultStallIntervalMs;
    if (options.stallRetries == -1)
        options.stallRetries = defaultStallRetries;
    if (options.maxRedirects == -1)
        options.maxRedirects = defaultMaxRedirects;

    const QUrl url = resource->getUrl();
    if (!isHttpUrl(url)) {
        // Anything else (a "file" URL would read the server's own files) is never fetched.
        resource->setDownloadStatus(DownloadStatus::DownloadFailed, unsupportedScheme);
        handleFinishedRequest(context);
        return;
    }

    // Every address is checked once and connected at the address checked,
    // so that no later look-up of the name can lead the download inside.
    if (context->target.url != url)
        context->target = outboundPolicy().check(url, OutboundUse::Download);
    const OutboundTarget& target = context->target;
    if (!target.allowed()) {
        TESK_LOG(Log::WARNING, 9460, networkLogCategory(), QStringLiteral("Download address refused"),
                 urlParameter(QStringLiteral("url"), url), Log::LogParameter(QStringLiteral("reason"), target.refusal));
        resource->setDownloadStatus(DownloadStatus::DownloadFailed, target.refusal);
        handleFinishedRequest(context);
        return;
    }

    // Each attempt gets a new timer and with it the full time; 0 or less sets none.
    // downloadTimeout_slot recognises the download by this timer object.
    if (options.timeoutMinutes > 0) {
        if (context->timeoutTimer)
            context->timeoutTimer->deleteLater();
        context->timeoutTimer = new QTimer;
        // QTimer takes an int. 35791 minutes (2147460000 ms) still fit; 35792 minutes (2147520000
        // ms) are cut to 2147483647 ms.
        context->timeoutTimer->setInterval(int(qMin<qint64>(timeoutMs(context), std::numeric_limits<int>::max())));
        context->timeoutTimer->setSingleShot(true);
        connect(context->timeoutTimer, &QTimer::timeout, this, &BaseDownloader::downloadTimeout_slot);
        context->timeoutTimer->start();
    }

    TESK_LOG(Log::INFO, 4156, networkLogCategory(), QStringLiteral("Downloading file to scan"),
             urlParameter(QStringLiteral("url"), url));

    QNetworkRequest request = tlsRequest(url);
    for (auto it = options.rawHeaders.cbegin(); it != options.rawHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    // Redirects are counted, vetted and logged here: the network layer
    // reports them instead of following them itself.
    OutboundPolicy::pin(request, target);

    QNetworkReply* const reply = manager->sendCustomRequest(request, options.verb, options.body);
    context->reply = reply;
    reply->setReadBufferSize(readBufferBytes);
    if (!context->stallTimer)
        context->stallTimer = new QTimer;
    connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::downloadProgress_slot);
    // Only an unknown size is learned from the answer; a size that is already set stays the one
    // the byte count must meet.
    if (resource->getSize() == -1)
        connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot,
                Qt::QueuedConnection);
    // Each attempt adds a connection to the same timer, so the handle is kept for the end of the
    // attempt to cut it. Otherwise one stall in a second attempt would run the handler twice.
    context->stallConnection = connect(context->stallTimer, &QTimer::timeout, context->stallTimer,
                                       [this, context] { handleFailedConnection(context); });
    // This sets the interval without starting the timer; downloadProgress_slot starts it on the
    // first progress report.
    context->stallTimer->setInterval(options.stallIntervalMs);
    // Must be in the map before the loop delivers signals of the reply, since the slots ignore a
    // reply they cannot find there.
    downloads.insert(reply, context);
    connectCommonDownloadSignals(reply);
}

// Restarts the stall timer when the transfer has moved far enough. From a mark of 1000, 1256 bytes
// leave the timer running and 1257 restart it and become the new mark. Small gains add up against
// the old mark, so a slow transfer survives if it gains more than 256 bytes within an interval.
void BaseDownloader::downloadProgress_slot(qint64 bytesReceived, qint64 /*bytesTotal*/)
{
    BaseDownloadContext* const context = downloads.value(qobject_cast<QNetworkReply*>(sender()));
    if (!context)
        return;
    // One start serves both the first progress and a new mark.
    const bool moved = bytesReceived - context->lastProgress > stallProgressStep;
    if (moved)
        context->lastProgress = bytesReceived;
    if (moved || !context->stallTimer->isActive())
        context->stallTimer->start();
}

// Takes the size from the answer's headers while it is unknown. Once a value is set, the slot
// disconnects itself.
void BaseDownloader::updateFileSize_slot()
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    BaseDownloadContext* const context = downloads.value(reply);
    if (!context) {
        TESK_LOG(Log::WARNING, 4162, networkLogCategory(), QStringLiteral("BaseDownloader: Error occurred in request"),
                 urlParameter(QStringLiteral("url"), reply->url()));
        reply->abort();
        return;
    }
    BaseDownloadResource* const resource = context->resource;
    if (resource->getSize() >= 1)
        return;
    bool valid = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&valid);
    // An answer without Content-Length, as with chunked transfer, leaves the size at -1;
    // handleFinishedRequest then takes the number of bytes received.
    if (!valid)
        return;
    if (isOk(reply)) {
        resource->setSize(length);
    } else {
        // A redirect with a 154-byte body must not make 154 the expected size of the file. The
        // flag lets downloadFinished_slot put the size back to -1 before the next request.
        resource->setSize(0);
        context->sizeFromOtherAnswer = true;
    }
    disconnect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot);
}

// Writes what has arrived to the file. The call is queued, so it can come after a cancel or
// time-out has set the status; such data is dropped.
void BaseDownloader::downloadData_slot()
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || !isOk(reply))
        return;
    BaseDownloadContext* const context = downloads.value(reply);
    if (!context)
        return;
    BaseDownloadResource* const resource = context->resource;
    if (resource->getStatus() != DownloadStatus::Downloading)
        return;
    if (resource->write(reply->read(maxReadBytes)))
        return;

    TESK_LOG(Log::WARNING, 4157, networkLogCategory(), QStringLiteral("Failed to write downloaded data"),
             urlParameter(QStringLiteral("url"), reply->url()),
             Log::LogParameter(QStringLiteral("path"), resource->file->fileName()));
    // Marked before the abort, whose own error must not replace the reason.
    if (resource->getStatus() == DownloadStatus::Downloading)
        resource->setDownloadStatus(DownloadStatus::DownloadFailed, writeFailure);
    // The abort leads to finished, and downloadFinished_slot then completes the download with the
    // reason set above.
    reply->abort();
}

// Closes one attempt in a fixed order: save remaining content, detach the reply, then either
// follow a redirect with the same context or complete the download. Cancels, time-outs, final
// stalls and network errors arrive here too, with their status already set.
void BaseDownloader::downloadFinished_slot()
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    BaseDownloadContext* const context = reply ? downloads.value(reply) : nullptr;
    if (!context)
        return;
    BaseDownloadResource* const resource = context->resource;

    // Only content is drained: the body of a redirect or an error answer never reaches the file.
    if (resource->getStatus() == DownloadStatus::Downloading && isOk(reply) && reply->bytesAvailable() > 0) {
        for (int read = 0; read < maxDrainReads && reply->bytesAvailable() > 0; ++read) {
            // The time-out timer cannot fire while this loop holds the thread, so the clock is
            // read before each block.
            if (context->options.timeoutMinutes > 0
                && QDateTime::currentMSecsSinceEpoch() - context->startTime >= timeoutMs(context)) {
                resource->setDownloadStatus(DownloadStatus::DownloadTimeout, QString());
                break;
            }
            resource->write(reply->read(maxReadBytes));
        }
        TESK_LOG(Log::DEBUG, 4158, networkLogCategory(), QStringLiteral("Write stuck remaining data on finish"),
                 Log::LogParameter(QStringLiteral("result"),
                                   resource->getDownloadedBytes() == resource->getSize() ? QStringLiteral("success")
                                                                                         : QStringLiteral("failed")));
    }

    downloads.remove(reply);
    // Every connection goes, the size update's included, so that nothing of
    // this reply reaches the next attempt.
    disconnect(reply, nullptr, this, nullptr);
    context->stallTimer->stop();
    disconnect(context->stallConnection);
    // The reply names the address connected to; the download's own address
    // is the one redirects resolve against.
    const QUrl from = resource->getUrl();
    const QUrl target = checkForRedirection(reply, from);
    // The redirect target has been read by now. Deletion is deferred because the reply is the
    // sender of the signal being handled.
    reply->deleteLater();
    context->reply = nullptr;

    // A reply that was cancelled, timed out or failed keeps its outcome.
    if (!target.isEmpty() && resource->getStatus() == DownloadStatus::Downloading) {
        // The redirect at hand is counted in: with a limit of 5 four redirects are followed, the
        // counter going from 0 to 4, and the fifth redirect answer ends the download.
        if (context->redirectCount + 1 >= context->options.maxRedirects) {
            TESK_LOG(Log::WARNING, 4159, networkLogCategory(), QStringLiteral("Redirect limit reached for download"),
                     Log::createLogParameter(QStringLiteral("count"), context->redirectCount),
                     urlParameter(QStringLiteral("lastUrl"), resource->getUrl()));
            resource->setDownloadStatus(DownloadStatus::DownloadFailed, redirectLimit);
        } else if (!isHttpUrl(target)) {
            resource->setDownloadStatus(DownloadStatus::DownloadFailed, unsupportedScheme);
        } else if (leavesHttps(from, target)) {
            resource->setDownloadStatus(DownloadStatus::DownloadFailed, leavesHttpsRefusal(from, target));
        } else {
            ++context->redirectCount;
            // Changing the address is also what makes startDownload_slot run the policy check
            // again, as target still holds the previous one.
            resource->setUrl(target);
            // The redirect's own length says nothing of the content behind it.
            if (std::exchange(context->sizeFromOtherAnswer, false))
                resource->setSize(-1);
            startDownload_slot(context);
            // The context now belongs to the next attempt or is already freed; going on to
            // handleFinishedRequest would use it again.
            return;
        }
    }
    handleFinishedRequest(context);
}

// Relative targets work as well: from path /a/b, a target of c gives /a/c. A target that resolves
// to the very address asked for counts as no redirect, so the same request is not sent again.
QUrl BaseDownloader::checkForRedirection(QNetworkReply* reply, const QUrl& from)
{
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        return QUrl();
    const QUrl resolved = from.resolved(target);
    if (resolved == from)
        return QUrl();
    TESK_LOG(Log::DEBUG, 4173, networkLogCategory(), QStringLiteral("Redirect link detected"),
             urlParameter(QStringLiteral("from"), from), urlParameter(QStringLiteral("to"), resolved));
    return resolved;
}

// Judges a download that is still Downloading by its bytes, then releases everything. With 1000
// bytes expected and 990 written it fails as a mismatch; with size -1 the 990 become the size and
// it succeeds. A status set earlier is kept. The context is gone on return.
void BaseDownloader::handleFinishedRequest(BaseDownloadContext* context)
{
    BaseDownloadResource* const resource = context->resource;
    if (resource->getStatus() == DownloadStatus::Downloading) {
        const qint64 bytes = resource->getDownloadedBytes();
        const qint64 size = resource->getSize();
        if (bytes == size) {
            resource->setDownloadStatus(DownloadStatus::DownloadSuccess, QString());
        } else if (size == -1) {
            resource->setSize(bytes);
            resource->setDownloadStatus(DownloadStatus::DownloadSuccess, QString());
        } else {
            resource->setDownloadStatus(DownloadStatus::DownloadFailed, sizeMismatch);
        }
    }
    const bool success = resource->getStatus() == DownloadStatus::DownloadSuccess;
    TESK_LOG(Log::INFO, 4172, networkLogCategory(), QStringLiteral("File download finished"),
             urlParameter(QStringLiteral("last url"), resource->getUrl()),
             Log::LogParameter(QStringLiteral("result"), success ? QStringLiteral("success") : QStringLiteral("failed")),
             Log::LogParameter(QStringLiteral("error"), resource->getErrorDetails()));

    if (context->timeoutTimer) {
        context->timeoutTimer->stop();
        context->timeoutTimer->deleteLater();
        context->timeoutTimer = nullptr;
    }
    // The caller may delete the resource as soon as the file is closed: the last touch.
    resource->closeFile(success);
    // There is no stall timer when the download ended before its first request, for example on a
    // refused address.
    if (context->stallTimer) {
        context->stallTimer->stop();
        disconnect(context->stallConnection);
        context->stallTimer->deleteLater();
    }
    // Also drops the engine's share of owner, which therefore has to outlast closeFile above.
    delete context;
}

// Runs when the stall timer fires. With 3 retries, three stalls restart the download and the
// fourth ends it, which at the default interval takes at least 4 * 120000 ms, or 8 minutes. The
// counter belongs to the context, so redirects do not reset it.
void BaseDownloader::handleFailedConnection(BaseDownloadContext* context)
{
    BaseDownloadResource* const resource = context->resource;
    TESK_LOG(Log::INFO, 4160, networkLogCategory(), QStringLiteral("Stall detected for download"),
             urlParameter(QStringLiteral("url"), resource->getUrl()));

    QNetworkReply* const reply = context->reply;
    if (context->retryCount < context->options.stallRetries) {
        ++context->retryCount;
        // The old reply is taken out of the map and disconnected before the restart, so that its
        // late signals cannot finish or mark the new attempt.
        downloads.remove(reply);
        disconnect(reply, nullptr, this, nullptr);
        context->stallTimer->stop();
        disconnect(context->stallConnection);
        reply->deleteLater();
        context->reply = nullptr;
        startDownload_slot(context);
        return;
    }

    TESK_LOG(Log::WARNING, 4161, networkLogCategory(), QStringLiteral("Download failed because of stall"),
             urlParameter(QStringLiteral("url"), resource->getUrl()));
    context->stallTimer->stop();
    resource->setDownloadStatus(DownloadStatus::DownloadFailed, stallFailure);
    // The reply stays in the map here: its finished signal brings downloadFinished_slot, which
    // completes the download.
    reply->abort();
}

// Stops at the first match, so one call aborts at most one download even if several share the id.
bool BaseDownloader::cancelRunning(const QString& dataId)
{
    for (auto it = downloads.cbegin(); it != downloads.cend(); ++it) {
        BaseDownloadContext* const context = it.value();
        if (context->dataId != dataId)
            continue;
        // A finished reply only waits for its queued slot; its outcome stands and the cancel
        // reports false.
        if (it.key()->isFinished())
            return false;
        // Set before the abort, whose own network error would otherwise mark the download as a
        // connection failure.
        context->resource->setDownloadStatus(DownloadStatus::DownloadCancelled, QString());
        it.key()->abort();
        TESK_LOG(Log::DEBUG, 4163, networkLogCategory(), QStringLiteral("BaseDownloader: Download cancelled"),
                 Log::LogParameter(QStringLiteral("dataId"), dataId));
        return true;
    }
    return false;
}

// Finds the download whose timer fired. The context can still be logged after the abort, because
// the slot that frees it is queued and runs later.
void BaseDownloader::downloadTimeout_slot()
{
    const QObject* const timer = sender();
    for (auto it = downloads.cbegin(); it != downloads.cend(); ++it) {
        BaseDownloadContext* const context = it.value();
        if (context->timeoutTimer != timer)
            continue;
        // The answer was complete before the time ran out here, so downloadFinished_slot decides
        // the result.
        if (it.key()->isFinished())
            return;
        context->resource->setDownloadStatus(DownloadStatus::DownloadTimeout, QString());
        it.key()->abort();
        TESK_LOG(Log::WARNING, 4164, networkLogCategory(),
                 QStringLiteral("BaseDownloader: File download process reached timeout"),
                 Log::LogParameter(QStringLiteral("context->dataId"), context->dataId));
        return;
    }
}

// Logs and marks the failure but ends nothing: the reply's finished signal follows, and completion
// happens there. A queued call can arrive when sender() no longer yields the reply, hence the null
// check.
void BaseDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        TESK_LOG(Log::DEBUG, 4165, networkLogCategory(),
                 QStringLiteral("BaseDownloader: Network error but reply was already deleted"));
        return;
    }
    const QString name = enumToString(QNetworkReply::staticMetaObject, code, "NetworkError");
    TESK_LOG(Log::WARNING, 4166, networkLogCategory(), QStringLiteral("Error while downloading file"),
             urlParameter(QStringLiteral("url"), reply->url()), Log::LogParameter(QStringLiteral("error"), name),
             Log::LogParameter(QStringLiteral("errorDetails"), reply->errorString()));
    errorContext(reply, name);
}

// Records the certificate chain and the errors, then marks the download as failed. It does not
// tell the reply to ignore the errors, so Qt breaks the connection off.
void BaseDownloader::sslErrors_slot(const QList<QSslError>& errors)
{
    auto* const reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        TESK_LOG(Log::DEBUG, 4167, networkLogCategory(),
                 QStringLiteral("BaseDownloader: SSL error but reply was already deleted"));
        return;
    }
    TESK_LOG(Log::WARNING, 4168, networkLogCategory(), QStringLiteral("SSL errors while downloading file"),
             urlParameter(QStringLiteral("url"), reply->url()),
             Log::createLogParameter(QStringLiteral("count"), errors.size()));

    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    TESK_LOG(Log::WARNING, 4169, networkLogCategory(), QStringLiteral("Certificate chain for the ssl error"),
             urlParameter(QStringLiteral("url"), reply->url()));
    for (qsizetype index = 0; index < chain.size(); ++index) {
        const QSslCertificate& certificate = chain.at(index);
        // The MD5 digest serves to identify the certificate in the log: 32 hex digits between
        // double quotes, 34 characters in all.
        const QString digest =
            QLatin1Char('"') + QString::fromLatin1(certificate.digest(QCryptographicHash::Md5).toHex()) + QLatin1Char('"');
        TESK_LOG(Log::WARNING, 4170, networkLogCategory(), QStringLiteral("Certificate chain item"),
                 Log::LogParameter(QStringLiteral("cert"), certificate.toText()),
                 Log::createLogParameter(QStringLiteral("index"), index), Log::LogParameter(QStringLiteral("digest"), digest),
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
    }
    for (const QSslError& error : errors) {
        TESK_LOG(Log::WARNING, 4171, networkLogCategory(), QStringLiteral("SSL error"),
                 Log::LogParameter(QStringLiteral("error"), error.errorString()),
                 Log::createLogParameter(QStringLiteral("errorCode"), int(error.error())));
    }
    errorContext(reply, QString());
}

// The first reason wins. An error that follows a cancel, a time-out or a failed write finds
// another status and changes nothing, and a reply no longer in the map is ignored.
void BaseDownloader::errorContext(QNetworkReply* reply, const QString& /*name*/)
{
    BaseDownloadContext* const context = downloads.value(reply);
    if (context && context->resource->getStatus() == DownloadStatus::Downloading)
        context->resource->setDownloadStatus(DownloadStatus::DownloadFailed, connectionFailure);
}

// Queued connections keep these slots from running inside abort(). Callers can thus go on using
// the context and iterating over downloads after aborting; with direct calls downloadFinished_slot
// could free the context under them. Queued calls keep their order, so an error is marked before
// finished is handled.
void BaseDownloader::connectCommonDownloadSignals(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::readyRead, this, &BaseDownloader::downloadData_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::finished, this, &BaseDownloader::downloadFinished_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &BaseDownloader::error_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::sslErrors, this, &BaseDownloader::sslErrors_slot, Qt::QueuedConnection);
}

void BaseDownloader::stopDownload(BaseDownloadContext* context)
{
    if (QNetworkReply* const reply = std::exchange(context->reply, nullptr)) {
        // Disconnected before the abort, so that the signals it emits queue no calls for a context
        // that is freed below.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        delete reply;
    }
    // Set without looking at the present status: a download cancelled just before the engine
    // stopped, but not yet completed, ends with this text as well.
    context->resource->setDownloadStatus(DownloadStatus::DownloadFailed, stoppedFailure);
    handleFinishedRequest(context);
}

// Ends what the loop left behind. Setting stopped and taking both collections under one lock draws
// a clear line: later calls of download() and cancel() see stopped and answer for themselves.
void BaseDownloader::deinit()
{
    QList<BaseDownloadContext*> left;
    std::vector<std::shared_ptr<std::promise<bool>>> unanswered;
    {
        const std::lock_guard locker(startingMutex);
        stopped = true;
        left = starting.values();
        starting.clear();
        unanswered.swap(pendingCancels);
    }
    // The loop has ended: what it did not reach stops as a whole below.
    for (const auto& request : unanswered)
        request->set_value(false);
    // A context leaves starting before it enters downloads, so none appears twice in left and none
    // is freed twice.
    for (BaseDownloadContext* context : std::as_const(downloads))
        left.append(context);
    downloads.clear();
    for (BaseDownloadContext* context : std::as_const(left))
        stopDownload(context);
}

} // namespace tesk::core
