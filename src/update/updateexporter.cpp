/*
 * Copies the pool's downloaded packages to an external folder, as an archive with a descriptor
 * whose name carries a time stamp, and on request also as a legacy archive in a subfolder. A run
 * removes leftovers and aged packages, saves engines, then databases, and checks the result again.
 * Files that announce a finished package are written under a temporary name and renamed last. The
 * stamps in the file names drive both the clean-up and the search for earlier exports, so the name
 * patterns and the code that builds names must change together. An interruption is polled between
 * packages.
 */
#include "update/updateexporter.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/systeminfo.h"
#include "common/foundation/util/hashutils.h"
#include "update/logcategory.h"
#include "update/package.h"
#include "update/updatepackage.h"
#include "update/updatepool.h"
#include "update/ziparchive.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>

namespace tesk::update {

namespace {

// Appended to the final name while a file is being written; deleteCorruptPackages cuts it off
// again to see whether the rest is a name of the exporter.
const QString IN_PROGRESS_SUFFIX = QStringLiteral(".in_progress");
// Serves as the name of the legacy subfolder and as the start of the archive names in it; the
// literal also appears in LEGACY_SHAPE and in the pattern of deleteOldUpdates, which must stay in
// step.
const QString LEGACY_UPDATE_PACKAGES_PREFIX = QStringLiteral("VeltrixV3");

// The names the exporter writes: "<name>-<digits>.yml" beside P's archives,
// "VeltrixV3_<name>-<digits>.zip" in the legacy folder; nothing else in the
// folder is the exporter's to age out or sweep.
const QRegularExpression DESCRIPTOR_SHAPE(QStringLiteral("^(.+)-(\\d+)\\.yml$"));
const QRegularExpression LEGACY_SHAPE(QStringLiteral("^VeltrixV3_(.+)-(\\d+)\\.zip$"));

Log::LogParameter parameter(const QString& name, const QString& value)
{
    return Log::createLogParameter(name, value);
}

// A listing as the folder's default one: wildcards without regard to case,
// no hidden entries, sorted by name without regard to case.
QStringList listed(const QDir& folder, const QString& pattern, QDir::Filters filters)
{
    // A folder that does not exist gives an empty list, so callers need not check for the legacy
    // folder first.
    return folder.entryList({pattern}, filters | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

// The stamp of a name of the shape, -1 for another name.
qint64 stampOf(const QRegularExpression& shape, const QString& name)
{
    // The first group is greedy, so only the digits after the last dash are the stamp:
    // "core-12-1700.yml" has the name "core-12" and the stamp 1700.
    const QRegularExpressionMatch match = shape.match(name);
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 stamp = match.captured(2).toLongLong(&ok);
    // A run of digits too long for 64 bits fails the conversion and counts as no stamp.
    return ok ? stamp : -1;
}

// The success line of an exported package; its digests are computed only
// when the line is written, and a file that cannot be hashed is logged apart.
void logExported(quint64 id, quint64 hashFailureId, const QString& hashFailure, const QString& packageDir,
                 const QString& descriptor, const QString& archive)
{
    try {
        TESK_LOG(Log::INFO, id, updateLogCategory(),
                 QStringLiteral("Package successfully exported, digital signature and checksums are ok"),
                 parameter(QStringLiteral("packageDir"), packageDir), parameter(QStringLiteral("descriptor"), descriptor),
                 parameter(QStringLiteral("descriptorHash"), hashFile(descriptor, QCryptographicHash::Sha256)),
                 parameter(QStringLiteral("packageName"), archive),
                 parameter(QStringLiteral("packageHash"), hashFile(archive, QCryptographicHash::Sha256)));
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, hashFailureId, updateLogCategory(), hashFailure,
                 parameter(QStringLiteral("reason"), e.message()));
    }
}

// The pool's records may hold relative or absolute paths; only relative ones are joined to the
// folder.
QString absoluteIn(const QDir& folder, const QString& path)
{
    return QDir::isAbsolutePath(path) ? path : folder.absoluteFilePath(path);
}

} // namespace

UpdateExporter::UpdateExporter(QString path, UpdatePool* pool, bool saveUpdate, bool saveLegacyUpdate,
                               qint64 cleanupInterval)
    : path(std::move(path))
    , pool(pool)
    , saveUpdate(saveUpdate)
    , saveLegacyUpdate(saveLegacyUpdate)
    , cleanupInterval(cleanupInterval)
    , now([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

UpdateExporter::~UpdateExporter() = default;

// The first clean-up must precede the saving: a package whose archive is still in the folder
// counts as present and is skipped, so corrupt and aged ones have to go before they can be
// exported anew. The last clean-up checks what was just written and reports valid packages to the
// pool as ready.
void UpdateExporter::runInternal()
{
    if (isInterruptionRequested() || path.isEmpty())
        return;
    TESK_LOG(Log::INFO, 801, updateLogCategory(), QStringLiteral("Saving packages to external folder"),
             parameter(QStringLiteral("path"), path), Log::createLogParameter(QStringLiteral("saveUpdate"), saveUpdate),
             Log::createLogParameter(QStringLiteral("saveLegacyUpdate"), saveLegacyUpdate));
    // Taken once, so files written in the same run share one stamp.
    const QString timestamp = QString::number(now());
    const QDir exportDir(path);
    // mkpath creates missing parents too, so asking for the legacy subfolder also creates the
    // export folder above it.
    const QString ensured = saveLegacyUpdate ? exportDir.filePath(LEGACY_UPDATE_PACKAGES_PREFIX) : path;
    if (!QDir().mkpath(ensured)) {
        TESK_LOG(Log::WARNING, 802, updateLogCategory(), QStringLiteral("Could not create path to save updates"),
                 parameter(QStringLiteral("path"), QDir(ensured).absolutePath()));
        return;
    }
    deleteCorruptPackages();
    deleteOldUpdates();
    if (saveUpdate)
        saveEngines(exportDir, timestamp);
    // Legacy packages are built from the exported database files, so databases are processed even
    // when only the legacy flag is set.
    if (saveUpdate || saveLegacyUpdate)
        saveDatabases(exportDir, timestamp);
    deleteCorruptPackages();
    TESK_LOG(Log::DEBUG, 805, updateLogCategory(), QStringLiteral("Done saving packages"),
             parameter(QStringLiteral("path"), path));
}

// Each engine is copied in three steps: descriptor under a temporary name, archive, then the
// rename of the descriptor. A descriptor with its final name therefore appears only once its
// archive is in place. Lack of space ends the loop, whereas an invalid package or a failed copy
// only skips that engine.
void UpdateExporter::saveEngines(const QDir& exportDir, const QString& timestamp) const
{
    const QDir engines = pool->getEnginesDir();
    for (const Package& package : pool->getEnginePackagesByState(PackageState::downloaded)) {
        if (isInterruptionRequested())
            return;
        const Log::LogParameter engineId = parameter(QStringLiteral("engine_id"), package.engineId);
        TESK_LOG(Log::DEBUG, 806, updateLogCategory(), QStringLiteral("Copying engine package"), engineId);
        const QString archive = absoluteIn(engines, package.archivePath);
        const QString descriptor = absoluteIn(engines, package.descriptorPath);
        const QString archiveName = QFileInfo(archive).fileName();
        // The archive keeps its pool name without a stamp, so its presence alone shows that this
        // package was exported before.
        if (!listed(exportDir, archiveName + u'*', QDir::AllEntries).isEmpty()) {
            TESK_LOG(Log::DEBUG, 807, updateLogCategory(), QStringLiteral("Engine package already present, skipping"),
                     engineId);
            continue;
        }
        // An archive "core-12.zip" and the stamp 1700 give "core-12-1700.yml"; removePackage cuts
        // the name at the last dash to get back to the archive.
        const QString descriptorTarget
            = exportDir.filePath(QString(archiveName).replace(QStringLiteral(".zip"), u'-' + timestamp + QStringLiteral(".yml")));
        const QString temp = descriptorTarget + IN_PROGRESS_SUFFIX;
        const quint64 needed = quint64(QFileInfo(archive).size() + QFileInfo(descriptor).size());
        if (!canExportPackage(needed, exportDir.absolutePath())) {
            TESK_LOG(Log::WARNING, 948, updateLogCategory(), QStringLiteral("Not enough storage to export packages"));
            return;
        }
        const QString packageDir = absoluteIn(engines, package.folder);
        // Checked after the cheaper presence and space tests, as it reads the package itself. An
        // invalid package is removed from the pool, not just left out.
        if (!isInputPackageValid(packageDir, ContentType::Engine)) {
            removeInvalidUpdatePackage(packageDir);
            continue;
        }
        // The state becomes ready only when deleteCorruptPackages later finds the exported files
        // valid.
        pool->updateEnginePackageExportedState(package.engineId, PackageState::exporting);
        if (!QFile::copy(descriptor, temp)) {
            TESK_LOG(Log::WARNING, 808, updateLogCategory(), QStringLiteral("Engine package descriptor copy error"),
                     engineId);
            continue;
        }
        const QString archiveTarget = exportDir.filePath(archiveName);
        if (!QFile::copy(archive, archiveTarget)) {
            TESK_LOG(Log::WARNING, 809, updateLogCategory(), QStringLiteral("Engine package archive copy error"),
                     engineId);
            // Without its archive the descriptor must not stay behind, not even under the
            // temporary name.
            QFile::remove(temp);
            continue;
        }
        QFile::rename(temp, descriptorTarget);
        logExported(2189, 2192, QStringLiteral("Unable to check engine file hash"), packageDir, descriptorTarget,
                    archiveTarget);
    }
}

// Picks the newest descriptor already exported for this base name, so a database exported earlier
// keeps its stamp and does not gain a second descriptor. With "av-100.yml" and "av-200.yml"
// present, base "av" gives the latter; with neither, a name with the current stamp is built.
QString UpdateExporter::descriptorTarget(const QDir& exportDir, const QString& base, const QString& timestamp)
{
    QString best;
    qint64 bestStamp = -1;
    for (const QString& name : exportDir.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        // The name part must be equal, not just a prefix: "av-x-100.yml" belongs to "av-x" and is
        // no match for "av".
        const QRegularExpressionMatch match = DESCRIPTOR_SHAPE.match(name);
        if (!match.hasMatch() || match.captured(1) != base)
            continue;
        const qint64 stamp = stampOf(DESCRIPTOR_SHAPE, name);
        // Starting from -1, this also passes over names whose digits do not fit a number, as
        // stampOf gives -1 for them.
        if (stamp > bestStamp) {
            bestStamp = stamp;
            best = name;
        }
    }
    return exportDir.filePath(best.isEmpty() ? base + u'-' + timestamp + QStringLiteral(".yml") : best);
}

// True when a legacy archive of this name exists with whatever stamp. Aged ones were deleted
// earlier in the run, so a package is built again only after its previous copy has expired.
bool UpdateExporter::isLegacyExported(const QString& archiveFileName) const
{
    // Cuts off the four characters of ".zip"; the minimum is there because chopped() must not be
    // asked to cut more than the name holds.
    const QString base = archiveFileName.chopped(qMin<qsizetype>(4, archiveFileName.size()));
    const QDir legacy(QDir(path).filePath(LEGACY_UPDATE_PACKAGES_PREFIX));
    for (const QString& name : legacy.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = LEGACY_SHAPE.match(name);
        if (match.hasMatch() && match.captured(1) == base)
            return true;
    }
    return false;
}

// For each database this writes the plain pair of archive and descriptor, then, if wanted, a
// legacy archive made from that pair and a wrapper. With only the legacy flag set the pair is mere
// working material and is deleted once the legacy step is over.
void UpdateExporter::saveDatabases(const QDir& exportDir, const QString& timestamp) const
{
    QString wrapper;
    if (saveLegacyUpdate) {
        for (const Package& engine : pool->getEnginePackagesByState(PackageState::downloaded)) {
            // The first downloaded engine with this prefix supplies the wrapper. Without one the
            // legacy step is skipped for each database, while plain exports go on.
            if (engine.engineId.startsWith(QLatin1String("v3wrapper_"))) {
                wrapper = absoluteIn(pool->getEnginesDir(), engine.archivePath);
                break;
            }
        }
        if (wrapper.isEmpty())
            TESK_LOG(Log::WARNING, 854, updateLogCategory(), QStringLiteral("Legacy database wrapper is not found"));
    }
    const QDir databases = pool->getDatabasesDir();
    for (const Package& package : pool->getDatabasePackagesByState(PackageState::downloaded)) {
        if (isInterruptionRequested())
            return;
        const Log::LogParameter engineId = parameter(QStringLiteral("engine_id"), package.engineId);
        const QString poolDescriptor = absoluteIn(databases, package.descriptorPath);
        const QString packageDir = absoluteIn(databases, package.folder);
        const QString archiveName = QFileInfo(absoluteIn(databases, package.archivePath)).fileName();
        // Only the last extension is cut, and a name without a dot is used whole; the result is
        // the base that descriptorTarget compares with existing names.
        const qsizetype dot = archiveName.lastIndexOf(u'.');
        const QString base = dot < 0 ? archiveName : archiveName.left(dot);
        const QString archiveTarget = exportDir.filePath(archiveName);
        const QString descriptorTarget = UpdateExporter::descriptorTarget(exportDir, base, timestamp);
        const QString temp = descriptorTarget + IN_PROGRESS_SUFFIX;
        const QString legacyTarget = QDir(exportDir.filePath(LEGACY_UPDATE_PACKAGES_PREFIX))
                                         .filePath(LEGACY_UPDATE_PACKAGES_PREFIX + u'_'
                                                   + QString(archiveName).replace(QStringLiteral(".zip"),
                                                                                  u'-' + timestamp + QStringLiteral(".zip")));
        // A legacy package is made only for "av" databases of Windows engines, and only while no
        // legacy archive of that name is left in the subfolder.
        const bool needToCreateLegacyPackage = !wrapper.isEmpty() && package.type == QLatin1String("av")
                                               && package.engineId.endsWith(QLatin1String("_windows"))
                                               && !isLegacyExported(archiveName);
        TESK_LOG(Log::DEBUG, 810, updateLogCategory(), QStringLiteral("Saving database package"), engineId,
                 Log::createLogParameter(QStringLiteral("needToCreatePackage"), saveUpdate),
                 Log::createLogParameter(QStringLiteral("needToCreateLegacyPackage"), needToCreateLegacyPackage));
        qint64 archiveSize = 0;
        try {
            // Parsed only for the archive size, which the space checks need, as the archive itself
            // may not exist in the pool. A descriptor that does not parse ends the whole database
            // step, not just this package.
            PackageDescriptor descriptor(poolDescriptor, false);
            descriptor.parse();
            archiveSize = descriptor.archive.size;
        } catch (const Exception& e) {
            TESK_LOG(Log::INFO, 4742, updateLogCategory(),
                     QStringLiteral("Parsing metadescriptor unsuccessfully. Metadescriptor's download has not finished yet"),
                     parameter(QStringLiteral("message"), e.message()));
            return;
        }
        const bool present = !listed(exportDir, archiveName + u'*', QDir::AllEntries).isEmpty();
        // The pair is also written when only the legacy package is wanted, since that one is
        // packed from these two files.
        if (!present && (saveUpdate || needToCreateLegacyPackage)) {
            if (!canExportPackage(quint64(archiveSize + QFileInfo(poolDescriptor).size()), exportDir.absolutePath())) {
                TESK_LOG(Log::WARNING, 949, updateLogCategory(), QStringLiteral("Not enough storage to export packages"));
                return;
            }
            if (!isInputPackageValid(packageDir, ContentType::Database)) {
                removeInvalidUpdatePackage(packageDir);
                continue;
            }
            pool->updateDatabasePackageExportedState(package.engineId, PackageState::exporting);
            // QFile::copy does not overwrite, and a descriptor found by descriptorTarget is kept,
            // so only the missing half of a pair is produced.
            if (!QFileInfo::exists(descriptorTarget) && !QFile::copy(poolDescriptor, temp)) {
                TESK_LOG(Log::WARNING, 812, updateLogCategory(), QStringLiteral("Database package descriptor copy error"),
                         engineId);
                continue;
            }
            // The archive is packed anew from the single files in the package folder, while
            // engines have theirs copied.
            if (!QFileInfo::exists(archiveTarget) && !createDbArchive(QDir(packageDir), archiveTarget)) {
                TESK_LOG(Log::WARNING, 813, updateLogCategory(), QStringLiteral("Database package archive copy error"),
                         engineId);
                QFile::remove(temp);
                continue;
            }
            // If the descriptor was there already, no temporary file exists and this rename does
            // nothing.
            QFile::rename(temp, descriptorTarget);
            logExported(2190, 2193, QStringLiteral("Unable to check database file hash"), packageDir, descriptorTarget,
                        archiveTarget);
        }
        if (QFileInfo::exists(legacyTarget) || !needToCreateLegacyPackage)
            continue;
        // The legacy archive holds the wrapper's content plus the database archive, so both sizes
        // are needed on top of what is already written.
        if (!canExportPackage(quint64(archiveSize + QFileInfo(wrapper).size()), exportDir.absolutePath())) {
            TESK_LOG(Log::WARNING, 950, updateLogCategory(), QStringLiteral("Not enough storage to export packages"));
            return;
        }
        const QString legacyTemp = legacyTarget + IN_PROGRESS_SUFFIX;
        try {
            // The wrapper is copied under a temporary name, the pair is added to that copy, and
            // only then does it get its final name. A run cut off in between leaves a file that
            // deleteCorruptPackages recognises as a leftover.
            if (!QFile::copy(wrapper, legacyTemp)) {
                TESK_LOG(Log::WARNING, 843, updateLogCategory(), QStringLiteral("Legacy database package copy error"),
                         engineId);
                // Caught just below, so a failed legacy package is logged and the loop still
                // reaches the removal of the working files and the next database.
                throw Exception(QStringLiteral("Failed to copy initial v3 package"), 0);
            }
            if (!addToArchive({archiveTarget, descriptorTarget}, legacyTemp)) {
                TESK_LOG(Log::WARNING, 844, updateLogCategory(), QStringLiteral("Legacy database package creation error"),
                         engineId);
                QFile::remove(legacyTemp);
                throw Exception(QStringLiteral("Failed to export v3 package"), 0);
            }
            QFile::rename(legacyTemp, legacyTarget);
        } catch (const Exception& e) {
            TESK_LOG(Log::WARNING, 892, updateLogCategory(), QStringLiteral("Legacy database package exporting error"),
                     engineId, parameter(QStringLiteral("message"), e.message()));
        }
        // Reached after success and failure alike, so neither leaves the plain pair in a folder
        // that is meant to hold legacy packages only.
        if (!saveUpdate) {
            QFile::remove(archiveTarget);
            QFile::remove(descriptorTarget);
        }
    }
}

// Packs the files that the descriptor lists, each stored in the package folder under its hash. The
// descriptor itself is not packed, as it is exported beside the archive. Returns false on an
// interruption or an unreadable descriptor, and the caller then drops the temporary descriptor.
bool UpdateExporter::createDbArchive(const QDir& packageDir, const QString& archivePath) const
{
    QList<QString> files;
    try {
        PackageDescriptor descriptor(packageDir.filePath(PACKAGE_DESCRIPTOR_NAME), false);
        descriptor.parse();
        for (const FileInfo& file : descriptor.files) {
            if (isInterruptionRequested())
                return false;
            files.append(packageDir.absoluteFilePath(file.hash));
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::INFO, 4743, updateLogCategory(),
                 QStringLiteral("Parsing metadescriptor unsuccessfully. Metadescriptor's download has not finished yet"),
                 parameter(QStringLiteral("message"), e.message()));
        return false;
    }
    return addToArchive(files, archivePath);
}

// Serves two cases: a new database archive at a path where none exists yet, and the addition of
// two files to the copied wrapper. The pairs below are the log ids and texts that writeZipArchive
// uses for each event.
bool UpdateExporter::addToArchive(const QList<QString>& files, const QString& archivePath) const
{
    const QString error = QStringLiteral("Error writing archive");
    ZipWriting writing;
    writing.category = updateLogCategory();
    writing.creating = {815, QStringLiteral("Creating database archive")};
    writing.notCreated = {816, QStringLiteral("Error creating database package archive")};
    writing.adding = {817, QStringLiteral("Adding file to archive")};
    writing.notRead = {818, QStringLiteral("Error opening file for compression")};
    writing.entryNotOpened = {819, error};
    writing.notWritten = {820, error};
    writing.generated = {822, QStringLiteral("Archive generated")};
    writing.incomplete = {821, QStringLiteral("Archive generation incomplete due to error")};
    writing.interrupted = {872, QStringLiteral("Interruption requested, stopping")};
    // Lets a long packing run stop when the thread is interrupted, instead of only between
    // packages.
    writing.isInterrupted = [this] { return isInterruptionRequested(); };
    return writeZipArchive(files, archivePath, writing);
}

// Engines are checked by their archive, databases by their single files, which matches the way
// each kind is exported; another content type passes once its descriptor could be read. An
// exception counts as invalid, and the callers then remove the package from the pool.
bool UpdateExporter::isInputPackageValid(const QString& packageDir, ContentType type) const
{
    try {
        const UpdatePackage package(QDir(packageDir), PACKAGE_DESCRIPTOR_NAME, false);
        if (!package.getDescriptor())
            return false;
        if (type == ContentType::Engine)
            return package.validateArchive(UpdatePackage::Download, QString()) == PackageState::downloaded;
        // The function maps a file entry to its name on disk, which is the hash and not the name
        // given in the descriptor.
        if (type == ContentType::Database)
            return package.validateContent([](const FileInfo& file) { return file.hash; }, true, true, true)
                   == PackageState::downloaded;
        return true;
    } catch (const Exception&) {
        return false;
    }
}

void UpdateExporter::removeInvalidUpdatePackage(const QString& packageDir) const
{
    TESK_LOG(Log::ERROR, 2194, updateLogCategory(), QStringLiteral("Removing invalid update package"),
             parameter(QStringLiteral("packageDir"), packageDir));
    pool->removePackage(QDir(packageDir));
}

bool UpdateExporter::canExportPackage(quint64 bytes, const QString& path) const
{
    return SystemInfo::isThereEnoughDiskSpace(bytes, path);
}

// Works in three passes: half-written files, engine archives without a descriptor, then
// descriptors whose package does not validate. Packages that pass the last check are marked ready
// in the pool, so this also completes the state change begun during the saving.
void UpdateExporter::deleteCorruptPackages() const
{
    const QDir exportDir(path);
    const QDir legacy(exportDir.filePath(LEGACY_UPDATE_PACKAGES_PREFIX));
    // Half-written files of the exporter's own shapes; not cut short by an
    // interruption, so nothing half-written outlives a run.
    const auto leftovers = [](const QDir& folder, const QRegularExpression& shape) {
        // "a-5.yml.in_progress" is cut to "a-5.yml", has the exporter's shape and is removed;
        // "notes.in_progress" does not match and stays.
        for (const QString& name : listed(folder, u'*' + IN_PROGRESS_SUFFIX, QDir::Files)) {
            if (!shape.match(name.chopped(IN_PROGRESS_SUFFIX.size())).hasMatch())
                continue;
            TESK_LOG(Log::DEBUG, 893, updateLogCategory(), QStringLiteral("Remove leftover exported package file"),
                     parameter(QStringLiteral("removeableFile"), name));
            QFile::remove(folder.filePath(name));
        }
    };
    leftovers(exportDir, DESCRIPTOR_SHAPE);
    leftovers(legacy, LEGACY_SHAPE);

    // The ids of the pool's engines decide whether a lone archive may be deleted; a zip file with
    // an unknown id is left alone.
    QSet<QString> knownIds;
    for (const Package& package : pool->getDownloadedEnginePackages())
        knownIds.insert(package.engineId);
    for (const QString& name : listed(exportDir, QStringLiteral("*.zip"), QDir::Files)) {
        if (isInterruptionRequested())
            return;
        // For "core-12.zip" the pattern is "core-12-*.yml" and the id is "core", the part before
        // the first dash. The archive goes only if no such descriptor exists and the id is known.
        const QString descriptors = QString(name).replace(QStringLiteral(".zip"), QStringLiteral("-*.yml"));
        if (listed(exportDir, descriptors, QDir::AllEntries).isEmpty() && knownIds.contains(name.section(u'-', 0, 0)))
            removePackage(exportDir.filePath(name));
    }
    for (const QString& name : listed(exportDir, QStringLiteral("*.yml"), QDir::Files)) {
        if (isInterruptionRequested())
            return;
        // The listing was taken before the loop, so a file may have disappeared since.
        if (!DESCRIPTOR_SHAPE.match(name).hasMatch() || !QFileInfo::exists(exportDir.filePath(name)))
            continue;
        const UpdatePackage package(exportDir, name, false);
        const PackageDescriptor* descriptor = package.getDescriptor();
        if (!descriptor || package.validateArchive(UpdatePackage::Upload, QString()) != PackageState::downloaded) {
            TESK_LOG(Log::INFO, 894, updateLogCategory(), QStringLiteral("Remove corrupt exported package"),
                     parameter(QStringLiteral("packageDescriptor"), name));
            // Given the descriptor, this deletes the archive that belongs to it as well.
            removePackage(exportDir.filePath(name));
            continue;
        }
        if (descriptor->contentType == ContentType::Engine)
            pool->updateEnginePackageExportedState(descriptor->engine.id, PackageState::ready);
        else
            pool->updateDatabasePackageExportedState(descriptor->engine.id, PackageState::ready);
    }
}

// Goes through the descriptors first, which take their archives with them, then through the legacy
// archives. An interruption makes the first sweep return false, which skips the second.
void UpdateExporter::deleteOldUpdates() const
{
    const QDir exportDir(path);
    const QDir legacy(exportDir.filePath(LEGACY_UPDATE_PACKAGES_PREFIX));
    const auto sweep = [this](const QDir& folder, const QString& pattern) {
        // Symbolic links are left out, so a link is never aged out by its name.
        for (const QString& name : listed(folder, pattern, QDir::Files | QDir::NoSymLinks)) {
            if (isInterruptionRequested())
                return false;
            deletePackageIfOld(folder.filePath(name));
        }
        return true;
    };
    if (sweep(exportDir, QStringLiteral("*.yml")))
        sweep(legacy, QStringLiteral("VeltrixV3_*.zip"));
}

void UpdateExporter::deletePackageIfOld(const QString& filePath) const
{
    const QString name = QDir::fromNativeSeparators(filePath).section(u'/', -1);
    TESK_LOG(Log::DEBUG, 895, updateLogCategory(), QStringLiteral("Checking package if old"),
             parameter(QStringLiteral("path"), filePath), parameter(QStringLiteral("fileName"), name));
    // The age comes from the stamp in the name, not from the file's times, which copying may
    // change. A name fits at most one of the two shapes and the other yields -1, so the maximum is
    // the one valid stamp.
    const qint64 stamp = std::max(stampOf(DESCRIPTOR_SHAPE, name), stampOf(LEGACY_SHAPE, name));
    if (stamp < 0)
        return;
    // The limit itself counts as old: with an interval of 172800000 ms a package goes exactly 48
    // hours after its stamp. With an interval of 0, each stamped file goes unless its stamp lies
    // in the future.
    if (now() - stamp >= cleanupInterval)
        removePackage(filePath);
}

// A descriptor path must contain the dash before its stamp, since the archive name is cut there:
// "core-12-1700.yml" leads to "core-12.zip". The callers pass only descriptor names that match
// DESCRIPTOR_SHAPE. For an archive path just that one file is deleted.
void UpdateExporter::removePackage(const QString& filePath) const
{
    TESK_LOG(Log::DEBUG, 896, updateLogCategory(), QStringLiteral("Removing package"),
             parameter(QStringLiteral("path"), filePath));
    // The archive goes first, so a stop in between leaves a descriptor, which a later run can
    // still find and remove, rather than an archive without a stamp.
    if (filePath.endsWith(QLatin1String(".yml")))
        QFile::remove(filePath.left(filePath.lastIndexOf(u'-')) + QStringLiteral(".zip"));
    QFile::remove(filePath);
}

} // namespace tesk::update
