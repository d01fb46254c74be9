#pragma once

#include "common/extension/dbprivate.h"
#include "common/foundation/log/loglevel.h"
#include "common/foundation/log/logparameter.h"
#include "update/package.h"
#include "update/tempdir.h"

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <atomic>
#include <utility>

namespace tesk::update {

class PackageDescriptor;

// Whether the engine id may name a package folder: the id as
// PackageInfo::parseId takes it, with letters, digits, "-", "." and "_"
// only and no leading "." (so never "/" or ".."). Any thread.
bool isFolderSafeEngineId(const QString& engineId);

// The package store of one kind of package (engine or database packages):
// its records, as named commands of the database module on schema "engine",
// and the folder that holds its package folders. Both stores share the
// module's tables, kept apart by instance id and store type.
//
// Threads: the operations run on the update pool's thread and take no lock;
// only the changed flag (getUpdateState, resetUpdateState) is read and
// written from other threads, atomically.
// Failures: no operation throws (init() aside, see DbPrivate); a failed
// command is logged in "common.update" and the operation returns its
// "nothing" answer. Folders are created owner-only and deleted only when
// they are one plain name inside the store's folder.
class UpdatePoolPrivate : public sql::DbPrivate
{
public:
    // basePath: the absolute path of the store's folder.
    UpdatePoolPrivate(const QString& basePath, PackageTypeEnum type);
    ~UpdatePoolPrivate() override;

    // Checks the schema version (throws as DbPrivate::init does, before any
    // change), then brings records and disk back into agreement: downloading
    // packages are removed with their folders, staging ones become
    // downloaded, and packages expected on disk whose folders are gone are
    // removed (INFO 1800). No step throws.
    void init(Extension::ExtensionManager* manager) override;

    // Creates a folder "<engineId>_<six random characters>" in parent
    // (owner-only) and its record in state downloading; returns the folder's
    // absolute path, or the empty text when the id cannot name a folder
    // (WARNING 862), the folder cannot be created (WARNING 862) or a command
    // fails (WARNING 255, 256), in which case the folder is removed again.
    // A name already recorded is drawn anew. Makes the engine's blank
    // configuration record when it has none.
    QString createPackage(const QDir& parent, const QString& engineId, const QString& version, bool generated);
    // The record of one package row; missing columns read as null.
    Package _createUpdatePackage(const QList<QVariant>& row);
    // The first column, as text, of every row that has one.
    QList<QString> _getQueryResult(const QList<QVariant>& rows) const;
    // Creates the engine's blank configuration record; false when the
    // command failed (WARNING 3045).
    bool _createEmptyEngineConfigurationEntry(const QString& engineId);

    // Whether the store's records changed since the last reset. Any thread.
    bool getUpdateState();
    // Clears the changed flag; returns its previous value. Any thread.
    int resetUpdateState();

    // State changes and single-package lookups. Folders are names inside
    // the store's folder as the records keep them. An engine id given for
    // an exact match is matched literally, but "_*_" stands for any
    // interface number.
    bool updatePackageState(const QString& folder, PackageState state);
    // Sets the state of the engine's latest package in a live state; false
    // without sending a state change when it has none.
    bool modifyStateById(QString engineId, PackageState state, bool exactId);
    // Stores the descriptor's archive name, engine name and engine type.
    void updatePackageInfo(const QString& folder, const PackageDescriptor& descriptor);
    // Removes the record and then its folder.
    void removePackage(const QString& folder);
    // Deletes the package's folder only; the record stays.
    void removeFolderPackage(const QString& folder) const;
    // Sets the package to download_failed; sets the changed flag even when
    // the command failed.
    void errorPackage(const QString& folder);
    // Every live package of the engine (any interface number) to state;
    // true when at least one changed.
    bool toggleEngineDisableById(const QString& engineId, PackageState state);
    // Every disabled package of the engine to state; true when at least one changed.
    bool toggleEngineEnableById(const QString& engineId, PackageState state);
    // The ok flags (when given) tell a failed query from a "no": false
    // when a command of the operation failed, whatever it answered.
    bool isPinned(const QString& engineId, bool* ok = nullptr);
    bool setEnginePinnedState(const QString& engineId, bool pinned);
    // The folder of the most recent package of the id in a live state;
    // without exactId of any interface number of the engine.
    QString getLatestPackageFolderById(const QString& engineId, bool exactId);
    // No live package of the engine in any interface number (also when the
    // lookup failed).
    bool isBrandNewPackage(const QString& engineId);
    // That version is held in a state other than downloading,
    // content_invalid and download_failed.
    bool wasPackageDownloaded(const QString& engineId, const QString& version, bool* ok = nullptr);
    // That version may be fetched: not downloaded, and the module knows no
    // reason against it (see the "engine" commands). A failed downloaded
    // query counts as not downloaded, a failed updatable query as not
    // updatable; ok tells either failure.
    bool isUpdatable(const QString& engineId, const QString& version, bool* ok = nullptr);
    // The first package of the engine (any interface number) in the state,
    // of the version unless it is empty; the empty record when none.
    Package getPackage(const QString& engineId, PackageState state, const QString& version);
    bool isDisabled(const QString& engineId);
    // Every package of the id, oldest first; "_*_" in the id reaches every
    // interface number of the engine.
    QList<Package> getPackagesWithId(const QString& engineId);
    // (state, folder) of each package of the id in staging, downloaded,
    // downloading or download_failed, in the module's order.
    QList<std::pair<PackageState, QString>> getPackageStateById(const QString& engineId);

    // List and folder queries, one command each; a failure is logged once
    // and answers the empty list (-1 for getStateByFolder). Lists keep the
    // module's row order.
    QList<Package> getPackagesByState(const PackageState& state);
    // Every package but removed ones; ok (when given) tells a failed query
    // from an empty answer, as for getPackagesForCleanup().
    QList<Package> getPackages(bool* ok = nullptr);
    // Every package but removed and disabled ones; ok as for getPackages().
    QList<Package> getPackagesStatus(bool* ok = nullptr);
    // Every package whose folder must survive the start-up folder clean-up;
    // ok (when given) tells a failed query from an empty answer.
    QList<Package> getPackagesForCleanup(bool* ok = nullptr);
    // Name and engine id of every engine known to any instance, from records
    // of this store type that are not removed.
    QList<Package> getGlobalAVNames();
    QList<QString> getEngineIds(PackageState state);
    QList<QString> getFolders(PackageState state);
    // The folders expected on disk: every package but removed and
    // download_failed ones.
    QList<QString> _getAvailableFolders();
    // The folders of the engine's packages (any interface number) downloaded
    // before downloadTime; never the folder of the package of that time.
    QList<QString> getOldFoldersFromDownloadTime(const QString& engineId, const quint64& downloadTime);
    // The state of the package in the folder; -1 for none or a failure.
    PackageState getStateByFolder(const QString& folder);

    // Engine records. Configuration and schema are kept per configuration
    // id, shared by every interface number of an engine.
    bool setEngineConfiguration(const QString& engineId, const QString& configuration);
    // The engine's configuration; the empty text when it has none yet (the
    // blank record is created) or it is null (written back as "").
    QString getEngineConfiguration(const QString& engineId);
    bool setEngineSchema(const QString& engineId, const QString& schema);
    // "invalid" for a failure, no record or a null schema.
    QString getEngineSchema(const QString& engineId);
    void removeEngineConfigurations(const QString& engineId);
    // Result templates, by hash alone; the null text when none is stored.
    bool saveResultTemplate(const QString& hash, const QString& templ);
    QString getResultTemplate(const QString& hash);
    // The dependency information of an engine version, kept as given; the
    // empty text when none is stored, the null text after a failure.
    QString getEngineDependencyInfoById(const QString& engineId, const QString& version);
    void updateEngineDependencyInfoById(const QString& engineId, const QString& version, const QString& info);

protected:
    QString basePath;
    PackageTypeEnum packageType;
    std::atomic<int> updateState{0};

private:
    friend class UpdatePoolPrivateTestAccess;

    // The instance id and the store type, the first arguments of most commands.
    QVariantList storeArguments(QVariantList more) const;
    // Runs the command; on failure error holds the module's text.
    bool run(const QString& command, QVariantList arguments, QVariantList& rows, QString& error) const;
    void setUpdated();
    // Runs a command that changes the states of an engine's packages and
    // answers their count: true when it changed any; a failure is logged
    // with the id and message given.
    bool changeEngineStates(const QString& command, QVariantList arguments, quint64 failureId, const QString& failure,
                            const QString& engineId);
    // The folder's path inside basePath, or the empty text (and a warning)
    // when the text is not one plain name.
    QString packageFolderPath(const QString& folder) const;
    // A log line of a failed command, "error" and then the parameters.
    struct Failure
    {
        Log::Level level;
        quint64 id;
        QString category;
        QString message;
        QList<Log::LogParameter> parameters = {};
    };
    // Runs a query and reads its rows as records or as texts; a failure is
    // logged and answers the empty list.
    QList<Package> packageList(const QString& command, QVariantList arguments, const Failure& failure,
                               bool* ok = nullptr);
    QList<QString> textList(const QString& command, QVariantList arguments, const Failure& failure);
    static void failed(const Failure& failure, const QString& error);
    // Runs the command; a failure is logged through failed().
    bool runLogged(const QString& command, QVariantList arguments, QVariantList& rows, const Failure& failure) const;
    // The arguments of a configuration record command: inst, cid, then more.
    QVariantList configurationArguments(const QString& engineId, QVariantList more) const;

    // The start-up steps of init().
    void _removeDownloadingPackages();
    void _resetStagingPackages();
    void _removeDisappearedFolders();

    // Folder-name suffixes the next attempts take instead of random ones,
    // so that a test can make names collide; empty in the product.
    QList<QString> presetSuffixes;
    // Whether folder texts must be plain names; cleared only by a test that
    // shows what its sandbox holds when the check is gone. True in the product.
    bool folderNamesChecked = true;
};

} // namespace tesk::update
