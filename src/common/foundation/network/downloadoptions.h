#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>

class QIODevice;

namespace tesk {

// How one download is made. The body device, the timedOut flag and the
// httpStatus target stay the caller's and must outlive the download.
struct DownloadOptions
{
    // Raw request headers, set in key order.
    QMap<QByteArray, QByteArray> headers;
    QByteArray verb = QByteArrayLiteral("GET");
    // Sent as request body from its current position; may be null.
    QIODevice* body = nullptr;
    // Milliseconds without data before a restart; -1 takes stallTimeout().
    qint32 stallInterval = -1;
    // Restarts allowed after stalls and size mismatches together; -1 means 3.
    qint32 retries = -1;
    // Handed through to the result unchanged.
    qint64 expectedSize = -1;
    // Set to false at every attempt and to true when a stall ends the download.
    bool* timedOut = nullptr;
    // Set by the blocking calls to the answer's HTTP status, 0 when none
    // arrived: they count an error status as delivered.
    int* httpStatus = nullptr;
};

} // namespace tesk
