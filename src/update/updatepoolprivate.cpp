#include "update/updatepoolprivate.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/engineid.h"
#include "common/foundation/util/fileutils.h"
#include "update/logcategory.h"
#include "update/packagedescriptor.h"
#include "update/packagefolder.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <memory>

namespace tesk::update {

namespace {

// The states of a package that is, or was, installable: what the latest
// folder and brand-new tests look at.
const QVariantList LiveStates = {int(PackageState::downloaded), int(PackageState::staging),
                                 int(PackageState::production), int(PackageState::temporarily_failed),
                                 int(PackageState::permanently_failed), int(PackageState::disabled)};
// The live states but disabled: what disabling an engine changes.
const QVariantList EnabledStates = {int(PackageState::downloaded), int(PackageState::staging),
                                    int(PackageState::production), int(PackageState::temporarily_failed),
                                    int(PackageState::permanently_failed)};
const QVariantList ManualUpdateStates = {int(PackageState::staging), int(PackageState::downloaded),
                                         int(PackageState::downloading), int(PackageState::download_failed)};

QVariant stateArgument(PackageState state)
{
    return QVariant::fromValue(quint8(state));
}

// The first column of the first row; null without one.
QVariant firstColumn(const QVariantList& rows)
{
    return rows.value(0).toList().value(0);
}

QVariant flagArgument(bool flag)
{
    return QVariant::fromValue(quint8(flag ? 1 : 0));
}


} // namespace

bool isFolderSafeEngineId(const QString& engineId)
{
    PackageInfo info;
    info.id = engineId;
    try {
        info.parseId();
    } catch (const Exception&) {
        return false;
    }
    for (const QChar c : engineId) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                             || c == u'-' || c == u'.' || c == u'_';
        if (!allowed)
            return false;
    }
    const QString name = engineId.split(u'_', Qt::SkipEmptyParts).value(0);
    return !name.startsWith(u'.');
}

UpdatePoolPrivate::UpdatePoolPrivate(const QString& basePath, PackageTypeEnum type)
    : sql::DbPrivate(pgdb_version::UPDATEPOOL_SCHEMA,
                     pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::UPDATEPOOL_SCHEMA))
    , basePath(basePath)
    , packageType(type)
{
}

UpdatePoolPrivate::~UpdatePoolPrivate() = default;

void UpdatePoolPrivate::init(Extension::ExtensionManager* manager)
{
    sql::DbPrivate::init(manager);
    _removeDownloadingPackages();
    _resetStagingPackages();
    _removeDisappearedFolders();
}

void UpdatePoolPrivate::_removeDownloadingPackages()
{
    for (const QString& folder : getFolders(PackageState::downloading)) {
        TESK_LOG(Log::DEBUG, 1797, updateLogCategory(), QStringLiteral("Removing downloading package"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
        // Only a plain name inside the store's folder is deleted; the record
        // goes in any case.
        const QString path = packageFolderPath(folder);
        if (!path.isEmpty() && !deletePackageFolder(path)) {
            TESK_LOG(Log::WARNING, 1798, updateLogCategory(), QStringLiteral("Removing download folder failed"),
                     Log::createLogParameter(QStringLiteral("folder"), folder));
        }
        removePackage(folder);
    }
}

void UpdatePoolPrivate::_resetStagingPackages()
{
    for (const QString& folder : getFolders(PackageState::staging))
        updatePackageState(folder, PackageState::downloaded);
}

void UpdatePoolPrivate::_removeDisappearedFolders()
{
    for (const QString& folder : _getAvailableFolders()) {
        TESK_LOG(Log::DEBUG, 1799, updateLogCategory(), QStringLiteral("Package folder is being checked for existence"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
        // A text that is no plain name names no folder of the store: its
        // record is treated as one whose folder is gone.
        const QString path = packageFolderPath(folder);
        if (!path.isEmpty() && QFileInfo(path).exists())
            continue;
        TESK_LOG(Log::INFO, 1800, updateLogCategory(), QStringLiteral("Package state is set to REMOVED"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
        removePackage(folder);
    }
}

QVariantList UpdatePoolPrivate::storeArguments(QVariantList more) const
{
    more.prepend(QVariant::fromValue(quint8(packageType)));
    more.prepend(QVariant::fromValue(qint16(getInstanceId())));
    return more;
}

bool UpdatePoolPrivate::run(const QString& command, QVariantList arguments, QVariantList& rows, QString& error) const
{
    QVariant result;
    if (!invoke(command, QVariant(std::move(arguments)), result, error))
        return false;
    rows = result.toList();
    return true;
}

void UpdatePoolPrivate::setUpdated()
{
    updateState.exchange(1);
}

bool UpdatePoolPrivate::getUpdateState()
{
    return updateState.load() != 0;
}

int UpdatePoolPrivate::resetUpdateState()
{
    return updateState.exchange(0);
}

QString UpdatePoolPrivate::createPackage(const QDir& parent, const QString& engineId, const QString& version,
                                         bool generated)
{
    if (!isFolderSafeEngineId(engineId)) {
        TESK_LOG(Log::WARNING, 862, updateLogCategory(), QStringLiteral("Can't create folder for new package"),
                 Log::createLogParameter(QStringLiteral("basePath"), engineId));
        return {};
    }
    std::unique_ptr<TempDir> folder;
    QString folderName;
    for (;;) {
        // Destroying the previous attempt removes its folder.
        folder.reset();
        const QString suffix = presetSuffixes.isEmpty() ? QStringLiteral("XXXXXX") : presetSuffixes.takeFirst();
        folder = std::make_unique<TempDir>(parent.absoluteFilePath(engineId + QLatin1Char('_') + suffix));
        TESK_LOG(Log::DEBUG, 930, updateLogCategory(), QStringLiteral("Generated folder name for new package"),
                 Log::createLogParameter(QStringLiteral("folder"), folder->path()));
        if (folder->path().isEmpty()) {
            TESK_LOG(Log::WARNING, 862, updateLogCategory(), QStringLiteral("Can't create folder for new package"),
                     Log::createLogParameter(QStringLiteral("basePath"), parent.path()));
            return {};
        }
        folderName = QFileInfo(folder->path()).fileName();
        QVariantList rows;
        QString error;
        if (!run(QStringLiteral("engine.isUniqueEngineFolder"),
                 storeArguments({folderName, stateArgument(PackageState::removed),
                                 stateArgument(PackageState::download_failed)}),
                 rows, error)) {
            TESK_LOG(Log::WARNING, 255, updateLogCategory(), QStringLiteral("Checking folder uniqueness failed"),
                     Log::createLogParameter(QStringLiteral("error"), error));
            return {};
        }
        if (rows.isEmpty())
            break;
    }

    QVariantList rows;
    QString error;
    const QVariantList arguments = {QVariant::fromValue(qint16(getInstanceId())),
                                    engineIdToConfigId(engineId),
                                    engineId,
                                    QVariant::fromValue(quint8(packageType)),
                                    version,
                                    folderName,
                                    stateArgument(PackageState::downloading),
                                    QDateTime::currentMSecsSinceEpoch(),
                                    flagArgument(generated)};
    if (!run(QStringLiteral("engine.insertPackage"), arguments, rows, error)) {
        TESK_LOG(Log::WARNING, 256, updateLogCategory(), QStringLiteral("Creating new package in database failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    if (firstColumn(rows).toString().isEmpty())
        _createEmptyEngineConfigurationEntry(engineId);
    setUpdated();
    folder->setAutoRemove(false);
    return folder->path();
}

bool UpdatePoolPrivate::_createEmptyEngineConfigurationEntry(const QString& engineId)
{
    QVariantList rows;
    QString error;
    if (run(QStringLiteral("engine.addBlankConfiguration"),
            {QVariant::fromValue(qint16(getInstanceId())), engineIdToConfigId(engineId)}, rows, error))
        return true;
    TESK_LOG(Log::WARNING, 3045, updateLogCategory(), QStringLiteral("Creating configuration for engine failed"),
             Log::createLogParameter(QStringLiteral("error"), error),
             Log::createLogParameter(QStringLiteral("engineId"), engineId));
    return false;
}

Package UpdatePoolPrivate::_createUpdatePackage(const QList<QVariant>& row)
{
    Package package;
    package.engineId = row.value(0).toString();
    package.version = row.value(1).toString();
    package.name = row.value(2).toString();
    package.type = row.value(3).toString();
    package.folder = row.value(4).toString();
    package.archivePath = package.folder + QLatin1Char('/') + row.value(5).toString();
    package.descriptorPath = package.folder + QLatin1Char('/') + PACKAGE_DESCRIPTOR_NAME;
    package.state = PackageState(row.value(6).toInt());
    package.downloadTime = row.value(7).toULongLong();
    // The stored flag, never the archive name: a downloaded package with
    // an archive must have its descriptor's signature checked.
    package.generated = row.value(8).toBool();
    TESK_LOG(Log::DEBUG, 927, updateLogCategory(), QStringLiteral("Read out package package from database"),
             Log::createLogParameter(QStringLiteral("engineId"), package.engineId),
             Log::createLogParameter(QStringLiteral("name"), package.name),
             Log::createLogParameter(QStringLiteral("type"), package.type),
             Log::createLogParameter(QStringLiteral("version"), package.version),
             Log::createLogParameter(QStringLiteral("state"), int(package.state)),
             Log::createLogParameter(QStringLiteral("dTime"), QString::number(package.downloadTime)),
             Log::createLogParameter(QStringLiteral("arcPath"), package.archivePath),
             Log::createLogParameter(QStringLiteral("descPath"), package.descriptorPath),
             Log::createLogParameter(QStringLiteral("folder"), package.folder),
             Log::createLogParameter(QStringLiteral("generated"),
                                     package.generated ? QStringLiteral("true") : QStringLiteral("false")));
    return package;
}

QList<QString> UpdatePoolPrivate::_getQueryResult(const QList<QVariant>& rows) const
{
    QList<QString> texts;
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        if (!columns.isEmpty())
            texts.append(columns.constFirst().toString());
    }
    return texts;
}

bool UpdatePoolPrivate::updatePackageState(const QString& folder, PackageState state)
{
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.updateState"), storeArguments({stateArgument(state), folder}), rows, error)) {
        TESK_LOG(Log::ERROR, 252, updateLogCategory(), QStringLiteral("Updating package state failed"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("packageFolder"), folder));
        return false;
    }
    setUpdated();
    return true;
}

bool UpdatePoolPrivate::modifyStateById(QString engineId, PackageState state, bool exactId)
{
    const QString folder = getLatestPackageFolderById(engineId, exactId);
    if (folder.isEmpty())
        return false;
    return updatePackageState(folder, state);
}

void UpdatePoolPrivate::updatePackageInfo(const QString& folder, const PackageDescriptor& descriptor)
{
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.updateArchive"),
             storeArguments({descriptor.archive.name, descriptor.engine.name, descriptor.engine.type, folder}), rows,
             error)) {
        TESK_LOG(Log::ERROR, 253, updateLogCategory(), QStringLiteral("Updating package archive failed"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("packageFolder"), folder));
    }
}

QString UpdatePoolPrivate::packageFolderPath(const QString& folder) const
{
    if (basePath.isEmpty() || (folderNamesChecked && !isPlainFileName(folder))) {
        TESK_LOG(Log::WARNING, 5135, updateLogCategory(),
                 QStringLiteral("Could not remove package folder: it is not a folder name inside the store's folder"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
        return {};
    }
    return QDir(basePath).filePath(folder);
}

void UpdatePoolPrivate::removePackage(const QString& folder)
{
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.removePackage"), storeArguments({folder}), rows, error)) {
        TESK_LOG(Log::ERROR, 343, updateLogCategory(), QStringLiteral("Removing package failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    if (rows.isEmpty()) {
        TESK_LOG(Log::INFO, 4343, updateLogCategory(), QStringLiteral("Returned result list is empty"));
        return;
    }
    const QString removed = rows.constFirst().toList().value(0).toString();
    const QString path = packageFolderPath(removed);
    if (!path.isEmpty() && !deletePackageFolder(path)) {
        TESK_LOG(Log::WARNING, 4344, updateLogCategory(), QStringLiteral("Removing download folder failed"),
                 Log::createLogParameter(QStringLiteral("folder"), removed));
    }
    setUpdated();
}

void UpdatePoolPrivate::removeFolderPackage(const QString& folder) const
{
    const QString path = packageFolderPath(folder);
    if (!path.isEmpty() && !deletePackageFolder(path)) {
        TESK_LOG(Log::WARNING, 4838, updateLogCategory(), QStringLiteral("Removing download folder failed"),
                 Log::createLogParameter(QStringLiteral("folder"), folder));
    }
}

void UpdatePoolPrivate::errorPackage(const QString& folder)
{
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.setErrorPackage"),
             storeArguments({folder, stateArgument(PackageState::download_failed)}), rows, error)) {
        TESK_LOG(Log::ERROR, 1100, updateLogCategory(), QStringLiteral("Failing package failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    setUpdated();
}

bool UpdatePoolPrivate::toggleEngineDisableById(const QString& engineId, PackageState state)
{
    return changeEngineStates(QStringLiteral("engine.toggleEngineOff"),
                              storeArguments({EnabledStates, engineIdToConfigId(engineId), stateArgument(state)}),
                              1603, QStringLiteral("Disabling engine failed"), engineId);
}

bool UpdatePoolPrivate::toggleEngineEnableById(const QString& engineId, PackageState state)
{
    return changeEngineStates(
        QStringLiteral("engine.toggleEngineOn"),
        storeArguments({engineIdToConfigId(engineId), stateArgument(state), stateArgument(PackageState::disabled)}),
        4834, QStringLiteral("Enabling engine failed"), engineId);
}

bool UpdatePoolPrivate::changeEngineStates(const QString& command, QVariantList arguments, quint64 failureId,
                                           const QString& failure, const QString& engineId)
{
    QVariantList rows;
    QString error;
    if (!run(command, std::move(arguments), rows, error)) {
        TESK_LOG(Log::ERROR, failureId, updateLogCategory(), failure,
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("engineId"), engineId));
        return false;
    }
    setUpdated();
    return firstColumn(rows).toLongLong() > 0;
}

bool UpdatePoolPrivate::isPinned(const QString& engineId, bool* ok)
{
    QVariantList rows;
    QString error;
    const bool ran = run(QStringLiteral("engine.isPinned"), storeArguments({engineIdToConfigId(engineId)}), rows, error);
    if (ok)
        *ok = ran;
    if (!ran) {
        TESK_LOG(Log::ERROR, 3414, updateLogCategory(), QStringLiteral("Checking package pinned state has failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return firstColumn(rows).toBool();
}

bool UpdatePoolPrivate::setEnginePinnedState(const QString& engineId, bool pinned)
{
    QVariantList rows;
    QString error;
    // The store type comes after the configuration id here.
    if (!run(QStringLiteral("engine.pinEngine"),
             {QVariant::fromValue(qint16(getInstanceId())), engineIdToConfigId(engineId),
              QVariant::fromValue(quint8(packageType)), flagArgument(pinned)},
             rows, error)) {
        TESK_LOG(Log::ERROR, 3415, updateLogCategory(), QStringLiteral("Set engine pinned state has failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return !firstColumn(rows).toString().isEmpty();
}

QString UpdatePoolPrivate::getLatestPackageFolderById(const QString& engineId, bool exactId)
{
    QVariantList rows;
    QString error;
    const QString pattern = exactId ? engineIdExactPattern(engineId) : engineIdForQuery(engineId);
    if (!run(QStringLiteral("engine.selectLatestFolderById"), storeArguments({pattern, LiveStates}), rows, error)) {
        TESK_LOG(Log::ERROR, 642, updateLogCategory(), QStringLiteral("Check package status failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    return firstColumn(rows).toString();
}

bool UpdatePoolPrivate::isBrandNewPackage(const QString& engineId)
{
    return getLatestPackageFolderById(engineId, false).isEmpty();
}

bool UpdatePoolPrivate::wasPackageDownloaded(const QString& engineId, const QString& version, bool* ok)
{
    QVariantList rows;
    QString error;
    const bool ran = run(QStringLiteral("engine.fetchDownloaded"),
                         storeArguments({engineId, version, stateArgument(PackageState::downloading),
                                         stateArgument(PackageState::content_invalid),
                                         stateArgument(PackageState::download_failed)}),
                         rows, error);
    if (ok)
        *ok = ran;
    if (!ran) {
        TESK_LOG(Log::ERROR, 428, updateLogCategory(), QStringLiteral("Check package was downloaded status failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return !rows.isEmpty();
}

bool UpdatePoolPrivate::isUpdatable(const QString& engineId, const QString& version, bool* ok)
{
    TESK_LOG(Log::DEBUG, 928, updateLogCategory(), QStringLiteral("Checking if package is updatable"),
             Log::createLogParameter(QStringLiteral("engineId"), engineId),
             Log::createLogParameter(QStringLiteral("packageVersion"), version));
    bool downloadedOk = true;
    if (wasPackageDownloaded(engineId, version, &downloadedOk)) {
        if (ok)
            *ok = true;
        return false;
    }
    QVariantList rows;
    QString error;
    const bool ran = run(QStringLiteral("engine.fetchUpdatable"),
                         storeArguments({engineId, version, stateArgument(PackageState::download_failed),
                                         stateArgument(PackageState::staging)}),
                         rows, error);
    if (ok)
        *ok = downloadedOk && ran;
    if (!ran) {
        TESK_LOG(Log::ERROR, 254, updateLogCategory(), QStringLiteral("Check package updatable status failed"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("engineId"), engineId),
                 Log::createLogParameter(QStringLiteral("packageVersion"), version));
        return false;
    }
    return rows.isEmpty();
}

Package UpdatePoolPrivate::getPackage(const QString& engineId, PackageState state, const QString& version)
{
    TESK_LOG(Log::DEBUG, 926, updateLogCategory(), QStringLiteral("Getting package"),
             Log::createLogParameter(QStringLiteral("engineId"), engineId),
             Log::createLogParameter(QStringLiteral("state"), int(state)));
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.fetchPackageOfEngine"),
             storeArguments({engineIdToConfigId(engineId), stateArgument(state), version}), rows, error)) {
        TESK_LOG(Log::ERROR, 342, updateLogCategory(), QStringLiteral("Getting update package information failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    if (rows.isEmpty())
        return {};
    return _createUpdatePackage(rows.constFirst().toList());
}

bool UpdatePoolPrivate::isDisabled(const QString& engineId)
{
    TESK_LOG(Log::DEBUG, 929, updateLogCategory(), QStringLiteral("Checking if package is disabled"),
             Log::createLogParameter(QStringLiteral("engineId"), engineId));
    return !getPackage(engineId, PackageState::disabled, QString()).engineId.isEmpty();
}

QList<Package> UpdatePoolPrivate::getPackagesWithId(const QString& engineId)
{
    TESK_LOG(Log::DEBUG, 3834, updateLogCategory(), QStringLiteral("Getting packages with engineid"),
             Log::createLogParameter(QStringLiteral("engineId"), engineId));
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.fetchPackageById"), storeArguments({engineIdExactPattern(engineId)}), rows,
             error)) {
        TESK_LOG(Log::ERROR, 3835, updateLogCategory(), QStringLiteral("Getting package information failed"),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("engineId"), engineId));
        return {};
    }
    QList<Package> packages;
    for (const QVariant& row : std::as_const(rows)) {
        Package package = _createUpdatePackage(row.toList());
        if (engineIdNamedBy(engineId, package.engineId))
            packages.append(std::move(package));
    }
    return packages;
}

QList<std::pair<PackageState, QString>> UpdatePoolPrivate::getPackageStateById(const QString& engineId)
{
    QVariantList rows;
    QString error;
    if (!run(QStringLiteral("engine.fetchManualUpdatable"), storeArguments({engineId, ManualUpdateStates}), rows,
             error)) {
        TESK_LOG(Log::ERROR, 641, updateLogCategory(), QStringLiteral("Getting package state information failed"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }
    QList<std::pair<PackageState, QString>> states;
    for (const QVariant& row : std::as_const(rows)) {
        const QVariantList columns = row.toList();
        states.append({PackageState(columns.value(0).toInt()), columns.value(1).toString()});
    }
    return states;
}

void UpdatePoolPrivate::failed(const Failure& failure, const QString& error)
{
    Log::Logger* const logger = Log::Logger::getInstance();
    if (logger->getLogLevelOfId(failure.id, failure.level) < logger->getLevel())
        return;
    QList<Log::LogParameter> parameters = failure.parameters;
    parameters.prepend(Log::createLogParameter(QStringLiteral("error"), error));
    logger->logging(failure.level, failure.id, failure.category, failure.message, std::move(parameters));
}

QList<Package> UpdatePoolPrivate::packageList(const QString& command, QVariantList arguments, const Failure& failure,
                                              bool* ok)
{
    QVariantList rows;
    const bool ran = runLogged(command, std::move(arguments), rows, failure);
    if (ok)
        *ok = ran;
    if (!ran)
        return {};
    QList<Package> packages;
    for (const QVariant& row : std::as_const(rows))
        packages.append(_createUpdatePackage(row.toList()));
    return packages;
}

QList<QString> UpdatePoolPrivate::textList(const QString& command, QVariantList arguments, const Failure& failure)
{
    QVariantList rows;
    if (!runLogged(command, std::move(arguments), rows, failure))
        return {};
    return _getQueryResult(rows);
}

QList<Package> UpdatePoolPrivate::getPackagesByState(const PackageState& state)
{
    return packageList(QStringLiteral("engine.fetchPackagesByState"), storeArguments({stateArgument(state)}),
                       {Log::ERROR, 945, updateLogCategory(),
                        QStringLiteral("Getting update package information based on state failed")});
}

QList<Package> UpdatePoolPrivate::getPackages(bool* ok)
{
    return packageList(QStringLiteral("engine.fetchPackages"),
                       storeArguments({stateArgument(PackageState::production), stateArgument(PackageState::removed)}),
                       {Log::ERROR, 341, updateLogCategory(), QStringLiteral("Getting update package information failed")},
                       ok);
}

QList<Package> UpdatePoolPrivate::getPackagesStatus(bool* ok)
{
    return packageList(QStringLiteral("engine.fetchPackagesStatus"),
                       storeArguments({stateArgument(PackageState::production), stateArgument(PackageState::removed),
                                       stateArgument(PackageState::disabled)}),
                       {Log::ERROR, 4835, updateLogCategory(), QStringLiteral("Getting update package information failed")},
                       ok);
}

QList<Package> UpdatePoolPrivate::getPackagesForCleanup(bool* ok)
{
    return packageList(QStringLiteral("engine.fetchPackagesForCleanUp"),
                       storeArguments({stateArgument(PackageState::production), stateArgument(PackageState::removed)}),
                       {Log::ERROR, 4836, updateLogCategory(), QStringLiteral("Getting update package information failed")},
                       ok);
}

QList<Package> UpdatePoolPrivate::getGlobalAVNames()
{
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.fetchGlobalAVNames"),
                   {QVariant::fromValue(quint8(packageType)), stateArgument(PackageState::removed)}, rows,
                   {Log::ERROR, 4345, updateLogCategory(), QStringLiteral("Getting all AVs name failed")}))
        return {};
    QList<Package> packages;
    for (const QVariant& row : std::as_const(rows)) {
        const QVariantList columns = row.toList();
        Package package;
        package.name = columns.value(0).toString();
        package.engineId = columns.value(1).toString();
        packages.append(std::move(package));
    }
    return packages;
}

QList<QString> UpdatePoolPrivate::getEngineIds(PackageState state)
{
    return textList(QStringLiteral("engine.getEngineIdsByState"), storeArguments({stateArgument(state)}),
                    {Log::ERROR, 4098, updateLogCategory(), QStringLiteral("Failed get engine by state"),
                     {Log::createLogParameter(QStringLiteral("state"), int(state))}});
}

QList<QString> UpdatePoolPrivate::getFolders(PackageState state)
{
    return textList(QStringLiteral("engine.getFolderByState"), storeArguments({stateArgument(state)}),
                    {Log::WARNING, 4096, storeQueryLogCategory(), QStringLiteral("Failed to get package folders by state")});
}

QList<QString> UpdatePoolPrivate::_getAvailableFolders()
{
    return textList(QStringLiteral("engine.isPackageExisted"),
                    storeArguments({stateArgument(PackageState::removed), stateArgument(PackageState::download_failed)}),
                    {Log::ERROR, 4097, updateLogCategory(), QStringLiteral("Updating package state failed")});
}

QList<QString> UpdatePoolPrivate::getOldFoldersFromDownloadTime(const QString& engineId, const quint64& downloadTime)
{
    return textList(QStringLiteral("engine.getOldFolderFromDownloadTime"),
                    {engineIdToConfigId(engineId), QVariant::fromValue(qint16(getInstanceId())),
                     QVariant::fromValue(quint8(packageType)), QVariant::fromValue(downloadTime)},
                    {Log::WARNING, 4837, storeQueryLogCategory(),
                     QStringLiteral("Failed to get old folder from downloaded time")});
}

PackageState UpdatePoolPrivate::getStateByFolder(const QString& folder)
{
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.fetchPackageStateByFolder"), storeArguments({folder}), rows,
                   {Log::ERROR, 1227, updateLogCategory(), QStringLiteral("Check package status failed")}))
        return PackageState(-1);
    bool ok = false;
    const int state = firstColumn(rows).toInt(&ok);
    return ok ? PackageState(state) : PackageState(-1);
}

QVariantList UpdatePoolPrivate::configurationArguments(const QString& engineId, QVariantList more) const
{
    more.prepend(engineIdToConfigId(engineId));
    more.prepend(QVariant::fromValue(qint16(getInstanceId())));
    return more;
}

bool UpdatePoolPrivate::runLogged(const QString& command, QVariantList arguments, QVariantList& rows,
                                  const Failure& failure) const
{
    QString error;
    if (run(command, std::move(arguments), rows, error))
        return true;
    failed(failure, error);
    return false;
}

bool UpdatePoolPrivate::setEngineConfiguration(const QString& engineId, const QString& configuration)
{
    QVariantList rows;
    return runLogged(QStringLiteral("engine.updateConfiguration"), configurationArguments(engineId, {configuration}),
                     rows,
                     {Log::ERROR, 1836, updateLogCategory(), QStringLiteral("Updating engine configuration failed"),
                      {Log::createLogParameter(QStringLiteral("engineId"), engineId),
                       Log::createLogParameter(QStringLiteral("configuration"), configuration)}});
}

QString UpdatePoolPrivate::getEngineConfiguration(const QString& engineId)
{
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.getConfiguration"), configurationArguments(engineId, {}), rows,
                   {Log::ERROR, 4099, updateLogCategory(), QStringLiteral("Failed to get engine configuration"),
                    {Log::createLogParameter(QStringLiteral("engineId"), engineId)}}))
        return QStringLiteral("");
    const QList<QString> texts = _getQueryResult(rows);
    if (texts.isEmpty()) {
        _createEmptyEngineConfigurationEntry(engineId);
        return QStringLiteral("");
    }
    if (texts.constFirst().isNull()) {
        setEngineConfiguration(engineId, QStringLiteral(""));
        return QStringLiteral("");
    }
    return texts.constFirst();
}

bool UpdatePoolPrivate::setEngineSchema(const QString& engineId, const QString& schema)
{
    QVariantList rows;
    return runLogged(QStringLiteral("engine.updateEngineSchema"), configurationArguments(engineId, {schema}), rows,
                     {Log::ERROR, 3044, updateLogCategory(), QStringLiteral("Updating engine schema failed"),
                      {Log::createLogParameter(QStringLiteral("schema"), schema)}});
}

QString UpdatePoolPrivate::getEngineSchema(const QString& engineId)
{
    const QString invalid = QStringLiteral("invalid");
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.getSchema"), configurationArguments(engineId, {}), rows,
                   {Log::ERROR, 4100, updateLogCategory(), QStringLiteral("Get engine schema failed"),
                    {Log::createLogParameter(QStringLiteral("engineId"), engineId)}}))
        return invalid;
    const QList<QString> texts = _getQueryResult(rows);
    if (texts.isEmpty() || texts.constFirst().isNull())
        return invalid;
    return texts.constFirst();
}

void UpdatePoolPrivate::removeEngineConfigurations(const QString& engineId)
{
    TESK_LOG(Log::INFO, 4282, updateLogCategory(), QStringLiteral("Removing from engine_configurations"),
             Log::createLogParameter(QStringLiteral("engine_id"), engineId));
    QVariantList rows;
    runLogged(QStringLiteral("engine.removeConfiguration"), configurationArguments(engineId, {}), rows,
              {Log::ERROR, 4283, updateLogCategory(), QStringLiteral("Error when deleting from engine_configurations")});
}

bool UpdatePoolPrivate::saveResultTemplate(const QString& hash, const QString& templ)
{
    TESK_LOG(Log::DEBUG, 5062, resultPreferenceLogCategory(), QStringLiteral("Start saving result template"),
             Log::createLogParameter(QStringLiteral("hash"), hash),
             Log::createLogParameter(QStringLiteral("template"), templ));
    static const QRegularExpression hexHash(QStringLiteral("[0-9a-fA-F]{64}"));
    if (!hexHash.match(hash).hasMatch()) {
        TESK_LOG(Log::WARNING, 5063, resultPreferenceLogCategory(), QStringLiteral("Invalid template hash"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
    }
    if (templ.isEmpty()) {
        TESK_LOG(Log::WARNING, 5064, resultPreferenceLogCategory(), QStringLiteral("Template is empty"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
    }
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.saveResultTemplate"), {hash, templ}, rows,
                   {Log::ERROR, 5065, resultPreferenceLogCategory(), QStringLiteral("Can not save scanning result preference"),
                    {Log::createLogParameter(QStringLiteral("hash"), hash),
                     Log::createLogParameter(QStringLiteral("templ"), templ)}}))
        return false;
    TESK_LOG(Log::DEBUG, 5066, resultPreferenceLogCategory(), QStringLiteral("Save result template successfully"),
             Log::createLogParameter(QStringLiteral("hash"), hash),
             Log::createLogParameter(QStringLiteral("template"), templ));
    return true;
}

QString UpdatePoolPrivate::getResultTemplate(const QString& hash)
{
    QVariantList values;
    if (!runLogged(QStringLiteral("engine.getResultTemplate"), {hash}, values,
                   {Log::ERROR, 5067, resultPreferenceLogCategory(), QStringLiteral("Can not get scanning result preference")}))
        return {};
    if (values.isEmpty()) {
        TESK_LOG(Log::INFO, 5068, resultPreferenceLogCategory(), QStringLiteral("Got result template but empty!"),
                 Log::createLogParameter(QStringLiteral("hash"), hash));
        return {};
    }
    // The command answers the template as a plain value, not as a row.
    return values.constFirst().toString();
}

QString UpdatePoolPrivate::getEngineDependencyInfoById(const QString& engineId, const QString& version)
{
    QVariantList rows;
    if (!runLogged(QStringLiteral("engine.getEngineDependencyInfoById"),
                   {engineId, version, QVariant::fromValue(qint16(getInstanceId())), QVariant::fromValue(quint8(packageType))},
                   rows,
                   {Log::WARNING, 5119, updateLogCategory(), QStringLiteral("Getting engine's dependency information failed")}))
        return {};
    // No row, or a row without columns, is no information: the empty text.
    const QString info = firstColumn(rows).toString();
    return info.isNull() ? QStringLiteral("") : info;
}

void UpdatePoolPrivate::updateEngineDependencyInfoById(const QString& engineId, const QString& version,
                                                       const QString& info)
{
    QVariantList rows;
    runLogged(QStringLiteral("engine.updateEngineDependencyInfoById"),
              {engineId, version, info, QVariant::fromValue(qint16(getInstanceId())),
               QVariant::fromValue(quint8(packageType))},
              rows,
              {Log::ERROR, 5118, updateLogCategory(), QStringLiteral("Updating engine's dependency information failed"),
               {Log::createLogParameter(QStringLiteral("engineId"), engineId)}});
}

} // namespace tesk::update
