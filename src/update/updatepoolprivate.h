#pragma once

#include "common/extension/dbprivate.h"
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
    bool isPinned(const QString& engineId);
    bool setEnginePinnedState(const QString& engineId, bool pinned);
    // The folder of the most recent package of the id in a live state;
    // without exactId of any interface number of the engine.
    QString getLatestPackageFolderById(const QString& engineId, bool exactId);
    // No live package of the engine in any interface number (also when the
    // lookup failed).
    bool isBrandNewPackage(const QString& engineId);
    // That version is held in a state other than downloading,
    // content_invalid and download_failed.
    bool wasPackageDownloaded(const QString& engineId, const QString& version);
    // That version may be fetched: not downloaded, and the module knows no
    // reason against it (see the "engine" commands).
    bool isUpdatable(const QString& engineId, const QString& version);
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

    // Folder-name suffixes the next attempts take instead of random ones,
    // so that a test can make names collide; empty in the product.
    QList<QString> presetSuffixes;
};

} // namespace tesk::update
