#pragma once

#include "update/packagedescriptor.h"
#include "update/updatecommon.h"

#include <QtCore/QDir>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tesk::update {

// A package folder while it is checked: its package descriptor, read once
// with its signature verified unless skipped, and the archive or the files
// it describes. Hashes are compared exactly (lower-case hexadecimal), sizes
// as byte counts; a record whose hash is "link" must be present but is not
// checked otherwise. Every failure is logged once ("common.update") and
// ends the check. Nothing here changes the folder. One thread at a time.
class UpdatePackage
{
public:
    // Where the archive given to validateArchive comes from.
    enum UpdateSource {
        // Exactly the archive the descriptor describes: its whole size and
        // hash are checked first.
        Download = 0,
        // Checked by its entries only.
        Upload = 1,
    };

    // Reads the descriptor of the name in the folder (an absolute name is
    // taken as it is). A descriptor that cannot be read or parsed is
    // logged (WARNING 474) and leaves getDescriptor() null; nothing throws.
    UpdatePackage(const QDir& rootDir, const QString& descriptorName, bool skipSignatureCheck);
    ~UpdatePackage();
    UpdatePackage(const UpdatePackage&) = delete;
    UpdatePackage& operator=(const UpdatePackage&) = delete;

    // Owned by the package; null when the descriptor could not be read.
    const PackageDescriptor* getDescriptor() const;
    QDir getRootDir() const;

    // Checks the ZIP archive named by the prefix and the descriptor's
    // archive name in the folder: for Download its whole size (else
    // download_failed) and hash (else content_invalid); then that it holds
    // exactly one file entry per record (directory entries not counted)
    // and each record's entry with its uncompressed size and hash; entries
    // are named by the record's name in archive-method packages and by its
    // hash in file-method ones. downloaded when sound, content_invalid
    // when not, download_failed without a descriptor, when the archive
    // cannot be opened, or when reading it fails while it is hashed.
    PackageState validateArchive(UpdateSource source, const QString& prefix) const;
    // Checks that every record's file (the name nameOf gives it) is in the
    // folder with its size and hash, as far as the flags ask. downloaded
    // when sound, download_failed otherwise and without a descriptor.
    PackageState validateContent(const std::function<QString(const FileInfo&)>& nameOf, const bool& checkExists,
                                 const bool& checkSize, const bool& checkHash) const;

private:
    PackageState checkArchive(UpdateSource source, const QString& prefix) const;
    PackageState checkContent(const std::function<QString(const FileInfo&)>& nameOf, bool checkExists, bool checkSize,
                              bool checkHash) const;

    QDir rootDir;
    std::unique_ptr<PackageDescriptor> descriptor;
};

} // namespace tesk::update
