// The streaming signature against one-call signatures and verification with
// the certificate's public key, on keys and certificates made at test time.

#include "common/sign/streamsignaturegenerator.h"

#include "common/foundation/exception.h"
#include "support/testcertificates.h"
#include "support/testsignatures.h"
#include "support/thrown.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

namespace streamsignaturegenerator_test {

namespace {

using tesk::StreamSignatureGenerator;
using testsupport::TestKeyKind;

// The signature of the pieces fed one by one, as raw bytes.
QByteArray streamed(const QSslKey& key, const std::vector<QByteArray>& pieces)
{
    // The generator takes the private key as PEM text, written here without a pass phrase.
    StreamSignatureGenerator generator(key.toPem());
    for (const QByteArray& piece : pieces)
        generator.writeData(piece);
    return QByteArray::fromHex(generator.getSignature().toLatin1());
}

QByteArray joined(const std::vector<QByteArray>& pieces)
{
    QByteArray all;
    for (const QByteArray& piece : pieces)
        all += piece;
    return all;
}

TEST(StreamSignatureGeneratorTest, PiecesAreSignedAsTheirWholeAndVerifyWithTheCertificate)
{
    const testsupport::TestPki rsa = testsupport::makeTestPki(TestKeyKind::Rsa);
    // The explicit length keeps the zero byte: built from the bare literal, the array would end
    // after "a". The piece shows that data is signed by length and not as a C string.
    const std::vector<QByteArray> threePieces{"---\nbatch_id: ", QByteArray("a\0b", 3), "\n...\n"};
    // With no writeData() call at all, the result has to equal the signature of empty data.
    const std::vector<QByteArray> nothing{};
    const std::vector<QByteArray> emptyPieces{"", "", "whole", ""};
    // Pointers are listed because an initializer list of the vectors themselves would copy them.
    for (const auto* pieces : {&threePieces, &nothing, &emptyPieces}) {
        SCOPED_TRACE(joined(*pieces).toStdString());
        const QByteArray signature = streamed(rsa.server.key, *pieces);
        // PKCS #1 v1.5 is deterministic: the same bytes as the one-call signature.
        EXPECT_EQ(signature, testsupport::signSha256(rsa.server.key, joined(*pieces)));
        EXPECT_TRUE(testsupport::verifiesSha256(rsa.server.certificate, joined(*pieces), signature));
        // The two negative checks show that verification depends on both inputs: one changes the
        // data by a single byte, the other uses the authority's certificate, which holds a
        // different key.
        EXPECT_FALSE(testsupport::verifiesSha256(rsa.server.certificate, joined(*pieces) + "x", signature));
        EXPECT_FALSE(testsupport::verifiesSha256(rsa.authority.certificate, joined(*pieces), signature));
    }
    // ECDSA signs with a fresh random number each time: it verifies.
    const testsupport::TestPki ec = testsupport::makeTestPki(TestKeyKind::Ec);
    const QByteArray signature = streamed(ec.server.key, threePieces);
    EXPECT_TRUE(testsupport::verifiesSha256(ec.server.certificate, joined(threePieces), signature));
    // Dropping the last byte is enough to make verification fail.
    EXPECT_FALSE(testsupport::verifiesSha256(ec.server.certificate, joined(threePieces).chopped(1), signature));
}

TEST(StreamSignatureGeneratorTest, TheSignatureIsTakenOnceAsLowerCaseHexadecimalOfTwoDigitsPerByte)
{
    const QSslKey key = testsupport::makeTestKey(TestKeyKind::Rsa);
    StreamSignatureGenerator generator(key.toPem());
    generator.writeData("data");
    const QString signature = generator.getSignature();
    // RSA 2048: 256 bytes.
    EXPECT_EQ(signature.size(), 512);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{512}$")).match(signature).hasMatch())
        << signature.toStdString();
    // The first call ends the signature, so a second one yields an empty string and not the same
    // digits again.
    EXPECT_EQ(generator.getSignature(), QString());
    // Nothing more is signed once it is taken.
    EXPECT_EQ(testsupport::thrownMessage([&] { generator.writeData("more"); }),
              QStringLiteral("OpenSSL::EVP_DigestSignUpdate error: 0"));
    // The refused write does not bring a signature back.
    EXPECT_EQ(generator.getSignature(), QString());
}

TEST(StreamSignatureGeneratorTest, AKeyThatCannotStartASignatureIsRefusedWithOpensslsErrorCode)
{
    const testsupport::TestPki pki = testsupport::makeTestPki(TestKeyKind::Rsa);
    const QByteArray pem = pki.server.key.toPem();
    struct Case
    {
        const char* what;
        QByteArray key;
    };
    // The malformed key loses 60 characters from its middle and keeps its first and last lines.
    // The certificate and the public key are well-formed PEM but contain no private key to sign
    // with.
    const Case cases[] = {
        {"no key", {}},
        {"a malformed key", pem.left(200) + pem.mid(260)},
        {"a key with a pass phrase", pki.server.key.toPem("secret")},
        {"a certificate", pki.server.certificate.toPem()},
        {"a public key", pki.server.certificate.publicKey().toPem()},
        {"text", "not a key"},
    };
    // The number is left open because OpenSSL's code depends on the reason for the refusal.
    const QRegularExpression refusal(QStringLiteral("^OpenSSL::EVP_DigestSignInit error: [0-9]+$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor itself has to throw, as nothing else is called in the lambda.
        const QString thrown = testsupport::thrownMessage([&] { StreamSignatureGenerator generator(c.key); });
        EXPECT_TRUE(refusal.match(thrown).hasMatch()) << thrown.toStdString();
    }
    // The refusals leave nothing behind that would fail a good key.
    StreamSignatureGenerator generator(pem);
    generator.writeData("data");
    EXPECT_EQ(generator.getSignature().size(), 512);
}

} // namespace

} // namespace streamsignaturegenerator_test
