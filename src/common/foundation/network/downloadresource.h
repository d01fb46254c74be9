#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

class QIODevice;

namespace tesk {

// The result of one download. An asynchronous result belongs to the receiver
// of HttpDownloader::downloadDone_signal, which deletes it.
struct DownloadResource
{
    // Resolved against the base address; replaced by every redirect followed.
    QUrl url;
    // Where the body goes; not owned.
    QIODevice* device = nullptr;
    bool error = false;
    // The failure recorded last.
    QString errorString;
    qint64 expectedSize = -1;
    // Bytes written to the device by the current attempt.
    qint64 downloadedSize = 0;
    // HTTP status of the final reply; invalid until the download is finished.
    QVariant httpStatus;
};

} // namespace tesk

Q_DECLARE_METATYPE(tesk::DownloadResource*)
