#pragma once

#include "core/scandb/cachingworker.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

// The caching worker of a hub deployment's core instance (database mode 2):
// its records live in the shared cache behind the extension module "cshrd",
// which every instance and the hub reach. It keeps no state of its own: no
// cache, no lock, no thread; the extension manager is not owned and must
// outlive the worker.
//
// The name is kept on purpose although the database mode "pelion" is 0 and
// this worker serves mode 2.
//
// One hash per request under its bare data id, so that any instance reads
// what another wrote; every operation is one command of the module (the
// engine results two) on the caller's thread, from any number of threads at
// once. A failed command is logged at ERROR in "core.caching" and otherwise
// ignored; a read of a data id without a record is a miss without a log line.
//
// The command layer below: a primitive returns true on success with the
// module's "results" in out; on failure it returns false, leaves out
// untouched and throws nothing: error receives the module's "error" when the
// module refused the call, and is left as given when the call could not be
// made at all (no module "cshrd").
class PelionCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    PelionCachingWorker(tesk::Extension::ExtensionManager* extensionManager, short instanceId);

    void insertCachingRecord(const ScanRequest& request) override;
    // The record stays: other instances may still read it.
    void removeCachingRecord(const QString& dataId) override;
    void updateCachingRecord(const ScanRequest& request) override;
    void setCacheSize(int size) override;
    void newCachedScanRequest(const ScanRequest& request) override;
    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error) override;
    bool getCachedScanResults(const QString& requestId, const QString& dataId, QList<ScanResult>& results,
                              short instanceId, QString& error) override;
    void clearIncompleteRequests() override;
    void insertCR(const ScanRequest& request) override;
    void updateCR(const ScanRequest& request) override;
    void removeCR(QList<QString>& dataIds) override;
    void updateFiletypeCR(const QString& dataId, const QString& json) override;
    void updateDSDetailsCR(const QString& dataId, const QString& json) override;
    void updateDLPDetailsCR(const QString& dataId, const QString& json) override;
    void updateCachedScanResults(const QString& dataId, const QList<ScanResult>& results,
                                 unsigned char avEngineCount) override;
    void setCachedLatestProcessedName(const QString& dataId, const QString& name) override;
    void increaseCachedExtractedNum(const QString& dataId) override;
    void updateCachedDownloadProgress(const QString& dataId, int percent) override;
    void updateCurrentExtractedSize(unsigned long long requestId, const QString& dataId,
                                    unsigned long long bytes) override;
    void insertSizeEstmate(unsigned long long requestId, const QString& dataId, unsigned long long bytes) override;
    void deleteSizeEstmate(unsigned long long requestId, const QString& dataId) override;
    void updateCachedCallbackStatus(const QString& dataId, int status) override;
    void updateCachedSanitizedCallbackStatus(const QString& dataId, int status) override;
    void updateCachedSanitizedCallbackRetry(const QString& dataId, int retry) override;
    void updateCacheOnFileDownloaded(const ScanRequest& request) override;
    void updateCachedParentDataId(const QString& dataId, unsigned long long requestId,
                                  const QString& parentDataId) override;
    void deleteCachedScanResults(unsigned long long requestId, const QString& dataId) override;
    void addSanitizedFileToCache(const QString& dataId, const SanitizedFile& file) override;
    void removeSanitizedFileFromCache(const QString& dataId) override;
    void addDlpFileToCache(const QString& dataId, const WatermarkedFile& file) override;
    void removeDlpFileFromCache(const QString& dataId) override;
    void updateCachedSanitizeClassification(const QString& dataId, int classification) override;
    void updateCachedWorstDataId(const QString& dataId, const unsigned long long& worstRequestId,
                                 const QString& worstDataId) override;

private:
    friend class PelionCachingWorkerTestAccess;

    // The generic call: sends input under the method id and reads the
    // answer. rc, when not null, receives the return code (the low 16 bits
    // of "rc", signed; -1 when the call raised an exception).
    bool invoke(QVariantMap&& input, int mid, QVariant& out, QString& error, int* rc);

    // The stored values of the fields, in the order asked.
    bool get(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error);
    // Writes the given fields; the hash's other fields keep their values.
    bool set(const QString& key, QVariantMap& value, QVariant& out, QString& error);
    // Removes the keys whole.
    bool del(QList<QString>& keys, QVariant& out, QString& error);
    // A map of every field of the hash, empty when the key does not exist.
    bool getAll(const QString& key, QVariant& out, QString& error);
    bool delFields(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error);
    // Adds the increment to the numeric field (a missing one counts as 0).
    bool incrBy(const QString& key, const QString& field, const qint64& increment, QVariant& out, QString& error);
    bool addToSet(const QString& key, QList<QVariant>& members, QVariant& out, QString& error);
    bool getAllSetMems(const QString& key, QVariant& out, QString& error);
    bool delSetMems(const QString& key, QList<QString>& members, QVariant& out, QString& error);

    // A set of fields under the data id, logged as id and message on failure.
    void setFields(const QString& dataId, QVariantMap&& fields, int id, const QString& message);
    void deleteFields(const QString& dataId, QList<QVariant>&& fields, int id, const QString& message);

    tesk::Extension::ExtensionManager* m_extensionManager;
    // Keys carry no instance part: the record operations do not read it.
    short m_instanceId;
};

} // namespace tesk::core
