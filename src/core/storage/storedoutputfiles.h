#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The error text by which the sanitized and DLP database parts tell their
// store that the stored file of a signature is present or being written by
// another request, so that nothing is written.
inline const QString ERROR_EXISTS = QStringLiteral("EXISTS");

// The record of one request's stored sanitized output. A value type; any thread.
struct SanitizedFile
{
    // The stored file's name and the key under which requests with equal
    // outputs share it.
    QString signature;
    QString fileName;
    quint64 requestId = 0;
    // The local path or the network-storage id; empty until finalized.
    QString path;
    QString convertedTo;
    // Milliseconds since the epoch.
    qint64 time = 0;
    // Derived when a record is read: path is a network-storage id.
    bool onNetworkStorage = false;
    // Derived when a record is read: 0 when the stored file is missing.
    quint64 fileSize = 0;
};

// The record of one request's stored DLP output (watermarked or redacted);
// as SanitizedFile, without the converted format and with a signed request id.
struct WatermarkedFile
{
    QString signature;
    qint64 requestId = 0;
    QString fileName;
    QString path;
    qint64 time = 0;
    bool onNetworkStorage = false;
    quint64 fileSize = 0;
};

} // namespace tesk::core
