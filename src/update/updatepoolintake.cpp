// The update pool's package intake: downloaded, extracted, uploaded and
// generated packages, and the two worker queues.
#include "update/updatepool.h"

#include "common/extension/auditlog.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/fileutils.h"
#include "update/logcategory.h"
#include "update/packageextracter.h"
#include "update/packagevalidator.h"
#include "update/updatepackage.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

namespace tesk::update {

namespace {

const QString UNKNOWN = QStringLiteral("unknown");

// The states a package reaches only once it was accepted.
bool isAcceptedState(PackageState state)
{
    switch (state) {
    case PackageState::disabled:
    case PackageState::downloaded:
    case PackageState::staging:
    case PackageState::production:
    case PackageState::temporarily_failed:
    case PackageState::permanently_failed:
        return true;
    default:
        return false;
    }
}

// Copies the file without overwriting and makes the copy the owner's alone.
bool copyOwnerOnly(const QString& from, const QString& to)
{
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

void UpdatePool::auditPackage(const PackageDescriptor* descriptor, int level, const QString& message) const
{
    if (!auditLog)
        return;
    auditLog->insertAuditLog(PACKAGE_AUDIT_SYSTEM, descriptor ? packageAuditName(descriptor->engine.name, descriptor->engine.id) : UNKNOWN,
                             descriptor ? contentTypeName(descriptor->contentType) : UNKNOWN, level, message,
                             PACKAGE_AUDIT_USER);
}

void UpdatePool::packageGenerated(const QDir& packageDir)
{
    onPoolThread([&] { packageGenerated_slot(packageDir); });
}

void UpdatePool::packageGenerated_slot(const QDir& packageDir)
{
    if (isInterruptionRequested())
        return;
    const UpdatePackage package(packageDir, PACKAGE_DESCRIPTOR_NAME, true);
    const PackageDescriptor* descriptor = package.getDescriptor();
    if (!descriptor)
        return;
    UpdatePoolPrivate* const store = getPackageHandler(*descriptor);
    if (!store)
        return;
    const QDir contentDir = descriptor->contentType == ContentType::Engine ? enginesDir : databasesDir;
    const QString folder = store->createPackage(contentDir, descriptor->engine.id, descriptor->packageVersion, true);
    if (folder.isEmpty())
        return;
    makeOwnerOnlyPath(folder);
    // A failed copy shows in the package's later checks.
    copyRecursively(packageDir.absolutePath(), folder);
    const QString folderName = QFileInfo(folder).fileName();
    store->updatePackageInfo(folderName, *descriptor);
    auditPackage(descriptor, 0, QStringLiteral("Successfully generated version %1").arg(descriptor->packageVersion));
    PackageState state = PackageState::downloaded;
    if (descriptor->contentType == ContentType::Engine && engineStore->isDisabled(descriptor->engine.id))
        state = PackageState::disabled;
    store->updatePackageState(folderName, state);
    Q_EMIT packageReady_signal(descriptor->engine.id, descriptor->contentType);
}

void UpdatePool::packageDownloaded(const QDir& packageDir)
{
    auto record = std::make_unique<PackageState>(PackageState::downloaded);
    // The record passes to the slot only when it runs.
    onPoolThread([&] { packageDownloaded_slot(packageDir, record.release(), true); });
}

void UpdatePool::packageDownloaded_slot(const QDir& packageDir, PackageState* state, bool isStateOwned)
{
    std::unique_ptr<PackageState> owned(isStateOwned ? state : nullptr);
    if (isInterruptionRequested())
        return;
    if (!validator) {
        startValidation(packageDir, state, std::move(owned));
        return;
    }
    // The record keeps its owner while it waits.
    validateQueue.push_back(ToValidate{packageDir, state, std::move(owned)});
}

void UpdatePool::startValidation(const QDir& packageDir, PackageState* state, std::unique_ptr<PackageState> owned)
{
    validatedPackage = std::make_unique<UpdatePackage>(packageDir, PACKAGE_DESCRIPTOR_NAME, false);
    validatedState = std::move(owned);
    validator = std::make_unique<PackageValidator>(validatedPackage.get(), state, validatedState != nullptr);
    connect(validator.get(), &QThread::finished, this, &UpdatePool::validateFinished_slot);
    validator->start(QThread::InheritPriority);
}

void UpdatePool::validateFinished_slot()
{
    if (!validator)
        return;
    const std::unique_ptr<UpdatePackage> package = std::move(validatedPackage);
    const std::unique_ptr<PackageState> owned = std::move(validatedState);
    PackageState* const state = validator->getState();
    const QDir folder = package->getRootDir();
    const PackageDescriptor* descriptor = package->getDescriptor();
    if (!descriptor || *state == PackageState::download_failed || *state == PackageState::content_invalid) {
        auditPackage(descriptor, 1, QStringLiteral("Error in package download"));
        TESK_LOG(Log::WARNING, 670, updateLogCategory(), QStringLiteral("Package download failed"),
                 Log::createLogParameter(QStringLiteral("packageDir"), folder.absolutePath()));
        if (!descriptor || *state == PackageState::download_failed) {
            *state = PackageState::download_failed;
            removePackage_slot(folder);
        } else if (UpdatePoolPrivate* const store = getPackageHandler(*descriptor)) {
            // Kept for inspection, and so that the version is not fetched again.
            store->updatePackageState(folder.dirName(), *state);
        }
    } else {
        auditPackage(descriptor, 0, QStringLiteral("Successfully downloaded version %1").arg(descriptor->packageVersion));
        if (descriptor->contentType == ContentType::Engine && engineStore->isDisabled(descriptor->engine.id))
            *state = PackageState::disabled;
        TESK_LOG(Log::INFO, 671, updateLogCategory(), QStringLiteral("Package successfully downloaded"),
                 Log::createLogParameter(QStringLiteral("packageDir"), folder.absolutePath()));
        TESK_LOG(Log::INFO, 2321, updateLogCategory(), QStringLiteral("Checksum validation of package content is ok"),
                 Log::createLogParameter(QStringLiteral("packageDir"), folder.path()),
                 Log::createLogParameter(QStringLiteral("descriptor"), descriptor->getPath()),
                 Log::createLogParameter(QStringLiteral("packageName"), descriptor->archive.name),
                 Log::createLogParameter(QStringLiteral("type"), contentTypeName(descriptor->contentType)),
                 Log::createLogParameter(QStringLiteral("filesChecked"), int(descriptor->files.size())));
        if (UpdatePoolPrivate* const store = getPackageHandler(*descriptor))
            store->updatePackageState(folder.dirName(), *state);
        Q_EMIT packageReady_signal(descriptor->engine.id, descriptor->contentType);
    }
    const PackageState result = *state;
    Q_EMIT packageValidated_signal(result);
    // The validator goes before the next one starts.
    validator.reset();
    if (validateQueue.empty())
        return;
    ToValidate next = std::move(validateQueue.front());
    validateQueue.pop_front();
    startValidation(next.packageDir, next.state, std::move(next.owned));
}

void UpdatePool::extractNewPackage(QFile* zipFile, PackageState* state)
{
    std::unique_ptr<QFile> archive(zipFile);
    onPoolThread([&] { extractNewPackage_slot(archive.release(), state); });
}

void UpdatePool::extractNewPackage_slot(QFile* zipFile, PackageState* state)
{
    std::unique_ptr<QFile> archive(zipFile);
    if (isInterruptionRequested())
        return;
    if (extracter) {
        extractQueue.push_back(ToExtract{std::move(archive), state});
        return;
    }
    extracter = std::make_unique<PackageExtracter>(std::move(archive), state);
    connect(extracter.get(), &QThread::finished, this, &UpdatePool::extractFinished_slot);
    extracter->start();
}

void UpdatePool::extractFinished_slot()
{
    if (!extracter)
        return;
    const QDir target(extracter->getTargetDir());
    if (extracter->hasSucceeded()) {
        const bool owned = extracter->isStateOwned();
        PackageState* const state = owned ? extracter->takeOwnedState().release() : extracter->getState();
        // The slot adopts an owned record on its first line.
        packageDownloaded_slot(target, state, owned);
    } else {
        removePackage_slot(target);
    }
    extracter.reset();
    if (extractQueue.empty())
        return;
    ToExtract next = std::move(extractQueue.front());
    extractQueue.pop_front();
    extractNewPackage_slot(next.zipFile.release(), next.state);
}

bool UpdatePool::uploadPackage(const QString& filePath, QString& engineDir, QList<QString>& filesHandled)
{
    return onPoolThread(false, [&] { return uploadPackage_slot(filePath, engineDir, filesHandled); });
}

bool UpdatePool::uploadPackage_slot(const QString& filePath, QString& engineDir, QList<QString>& filesHandled)
{
    if (isInterruptionRequested())
        return false;
    const QFileInfo descriptorFile(filePath);
    const QDir sourceDir = descriptorFile.absoluteDir();
    const UpdatePackage package(sourceDir, descriptorFile.absoluteFilePath(), false);
    if (package.validateArchive(UpdatePackage::Upload, QString()) != PackageState::downloaded)
        return false;
    try {
        const PackageDescriptor* descriptor = package.getDescriptor();
        UpdatePoolPrivate* const store = descriptor ? getPackageHandler(*descriptor) : nullptr;
        if (!store)
            return false;
        const QDir contentDir = descriptor->contentType == ContentType::Engine ? enginesDir : databasesDir;
        const QString archivePath = sourceDir.absoluteFilePath(descriptor->archive.name);
        filesHandled.append(filePath);
        filesHandled.append(archivePath);
        const QString& engineId = descriptor->engine.id;
        if (store->wasPackageDownloaded(engineId, descriptor->packageVersion))
            return false;
        for (const auto& [state, folder] : store->getPackageStateById(engineId)) {
            if (state == PackageState::downloaded) {
                removePackage_slot(QDir(contentDir.absoluteFilePath(folder)));
                break;
            }
            if (state == PackageState::downloading || state == PackageState::staging) {
                TESK_LOG(Log::INFO, 617, updateLogCategory(),
                         QStringLiteral("Package to be updated is in staging or downloading state already."),
                         Log::createLogParameter(QStringLiteral("engine"), engineId));
                return false;
            }
        }
        const QString folder
            = store->createPackage(QDir(contentDir.absolutePath()), engineId, descriptor->packageVersion, false);
        if (folder.isEmpty())
            return false;
        const QDir packageDir(folder);
        engineDir = packageDir.dirName();
        makeOwnerOnlyPath(folder);
        updatePackageInfo_slot(packageDir, *descriptor);
        const QString copiedArchive = packageDir.absoluteFilePath(descriptor->archive.name);
        // Left behind on failure: the start-up reconciliation removes
        // packages still downloading.
        if (!copyOwnerOnly(filePath, packageDir.absoluteFilePath(PACKAGE_DESCRIPTOR_NAME))
            || !copyOwnerOnly(archivePath, copiedArchive))
            return false;
        if (descriptor->updateMethod == UpdateMethod::File) {
            extractNewPackage_slot(std::make_unique<QFile>(copiedArchive).release(), nullptr);
        } else {
            packageDownloaded_slot(packageDir, std::make_unique<PackageState>(PackageState::downloading).release(),
                                   true);
        }
        return true;
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 330, updateLogCategory(), QStringLiteral("Error parsing uploaded package"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        return false;
    }
}

bool UpdatePool::waitForUploadToFinish(const QString& filePath, QList<QString>& filesHandled)
{
    const ContentType type = getPackageType(filePath);
    QString folder;
    if (!uploadPackage(filePath, folder, filesHandled))
        return false;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const PackageState state = getPackageState(type, folder);
        if (isAcceptedState(state)) {
            TESK_LOG(Log::DEBUG, 644, updateLogCategory(), QStringLiteral("Update applied successfully"),
                     Log::createLogParameter(QStringLiteral("fileName"), filePath));
            return true;
        }
        // Gone (a failed extraction or validation), or refused and kept.
        if (state == unknownPackageState || state == PackageState::content_invalid)
            return false;
        if (QThread::currentThread()->isInterruptionRequested())
            return false;
        if (waited.elapsed() > uploadWaitLimitMs) {
            TESK_LOG(Log::INFO, 1228, updateLogCategory(),
                     QStringLiteral("Applying update timed out, don't remove temporary update files"),
                     Log::createLogParameter(QStringLiteral("fileName"), filePath));
            filesHandled.clear();
            return false;
        }
        QThread::msleep(uploadPollMs);
    }
}

void UpdatePool::updatePackageInfo(const QDir& folder, const PackageDescriptor& descriptor)
{
    onPoolThread([&] { updatePackageInfo_slot(folder, descriptor); });
}

void UpdatePool::updatePackageInfo_slot(const QDir& folder, const PackageDescriptor& descriptor)
{
    if (UpdatePoolPrivate* const store = getPackageHandler(descriptor))
        store->updatePackageInfo(folder.dirName(), descriptor);
}

} // namespace tesk::update
