#pragma once

#include "core/scandb/scanrequest.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QReadWriteLock>
#include <QtCore/QString>
#include <QtCore/QUrl>

class QFile;
class QIODevice;

namespace tesk::core {

class BaseDownloader;

// How one download is made: a plain value the caller fills completely and the
// engine copies. The -1 values take their defaults when an attempt starts;
// every other value, 0 included, is used as given.
struct BaseDownloadOptions
{
    // Sent as raw headers in key order.
    QMap<QByteArray, QByteArray> rawHeaders;
    // Sent as a custom verb, for example "GET".
    QByteArray verb;
    // Request body; not owned, must outlive the download. Null sends none.
    QIODevice* body = nullptr;
    // A stall is an interval in which at most 256 bytes arrived; -1: 120000.
    int stallIntervalMs = -1;
    // Restarts from the first byte after a stall; -1: 3.
    int stallRetries = -1;
    // Overall time-out of each attempt; 0 or less: none. At most 35791.
    qint64 timeoutMinutes = 0;
    // -1: unknown, learned from the Content-Length of a 200 answer.
    qint64 expectedSize = -1;
    // A redirect is followed while the number already followed plus 1 is below it; -1: 5.
    int maxRedirects = -1;
};

// The progress and outcome of one download. The caller owns it and its file
// and polls it from its thread while the engine writes into it from its own;
// both stay alive until isFinished() is true. Every member takes the lock,
// which is not recursive; none calls another while holding it.
class BaseDownloadResource
{
public:
    // 0 bytes, status Downloading, null details. Does not open the file.
    BaseDownloadResource(const QUrl& url, QFile* file, qint64 size);
    // Leaves the file alone.
    virtual ~BaseDownloadResource();
    BaseDownloadResource(const BaseDownloadResource&) = delete;
    BaseDownloadResource& operator=(const BaseDownloadResource&) = delete;

    // Engine. Writes the chunk, then counts what was written; false when the
    // write fell short, or when a known size is now exceeded (the crossing
    // chunk stays on disk).
    bool write(const QByteArray& data);
    // Engine. Status and details change together.
    void setDownloadStatus(DownloadStatus status, const QString& details);
    // Engine, at every attempt: file position and byte count 0, status
    // Downloading, details cleared. Size and address stay, and the file is
    // not truncated, since the caller may have pre-allocated it.
    virtual void reset();

    // Caller, at any time. Resizes the file to the size; false without a
    // file, for an unknown size or when resizing failed.
    bool preAllocate();
    qint64 getSize() const;
    qint64 getDownloadedBytes() const;
    DownloadStatus getStatus() const;
    // Null until the engine sets a status; empty or a failure text after.
    QString getErrorDetails() const;
    // Bytes written as a percentage of the size (above 100 when more arrived
    // than expected); -1 for an unknown size or once the download has ended;
    // 0 for a size of 0 while it runs.
    int getDownloadProgress() const;
    // True once the engine has closed the file; status and details are final then.
    bool isFinished() const;

private:
    friend class BaseDownloader;

    // Engine side of the members the engine alone changes.
    QUrl getUrl() const;
    void setUrl(const QUrl& url);
    void setSize(qint64 size);
    // Closes the file; an exact file is first cut to the byte count, so that
    // nothing of earlier attempts or a pre-allocation stays behind the content.
    void closeFile(bool exact);

    QUrl url;
    QFile* const file;
    qint64 size;
    qint64 downloadedBytes = 0;
    mutable QReadWriteLock lock;
    DownloadStatus status = DownloadStatus::Downloading;
    QString errorDetails;
};

} // namespace tesk::core
