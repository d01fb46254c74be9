/*
 * Checks that files are written, copied and created in one step: the target appears complete with
 * the requested mode, or the folder stays as it was. Table-driven tests cover modes under
 * different umasks and failures at each step, where error text, error kind and folder listing must
 * agree. Size limits on the process make writes fail partway, and a signal handler looks at the
 * temporary file at that very moment. The last tests cover creation that refuses a taken name,
 * also among racing threads.
 */
#include "common/foundation/util/atomicfile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "support/filesizelimit.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/umaskscope.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Equals mode 0600.
constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Equals mode 0644.
constexpr QFileDevice::Permissions WORLD_READABLE =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

mode_t modeOf(const QString& path)
{
    // Zeroed, so a failed stat() gives mode 0. ASSERT cannot be used here, since it needs a
    // function that returns void.
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    // Drops the file type but keeps the set-id and sticky bits, so a stray one would fail the
    // comparison: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

QStringList entriesOf(const QString& folder)
{
    // Hidden and system entries are included so that a leftover temporary file shows whatever its
    // name. Sorting lets two listings be compared directly.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

using testsupport::UmaskScope;

struct ModeRow
{
    const char* name;
    QFileDevice::Permissions permissions;
    // The umask in force during the write.
    mode_t mask;
    mode_t expected;
    bool replacesExisting;
};

// The table sets the umask against the request. WORLD_READABLE is 0644, and a plain open() with
// that mode under umask 077 would leave 0600, so that row passes only if the mode is set
// independently of the umask. In the last row the two user flags give 0600 and ExeGroup adds 0010,
// which makes 0610.
const ModeRow MODE_TABLE[] = {
    {"OwnerOnlyNewFileUnderOpenUmask", OWNER_ONLY, 0, 0600, false},
    {"OwnerOnlyNarrowsAWorldReadableFile", OWNER_ONLY, 0, 0600, true},
    {"WorldReadableUnderClosedUmask", WORLD_READABLE, 077, 0644, false},
    {"WorldReadableReplacesAnExistingFile", WORLD_READABLE, 022, 0644, true},
    {"UserFlagsCountAsOwner", QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeGroup, 0, 0610, false},
};

class AtomicFileModeTest : public testing::TestWithParam<ModeRow>
{
protected:
    // GoogleTest builds a new fixture for each row, so every row starts with an empty folder of
    // its own.
    QTemporaryDir m_dir;
};

// The mode is the one asked for whatever the umask and the previous file's
// mode, and the file holds exactly the new bytes with nothing else beside it.
TEST_P(AtomicFileModeTest, WritesTheContentWithExactlyTheRequestedMode)
{
    const ModeRow& row = GetParam();
    ASSERT_TRUE(m_dir.isValid());
    const QString path = m_dir.filePath(QStringLiteral("target.conf"));
    if (row.replacesExisting) {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // These 29 bytes are longer than the 12 written later, so overwriting in place without
        // truncating would leave a tail.
        old.write("a previous and longer content");
        old.close();
        // chmod() ignores the umask, so the old file really has 0666, a mode that no row expects.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    }
    const QByteArray data("key = value\n");
    QString error;
    QFileDevice::FileError failure = QFileDevice::NoError;
    bool written = false;
    {
        // The umask belongs to the whole process, so the scope covers the write and nothing more.
        const UmaskScope mask(row.mask);
        written = tesk::writeFileAtomically(path, data, row.permissions, &error, &failure);
    }
    ASSERT_TRUE(written) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(failure, QFileDevice::NoError);
    EXPECT_EQ(contentOf(path), data);
    EXPECT_EQ(modeOf(path), row.expected);
    EXPECT_EQ(entriesOf(m_dir.path()), QStringList{QStringLiteral("target.conf")});
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileModeTest, testing::ValuesIn(MODE_TABLE),
                         testsupport::rowName<ModeRow>);

TEST(AtomicFileTest, WritesAnEmptyFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(tesk::writeFileAtomically(path, QByteArray(), OWNER_ONLY));
    // Checked separately because QFileInfo::size() is 0 for a missing file too.
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
}

// The owner is given before the file appears; as root any owner can be set.
TEST(AtomicFileTest, GivesTheRequestedOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("owned"));
    // The user id differs from the 0 that a file created by root starts with, so it can only come
    // from this argument.
    ASSERT_TRUE(tesk::writeFileAtomically(path, "x", OWNER_ONLY, nullptr, nullptr, {65534, 65534}));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, uid_t(65534));
    EXPECT_EQ(info.st_gid, gid_t(65534));
}

// One way to make the write fail, with the step the error text must name and the kind of error to
// report.
struct FailureRow
{
    const char* name;
    // Prepares the folder and returns the path to write; `watched` is the
    // folder that must be left as it was.
    std::function<QString(const QString& root, QString& watched)> prepare;
    // The beginning of the error text; the quoted path and the reason follow it.
    const char* step;
    QFileDevice::FileError failure;
};

const FailureRow FAILURE_TABLE[] = {
    {"MissingFolder",
     [](const QString& root, QString& watched) -> QString {
         watched = root;
         return root + QStringLiteral("/missing/target");
     },
     "Could not create temporary file for", QFileDevice::OpenError},
    // Root may write into any folder, but never below a regular file.
    {"ParentIsARegularFile",
     [](const QString& root, QString& watched) -> QString {
         watched = root;
         QFile file(root + QStringLiteral("/plain"));
         EXPECT_TRUE(file.open(QIODevice::WriteOnly));
         return root + QStringLiteral("/plain/target");
     },
     "Could not create temporary file for", QFileDevice::OpenError},
    {"TargetIsAFolderWithContent",
     [](const QString& root, QString& watched) -> QString {
         watched = root;
         // A file cannot be renamed over a folder, so this row fails after the temporary file has
         // been written and shows whether it is removed.
         EXPECT_TRUE(QDir(root).mkpath(QStringLiteral("target/inside")));
         return root + QStringLiteral("/target");
     },
     "Could not rename temporary file to", QFileDevice::RenameError},
};

class AtomicFileFailureTest : public testing::TestWithParam<FailureRow>
{
};

TEST_P(AtomicFileFailureTest, FailsNamingTheStepAndThePathAndLeavesNothingBehind)
{
    const FailureRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString watched;
    const QString path = row.prepare(dir.path(), watched);
    // Taken after prepare(), so that what prepare() created is part of the expected state.
    const QStringList before = entriesOf(watched);

    QString error;
    QFileDevice::FileError failure = QFileDevice::NoError;
    EXPECT_FALSE(tesk::writeFileAtomically(path, "secret", OWNER_ONLY, &error, &failure));
    EXPECT_TRUE(error.startsWith(QString::fromLatin1(row.step) + QStringLiteral(" \"") + path + QStringLiteral("\": ")))
        << error.toStdString();
    // The 5 stands for the space, the two quotes, the colon and the space after it; anything
    // longer holds at least one character of the reason.
    EXPECT_GT(error.size(), QString::fromLatin1(row.step).size() + path.size() + 5) << "the reason is missing";
    EXPECT_EQ(failure, row.failure);
    EXPECT_EQ(entriesOf(watched), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFailureTest, testing::ValuesIn(FAILURE_TABLE),
                         testsupport::rowName<FailureRow>);

using testsupport::FileSizeLimitScope;

// What the signal handler saw in the folder at the moment of the first byte.
int g_watchedFolder = -1;
// A signal handler may portably write only such objects or lock-free atomics.
volatile sig_atomic_t g_filesSeen = 0;
volatile sig_atomic_t g_modeSeen = 0;

// Runs inside the refused write, while the temporary file exists: records the
// mode of every regular file in the folder with system calls alone.
void recordFolder(int)
{
    // On the stack, because readdir() and its relatives may allocate memory, which a signal
    // handler must not do. The alignment suits the 64-bit fields of the directory records.
    alignas(8) char buffer[4096];
    ::lseek(g_watchedFolder, 0, SEEK_SET);
    // One call is enough for the few entries expected here. An error gives -1, and the loop below
    // is then skipped.
    const long n = ::syscall(SYS_getdents64, g_watchedFolder, buffer, sizeof buffer);
    for (long offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        // Records differ in length, so each one tells where the next begins. This has to come
        // before the continue below, or a skipped entry would be read for ever.
        offset += entry->d_reclen;
        struct stat info {};
        // The entries "." and ".." are folders and drop out here; a symbolic link is judged as
        // itself and not by what it points to.
        if (::fstatat(g_watchedFolder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        g_filesSeen = g_filesSeen + 1;
        g_modeSeen = sig_atomic_t(info.st_mode & 07777);
    }
}

// A permission set and the mode the temporary file must already have when the first write is
// tried.
struct FirstByteRow
{
    const char* name;
    QFileDevice::Permissions permissions;
    mode_t expected;
};

const FirstByteRow FIRST_BYTE_TABLE[] = {
    {"OwnerOnly", OWNER_ONLY, 0600},
    {"WorldReadable", WORLD_READABLE, 0644},
    {"GroupReadable", OWNER_ONLY | QFileDevice::ReadGroup, 0640},
};

class AtomicFileFirstByteTest : public testing::TestWithParam<FirstByteRow>
{
};

// The first byte is refused, so the handler sees the temporary file exactly as
// it is when data would first reach it; the failed write then removes it.
TEST_P(AtomicFileFirstByteTest, TheTemporaryFileHasTheModeBeforeTheFirstByteAndAFailedWriteDropsIt)
{
    const FirstByteRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opened ahead of time, so the handler needs no path and can work relative to this descriptor.
    g_watchedFolder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(g_watchedFolder, 0);
    g_filesSeen = 0;
    g_modeSeen = 0;
    const QString path = dir.filePath(QStringLiteral("target"));

    QString error;
    QFileDevice::FileError failure = QFileDevice::NoError;
    bool written = true;
    {
        // An open umask: a file created with a wide mode would show it.
        const UmaskScope mask(0);
        // With a limit of 0 bytes the very first write is refused and recordFolder runs inside it.
        // The limit ends with the block, before the checks.
        const FileSizeLimitScope limit(0, recordFolder);
        written = tesk::writeFileAtomically(path, "secret", row.permissions, &error, &failure);
    }
    ::close(g_watchedFolder);

    EXPECT_FALSE(written);
    // The target does not exist yet, so the one file seen is the temporary one. A second refused
    // write would run the handler again and raise the count.
    EXPECT_EQ(int(g_filesSeen), 1);
    EXPECT_EQ(mode_t(g_modeSeen), row.expected);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not write \"") + path + QStringLiteral("\": ")))
        << error.toStdString();
    EXPECT_EQ(failure, QFileDevice::WriteError);
    // The listing is taken after the failed call, so it shows whether the temporary file was
    // removed.
    EXPECT_TRUE(entriesOf(dir.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileFirstByteTest, testing::ValuesIn(FIRST_BYTE_TABLE),
                         testsupport::rowName<FirstByteRow>);

// A write cut short keeps the previous content whole.
TEST(AtomicFileTest, AFailedWriteKeepsThePreviousFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(tesk::writeFileAtomically(path, "old", OWNER_ONLY));

    bool written = true;
    {
        // The 4096 bytes below do not fit into 16. The signal that comes with a refused write
        // would end the process by default; ignored, it leaves the write to return an error.
        const FileSizeLimitScope limit(16, SIG_IGN);
        written = tesk::writeFileAtomically(path, QByteArray(4096, 'n'), OWNER_ONLY);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(contentOf(path), QByteArray("old"));
    // Only the old file is left, with no half-written one beside it.
    EXPECT_EQ(entriesOf(dir.path()), QStringList{QStringLiteral("target")});
}

// A copy streams the source in pieces: bytes across many pieces arrive whole,
// with the mode asked for whatever the umask and the source's own mode, over
// the previous file, with nothing left beside it.
TEST(AtomicFileTest, CopiesAFileOfManyPiecesWithTheRequestedMode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    QByteArray data;
    // Numbers and spaces, "0 1 2 " and so on, never repeat a number, so a lost, doubled or swapped
    // piece changes the bytes. The loop stops at 300002 bytes, the first length not below 300000.
    for (int i = 0; data.size() < 300000; ++i)
        data += QByteArray::number(i) + ' ';
    ASSERT_TRUE(tesk::writeFileAtomically(source, data, OWNER_ONLY));
    // A folder of its own for the copy, so the source does not appear in the listing at the end.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    const QString path = dir.filePath(QStringLiteral("out/copy.bin"));
    ASSERT_TRUE(tesk::writeFileAtomically(path, "previous", OWNER_ONLY));

    QString error;
    bool copied = false;
    {
        // This umask would cut 0644 down to 0600, which is also the mode of the source and of the
        // old target, so 0644 can only come from the argument.
        const UmaskScope mask(077);
        copied = tesk::copyFileAtomically(source, path, WORLD_READABLE, &error);
    }
    ASSERT_TRUE(copied) << error.toStdString();
    EXPECT_EQ(contentOf(path), data);
    EXPECT_EQ(modeOf(path), mode_t(0644));
    // The copy must leave the source's mode alone.
    EXPECT_EQ(modeOf(source), mode_t(0600));
    EXPECT_EQ(entriesOf(dir.filePath(QStringLiteral("out"))), QStringList{QStringLiteral("copy.bin")});
}

// One way to make a copy fail, with the path the error must name: the source's or the target's.
struct CopyFailureRow
{
    const char* name;
    // Prepares the folder; the source and target paths, relative to it.
    std::function<void(const QString& root)> prepare;
    const char* source;
    const char* target;
    // The text before the quoted path, and whether that path is the source.
    const char* step;
    bool namesSource;
    QFileDevice::FileError failure;
};

// A folder can be opened for reading on Linux and only the read itself fails. The two source rows
// therefore name different steps but share ReadError, while the target rows report the kind that
// belongs to the failing step.
const CopyFailureRow COPY_FAILURE_TABLE[] = {
    {"MissingSource", [](const QString&) {}, "missing", "target", "Could not open", true, QFileDevice::ReadError},
    {"SourceIsAFolder", [](const QString& root) { EXPECT_TRUE(QDir(root).mkdir(QStringLiteral("folder"))); },
     "folder", "target", "Could not read", true, QFileDevice::ReadError},
    {"TargetIsAFolderWithContent",
     [](const QString& root) {
         EXPECT_TRUE(tesk::writeFileAtomically(root + QStringLiteral("/source"), "x", OWNER_ONLY));
         EXPECT_TRUE(QDir(root).mkpath(QStringLiteral("folder/inside")));
     },
     "source", "folder", "Could not rename temporary file to", false, QFileDevice::RenameError},
    {"MissingTargetFolder",
     [](const QString& root) { EXPECT_TRUE(tesk::writeFileAtomically(root + QStringLiteral("/source"), "x", OWNER_ONLY)); },
     "source", "missing/target", "Could not create temporary file for", false, QFileDevice::OpenError},
};

class AtomicFileCopyFailureTest : public testing::TestWithParam<CopyFailureRow>
{
};

// A failed copy names what failed and keeps the previous target whole.
TEST_P(AtomicFileCopyFailureTest, FailsNamingTheStepAndKeepsThePreviousTarget)
{
    const CopyFailureRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    row.prepare(dir.path());
    // Written in every row, also where the copy aims at another path; there it is a bystander that
    // must stay unchanged.
    ASSERT_TRUE(tesk::writeFileAtomically(dir.filePath(QStringLiteral("target")), "previous", OWNER_ONLY));
    const QStringList before = entriesOf(dir.path());
    const QString source = dir.filePath(QString::fromLatin1(row.source));
    const QString target = dir.filePath(QString::fromLatin1(row.target));

    QString error;
    QFileDevice::FileError failure = QFileDevice::NoError;
    EXPECT_FALSE(tesk::copyFileAtomically(source, target, WORLD_READABLE, &error, &failure));
    const QString named = row.namesSource ? source : target;
    EXPECT_TRUE(error.startsWith(QString::fromLatin1(row.step) + QStringLiteral(" \"") + named + QStringLiteral("\": ")))
        << error.toStdString();
    EXPECT_EQ(failure, row.failure);
    // Same names as before the copy: no temporary file is left and nothing has been removed.
    EXPECT_EQ(entriesOf(dir.path()), before);
    EXPECT_EQ(contentOf(dir.filePath(QStringLiteral("target"))), QByteArray("previous"));
}

INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileCopyFailureTest, testing::ValuesIn(COPY_FAILURE_TABLE),
                         testsupport::rowName<CopyFailureRow>);

// A copy cut short by a full disk keeps the previous target whole.
TEST(AtomicFileTest, ACopyCutShortKeepsThePreviousFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source"));
    // Written before the limit is set, since 200000 bytes would not fit under it either.
    ASSERT_TRUE(tesk::writeFileAtomically(source, QByteArray(200000, 's'), OWNER_ONLY));
    const QString path = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(tesk::writeFileAtomically(path, "old", OWNER_ONLY));

    QFileDevice::FileError failure = QFileDevice::NoError;
    bool copied = true;
    {
        // The copy gets partway and is refused at 70000 bytes, so a temporary file with real data
        // in it has to be dropped.
        const FileSizeLimitScope limit(70000, SIG_IGN);
        copied = tesk::copyFileAtomically(source, path, WORLD_READABLE, nullptr, &failure);
    }
    EXPECT_FALSE(copied);
    EXPECT_EQ(failure, QFileDevice::WriteError);
    EXPECT_EQ(contentOf(path), QByteArray("old"));
    EXPECT_EQ(entriesOf(dir.path()), (QStringList{QStringLiteral("source"), QStringLiteral("target")}));
}

// Creating never replaces: a name that is taken keeps its file, and the
// caller learns that it was taken rather than that the write failed.
TEST(AtomicFileTest, CreatingKeepsAFileThatIsThere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("target"));
    // Starts as true, so finding it false afterwards shows that the successful call has set it.
    bool existed = true;
    ASSERT_TRUE(tesk::createFileAtomically(path, "first", OWNER_ONLY, nullptr, nullptr, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(contentOf(path), QByteArray("first"));
    EXPECT_EQ(modeOf(path), mode_t(0600));

    QString error;
    QFileDevice::FileError failure = QFileDevice::NoError;
    EXPECT_FALSE(tesk::createFileAtomically(path, "second", WORLD_READABLE, &error, &failure, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(failure, QFileDevice::RenameError);
    // Linking fails when the name is taken, whereas a rename would replace the file. The text
    // names the link step, while the kind of error is still RenameError.
    EXPECT_EQ(error, QStringLiteral("Could not link temporary file to \"%1\": File exists").arg(path));
    EXPECT_EQ(contentOf(path), QByteArray("first"));
    // The refused call asked for 0644, so the old mode shows that it did not touch the file.
    EXPECT_EQ(modeOf(path), mode_t(0600));
    EXPECT_EQ(entriesOf(dir.path()), QStringList{QStringLiteral("target")});

    // Any other failure is no sign of a file that is there.
    EXPECT_FALSE(tesk::createFileAtomically(dir.filePath(QStringLiteral("missing/target")), "x", OWNER_ONLY, nullptr,
                                            &failure, &existed));
    // Still true from the call before, so this failure must have reset it.
    EXPECT_FALSE(existed);
    EXPECT_EQ(failure, QFileDevice::OpenError);
}

TEST(AtomicFileTest, OfCreatorsRacingForOneNameExactlyOneWins)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("target"));
    constexpr int creators = 8;
    // Each thread writes only its own element, so no lock is needed. 1 means created, 0 means the
    // name was taken, and -1 means any other failure.
    std::vector<int> won(creators, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < creators; ++i) {
        // The index is captured by value, because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            bool existed = false;
            won[size_t(i)] = tesk::createFileAtomically(path, QByteArray::number(i), OWNER_ONLY, nullptr, nullptr,
                                                        &existed)
                ? 1
                : (existed ? 0 : -1);
        });
    }
    // All threads must have ended before their results are read.
    for (std::thread& thread : threads)
        thread.join();
    int winner = -1;
    for (int i = 0; i < creators; ++i) {
        EXPECT_NE(won[size_t(i)], -1) << i;
        if (won[size_t(i)] == 1) {
            // Fails on a second winner, as the first one has already replaced the -1.
            EXPECT_EQ(winner, -1) << "two creators won";
            winner = i;
        }
    }
    ASSERT_NE(winner, -1);
    // Each creator writes its own number, so the content shows whether a loser has overwritten the
    // winner's file.
    EXPECT_EQ(contentOf(path), QByteArray::number(winner));
    EXPECT_EQ(entriesOf(dir.path()), QStringList{QStringLiteral("target")});
}

} // namespace
