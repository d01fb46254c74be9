#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "rest/configdb.h"
#include "update/package.h"
#include "update/packagecatalogue.h"
#include "update/metadescriptor.h"
#include "update/packagedescriptor.h"
#include "update/remotefile.h"
#include "update/updatecommon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QReadWriteLock>
#include <QtCore/QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::audit {
class AuditLog;
}

namespace tesk::update {

class PackageExtracter;
class PackageValidator;
class UpdatePackage;
class UpdatePoolPrivate;

// The content type that stands for engine and database together in the
// pinning calls.
inline constexpr ContentType ENGINE_AND_DATABASE = ContentType(-1);
// What getPackageType answers for a file that is no readable descriptor.
inline constexpr ContentType NO_CONTENT_TYPE = ContentType(-1);

// The engine and definition-database packages of the system: one folder per
// package below "av" (engines) or "db" (databases) in the base folder, and
// one record per package in the package store of its kind.
//
// Threads: the pool is an event-loop thread that owns both stores, the
// package folders and their work. Every operation that reaches a store runs
// on the pool's thread, one at a time: called from another thread while that
// thread runs, the caller waits for it; before the thread starts, and after
// it ended without being asked to stop, the call runs on the caller's thread.
// Once the thread has been asked to stop (requestInterruption), those
// operations answer at once with their "nothing" answer (false, -1, an empty
// list or text) and touch no store, also after the thread has ended.
// getEnginesDir, getDatabasesDir, safeRemove, getPackageType, the
// getPackageHandler pair and the settings (notify and its readers) run on
// the caller's thread.
// Failures: nothing throws; store failures are logged by the stores, folder
// failures here, all in "common.update".
class UpdatePool : public EventLoopThread, public PackageCatalogue, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // path: the update base folder, created with its parents; "av" and "db"
    // are created in it. Makes no connection and starts nothing. auditLog is
    // not owned.
    UpdatePool(const QString& path, audit::AuditLog* auditLog);
    // Asks the thread to stop and waits for it without a deadline, then
    // deletes the stores.
    ~UpdatePool() override;

    // On the creator's thread before the pool thread starts: initialises the
    // engine store, then the database store (their start-up reconciliation).
    // Throws what the stores' initialisation throws.
    void init(Extension::ExtensionManager* extensions);
    // Before the pool thread starts: the orphan report also looks for
    // database packages without an engine package.
    void disableDatabaseOnly();

    // Follows UPDATE_CONFIG_PATH (updatesettings.h): the save folder of
    // exported packages takes UPDATE_SAVE_PATH_KEY when the change holds it
    // (an empty text empties it); skipping the engine dependency check takes
    // SKIP_ENGINE_DEPENDENCY_KEY, false when the change lacks it. Another path
    // changes nothing. Any thread.
    void notify(const QString& path, const QVariantMap& values) override;
    QList<QString> registerFor() override;
    // The settings as notify last left them; empty and false before. Any thread.
    bool getSkipEngineDependency() const;
    QString getUpdateSavePath() const;

    // Moves every live package of the engine to disabled, and back from
    // disabled to downloaded; true when the store changed any. engineDisabled
    // runs after a disabling that answered true, on the pool thread.
    bool disableEngine(const QString& engineId);
    bool enableEngine(const QString& engineId);

    // Package intake. Every road ends in a package folder below "av" or
    // "db" with its record: a package whose check passed is stored
    // downloaded (disabled for a disabled engine) and announced with
    // packageReady_signal; a check that found the content invalid keeps the
    // record in state content_invalid (so the version is not fetched again)
    // and announces nothing; a failed download or extraction removes record
    // and folder. Every validation ends with packageValidated_signal.
    // Extraction and validation run on one worker thread each, one package
    // at a time, the others waiting in arrival order.
    //
    // A folder the downloader filled with "packagedescriptor.yml" and the
    // archive; its descriptor is read with the signature checked.
    virtual void packageDownloaded(const QDir& packageDir);
    // A folder the system wrote itself: its descriptor is read without a
    // signature check, its content copied into a new package folder whose
    // record is marked generated; packageDir stays. Nothing else may call
    // it: nothing arriving from outside is generated.
    virtual void packageGenerated(const QDir& packageDir);
    // Unpacks the archive of a file-method package into its folder, then
    // validates the folder. zipFile passes to the pool; state (the record
    // the workers write, or null for one of the pool's) stays the caller's.
    void extractNewPackage(QFile* zipFile, PackageState* state);
    // Takes the descriptor at filePath and the archive it names in the same
    // folder into a new package folder (its name in engineDir) and starts
    // its extraction or validation; filesHandled receives both paths, for
    // the caller to delete. False when the archive does not match the
    // descriptor, the version is held already, the engine has a package
    // being downloaded or staged (INFO 617), or a step failed; a downloaded
    // package of the engine is removed first.
    bool uploadPackage(const QString& filePath, QString& engineDir, QList<QString>& filesHandled);
    // uploadPackage, then waits on the caller's thread (polling the pool)
    // until the package is accepted (true, DEBUG 644), refused (false: gone,
    // or content_invalid), the caller is interrupted (false) or 300 s have
    // passed (false, INFO 1228, filesHandled emptied so that the caller
    // keeps the files).
    bool waitForUploadToFinish(const QString& filePath, QList<QString>& filesHandled);
    // Stores the descriptor's data for the folder's last path component in
    // the store of the descriptor's content type (none: nothing happens).
    void updatePackageInfo(const QDir& folder, const PackageDescriptor& descriptor);

    // Remote package selection. Per configuration id the metadescriptor's
    // entry with the highest interface number counts (the first among
    // equals); an engine disabled in the engine store gets nothing. For the
    // engine and then the database package of each entry, in configuration
    // id order, that is not pinned and whose version is updatable: the
    // store's older packages of the engine are retired (downloading and
    // download_failed ones deleted, staging and production ones kept, the
    // others set removed) with their folders, a new package (record in
    // state downloading and folder) is made and its descriptor is to be
    // fetched into it. A stored package with a higher interface number
    // stops that content type of the entry (DEBUG 2122); an id that cannot
    // name a folder gets nothing and retires nothing. Without an engine
    // version no engine package is fetched, nor, unless the pool is
    // databaseOnly, a database package.
    RemoteFileList getPackageDownloadList(const MetaDescriptor& metaDescriptor);
    // Not pinned for its content type and its version updatable in its store.
    // decided (when given) is false when the pool could not tell, because a
    // store query failed or the pool is stopping; the answer, which keeps
    // counting a failed query as its "no", then says nothing.
    bool isUpdatable(const PackageDescriptor& descriptor, bool* decided = nullptr);
    // Whether the store of the content type may fetch the version;
    // ENGINE_AND_DATABASE: both (the database store asked only when the
    // engine store agreed); false for another content type. decided as for
    // isUpdatable.
    bool isPackageUpdatable(const QString& engineId, const QString& version, ContentType type,
                            bool* decided = nullptr);
    // No live database package of the engine.
    bool isBrandNewDbPackage(const QString& engineId);
    void updateEngineDependencyInfo(const QString& engineId, const QString& version, const QString& info);
    // Adds the core's quality statistics to a database package's URL;
    // changes nothing and answers false here. True makes the downloader add
    // its standard query items. Pool thread.
    virtual bool updateUrlWithQualityStatParameters(const QString& engineId, QUrl& url);

    // Fixed after construction; any thread.
    QDir getEnginesDir() const;
    QDir getDatabasesDir() const;
    // The download of the metadescriptor: the relative URL "metadescriptor"
    // into "metadescriptor" in the base folder.
    RemoteFile getMetaDescriptor() const;

    // Package lists, on the caller's thread with the store reads on the pool
    // thread. getEnginePackages and getDatabasePackages hold every package
    // but removed ones, the Status lists also leave disabled ones out; on
    // these four a downloaded package whose engine has an export state shows
    // that state, after the export states whose exported archive or
    // descriptor is gone from the save folder were forgotten (none is while
    // the save folder setting is empty). The engine lists are read again only
    // once the engine store changed; the caller gets a copy.
    Packages getEnginePackages() override;
    Packages getEnginePackagesStatus();
    Packages getDatabasePackages() override;
    Packages getDatabasePackagesStatus();
    // The packages in the state, as stored (no export state).
    Packages getEnginePackagesByState(PackageState state);
    Packages getDatabasePackagesByState(PackageState state);
    Packages getDownloadedEnginePackages() override;
    Packages getDownloadedDatabasePackages() override;
    // Name and engine id of every engine any instance knows.
    Packages getGlobalAVNames();
    // The exporter's progress for the engine (exporting, ready), kept in
    // memory only and never stored with the package.
    void updateEnginePackageExportedState(const QString& engineId, PackageState state);
    void updateDatabasePackageExportedState(const QString& engineId, PackageState state);

    // Pins or unpins the engine's packages of the content type
    // (ENGINE_AND_DATABASE: the engine store first; the database store is
    // asked only when that succeeded); true when the store(s) did it.
    bool setPackagePinned(const QString& engineId, ContentType type, bool pinned);
    // Whether the engine is pinned; ENGINE_AND_DATABASE: in both stores.
    // decided as for isUpdatable.
    bool isPinned(const QString& engineId, ContentType type, bool* decided = nullptr);
    // Marks the package of the folder download_failed, or removes its
    // record, and deletes the folder. A folder not inside the engines or the
    // databases folder is logged and left alone, record and folder.
    void errorPackage(const QDir& folder);
    void removePackage(const QDir& folder);
    // Copies each named file (relative to both folders) from source to
    // target, creating the target's missing folders owner-only; existing
    // files are not overwritten and failed copies are passed over. A name
    // that would leave the target folder is logged and skipped.
    void copyFiles(const QDir& source, const QDir& target, const QList<QString>& names);
    // The state of the package in the folder name of the content type's
    // store; unknownPackageState for none, another content type or a store
    // failure.
    PackageState getPackageState(ContentType type, const QString& folderName);
    // The folder of the engine's latest live package (any interface number);
    // empty for none.
    QString getLatestEnginePackageFolderById(const QString& engineId);
    QString getLatestDbPackageFolderById(const QString& engineId);

    // Removes the entry name of the directory with everything in it (a link
    // loses only the link) when it lies below the directory; false, with
    // nothing removed, for an empty name, a name the directory does not
    // hold, or one that resolves to the directory or outside it. A failed
    // removal logs WARNING 1785. Caller's thread.
    static bool safeRemove(const QDir& directory, const QString& name);
    // The content type of the package descriptor file, read with its
    // signature checked but not cached; NO_CONTENT_TYPE when it cannot be read
    // or parsed. Caller's thread.
    static ContentType getPackageType(const QString& descriptorPath);

    // The store of the descriptor's content type; null for another value.
    UpdatePoolPrivate* getPackageHandler(const PackageDescriptor& descriptor) const;
    // The store whose folder holds the folder, whole path components
    // compared after the paths are made absolute and clean; null for a folder
    // below neither (the store folders themselves included).
    UpdatePoolPrivate* getPackageHandler(const QDir& folder) const;

Q_SIGNALS:
    // From the pool thread.
    void packageReady_signal(QString engineId, tesk::update::ContentType content);
    void packageValidated_signal(tesk::update::PackageState state);

protected:
    // On the pool thread before its event loop: the orphan report, then the
    // folder clean-up of the engine and of the database store; then calls
    // queued while the thread ends are answered as it finishes.
    void init() override;
    void runInternal() override;

    // Runs work on the pool thread and returns its result, or initial when
    // the pool has been asked to stop (checked before the call and again
    // where the work runs). The one way the operations reach the pool thread.
    template <typename Result, typename Work>
    Result onPoolThread(Result initial, Work&& work)
    {
        if (isStopping())
            return initial;
        return callOnOwnerThread(this, [&]() -> Result { return isStopping() ? initial : work(); });
    }
    template <typename Work>
    void onPoolThread(Work&& work)
    {
        if (isStopping())
            return;
        runOnOwnerThread(this, [&] {
            if (!isStopping())
                work();
        });
    }
    // The thread has been asked to stop; stays so once its loop ended.
    bool isStopping() const;

    // Runs on the pool thread after an engine's packages were disabled; does
    // nothing here.
    virtual void engineDisabled(const QString& engineId);

    // The work of the operations, on the pool thread.
    // isStateOwned: the pool frees the record once the validation is over.
    void packageDownloaded_slot(const QDir& packageDir, PackageState* state, bool isStateOwned = false);
    void packageGenerated_slot(const QDir& packageDir);
    void extractNewPackage_slot(QFile* zipFile, PackageState* state);
    bool uploadPackage_slot(const QString& filePath, QString& engineDir, QList<QString>& filesHandled);
    void updatePackageInfo_slot(const QDir& folder, const PackageDescriptor& descriptor);
    // The workers' finished signals, queued to the pool thread.
    void extractFinished_slot();
    void validateFinished_slot();
    RemoteFileList getPackageDownloadList_slot(const MetaDescriptor& metaDescriptor);
    // ok (when given): false when a store query failed.
    bool isPackageUpdatable_slot(const QString& engineId, const QString& version, ContentType type,
                                 bool* ok = nullptr);
    void updateExportedEnginePackages_slot(const QString& engineId, PackageState state);
    void updateExportedDatabasePackages_slot(const QString& engineId, PackageState state);
    bool disableEngine_slot(QString engineId);
    bool enableEngine_slot(QString engineId);
    bool setPackagePinned_slot(const QString& engineId, ContentType type, bool pinned);
    bool isPackagePinned_slot(const QString& engineId, ContentType type, bool* ok = nullptr);
    void errorPackage_slot(const QDir& folder);
    void removePackage_slot(const QDir& folder);
    void copyFiles_slot(const QDir& source, const QDir& target, const QList<QString>& names);
    PackageState getPackageState_slot(ContentType type, const QString& folderName);
    QString getEnginePackagesFolderById_slot(const QString& engineId);
    QString getDbPackagesFolderById_slot(const QString& engineId);

    // The yes-or-no question of the content type's store; ENGINE_AND_DATABASE:
    // the engine store's answer and, only when that is true, the database
    // store's. ok (when given) is false when a store's query failed. False,
    // with ok true, for another content type. Pool thread.
    bool askStores(ContentType type, const std::function<bool(UpdatePoolPrivate&, bool*)>& question, bool* ok);

    // Logs the engine packages without a database package of their id, and
    // (unless databaseOnly) the reverse. Changes nothing.
    void resolveNameCollisionProblem();
    // Forgets the export states of the content type (engine, or database
    // for any other value) whose exported archive or descriptor is not in
    // the save folder; nothing while the save folder setting is empty.
    void checkExportedPackages(ContentType type);
    // Forgets stale export states, then shows on each downloaded package of
    // the list its engine's export state. The name is kept as callers know it.
    void setPackageSateToExportedState(Packages& packages, ContentType type);

    // Removes the folders directly in folder (not links, not files) that
    // name no package the store keeps; removes nothing when the store's
    // list cannot be read.
    void doInitialCleanup(UpdatePoolPrivate* store, const QString& folder);

    QDir baseDir;
    QDir enginesDir;
    QDir databasesDir;
    RemoteFile metaDescriptor;
    std::unique_ptr<UpdatePoolPrivate> engineStore;
    std::unique_ptr<UpdatePoolPrivate> databaseStore;
    bool databaseOnly = true;
    audit::AuditLog* auditLog = nullptr;

    struct ToExtract
    {
        std::unique_ptr<QFile> zipFile;
        PackageState* state;
    };
    struct ToValidate
    {
        QDir packageDir;
        PackageState* state;
        // Set when the record is the pool's to free.
        std::unique_ptr<PackageState> owned;
    };
    std::deque<ToExtract> extractQueue;
    std::unique_ptr<PackageExtracter> extracter;
    std::deque<ToValidate> validateQueue;
    std::unique_ptr<PackageValidator> validator;

private:
    friend class UpdatePoolTestAccess;

    // The download of the entry's package of the content type, appended to
    // files when it is to be fetched.
    void _getRemotePackage(const DescriptorInfo& entry, ContentType type, RemoteFileList& files);
    // Retires the older packages of the entry's engine and makes the new
    // package; the empty item when nothing is to be fetched.
    RemoteFile getRemoteFile(const DescriptorInfo& entry, ContentType type);
    // Whether the current id's interface number is below the new one's;
    // matched: both ids have one, equal: they are the same number.
    static bool _isCurrentPackageOlderThanNewPackage(const QString& current, const QString& newId, bool& matched,
                                                     bool& equal);

    // Starts the validator of the folder; owned holds the record when the
    // pool frees it.
    void startValidation(const QDir& packageDir, PackageState* state, std::unique_ptr<PackageState> owned);
    // "engine", or "database" for any other value.
    static QString contentTypeName(ContentType type);
    // An audit entry of the package's intake; none without an audit log.
    void auditPackage(const PackageDescriptor* descriptor, int level, const QString& message) const;

    // The package the running validator checks, and its record when the
    // pool frees it.
    std::unique_ptr<UpdatePackage> validatedPackage;
    std::unique_ptr<PackageState> validatedState;
    // How long waitForUploadToFinish waits, and between its polls.
    qint64 uploadWaitLimitMs = 300000;
    unsigned long uploadPollMs = 50;

    void threadFinished_slot();
    // Removes the folder of a package after its record changed, logging the
    // outcome with the ids given.
    static void deleteFolderOf(const QDir& folder, quint64 removedId, const QString& removed, quint64 failedId,
                               const QString& failed);

    // Set on the pool thread when its loop ended after a stop request.
    std::atomic<bool> stopped{false};

    struct ExportStates
    {
        mutable QReadWriteLock lock;
        QMap<QString, PackageState> states;
    };
    ExportStates& exportStatesOf(ContentType type);
    // Both engine lists from the cache, read again when the store changed.
    Packages cachedEnginePackages(bool status);

    ExportStates engineExportStates;
    ExportStates databaseExportStates;
    // Both engine lists are read together and replace the cache only when
    // they are newer than it (readGeneration counts the reads), so the
    // store's one changed flag serves both and is reset by the read.
    mutable QReadWriteLock enginePackagesCacheLock;
    Packages enginePackagesCache;
    Packages enginePackagesStatusCache;
    quint64 cacheGeneration = 0;
    // Whether the lists of cacheGeneration came from queries that succeeded.
    bool enginePackagesCached = false;
    std::atomic<quint64> readGeneration{0};

    mutable QReadWriteLock updateSavePathLock;
    QString updateSavePath;
    std::atomic<bool> skipEngineDependency{false};
};

} // namespace tesk::update
