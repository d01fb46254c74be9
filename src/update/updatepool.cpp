/*
 * Manages engine and database packages in two stores, "av" and "db" below one base folder, and
 * serves callers on other threads. Calls such as disableEngine or removePackage are carried by
 * onPoolThread to the pool's thread, where a _slot method works on the store. Engine lists are
 * cached under a lock and read again when the store reports a change. Lists for display are then
 * overlaid with export states, kept apart from the stores and dropped once the exported files are
 * gone. When the thread starts, init() logs unpaired packages and deletes folders that no record
 * keeps.
 */
#include "update/updatepool.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/fileutils.h"
#include "update/logcategory.h"
#include "update/packageextracter.h"
#include "update/packagevalidator.h"
#include "update/updatepackage.h"
#include "update/packagefolder.h"
#include "update/updatepoolprivate.h"
#include "update/updatesettings.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaType>
#include <QtCore/QReadLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QWriteLocker>

#include <algorithm>

namespace tesk::update {

namespace {

// Whether the clean path lies below the clean base: whole path components,
// never the base itself.
bool isBelow(const QString& path, const QString& base)
{
    // The added slash makes the comparison stop at a component border: "/p/av2/x" is not below
    // "/p/av", while "/p/av/x" is. The base "/" already ends in a slash and must not get a second
    // one.
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    return path.size() > prefix.size() && path.startsWith(prefix);
}

// Resolves "." and ".." in the text only, without touching the disk, so it also works for folders
// that do not exist. isBelow relies on this form: an unresolved "/p/av/../db" would pass as a path
// below "/p/av".
QString cleanAbsolutePath(const QDir& folder)
{
    return QDir::cleanPath(folder.absolutePath());
}

// A package folder counts as kept when a record names it: its last path
// component equals the record's folder.
bool isKeptFolder(const QList<Package>& packages, const QString& path)
{
    // Records hold the bare folder name, not a path. A record in state download_failed does not
    // protect its folder, so what a failed download left behind goes at the next start.
    const QString name = QFileInfo(path).fileName();
    return std::any_of(packages.begin(), packages.end(), [&](const Package& package) {
        return package.state != PackageState::download_failed && package.folder == name;
    });
}

} // namespace

UpdatePool::UpdatePool(const QString& path, audit::AuditLog* auditLog)
    : baseDir(path)
    , enginesDir(path)
    , databasesDir(path)
    , auditLog(auditLog)
{
    // The same type is registered under its short and its qualified name, because queued signals
    // look a type up by the text used in their declaration.
    qRegisterMetaType<PackageState>("PackageState");
    qRegisterMetaType<PackageState>("tesk::update::PackageState");
    qRegisterMetaType<ContentType>("tesk::update::ContentType");
    // Folders that cannot be made show later as failures of the operations
    // that use them.
    makeOwnerOnlyPath(baseDir.absolutePath());
    baseDir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    metaDescriptor.targetPath = baseDir.absoluteFilePath(QStringLiteral("metadescriptor"));
    metaDescriptor.url = QUrl(QStringLiteral("metadescriptor"));
    makeOwnerOnlyPath(baseDir.absoluteFilePath(QStringLiteral("av")));
    // cd() enters only a folder that exists, so the folder is made on the line before; the "db"
    // folder below follows the same order.
    enginesDir.cd(QStringLiteral("av"));
    engineStore = std::make_unique<UpdatePoolPrivate>(enginesDir.absolutePath(), PackageTypeEnum::engine);
    makeOwnerOnlyPath(baseDir.absoluteFilePath(QStringLiteral("db")));
    databasesDir.cd(QStringLiteral("db"));
    databaseStore = std::make_unique<UpdatePoolPrivate>(databasesDir.absolutePath(), PackageTypeEnum::database);
}

// The wait comes before any member is destroyed. Resetting the validator and the extracter by hand
// fixes their place ahead of the stores, whatever the order in which the members are declared.
UpdatePool::~UpdatePool()
{
    // The stores must not go while the thread may still use them.
    waitForeverForQuit();
    // The workers first: they use the package and record below them.
    validator.reset();
    extracter.reset();
}

// Hands the extension manager to both stores. This overload is separate from init() without
// arguments, which is the thread's own start-up step.
void UpdatePool::init(Extension::ExtensionManager* extensions)
{
    engineStore->init(extensions);
    databaseStore->init(extensions);
}

void UpdatePool::disableDatabaseOnly()
{
    databaseOnly = false;
}

void UpdatePool::notify(const QString& path, const QVariantMap& values)
{
    if (path != UPDATE_CONFIG_PATH)
        return;
    // The two settings treat a missing key differently: without a save path in the values the
    // previous path stays, while a missing engine dependency key resets the switch to false.
    if (values.contains(UPDATE_SAVE_PATH_KEY)) {
        QWriteLocker locker(&updateSavePathLock);
        updateSavePath = values.value(UPDATE_SAVE_PATH_KEY).toString();
    }
    skipEngineDependency = values.value(SKIP_ENGINE_DEPENDENCY_KEY, false).toBool();
}

QList<QString> UpdatePool::registerFor()
{
    return {UPDATE_CONFIG_PATH};
}

bool UpdatePool::getSkipEngineDependency() const
{
    return skipEngineDependency.load();
}

QString UpdatePool::getUpdateSavePath() const
{
    QReadLocker locker(&updateSavePathLock);
    return updateSavePath;
}

bool UpdatePool::disableEngine(const QString& engineId)
{
    // The first argument is the answer for the case that a stopping pool does not run the call.
    // Capturing by reference works because the caller waits for the result.
    return onPoolThread(false, [&] { return disableEngine_slot(engineId); });
}

// engineDisabled is told only after the store has reported success, so it does not hear of
// attempts that changed nothing.
bool UpdatePool::disableEngine_slot(QString engineId)
{
    const bool disabled = engineStore->toggleEngineDisableById(engineId, PackageState::disabled);
    if (disabled)
        engineDisabled(engineId);
    return disabled;
}

bool UpdatePool::enableEngine(const QString& engineId)
{
    return onPoolThread(false, [&] { return enableEngine_slot(engineId); });
}

// An engine that is enabled again returns to the state downloaded, whatever state it had before it
// was disabled.
bool UpdatePool::enableEngine_slot(QString engineId)
{
    return engineStore->toggleEngineEnableById(engineId, PackageState::downloaded);
}

void UpdatePool::engineDisabled(const QString& /*engineId*/)
{
}

QDir UpdatePool::getEnginesDir() const
{
    return enginesDir;
}

QDir UpdatePool::getDatabasesDir() const
{
    return databasesDir;
}

RemoteFile UpdatePool::getMetaDescriptor() const
{
    return metaDescriptor;
}

// Runs on the pool's thread before it serves requests. The orphan report comes before the cleanup,
// which works from the records and does not need its result.
void UpdatePool::init()
{
    resolveNameCollisionProblem();
    doInitialCleanup(engineStore.get(), enginesDir.absolutePath());
    doInitialCleanup(databaseStore.get(), databasesDir.absolutePath());
    // A direct connection runs the slot in the thread that is finishing. A queued one would wait
    // for an event loop that has just ended.
    connect(this, &QThread::finished, this, &UpdatePool::threadFinished_slot, Qt::DirectConnection);
}

void UpdatePool::runInternal()
{
    // Also when init() throws: the loop is over either way.
    struct StopMark
    {
        // The mark is set in a destructor so that it also happens while an exception unwinds. It
        // is needed because QThread no longer reports an interruption request once the thread has
        // finished; without it isStopping() would turn false again after the stop.
        UpdatePool* pool;
        ~StopMark()
        {
            if (pool->isInterruptionRequested())
                pool->stopped = true;
        }
    } mark{this};
    EventLoopThread::runInternal();
}

// The two halves cover one stop: the interruption request while the thread still runs, the stored
// mark afterwards.
bool UpdatePool::isStopping() const
{
    return stopped.load() || isInterruptionRequested();
}

void UpdatePool::threadFinished_slot()
{
    TESK_LOG(Log::DEBUG, 4758, updateLogCategory(), QStringLiteral("Update pool thread stop triggered"));
    // Calls queued while the loop ended are answered here rather than by
    // their callers noticing that the thread is gone.
    if (QAbstractEventDispatcher* dispatcher = eventDispatcher())
        dispatcher->processEvents(QEventLoop::AllEvents);
}

// Compares the stores by engine id in both directions and writes a log line for each record
// without a partner; no record or folder is changed. A database without an engine is reported only
// after disableDatabaseOnly(), since with databases alone it is the normal case.
void UpdatePool::resolveNameCollisionProblem()
{
    if (!databaseOnly) {
        const QList<Package> databases = databaseStore->getPackages();
        const QList<Package> engines = engineStore->getPackages();
        for (const Package& dbPackage : databases) {
            const bool paired = std::any_of(engines.begin(), engines.end(),
                                            [&](const Package& p) { return p.engineId == dbPackage.engineId; });
            if (!paired) {
                TESK_LOG(Log::INFO, 1788, updateLogCategory(), QStringLiteral("Orphan package found among databases"),
                         Log::createLogParameter(QStringLiteral("dbPackage.engineId"), dbPackage.engineId),
                         Log::createLogParameter(QStringLiteral("dbPackage.version"), dbPackage.version),
                         Log::createLogParameter(QStringLiteral("dbPackage.state"), int(dbPackage.state)));
            }
        }
    }
    const QList<Package> databases = databaseStore->getPackages();
    const QList<Package> engines = engineStore->getPackages();
    for (const Package& enPackage : engines) {
        const bool paired = std::any_of(databases.begin(), databases.end(),
                                        [&](const Package& p) { return p.engineId == enPackage.engineId; });
        if (!paired) {
            TESK_LOG(Log::INFO, 1789, updateLogCategory(), QStringLiteral("Orphan package found among engines"),
                     Log::createLogParameter(QStringLiteral("enPackage.engineId"), enPackage.engineId),
                     Log::createLogParameter(QStringLiteral("enPackage.version"), enPackage.version),
                     Log::createLogParameter(QStringLiteral("enPackage.state"), int(enPackage.state)));
        }
    }
}

// Deletes the direct subfolders of a store that no kept record names. Hidden folders are included,
// symbolic links are left alone. For records naming "a" and "b" and folders "a", "b" and "c", only
// "c" goes.
void UpdatePool::doInitialCleanup(UpdatePoolPrivate* store, const QString& folder)
{
    bool ok = false;
    const QList<Package> packages = store->getPackagesForCleanup(&ok);
    if (!ok) {
        // Against an unread list every package folder would look unknown.
        TESK_LOG(Log::WARNING, 5161, updateLogCategory(),
                 QStringLiteral("Could not clean up package folders: the package list could not be read"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
        return;
    }
    QDirIterator entries(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (isKeptFolder(packages, path))
            continue;
        TESK_LOG(Log::WARNING, 1030, updateLogCategory(), QStringLiteral("Removing invalid update folder"),
                 Log::createLogParameter(QStringLiteral("folder"), path));
        // A failure is logged and the loop continues; the folder is tried again at the next start.
        if (!deletePackageFolder(path)) {
            TESK_LOG(Log::WARNING, 1787, updateLogCategory(), QStringLiteral("Removing update folder failed"),
                     Log::createLogParameter(QStringLiteral("folder"), path));
        }
    }
}

// The overlay is applied to the returned copy, so the cache keeps the stored states and a later
// change of the export states shows without a new read.
Packages UpdatePool::getEnginePackages()
{
    Packages packages = cachedEnginePackages(false);
    setPackageSateToExportedState(packages, ContentType::Engine);
    return packages;
}

Packages UpdatePool::getEnginePackagesStatus()
{
    Packages packages = cachedEnginePackages(true);
    setPackageSateToExportedState(packages, ContentType::Engine);
    return packages;
}

// Serves both engine lists, plain and status, from one read, so the two caches belong to the same
// moment. The fast path needs just the read lock; otherwise the pool thread reads both lists and
// the newer result is stored.
Packages UpdatePool::cachedEnginePackages(bool status)
{
    {
        QReadLocker locker(&enginePackagesCacheLock);
        const Packages& cached = status ? enginePackagesStatusCache : enginePackagesCache;
        // An empty list is kept too: most installations have no engine
        // packages, and every scanned file asks.
        if (enginePackagesCached && !engineStore->getUpdateState())
            return cached;
    }
    // Read without holding the cache's lock: a caller on the pool thread
    // must never wait for one that waits for the pool thread.
    struct Read
    {
        quint64 generation = 0;
        bool whole = false;
        Packages packages;
        Packages status;
    };
    const Read read = onPoolThread(Read(), [&] {
        // Changes happen on this thread only, so none falls between the
        // reset and the reads.
        engineStore->resetUpdateState();
        Read fresh;
        // Numbers the reads in the order the pool thread makes them. A real read gets at least 1,
        // so 0 is left for the default value that comes back when the pool did not run the call.
        fresh.generation = ++readGeneration;
        bool listed = false;
        bool statusListed = false;
        fresh.packages = engineStore->getPackages(&listed);
        fresh.status = engineStore->getPackagesStatus(&statusListed);
        fresh.whole = listed && statusListed;
        return fresh;
    });
    if (read.generation == 0)
        return {};
    QWriteLocker locker(&enginePackagesCacheLock);
    // Callers may arrive here in another order than their reads were made. If read 6 is stored
    // first, read 5 fails this test and cannot put the older list back; its caller still gets its
    // own result.
    if (read.generation > cacheGeneration) {
        cacheGeneration = read.generation;
        // A failed query is answered once, not kept: the next call asks again.
        enginePackagesCached = read.whole;
        enginePackagesCache = read.packages;
        enginePackagesStatusCache = read.status;
    }
    return status ? read.status : read.packages;
}

Packages UpdatePool::getDatabasePackages()
{
    // Database lists are not cached: each call asks the store on the pool's thread, and the
    // overlay then runs on the calling thread.
    Packages packages = onPoolThread(Packages(), [&] { return databaseStore->getPackages(); });
    setPackageSateToExportedState(packages, ContentType::Database);
    return packages;
}

Packages UpdatePool::getDatabasePackagesStatus()
{
    Packages packages = onPoolThread(Packages(), [&] { return databaseStore->getPackagesStatus(); });
    setPackageSateToExportedState(packages, ContentType::Database);
    return packages;
}

// Gives the stored state without the export overlay: a package that getEnginePackages shows in an
// export state is still found here under downloaded.
Packages UpdatePool::getEnginePackagesByState(PackageState state)
{
    return onPoolThread(Packages(), [&] { return engineStore->getPackagesByState(state); });
}

Packages UpdatePool::getDatabasePackagesByState(PackageState state)
{
    return onPoolThread(Packages(), [&] { return databaseStore->getPackagesByState(state); });
}

Packages UpdatePool::getDownloadedEnginePackages()
{
    return getEnginePackagesByState(PackageState::downloaded);
}

Packages UpdatePool::getDownloadedDatabasePackages()
{
    return getDatabasePackagesByState(PackageState::downloaded);
}

Packages UpdatePool::getGlobalAVNames()
{
    return onPoolThread(Packages(), [&] { return engineStore->getGlobalAVNames(); });
}

void UpdatePool::updateEnginePackageExportedState(const QString& engineId, PackageState state)
{
    onPoolThread([&] { updateExportedEnginePackages_slot(engineId, state); });
}

void UpdatePool::updateExportedEnginePackages_slot(const QString& engineId, PackageState state)
{
    // The lock is needed although this runs on the pool's thread, because the lists are overlaid
    // on the callers' threads and read the same map.
    QWriteLocker locker(&engineExportStates.lock);
    engineExportStates.states.insert(engineId, state);
}

void UpdatePool::updateDatabasePackageExportedState(const QString& engineId, PackageState state)
{
    onPoolThread([&] { updateExportedDatabasePackages_slot(engineId, state); });
}

void UpdatePool::updateExportedDatabasePackages_slot(const QString& engineId, PackageState state)
{
    QWriteLocker locker(&databaseExportStates.lock);
    databaseExportStates.states.insert(engineId, state);
}

// Anything other than Engine is treated as Database, here and in exportStatesOf, so the name and
// the map chosen for a type match. key() is the reverse lookup from value to text.
QString UpdatePool::contentTypeName(ContentType type)
{
    return StringToContentType.key(type == ContentType::Engine ? ContentType::Engine : ContentType::Database);
}

UpdatePool::ExportStates& UpdatePool::exportStatesOf(ContentType type)
{
    return type == ContentType::Engine ? engineExportStates : databaseExportStates;
}

// Forgets export states whose files are no longer in the save folder. An entry stays only while
// both a ZIP archive and a YAML descriptor carry its id and type. Without a save path nothing is
// checked and the recorded states remain.
void UpdatePool::checkExportedPackages(ContentType type)
{
    const QString savePath = getUpdateSavePath();
    if (savePath.isEmpty())
        return;
    const QString typeName = contentTypeName(type);
    // Listed once; the names are matched below with the engine id taken
    // literally, since ids are not wildcard patterns.
    const QList<QString> saved = QDir(savePath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const auto anyMatches = [&](const QString& pattern) {
        const QRegularExpression expression(
            pattern, QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        return std::any_of(saved.begin(), saved.end(),
                           [&](const QString& name) { return expression.match(name).hasMatch(); });
    };
    ExportStates& exports = exportStatesOf(type);
    QWriteLocker locker(&exports.lock);
    // The loop has no step of its own, since erase() invalidates the current iterator and returns
    // the following one. On a stop the entries not yet looked at are kept.
    for (auto entry = exports.states.begin(); entry != exports.states.end();) {
        if (isStopping())
            break;
        // Escaping keeps a dot in an id literal: "a.b" does not match a file that begins with
        // "axb". The anchors \A and \z make the expression cover the whole name, so the id cannot
        // match in the middle of another one.
        const QString prefix = QRegularExpression::escape(entry.key() + u'-' + typeName);
        // "<id>-<type>*.zip*" and "<id>-<type>-*.yml*".
        const bool exported = anyMatches(QStringLiteral("\\A%1.*\\.zip.*\\z").arg(prefix))
                              && anyMatches(QStringLiteral("\\A%1-.*\\.yml.*\\z").arg(prefix));
        entry = exported ? std::next(entry) : exports.states.erase(entry);
    }
}

void UpdatePool::setPackageSateToExportedState(Packages& packages, ContentType type)
{
    // Called before the read lock is taken, because it takes the write lock of the same map and
    // this lock must not be held twice by one thread.
    checkExportedPackages(type);
    const ExportStates& exports = exportStatesOf(type);
    QReadLocker locker(&exports.lock);
    if (exports.states.isEmpty())
        return;
    for (Package& package : packages) {
        // Only downloaded packages are overlaid; a disabled or failed one keeps its own state even
        // if an export was recorded for its engine id.
        if (package.state != PackageState::downloaded)
            continue;
        const auto entry = exports.states.constFind(package.engineId);
        if (entry != exports.states.constEnd())
            package.state = entry.value();
    }
}

bool UpdatePool::setPackagePinned(const QString& engineId, ContentType type, bool pinned)
{
    return onPoolThread(false, [&] { return setPackagePinned_slot(engineId, type, pinned); });
}

bool UpdatePool::setPackagePinned_slot(const QString& engineId, ContentType type, bool pinned)
{
    // Pairs a log id with its text, so the branches below choose both together and the line is
    // written in one place, and only on success.
    struct Line
    {
        quint64 id;
        const char* message;
    };
    Line line;
    bool result = false;
    if (type == ContentType::Engine) {
        result = engineStore->setEnginePinnedState(engineId, pinned);
        line = pinned ? Line{3632, "Engine is pinned"} : Line{3633, "Engine is unpinned"};
    } else if (type == ContentType::Database) {
        result = databaseStore->setEnginePinnedState(engineId, pinned);
        line = pinned ? Line{3630, "Database is pinned"} : Line{3631, "Database is unpinned"};
    } else if (type == ENGINE_AND_DATABASE) {
        result = engineStore->setEnginePinnedState(engineId, pinned)
                 && databaseStore->setEnginePinnedState(engineId, pinned);
        line = pinned ? Line{3634, "Engine and database are pinned"} : Line{3635, "Engine and database are unpinned"};
    } else {
        return false;
    }
    if (result) {
        TESK_LOG(Log::INFO, line.id, updateLogCategory(), QString::fromLatin1(line.message),
                 Log::createLogParameter(QStringLiteral("engineId"), engineId));
    }
    return result;
}

// Separates "not pinned" from "could not be found out": both return false, but decided is true
// only when the stores answered. A caller that deletes unpinned packages needs that difference.
bool UpdatePool::isPinned(const QString& engineId, ContentType type, bool* decided)
{
    // Stays false when a stopping pool never asks the store.
    bool answered = false;
    const bool pinned = onPoolThread(false, [&] { return isPackagePinned_slot(engineId, type, &answered); });
    if (decided)
        *decided = answered;
    return pinned;
}

bool UpdatePool::isPackagePinned_slot(const QString& engineId, ContentType type, bool* ok)
{
    return askStores(
        type, [&](UpdatePoolPrivate& store, bool* storeOk) { return store.isPinned(engineId, storeOk); }, ok);
}

// Puts one question to the store or stores of a type; for both, the answers are joined with "and".
// When the engine store says no, the database store is not asked and its flag stays true, since
// the answer is already settled. An unknown type gives false with ok set to true.
bool UpdatePool::askStores(ContentType type, const std::function<bool(UpdatePoolPrivate&, bool*)>& question, bool* ok)
{
    bool engineOk = true;
    bool databaseOk = true;
    bool answer = false;
    if (type == ContentType::Engine)
        answer = question(*engineStore, &engineOk);
    else if (type == ContentType::Database)
        answer = question(*databaseStore, &databaseOk);
    else if (type == ENGINE_AND_DATABASE)
        answer = question(*engineStore, &engineOk) && question(*databaseStore, &databaseOk);
    if (ok)
        *ok = engineOk && databaseOk;
    return answer;
}

void UpdatePool::errorPackage(const QDir& folder)
{
    onPoolThread([&] { errorPackage_slot(folder); });
}

// The record changes before the folder goes. If the deletion fails or the process ends in between,
// the record no longer presents the package as usable, and the cleanup at the next start can take
// the folder.
void UpdatePool::errorPackage_slot(const QDir& folder)
{
    UpdatePoolPrivate* const store = getPackageHandler(folder);
    if (!store) {
        TESK_LOG(Log::WARNING, 5162, updateLogCategory(),
                 QStringLiteral("Could not mark package failed: the folder is not inside a package folder"),
                 Log::createLogParameter(QStringLiteral("folder"), cleanAbsolutePath(folder)));
        return;
    }
    // The store knows the package by its last path component: "<base>/av/p1" is marked under "p1".
    store->errorPackage(folder.dirName());
    TESK_LOG(Log::INFO, 1097, updateLogCategory(), QStringLiteral("Package has been marked failed"),
             Log::createLogParameter(QStringLiteral("directory"), folder.dirName()));
    deleteFolderOf(folder, 1786, QStringLiteral("Package folder was removed"), 1099,
                   QStringLiteral("Package folder could not be removed"));
}

void UpdatePool::removePackage(const QDir& folder)
{
    onPoolThread([&] { removePackage_slot(folder); });
}

// Same order as errorPackage_slot, but the record is removed instead of marked. A folder left over
// by a failed deletion then has no record and counts as unknown at the next start.
void UpdatePool::removePackage_slot(const QDir& folder)
{
    UpdatePoolPrivate* const store = getPackageHandler(folder);
    if (!store) {
        TESK_LOG(Log::WARNING, 5163, updateLogCategory(),
                 QStringLiteral("Could not remove package: the folder is not inside a package folder"),
                 Log::createLogParameter(QStringLiteral("folder"), cleanAbsolutePath(folder)));
        return;
    }
    store->removePackage(folder.dirName());
    TESK_LOG(Log::INFO, 614, updateLogCategory(), QStringLiteral("Package has been removed"),
             Log::createLogParameter(QStringLiteral("directory"), folder.dirName()));
    deleteFolderOf(folder, 615, QStringLiteral("Package folder was removed"), 616,
                   QStringLiteral("Package folder could not be removed"));
}

// Shared by the two callers above, which supply their own log ids and texts. The result is only
// logged, because the record has already been changed by then.
void UpdatePool::deleteFolderOf(const QDir& folder, quint64 removedId, const QString& removed, quint64 failedId,
                                const QString& failed)
{
    const QString path = cleanAbsolutePath(folder);
    if (deletePackageFolder(path)) {
        TESK_LOG(Log::INFO, removedId, updateLogCategory(), removed,
                 Log::createLogParameter(QStringLiteral("directory"), path));
    } else {
        TESK_LOG(Log::INFO, failedId, updateLogCategory(), failed,
                 Log::createLogParameter(QStringLiteral("directory"), path));
    }
}

void UpdatePool::copyFiles(const QDir& source, const QDir& target, const QList<QString>& names)
{
    onPoolThread([&] { copyFiles_slot(source, target, names); });
}

void UpdatePool::copyFiles_slot(const QDir& source, const QDir& target, const QList<QString>& names)
{
    const QString targetBase = cleanAbsolutePath(target);
    for (const QString& name : names) {
        // The name is resolved before it is judged: "sub/../a.yml" ends up as "a.yml" inside the
        // folder and is copied, "../a.yml" leaves it and is skipped, and "." names the folder
        // itself, which isBelow refuses. A refused name does not stop the others.
        const QString to = QDir::cleanPath(target.absoluteFilePath(name));
        if (name.isEmpty() || QDir::isAbsolutePath(name) || !isBelow(to, targetBase)) {
            TESK_LOG(Log::WARNING, 5164, updateLogCategory(),
                     QStringLiteral("Could not copy package file: the name leaves the package folder"),
                     Log::createLogParameter(QStringLiteral("name"), name),
                     Log::createLogParameter(QStringLiteral("folder"), targetBase));
            continue;
        }
        // Names may contain subfolders, and QFile::copy does not create them, so the parent of the
        // target is made first.
        makeOwnerOnlyPath(QFileInfo(to).absolutePath());
        // A failed copy (no source, a target already there) is passed over.
        QFile::copy(QDir::cleanPath(source.absoluteFilePath(name)), to);
    }
}

bool UpdatePool::safeRemove(const QDir& directory, const QString& name)
{
    if (name.isEmpty())
        return false;
    const QString target = QDir::cleanPath(directory.absoluteFilePath(name));
    const QString base = cleanAbsolutePath(directory);
    const QFileInfo entry(target);
    // exists() follows a symbolic link and is false when its target is gone; the second test lets
    // such a dangling link be removed too.
    if (!entry.exists() && !entry.isSymLink())
        return false;
    // Refuses names such as ".." or "." that would delete something outside the directory or the
    // directory itself.
    if (!isBelow(target, base))
        return false;
    if (deletePackageFolder(target))
        return true;
    TESK_LOG(Log::WARNING, 1785, updateLogCategory(), QStringLiteral("Removing folder failed"),
             Log::createLogParameter(QStringLiteral("folder"), target));
    return false;
}

// unknownPackageState stands both for a type that is not a single store's and for a pool that is
// stopping.
PackageState UpdatePool::getPackageState(ContentType type, const QString& folderName)
{
    return onPoolThread(unknownPackageState, [&] { return getPackageState_slot(type, folderName); });
}

PackageState UpdatePool::getPackageState_slot(ContentType type, const QString& folderName)
{
    if (type == ContentType::Engine)
        return engineStore->getStateByFolder(folderName);
    if (type == ContentType::Database)
        return databaseStore->getStateByFolder(folderName);
    return unknownPackageState;
}

// Works on the calling thread, since it reads just the given file and no store. A descriptor that
// cannot be read, parsed or verified gives NO_CONTENT_TYPE instead of an exception.
ContentType UpdatePool::getPackageType(const QString& descriptorPath)
{
    try {
        PackageDescriptor descriptor(descriptorPath, false);
        descriptor.parse();
        return descriptor.contentType;
    } catch (const Exception&) {
        return NO_CONTENT_TYPE;
    }
}

QString UpdatePool::getLatestEnginePackageFolderById(const QString& engineId)
{
    return onPoolThread(QString(), [&] { return getEnginePackagesFolderById_slot(engineId); });
}

QString UpdatePool::getEnginePackagesFolderById_slot(const QString& engineId)
{
    return engineStore->getLatestPackageFolderById(engineId, false);
}

QString UpdatePool::getLatestDbPackageFolderById(const QString& engineId)
{
    return onPoolThread(QString(), [&] { return getDbPackagesFolderById_slot(engineId); });
}

QString UpdatePool::getDbPackagesFolderById_slot(const QString& engineId)
{
    return databaseStore->getLatestPackageFolderById(engineId, false);
}

UpdatePoolPrivate* UpdatePool::getPackageHandler(const PackageDescriptor& descriptor) const
{
    if (descriptor.contentType == ContentType::Engine)
        return engineStore.get();
    if (descriptor.contentType == ContentType::Database)
        return databaseStore.get();
    return nullptr;
}

// Chooses the store by location alone, at any depth below its folder; the store's own folder gives
// null. The paths are compared as text, without resolving links. errorPackage_slot and
// removePackage_slot rely on the null to refuse folders outside both stores before anything is
// deleted.
UpdatePoolPrivate* UpdatePool::getPackageHandler(const QDir& folder) const
{
    const QString path = cleanAbsolutePath(folder);
    if (isBelow(path, cleanAbsolutePath(enginesDir)))
        return engineStore.get();
    if (isBelow(path, cleanAbsolutePath(databasesDir)))
        return databaseStore.get();
    return nullptr;
}

} // namespace tesk::update
