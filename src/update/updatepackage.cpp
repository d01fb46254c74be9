#include "update/updatepackage.h"

#include "update/logcategory.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

namespace tesk::update {

namespace {

QString sha256Of(QIODevice* device, const QString& name)
{
    return hashDevice(device, name, QCryptographicHash::Sha256);
}

template<typename T> Log::LogParameter parameter(const char* name, const T& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

// A file or entry that cannot be read while it is hashed fails the check.
template<typename Check> PackageState failingUnreadable(const Check& check)
{
    try {
        return check();
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 628, updateLogCategory(), QStringLiteral("Hash could not be calculated"),
                 parameter("message", e.message()));
        return PackageState::download_failed;
    }
}

} // namespace

UpdatePackage::UpdatePackage(const QDir& rootDir, const QString& descriptorName, bool skipSignatureCheck)
    : rootDir(rootDir)
{
    try {
        auto read = std::make_unique<PackageDescriptor>(rootDir.filePath(descriptorName), skipSignatureCheck);
        read->parse();
        descriptor = std::move(read);
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 474, updateLogCategory(), QStringLiteral("Invalid package descriptor"),
                 parameter("path", rootDir.absolutePath()), parameter("message", e.message()));
    }
}

UpdatePackage::~UpdatePackage() = default;

const PackageDescriptor* UpdatePackage::getDescriptor() const
{
    return descriptor.get();
}

QDir UpdatePackage::getRootDir() const
{
    return rootDir;
}

PackageState UpdatePackage::validateArchive(UpdateSource source, const QString& prefix) const
{
    return failingUnreadable([&] { return checkArchive(source, prefix); });
}

PackageState UpdatePackage::checkArchive(UpdateSource source, const QString& prefix) const
{
    if (!descriptor)
        return PackageState::download_failed;

    const QString packageDirectory = rootDir.absolutePath();
    QFile archiveFile(rootDir.absoluteFilePath(prefix + descriptor->archive.name));
    if (!archiveFile.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::WARNING, 319, updateLogCategory(),
                 QStringLiteral("Downloading package archive failed (cannot open)"),
                 parameter("archiveFile", archiveFile.fileName()));
        return PackageState::download_failed;
    }
    if (source == Download) {
        if (archiveFile.size() != descriptor->archive.size) {
            TESK_LOG(Log::WARNING, 303, updateLogCategory(),
                     QStringLiteral("Downloading package archive failed (size mismatch)"),
                     parameter("packageDirectory", packageDirectory),
                     parameter("expectedSize", descriptor->archive.size),
                     parameter("downloadedSize", archiveFile.size()));
            return PackageState::download_failed;
        }
        archiveFile.close();
        const QString actualHash = sha256Of(&archiveFile, archiveFile.fileName());
        if (actualHash != descriptor->archive.hash) {
            TESK_LOG(Log::WARNING, 304, updateLogCategory(), QStringLiteral("Package archive hash mismatch"),
                     parameter("packageDirectory", packageDirectory),
                     parameter("expectedHash", descriptor->archive.hash), parameter("actualHash", actualHash));
            return PackageState::content_invalid;
        }
    }
    archiveFile.close();

    QuaZip zip(&archiveFile);
    if (!zip.open(QuaZip::mdUnzip)) {
        TESK_LOG(Log::ERROR, 1043, updateLogCategory(), QStringLiteral("Error opening update archive"),
                 parameter("packageArchive.fileName()", archiveFile.fileName()));
        return PackageState::content_invalid;
    }

    qsizetype entries = 0;
    for (const QString& name : zip.getFileNameList()) {
        if (!name.endsWith(u'/') && !name.endsWith(u'\\'))
            ++entries;
    }
    if (entries != descriptor->files.size()) {
        TESK_LOG(Log::WARNING, 305, updateLogCategory(), QStringLiteral("Package archive file count mismatch"),
                 parameter("packageDirectory", packageDirectory), parameter("expectedCount", descriptor->files.size()),
                 parameter("actualCount", entries));
        return PackageState::content_invalid;
    }

    const bool byHash = descriptor->updateMethod == UpdateMethod::File;
    for (const FileInfo& file : descriptor->files) {
        const QString entryName = byHash ? file.hash : file.name;
        if (!zip.setCurrentFile(entryName, QuaZip::csDefault)) {
            TESK_LOG(Log::WARNING, 306, updateLogCategory(), QStringLiteral("Package file does not exist in archive"),
                     parameter("packageDirectory", packageDirectory), parameter("fileName", file.name));
            return PackageState::content_invalid;
        }
        if (file.hash == linkHash)
            continue;
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            throw Exception(QStringLiteral("Could not read the entry \"%1\" of archive \"%2\"")
                                .arg(entryName, archiveFile.fileName()),
                            0);
        const qint64 uncompressedSize = qint64(info.uncompressedSize);
        if (uncompressedSize != file.size) {
            TESK_LOG(Log::WARNING, 307, updateLogCategory(),
                     QStringLiteral("Package archive uncompressed file size mismatch"),
                     parameter("packageDirectory", packageDirectory), parameter("fileName", file.name),
                     parameter("expectedSize", file.size), parameter("uncompressedSize", uncompressedSize));
            return PackageState::content_invalid;
        }
        QuaZipFile entry(&zip);
        const QString actualHash = sha256Of(&entry, entryName);
        if (actualHash != file.hash) {
            TESK_LOG(Log::WARNING, 308, updateLogCategory(),
                     QStringLiteral("Package archive uncompressed file hash mismatch"),
                     parameter("packageDirectory", packageDirectory), parameter("fileName", file.name),
                     parameter("expectedHash", file.hash), parameter("actualHash", actualHash));
            return PackageState::content_invalid;
        }
    }
    zip.close();
    return PackageState::downloaded;
}

PackageState UpdatePackage::validateContent(const std::function<QString(const FileInfo&)>& nameOf,
                                            const bool& checkExists, const bool& checkSize, const bool& checkHash) const
{
    return failingUnreadable([&] { return checkContent(nameOf, checkExists, checkSize, checkHash); });
}

PackageState UpdatePackage::checkContent(const std::function<QString(const FileInfo&)>& nameOf, bool checkExists,
                                         bool checkSize, bool checkHash) const
{
    if (!descriptor)
        return PackageState::download_failed;

    for (const FileInfo& file : descriptor->files) {
        const QString name = nameOf(file);
        if (checkExists && !rootDir.exists(name)) {
            TESK_LOG(Log::WARNING, 495, updateLogCategory(), QStringLiteral("File not found during validation"),
                     parameter("fileName", name));
            return PackageState::download_failed;
        }
        if (file.hash == linkHash)
            continue;
        const QString path = rootDir.absoluteFilePath(name);
        if (checkSize) {
            const qint64 found = QFileInfo(path).size();
            if (found != file.size) {
                TESK_LOG(Log::WARNING, 496, updateLogCategory(), QStringLiteral("File size mismatch during validation"),
                         parameter("fileName", name), parameter("found", found), parameter("expected", file.size));
                return PackageState::download_failed;
            }
        }
        if (checkHash) {
            QFile content(path);
            const QString actualHash = sha256Of(&content, path);
            if (actualHash != file.hash) {
                TESK_LOG(Log::WARNING, 320, updateLogCategory(),
                         QStringLiteral("Package archive uncompressed file hash mismatch"), parameter("fileName", name),
                         parameter("expectedHash", file.hash), parameter("actualHash", actualHash));
                return PackageState::download_failed;
            }
        }
    }
    return PackageState::downloaded;
}

} // namespace tesk::update
