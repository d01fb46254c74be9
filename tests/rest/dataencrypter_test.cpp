#include "rest/dataencrypter.h"

#include "rest/opensslcli.h"

#include "support/filesizelimit.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tesk::rest::DataEncrypter;
using testsupport::opensslDes3Cfb8;
using testsupport::thrownMessage;
using testsupport::withOddParity;

namespace {

// 24 key bytes none of which has odd parity, so every byte gets adjusted.
const QByteArray evenKey = QByteArray::fromHex("00030506090a0c0f11121417181b1d1e21222427282b2d2e");

DataEncrypter keyed(const QByteArray& key)
{
    DataEncrypter encrypter;
    encrypter.init(key);
    return encrypter;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

} // namespace

TEST(DataEncrypterTest, EmptyInputsGiveEmptyResults)
{
    const DataEncrypter encrypter = keyed(evenKey);
    EXPECT_TRUE(encrypter.encrypt(QByteArray()).isEmpty());
    EXPECT_TRUE(encrypter.encrypt(QString()).isEmpty());
    EXPECT_TRUE(encrypter.decryptToBytes(QByteArray()).isEmpty());
    EXPECT_TRUE(encrypter.decrypt(QByteArray()).isNull());
}

TEST(DataEncrypterTest, CipherKeepsLengthRoundTripsAndIsDeterministic)
{
    const DataEncrypter encrypter = keyed(evenKey);
    QByteArray plain;
    QByteArray previousCipher;
    for (int length = 1; length <= 70; ++length) {
        plain.append(static_cast<char>(length * 37));
        const QByteArray cipher = encrypter.encrypt(plain);
        ASSERT_EQ(cipher.size(), plain.size());
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(encrypter.encrypt(plain), cipher);
        EXPECT_EQ(encrypter.decryptToBytes(cipher), plain);
        // Stream mode: a longer plain text extends the shorter one's cipher.
        EXPECT_TRUE(cipher.startsWith(previousCipher));
        previousCipher = cipher;
    }
    const QString text = QStringLiteral("Grüße, 東京 — 🔑 {\"pin_code\":\"x\"}");
    EXPECT_EQ(encrypter.decrypt(encrypter.encrypt(text)), text);
}

TEST(DataEncrypterTest, MatchesTheStandardCipherWithParityAdjustedKeyAndIv)
{
    const QByteArray plain = "{\"host\":\"127.0.0.1\",\"port\":5432,\"type\":\"local\"}";
    const DataEncrypter encrypter = keyed(evenKey);
    const QByteArray adjusted = withOddParity(evenKey);
    ASSERT_NE(adjusted, evenKey);

    EXPECT_EQ(encrypter.encrypt(plain), opensslDes3Cfb8(plain, adjusted, false));
    EXPECT_EQ(opensslDes3Cfb8(encrypter.encrypt(plain), adjusted, true), plain);
}

TEST(DataEncrypterTest, RawKeyBytesArePaddedAndParityAdjusted)
{
    const QByteArray plain = "some secret";
    struct Case
    {
        const char* name;
        QByteArray key;
        QByteArray sameAs;
    };
    const Case cases[] = {
        {"empty key is three parts of 0x01", QByteArray(), QByteArray(24, '\x01')},
        {"short key is zero-padded", QByteArray("abcdefgh"), QByteArray("abcdefgh") + QByteArray(16, '\0')},
        {"bytes after the 24th are ignored", evenKey + "tail", evenKey},
        {"bit 0 does not count", evenKey, withOddParity(evenKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyed(c.key).encrypt(plain), keyed(c.sameAs).encrypt(plain));
    }
    EXPECT_NE(keyed(evenKey).encrypt(plain), keyed(QByteArray(24, '\x01')).encrypt(plain));
}

TEST(DataEncrypterTest, Base64KeySkipsCharactersOutsideTheAlphabet)
{
    const QByteArray plain = "some secret";
    QString wrapped = QString::fromLatin1(evenKey.toBase64());
    wrapped.insert(10, QStringLiteral("\r\n"));
    wrapped.insert(4, QStringLiteral(" *"));
    DataEncrypter encrypter;
    encrypter.setKey(wrapped);
    EXPECT_EQ(encrypter.encrypt(plain), keyed(evenKey).encrypt(plain));
}

TEST(DataEncrypterTest, CipherWithoutKeyThrows)
{
    const DataEncrypter encrypter;
    EXPECT_EQ(thrownMessage([&] { encrypter.encrypt(QByteArray("x")); }, 0),
              QStringLiteral("Data encrypter used before it was given a key"));
}

class DataEncrypterKeyFileTest : public testing::Test
{
protected:
    QString keyPath() const { return dir.filePath(QStringLiteral("quillon_postgres.cat")); }
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); }

    QTemporaryDir dir;
};

TEST_F(DataEncrypterKeyFileTest, MissingFileIsCreatedPrivateAndReusable)
{
    DataEncrypter first;
    first.init(keyPath());

    const QByteArray key = readFile(keyPath());
    ASSERT_EQ(key.size(), 24);
    EXPECT_EQ(key, withOddParity(key));
    EXPECT_EQ(QFile::permissions(keyPath()),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("quillon_postgres.cat")});

    const QByteArray cipher = first.encrypt(QByteArray("credentials"));
    DataEncrypter second;
    second.init(keyPath());
    EXPECT_EQ(second.decryptToBytes(cipher), QByteArray("credentials"));
    EXPECT_EQ(readFile(keyPath()), key);
    EXPECT_EQ(keyed(key).encrypt(QByteArray("credentials")), cipher);
}

TEST_F(DataEncrypterKeyFileTest, NewKeysAreRandom)
{
    DataEncrypter encrypter;
    encrypter.init(keyPath());
    const QByteArray first = readFile(keyPath());
    ASSERT_TRUE(QFile::remove(keyPath()));
    encrypter.init(keyPath());
    EXPECT_NE(readFile(keyPath()), first);
}

TEST_F(DataEncrypterKeyFileTest, ExistingFilesOfAtLeast24BytesAreUsedAndKept)
{
    for (const QByteArray& content : QList<QByteArray>{evenKey, evenKey + QByteArray("012345")}) {
        SCOPED_TRACE(content.size());
        writeFile(keyPath(), content);
        DataEncrypter encrypter;
        encrypter.init(keyPath());
        EXPECT_EQ(encrypter.encrypt(QByteArray("abc")), keyed(evenKey).encrypt(QByteArray("abc")));
        EXPECT_EQ(readFile(keyPath()), content);
    }
}

TEST_F(DataEncrypterKeyFileTest, ShortFilesThrowAndStayUntouched)
{
    for (const QByteArray& content : QList<QByteArray>{QByteArray(), evenKey.left(8), evenKey.left(23)}) {
        SCOPED_TRACE(content.size());
        writeFile(keyPath(), content);
        DataEncrypter encrypter;
        EXPECT_EQ(thrownMessage([&] { encrypter.init(keyPath()); }, 0),
                  QStringLiteral("Key file %1 is shorter than 24 bytes").arg(keyPath()));
        EXPECT_EQ(readFile(keyPath()), content);
    }
}

TEST_F(DataEncrypterKeyFileTest, UnreadableOrUncreatableFilesThrowNamingThePath)
{
    // A folder in place of the key file cannot be read as one.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("quillon_postgres.cat")));
    DataEncrypter encrypter;
    EXPECT_TRUE(thrownMessage([&] { encrypter.init(keyPath()); }, 0)
                    .startsWith(QStringLiteral("Could not read key file %1: ").arg(keyPath())));
    EXPECT_TRUE(QFileInfo(keyPath()).isDir());

    const QString inMissingFolder = dir.filePath(QStringLiteral("missing/quillon_postgres.cat"));
    EXPECT_TRUE(thrownMessage([&] { encrypter.init(inMissingFolder); }, 0)
                    .startsWith(QStringLiteral("Could not create key file %1: ").arg(inMissingFolder)));
    EXPECT_FALSE(QFileInfo::exists(inMissingFolder));
}

// The key reaches its name only whole and synced, through the project's
// atomic writer: a write cut short names the writer's step and leaves
// neither a key file nor a temporary one.
TEST_F(DataEncrypterKeyFileTest, AKeyFileCutShortLeavesNothingBehind)
{
    DataEncrypter encrypter;
    QString message;
    {
        const testsupport::FileSizeLimitScope limit(8, SIG_IGN);
        message = thrownMessage([&] { encrypter.init(keyPath()); }, 0);
    }
    const QString expected = QStringLiteral("Could not create key file %1: Could not write \"%1\": ").arg(keyPath());
    EXPECT_TRUE(message.startsWith(expected)) << message.toStdString();
    EXPECT_EQ(entries(), QStringList());
}

TEST_F(DataEncrypterKeyFileTest, ConcurrentCreatorsAgreeOnOneKey)
{
    constexpr int threadCount = 8;
    std::vector<QByteArray> ciphers(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            DataEncrypter encrypter;
            encrypter.init(keyPath());
            ciphers[i] = encrypter.encrypt(QByteArray("shared secret"));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const QByteArray expected = keyed(readFile(keyPath())).encrypt(QByteArray("shared secret"));
    for (const QByteArray& cipher : ciphers)
        EXPECT_EQ(cipher, expected);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("quillon_postgres.cat")});
}
