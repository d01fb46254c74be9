#include "update/packageextracter.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/systeminfo.h"
#include "update/logcategory.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

namespace tesk::update {

namespace {

constexpr qint64 chunkSize = 1048576;

constexpr QFile::Permissions ownerPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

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
    const QString archiveName = zipFile->fileName();
    QuaZip zip(zipFile.get());
    if (!zip.open(QuaZip::mdUnzip))
        throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName), 0);
    TESK_LOG(Log::DEBUG, 607, updateLogCategory(), QStringLiteral("Archive file open"),
             Log::createLogParameter(QStringLiteral("zipFile->fileName()"), archiveName));

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString entryName = zip.getCurrentFileName();
        QuaZipFile entry(&zip);
        const bool opened = entry.open(QIODevice::ReadOnly);
        QuaZipFileInfo64 currentFileInfo;
        if (!zip.getCurrentFileInfo(&currentFileInfo)) {
            throw Exception(QStringLiteral("Can't query attributes of file in archive; filename='%1', archive_name='%2'")
                                .arg(entryName, archiveName),
                            0);
        }
        TESK_LOG(Log::DUMP, 608, updateLogCategory(), QStringLiteral("File attribs of "),
                 Log::createLogParameter(QStringLiteral("currentFileInfo.name"), currentFileInfo.name),
                 Log::createLogParameter(QStringLiteral("currentFileInfo.getPermissions()"),
                                         currentFileInfo.getPermissions()));
        if (!canExtract(currentFileInfo.uncompressedSize, targetDir))
            throw Exception(QStringLiteral("Not enough free disk space to apply update package"), 0);

        QFile dstFile(targetDir + u'/' + entryName);
        if (!staysInside(entryName)
            || !dstFile.open(QIODevice::WriteOnly | QIODevice::Truncate, QFile::ReadOwner | QFile::WriteOwner)) {
            throw Exception(
                QStringLiteral("File could not be opened for writing; filename='%1'").arg(dstFile.fileName()), 0);
        }
        const QString failure = QStringLiteral("Error during extraction of file; archive_filename='%1', "
                                               "target_filename='%2'")
                                    .arg(entryName, dstFile.fileName());
        if (!opened)
            throw Exception(failure, 0);
        // The free-space check counted the size the entry declares: more is
        // never written.
        quint64 written = 0;
        while (!entry.atEnd()) {
            const QByteArray chunk = entry.read(chunkSize);
            if (chunk.isEmpty() && entry.getZipError() != UNZ_OK)
                throw Exception(failure, 0);
            written += quint64(chunk.size());
            if (written > currentFileInfo.uncompressedSize || dstFile.write(chunk) != chunk.size())
                throw Exception(failure, 0);
            if (chunk.isEmpty())
                break;
        }
        dstFile.close();
        // A damaged entry shows in its checksum when it is closed.
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            throw Exception(failure, 0);
        const QFile::Permissions permissions = currentFileInfo.getPermissions() & ownerPermissions;
        if (permissions)
            dstFile.setPermissions(permissions);
        TESK_LOG(Log::DUMP, 609, updateLogCategory(), QStringLiteral("File has been extracted"),
                 Log::createLogParameter(QStringLiteral("dstFile.fileName()"), dstFile.fileName()));
    }
    zip.close();
    TESK_LOG(Log::DEBUG, 610, updateLogCategory(), QStringLiteral("Archive currentFileInZip closed"),
             Log::createLogParameter(QStringLiteral("zipFile->fileName()"), archiveName));
    zipFile->close();
    if (QFile::remove(archiveName)) {
        TESK_LOG(Log::DEBUG, 612, updateLogCategory(), QStringLiteral("File was removed"),
                 Log::createLogParameter(QStringLiteral("zipFile->fileName()"), archiveName));
    } else {
        TESK_LOG(Log::WARNING, 611, updateLogCategory(), QStringLiteral("File could not be removed"),
                 Log::createLogParameter(QStringLiteral("zipFile->fileName()"), archiveName));
    }
}

} // namespace tesk::update
