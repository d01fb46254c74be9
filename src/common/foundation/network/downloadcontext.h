#pragma once

#include "common/foundation/network/downloadoptions.h"

#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>

#include <condition_variable>
#include <mutex>

class QNetworkReply;
class QTimer;

namespace tesk {

class HttpDownloader;
struct DownloadResource;

// The bookkeeping of one download, used on the downloader's thread only
// (a blocking caller touches just the wait members). Owns none of the
// pointers it holds.
struct DownloadContext : public DownloadOptions
{
    using FinishedHandler = void (HttpDownloader::*)();

    DownloadContext(const DownloadOptions& options, DownloadResource* resource, FinishedHandler finishedHandler)
        : DownloadOptions(options)
        , resource(resource)
        , finishedHandler(finishedHandler)
    {
    }

    DownloadResource* resource;
    // Handles the finished signal of the context's replies.
    FinishedHandler finishedHandler;
    // Standard primitives keep ThreadSanitizer runs meaningful.
    std::condition_variable waitCondition;
    QNetworkReply* reply = nullptr;
    qint32 redirectCount = 0;
    qint32 retryCount = 0;
    QTimer* stallTimer = nullptr;
    QMetaObject::Connection stallConnection;
    qint64 lastProgress = 0;

    // A blocking caller's completion mark: set and signalled under waitMutex,
    // so a wake-up between two of the caller's waits is never lost.
    std::mutex waitMutex;
    bool completed = false;
};

} // namespace tesk

Q_DECLARE_METATYPE(tesk::DownloadContext*)
