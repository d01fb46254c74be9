/*
 * Copies updater packages from the pool's stores into a static-content folder and writes an index
 * of what lies there. An announcement passes packageReady_slot into a queue; when the timer fires,
 * export_slot takes the queue and hands its entries to exportPackage, which finds the source
 * folder through the pool, reads its descriptor and goes on to exportEngine or exportDatabase.
 * generateMetadescriptor then builds the index from the descriptors found on disk, not from the
 * queue, so packages of earlier runs stay listed. Readers of the folder depend on the order:
 * content first, the descriptor naming it second, obsolete files last.
 */
#include "update/updatepackageexporter.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/hashutils.h"
#include "update/logcategory.h"
#include "update/updatepool.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QSet>

namespace tesk::update {

namespace {

// Must stay above the next two constants: they are built from it during static initialization,
// which runs from top to bottom within a source file. "db%1" becomes "dbpackagedescriptor.yml", so
// both descriptors can share one published folder although they have the same name in the stores.
const QString DESCRIPTOR_FILE_NAME = QStringLiteral("packagedescriptor.yml");
const QString DB_DESCRIPTOR_FILE_NAME = QStringLiteral("db%1").arg(DESCRIPTOR_FILE_NAME);
const QString ENGINE_DESCRIPTOR_FILE_NAME = QStringLiteral("engine%1").arg(DESCRIPTOR_FILE_NAME);
const QString METADESCRIPTOR_FILE_NAME = QStringLiteral("metadescriptor");
const QString FILES_FOLDER = QStringLiteral("files");

// Quiet time, not a period: packageReady_slot restarts the countdown. Announcements at 0, 3 and 6
// seconds lead to a single run at 11 seconds.
constexpr int EXPORT_DELAY_MS = 5000;

// The front end's workers run under an account of their own: what is
// published must be readable, and its folders passable, by everyone.
constexpr QFileDevice::Permissions PUBLISHED_FILE
    = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// The execute bits are what lets another account enter the folder; with read permission alone it
// could list the names but not open the files.
constexpr QFileDevice::Permissions PUBLISHED_FOLDER = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                      | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                      | QFileDevice::ExeOther;

// One metadescriptor entry, in the order its lines are written.
struct PackageGenerationInfo
{
    QString engineId;
    QString enginePackageVersion;
    // Relative to the static-content folder, as "<folder>/enginepackagedescriptor.yml";
    // databaseUrl has the same form.
    QString engineUrl;
    // SHA-256 of the published descriptor file's bytes, as is databaseDescriptorHash.
    QString engineDescriptorHash;
    QString databasePackageVersion;
    QString databaseUrl;
    QString databaseDescriptorHash;
};

// The comparison is a case-sensitive prefix test, so "quenta-updater-x" passes and
// "Quenta-updater" does not.
bool isUpdaterPackage(const QString& packageId)
{
    return packageId.startsWith(QLatin1String("quenta-updater")) || packageId.startsWith(QLatin1String("client-updater"));
}

// Creates the folder (and its missing parents) and opens it to the front
// end's workers whatever the umask; true when it is a folder afterwards.
bool makePublishedFolder(const QString& path)
{
    // mkpath also succeeds for a folder that is already there, so repeated exports pass through
    // here without a special case.
    if (!QDir().mkpath(path))
        return false;
    // An older folder made under a closed umask is opened too.
    QFile::setPermissions(path, PUBLISHED_FOLDER);
    // The result of setting the permissions is not part of the answer: a folder owned by another
    // account still counts as made.
    return true;
}

// Parses the descriptor file, its signature checked.
PackageDescriptor readDescriptor(const QString& path)
{
    // The second argument is the "skip signature check" switch, so false keeps the check on. A
    // failure leaves as an Exception, which exportPackage turns into a failed entry and
    // generateMetadescriptor into an omitted one.
    PackageDescriptor descriptor(path, false);
    descriptor.parse();
    return descriptor;
}

// The text of the metadescriptor: a YAML sequence of the entries in
// ascending engine id, one " key: value" line each, values as they are.
QByteArray metadescriptorText(const QMap<QString, PackageGenerationInfo>& entries)
{
    // The map's key order gives the entries their order, so the same set of packages yields the
    // same text in whatever order the folders were found. An empty map gives "---" followed by
    // "...", a document without entries.
    QString text = QStringLiteral("---\n");
    for (const PackageGenerationInfo& entry : entries) {
        text += QStringLiteral("-\n");
        text += QStringLiteral(" engine_id: ") + entry.engineId + u'\n';
        text += QStringLiteral(" engine_package_version: ") + entry.enginePackageVersion + u'\n';
        text += QStringLiteral(" engine_url: ") + entry.engineUrl + u'\n';
        text += QStringLiteral(" engine_descriptor_hash: ") + entry.engineDescriptorHash + u'\n';
        text += QStringLiteral(" database_package_version: ") + entry.databasePackageVersion + u'\n';
        text += QStringLiteral(" database_url: ") + entry.databaseUrl + u'\n';
        text += QStringLiteral(" database_descriptor_hash: ") + entry.databaseDescriptorHash + u'\n';
    }
    text += QStringLiteral("...\n");
    return text.toUtf8();
}

// One "Couldn't export file" line; destination as each message shows it.
void logCopyFailure(quint64 id, const QString& packageId, const QString& file, const Log::LogParameter& destination)
{
    TESK_LOG(Log::INFO, id, updateLogCategory(), QStringLiteral("Couldn't export file"),
             Log::createLogParameter(QStringLiteral("engineId"), packageId),
             Log::createLogParameter(QStringLiteral("file"), file), destination);
}

} // namespace

UpdatePackageExporter::UpdatePackageExporter(const QString& exportPath, UpdatePool* pool)
    : exportDir(exportPath)
    , pool(pool)
{
    // An empty path would name the working folder.
    if (exportPath.isEmpty() || !makePublishedFolder(exportPath))
        throw Exception(QStringLiteral("Can't create path for static content: '%1'").arg(exportPath), 0);
    exportTimer.setInterval(EXPORT_DELAY_MS);
    // A QTimer can be started and stopped only from the thread it lives in. packageReady_slot,
    // export_slot and deinit do that on the exporter's thread, so the timer has to move there
    // before the first announcement.
    exportTimer.moveToThread(this);
    QObject::connect(&exportTimer, &QTimer::timeout, this, &UpdatePackageExporter::export_slot);
    // A queued connection copies its arguments into an event and needs the type registered by name
    // for that; the registration therefore comes before the connect to packageReady_signal.
    qRegisterMetaType<tesk::update::ContentType>("tesk::update::ContentType");
    QObject::connect(pool, &UpdatePool::packageReady_signal, this, &UpdatePackageExporter::packageReady_slot,
                     Qt::QueuedConnection);
}

// The wait has to come first, since the queue, the timer and the folder are members that a run
// still uses and that are destroyed after this body.
UpdatePackageExporter::~UpdatePackageExporter()
{
    // A run under way ends after the entry it exports.
    if (isRunning())
        waitForeverForQuit();
}

void UpdatePackageExporter::deinit()
{
    exportTimer.stop();
}

void UpdatePackageExporter::packageReady_slot(const QString& packageId, ContentType content)
{
    if (!isUpdaterPackage(packageId))
        return;
    TESK_LOG(Log::DEBUG, 1205, updateLogCategory(), QStringLiteral("Adding package to export queue"),
             Log::createLogParameter(QStringLiteral("engineId"), packageId),
             Log::createLogParameter(QStringLiteral("content"), int(content)));
    // start() on a running timer begins the interval anew. Duplicates are not merged in the queue:
    // an id announced twice is exported twice, and for a database the second pass finds its
    // content files in place and skips them.
    exportTimer.start();
    exportQueue.append({packageId, content});
}

void UpdatePackageExporter::export_slot()
{
    TESK_LOG(Log::DEBUG, 1206, updateLogCategory(), QStringLiteral("Export timer expired, exporting"),
             Log::createLogParameter(QStringLiteral("exportCount"), exportQueue.size()));
    // The timer is not single-shot, so without this it would fire again every five seconds with an
    // empty queue.
    exportTimer.stop();
    // The run works on its own copy of the queue. Entries left over when an interruption breaks
    // the loop are dropped, not put back.
    const QList<QPair<QString, ContentType>> entries = std::move(exportQueue);
    exportQueue.clear();
    for (const auto& [packageId, content] : entries) {
        // Tested between entries, so a stop request waits for at most the package being exported.
        if (isInterruptionRequested())
            break;
        exportPackage(packageId, content);
    }
    // Reached after an interrupted loop too, so the index also covers the packages that were
    // exported before the stop.
    try {
        generateMetadescriptor();
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, 1207, updateLogCategory(), QStringLiteral("Error occurred when writing metadescriptor"),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
    }
}

void UpdatePackageExporter::exportPackage(const QString& packageId, ContentType content)
{
    TESK_LOG(Log::DEBUG, 1208, updateLogCategory(), QStringLiteral("Starting to export package"),
             Log::createLogParameter(QStringLiteral("engineId"), packageId),
             Log::createLogParameter(QStringLiteral("content"), int(content)));
    // The try block covers the whole entry, so a package that fails is logged and the loop in
    // export_slot goes on to the next one.
    try {
        // The id names a folder of the static content.
        if (!isFolderSafeEngineId(packageId))
            throw Exception(QStringLiteral("Cannot export package \"%1\": its id cannot name a folder").arg(packageId),
                            0);
        const bool database = content == ContentType::Database;
        // The pool is asked now, not when the announcement came, so a newer version that arrived
        // during the delay is the one exported. The call waits for the pool's thread.
        const QString folder = database ? pool->getLatestDbPackageFolderById(packageId)
                                        : pool->getLatestEnginePackageFolderById(packageId);
        // An empty name is also the answer when the pool is stopping and does not ask its store.
        if (folder.isEmpty())
            throw Exception(QStringLiteral("Cannot export package \"%1\": the store holds no package of it")
                                .arg(packageId),
                            0);
        const QDir source((database ? pool->getDatabasesDir() : pool->getEnginesDir()).filePath(folder));
        // Read before anything is written to the destination: a descriptor that fails its check
        // leaves the published folder untouched.
        const PackageDescriptor descriptor = readDescriptor(source.filePath(DESCRIPTOR_FILE_NAME));
        const QDir destination(exportDir.filePath(packageId));
        // A failure shows in the copies that follow.
        makePublishedFolder(destination.path());
        if (!database) {
            exportEngine(packageId, destination, source, descriptor);
        } else if (exportDatabase(packageId, destination, source, descriptor)) {
            // Only once the new version is whole: until then the published
            // descriptor still names the files it needs.
            removeUnNeededFiles(packageId, destination, descriptor);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 1201, updateLogCategory(), QStringLiteral("Error occurred while exporting packages"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
    }
}

bool UpdatePackageExporter::exportEngine(const QString& packageId, const QDir& destination, const QDir& source,
                                         const PackageDescriptor& descriptor)
{
    const QString publishedDescriptor = destination.filePath(ENGINE_DESCRIPTOR_FILE_NAME);
    // The outcome only decides whether a debug line is written; a first export, with nothing
    // published yet, continues in the same way.
    try {
        PackageDescriptor published(publishedDescriptor, false);
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, 1210, updateLogCategory(),
                 QStringLiteral("No old package found when trying to export engine package"),
                 Log::createLogParameter(QStringLiteral("error"), e.message()),
                 Log::createLogParameter(QStringLiteral("engineId"), packageId));
    }
    // An archive of the same name is replaced by the rename; one of an
    // earlier version under another name stays.
    const QString archive = source.filePath(descriptor.archive.name);
    if (!copyFileAtomically(archive, destination.filePath(descriptor.archive.name), PUBLISHED_FILE)) {
        logCopyFailure(1211, packageId, archive, Log::createLogParameter(QStringLiteral("destination"), destination));
        return false;
    }
    // Comes after the archive, so a failed archive copy returns above and leaves the published
    // descriptor as it was.
    if (!copyFileAtomically(descriptor.getPath(), publishedDescriptor, PUBLISHED_FILE)) {
        logCopyFailure(1212, packageId, descriptor.getPath(),
                       Log::createLogParameter(QStringLiteral("destination"), publishedDescriptor));
        return false;
    }
    return true;
}

bool UpdatePackageExporter::exportDatabase(const QString& packageId, const QDir& destination, const QDir& source,
                                           const PackageDescriptor& descriptor)
{
    // A failed file does not end the loop. The remaining files are still copied, and a later
    // attempt finds them in place and has less to do.
    bool complete = true;
    for (const FileInfo& file : descriptor.files) {
        // The hash names the copy, so a file there holds the content; the
        // hash must stay one entry of "files".
        const QString target = destination.filePath(QStringLiteral("files/%1").arg(file.hash));
        if (isPlainFileName(file.hash) && QFileInfo(target).isFile())
            continue;
        // The order of the conditions matters: the name is checked before it is used as a copy
        // target, and the folder is made before the copy that needs it.
        if (!isPlainFileName(file.hash) || !makePublishedFolder(destination.filePath(FILES_FOLDER))
            || !copyFileAtomically(source.filePath(file.hash), target, PUBLISHED_FILE)) {
            logCopyFailure(1202, packageId, file.name, Log::createLogParameter(QStringLiteral("destination"), target));
            complete = false;
        }
    }
    // The published descriptor goes on naming files that are all there.
    if (!complete)
        return false;
    if (!copyFileAtomically(descriptor.getPath(), destination.filePath(DB_DESCRIPTOR_FILE_NAME), PUBLISHED_FILE)) {
        logCopyFailure(1209, packageId, descriptor.getPath(),
                       Log::createLogParameter(QStringLiteral("destination"), destination));
        return false;
    }
    return true;
}

void UpdatePackageExporter::removeUnNeededFiles(const QString& packageId, const QDir& destination,
                                                const PackageDescriptor& descriptor)
{
    // Files are stored by content, so two records with equal hashes share one file; the set keeps
    // that file as long as one of them remains.
    QSet<QString> needed;
    for (const FileInfo& file : descriptor.files)
        needed.insert(file.hash);
    // Hidden files too: a temporary file a crash left behind is no hash.
    QDirIterator files(destination.filePath(FILES_FOLDER), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (needed.contains(files.fileName()))
            continue;
        TESK_LOG(Log::DEBUG, 1203, updateLogCategory(), QStringLiteral("File no longer in the descriptor remove it"),
                 Log::createLogParameter(QStringLiteral("engineId"), packageId),
                 Log::createLogParameter(QStringLiteral("file"), path));
        // A file that cannot be deleted stays without an error and is met again after the next
        // successful database export of this id.
        QFile::remove(path);
    }
}

void UpdatePackageExporter::generateMetadescriptor()
{
    // Keyed by the engine id from the descriptor, not by the folder name. If two folders hold the
    // same id, the one visited later replaces the other.
    QMap<QString, PackageGenerationInfo> entries;
    // The name filter matches without regard to case.
    QDirIterator descriptors(exportDir.absolutePath(), {ENGINE_DESCRIPTOR_FILE_NAME}, QDir::Files | QDir::NoSymLinks,
                             QDirIterator::Subdirectories);
    while (descriptors.hasNext()) {
        const QString enginePath = descriptors.next();
        const QDir folder = descriptors.fileInfo().absoluteDir();
        const QString name = folder.dirName();
        try {
            const PackageDescriptor engine = readDescriptor(enginePath);
            // Filled step by step but inserted only at the end, so an exception on the way leaves
            // no half-filled entry in the index.
            PackageGenerationInfo entry;
            entry.engineId = engine.engine.id;
            entry.enginePackageVersion = engine.packageVersion;
            entry.engineUrl = name + u'/' + ENGINE_DESCRIPTOR_FILE_NAME;
            entry.engineDescriptorHash = hashFile(enginePath, QCryptographicHash::Sha256);
            const QString databasePath = folder.filePath(DB_DESCRIPTOR_FILE_NAME);
            // Throws when the database descriptor is missing or fails its check, which leaves the
            // whole package out: an engine published before its database gets listed by a later
            // run, once both are there.
            const PackageDescriptor database = readDescriptor(databasePath);
            entry.databasePackageVersion = database.packageVersion;
            entry.databaseUrl = name + u'/' + DB_DESCRIPTOR_FILE_NAME;
            entry.databaseDescriptorHash = hashFile(databasePath, QCryptographicHash::Sha256);
            entries.insert(entry.engineId, entry);
        } catch (const Exception& e) {
            TESK_LOG(Log::DEBUG, 1213, updateLogCategory(),
                     QStringLiteral("Either engine or database is not found, when writing metadescriptor for export"),
                     Log::createLogParameter(QStringLiteral("error"), e.message()),
                     Log::createLogParameter(QStringLiteral("path"), enginePath));
        }
    }
    const QString path = exportDir.filePath(METADESCRIPTOR_FILE_NAME);
    // Written even when no pair was found, which replaces an older index that still names packages
    // no longer in the folder.
    if (!writeFileAtomically(path, metadescriptorText(entries), PUBLISHED_FILE)) {
        TESK_LOG(Log::ERROR, 1204, updateLogCategory(), QStringLiteral("Can't create metadescriptor for exported packages"),
                 Log::createLogParameter(QStringLiteral("path"), path));
    }
}

} // namespace tesk::update
