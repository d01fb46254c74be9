#pragma once

#include "common/foundation/network/downloadcontext.h"
#include "common/foundation/network/downloadoptions.h"
#include "common/foundation/network/downloadresource.h"
#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QMap>
#include <QtCore/QReadWriteLock>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslError>

#include <atomic>
#include <functional>
#include <string>

class QNetworkAccessManager;

namespace tesk {

// Fetches resources over HTTP and HTTPS on its own event-loop thread. Each
// download restarts from the beginning after a stall or a Content-Length
// mismatch (within its retry budget), follows up to four redirects, demands
// TLS 1.2 or later and never accepts a TLS error. Files and buffers are
// emptied before every attempt. "Any thread" below excludes the downloader's
// own thread, on which the blocking calls would never be served.
class HttpDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    // Relative download URLs resolve against baseAddress followed by "/".
    // Start the thread before downloading.
    explicit HttpDownloader(const QString& baseAddress);
    // Stops the thread if it still runs, then deletes the network access manager.
    ~HttpDownloader() override;

    // Any thread. Queues the download and returns; false for a null device.
    // The end is announced by downloadDone_signal, which hands the result over.
    bool download(QUrl url, QIODevice* device, const DownloadOptions& options);
    // Any thread; blocks until the download is complete. True when it
    // delivered, an HTTP error status included (the body is in the device);
    // false for a null device, a stopped downloader or a failure.
    virtual bool waitForDownload(QUrl url, QIODevice* device, const DownloadOptions& options);
    // Any thread; blocking. out receives whatever arrived (UTF-8), also on failure.
    bool downloadToBuffer(const QUrl& url, QString& out, const DownloadOptions& options);
    // Any thread; blocking, with the default options.
    bool downloadToBuffer(const std::string& url, std::string& out);
    // Any thread. Bytes received so far by the first running download into
    // that file; -1 when there is none or the downloader is not running.
    qint64 getDownloadedSize(const QString& filePath);

    // Any thread.
    QUrl getBaseAddress() const;
    // Any thread; applies to attempts that start afterwards.
    void setBaseAddress(const QString& baseAddress);

    // Default stall interval in milliseconds.
    virtual int stallTimeout() const;

    // Before the thread starts, for a downloader that fetches addresses a
    // caller or a lesser right names: every attempt's address is checked
    // by the policy (which must outlive the downloader) for that use and
    // connected at the address checked, and redirects are not followed (a
    // redirect ends the download as failed). Without one (as at first) the
    // addresses are fetched as given: the administrator's own endpoints.
    void checkAddresses(const OutboundPolicy* policy, OutboundUse use);

Q_SIGNALS:
    void startDownload_signal(tesk::DownloadContext* context);
    // Emitted on the downloader's thread; the receiver owns the result.
    void downloadDone_signal(tesk::DownloadResource* resource);
    void getDownloadedSize_signal(const QString& filePath, qint64* size);

protected:
    void init() override;
    // Aborts the downloads still running; they end as failures.
    void deinit() override;

private Q_SLOTS:
    void startDownload_slot(tesk::DownloadContext* context);
    void downloadData_slot();
    void waitForDownloadFinished_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qint64 bytesReceived, qint64 bytesTotal);
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(const QList<QSslError>& errors);
    void getDownloadedSize_slot(const QString& filePath, qint64* size);

private:
    void connectCommonDownloadSignals(QNetworkReply* reply);
    void disconnectCommonDownloadSignals(QNetworkReply* reply);
    // The target of a redirect answer, resolved against the address asked
    // for; empty for none.
    QUrl checkForRedirection(QNetworkReply* reply, const QUrl& from);
    void handleFailedConnection(DownloadContext* context);
    void handleDownloadFinished(const std::function<void(DownloadContext*)>& complete);
    void errorContext(QNetworkReply* reply, const QString& text);
    // Ends a download that the stopping downloader will not run any further.
    void abandon(DownloadContext* context);
    // Ends a download that was never sent, with the resource's error set.
    void endUnsent(DownloadContext* context);
    void dropStallTimer(DownloadContext* context);
    static void wakeWaiter(DownloadContext* context);

    QNetworkAccessManager* manager;
    QUrl baseUrl;
    mutable QReadWriteLock baseUrlLock;
    QMap<QNetworkReply*, DownloadContext*> replies;
    std::atomic<const OutboundPolicy*> outbound{nullptr};
    std::atomic<OutboundUse> outboundUse{OutboundUse::Source};
};

} // namespace tesk
