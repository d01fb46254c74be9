// The quarantine's cloud-upload cache.
#include "core/storage/quarantine_p.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "core/cloud/cloudrequeststate.h"

namespace tesk::core {

namespace {

// An entry whose failed uploads rise above this is dropped.
constexpr int MaxFailedUploads = 2;

} // namespace

// An id already in the cache is not merged here, unlike in initCacheQuarantine(): the new entry
// replaces the old one.
void QuarantinePrivate::addToCacheQuarantine(const QString& fileId, int failedUploads)
{
    // The switch is read before cacheMutex is taken, since it has its own mutex and the two must
    // not be held together.
    if (!autoQuarantineEnabled())
        return;
    std::lock_guard lock(cacheMutex);
    TESK_LOG(Log::DEBUG, 4319, quarantineLogCategory(), QStringLiteral("Add file id to cache quarantine"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("total_failed_upload"), QString::number(failedUploads)),
             Log::createLogParameter(QStringLiteral("cache size"), QString::number(cache.size())));
    // QMap::insert overwrites, so an entry {1, true} added again with 0 becomes {0, false}: its
    // count starts over and it is offered for upload again.
    cache.insert(fileId, CacheQuarantineFile{failedUploads, false});
}

// Merges saved failure counts into the cache. The counts of an id that is already present add up
// and its analyzing flag stays as it was.
void QuarantinePrivate::initCacheQuarantine(const QVariantMap& failedUploads)
{
    if (failedUploads.isEmpty())
        return;
    std::lock_guard lock(cacheMutex);
    for (auto it = failedUploads.cbegin(); it != failedUploads.cend(); ++it) {
        const int count = it.value().toInt();
        const auto entry = cache.find(it.key());
        if (entry == cache.end()) {
            cache.insert(it.key(), CacheQuarantineFile{count, false});
            continue;
        }
        entry->totalFailedUpload += count;
        // With a limit of 2, a cached 1 plus a given 1 stays at 2, while 1 plus 2 makes 3 and
        // drops the entry. Erasing is fine inside the loop because the loop walks failedUploads,
        // not the cache.
        if (entry->totalFailedUpload > MaxFailedUploads)
            cache.erase(entry);
    }
}

// The ids are only read, not reserved: until markAsAnalyzing() is called for an id, the next call
// lists it again.
void QuarantinePrivate::getFileIdsForUploading(QList<QString>& list)
{
    std::lock_guard lock(cacheMutex);
    for (auto it = cache.cbegin(); it != cache.cend(); ++it) {
        if (!it->analyzing)
            list.append(it.key());
    }
}

// Asks the database and not the cache, so cacheMutex is not taken.
void QuarantinePrivate::getNotAnalyzedFileIds(QList<QString>& list)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("quarantine.getNotAnalyzedFileIds"), QVariantList{instanceArgument()}, result, error)) {
        TESK_LOG(Log::WARNING, 4325, quarantineLogCategory(),
                 QStringLiteral("Could not get file ids that are not submitted to cloud"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        // Whatever a failed command left in the result is discarded, so the loop below appends
        // nothing and the caller's list stays as it was.
        result = QVariantList();
    }
    TESK_LOG(Log::INFO, 4326, quarantineLogCategory(), QStringLiteral("Get not analyze file ids from SQL"),
             Log::createLogParameter(QStringLiteral("results"), result));
    // A row is itself a list with the id in its first column.
    for (const QVariant& row : result.toList())
        list.append(row.toList().value(0).toString());
}

void QuarantinePrivate::markAsAnalyzing(const QString& fileId)
{
    std::lock_guard lock(cacheMutex);
    const auto entry = cache.find(fileId);
    if (entry == cache.end()) {
        TESK_LOG(Log::ERROR, 4324, quarantineLogCategory(), QStringLiteral("Not found file id in cache quarantine"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("cache"), cache.keys()));
        return;
    }
    // The flag holds the id back until handleNewCloudRequestState() counts a failure, or until the
    // entry is replaced or removed.
    entry->analyzing = true;
}

void QuarantinePrivate::handleNewCloudRequestState(const QString& fileId, const QString& state)
{
    std::lock_guard lock(cacheMutex);
    const auto entry = cache.find(fileId);
    if (entry == cache.end()) {
        TESK_LOG(Log::ERROR, 4320, quarantineLogCategory(), QStringLiteral("Not found file id in cache quarantine"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        return;
    }
    if (state == CloudRequestState::FINISHED) {
        TESK_LOG(Log::DEBUG, 4321, quarantineLogCategory(), QStringLiteral("Remove file id from cache quarantine"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        cache.erase(entry);
        return;
    }
    // The count is raised before the test: from 0, the first two failures give 1 and 2 and keep
    // the entry, the third gives 3 and drops it.
    if (++entry->totalFailedUpload > MaxFailedUploads) {
        TESK_LOG(Log::DEBUG, 4322, quarantineLogCategory(),
                 QStringLiteral("Remove file id from cache quarantine since total failed uploading is exceeded maximum"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        cache.erase(entry);
        return;
    }
    // Makes the id visible to getFileIdsForUploading() again, which is how a retry comes about.
    entry->analyzing = false;
    TESK_LOG(Log::DEBUG, 4323, quarantineLogCategory(), QStringLiteral("Mark quarantine file as not analyzing"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId));
}

void QuarantinePrivate::clearCacheQuarantine()
{
    // A cloud state that arrives later for a cleared id finds no entry and is only logged.
    std::lock_guard lock(cacheMutex);
    cache.clear();
}

} // namespace tesk::core
