#include "common/foundation/filestore.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using tesk::FileStore;

namespace {

class FileStoreTest : public testing::Test
{
protected:
    QString storeFolder() const { return base.filePath(QStringLiteral("filestore")); }
    QString pathOf(const QString& name) const { return storeFolder() + QLatin1Char('/') + name; }

    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir base;
    std::atomic<qint64> now{1'000'000};
    FileStore store{base.path(), [this] { return now.load(); }};
};

} // namespace

TEST_F(FileStoreTest, UploadLookUpAndRemove)
{
    ASSERT_TRUE(store.addFile(QStringLiteral("package.yml")));
    EXPECT_FALSE(store.addFile(QStringLiteral("package.yml")));
    EXPECT_TRUE(store.writeToFile(QStringLiteral("package.yml"), "first,"));
    EXPECT_TRUE(store.writeToFile(QStringLiteral("package.yml"), ""));
    EXPECT_TRUE(store.writeToFile(pathOf(QStringLiteral("package.yml")), "second"));
    EXPECT_TRUE(store.fileUploaded(QStringLiteral("package.yml")));
    EXPECT_TRUE(store.fileUploaded(QStringLiteral("package.yml")));
    EXPECT_FALSE(store.writeToFile(QStringLiteral("package.yml"), "late"));

    const QString path = store.getPath(QStringLiteral("package.yml"));
    EXPECT_EQ(path, pathOf(QStringLiteral("package.yml")));
    EXPECT_EQ(read(path), QByteArray("first,second"));

    EXPECT_FALSE(store.writeToFile(QStringLiteral("unknown"), "x"));
    EXPECT_FALSE(store.fileUploaded(QStringLiteral("unknown")));
    EXPECT_EQ(store.getPath(QStringLiteral("unknown")), QString());

    store.removeFiles({path, pathOf(QStringLiteral("unknown"))});
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(store.getPath(QStringLiteral("package.yml")), QString());
    EXPECT_TRUE(store.addFile(QStringLiteral("package.yml")));
}

TEST_F(FileStoreTest, OnlyUploadedFilesAreRemoved)
{
    ASSERT_TRUE(store.addFile(QStringLiteral("partial.bin")));
    ASSERT_TRUE(store.writeToFile(QStringLiteral("partial.bin"), "abc"));
    store.removeFiles({pathOf(QStringLiteral("partial.bin"))});
    EXPECT_TRUE(QFile::exists(pathOf(QStringLiteral("partial.bin"))));
    EXPECT_EQ(store.getPath(QStringLiteral("partial.bin")), pathOf(QStringLiteral("partial.bin")));
    EXPECT_TRUE(store.writeToFile(QStringLiteral("partial.bin"), "def"));
}

TEST_F(FileStoreTest, NamesAreMatchedExactlyNotBySuffix)
{
    ASSERT_TRUE(store.addFile(QStringLiteral("ab.yml")));
    EXPECT_TRUE(store.addFile(QStringLiteral("b.yml")));
    EXPECT_EQ(store.getPath(QStringLiteral("b.yml")), pathOf(QStringLiteral("b.yml")));
    EXPECT_EQ(store.getPath(QStringLiteral("yml")), QString());
}

TEST_F(FileStoreTest, NamesThatLeaveTheFolderAreRefused)
{
    testsupport::LogCapture capture;
    const QString refused[] = {"", ".", "..", "../escape", "sub/name", QStringLiteral("nul") + QChar(0) + "x"};
    for (const QString& name : refused)
        EXPECT_FALSE(store.addFile(name)) << name.toStdString();
    EXPECT_EQ(capture.countId(1796), int(std::size(refused)));
    EXPECT_FALSE(QFile::exists(base.filePath(QStringLiteral("escape"))));
}

TEST_F(FileStoreTest, ExistingFileIsReusedWithoutTruncation)
{
    {
        QFile leftover(pathOf(QStringLiteral("left.bin")));
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write("0123456789");
    }
    ASSERT_TRUE(store.addFile(QStringLiteral("left.bin")));
    ASSERT_TRUE(store.writeToFile(QStringLiteral("left.bin"), "AB"));
    ASSERT_TRUE(store.fileUploaded(QStringLiteral("left.bin")));
    EXPECT_EQ(read(pathOf(QStringLiteral("left.bin"))), QByteArray("AB23456789"));
}

TEST_F(FileStoreTest, SweepRemovesFilesIdleForThirtyMinutes)
{
    ASSERT_TRUE(store.addFile(QStringLiteral("idle.bin")));
    ASSERT_TRUE(store.addFile(QStringLiteral("busy.bin")));
    ASSERT_TRUE(store.fileUploaded(QStringLiteral("idle.bin")));
    now += 1000;
    ASSERT_TRUE(store.writeToFile(QStringLiteral("busy.bin"), "x"));

    now += 1799999 - 1000;
    store.cleanup_slot();
    EXPECT_TRUE(QFile::exists(pathOf(QStringLiteral("idle.bin"))));

    now += 1;
    store.cleanup_slot();
    EXPECT_FALSE(QFile::exists(pathOf(QStringLiteral("idle.bin"))));
    EXPECT_EQ(store.getPath(QStringLiteral("idle.bin")), QString());
    EXPECT_TRUE(QFile::exists(pathOf(QStringLiteral("busy.bin"))));

    now += 1000;
    store.cleanup_slot();
    EXPECT_FALSE(QFile::exists(pathOf(QStringLiteral("busy.bin"))));
}

TEST(FileStoreLifetimeTest, FolderIsEmptiedAtStartAndRemovedAtTheEnd)
{
    QTemporaryDir base;
    const QString folder = base.filePath(QStringLiteral("filestore"));
    QDir().mkpath(folder + QStringLiteral("/old/deeper"));
    QFile stale(folder + QStringLiteral("/stale.bin"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    {
        FileStore store(base.path());
        EXPECT_TRUE(QDir(folder).isEmpty());
        ASSERT_TRUE(store.addFile(QStringLiteral("kept.bin")));
    }
    EXPECT_FALSE(QDir(folder).exists());
}
