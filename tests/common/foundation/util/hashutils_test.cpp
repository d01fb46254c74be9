#include "common/foundation/util/hashutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <functional>

using testsupport::thrownMessage;

namespace {

struct Algorithm
{
    QCryptographicHash::Algorithm algorithm;
    const char* tool;
};

const Algorithm ALGORITHMS[] = {
    {QCryptographicHash::Sha256, "sha256sum"},
    {QCryptographicHash::Sha1, "sha1sum"},
    {QCryptographicHash::Md5, "md5sum"},
};

// The digest the coreutils tool prints for the file.
QString toolDigest(const char* tool, const QString& path)
{
    QProcess process;
    process.start(QString::fromLatin1(tool), {QStringLiteral("--"), path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QStringLiteral("%1 failed on %2").arg(QString::fromLatin1(tool), path);
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

// A device that opens but fails every read.
class UnreadableDevice : public QIODevice
{
protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { return -1; }
};

class HashUtilsTest : public testing::Test
{
protected:
    QTemporaryDir dir;
};

} // namespace

TEST(HashStringTest, DigestsOfUtf8Bytes)
{
    EXPECT_EQ(tesk::hashString("", QCryptographicHash::Sha256),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tesk::hashString("abc", QCryptographicHash::Md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(tesk::hashString("abc", QCryptographicHash::Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(tesk::hashString(QString::fromUtf8("\xc3\xbc"), QCryptographicHash::Md5),
              QString::fromLatin1(QCryptographicHash::hash("\xc3\xbc", QCryptographicHash::Md5).toHex()));
}

TEST_F(HashUtilsTest, FileDigestsMatchTheCommandLineTools)
{
    ASSERT_TRUE(dir.isValid());
    const QString empty = dir.filePath("empty");
    const QString small = dir.filePath("small name with blanks.txt");
    const QString large = dir.filePath("large.bin");
    writeFile(empty, QByteArray());
    writeFile(small, "The quick brown fox\njumps over the lazy dog\n");
    {
        // 64 MiB and a bit, with content that differs between chunks.
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < 65; ++i) {
            block.fill(char('a' + i % 26));
            block[i] = char(i);
            ASSERT_EQ(file.write(block), block.size());
        }
        ASSERT_EQ(file.write("tail"), 4);
    }
    ASSERT_GT(QFileInfo(large).size(), 64ll * 1024 * 1024);

    for (const Algorithm& a : ALGORITHMS) {
        for (const QString& path : {empty, small, large}) {
            const QString expected = toolDigest(a.tool, path);
            EXPECT_EQ(tesk::hashFile(path, a.algorithm), expected) << a.tool << " " << path.toStdString();
            QFile file(path);
            EXPECT_EQ(tesk::hashDevice(&file, a.algorithm), expected);
            EXPECT_FALSE(file.isOpen());
        }
    }
}

TEST_F(HashUtilsTest, DeviceDigestClosesTheDevice)
{
    QByteArray data("some bytes");
    QBuffer buffer(&data);
    EXPECT_EQ(tesk::hashDevice(&buffer, "buffer", QCryptographicHash::Md5),
              QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
    EXPECT_FALSE(buffer.isOpen());
}

TEST_F(HashUtilsTest, UnreadableInputsNameTheFile)
{
    const QString missing = dir.filePath("missing");
    EXPECT_EQ(thrownMessage([&] { tesk::hashFile(missing, QCryptographicHash::Sha256); }, 0),
              QString("File could not be open:" + missing));
    EXPECT_EQ(thrownMessage([&] { tesk::hashFile(dir.path(), QCryptographicHash::Sha256); }, 0),
              QString("File could not be open:" + dir.path()));
    QFile file(missing);
    EXPECT_EQ(thrownMessage([&] { tesk::hashDevice(&file, QCryptographicHash::Sha1); }, 0),
              QString("File could not be open:" + missing));

    UnreadableDevice device;
    EXPECT_EQ(thrownMessage([&] { tesk::hashDevice(&device, "device-7", QCryptographicHash::Md5); }, 0),
              "Hash could not be calculated for file:device-7");
    EXPECT_TRUE(device.isOpen());
}

TEST(IsValidHashTest, Cases)
{
    const QString md5 = "900150983cd24fb0d6963f7d28e17f72";
    const QString sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const QString sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::pair<QString, bool> cases[] = {
        {md5, true},
        {sha1, true},
        {sha256, true},
        {sha256.toUpper(), true},
        {md5.toUpper(), true},
        {md5 + "\n", true},
        {md5 + "0", false},                   // 33
        {sha1.left(39), false},               // 39
        {sha256.left(56), false},             // 56
        {sha256 + sha256, false},             // 128
        {" " + md5, false},
        {md5 + " ", false},
        {md5 + "\n\n", false},
        {md5.left(31) + "g", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(tesk::isValidHash(text), expected) << text.toStdString();
}

TEST(EqualInConstantTimeTest, OnlyTheSameBytesAreEqual)
{
    const struct
    {
        QByteArray a;
        QByteArray b;
        bool equal;
    } cases[] = {
        {"token", "token", true},
        {"", "", true},
        {"token", "tokeN", false},
        {"token", "token0", false}, // a prefix is not equal
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::equalInConstantTime(c.a, c.b), c.equal) << c.a.toStdString() << " / " << c.b.toStdString();
}
