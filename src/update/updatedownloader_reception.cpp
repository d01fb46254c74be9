// The online update downloader: each finished download received, verified
// and handed over to the pool.
#include "update/updatedownloader.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/network/downloadresource.h"
#include "common/foundation/util/hashutils.h"
#include "update/logcategory.h"
#include "update/package.h"
#include "update/packagedescriptor.h"
#include "update/updatemode.h"
#include "update/updatepool.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QReadLocker>
#include <QtCore/QSet>

#include <algorithm>
#include <limits>
#include <utility>

namespace tesk::update {

namespace {

const QString ARCHIVE_SUFFIX = QStringLiteral(".zip");

// Sizes as the descriptor gives them, summed without overflow; a negative
// size counts nothing (the pool's validation refuses such a package).
quint64 plus(quint64 sum, qint64 size)
{
    // Returning early also keeps a negative size from turning into a huge unsigned one in the
    // cast.
    if (size <= 0)
        return sum;
    const quint64 add = quint64(size);
    return sum > std::numeric_limits<quint64>::max() - add ? std::numeric_limits<quint64>::max() : sum + add;
}

// A name that stays directly inside the package folder and is not its
// descriptor.
bool isSafeFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(u'/') && name != u"." && name != u".."
           && name != PACKAGE_DESCRIPTOR_NAME;
}

// What parse() throws passes through to the caller; both slots using this call it inside a try
// block and treat the exception as a failed package.
PackageDescriptor verifiedDescriptor(const QString& path)
{
    PackageDescriptor descriptor(path, false);
    descriptor.parse();
    return descriptor;
}

} // namespace

// Takes ownership of the resource and of its file. The maps are brought up to date before the stop
// check, so a finished download leaves them even while stopping. Then the file name selects the
// handling: descriptor, archive or single package file.
void UpdateDownloader::fileReceived_slot(DownloadResource* received)
{
    const std::unique_ptr<DownloadResource> resource(received);
    std::unique_ptr<QFile> file(qobject_cast<QFile*>(resource->device));
    // The file now belongs to the unique_ptr above, so the resource must not keep a second pointer
    // to it.
    resource->device = nullptr;
    const QString name = file ? file->fileName() : QString();
    // After a replacement under the same path the map holds the newer file; the comparison keeps
    // the end of the older download from removing that entry.
    if (file && devices.value(name) == file.get())
        devices.remove(name);
    if (file)
        file->close();
    // A name without an entry yields a default record, whose empty target path leads to the
    // "Invalid download" branch. The record has to leave the map before handOverWhenComplete runs,
    // or the package would wait for the very file that just arrived.
    const RemoteFile record = downloads.take(name);
    countDownloads();
    if (isStopping())
        return;

    try {
        if (record.targetPath.isEmpty()) {
            TESK_LOG(Log::ERROR, 285, updateLogCategory(), QStringLiteral("Invalid download"),
                     Log::createLogParameter(QStringLiteral("file"), name));
            if (file)
                file->remove();
        } else if (resource->error) {
            TESK_LOG(Log::ERROR, 838, updateLogCategory(),
                     QStringLiteral("Download error occurred, removing downloaded package"),
                     Log::createLogParameter(QStringLiteral("file"), name));
            // The QFile object is gone before failPackage lets the pool act on the folder.
            file.reset();
            failPackage(QFileInfo(record.targetPath).absoluteDir());
        } else if (name.endsWith(PACKAGE_DESCRIPTOR_NAME)) {
            // 0 means that nothing was queued because the previous package already had all the
            // files, so no later download would trigger the handover. A positive count leaves that
            // to the files still to come, and -1 means stopping or a failure already dealt with.
            if (descriptorReceived_slot(file.get(), resource->url, record.hash) == 0)
                handOverWhenComplete(record.targetPath);
        } else if (name.endsWith(ARCHIVE_SUFFIX)) {
            // archiveReceived_slot takes the pointer by reference and nulls it when the pool takes
            // the file over. Whatever is left in it goes back under the unique_ptr, so the file
            // has one owner on either path.
            QFile* archive = file.release();
            archiveReceived_slot(archive);
            file.reset(archive);
        } else {
            handOverWhenComplete(record.targetPath);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::INFO, 2674, updateLogCategory(), QStringLiteral("Error occured while processing update package"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
    }
    file.reset();
    finishWhenIdle();
}

// Climbs from the file's path to the nearest folder holding a package descriptor. The package goes
// to the pool only when no running or queued download lies below that folder, so the last file to
// arrive triggers the handover.
void UpdateDownloader::handOverWhenComplete(const QString& targetPath)
{
    // The path names a file, not a folder, but that does no harm: no descriptor is found in it and
    // the first cdUp() leads to the folder that contains it.
    QDir dir(targetPath);
    bool found = true;
    while (!dir.exists(PACKAGE_DESCRIPTOR_NAME)) {
        if (!dir.cdUp()) {
            TESK_LOG(Log::DEBUG, 946, updateLogCategory(),
                     QStringLiteral("Package directory is pointing to an impossible location"),
                     Log::createLogParameter(QStringLiteral("packageDir"), dir));
            found = false;
            break;
        }
    }
    const QString folder = dir.absolutePath();
    if (anyBelow(downloads.values(), folder) || anyBelow(queue, folder))
        return;
    if (found)
        pool->packageDownloaded(QDir(folder));
}

bool UpdateDownloader::anyBelow(const QList<RemoteFile>& records, const QString& folder)
{
    // The closing slash keeps sibling folders apart: "/db/12/" does not match "/db/123/x", which
    // the bare "/db/12" would. A root folder already ends in a slash and gets no second one.
    const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    return std::any_of(records.cbegin(), records.cend(),
                       [&](const RemoteFile& record) { return record.targetPath.startsWith(prefix); });
}

// Returns how many downloads it queued, or -1 when stopping or failed. url is where the descriptor
// came from, and relative file and archive URLs are resolved against it. A known database is
// fetched file by file, reusing what its previous package has; other packages come as one archive.
int UpdateDownloader::descriptorReceived_slot(QFile* file, const QUrl& url, const QString& hash)
{
    if (isStopping())
        return -1;
    const QFileInfo info(file->fileName());
    const QDir dir = info.absoluteDir();
    TESK_LOG(Log::INFO, 618, updateLogCategory(), QStringLiteral("Package descriptor received"),
             Log::createLogParameter(QStringLiteral("file_name"), file->fileName()),
             Log::createLogParameter(QStringLiteral("url"), url.toString()));
    try {
        const QString actual = hashDevice(file, QCryptographicHash::Sha256);
        // The comparison is made only when the record carries a hash.
        if (!hash.isEmpty() && hash != actual) {
            throw Exception(QStringLiteral("Package descriptor hash mismatch; expected_hash='%1', actual_hash='%2', "
                                           "url='%3'")
                                .arg(hash, actual, url.toString()),
                            0);
        }
        const PackageDescriptor descriptor = verifiedDescriptor(info.absoluteFilePath());
        TESK_LOG(Log::INFO, 2320, updateLogCategory(),
                 QStringLiteral("Checksum and digital signature validation of package descriptor is ok"),
                 Log::createLogParameter(QStringLiteral("packageDir"), dir.path()),
                 Log::createLogParameter(QStringLiteral("descriptor"), file->fileName()));
        pool->updatePackageInfo(QDir(dir.absolutePath()), descriptor);

        QString mode;
        {
            // The mode is copied under the lock so that the lock is not held during the parsing,
            // pool calls and disk checks below.
            QReadLocker locker(&settingsLock);
            mode = updateMode;
        }
        // All three conditions are needed for the file by file path: without a previous package
        // there is nothing to reuse, and in offline mode the archive is taken even for a known
        // database.
        if (descriptor.contentType == ContentType::Database && !pool->isBrandNewDbPackage(descriptor.engine.id)
            && mode != UPDATE_MODE_OFFLINE) {
            TESK_LOG(Log::INFO, 619, updateLogCategory(), QStringLiteral("Already existing DB package"),
                     Log::createLogParameter(QStringLiteral("engine_id"), descriptor.engine.id));
            const QDir oldDir(pool->getDatabasesDir().absoluteFilePath(
                pool->getLatestDbPackageFolderById(descriptor.engine.id)));
            const PackageDescriptor old = verifiedDescriptor(oldDir.absoluteFilePath(PACKAGE_DESCRIPTOR_NAME));
            QSet<QString> oldHashes;
            for (const FileInfo& stored : old.files)
                oldHashes.insert(stored.hash);
            quint64 needed = 0;
            for (const FileInfo& wanted : descriptor.files) {
                // The files are kept under their hash: it must name a file of the folder.
                if (!isSafeFileName(wanted.hash))
                    throw Exception(QStringLiteral("Package file \"%1\" has an invalid hash \"%2\"")
                                        .arg(wanted.name, wanted.hash),
                                    0);
                // A hash listed twice is counted twice here although it is downloaded once, so the
                // estimate can be too high but not too low for the sizes given.
                if (!oldHashes.contains(wanted.hash))
                    needed = plus(needed, wanted.size);
            }
            if (!canDownloadPackage(needed, dir.absolutePath()))
                throw Exception(QStringLiteral("Not enough free space to download files"), 0);
            QList<QString> copies;
            QSet<QString> queued;
            int count = 0;
            // With old hashes {a, b} and wanted files a, c, c, d, copies becomes [a], c and d are
            // queued once each, and the result is 2.
            for (const FileInfo& wanted : descriptor.files) {
                if (oldHashes.contains(wanted.hash)) {
                    copies.append(wanted.hash);
                    continue;
                }
                if (queued.contains(wanted.hash))
                    continue;
                queued.insert(wanted.hash);
                RemoteFile record;
                // A descriptor at /db/7/x with a file URL of "f1" gives /db/7/f1; an absolute file
                // URL is used as it is.
                record.url = url.resolved(QUrl(wanted.url));
                record.targetPath = dir.absoluteFilePath(wanted.hash);
                record.hash = wanted.hash;
                record.size = wanted.size;
                queue.append(record);
                ++count;
            }
            // Brought up to date before the copying starts, which may throw; the handler below
            // then drops the new records again.
            countDownloads();
            pool->copyFiles(oldDir, dir, copies);
            return count;
        }

        // The archive and the files packed in it are counted together, since both need room at the
        // same time while the archive is unpacked.
        quint64 total = 0;
        for (const FileInfo& packaged : descriptor.files)
            total = plus(total, packaged.size);
        total = plus(total, descriptor.archive.size);
        if (!canDownloadPackage(total, dir.absolutePath()))
            throw Exception(QStringLiteral("Not enough free space to download package"), 0);
        // The archive must not take the descriptor's place.
        if (!isSafeFileName(descriptor.archive.name))
            throw Exception(QStringLiteral("Package archive name \"%1\" is invalid").arg(descriptor.archive.name), 0);
        RemoteFile record;
        record.url = url.resolved(QUrl(descriptor.archive.url));
        record.targetPath = dir.absoluteFilePath(descriptor.archive.name);
        record.hash = descriptor.archive.hash;
        record.size = descriptor.archive.size;
        queue.append(record);
        countDownloads();
        return 1;
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 283, updateLogCategory(), QStringLiteral("Package descriptor downloading error"),
                 Log::createLogParameter(QStringLiteral("file"), file->fileName()),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        // The folder's queued records go first, then the folder itself; -1 then tells
        // fileReceived_slot not to hand the package over.
        removeFailedPackage(dir);
        updateFailed();
        return -1;
    }
}

// Parses the descriptor next to the archive again to learn the content type. A database archive is
// unpacked by the pool, while any other package stays an archive and is complete as it is.
void UpdateDownloader::archiveReceived_slot(QFile*& file)
{
    if (isStopping())
        return;
    TESK_LOG(Log::DEBUG, 284, updateLogCategory(), QStringLiteral("Update archive received"),
             Log::createLogParameter(QStringLiteral("file"), file->fileName()));
    const QDir folder = QFileInfo(file->fileName()).absoluteDir();
    try {
        const PackageDescriptor descriptor = verifiedDescriptor(folder.absoluteFilePath(PACKAGE_DESCRIPTOR_NAME));
        if (descriptor.contentType == ContentType::Database) {
            // The caller's pointer is nulled before the pool is called, so the file is not freed a
            // second time, not even when the call throws.
            QFile* const archive = std::exchange(file, nullptr);
            pool->extractNewPackage(archive, nullptr);
        } else {
            pool->packageDownloaded(folder);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 620, updateLogCategory(), QStringLiteral("Exception caught when parsing packagedescriptor"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        failPackage(folder);
    }
}

// Queued files of the package are dropped before the pool marks it as failed, so none of them
// starts afterwards. Unlike removeFailedPackage, this asks the pool for an error state, not for
// removal.
void UpdateDownloader::failPackage(const QDir& folder)
{
    dropQueuedBelow(folder);
    pool->errorPackage(folder);
}

void UpdateDownloader::removeFailedPackage(const QDir& folder)
{
    dropQueuedBelow(folder);
    pool->removePackage(folder);
}

// Touches the queue only: downloads of the same folder that are already running go on and end in
// fileReceived_slot.
void UpdateDownloader::dropQueuedBelow(const QDir& folder)
{
    const QString prefix = folder.absolutePath() + u'/';
    queue.removeIf([&](const RemoteFile& record) { return record.targetPath.startsWith(prefix); });
    countDownloads();
}

} // namespace tesk::update
