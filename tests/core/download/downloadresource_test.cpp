#include "core/download/downloadresource.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using tesk::core::BaseDownloadResource;
using tesk::core::DownloadStatus;

namespace {

class DownloadResourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        file.setFileName(folder.filePath(QStringLiteral("target")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QByteArray onDisk()
    {
        file.flush();
        QFile reader(file.fileName());
        EXPECT_TRUE(reader.open(QIODevice::ReadOnly));
        return reader.readAll();
    }

    QTemporaryDir folder;
    QFile file;
    const QUrl url{QStringLiteral("https://example.org/sample.bin")};
};

TEST_F(DownloadResourceTest, ANewResourceIsDownloadingWithNothingWritten)
{
    for (const qint64 size : {qint64(-1), qint64(0), qint64(12345)}) {
        const BaseDownloadResource resource(url, &file, size);
        EXPECT_EQ(resource.getStatus(), DownloadStatus::Downloading) << size;
        EXPECT_EQ(resource.getDownloadedBytes(), 0) << size;
        EXPECT_TRUE(resource.getErrorDetails().isEmpty()) << size;
        EXPECT_EQ(resource.getSize(), size);
        EXPECT_FALSE(resource.isFinished()) << size;
    }
}

TEST_F(DownloadResourceTest, ProgressIsAPercentageOfAKnownSizeWhileTheFileIsOpen)
{
    struct Case
    {
        qint64 size;
        qint64 written;
        int expected;
    };
    // A size of 0 (a non-200 answer's length) must not divide by zero.
    const Case cases[] = {{-1, 0, -1}, {-1, 70, -1}, {100, 50, 50}, {3, 1, 33}, {0, 0, 0}, {10, 15, 150}};
    for (const Case& c : cases) {
        ASSERT_TRUE(file.resize(0));
        ASSERT_TRUE(file.seek(0));
        BaseDownloadResource resource(url, &file, c.size);
        resource.write(QByteArray(c.written, 'p'));
        EXPECT_EQ(resource.getDownloadProgress(), c.expected) << c.size << " " << c.written;
    }

    BaseDownloadResource known(url, &file, 100);
    known.write(QByteArray(100, 'p'));
    file.close();
    EXPECT_EQ(known.getDownloadProgress(), -1);
    EXPECT_TRUE(known.isFinished());
}

TEST_F(DownloadResourceTest, WriteFailsBeyondAKnownSizeWithTheChunkOnDisk)
{
    BaseDownloadResource known(url, &file, 100);
    EXPECT_TRUE(known.write(QByteArray(100, 'a')));
    EXPECT_FALSE(known.write("b"));
    EXPECT_EQ(known.getDownloadedBytes(), 101);
    EXPECT_EQ(onDisk(), QByteArray(100, 'a') + 'b');

    ASSERT_TRUE(file.seek(0));
    BaseDownloadResource unknown(url, &file, -1);
    EXPECT_TRUE(unknown.write(QByteArray(4096, 'c')));
    EXPECT_TRUE(unknown.write(QByteArray(4096, 'c')));
    EXPECT_EQ(unknown.getDownloadedBytes(), 8192);
}

TEST_F(DownloadResourceTest, AFailedWriteFailsWhateverTheSizeAndCountsNothing)
{
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    for (const qint64 size : {qint64(-1), qint64(100)}) {
        BaseDownloadResource resource(url, &file, size);
        EXPECT_FALSE(resource.write("data")) << size;
        EXPECT_EQ(resource.getDownloadedBytes(), 0) << size;
    }
    BaseDownloadResource withoutFile(url, nullptr, -1);
    EXPECT_FALSE(withoutFile.write("data"));
    EXPECT_TRUE(withoutFile.isFinished());
}

TEST_F(DownloadResourceTest, ResetStartsOverWithoutTruncatingTheFile)
{
    BaseDownloadResource resource(url, &file, 5000);
    ASSERT_TRUE(resource.write(QByteArray(1000, 'o')));
    resource.setDownloadStatus(DownloadStatus::DownloadFailed, QStringLiteral("Connection error"));

    resource.reset();
    EXPECT_EQ(file.pos(), 0);
    EXPECT_EQ(resource.getDownloadedBytes(), 0);
    EXPECT_EQ(resource.getStatus(), DownloadStatus::Downloading);
    EXPECT_TRUE(resource.getErrorDetails().isEmpty());
    EXPECT_EQ(resource.getSize(), 5000);

    ASSERT_TRUE(resource.write(QByteArray(10, 'n')));
    EXPECT_EQ(onDisk(), QByteArray(10, 'n') + QByteArray(990, 'o'));
}

TEST_F(DownloadResourceTest, PreAllocateNeedsAKnownSizeAndAFile)
{
    BaseDownloadResource unknown(url, &file, -1);
    EXPECT_FALSE(unknown.preAllocate());
    EXPECT_EQ(file.size(), 0);

    BaseDownloadResource known(url, &file, 4096);
    EXPECT_TRUE(known.preAllocate());
    EXPECT_EQ(QFileInfo(file.fileName()).size(), 4096);

    BaseDownloadResource withoutFile(url, nullptr, 4096);
    EXPECT_FALSE(withoutFile.preAllocate());
}

} // namespace
