/*
 * Checks how files arriving in chunks are stored below a root folder, two folder levels deep, with
 * the levels taken from the first four characters of the id. The first addToFile makes an entry
 * that ties the id to its owner, later calls append, and finalizeFile returns the path and drops
 * the entry; removeFile needs that entry, while removeFileFromStorage works on what lies on disk.
 * Results are checked three ways: return value, folder contents and logged message. The fixture
 * gives each test a new root and writer, the construction tests build their own, and the last test
 * shares one writer among threads.
 */
#include "core/storage/filestoragewriter.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"

#include "support/filesizelimit.h"
#include "support/processaccounts.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using tesk::core::FileStorageWriter;

namespace {

// ID is lower-case hexadecimal and longer than four characters, so it passes the id checks and
// belongs at ab/cd/abcd1234 below the root.
const QString OWNER = QStringLiteral("4711");
const QString OTHER_OWNER = QStringLiteral("4712");
const QString ID = QStringLiteral("abcd1234");

// A failed open marks the test as failed and yields empty bytes, so the null path of a refused
// finalizeFile shows up here too. EXPECT is used because gtest's ASSERT macros need a void
// function.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Puts a file in place without the writer, parent folders included, with modes that follow the
// current umask. A failed ASSERT leaves this helper only; the calling test runs on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Everything below the folder, as relative paths.
QStringList entriesBelow(const QString& folder)
{
    // A folder that does not exist gives an empty list as well, so an empty result alone does not
    // prove that the folder is there.
    QStringList entries;
    const QDir root(folder);
    // Hidden entries are listed so that a leftover dot file is noticed; without NoDotAndDotDot the
    // recursion would walk into the folder itself and its parent.
    for (const QFileInfo& info : root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        entries.append(root.relativeFilePath(info.absoluteFilePath()));
        // Links to folders are listed but not entered, which keeps a link cycle from recursing
        // without end.
        if (info.isDir() && !info.isSymLink()) {
            // The inner call returns paths relative to the inner folder, so its name goes in
            // front: "cd/abcd1234" found in "ab" becomes "ab/cd/abcd1234".
            for (const QString& inner : entriesBelow(info.absoluteFilePath()))
                entries.append(info.fileName() + QLatin1Char('/') + inner);
        }
    }
    // Sorted after merging, so expected lists are written in alphabetical order with a folder
    // before its contents.
    entries.sort();
    return entries;
}

// The permission bits of the path, as "0700".
std::string modeOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return "missing";
    char text[8];
    // The mask drops the file type and keeps the permission and special bits: a regular file's
    // 0100600 prints as "0600".
    std::snprintf(text, sizeof text, "%04o", unsigned(status.st_mode & 07777));
    return text;
}

// The umask of the scope, the usual one of a shell by default.
class UmaskScope
{
public:
    // umask returns the mask it replaces, which the destructor puts back. With 022 a folder asked
    // for as 0777 comes out as 0755 and a file asked for as 0666 as 0644. The mask belongs to the
    // whole process, so other threads see it too.
    explicit UmaskScope(mode_t mask = 022)
        : m_saved(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_saved); }
    // A copy would restore the mask a second time, at the end of its own life.
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    const mode_t m_saved;
};

class FileStorageWriterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        root = temp.filePath(QStringLiteral("store"));
        writer = std::make_unique<FileStorageWriter>(root);
    }

    // Builds the layout independently of genFilePathFromFileId, so the writer is not measured by
    // its own answer. Passing the parts in one arg call also keeps a percent sign in the root from
    // being taken for a placeholder.
    QString storedPath(const QString& id) const
    {
        return QStringLiteral("%1/%2/%3/%4").arg(root, id.left(2), id.mid(2, 2), id);
    }

    // One log line with the id whose text holds the fragment.
    void expectLogged(quint64 id, const QString& fragment = QString())
    {
        // The log gathers lines over the whole test and exactly one may match, so where an id is
        // logged more than once the fragment has to tell the lines apart.
        const QList<QString> lines = testsupport::linesOf(log.sync(), id, fragment);
        EXPECT_EQ(lines.size(), 1) << "message " << id << " with \"" << fragment.toStdString() << "\"";
    }

    // Members are destroyed in reverse order: the writer goes before the temporary folder it works
    // in. The log capture exists before SetUp runs, so it also covers the writer's construction.
    QTemporaryDir temp;
    QString root;
    std::unique_ptr<FileStorageWriter> writer;
    testsupport::LogCapture log;
};

TEST_F(FileStorageWriterTest, AFirstEmptyWriteCreatesTheFoldersAnEmptyFileAndItsEntry)
{
    QString path;
    // Empty data is a valid first write: it reserves the id for the owner before a single byte has
    // arrived.
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArray(), nullptr, &path));

    EXPECT_EQ(path, root + QStringLiteral("/ab/cd/abcd1234"));
    EXPECT_EQ(entriesBelow(root),
              QStringList({QStringLiteral("ab"), QStringLiteral("ab/cd"), QStringLiteral("ab/cd/abcd1234")}));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_TRUE(writer->isThereFileInProgress(ID));
    EXPECT_EQ(writer->genFilePathFromFileId(ID), path);
}

TEST_F(FileStorageWriterTest, ChunksOfTheOwnerAreAppendedAndFinalizingHandsThePathBackOnce)
{
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArray()));
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("first ")));
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("second")));

    const QString path = writer->finalizeFile(ID, OWNER);
    EXPECT_EQ(path, storedPath(ID));
    EXPECT_EQ(bytesOf(path), QByteArrayLiteral("first second"));
    EXPECT_FALSE(writer->isThereFileInProgress(ID));

    // The first finalizeFile dropped the entry, so a second one finds nothing for this id and
    // owner, although the file is still on disk.
    EXPECT_TRUE(writer->finalizeFile(ID, OWNER).isNull());
    expectLogged(1169, QStringLiteral("There is no such file with the given ID for the given owner"));
    // Finalizing moves nothing.
    EXPECT_EQ(bytesOf(path), QByteArrayLiteral("first second"));
}

// A write that no entry knows of starts the file afresh: bytes an earlier
// run left at the path never come before the new ones.
TEST_F(FileStorageWriterTest, AFirstWriteReplacesAFileLeftAtItsPath)
{
    writeBytes(storedPath(ID), QByteArrayLiteral("stale bytes"));

    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("new")));
    // Only the write that makes the entry may empty the file. If this one did so too, " data"
    // would be all that is left.
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral(" data")));

    EXPECT_EQ(bytesOf(writer->finalizeFile(ID, OWNER)), QByteArrayLiteral("new data"));
}

TEST_F(FileStorageWriterTest, WritesThatCannotStartAreRefusedBeforeTheDiskIsTouched)
{
    // Ids become path components: only lower-case hexadecimal ones pass.
    writeBytes(temp.filePath(QStringLiteral("xx/..xx")), QByteArrayLiteral("outside"));
    struct Case
    {
        const char* what;
        QString id;
        QString owner;
        quint64 messageId;
        QString text;
    };
    // Each case breaks one rule, so the message id tells which check refused it. "abc" is
    // hexadecimal but too short for two folder levels of two characters; "..xx", "a/bc" and "../x"
    // have the four characters needed and are stopped by the digit check alone.
    const QList<Case> cases{
        {"no owner", ID, QString(), 1157, QStringLiteral("The file's owner is not specified to add content to it")},
        {"no id", QString(), OWNER, 1158, QStringLiteral("The file's ID is not specified to add content to it")},
        {"three characters", QStringLiteral("abc"), OWNER, 1159,
         QStringLiteral("The file's ID is not long enough to add content to it, id='abc'")},
        {"a parent folder", QStringLiteral("..xx"), OWNER, 1170, QStringLiteral("id='..xx'")},
        {"a slash", QStringLiteral("a/bc"), OWNER, 1170, QStringLiteral("id='a/bc'")},
        {"a climb", QStringLiteral("../x"), OWNER, 1170, QStringLiteral("id='../x'")},
        {"upper case", QStringLiteral("ABCD1234"), OWNER, 1170, QStringLiteral("id='ABCD1234'")},
        {"not hexadecimal", QStringLiteral("abcg"), OWNER, 1170,
         QStringLiteral("Invalid file ID: only lower-case hexadecimal digits are allowed, id='abcg'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker value, to show that a refused write leaves the caller's path variable as it
        // was.
        QString path = QStringLiteral("untouched");
        EXPECT_FALSE(writer->addToFile(c.id, c.owner, QByteArrayLiteral("data"), nullptr, &path));
        expectLogged(c.messageId, c.text);
        EXPECT_EQ(path, QStringLiteral("untouched"));
        EXPECT_FALSE(writer->isThereFileInProgress(c.id));
    }
    // Not even the first folder level was made, so the checks come before any mkdir.
    EXPECT_EQ(entriesBelow(root), QStringList());
    // This file lies beside the root, where an unchecked "..xx" would have led; a write there
    // would have replaced its bytes.
    EXPECT_EQ(bytesOf(temp.filePath(QStringLiteral("xx/..xx"))), QByteArrayLiteral("outside"));
}

TEST_F(FileStorageWriterTest, PathsAreComputedForHexadecimalIdsOnly)
{
    struct Case
    {
        QString id;
        QString path;
    };
    // Computing a path has no minimum length, unlike writing. The second level takes up to two
    // characters after the first two: "abc" leaves "c", and "ab" leaves nothing, hence the double
    // slash. An id with other characters gives an empty path.
    const QList<Case> cases{
        {QStringLiteral("0123abcd"), root + QStringLiteral("/01/23/0123abcd")},
        // Too short to write, but still answered.
        {QStringLiteral("abc"), root + QStringLiteral("/ab/c/abc")},
        {QStringLiteral("ab"), root + QStringLiteral("/ab//ab")},
        {QString(), QString()},
        {QStringLiteral("../x"), QString()},
        {QStringLiteral("a/bc"), QString()},
        {QStringLiteral("ABCD"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(writer->genFilePathFromFileId(c.id), c.path);
    }
    expectLogged(1170, QStringLiteral("id='../x'"));
}

TEST_F(FileStorageWriterTest, AnotherOwnerNeitherAppendsNorChangesTheEntry)
{
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("mine")));

    // Starts false and has to stay false through the refused write: data from another owner is an
    // error, not a report that the file exists.
    bool alreadyExists = false;
    EXPECT_FALSE(writer->addToFile(ID, OTHER_OWNER, QByteArrayLiteral("theirs"), &alreadyExists));
    EXPECT_FALSE(alreadyExists);
    expectLogged(1162,
                 QStringLiteral("File already exists, the owners are different, filePath='%1'").arg(storedPath(ID)));

    // Without data the other owner learns that the file is being written.
    EXPECT_TRUE(writer->addToFile(ID, OTHER_OWNER, QByteArray(), &alreadyExists));
    EXPECT_TRUE(alreadyExists);
    // Without the flag there is no way to tell the caller that the file exists, so the same empty
    // write now fails.
    EXPECT_FALSE(writer->addToFile(ID, OTHER_OWNER, QByteArray()));

    EXPECT_TRUE(writer->finalizeFile(ID, OTHER_OWNER).isNull());
    EXPECT_EQ(bytesOf(writer->finalizeFile(ID, OWNER)), QByteArrayLiteral("mine"));
}

TEST_F(FileStorageWriterTest, FinalizingNeedsTheIdAndItsOwner)
{
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArray()));

    EXPECT_TRUE(writer->finalizeFile(ID, OTHER_OWNER).isNull());
    expectLogged(1169, QStringLiteral("id='abcd1234', owner='4712'"));
    EXPECT_TRUE(writer->finalizeFile(QString(), OWNER).isNull());
    EXPECT_TRUE(writer->finalizeFile(ID, QString()).isNull());
    // One line for the missing id and one for the missing owner: both are refused under 1168,
    // apart from the 1169 of a wrong owner.
    EXPECT_EQ(log.countId(1168), 2);

    // The three refused calls left the entry alone, so the rightful owner can still finalize.
    EXPECT_TRUE(writer->isThereFileInProgress(ID));
    EXPECT_EQ(writer->finalizeFile(ID, OWNER), storedPath(ID));
}

// The entry is made before the file is opened and outlives a failed open;
// the owner's next write tries again.
TEST_F(FileStorageWriterTest, AFailedOpenKeepsTheEntryForTheOwnersRetry)
{
    // Nobody, root included, opens a folder for writing.
    ASSERT_TRUE(QDir().mkpath(storedPath(ID)));

    EXPECT_FALSE(writer->addToFile(ID, OWNER, QByteArrayLiteral("lost")));
    expectLogged(1163, QStringLiteral("Could not open file, filePath='%1'").arg(storedPath(ID)));
    EXPECT_TRUE(writer->isThereFileInProgress(ID));

    // The folder standing at the file's path cannot be removed as a file. The entry has to survive
    // this failure, or the file would be forgotten while something still occupies its path.
    EXPECT_FALSE(writer->removeFile(ID));
    expectLogged(1167, QStringLiteral("Couldn't remove file from the file system, id='abcd1234'"));
    EXPECT_TRUE(writer->isThereFileInProgress(ID));

    ASSERT_TRUE(QDir().rmdir(storedPath(ID)));
    // The obstacle is gone, yet the entry made by the failed write still reserves the id for its
    // owner.
    EXPECT_FALSE(writer->addToFile(ID, OTHER_OWNER, QByteArrayLiteral("theirs")));
    // The retry starts with its own bytes: "lost" was not kept anywhere to be written later.
    EXPECT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("kept")));
    EXPECT_EQ(bytesOf(writer->finalizeFile(ID, OWNER)), QByteArrayLiteral("kept"));
}

// A write cut short is a failure, never a file taken for whole.
TEST_F(FileStorageWriterTest, AWriteThatStoresFewerBytesThanGivenFails)
{
    QString path;
    {
        // The kernel stores the first four bytes and refuses the rest.
        const testsupport::FileSizeLimitScope limit(4, SIG_IGN);
        EXPECT_FALSE(writer->addToFile(ID, OWNER, QByteArrayLiteral("0123456789"), nullptr, &path));
    }
    expectLogged(1164,
                 QStringLiteral("An error occurred while writing the file, file.fileName()='%1'").arg(storedPath(ID)));
    // Unlike a write refused by the id checks, this one has already set the path. The four stored
    // bytes are not rolled back and the entry stays.
    EXPECT_EQ(path, storedPath(ID));
    EXPECT_EQ(bytesOf(path), QByteArrayLiteral("0123"));
    EXPECT_TRUE(writer->isThereFileInProgress(ID));
}

TEST_F(FileStorageWriterTest, AVanishedRootIsNotRecreated)
{
    ASSERT_TRUE(QDir(root).removeRecursively());

    // A write makes the two folder levels but not the root. With the root gone, the first level
    // "ab" already fails, which is the folder the message names.
    EXPECT_FALSE(writer->addToFile(ID, OWNER, QByteArray()));
    expectLogged(1160, QStringLiteral("Could not create subdirectory, folderName='ab'"));
    EXPECT_FALSE(QFileInfo::exists(root));
}

TEST_F(FileStorageWriterTest, RemovingAnUnfinishedFileDeletesItAndForgetsIt)
{
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("partial")));

    EXPECT_TRUE(writer->removeFile(ID));
    EXPECT_FALSE(QFileInfo::exists(storedPath(ID)));
    EXPECT_FALSE(writer->isThereFileInProgress(ID));
    // The folders stay.
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/ab/cd")).isDir());

    // The successful removal dropped the entry, so the same id is now unknown. This differs from
    // removeFileFromStorage, which reports success for a file that is not there.
    EXPECT_FALSE(writer->removeFile(ID));
    expectLogged(1166, QStringLiteral("There is no such file with the given ID to remove it, id='abcd1234'"));
    EXPECT_FALSE(writer->removeFile(QString()));
    expectLogged(1165, QStringLiteral("The file's ID is not specified to remove it"));
    EXPECT_FALSE(writer->removeFile(QStringLiteral("../x")));
    expectLogged(1170, QStringLiteral("id='../x'"));
}

TEST_F(FileStorageWriterTest, RemovingAStoredFileLeavesItsFolders)
{
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArrayLiteral("done")));
    const QString path = writer->finalizeFile(ID, OWNER);

    // The entry ended with finalizeFile, so this removal has to find the file from its id alone.
    EXPECT_TRUE(writer->removeFileFromStorage(ID));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(entriesBelow(root), QStringList({QStringLiteral("ab"), QStringLiteral("ab/cd")}));
}

TEST_F(FileStorageWriterTest, RemovingAFileNeverStoredSucceedsAndSaysWhatWasMissing)
{
    // These two files lay out ab/00 and ab/cd, so each case below stops one step further:
    // "0123abcd" finds no folder "01", "ab12abcd" finds "ab" but no "12", and "abcd1111" finds
    // both folders but no file.
    ASSERT_TRUE(writer->addToFile(QStringLiteral("ab000000"), OWNER, QByteArray()));
    ASSERT_TRUE(writer->addToFile(QStringLiteral("abcd0000"), OWNER, QByteArray()));
    struct Case
    {
        QString id;
        quint64 messageId;
        QString text;
    };
    const QList<Case> cases{
        {QStringLiteral("0123abcd"), 3860,
         QStringLiteral("Could not found directory to remove file, folderName='01', fileId='0123abcd'")},
        {QStringLiteral("ab12abcd"), 3861,
         QStringLiteral("Could not found directory to remove file, subFolderName='12', fileId='ab12abcd'")},
        {QStringLiteral("abcd1111"), 3862, QStringLiteral("File could not be found to remove, fileId='abcd1111'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        // A file that is already absent counts as removed; the message alone tells at which step
        // it was missed.
        EXPECT_TRUE(writer->removeFileFromStorage(c.id));
        expectLogged(c.messageId, c.text);
    }
}

TEST_F(FileStorageWriterTest, RemovingAStoredFileRefusesIdsThatLeaveTheRoot)
{
    // Taken as path components, "..xx" would name <root>/../xx/..xx.
    const QString outside = temp.filePath(QStringLiteral("xx/..xx"));
    writeBytes(outside, QByteArrayLiteral("outside"));

    EXPECT_FALSE(writer->removeFileFromStorage(QStringLiteral("..xx")));
    expectLogged(1170, QStringLiteral("id='..xx'"));
    // An empty id is refused like a malformed one, and does not count as a file that is already
    // gone.
    EXPECT_FALSE(writer->removeFileFromStorage(QString()));
    EXPECT_EQ(bytesOf(outside), QByteArrayLiteral("outside"));
}

TEST_F(FileStorageWriterTest, OnlyAFileWhereTheLayoutPutsOneCountsAsStored)
{
    struct Case
    {
        const char* what;
        QStringList files;
        QStringList folders;
        bool stored;
    };
    // The second case collects near misses: a file in the root, "ab/abcd" one level too high,
    // "ab/cd/cdab" whose name does not start with its folders, "abc/de/abcde" with a first folder
    // of three characters, and a folder standing where a file belongs.
    const Case cases[] = {
        {"an empty root", {}, {}, false},
        {"files and folders outside the layout",
         {QStringLiteral("quarantine.db.sqlite.salt"), QStringLiteral("ab/abcd"), QStringLiteral("ab/cd/cdab"),
          QStringLiteral("abc/de/abcde")},
         {QStringLiteral("ab/cd/abcd1234")},
         false},
        {"a stored file", {QStringLiteral("ab/cd/abcd1234")}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The root is emptied for each case while the writer stays the same, so the answer has to
        // come from the disk and not from what this writer has stored.
        ASSERT_TRUE(QDir(root).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(root));
        for (const QString& file : c.files)
            writeBytes(root + QLatin1Char('/') + file, "x");
        for (const QString& folder : c.folders)
            ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + folder));
        EXPECT_EQ(writer->hasStoredFiles(), c.stored);
    }
    // A file that is still being written, and still empty, counts as stored as well.
    ASSERT_TRUE(writer->addToFile(ID, OWNER, QByteArray()));
    EXPECT_TRUE(writer->hasStoredFiles());
}

TEST(FileStorageWriterConstructionTest, AFailedConstructionThrowsWhatWentWrong)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString file = temp.filePath(QStringLiteral("file"));
    // A regular file cannot hold a folder, whoever runs the test, so the third case fails for root
    // too.
    writeBytes(file, QByteArray());
    testsupport::LogCapture log;
    struct Case
    {
        const char* what;
        QString path;
        QString message;
        quint64 messageId;
        QString logged;
    };
    const QList<Case> cases{
        {"a relative path", QStringLiteral("relative/store"),
         QStringLiteral("FileStorage must be given absolute path: relative/store"), 1154,
         QStringLiteral("Given path is not absolute, path='relative/store'")},
        {"no path", QString(), QStringLiteral("FileStorage must be given absolute path: "), 1154, QString()},
        {"a folder under a file", file + QStringLiteral("/store"),
         QStringLiteral("Error creating directory: %1/store").arg(file), 1155,
         QStringLiteral("Could not create directory, dir.absolutePath()='%1/store'").arg(file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testsupport::thrownMessage([&] { FileStorageWriter writer(c.path); }, 0), c.message);
        // One capture serves all cases and two of them log 1154, so the check asks for at least
        // one line, not exactly one.
        EXPECT_FALSE(testsupport::linesOf(log.sync(), c.messageId, c.logged).isEmpty());
    }
}

TEST(FileStorageWriterConstructionTest, TheRootAndItsParentsAreCreated)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.filePath(QStringLiteral("a/b/store"));

    const FileStorageWriter writer(root);

    // Checked on its own because entriesBelow would also return an empty list for a root that was
    // never made.
    EXPECT_TRUE(QFileInfo(root).isDir());
    EXPECT_EQ(entriesBelow(root), QStringList());
}

// Whatever the umask lets others have, a store gives them nothing: its
// folders are 0700 and its files 0600, also where an earlier run left an
// open root or a readable file.
TEST(FileStorageWriterConstructionTest, FoldersAndFilesAreTheAccountsAloneWhateverTheUmask)
{
    // Set before any folder is made: the 0755 and 0644 asserted below as the starting point depend
    // on this mask, not on the one the test was started with.
    const UmaskScope shellUmask;
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString made = temp.filePath(QStringLiteral("data/quarantine"));
    const QString left = temp.filePath(QStringLiteral("left"));
    ASSERT_TRUE(QDir().mkpath(left));
    ASSERT_EQ(modeOf(left), "0755");
    writeBytes(left + QStringLiteral("/ab/cd/abcd1234"), QByteArrayLiteral("stale"));
    ASSERT_EQ(modeOf(left + QStringLiteral("/ab/cd/abcd1234")), "0644");

    // One root does not exist yet, the other is open to all and already holds a readable file
    // under ID.
    for (const QString& root : {made, left}) {
        SCOPED_TRACE(root.toStdString());
        FileStorageWriter writer(root);
        EXPECT_EQ(modeOf(root), "0700");
        // ID meets the stale file and its folders in the second root, while "ef015678" needs new
        // folders in both.
        for (const QString& id : {ID, QStringLiteral("ef015678")}) {
            ASSERT_TRUE(writer.addToFile(id, OWNER, QByteArrayLiteral("first ")));
            ASSERT_TRUE(writer.addToFile(id, OWNER, QByteArrayLiteral("second")));
            const QString path = writer.finalizeFile(id, OWNER);
            EXPECT_EQ(bytesOf(path), QByteArrayLiteral("first second"));
            // Holds for the stale file too, which started as 0644: emptying a file does not change
            // its mode, so the writer has to tighten it.
            EXPECT_EQ(modeOf(path), "0600");
        }
    }
    // The parent made on the way to the root is closed as well, not just the root.
    EXPECT_EQ(modeOf(temp.filePath(QStringLiteral("data"))), "0700");
    EXPECT_EQ(modeOf(made + QStringLiteral("/ab")), "0700");
    EXPECT_EQ(modeOf(made + QStringLiteral("/ab/cd")), "0700");
    EXPECT_EQ(modeOf(made + QStringLiteral("/ef/01")), "0700");
    // Folders an earlier run made keep their mode: the root closes them to others.
    EXPECT_EQ(modeOf(left + QStringLiteral("/ab/cd")), "0755");
    EXPECT_EQ(modeOf(left + QStringLiteral("/ef/01")), "0700");
}

// The probe file is opened for writing with truncation, then deleted.
TEST(FileStorageWriterConstructionTest, TheWritabilityProbeTruncatesAndRemovesATestfile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.filePath(QStringLiteral("store"));
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
    writeBytes(elsewhere, QByteArrayLiteral("old content"));
    ASSERT_TRUE(QDir().mkpath(root));
    // A second name of the same file shows what was done to it.
    ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(),
                     QFile::encodeName(root + QStringLiteral("/testfile")).constData()),
              0);

    // Deleting root/testfile takes away one name only; the content stays reachable as "elsewhere".
    // An empty file there proves the truncation, which the missing testfile alone would not show.
    const FileStorageWriter writer(root);

    EXPECT_EQ(entriesBelow(root), QStringList());
    EXPECT_EQ(bytesOf(elsewhere), QByteArray());
}

// Root may write anywhere, so a child process of this test takes the
// identity of an account without rights on the folder.
TEST(FileStorageWriterConstructionTest, AFolderTheAccountCannotWriteIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking another account's identity needs root";
    const testsupport::Account nobody = testsupport::lookUpAccount(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody.found);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.path();
    // Open to look into, closed to writing by anyone but root.
    ASSERT_TRUE(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther));
    // Worked out before the child starts, so the child only has to compare.
    const QString expected = QStringLiteral("Given directory is not writable: %1").arg(QDir(root).absolutePath());

    // The child can hand back nothing but its exit status, and a gtest failure recorded there
    // would not reach this process. The lambda therefore returns a number for each outcome.
    const int status = testsupport::exitStatusAs(nobody, [&] {
        try {
            const FileStorageWriter writer(root);
        } catch (const tesk::Exception& e) {
            return e.message() == expected && e.getExceptionCode() == 0 ? 0 : 1;
        }
        return 2;
    });

    EXPECT_EQ(status, 0) << "1: another failure, 2: no failure, 255: no identity";
    EXPECT_EQ(entriesBelow(root), QStringList());
}

// Several owners write, append and finalize at once; every file holds
// exactly its owner's bytes.
TEST(FileStorageWriterThreadTest, OwnersOnManyThreadsEachGetTheirOwnBytes)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    FileStorageWriter writer(temp.filePath(QStringLiteral("store")));
    constexpr int WRITERS = 6;
    constexpr int FILES_EACH = 8;
    constexpr int CHUNKS = 5;
    // Both numbers become four hexadecimal digits: writer 2, file 5 gives "00020005", stored in
    // 00/02. All of these ids start with "00", so the threads also compete to create that first
    // folder.
    const auto idOf = [](int writerIndex, int file) {
        return QStringLiteral("%1%2").arg(writerIndex, 4, 16, QLatin1Char('0')).arg(file, 4, 16, QLatin1Char('0'));
    };
    // Each chunk names its file and its position, such as "00020005:3;", so a lost, repeated,
    // misplaced or foreign chunk changes the bytes compared at the end.
    const auto chunkOf = [](const QString& id, int chunk) {
        return QStringLiteral("%1:%2;").arg(id).arg(chunk).toLatin1();
    };
    // One long file is appended to while the other owners finalize theirs.
    const QString longId = QStringLiteral("ffff0000");
    constexpr int LONG_CHUNKS = 200;
    // Sized before the threads start, with one slot per file: writer 2, file 5 uses 2 * 8 + 5 =
    // 21. No two threads write the same element, so no lock is needed.
    std::vector<QString> finalized(WRITERS * FILES_EACH);
    // One counter per thread, the last one for the long file. Threads count their failures, and
    // the checks follow after the join.
    std::vector<int> failures(WRITERS + 1, 0);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int chunk = 0; chunk < LONG_CHUNKS; ++chunk) {
            if (!writer.addToFile(longId, QStringLiteral("long"), chunkOf(longId, chunk)))
                ++failures[WRITERS];
        }
    });
    for (int w = 0; w < WRITERS; ++w) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            const QString owner = QString::number(w);
            for (int f = 0; f < FILES_EACH; ++f) {
                const QString id = idOf(w, f);
                for (int chunk = 0; chunk < CHUNKS; ++chunk) {
                    if (!writer.addToFile(id, owner, chunkOf(id, chunk)))
                        ++failures[w];
                }
                finalized[w * FILES_EACH + f] = writer.finalizeFile(id, owner);
            }
        });
    }
    // Results may be read only after all threads are joined.
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures, std::vector<int>(WRITERS + 1, 0));
    for (int w = 0; w < WRITERS; ++w) {
        for (int f = 0; f < FILES_EACH; ++f) {
            const QString id = idOf(w, f);
            QByteArray expected;
            for (int chunk = 0; chunk < CHUNKS; ++chunk)
                expected += chunkOf(id, chunk);
            EXPECT_EQ(finalized[w * FILES_EACH + f], writer.genFilePathFromFileId(id));
            EXPECT_EQ(bytesOf(writer.genFilePathFromFileId(id)), expected) << id.toStdString();
        }
    }
    QByteArray expectedLong;
    for (int chunk = 0; chunk < LONG_CHUNKS; ++chunk)
        expectedLong += chunkOf(longId, chunk);
    // Its thread never finalized the long file, so its entry must have survived the 48
    // finalizations made around it.
    EXPECT_TRUE(writer.isThereFileInProgress(longId));
    EXPECT_EQ(bytesOf(writer.finalizeFile(longId, QStringLiteral("long"))), expectedLong);
}

} // namespace
