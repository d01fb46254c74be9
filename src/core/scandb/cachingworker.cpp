/*
 * Chooses the second-level cache that fits the configured database mode and supplies the neutral
 * behaviour for modes that run without one. The factory prepares the cached schema through the
 * database part, translates the mode and hands the finished worker to the caller. Because the base
 * class gives each virtual an empty body or a plain success, callers need neither a null check nor
 * a test of the mode before using their worker. The price is that a derived worker which leaves
 * out an override silently inherits the no-op.
 */
#include "core/scandb/cachingworker.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/scandb/pelioncachingworker.h"
#include "core/scandb/scandb_p.h"
#include "core/scandb/sharedcachingworker.h"

namespace tesk::core {

std::unique_ptr<CachingWorker> CachingWorker::makeCachingWorker(ServiceRegistry* registry, ScanDbPrivate* db)
{
    // Comes before the configuration lookup, so a schema mismatch is reported ahead of a missing
    // configuration, and no worker exists yet when it throws.
    db->initCachedDb();
    auto* const config = registry->get<CoreConfigLoader>();
    if (!config)
        throw Exception(QStringLiteral("Cannot create the caching worker: the core configuration is not registered"),
                        0);
    const DbModeType mode = dbModeType(config->getDBMode());
    switch (mode) {
    // The worker is bound to the raw db pointer, which therefore has to stay valid for as long as
    // the worker is used.
    case DbModeType::Shared:
        return std::make_unique<SharedCachingWorker>(db);
    case DbModeType::Instance: {
        // A null manager is passed on rather than refused: the worker is still created, and its
        // invoke() turns each command into an ordinary failure.
        auto* const extensions = registry->get<tesk::Extension::ExtensionManager>();
        return std::make_unique<PelionCachingWorker>(extensions, short(db->getInstanceId()));
    }
    // Spelled out instead of using a default label, so that a compiler which checks switches over
    // enums can point here when a mode is added.
    case DbModeType::Pelion:
    case DbModeType::Standalone:
    case DbModeType::Impersistent:
        break;
    }
    // The base class is concrete, so a plain instance of it serves as the worker that stores
    // nothing.
    return std::make_unique<CachingWorker>();
}

void CachingWorker::insertCachingRecord(const ScanRequest&) {}
void CachingWorker::removeCachingRecord(const QString&) {}
void CachingWorker::updateCachingRecord(const ScanRequest&) {}
void CachingWorker::setCacheSize(int) {}
void CachingWorker::newCachedScanRequest(const ScanRequest&) {}

bool CachingWorker::getCachedScanRequest(const QString&, std::unique_ptr<ScanRequest>&, QString&)
{
    // True means that the read did not fail, not that a record was found. The request stays as
    // passed in, so a caller tests the pointer: a null one with true is a miss and the lookup can
    // go on to the database, whereas false would report an error for each miss.
    return true;
}

bool CachingWorker::getCachedScanResults(const QString&, const QString&, QList<ScanResult>&, short, QString&)
{
    // Same convention as above: a list that arrives with two results leaves with the same two, and
    // error is not written.
    return true;
}

void CachingWorker::clearIncompleteRequests() {}
void CachingWorker::insertCR(const ScanRequest&) {}
void CachingWorker::updateCR(const ScanRequest&) {}
void CachingWorker::removeCR(QList<QString>&) {}
void CachingWorker::updateFiletypeCR(const QString&, const QString&) {}
void CachingWorker::updateDSDetailsCR(const QString&, const QString&) {}
void CachingWorker::updateDLPDetailsCR(const QString&, const QString&) {}
void CachingWorker::updateCachedScanResults(const QString&, const QList<ScanResult>&, unsigned char) {}
void CachingWorker::setCachedLatestProcessedName(const QString&, const QString&) {}
void CachingWorker::increaseCachedExtractedNum(const QString&) {}
void CachingWorker::updateCachedDownloadProgress(const QString&, int) {}
void CachingWorker::updateCurrentExtractedSize(unsigned long long, const QString&, unsigned long long) {}
void CachingWorker::insertSizeEstmate(unsigned long long, const QString&, unsigned long long) {}
void CachingWorker::deleteSizeEstmate(unsigned long long, const QString&) {}
void CachingWorker::updateCachedCallbackStatus(const QString&, int) {}
void CachingWorker::updateCachedSanitizedCallbackStatus(const QString&, int) {}
void CachingWorker::updateCachedSanitizedCallbackRetry(const QString&, int) {}
void CachingWorker::updateCacheOnFileDownloaded(const ScanRequest&) {}
void CachingWorker::updateCachedParentDataId(const QString&, unsigned long long, const QString&) {}
void CachingWorker::deleteCachedScanResults(unsigned long long, const QString&) {}
void CachingWorker::addSanitizedFileToCache(const QString&, const SanitizedFile&) {}
void CachingWorker::removeSanitizedFileFromCache(const QString&) {}
void CachingWorker::addDlpFileToCache(const QString&, const WatermarkedFile&) {}
void CachingWorker::removeDlpFileFromCache(const QString&) {}
void CachingWorker::updateCachedSanitizeClassification(const QString&, int) {}
void CachingWorker::updateCachedWorstDataId(const QString&, const unsigned long long&, const QString&) {}

} // namespace tesk::core
