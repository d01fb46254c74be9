#include "core/download/downloadresource.h"

#include <QtCore/QFile>
#include <QtCore/QReadLocker>
#include <QtCore/QWriteLocker>

namespace tesk::core {

BaseDownloadResource::BaseDownloadResource(const QUrl& url, QFile* file, qint64 size)
    : url(url)
    , file(file)
    , size(size)
{
}

BaseDownloadResource::~BaseDownloadResource() = default;

bool BaseDownloadResource::write(const QByteArray& data)
{
    qint64 written = -1;
    qint64 count = 0;
    qint64 known = -1;
    {
        QWriteLocker locker(&lock);
        if (file)
            written = file->write(data);
        if (written > 0)
            downloadedBytes += written;
        count = downloadedBytes;
        known = size;
    }
    if (written < data.size())
        return false;
    return known == -1 || count <= known;
}

void BaseDownloadResource::setDownloadStatus(DownloadStatus newStatus, const QString& details)
{
    QWriteLocker locker(&lock);
    status = newStatus;
    errorDetails = details;
}

void BaseDownloadResource::reset()
{
    QWriteLocker locker(&lock);
    if (file)
        file->seek(0);
    errorDetails.clear();
    downloadedBytes = 0;
    status = DownloadStatus::Downloading;
}

bool BaseDownloadResource::preAllocate()
{
    QWriteLocker locker(&lock);
    if (!file || size < 0)
        return false;
    return file->resize(size);
}

qint64 BaseDownloadResource::getSize() const
{
    QReadLocker locker(&lock);
    return size;
}

qint64 BaseDownloadResource::getDownloadedBytes() const
{
    QReadLocker locker(&lock);
    return downloadedBytes;
}

DownloadStatus BaseDownloadResource::getStatus() const
{
    QReadLocker locker(&lock);
    return status;
}

QString BaseDownloadResource::getErrorDetails() const
{
    QReadLocker locker(&lock);
    return errorDetails;
}

int BaseDownloadResource::getDownloadProgress() const
{
    QReadLocker locker(&lock);
    if (size < 0 || !file || !file->isOpen())
        return -1;
    if (size == 0)
        return 0;
    return int(downloadedBytes * 100 / size);
}

bool BaseDownloadResource::isFinished() const
{
    QReadLocker locker(&lock);
    return !file || !file->isOpen();
}

QUrl BaseDownloadResource::getUrl() const
{
    QReadLocker locker(&lock);
    return url;
}

void BaseDownloadResource::setUrl(const QUrl& newUrl)
{
    QWriteLocker locker(&lock);
    url = newUrl;
}

void BaseDownloadResource::setSize(qint64 newSize)
{
    QWriteLocker locker(&lock);
    size = newSize;
}

void BaseDownloadResource::closeFile(bool exact)
{
    QWriteLocker locker(&lock);
    if (!file)
        return;
    if (exact && file->isOpen() && file->size() != downloadedBytes) {
        file->flush();
        file->resize(downloadedBytes);
    }
    file->close();
}

} // namespace tesk::core
