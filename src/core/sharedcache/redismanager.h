#pragma once

#include "common/foundation/util/verdict.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

class PartConnection;

// The core's client of the shared cache of a hub deployment: every operation
// is one synchronous message to the extension module "cshrd", which holds the
// connection to the Redis server. The client keeps nothing but the extension
// manager (not owned, set once by init() before any workflow runs) and its
// configuration, takes no lock and may be called from any number of threads
// at once. No operation throws: each turns a failed call (the module refused
// it, or is not loaded) into its failure value and logs its own message in
// "core.caching".
//
// State that several instances change together (shared batches, archives
// extracted over instances) is changed only through the cache's scripts, one
// call per change; the client never combines two calls into one change.
class RedisManager : public QObject
{
    Q_OBJECT

public:
    // Keeps a copy of the configuration ("host", "port", "password"); the
    // client never reads it, the core hands it to the module's set-up.
    explicit RedisManager(const QVariantMap& configuration);
    ~RedisManager() override;

    void init(tesk::Extension::ExtensionManager* extensionManager);
    QVariantMap getInitConfig() const;

    // Asks the module whether the server answers a command, logged in with
    // the configured password; records the answer and logs a change. One
    // round trip to the server, bounded by the module's time-outs. False
    // before init(); any thread.
    bool checkConnection() const;

    // The fields' values as text, in the order asked; empty on failure.
    QStringList getCachingValues(const QString& key, QStringList&& fields);
    // Writes the given fields; the key's other fields keep their values.
    bool insertCachingValues(const QString& key, QVariantMap&& values);
    bool removeCachingKey(const QString& key);
    // What the hub cached for a request: 0 with request replaced by its
    // headers and "source" and "file_id" added to extras; 1 when the call
    // failed, 2 when nothing is cached (both maps untouched then).
    int getPreCachingValues(const QString& dataId, QVariantMap& request, QVariantMap& extras);
    // The request id and instance id of a shared batch; 0 and -1 when unknown.
    std::pair<quint64, qint64> getBatchRequestIdAndInstanceId(const QString& batchId);

    // Whether every child of an archive has completed, as the cache says;
    // Lost when it answers but holds no record of the archive (a restart
    // emptied it), Unknown when it could not answer.
    enum class ChildrenCompletion { Pending, Completed, Unknown, Lost };

    // The scripts. A failed call gives the value that lets the workflow go
    // on: the limit check reports the failed extraction code, a link counts
    // as linked (1) and a finished file as the batch's last (-1). The
    // completion check reports Unknown instead, and Lost for an archive the
    // cache holds no record of: children nobody could count are never taken
    // as done.
    //
    // True with the code (13 files, 14 size) in result when adding files and
    // bytes to the root archive's tree passes a limit; false, result
    // untouched, within the limits.
    bool checkArchiveExceedNumberOrSize(const QString& rootDataId, const quint64& files, const quint64& bytes,
                                        const quint64& maxFiles, const quint64& maxBytes, int& result);
    void updateExtractedFilesAndSize(const QString& rootDataId, const QString& parentDataId, const quint64& size,
                                     bool isDirectory);
    // The spelling is the one every caller uses.
    void finallizeDistributeExtractedRequest(const QString& dataId, QVariantList&& values);
    ChildrenCompletion checkAllChildExtractedFilesCompleted(const QString& dataId);
    void updateExtractedFileDetails(const QString& dataId, const int& result, int priority);
    // Non-zero when linked, 0 when the batch is closed or missing.
    int fileLinkToBatch(const QString& batchId);
    // The batch's files still in process (-1 for a batch the cache does not
    // hold); none when the cache could not be asked, which must not read as
    // a batch whose files are all done.
    std::optional<int> fileDoneInBatch(const QString& batchId, Verdict verdict, bool blocked);

private:
    // Atomic: a check may run on another thread while init() sets it.
    std::atomic<tesk::Extension::ExtensionManager*> m_extensionManager{nullptr};
    const QVariantMap m_configuration;
    const std::unique_ptr<PartConnection> m_connection;
};

} // namespace tesk::core
