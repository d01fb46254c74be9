#pragma once

#include "update/updatepackage.h"

#include "support/samplefiles.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <memory>

// Package folders written by the tests: a signed "packagedescriptor.yml" and
// the archive or the files it describes.
namespace updatetest {

// One record of the descriptor's "files".
struct Record
{
    QString name;
    QString hash;
    qint64 size;
};

inline Record recordOf(const QString& name, const QByteArray& data)
{
    return {name, sha256Hex(data), data.size()};
}

inline testsupport::ArchiveEntry fileEntry(const QString& name, const QByteArray& data)
{
    testsupport::ArchiveEntry entry;
    entry.name = name;
    entry.data = data;
    return entry;
}

inline testsupport::ArchiveEntry folderEntry(const QString& name)
{
    testsupport::ArchiveEntry entry;
    entry.name = name;
    entry.directory = true;
    return entry;
}

// A package folder of its own: "package.zip" (or the package's files) and
// its signed "packagedescriptor.yml" of engine "av_1_linux".
class PackageFolder
{
public:
    QString path() const { return m_folder.path(); }
    QString archivePath() const { return m_folder.filePath(QStringLiteral("package.zip")); }
    QString descriptorPath() const { return m_folder.filePath(QStringLiteral("packagedescriptor.yml")); }

    QByteArray writeArchive(const QList<testsupport::ArchiveEntry>& entries)
    {
        return testsupport::writtenArchive(archivePath(), entries);
    }

    void writeDescriptor(tesk::update::UpdateMethod method, const QString& archiveHash, qint64 archiveSize,
                         const QList<Record>& records, const testsupport::TestCredential& signer = signers().source,
                         const QByteArray& contentType = "engine")
    {
        QByteArray document
            = "---\narchive:\n  hash: '" + archiveHash.toLatin1() + "'\n  name: package.zip\n  size: "
              + QByteArray::number(archiveSize) + "\n  url: package.zip\ncontent_type: " + contentType
              + "\nupdate_method: " + (method == tesk::update::UpdateMethod::File ? "file" : "archive")
              + "\ndb_api: 1\npackage_version: '1.0'\nengine:\n  name: Test AV\n  id: av_1_linux\n  type: av\n";
        if (!records.isEmpty())
            document += "files:\n";
        for (const Record& r : records) {
            document += "  - name: '" + r.name.toUtf8() + "'\n    hash: '" + r.hash.toLatin1()
                        + "'\n    size: " + QByteArray::number(r.size) + "\n    url: files/" + r.name.toUtf8() + "\n";
        }
        document += "...\n";
        updatetest::writeFile(descriptorPath(), signedDescriptor(document, signer));
    }

    void writeFile(const QString& name, const QByteArray& data) { updatetest::writeFile(m_folder.filePath(name), data); }

    std::unique_ptr<tesk::update::UpdatePackage> package() const
    {
        return std::make_unique<tesk::update::UpdatePackage>(QDir(path()), QStringLiteral("packagedescriptor.yml"),
                                                             false);
    }

private:
    QTemporaryDir m_folder;
};

// What a package of the tests is made of.
struct PackageSpec
{
    QString engineId = QStringLiteral("x_1_linux");
    QString version = QStringLiteral("1.0");
    QByteArray contentType = "engine";
    tesk::update::UpdateMethod method = tesk::update::UpdateMethod::Archive;
    // Breaks the record of the file, or the archive's size or hash, in the
    // descriptor.
    bool wrongFileHash = false;
    bool wrongArchiveSize = false;
    bool wrongArchiveHash = false;
    bool signedDescriptor = true;
    // Signed by someone the tests do not trust.
    bool strangerSigned = false;
    QString descriptorName = QStringLiteral("packagedescriptor.yml");
    // The archive's name in the descriptor; the archive is written under it
    // when it is a plain name.
    QString archiveName = QStringLiteral("package.zip");
    int dbApi = 1;
};

// Writes the archive with one file and its descriptor into the folder.
inline void writePackage(const QString& folder, const PackageSpec& spec)
{
    const QByteArray data = "engine content of " + spec.engineId.toUtf8() + ' ' + spec.version.toUtf8();
    const QString hash = sha256Hex(data);
    const QString entryName = spec.method == tesk::update::UpdateMethod::File ? hash : QStringLiteral("engine.bin");
    const QByteArray archive = testsupport::writtenArchive(QDir(folder).filePath(spec.archiveName.contains(u'/') ? QStringLiteral("package.zip") : spec.archiveName),
                                                           {fileEntry(entryName, data)});
    const QString archiveHash
        = spec.wrongArchiveHash ? sha256Hex("something else") : sha256Hex(archive);
    const QByteArray document
        = "---\narchive:\n  hash: '" + archiveHash.toLatin1() + "'\n  name: '" + spec.archiveName.toUtf8() + "'\n  size: "
          + QByteArray::number(archive.size() + (spec.wrongArchiveSize ? 1 : 0)) + "\n  url: package.zip\ncontent_type: "
          + spec.contentType + "\nupdate_method: " + (spec.method == tesk::update::UpdateMethod::File ? "file" : "archive")
          + "\ndb_api: " + QByteArray::number(spec.dbApi) + "\npackage_version: '" + spec.version.toUtf8() + "'\nengine:\n  name: X\n  id: "
          + spec.engineId.toUtf8() + "\n  type: av\nfiles:\n  - name: engine.bin\n    hash: '"
          + (spec.wrongFileHash ? sha256Hex("other") : hash).toLatin1()
          + "'\n    size: " + QByteArray::number(data.size()) + "\n    url: files/engine.bin\n...\n";
    writeFile(QDir(folder).filePath(spec.descriptorName),
                          !spec.signedDescriptor ? document
                          : spec.strangerSigned  ? signedDescriptor(document, signers().stranger)
                                                 : signedDescriptor(document));
}

// A package of our signature engine "sigav_1_linux" in its folder: the
// "package.zip" of the entries and its signed "packagedescriptor.yml" of the
// content type ("engine" or "database"); extraLines go into the descriptor
// after the engine.
struct SignedPackage
{
    QString folder;
    QString archive;
    QString descriptor;
};

// The same for another engine of our kernel: its id, name and type in the descriptor.
inline SignedPackage writeEnginePackage(const QString& folder, const QByteArray& engineId, const QByteArray& engineName,
                                        const QByteArray& engineType, const char* contentType, const QString& version,
                                        const QList<testsupport::ArchiveEntry>& entries,
                                        const QByteArray& extraLines = {});

inline SignedPackage writeSignaturePackage(const QString& folder, const char* contentType, const QString& version,
                                           const QList<testsupport::ArchiveEntry>& entries,
                                           const QByteArray& extraLines = {})
{
    return writeEnginePackage(folder, "sigav_1_linux", "Signature Engine", "av", contentType, version, entries,
                              extraLines);
}

inline SignedPackage writeEnginePackage(const QString& folder, const QByteArray& engineId, const QByteArray& engineName,
                                        const QByteArray& engineType, const char* contentType, const QString& version,
                                        const QList<testsupport::ArchiveEntry>& entries, const QByteArray& extraLines)
{
    SignedPackage package;
    package.folder = folder;
    QDir().mkpath(folder);
    package.archive = QDir(folder).filePath(QStringLiteral("package.zip"));
    package.descriptor = QDir(folder).filePath(QStringLiteral("packagedescriptor.yml"));
    const QByteArray zip = testsupport::writtenArchive(package.archive, entries);
    QByteArray document = "---\narchive:\n  hash: '" + sha256Hex(zip).toLatin1() + "'\n  name: package.zip\n  size: "
                        + QByteArray::number(zip.size()) + "\n  url: package.zip\ncontent_type: " + contentType
                        + "\nupdate_method: archive\ndb_api: 1\npackage_version: '" + version.toUtf8()
                        + "'\nengine:\n  name: " + engineName + "\n  id: " + engineId + "\n  type: " + engineType + "\n"
                        + extraLines
                        + "files:\n";
    for (const testsupport::ArchiveEntry& entry : entries) {
        document += "  - name: '" + entry.name.toUtf8() + "'\n    hash: '" + sha256Hex(entry.data).toLatin1()
                  + "'\n    size: " + QByteArray::number(entry.data.size()) + "\n";
    }
    document += "...\n";
    writeFile(package.descriptor, signedDescriptor(document));
    return package;
}

} // namespace updatetest
