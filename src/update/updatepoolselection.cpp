// The update pool's remote package selection and the small queries around
// a download.
#include "update/updatepool.h"

#include "common/foundation/log/logger.h"
#include "update/logcategory.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

namespace tesk::update {

RemoteFileList UpdatePool::getPackageDownloadList(const MetaDescriptor& metaDescriptor)
{
    return onPoolThread(RemoteFileList(), [&] { return getPackageDownloadList_slot(metaDescriptor); });
}

RemoteFileList UpdatePool::getPackageDownloadList_slot(const MetaDescriptor& metaDescriptor)
{
    TESK_LOG(Log::DEBUG, 919, updateLogCategory(), QStringLiteral("Checking what to update"));
    QMap<QString, DescriptorInfo> entries;
    for (const DescriptorInfo& entry : metaDescriptor.descriptorInfos) {
        const QString configId = engineIdToConfigId(entry.engineId);
        const auto kept = entries.find(configId);
        if (kept == entries.end()) {
            entries.insert(configId, entry);
            continue;
        }
        bool matched = false;
        bool equal = false;
        if (_isCurrentPackageOlderThanNewPackage(kept->engineId, entry.engineId, matched, equal))
            *kept = entry;
    }
    RemoteFileList files;
    for (const DescriptorInfo& entry : std::as_const(entries)) {
        const bool disabled = engineStore->isDisabled(entry.engineId);
        TESK_LOG(Log::DEBUG, 920, updateLogCategory(), QStringLiteral("Checking descriptor"),
                 Log::createLogParameter(QStringLiteral("engId"), entry.engineId),
                 Log::createLogParameter(QStringLiteral("engPckVer"), entry.enginePackageVersion),
                 Log::createLogParameter(QStringLiteral("dbPckVer"), entry.databasePackageVersion),
                 Log::createLogParameter(QStringLiteral("isDisabled"),
                                         disabled ? QStringLiteral("true") : QStringLiteral("false")));
        if (disabled)
            continue;
        _getRemotePackage(entry, ContentType::Engine, files);
        _getRemotePackage(entry, ContentType::Database, files);
    }
    return files;
}

void UpdatePool::_getRemotePackage(const DescriptorInfo& entry, ContentType type, RemoteFileList& files)
{
    UpdatePoolPrivate* store = nullptr;
    QString version;
    if (type == ContentType::Engine) {
        store = engineStore.get();
        version = entry.enginePackageVersion;
        if (version.isEmpty())
            return;
    } else if (type == ContentType::Database) {
        store = databaseStore.get();
        version = entry.databasePackageVersion;
        if (!databaseOnly && entry.enginePackageVersion.isEmpty())
            return;
    } else {
        return;
    }
    if (store->isPinned(entry.engineId) || !store->isUpdatable(entry.engineId, version))
        return;
    TESK_LOG(Log::DEBUG, 4397, updateLogCategory(), QStringLiteral("Package updatable"),
             Log::createLogParameter(QStringLiteral("engineId"), entry.engineId),
             Log::createLogParameter(QStringLiteral("packageType"), int(type)));
    RemoteFile file = getRemoteFile(entry, type);
    if (file.targetPath.isEmpty())
        return;
    if (type == ContentType::Database)
        file.standardQuery = updateUrlWithQualityStatParameters(entry.engineId, file.url);
    TESK_LOG(Log::DEBUG, 4398, updateLogCategory(), QStringLiteral("Package will be downloaded"),
             Log::createLogParameter(QStringLiteral("engineId"), entry.engineId),
             Log::createLogParameter(QStringLiteral("packageType"), int(type)),
             Log::createLogParameter(QStringLiteral("targetPath"), file.targetPath));
    files.append(file);
}

RemoteFile UpdatePool::getRemoteFile(const DescriptorInfo& entry, ContentType type)
{
    TESK_LOG(Log::DEBUG, 910, updateLogCategory(), QStringLiteral("Generating RemoteFile"));
    const bool engine = type == ContentType::Engine;
    UpdatePoolPrivate* const store = engine ? engineStore.get() : databaseStore.get();
    const QDir& directory = engine ? enginesDir : databasesDir;
    const QString& version = engine ? entry.enginePackageVersion : entry.databasePackageVersion;
    const QString& url = engine ? entry.engineUrl : entry.databaseUrl;
    const QString& hash = engine ? entry.engineDescriptorHash : entry.databaseDescriptorHash;
    TESK_LOG(Log::DEBUG, 911, updateLogCategory(), QStringLiteral("RemoteFile details"),
             Log::createLogParameter(QStringLiteral("url"), url),
             Log::createLogParameter(QStringLiteral("dir"), directory.absolutePath()),
             Log::createLogParameter(QStringLiteral("version"), version),
             Log::createLogParameter(QStringLiteral("hash"), hash));
    // An id that can name no folder must not retire packages for a package
    // that cannot be made.
    if (!isFolderSafeEngineId(entry.engineId))
        return {};
    const QString queryForm = engineIdForQuery(entry.engineId);
    for (const Package& stored : store->getPackages()) {
        if (engineIdForQuery(stored.engineId) != queryForm)
            continue;
        TESK_LOG(Log::DEBUG, 912, updateLogCategory(), QStringLiteral("Found previous package with same engine id"));
        bool matched = false;
        bool equal = false;
        if (!_isCurrentPackageOlderThanNewPackage(stored.engineId, entry.engineId, matched, equal)) {
            if (!matched)
                continue;
            if (!equal) {
                TESK_LOG(Log::DEBUG, 2122, updateLogCategory(), QStringLiteral("Old package has newer ID"),
                         Log::createLogParameter(QStringLiteral("current"), entry.engineId),
                         Log::createLogParameter(QStringLiteral("db"), stored.engineId));
                return {};
            }
        }
        if (stored.state == PackageState::staging || stored.state == PackageState::production)
            continue;
        if (stored.state == PackageState::downloading || stored.state == PackageState::download_failed) {
            TESK_LOG(Log::DEBUG, 913, updateLogCategory(),
                     QStringLiteral("Removing previous package with same engine id"));
            store->removePackage(stored.folder);
        } else {
            TESK_LOG(Log::DEBUG, 914, updateLogCategory(), QStringLiteral("Updating old package's state to Removed"));
            store->updatePackageState(stored.folder, PackageState::removed);
            PackageDescriptor::freeFromCache(directory.absoluteFilePath(stored.descriptorPath));
        }
        TESK_LOG(Log::DEBUG, 915, updateLogCategory(), QStringLiteral("Safe removing old package folder"),
                 Log::createLogParameter(QStringLiteral("dir"), directory.absolutePath()),
                 Log::createLogParameter(QStringLiteral("folder"), stored.folder));
        safeRemove(directory, stored.folder);
    }
    TESK_LOG(Log::DEBUG, 916, updateLogCategory(), QStringLiteral("Creating new package folder"));
    const QString folder = store->createPackage(QDir(directory.absolutePath()), entry.engineId, version, false);
    if (folder.isEmpty())
        return {};
    TESK_LOG(Log::DEBUG, 917, updateLogCategory(), QStringLiteral("RemoteFile created"),
             Log::createLogParameter(QStringLiteral("url"), url), Log::createLogParameter(QStringLiteral("path"), folder),
             Log::createLogParameter(QStringLiteral("hash"), hash));
    RemoteFile file;
    file.url = QUrl(url, QUrl::TolerantMode);
    file.targetPath = QDir(folder).absoluteFilePath(PACKAGE_DESCRIPTOR_NAME);
    file.hash = hash;
    return file;
}

bool UpdatePool::_isCurrentPackageOlderThanNewPackage(const QString& current, const QString& newId, bool& matched,
                                                      bool& equal)
{
    static const QRegularExpression interfaceNumber(QStringLiteral("_(\\d+)_"));
    const QRegularExpressionMatch currentMatch = interfaceNumber.match(current);
    const QRegularExpressionMatch newMatch = interfaceNumber.match(newId);
    if (!currentMatch.hasMatch() || !newMatch.hasMatch()) {
        TESK_LOG(Log::DEBUG, 4399, updateLogCategory(), QStringLiteral("Engine id does not match regex"),
                 Log::createLogParameter(QStringLiteral("current"), current),
                 Log::createLogParameter(QStringLiteral("new"), newId));
        matched = false;
        return false;
    }
    matched = true;
    equal = false;
    // A number that does not fit counts as 0.
    const int currentNumber = currentMatch.captured(1).toInt();
    const int newNumber = newMatch.captured(1).toInt();
    if (currentNumber < newNumber)
        return true;
    if (currentNumber == newNumber) {
        equal = true;
        return false;
    }
    TESK_LOG(Log::DEBUG, 4400, updateLogCategory(), QStringLiteral("Old package has newer engine ID, not adding to list"),
             Log::createLogParameter(QStringLiteral("current"), current),
             Log::createLogParameter(QStringLiteral("new"), newId));
    return false;
}

bool UpdatePool::isUpdatable(const PackageDescriptor& descriptor, bool* decided)
{
    bool pinnedDecided = false;
    bool updatableDecided = false;
    const bool pinned = isPinned(descriptor.engine.id, descriptor.contentType, &pinnedDecided);
    const bool updatable = isPackageUpdatable(descriptor.engine.id, descriptor.packageVersion, descriptor.contentType,
                                              &updatableDecided);
    // A known pin decides on its own; otherwise both answers are needed.
    if (decided)
        *decided = pinnedDecided && (pinned || updatableDecided);
    return !pinned && updatable;
}

bool UpdatePool::isPackageUpdatable(const QString& engineId, const QString& version, ContentType type, bool* decided)
{
    // Stays false when a stopping pool never asks the store.
    bool answered = false;
    const bool updatable =
        onPoolThread(false, [&] { return isPackageUpdatable_slot(engineId, version, type, &answered); });
    if (decided)
        *decided = answered;
    return updatable;
}

bool UpdatePool::isPackageUpdatable_slot(const QString& engineId, const QString& version, ContentType type, bool* ok)
{
    return askStores(
        type, [&](UpdatePoolPrivate& store, bool* storeOk) { return store.isUpdatable(engineId, version, storeOk); },
        ok);
}

bool UpdatePool::isBrandNewDbPackage(const QString& engineId)
{
    return onPoolThread(false, [&] { return databaseStore->isBrandNewPackage(engineId); });
}

void UpdatePool::updateEngineDependencyInfo(const QString& engineId, const QString& version, const QString& info)
{
    onPoolThread([&] { engineStore->updateEngineDependencyInfoById(engineId, version, info); });
}

bool UpdatePool::updateUrlWithQualityStatParameters(const QString& /*engineId*/, QUrl& /*url*/)
{
    return false;
}

} // namespace tesk::update
