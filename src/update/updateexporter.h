#pragma once

#include "common/foundation/thread/basethread.h"
#include "update/packagedescriptor.h"

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tesk::update {

class UpdatePool;

// One offline export run into a save folder P outside the pool: every
// downloaded engine package as its archive "A" and the descriptor
// "<A without .zip>-<T>.yml" (T: the run's start in milliseconds since the
// epoch), every downloaded database package as a ZIP rebuilt from its
// hash-named files and "<B>-<T>.yml" (B: the archive name without its
// extension), and, for Windows anti-malware databases, the legacy package
// "VeltrixV3/VeltrixV3_<B>-<T>.zip": a copy of the "v3wrapper_" engine's
// archive with the two added. Descriptors and legacy packages are written
// as "<name>.in_progress" and renamed when whole.
//
// Each run also sweeps the folder: leftover ".in_progress" files of those
// shapes, archives without a descriptor whose engine is downloaded in the
// pool, exported packages that no longer validate, and exported packages
// older than the clean-up interval. Only files of the exporter's own shapes
// are ever removed, so an operator's files in the folder stay. Exported
// packages that validate are reported to the pool as ready.
//
// Threads: one run on its own thread (start()); the owner deletes it once
// it finished. An interruption request ends the run at its next check. The
// pool is not owned and must outlive the run.
class UpdateExporter : public BaseThread
{
    Q_OBJECT

public:
    // path: the save folder (empty: the run does nothing); cleanupInterval
    // in milliseconds.
    UpdateExporter(QString path, UpdatePool* pool, bool saveUpdate, bool saveLegacyUpdate, qint64 cleanupInterval);
    ~UpdateExporter() override;

protected:
    void runInternal() override;
    // The age sweep: descriptors in P and legacy packages in P/VeltrixV3.
    virtual void deleteOldUpdates() const;
    // Whether more than the bytes are free on the file system of the path.
    virtual bool canExportPackage(quint64 bytes, const QString& path) const;

    void saveEngines(const QDir& exportDir, const QString& timestamp) const;
    void saveDatabases(const QDir& exportDir, const QString& timestamp) const;
    bool isInputPackageValid(const QString& packageDir, ContentType type) const;
    void removeInvalidUpdatePackage(const QString& packageDir) const;
    void deleteCorruptPackages() const;
    void deletePackageIfOld(const QString& filePath) const;
    void removePackage(const QString& filePath) const;
    // Whether P/VeltrixV3 holds "VeltrixV3_<archive name without .zip>-<digits>.zip".
    bool isLegacyExported(const QString& archiveFileName) const;
    bool createDbArchive(const QDir& packageDir, const QString& archivePath) const;
    // Adds the files, in order and under their own names, to the ZIP at the
    // path (created when missing); on any failure the ZIP is deleted.
    bool addToArchive(const QList<QString>& files, const QString& archivePath) const;

private:
    friend class UpdateExporterTestAccess;

    // The descriptor of the database archive base name B in the folder:
    // the "B-<digits>.yml" of the greatest stamp, else "B-<timestamp>.yml".
    static QString descriptorTarget(const QDir& exportDir, const QString& base, const QString& timestamp);

    const QString path;
    UpdatePool* const pool;
    const bool saveUpdate;
    const bool saveLegacyUpdate;
    const qint64 cleanupInterval;
    // Milliseconds since the epoch: the run's stamp and the age rule's now.
    std::function<qint64()> now;
};

} // namespace tesk::update
