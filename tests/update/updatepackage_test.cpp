/*
 * Checks two ways of verifying an update package against its signed descriptor: validateArchive on
 * the ZIP file and validateContent on loose files in a folder. The tests build a real package in a
 * temporary folder, let UpdatePackage parse the descriptor, run a check, and compare both the
 * returned state and the logged lines. The larger tests are tables of cases whose rows differ in
 * archive entries, descriptor records or described size and hash. A log capture has to exist
 * before the call whose messages are wanted, and an archive has to be written before a descriptor
 * that quotes its hash.
 */
#include "update/updatepackage.h"

#include "support/packagefolder.h"
#include "support/updatetestsupport.h"

#include "support/qtprinters.h"
#include "support/samplefiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace updatepackagetest {

using tesk::update::FileInfo;
using tesk::update::PackageState;
using tesk::update::UpdateMethod;
using tesk::update::UpdatePackage;
using testsupport::ArchiveEntry;
using updatetest::fileEntry;
using updatetest::folderEntry;
using updatetest::PackageFolder;
using updatetest::Record;
using updatetest::recordOf;
using updatetest::sha256Hex;

// 11 bytes long; the expected log lines quote that size literally, so a change of this text must
// be carried into them.
const QByteArray engineCode = "engine code";
const QByteArray rules = "rule one\nrule two\n";

// Built from the two constants above, so it must stay below them: globals of one source file are
// initialised in the order of their definition. The tests share this list and derive variants from
// copies of its records.
const QList<Record> twoFiles = {recordOf("engine.so", engineCode), recordOf("rules.dat", rules)};

// Archive content for the Archive method, where a record is looked up by its file name. The list
// is returned by value, so a row can append an entry without changing what other rows get.
QList<ArchiveEntry> entriesByName()
{
    return {fileEntry("engine.so", engineCode), fileEntry("rules.dat", rules)};
}

// The same content for the File method, where an entry is looked up by the record's hash. The
// names are the digests exactly as sha256Hex writes them, which is why a record with an
// upper-cased hash finds no entry.
QList<ArchiveEntry> entriesByHash()
{
    return {fileEntry(sha256Hex(engineCode), engineCode), fileEntry(sha256Hex(rules), rules)};
}

// The message ids of the package checks.
const quint64 checkIds[] = {474, 319, 303, 304, 1043, 305, 306, 307, 308, 495, 496, 320, 628};

// What the check logged, in the order of checkIds, with the folder shown as <dir>.
QList<QString> loggedChecks(testsupport::LogCapture& log, const QString& folder)
{
    // Lines are grouped by message id, not by the time they were logged, so an expected list with
    // several messages has to follow checkIds. A message whose id is not in that table goes
    // unnoticed here.
    QList<QString> lines;
    for (const quint64 id : checkIds) {
        for (QString line : updatetest::logged(log, id))
            lines.append(line.replace(folder, QStringLiteral("<dir>")));
    }
    return lines;
}

// How the descriptor's size and hash for the whole archive depart from the real ones. SizeOff adds
// one byte and keeps the hash right; the two hash variants keep the size right.
enum class Whole { Exact, SizeOff, HashOff, HashUpperCase };

// One row of the archive table. The logged lines may hold the placeholders <size>, <size+1>,
// <hash> and <HASH>, because the bytes of the archive, and so its size and digest, are known only
// once the test has written it.
struct ArchiveCase
{
    const char* name;
    UpdateMethod method;
    QList<ArchiveEntry> entries;
    QList<Record> records;
    UpdatePackage::UpdateSource source;
    Whole whole;
    PackageState expected;
    QList<QString> logged;
};

// Works on its own copy, so the shared record stays as it is: withSize(twoFiles[0], 5) describes 5
// bytes for a file that has 11.
Record withSize(Record r, qint64 size)
{
    r.size = size;
    return r;
}

Record withHash(Record r, const QString& hash)
{
    r.hash = hash;
    return r;
}

class UpdatePackageTest : public ::testing::Test
{
protected:
    // Lives as long as the fixture, and gtest builds a new fixture for each test, so descriptors
    // are written and parsed while it is in place.
    updatetest::ScopedSignerCertificate m_trusted;
};

// Download compares the size and hash of the whole archive with the descriptor, while Upload
// accepts a wrong value for either. Both then require as many file entries as records, and a
// matching entry for each record.
TEST_F(UpdatePackageTest, AnArchiveMustHoldExactlyTheRecordsOfItsDescriptor)
{
    const auto D = UpdatePackage::Download;
    const auto U = UpdatePackage::Upload;
    const auto A = UpdateMethod::Archive;
    const auto F = UpdateMethod::File;
    // Also serves as a wrong but well-formed digest: one row gives it to rules.dat, so the entry
    // is found and its size fits, and the hash comparison is what fails.
    const QString engineHash = sha256Hex(engineCode);
    // The check stops at its first finding: with the File method and entries stored by name both
    // records are missing, yet just engine.so is logged. A record whose hash is "link" needs an
    // entry of its name, but its size and content are not compared, so 999 passes for an 18-byte
    // file. The row with a missing link keeps two entries for two records, to get past the count
    // check and reach the lookup.
    const ArchiveCase cases[] = {
        {"sound, downloaded", A, entriesByName(), twoFiles, D, Whole::Exact, PackageState::downloaded, {}},
        {"sound, uploaded", A, entriesByName(), twoFiles, U, Whole::Exact, PackageState::downloaded, {}},
        {"directory entries are not counted",
         A,
         {folderEntry("lib/"), fileEntry("engine.so", engineCode), fileEntry("rules.dat", rules)},
         twoFiles,
         D,
         Whole::Exact,
         PackageState::downloaded,
         {}},
        {"no records, only a directory, downloaded",
         A,
         {folderEntry("empty/")},
         {},
         D,
         Whole::Exact,
         PackageState::downloaded,
         {}},
        {"no records, only a directory, uploaded",
         A,
         {folderEntry("empty/")},
         {},
         U,
         Whole::Exact,
         PackageState::downloaded,
         {}},
        {"one entry more than listed",
         A,
         entriesByName() << fileEntry("extra.txt", "x"),
         twoFiles,
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive file count mismatch, packageDirectory='<dir>', "
          "expectedCount='2', actualCount='3'"}},
        {"an entry climbing out of the folder",
         A,
         entriesByName() << fileEntry("../x", "x"),
         twoFiles,
         U,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive file count mismatch, packageDirectory='<dir>', "
          "expectedCount='2', actualCount='3'"}},
        {"a link of any size and content",
         A,
         entriesByName(),
         {twoFiles[0], {"rules.dat", "link", 999}},
         D,
         Whole::Exact,
         PackageState::downloaded,
         {}},
        {"a link not in the archive",
         A,
         {fileEntry("engine.so", engineCode), fileEntry("other.bat", "x")},
         {twoFiles[0], {"yvo_preinstall.bat", "link", 0}},
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package file does not exist in archive, packageDirectory='<dir>', "
          "fileName='yvo_preinstall.bat'"}},
        {"wrong whole size and hash, uploaded",
         A,
         entriesByName(),
         twoFiles,
         U,
         Whole::SizeOff,
         PackageState::downloaded,
         {}},
        {"wrong whole hash, uploaded", A, entriesByName(), twoFiles, U, Whole::HashOff, PackageState::downloaded, {}},
        {"wrong whole size, downloaded",
         A,
         entriesByName(),
         twoFiles,
         D,
         Whole::SizeOff,
         PackageState::download_failed,
         {"[WARNING] (common.update) Downloading package archive failed (size mismatch), packageDirectory='<dir>', "
          "expectedSize='<size+1>', downloadedSize='<size>'"}},
        {"wrong whole hash, downloaded",
         A,
         entriesByName(),
         twoFiles,
         D,
         Whole::HashOff,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive hash mismatch, packageDirectory='<dir>', "
          "expectedHash='"
          + QString(64, u'0') + "', actualHash='<hash>'"}},
        {"upper-case whole hash, downloaded",
         A,
         entriesByName(),
         twoFiles,
         D,
         Whole::HashUpperCase,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive hash mismatch, packageDirectory='<dir>', "
          "expectedHash='<HASH>', actualHash='<hash>'"}},
        {"entry size differs",
         A,
         entriesByName(),
         {withSize(twoFiles[0], 5), twoFiles[1]},
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive uncompressed file size mismatch, packageDirectory='<dir>', "
          "fileName='engine.so', expectedSize='5', uncompressedSize='11'"}},
        {"entry hash differs",
         A,
         entriesByName(),
         {twoFiles[0], withHash(twoFiles[1], engineHash)},
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive uncompressed file hash mismatch, packageDirectory='<dir>', "
          "fileName='rules.dat', expectedHash='"
          + engineHash + "', actualHash='" + sha256Hex(rules) + "'"}},
        {"upper-case entry hash",
         A,
         entriesByName(),
         {withHash(twoFiles[0], engineHash.toUpper()), twoFiles[1]},
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package archive uncompressed file hash mismatch, packageDirectory='<dir>', "
          "fileName='engine.so', expectedHash='"
          + engineHash.toUpper() + "', actualHash='" + engineHash + "'"}},
        {"file method, entries named by hash",
         F,
         entriesByHash(),
         twoFiles,
         D,
         Whole::Exact,
         PackageState::downloaded,
         {}},
        {"file method, entries named by name",
         F,
         entriesByName(),
         twoFiles,
         D,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package file does not exist in archive, packageDirectory='<dir>', "
          "fileName='engine.so'"}},
        {"file method, upper-case hash",
         F,
         entriesByHash(),
         {withHash(twoFiles[0], engineHash.toUpper()), twoFiles[1]},
         U,
         Whole::Exact,
         PackageState::content_invalid,
         {"[WARNING] (common.update) Package file does not exist in archive, packageDirectory='<dir>', "
          "fileName='engine.so'"}},
    };
    for (const ArchiveCase& c : cases) {
        PackageFolder folder;
        const QByteArray archive = folder.writeArchive(c.entries);
        const QString hash = sha256Hex(archive);
        // With SizeOff the descriptor claims one byte more than was written, which is the number
        // <size+1> stands for in the expected line.
        const qint64 size = archive.size() + (c.whole == Whole::SizeOff ? 1 : 0);
        // The false hash has the 64 digits of a real SHA-256, so its value is refused and not its
        // form. The upper-case variant is the same digest, which pins down that the comparison
        // respects case.
        const QString describedHash = c.whole == Whole::HashOff         ? QString(64, u'0')
                                      : c.whole == Whole::HashUpperCase ? hash.toUpper()
                                                                        : hash;
        // Has to follow writeArchive, since it records the size and hash of the finished archive.
        folder.writeDescriptor(c.method, describedHash, size, c.records);
        const auto package = folder.package();
        // A descriptor that fails to parse would make validateArchive return download_failed, and
        // a row expecting that state would then pass for the wrong reason. The assertion leaves
        // the whole test, so later rows do not run.
        ASSERT_NE(package->getDescriptor(), nullptr) << c.name;

        // Started after the package was built, so the list holds what validateArchive logs and
        // nothing from parsing the descriptor.
        testsupport::LogCapture log;
        EXPECT_EQ(package->validateArchive(c.source, QString()), c.expected) << c.name;
        QList<QString> expected = c.logged;
        // The replacement respects case, which keeps <HASH> and <hash> apart, and <size> does not
        // match inside <size+1>, so the order of the calls does not matter.
        for (QString& line : expected) {
            line.replace(QStringLiteral("<size+1>"), QString::number(archive.size() + 1))
                .replace(QStringLiteral("<size>"), QString::number(archive.size()))
                .replace(QStringLiteral("<HASH>"), hash.toUpper())
                .replace(QStringLiteral("<hash>"), hash);
        }
        EXPECT_EQ(loggedChecks(log, QDir(folder.path()).absolutePath()), expected) << c.name;
    }
}

// Two different outcomes: an archive that is absent gives download_failed, even for an upload,
// while a file that is there but is no ZIP gives content_invalid for both sources.
TEST_F(UpdatePackageTest, AnArchiveThatCannotBeOpenedOrReadFails)
{
    PackageFolder missing;
    missing.writeDescriptor(UpdateMethod::Archive, QString(64, u'0'), 10, twoFiles);
    {
        testsupport::LogCapture log;
        EXPECT_EQ(missing.package()->validateArchive(UpdatePackage::Upload, QString()), PackageState::download_failed);
        EXPECT_EQ(loggedChecks(log, missing.path()),
                  QList<QString> {"[WARNING] (common.update) Downloading package archive failed (cannot open), "
                                  "archiveFile='<dir>/package.zip'"});
    }

    PackageFolder notZip;
    notZip.writeFile(QStringLiteral("package.zip"), "not a zip archive");
    // The hash and the length of 17 bytes are the true ones of the text, so a download passes the
    // whole-file comparison and gets as far as opening the ZIP.
    notZip.writeDescriptor(UpdateMethod::Archive, sha256Hex("not a zip archive"), 17, twoFiles);
    for (const auto source : {UpdatePackage::Download, UpdatePackage::Upload}) {
        // A fresh capture for each source keeps the message of the first round out of the second
        // comparison.
        testsupport::LogCapture log;
        EXPECT_EQ(notZip.package()->validateArchive(source, QString()), PackageState::content_invalid);
        EXPECT_EQ(loggedChecks(log, notZip.path()),
                  QList<QString> {"[ERROR] (common.update) Error opening update archive, "
                                  "packageArchive.fileName()='<dir>/package.zip'"});
    }
}

// A deflated entry whose data stops making sense part-way: reading it fails
// while it is hashed.
TEST_F(UpdatePackageTest, AnEntryThatCannotBeReadWhileItIsHashedFailsTheDownload)
{
    PackageFolder folder;
    // 4096 equal bytes compress well, so the entry is stored deflated; the assertion on the method
    // below guards that, because damaged stored data would merely hash differently instead of
    // failing to read.
    QByteArray archive = folder.writeArchive({fileEntry("engine.so", QByteArray(4096, 'e'))});
    ASSERT_TRUE(archive.startsWith("PK\x03\x04"));
    // Reads a little-endian 16-bit field of the ZIP local file header. The casts matter where char
    // is signed: a byte of 0x80 or more would otherwise be widened to a negative number and spoil
    // the result.
    const auto le16 = [&](int at) { return uchar(archive[at]) | uchar(archive[at + 1]) << 8; };
    ASSERT_EQ(le16(8), 8) << "libarchive deflates zip entries";
    // An invalid deflate block type from the first byte of the data on.
    const int data = 30 + le16(26) + le16(28);
    // The low three bits of 0xff are all set: a final block of type 3, which deflate reserves. The
    // central directory is untouched, so the archive still opens and lists its entry.
    archive[data] = char(0xff);
    // The descriptor below is made from the damaged bytes, so the whole size and hash agree and
    // the failure can come only from reading the entry.
    folder.writeFile(QStringLiteral("package.zip"), archive);
    folder.writeDescriptor(UpdateMethod::Archive, sha256Hex(archive), archive.size(),
                           {recordOf("engine.so", QByteArray(4096, 'e'))});

    testsupport::LogCapture log;
    // Starts with a value other than the expected one, so that an exception leaving state
    // unassigned cannot look like success.
    PackageState state = PackageState::downloading;
    EXPECT_NO_THROW(state = folder.package()->validateArchive(UpdatePackage::Download, QString()));
    // A hash that cannot be computed counts as a failed download, whereas one that was computed
    // and differs gives content_invalid.
    EXPECT_EQ(state, PackageState::download_failed);
    EXPECT_EQ(loggedChecks(log, folder.path()),
              QList<QString> {"[WARNING] (common.update) Hash could not be calculated, "
                              "message='Hash could not be calculated for file:engine.so'"});
}

// The descriptor is parsed when the package is built, and a failure there is logged once and
// leaves a null descriptor. Both checks then return download_failed without a message of their
// own.
TEST_F(UpdatePackageTest, APackageWhoseDescriptorCannotBeReadFailsBothChecksWithoutMore)
{
    struct Case
    {
        const char* name;
        std::function<void(PackageFolder&)> write;
        QString message;
    };
    const Case cases[] = {
        {"signed by a stranger",
         [](PackageFolder& f) {
             f.writeDescriptor(UpdateMethod::Archive, QString(64, u'0'), 1, twoFiles, updatetest::signers().stranger);
         },
         "Descriptor signature invalid: "},
        {"a required key missing",
         [](PackageFolder& f) {
             f.writeFile(QStringLiteral("packagedescriptor.yml"),
                         updatetest::signedDescriptor("---\ncontent_type: engine\n...\n"));
         },
         "PackageDescriptor is invalid. reason='bad conversion'"},
        {"no descriptor", [](PackageFolder&) {}, "Parsing descriptor error: <dir>/packagedescriptor.yml"},
    };
    for (const Case& c : cases) {
        PackageFolder folder;
        // The archive itself is sound and would pass as an upload, so its refusal is due to the
        // descriptor.
        folder.writeArchive(entriesByName());
        folder.writeFile(sha256Hex(engineCode), engineCode);
        c.write(folder);
        // Here the capture has to start before the package is built, because building it is what
        // logs the message.
        testsupport::LogCapture log;
        const auto package = folder.package();
        EXPECT_EQ(package->getDescriptor(), nullptr) << c.name;
        const QList<QString> invalid = loggedChecks(log, folder.path());
        // Guards the access to the first element below, and shows that one cause gives one line.
        ASSERT_EQ(invalid.size(), 1) << c.name;
        // Compared as a prefix, since further text can follow the quoted part of the message.
        EXPECT_TRUE(invalid[0].startsWith("[WARNING] (common.update) Invalid package descriptor, path='<dir>', "
                                          "message='"
                                          + c.message))
            << invalid[0].toStdString();

        EXPECT_EQ(package->validateArchive(UpdatePackage::Upload, QString()), PackageState::download_failed);
        EXPECT_EQ(package->validateContent([](const FileInfo& f) { return f.hash; }, true, true, true),
                  PackageState::download_failed);
        // The capture still holds the line from parsing, so an unchanged list means that neither
        // check added one.
        EXPECT_EQ(loggedChecks(log, folder.path()), invalid) << c.name;
    }
}

// One row of the folder table: files are names on disk with their bytes, records are what the
// descriptor lists. Each row sets checkSize; the test of an unreadable file further down passes
// false.
struct ContentCase
{
    const char* name;
    QList<std::pair<QString, QByteArray>> files;
    QList<Record> records;
    bool checkSize;
    PackageState expected;
    QList<QString> logged;
};

// The callback maps a record to the file name to look for, here its hash, and the messages quote
// that name. Each mismatch gives download_failed, also a wrong hash, for which validateArchive
// returns content_invalid.
TEST_F(UpdatePackageTest, FilesInTheFolderAreCheckedUnderTheNamesTheCallerGives)
{
    const QString engineHash = sha256Hex(engineCode);
    const QString rulesHash = sha256Hex(rules);
    const QList<std::pair<QString, QByteArray>> byHash = {{engineHash, engineCode}, {rulesHash, rules}};
    // Each failing row gets past the other comparisons. "ENGINE CODE" has the same 11 bytes as the
    // original, so the size fits and the hash fails. The upper-case row stores the file under the
    // upper-case name too, so it is found and then fails on the digest. A link needs a file called
    // "link" but neither size nor content is compared: 8 bytes pass against a recorded 0.
    const ContentCase cases[] = {
        {"sound", byHash, twoFiles, true, PackageState::downloaded, {}},
        {"no records", {}, {}, true, PackageState::downloaded, {}},
        {"a file missing",
         {{engineHash, engineCode}},
         twoFiles,
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) File not found during validation, fileName='" + rulesHash + "'"}},
        {"a file under its name",
         {{"engine.so", engineCode}, {rulesHash, rules}},
         twoFiles,
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) File not found during validation, fileName='" + engineHash + "'"}},
        {"a size that differs",
         byHash,
         {withSize(twoFiles[0], 12), twoFiles[1]},
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) File size mismatch during validation, fileName='" + engineHash
          + "', found='11', expected='12'"}},
        {"content that differs",
         {{engineHash, "ENGINE CODE"}, {rulesHash, rules}},
         twoFiles,
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) Package archive uncompressed file hash mismatch, fileName='" + engineHash
          + "', expectedHash='" + engineHash + "', actualHash='" + sha256Hex("ENGINE CODE") + "'"}},
        {"an upper-case hash",
         {{engineHash.toUpper(), engineCode}, {rulesHash, rules}},
         {withHash(twoFiles[0], engineHash.toUpper()), twoFiles[1]},
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) Package archive uncompressed file hash mismatch, fileName='" + engineHash.toUpper()
          + "', expectedHash='" + engineHash.toUpper() + "', actualHash='" + engineHash + "'"}},
        {"a link of any content",
         {{engineHash, engineCode}, {"link", "anything"}},
         {twoFiles[0], {"yvo_preinstall.bat", "link", 0}},
         true,
         PackageState::downloaded,
         {}},
        {"a link missing",
         {{engineHash, engineCode}},
         {twoFiles[0], {"yvo_preinstall.bat", "link", 0}},
         true,
         PackageState::download_failed,
         {"[WARNING] (common.update) File not found during validation, fileName='link'"}},
    };
    for (const ContentCase& c : cases) {
        PackageFolder folder;
        for (const auto& [name, data] : c.files)
            folder.writeFile(name, data);
        // There is no archive in this folder; the zero hash and size for the whole are not looked
        // at by validateContent, as the sound row shows.
        folder.writeDescriptor(UpdateMethod::File, QString(64, u'0'), 0, c.records);
        const auto package = folder.package();
        ASSERT_NE(package->getDescriptor(), nullptr) << c.name;
        testsupport::LogCapture log;
        EXPECT_EQ(package->validateContent([](const FileInfo& f) { return f.hash; }, true, c.checkSize, true),
                  c.expected)
            << c.name;
        EXPECT_EQ(loggedChecks(log, folder.path()), c.logged) << c.name;
    }
}

TEST_F(UpdatePackageTest, AFileThatCannotBeReadFailsTheContentCheck)
{
    PackageFolder folder;
    const QString engineHash = sha256Hex(engineCode);
    // A folder under the expected name exists, so the lookup succeeds, but it cannot be opened as
    // a file and the hashing fails.
    ASSERT_TRUE(QDir(folder.path()).mkdir(engineHash));
    folder.writeDescriptor(UpdateMethod::File, QString(64, u'0'), 0, {twoFiles[0]});
    testsupport::LogCapture log;
    PackageState state = PackageState::downloading;
    // The size check is off, so the size the system reports for a folder cannot fail the record
    // before its content is read.
    EXPECT_NO_THROW(state
                    = folder.package()->validateContent([](const FileInfo& f) { return f.hash; }, true, false, true));
    EXPECT_EQ(state, PackageState::download_failed);
    EXPECT_EQ(loggedChecks(log, folder.path()),
              QList<QString> {"[WARNING] (common.update) Hash could not be calculated, message='File could not be "
                              "open:<dir>/"
                              + engineHash + "'"});
}

// Descriptor and archive lie in different folders. The absolute descriptor path is not joined to
// the root folder, and the root still decides where the archive is looked for.
TEST_F(UpdatePackageTest, AnAbsoluteDescriptorNameIsTakenAsItIs)
{
    PackageFolder descriptorFolder;
    // The hash and size are not those of the archive written below; that does no harm, because the
    // check runs as an upload.
    descriptorFolder.writeDescriptor(UpdateMethod::Archive, QString(64, u'0'), 1, twoFiles);
    PackageFolder archiveFolder;
    archiveFolder.writeArchive(entriesByName());
    const UpdatePackage package(QDir(archiveFolder.path()),
                                QDir(descriptorFolder.path()).absoluteFilePath(QStringLiteral("packagedescriptor.yml")),
                                false);
    ASSERT_NE(package.getDescriptor(), nullptr);
    EXPECT_EQ(package.getRootDir(), QDir(archiveFolder.path()));
    EXPECT_EQ(package.validateArchive(UpdatePackage::Upload, QString()), PackageState::downloaded);
}

} // namespace updatepackagetest
