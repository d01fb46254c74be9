/*
 * Checks that TotpGenerator turns a Base32 key and a time into the six-digit code of a 30-second
 * window. Results are held against published vectors and against referenceCode, a separate
 * computation on OpenSSL's HMAC; base32 encodes raw keys so that both sides start from the same
 * bytes. The argument type picks the overload: a std::string is the key itself, a QString the path
 * of a key file. The file tests compare with the code for the same key given as text.
 */
#include "common/foundation/util/totpgenerator.h"

#include "common/foundation/exception.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

using tesk::TotpGenerator;

using testsupport::thrownMessage;

namespace {

// The 32-byte key of RFC 6238's SHA-256 vectors, "12345678901234567890123456789012".
const std::string RFC_KEY = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";

// Writes Base32 without = padding, five bits at a time from the top. The letter f is 01100110:
// 01100 gives M, and the remaining 110 is filled with zeros to 11000, which gives Y.
std::string base32(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        // Older bits may fall off the top of the unsigned value; at most 4 + 8 = 12 low bits still
        // matter here.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += alphabet[(buffer >> bits) & 31];
        }
    }
    if (bits > 0)
        text += alphabet[(buffer << (5 - bits)) & 31];
    return text;
}

// RFC 4226 truncation of OpenSSL's HMAC-SHA-256, for comparison.
std::string referenceCode(const std::string& key, qint64 unixSeconds)
{
    const quint64 counter = quint64(unixSeconds / 30);
    unsigned char message[8];
    // Big-endian: second 59 is counter 1, so seven zero bytes are followed by 01.
    for (int i = 0; i < 8; ++i)
        message[i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), message, sizeof message, mac, &length);
    // Between 0 and 15, so the four bytes read end at index 18 at the latest, within the 32 of
    // SHA-256.
    const int offset = mac[length - 1] & 0x0f;
    const quint32 value = ((quint32(mac[offset]) & 0x7f) << 24) | (quint32(mac[offset + 1]) << 16)
                          | (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    char code[7];
    // The width keeps leading zeros: 1234 becomes 001234.
    std::snprintf(code, sizeof code, "%06u", value % 1000000);
    return code;
}

// Other exception types pass through to GoogleTest, and a call that throws nothing yields a text
// that matches none of the expected messages.
std::string thrownDomainError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::domain_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(TotpGeneratorTest, Rfc6238Sha256Vectors)
{
    const std::pair<qint64, const char*> vectors[] = {
        {59, "46119246"},          {1111111109, "68084774"}, {1111111111, "67062674"},
        {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"},
    };
    // The vectors have eight digits and the generator gives the last six: 46119246 becomes 119246.
    for (const auto& [time, code] : vectors)
        EXPECT_EQ(TotpGenerator::generateTotp(RFC_KEY, time), std::string(code).substr(2)) << time;
}

TEST(TotpGeneratorTest, MatchesHmacForManyStepsAndKeys)
{
    // Keys shorter than, equal to and longer than the 64-byte block (the
    // last is hashed first); 200 steps each bring codes with leading zeros.
    const std::string keys[] = {"f", "12345678901234567890", std::string(64, '\x5a'),
                                std::string(100, '\x01') + "tail"};
    int leadingZeros = 0;
    for (const std::string& key : keys) {
        for (qint64 step = 0; step < 200; ++step) {
            const qint64 time = 1600000000 + step * 30;
            const std::string code = TotpGenerator::generateTotp(base32(key), time);
            ASSERT_EQ(code, referenceCode(key, time)) << "key size " << key.size() << " step " << step;
            ASSERT_EQ(code.size(), 6u);
            leadingZeros += code[0] == '0';
        }
    }
    // Proves that the sample reached a code with a leading zero; otherwise the padding could break
    // unseen.
    EXPECT_GT(leadingZeros, 0);
}

TEST(TotpGeneratorTest, ThirtySecondWindows)
{
    // 1111111110 is 37037037 * 30, the first second of a window, and 1111111139 is its last.
    EXPECT_EQ(TotpGenerator::generateTotp(RFC_KEY, 1111111110), TotpGenerator::generateTotp(RFC_KEY, 1111111139));
    EXPECT_NE(TotpGenerator::generateTotp(RFC_KEY, 1111111139), TotpGenerator::generateTotp(RFC_KEY, 1111111140));
}

TEST(TotpGeneratorTest, BlanksAndLetterCaseDoNotMatter)
{
    const std::string plain = "JBSWY3DPEHPK3PXP";
    const std::string reference = TotpGenerator::generateTotp(plain, 1700000000);
    const std::string variants[] = {"jbswy3dpehpk3pxp", "JBSW Y3DP EHPK 3PXP", " jBsW y3dP  EhPk 3pXp ",
                                    "J B S W Y 3 D P E H P K 3 P X P"};
    for (const std::string& variant : variants)
        EXPECT_EQ(TotpGenerator::generateTotp(variant, 1700000000), reference) << variant;
}

TEST(TotpGeneratorTest, ThreeDigitsMakeOneByte)
{
    // M, Z, X: 15 bits, of which the first 8 are 'f' and 7 are dropped.
    EXPECT_EQ(TotpGenerator::generateTotp("MZX", 1234567890), referenceCode("f", 1234567890));
    // After the first byte MY leaves the bits 00 and MZX leaves 0110111; leftover bits, zero or
    // not, do not change the key.
    EXPECT_EQ(TotpGenerator::generateTotp("MZX", 1234567890), TotpGenerator::generateTotp("MY", 1234567890));
}

TEST(TotpGeneratorTest, CharactersOutsideBase32Throw)
{
    // The length argument keeps the NUL in the last key; without it the string would end at JB and
    // hold no bad character.
    const std::string keys[] = {"JBSWY3DP=", "JBSWY0DP", "JBSWY1DP", "JBSWY8DP", "JBSWY9DP",
                                "JBSW-Y3DP", "JBSW\tY3DP", "JBSW\nY3DP", std::string("JB\0SW", 5)};
    for (const std::string& key : keys)
        EXPECT_EQ(thrownDomainError([&] { TotpGenerator::generateTotp(key, 0); }), "Invalid Base32 string") << key;
}

TEST(TotpGeneratorTest, ReadsTheKeyFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("totp.key");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The line end has to be dropped before decoding, since a newline inside a key throws.
    file.write("jbsw y3dp ehpk 3pxp\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    for (const qint64 time : {qint64(59), qint64(1111111109), qint64(20000000000)})
        EXPECT_EQ(TotpGenerator::generateTotpAt(path, time), TotpGenerator::generateTotp("JBSWY3DPEHPK3PXP", time));

    // Retry once should the 30-second window turn between the two calls.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const std::string code = TotpGenerator::generateTotp(path);
        // With 59 before and 60 after, the code could belong to either window, so that attempt
        // proves nothing.
        if (QDateTime::currentSecsSinceEpoch() / 30 != before / 30)
            continue;
        EXPECT_EQ(code, TotpGenerator::generateTotp("JBSWY3DPEHPK3PXP", before));
        return;
    }
    FAIL() << "clock kept crossing a window";
}

TEST(TotpGeneratorTest, KeyFileFailuresNameThePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.filePath("missing.key");
    const QString message = thrownMessage([&] { TotpGenerator::generateTotp(missing); });
    // The reason that follows the colon is not compared.
    EXPECT_TRUE(message.startsWith(QString("Could not read the one-time code key file " + missing + ": ")))
        << message.toStdString();

    EXPECT_TRUE(thrownMessage([&] { TotpGenerator::generateTotp(dir.path()); })
                    .startsWith(QString("Could not read the one-time code key file " + dir.path())));

    const QString blank = dir.filePath("blank.key");
    QFile file(blank);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(" \n");
    file.close();
    EXPECT_EQ(thrownMessage([&] { TotpGenerator::generateTotp(blank); }),
              QString("The one-time code key file " + blank + " holds no key"));

    const QString invalid = dir.filePath("invalid.key");
    QFile invalidFile(invalid);
    ASSERT_TRUE(invalidFile.open(QIODevice::WriteOnly));
    invalidFile.write("JBSWY3DP=\n");
    invalidFile.close();
    // The decoding error comes through with the same text as for a key passed directly, without
    // the path.
    EXPECT_EQ(thrownDomainError([&] { TotpGenerator::generateTotp(invalid); }), "Invalid Base32 string");
}
