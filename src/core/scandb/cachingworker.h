#pragma once

#include "core/scandb/scanrequest.h"
#include "core/scandb/scanresult.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class ScanDbPrivate;
// Records of the file stores' outputs; passed through, never read here.
struct SanitizedFile;
struct WatermarkedFile;

// The second-level cache of the requests in progress behind the scan
// database's own cache, where other cores of a deployment can read them. This
// base class is the worker of the database modes that keep no second copy:
// every operation does nothing, and a read finds nothing.
//
// The scan database calls a worker from many threads at once, sometimes
// while it holds its own locks: an implementation accepts concurrent calls
// and never calls back into the scan database. Failures stay inside the
// worker.
class CachingWorker : public QObject
{
    Q_OBJECT

public:
    CachingWorker() = default;
    ~CachingWorker() override = default;

    // The worker of the configured database mode, owned by the caller. Checks
    // the "cached_scan" schema first, in every mode; the shared mode's (4)
    // worker is bound to db, the hub-instance mode's (2) carries db's
    // instance id and the registry's extension manager. Throws
    // tesk::Exception on a schema mismatch.
    static std::unique_ptr<CachingWorker> makeCachingWorker(ServiceRegistry* registry, ScanDbPrivate* db);

    // A request just inserted; an existing record of its data id is updated.
    virtual void insertCachingRecord(const ScanRequest& request);
    // The request is finished.
    virtual void removeCachingRecord(const QString& dataId);
    virtual void updateCachingRecord(const ScanRequest& request);
    // How many finished records the worker may keep.
    virtual void setCacheSize(int size);
    virtual void newCachedScanRequest(const ScanRequest& request);
    // The record as a new request, left null when there is none; false when
    // it could not be read (error says why).
    virtual bool getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error);
    // Appends the stored engine results of the request (id in decimal).
    virtual bool getCachedScanResults(const QString& requestId, const QString& dataId, QList<ScanResult>& results,
                                      short instanceId, QString& error);
    // Drops what requests that never finished left behind.
    virtual void clearIncompleteRequests();
    virtual void insertCR(const ScanRequest& request);
    virtual void updateCR(const ScanRequest& request);
    virtual void removeCR(QList<QString>& dataIds);
    virtual void updateFiletypeCR(const QString& dataId, const QString& json);
    virtual void updateDSDetailsCR(const QString& dataId, const QString& json);
    virtual void updateDLPDetailsCR(const QString& dataId, const QString& json);
    virtual void updateCachedScanResults(const QString& dataId, const QList<ScanResult>& results,
                                         unsigned char avEngineCount);
    virtual void setCachedLatestProcessedName(const QString& dataId, const QString& name);
    virtual void increaseCachedExtractedNum(const QString& dataId);
    virtual void updateCachedDownloadProgress(const QString& dataId, int percent);
    virtual void updateCurrentExtractedSize(unsigned long long requestId, const QString& dataId,
                                            unsigned long long bytes);
    virtual void insertSizeEstmate(unsigned long long requestId, const QString& dataId, unsigned long long bytes);
    virtual void deleteSizeEstmate(unsigned long long requestId, const QString& dataId);
    virtual void updateCachedCallbackStatus(const QString& dataId, int status);
    virtual void updateCachedSanitizedCallbackStatus(const QString& dataId, int status);
    virtual void updateCachedSanitizedCallbackRetry(const QString& dataId, int retry);
    virtual void updateCacheOnFileDownloaded(const ScanRequest& request);
    virtual void updateCachedParentDataId(const QString& dataId, unsigned long long requestId,
                                          const QString& parentDataId);
    virtual void deleteCachedScanResults(unsigned long long requestId, const QString& dataId);
    virtual void addSanitizedFileToCache(const QString& dataId, const SanitizedFile& file);
    virtual void removeSanitizedFileFromCache(const QString& dataId);
    virtual void addDlpFileToCache(const QString& dataId, const WatermarkedFile& file);
    virtual void removeDlpFileFromCache(const QString& dataId);
    virtual void updateCachedSanitizeClassification(const QString& dataId, int classification);
    virtual void updateCachedWorstDataId(const QString& dataId, const unsigned long long& worstRequestId,
                                         const QString& worstDataId);
};

} // namespace tesk::core
