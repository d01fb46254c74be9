#include "update/packageextracter.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/systeminfo.h"
#include "update/logcategory.h"
#include "update/ziparchive.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tesk::update {

namespace {

// A name that stays inside the folder it is joined to: relative, without
// ".." components.
bool staysInside(const QString& name)
{
    if (name.isEmpty() || QDir::isAbsolutePath(name))
        return false;
    const QList<QString> parts = name.split(u'/');
    return !parts.contains(QStringLiteral(".."));
}

} // namespace

PackageExtracter::PackageExtracter(std::unique_ptr<QFile> zipFile, PackageState* state)
    : zipFile(std::move(zipFile))
    , state(state)
{
}

PackageExtracter::~PackageExtracter()
{
    wait();
}

bool PackageExtracter::hasSucceeded() const
{
    return succeeded;
}

QString PackageExtracter::getTargetDir() const
{
    return targetDir;
}

PackageState* PackageExtracter::getState() const
{
    return state;
}

bool PackageExtracter::isStateOwned() const
{
    return stateOwned;
}

std::unique_ptr<PackageState> PackageExtracter::takeOwnedState()
{
    return std::move(ownedState);
}

bool PackageExtracter::canExtract(quint64 size, const QString& folder) const
{
    return SystemInfo::isThereEnoughDiskSpace(size, folder);
}

void PackageExtracter::run()
{
    targetDir = QFileInfo(zipFile->fileName()).absolutePath();
    stateOwned = state == nullptr;
    if (stateOwned) {
        ownedState = std::make_unique<PackageState>(PackageState::downloading);
        state = ownedState.get();
    }
    *state = PackageState::temporarily_failed;
    try {
        extract();
        succeeded = true;
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 613, updateLogCategory(), QStringLiteral("Error during extracting package"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
        succeeded = false;
    }
    zipFile.reset();
}

void PackageExtracter::extract()
{
    ZipExtraction extraction;
    extraction.category = updateLogCategory();
    extraction.archiveParameter = QStringLiteral("zipFile->fileName()");
    extraction.archiveName = zipFile->fileName();
    // Opened, attributes, extracted, closed, removed, not removed.
    extraction.ids = {607, 608, 609, 610, 612, 611};
    extraction.staysInside = staysInside;
    extraction.hasSpace = [this](quint64 size) { return canExtract(size, targetDir); };
    extraction.permissions = ZipFilePermissions::OwnerAndEntry;
    extractZipArchive(*zipFile, targetDir, extraction);
}

} // namespace tesk::update
