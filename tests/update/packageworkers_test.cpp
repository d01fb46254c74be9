/*
 * Runs the two package workers, PackageExtracter and PackageValidator, as real threads over
 * folders written by the test and checks what they leave behind. The extracter tests go through
 * extract(), which starts the worker, waits for its end and returns the state record, while
 * reasons() turns the log into lines free of the temporary path. The validator rows build a
 * package folder for a Layout, start the worker with a handed-over state and read the result from
 * the same variable. State, files and log are looked at after the wait, since the worker writes
 * them from its own thread.
 */
#include "update/packageextracter.h"
#include "update/packagevalidator.h"

#include "support/packagefolder.h"
#include "support/scopedmount.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/samplefiles.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace packageworkers_test {

using tesk::update::PackageExtracter;
using tesk::update::PackageState;
using tesk::update::PackageValidator;
using tesk::update::UpdateMethod;
using testsupport::ArchiveEntry;
using updatetest::fileEntry;
using updatetest::folderEntry;
using updatetest::PackageFolder;
using updatetest::Record;
using updatetest::recordOf;
using updatetest::sha256Hex;

// wait() returns as soon as the thread ends, so this bound costs time only when a worker hangs.
constexpr int workerDeadlineMs = 60000;

// The package folder "pkg" inside a folder of the test's own, so that
// nothing written beside the package folder goes unseen.
class ExtracterTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(QDir(m_outer.path()).mkpath(QStringLiteral("pkg"))); }

    QString outer() const { return m_outer.path(); }
    QString folder() const { return m_outer.filePath(QStringLiteral("pkg")); }
    QString archive() const { return folder() + QStringLiteral("/package.zip"); }

    // Runs an extracter over the archive to its end; the state record as it
    // holds then.
    PackageState extract(PackageState* state, bool* succeeded, std::unique_ptr<PackageState>* owned = nullptr)
    {
        // Only the archive's file is given: the extracter derives the target folder from its path,
        // which getTargetDir() has to confirm below.
        PackageExtracter extracter(std::make_unique<QFile>(archive()), state);
        extracter.start();
        EXPECT_TRUE(extracter.wait(QDeadlineTimer(workerDeadlineMs)));
        *succeeded = extracter.hasSucceeded();
        EXPECT_EQ(extracter.getTargetDir(), folder());
        // With a null state the extracter makes and owns a record; a given one stays the caller's.
        EXPECT_EQ(extracter.isStateOwned(), state == nullptr);
        // Copied before takeOwnedState(), which hands the record out of the extracter.
        const PackageState held = *extracter.getState();
        if (owned)
            *owned = extracter.takeOwnedState();
        return held;
    }

    // The reason of the failed extraction, the folder shown as <dir>.
    QList<QString> reasons(testsupport::LogCapture& log)
    {
        // Id 613 marks a failed extraction. The loop copies each line because replace() edits it
        // in place, and "<dir>" keeps the expected text the same for every temporary folder.
        QList<QString> lines;
        for (QString line : updatetest::logged(log, 613))
            lines.append(line.replace(folder(), QStringLiteral("<dir>")));
        return lines;
    }

private:
    QTemporaryDir m_outer;
};

// One row of the Extraction suite: the entries packed into package.zip, whether the worker must
// report success, and what folder and log hold afterwards. left and reasons are compared as whole
// lists, so order and extra items count.
struct ExtractionCase
{
    const char* name;
    QList<ArchiveEntry> entries;
    bool succeeded;
    // The package folder's entries afterwards.
    QStringList left;
    QList<QString> reasons;
};

// googletest finds this function by argument-dependent lookup and prints the row's name in place
// of the struct's raw bytes.
void PrintTo(const ExtractionCase& c, std::ostream* os)
{
    *os << c.name;
}

// Has to stand before ExtractionCases, whose rows call arg() on it: globals of one source file are
// initialised in the order they are written. %1 takes the entry's name as it stands in the
// archive.
const QString failedOpen = QStringLiteral(
    "[WARNING] (common.update) Error during extracting package, reason='File could not be opened for writing; "
    "filename='<dir>/%1''");

// A failed extraction keeps package.zip beside the files already written, a successful one deletes
// it. In the second row "first" is written, "lib/engine.so" cannot be opened and "last" is never
// reached. The path in the last row would resolve to a place inside the folder, yet it is refused
// too, so where a path ends up does not matter.
const ExtractionCase ExtractionCases[] = {
    {"plain entries are written and the archive deleted",
     {fileEntry("engine.so", "engine code"), fileEntry("rules.dat", "rules")},
     true,
     {"engine.so", "rules.dat"},
     {}},
    {"an entry in a sub-folder ends the extraction; the entries before it stay",
     {fileEntry("first", "1"), fileEntry("lib/engine.so", "engine code"), fileEntry("last", "2")},
     false,
     {"first", "package.zip"},
     {failedOpen.arg(QStringLiteral("lib/engine.so"))}},
    {"a folder entry is no file to write",
     {folderEntry("lib/")},
     false,
     {"package.zip"},
     {failedOpen.arg(QStringLiteral("lib/"))}},
    {"an entry climbing out of the folder is not written",
     {fileEntry("../x", "outside")},
     false,
     {"package.zip"},
     {failedOpen.arg(QStringLiteral("../x"))}},
    {"an entry climbing out and back in is not written either",
     {fileEntry("../pkg/x", "inside")},
     false,
     {"package.zip"},
     {failedOpen.arg(QStringLiteral("../pkg/x"))}},
};

// WithParamInterface adds just the parameter; TestWithParam would bring in testing::Test a second
// time beside the fixture's.
class Extraction : public ExtracterTest, public testing::WithParamInterface<ExtractionCase>
{
};

TEST_P(Extraction, WritesPlainEntriesIntoTheArchivesFolderOnly)
{
    const ExtractionCase& c = GetParam();
    testsupport::writeArchive(archive(), c.entries);
    testsupport::LogCapture log;
    PackageState state = PackageState::downloading;
    bool succeeded = false;
    // The record ends as temporarily_failed in the successful rows too, so it takes hasSucceeded()
    // to tell the two outcomes apart.
    EXPECT_EQ(extract(&state, &succeeded), PackageState::temporarily_failed);
    EXPECT_EQ(succeeded, c.succeeded);
    EXPECT_EQ(updatetest::folderEntries(folder()), c.left);
    // The parent folder may hold nothing but pkg; a file "x" here would mean that "../x" was
    // written.
    EXPECT_EQ(updatetest::folderEntries(outer()), QStringList{QStringLiteral("pkg")});
    EXPECT_EQ(reasons(log), c.reasons);
    // Id 612 is expected once when the archive was extracted and deleted, and not at all after a
    // failure.
    EXPECT_EQ(log.countId(612), c.succeeded ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, Extraction, testing::ValuesIn(ExtractionCases), testsupport::rowName<ExtractionCase>);

TEST_F(ExtracterTest, ExtractedFilesHoldTheEntriesBytesAndOnlyTheOwnersPermissions)
{
    // 3 MiB and 17 bytes, 3145745 in all: an odd size, so a copy in even-sized blocks has to end
    // with a partial one.
    const QByteArray big(3 * 1048576 + 17, 'b');
    testsupport::writeArchive(archive(), {fileEntry("big.bin", big), fileEntry("empty", "")});
    PackageState state = PackageState::downloaded;
    bool succeeded = false;
    extract(&state, &succeeded);
    ASSERT_TRUE(succeeded);
    QFile file(folder() + QStringLiteral("/big.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), big);
    EXPECT_EQ(QFileInfo(folder() + QStringLiteral("/empty")).size(), 0);
    // The archive says 0644.
    EXPECT_EQ(updatetest::permissionsOf(file.fileName()), QFile::ReadOwner | QFile::WriteOwner);
}

TEST_F(ExtracterTest, AnExtracterWithoutAStateRecordMakesOneThatHoldsTemporarilyFailed)
{
    testsupport::writeArchive(archive(), {fileEntry("a", "a")});
    bool succeeded = false;
    std::unique_ptr<PackageState> owned;
    EXPECT_EQ(extract(nullptr, &succeeded, &owned), PackageState::temporarily_failed);
    EXPECT_TRUE(succeeded);
    // The extracter is already destroyed here; the record was moved out of it and has to live on.
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, PackageState::temporarily_failed);
}

TEST_F(ExtracterTest, AFileThatIsNoArchiveFailsBeforeAnythingIsWritten)
{
    updatetest::writeFile(archive(), "not a zip archive");
    testsupport::LogCapture log;
    PackageState state = PackageState::downloading;
    // Starts as true, so that the false checked below has to come from the extracter.
    bool succeeded = true;
    EXPECT_EQ(extract(&state, &succeeded), PackageState::temporarily_failed);
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(reasons(log), (QList<QString>{QStringLiteral("[WARNING] (common.update) Error during extracting package, "
                                                           "reason='Archive could not be opened; archive_name='<dir>/package.zip''")}));
    EXPECT_EQ(updatetest::folderEntries(folder()), QStringList{QStringLiteral("package.zip")});
}

TEST_F(ExtracterTest, AFileSystemWithoutRoomFailsAtTheEntryThatDoesNotFit)
{
    // Mounted before the archive is written, since a mount hides what the folder held until then.
    // The 262144 bytes have room for the packed archive and the 1024 bytes of "small", but not for
    // the 1048576 of "large".
    const testsupport::ScopedMount disk = testsupport::ScopedMount::tmpfs(folder(), "size=262144,mode=0700");
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    // Zeros shrink to almost nothing in the archive and fill the disk when written.
    testsupport::writeArchive(archive(), {fileEntry("small", QByteArray(1024, 's')),
                                          fileEntry("large", QByteArray(1048576, '\0')), fileEntry("after", "a")});
    testsupport::LogCapture log;
    PackageState state = PackageState::downloaded;
    bool succeeded = true;
    extract(&state, &succeeded);
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(reasons(log), (QList<QString>{QStringLiteral("[WARNING] (common.update) Error during extracting package, "
                                                           "reason='Not enough free disk space to apply update package'")}));
    // No partial "large" stays behind. "after" would fit with its single byte, so its absence
    // shows that the extraction ended at the entry before it.
    EXPECT_EQ(updatetest::folderEntries(folder()), (QStringList{QStringLiteral("package.zip"), QStringLiteral("small")}));
}

TEST_F(ExtracterTest, AnArchiveThatCannotBeDeletedStillCountsAsExtracted)
{
    QTemporaryDir elsewhere;
    const QString source = elsewhere.filePath(QStringLiteral("source.zip"));
    testsupport::writeArchive(source, {fileEntry("a", "alpha")});
    // A bind mount needs an existing file to cover, and this empty one serves as that.
    updatetest::writeFile(archive(), "");
    {
        // package.zip now reads as source.zip, while an attempt to unlink it fails, because it is
        // a mount point.
        const testsupport::ScopedMount pinned = testsupport::ScopedMount::bind(source, archive());
        if (!pinned.mounted())
            GTEST_SKIP() << "a bind mount cannot be made here";
        testsupport::LogCapture log;
        PackageState state = PackageState::downloading;
        bool succeeded = false;
        EXPECT_EQ(extract(&state, &succeeded), PackageState::temporarily_failed);
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(updatetest::logged(log, 611),
                  (QList<QString>{QStringLiteral("[WARNING] (common.update) File could not be removed, "
                                                 "zipFile->fileName()='%1'")
                                      .arg(archive())}));
        EXPECT_EQ(log.countId(612), 0);
    }
    // Read outside the scope, when the mount is gone: the package.zip listed here is the empty
    // file written at the start.
    EXPECT_EQ(updatetest::folderEntries(folder()), (QStringList{QStringLiteral("a"), QStringLiteral("package.zip")}));
}

// Validation over package folders written by the test.
const QByteArray engineCode = "engine code";
const QByteArray rules = "rule one\nrule two\n";

// How a row fills its package folder. EntryHashOff and WholeHashOff break one hash each, so that
// each comparison is tested on its own.
enum class Layout {
    // The archive as described.
    SoundArchive,
    // The archive's whole size and hash as described, an entry's hash not.
    EntryHashOff,
    // The archive's whole hash not as described.
    WholeHashOff,
    // A file-method package's files under their hashes.
    FilesByHash,
    // The same files under their plain names only.
    FilesByName,
    // No descriptor at all.
    NoDescriptor,
};

// handed is the state in the record before the validator starts, result the one it must hold after
// the thread has ended.
struct ValidationCase
{
    const char* name;
    Layout layout;
    PackageState handed;
    PackageState result;
};

void PrintTo(const ValidationCase& c, std::ostream* os)
{
    *os << c.name;
}

// Wrong content gives content_invalid, while files or a descriptor that cannot be found give
// download_failed. The state handed over does not shorten the check: the second row starts as
// downloaded and still ends as content_invalid.
const ValidationCase ValidationCases[] = {
    {"a sound archive handed over downloaded", Layout::SoundArchive, PackageState::downloaded, PackageState::downloaded},
    {"an archive handed over downloaded is read all the same", Layout::EntryHashOff, PackageState::downloaded,
     PackageState::content_invalid},
    {"an uploaded archive is compared with its descriptor", Layout::WholeHashOff, PackageState::downloading,
     PackageState::content_invalid},
    {"files kept under their hashes", Layout::FilesByHash, PackageState::downloading, PackageState::downloaded},
    {"files kept under their plain names only", Layout::FilesByName, PackageState::temporarily_failed,
     PackageState::download_failed},
    {"no descriptor", Layout::NoDescriptor, PackageState::downloaded, PackageState::download_failed},
};

class Validation : public testing::TestWithParam<ValidationCase>
{
protected:
    // Lives as long as the fixture, so the descriptor is written and checked within its lifetime.
    updatetest::ScopedSignerCertificate m_trusted;
};

TEST_P(Validation, WritesTheCheckOfTheDescriptorsUpdateMethodIntoTheStateRecord)
{
    const ValidationCase& c = GetParam();
    PackageFolder folder;
    const QList<Record> records = {recordOf("engine.so", engineCode), recordOf("rules.dat", rules)};
    switch (c.layout) {
    case Layout::SoundArchive:
    case Layout::EntryHashOff:
    case Layout::WholeHashOff: {
        const QByteArray zip = folder.writeArchive({fileEntry("engine.so", engineCode), fileEntry("rules.dat", rules)});
        // A copy, so that records keeps the real hashes. Index 1 is rules.dat: its described hash
        // becomes that of other content, while the hash of the whole archive stays right.
        QList<Record> described = records;
        if (c.layout == Layout::EntryHashOff)
            described[1].hash = sha256Hex("other rules");
        // The wrong value has the 64 characters of a SHA-256 in hex, and the size passed below
        // still fits, so nothing but the hash itself is off.
        const QString wholeHash = c.layout == Layout::WholeHashOff ? QString(64, u'0') : sha256Hex(zip);
        folder.writeDescriptor(UpdateMethod::Archive, wholeHash, zip.size(), described);
        break;
    }
    case Layout::FilesByHash:
    case Layout::FilesByName:
        // The archive's hash and size are filled with zeros here. FilesByHash is accepted with
        // them, so the file method does not compare them.
        folder.writeDescriptor(UpdateMethod::File, QString(64, u'0'), 0, records);
        // The contents are right in both layouts and only the names differ: engine.so is stored
        // either under the hash of its bytes or as "engine.so".
        for (const auto& [name, data] : {std::pair{QStringLiteral("engine.so"), engineCode},
                                         std::pair{QStringLiteral("rules.dat"), rules}})
            folder.writeFile(c.layout == Layout::FilesByHash ? sha256Hex(data) : name, data);
        break;
    case Layout::NoDescriptor:
        folder.writeArchive({fileEntry("engine.so", engineCode)});
        break;
    }
    const std::unique_ptr<tesk::update::UpdatePackage> package = folder.package();
    // package and state are declared before the validator, which keeps pointers to both, and
    // therefore outlive it.
    PackageState state = c.handed;
    PackageValidator validator(package.get(), &state, true);
    validator.start();
    // An assertion, since reading state while the thread still runs would be a data race.
    ASSERT_TRUE(validator.wait(QDeadlineTimer(workerDeadlineMs)));
    EXPECT_EQ(state, c.result);
    EXPECT_EQ(validator.getPackage(), package.get());
    // Gives back the true passed to the constructor; the record itself is this test's local
    // variable.
    EXPECT_TRUE(validator.getIsStateOwned());
}

INSTANTIATE_TEST_SUITE_P(Rows, Validation, testing::ValuesIn(ValidationCases), testsupport::rowName<ValidationCase>);

} // namespace packageworkers_test
