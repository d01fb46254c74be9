#include "update/ziparchive.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/samplefiles.h"
#include "support/thrown.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace ziparchive_test {

using tesk::update::copyZipEntry;
using tesk::update::extractZipArchive;
using tesk::update::ZipCopy;
using tesk::update::ZipExtraction;
using tesk::update::ZipWriting;
using tesk::update::writeZipArchive;

constexpr quint64 INCOMPLETE = 91;
constexpr quint64 INTERRUPTED = 92;
constexpr quint64 NOT_READ = 93;
constexpr quint64 EXTRACTED = 94;
// As QFile reads back a file of mode 0600 that the process owns.
constexpr QFile::Permissions PRIVATE = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

ZipWriting writing()
{
    ZipWriting w;
    w.category = QStringLiteral("test.zip");
    w.notRead = {NOT_READ, QStringLiteral("not read")};
    w.incomplete = {INCOMPLETE, QStringLiteral("incomplete")};
    w.interrupted = {INTERRUPTED, QStringLiteral("interrupted")};
    return w;
}

ZipExtraction extraction(const QString& archive)
{
    ZipExtraction e;
    e.category = QStringLiteral("test.zip");
    e.archiveParameter = QStringLiteral("archive");
    e.archiveName = archive;
    e.ids.extracted = EXTRACTED;
    e.readFailure = QStringLiteral("corrupt or wrong password");
    return e;
}

class ZipArchiveTest : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString write(const QString& name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return file.fileName();
    }

    QByteArray read(const QString& file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
    }

    QTemporaryDir m_dir;
};

TEST_F(ZipArchiveTest, AnEncryptedArchiveUnpacksOnlyWithItsPassword)
{
    // More than a piece, so that an entry is written and read in several.
    const QByteArray large(3 * 1048576 + 17, 'x');
    const QList<QString> files{write(QStringLiteral("a.json"), "{\"a\":1}"), write(QStringLiteral("b.bin"), large)};
    const QString archive = path(QStringLiteral("out.zip"));
    ZipWriting w = writing();
    w.password = "secret";
    w.permissions = QFile::ReadOwner | QFile::WriteOwner;
    ASSERT_TRUE(writeZipArchive(files, archive, w));
    EXPECT_EQ(QFile::permissions(archive), PRIVATE);

    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("wrong")));
    ZipExtraction e = extraction(archive);
    e.password = QByteArray("other");
    QFile wrongFile(archive);
    EXPECT_EQ(testsupport::thrownMessage([&] { extractZipArchive(wrongFile, path(QStringLiteral("wrong")), e); }),
              e.readFailure);
    EXPECT_TRUE(QFile::exists(archive));

    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("right")));
    e.password = QByteArray("secret");
    QFile rightFile(archive);
    EXPECT_EQ(testsupport::thrownMessage([&] { extractZipArchive(rightFile, path(QStringLiteral("right")), e); }),
              QStringLiteral("no exception"));
    EXPECT_EQ(read(path(QStringLiteral("right/a.json"))), "{\"a\":1}");
    EXPECT_EQ(read(path(QStringLiteral("right/b.bin"))), large);
    EXPECT_EQ(QFile::permissions(path(QStringLiteral("right/b.bin"))), PRIVATE);
    EXPECT_FALSE(QFile::exists(archive));
}

TEST_F(ZipArchiveTest, AnEntryWithASpoiltChecksumFailsAndIsLoggedAsExtractedOnlyWhenAsked)
{
    const QString plain = path(QStringLiteral("plain.zip"));
    testsupport::writeArchive(plain, {{QStringLiteral("a.txt"), "alpha", {}}});
    QFile spoilt(path(QStringLiteral("spoilt.zip")));
    ASSERT_TRUE(spoilt.open(QIODevice::WriteOnly));
    QFile original(plain);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    spoilt.write(testsupport::zipWithSpoiltChecksums(original.readAll()));
    spoilt.close();

    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        ZipExtraction e = extraction(spoilt.fileName());
        e.extractedBeforeChecksum = before;
        testsupport::LogCapture capture;
        EXPECT_EQ(testsupport::thrownMessage([&] { extractZipArchive(spoilt, m_dir.path(), e); }), e.readFailure);
        EXPECT_EQ(capture.countId(EXTRACTED), before ? 1 : 0);
        EXPECT_TRUE(spoilt.exists());
    }
}

struct AbortCase
{
    const char* name;
    // Which file of the list is no readable file: a folder, a missing one.
    const char* spoilt;
    // The interruption answers true from this question on; 0: never.
    int interruptedAt;
    quint64 cause;
};

const AbortCase AbortCases[] = {
    {"folder", "folder", 0, NOT_READ},
    {"missing", "missing", 0, NOT_READ},
    {"interrupted_before_a_file", nullptr, 1, INTERRUPTED},
    {"interrupted_inside_a_file", nullptr, 2, INTERRUPTED},
};

class ZipWriterAbort : public ZipArchiveTest, public ::testing::WithParamInterface<AbortCase>
{
};

TEST_P(ZipWriterAbort, LeavesNoArchiveBehind)
{
    const AbortCase& row = GetParam();
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("folder")));
    QList<QString> files{write(QStringLiteral("a"), "alpha")};
    if (row.spoilt)
        files.append(path(QString::fromLatin1(row.spoilt)));
    const QString archive = path(QStringLiteral("out.zip"));
    ZipWriting w = writing();
    int asked = 0;
    w.isInterrupted = [&] { return row.interruptedAt != 0 && ++asked >= row.interruptedAt; };

    testsupport::LogCapture capture;
    EXPECT_FALSE(writeZipArchive(files, archive, w));
    EXPECT_FALSE(QFile::exists(archive));
    EXPECT_EQ(capture.countId(row.cause), 1);
    EXPECT_EQ(capture.countId(INCOMPLETE), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ZipWriterAbort, testing::ValuesIn(AbortCases), testsupport::rowName<AbortCase>);

TEST(ZipEntryCopyTest, MoreThanTheLimitIsARefusalAndAFailedFlushAWriteFailure)
{
    QByteArray bytes(1000, 'y');
    QBuffer entry(&bytes);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QTemporaryDir dir;
    QFile out(dir.filePath(QStringLiteral("out")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    EXPECT_EQ(copyZipEntry(entry, out, 256, 999), ZipCopy::NotRead);

    entry.seek(0);
    EXPECT_EQ(copyZipEntry(entry, out, 256, 1000), ZipCopy::Copied);

    // A full disk shows only when the buffered bytes are flushed.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        GTEST_SKIP() << "no /dev/full here";
    entry.seek(0);
    EXPECT_EQ(copyZipEntry(entry, full, 256), ZipCopy::NotWritten);
}

} // namespace ziparchive_test
