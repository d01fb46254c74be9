#pragma once

#include "core/download/downloadresource.h"

#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslError>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

class QFile;
class QNetworkAccessManager;

namespace tesk::core {

struct BaseDownloadContext;

// What a server says about a link before anything is downloaded.
struct DownloadMetadata
{
    // Content-Length of the first answer that had one; invalid when none did.
    QVariant contentLength;
    // The raw "Content-Disposition" header, decoded with the locale's encoding.
    QString contentDisposition;
    // The last answer carried a Location header.
    bool hasLocation = false;
    // HTTP status of the last answer; 0 when it had none.
    int statusCode = 404;
    // Why the outbound policy refused an address asked for; then nothing
    // more was asked.
    QString refusal;
};

// The core's download engine: fetches HTTP and HTTPS content into files the
// callers created, on a thread of its own, reporting through resources the
// callers poll. It follows redirects itself up to each download's limit but
// never from HTTPS to HTTP, restarts stalled transfers from the first byte,
// ends attempts that outlive their time-out and never accepts a TLS error.
// Any other scheme fails at once. Every address, the first and each redirect
// target, is checked once by the outbound policy for downloads, and every
// attempt on it connects only to the address checked. Addresses are logged
// without user-info.
// When the thread stops, every download it still knows ends as failed with
// "Download stopped", so no caller waits on. Start the thread before use.
class BaseDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    BaseDownloader();
    // Stops the thread if it still runs.
    ~BaseDownloader() override;

    // Any thread; checks the address by the outbound policy, blocking for
    // its name's look-up. Opens the file write-only (created 0600) unless it
    // is open already and starts the download; null, with nothing started, when the
    // file cannot be opened. The caller owns the returned resource. The
    // engine keeps a share of owner (when given) until it has let go of the
    // resource and the file, so that a caller who leaves an unfinished
    // download behind can hand both over by owning them through it.
    BaseDownloadResource* download(const QUrl& url, QFile* file, const BaseDownloadOptions& options,
                                   const QString& dataId, std::shared_ptr<void> owner = {});
    // Any thread but the engine's; blocks until the engine has looked, or
    // until its loop has ended, when nothing is cancelled any more. True
    // when a running download of that id was aborted and marked cancelled;
    // it ends once the abort has been processed (watch isFinished()).
    bool cancel(const QString& dataId);
    // Any thread that can run an event loop, which it runs meanwhile; shares
    // nothing with the engine. At most five HEAD requests of 3000 ms each,
    // besides the redirects it follows when asked (up to the downloads'
    // default limit, each target checked as the first); throws and logs
    // nothing: every failure shows in the result. Only "http" and "https"
    // are asked; other schemes give status 0 at once, and so does an
    // address the policy refuses (with its refusal).
    DownloadMetadata getDownloadMetadata(const QUrl& url, bool wantContentDisposition, bool followRedirects) const;

    // Before the thread starts. The policy the downloads follow, which must
    // outlive the engine; null (as at first) takes the strict one of
    // strictOutboundPolicy().
    void setOutboundPolicy(const OutboundPolicy* policy);
    // Any thread.
    const OutboundPolicy& outboundPolicy() const;

Q_SIGNALS:
    void startDownload_signal(tesk::core::BaseDownloadContext* context);

protected:
    void init() override;
    // Ends every download still known with "Download stopped".
    void deinit() override;
    // Completion: final status from the byte count when still Downloading,
    // then the file is closed and the context freed.
    virtual void handleFinishedRequest(tesk::core::BaseDownloadContext* context);

private Q_SLOTS:
    void startDownload_slot(tesk::core::BaseDownloadContext* context);
    void downloadData_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qint64 bytesReceived, qint64 bytesTotal);
    void updateFileSize_slot();
    void downloadTimeout_slot();
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(const QList<QSslError>& errors);

private:
    friend class BaseDownloaderTestAccess;

    void connectCommonDownloadSignals(QNetworkReply* reply);
    // The target of a redirect answer, resolved against the address the
    // download asked for; empty for none.
    QUrl checkForRedirection(QNetworkReply* reply, const QUrl& from);
    void handleFailedConnection(BaseDownloadContext* context);
    void errorContext(QNetworkReply* reply, const QString& name);
    // Ends a download the stopping engine will not run any further.
    void stopDownload(BaseDownloadContext* context);
    // The engine's thread: aborts the running download of that id.
    bool cancelRunning(const QString& dataId);
    qint64 timeoutMs(const BaseDownloadContext* context) const;

    std::unique_ptr<QNetworkAccessManager> manager;
    QMap<QNetworkReply*, BaseDownloadContext*> downloads;
    // Handed to the engine thread but not started yet; once deinit has run,
    // download() ends new downloads itself.
    std::mutex startingMutex;
    QSet<BaseDownloadContext*> starting;
    // Cancels waiting for the engine's loop; whoever takes one out, the loop
    // or deinit, answers it.
    std::vector<std::shared_ptr<std::promise<bool>>> pendingCancels;
    bool stopped = false;
    // Length of a time-out minute; tests shorten it.
    qint64 minuteMs = 60000;
    std::atomic<const OutboundPolicy*> policy{nullptr};
};

} // namespace tesk::core
