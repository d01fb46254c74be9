// Images signed by the osslsigncode command: the records of a dual
// signature and which signers verify.

#include "common/digsigparser/yvo_dgsg_parser_factory.h"

#include "support/qtprinters.h"
#include "support/signedimages.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace signedimages_it {

using testsupport::PeFormat;

// Serial numbers differ while most names are the same, so a record can be traced to its signer and
// a verdict cannot follow from the name.
struct Signers
{
    // Must stay the first member: the initialisers below call it, and members are initialised in
    // the order they are declared.
    testsupport::CodeSigningPki pki;
    testsupport::CodeSigner selfSigned = pki.selfSigned("Example Corp Ltd", 0x51);
    testsupport::CodeSigner issued = pki.issued("Example Corp Ltd", 0x52);
    testsupport::CodeSigner nested = pki.issued("Nested Signer Inc", 0x53);
    // Issued by the same authority for other uses than signing code.
    testsupport::CodeSigner tlsServer = pki.issued("Example Corp Ltd", 0x54, {"critical,digitalSignature", "serverAuth"});
    // The pair gives the key usage and then the extended key usage; nullptr leaves that extension
    // out. Each of these certificates departs from a code signing one in a single respect.
    testsupport::CodeSigner noPurpose = pki.issued("Example Corp Ltd", 0x55, {"critical,digitalSignature", nullptr});
    testsupport::CodeSigner keyEncipherment =
        pki.issued("Example Corp Ltd", 0x56, {"critical,keyEncipherment", "codeSigning"});
    testsupport::CodeSigner noKeyUsage = pki.issued("Example Corp Ltd", 0x57, {nullptr, "codeSigning"});
};

// The test framework makes a new fixture object for each test, so the directory, bundle and image
// counter start afresh, while the static signers are shared by the whole suite.
class SignedPeImageIT : public testing::Test
{
protected:
    static void SetUpTestSuite() { signers = std::make_unique<Signers>(); }
    static void TearDownTestSuite() { signers.reset(); }

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a directory to write to.
        ASSERT_TRUE(dir.isValid());
        bundle = writeFile(QStringLiteral("bundle.pem"), signers->pki.authorityPem());
    }

    // The file is closed, and its buffer written out, when the function returns, so the path can
    // go straight to another reader. A second call with the same name replaces the contents.
    // EXPECT is used because ASSERT needs a function returning void.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return file.fileName();
    }

    // The image signed by the signer with the digest, and by the nested
    // signer with SHA-256 when one is given.
    QString signedImage(PeFormat format, const testsupport::CodeSigner& signer, const char* digest,
                        const testsupport::CodeSigner* nested = nullptr)
    {
        // The counter keeps one test's images apart: the first call makes image-1.exe,
        // image-1-signed.exe and, with a nested signer, image-1-dual.exe.
        const QString name = QStringLiteral("image-%1").arg(++images);
        const QString unsignedPath = writeFile(name + QStringLiteral(".exe"),
                                               testsupport::makePeImage(format, format == PeFormat::Pe32
                                                                                    ? testsupport::MACHINE_I386
                                                                                    : testsupport::MACHINE_AMD64));
        const QString signedPath = dir.filePath(name + QStringLiteral("-signed.exe"));
        const QString error = testsupport::signImage(unsignedPath, signedPath, signer, digest, false, dir.path());
        EXPECT_EQ(error, QString());
        if (!nested)
            return signedPath;
        const QString dualPath = dir.filePath(name + QStringLiteral("-dual.exe"));
        // Takes the signed file as its input and passes true, where the first call passed false,
        // so this signature joins the primary one.
        EXPECT_EQ(testsupport::signImage(signedPath, dualPath, *nested, "sha256", true, dir.path()), QString());
        return dualPath;
    }

    static QVariantList records(YvoDgsgParser& parser)
    {
        QVariantMap out;
        EXPECT_EQ(parser.getSignerInfos(out), 0);
        // A missing entry gives an empty list, which the caller's size check then reports.
        return out.value(QStringLiteral("signer_infos")).toList();
    }

    // Each signer's name and whether it verified, in order.
    static QList<std::pair<QString, bool>> verdicts(YvoDgsgParser& parser, const QString& bundle)
    {
        // Keeps the parser's order, so an expected list also fixes which signer comes first.
        QList<std::pair<QString, bool>> result;
        for (const YvoDgsgSignerCheck& check : parser.verifySigners(bundle))
            result.append({check.signer.value(QStringLiteral("vendor_name")).toString(), check.verified});
        return result;
    }

    static qint16 parse(YvoDgsgParser& parser, const QString& path)
    {
        // The size is read from the disk at this moment, so bytes appended to an image are counted
        // in it.
        return parser.parse(path, quint64(QFileInfo(path).size()));
    }

    static inline std::unique_ptr<Signers> signers;
    QTemporaryDir dir;
    QString bundle;
    int images = 0;
};

TEST_F(SignedPeImageIT, ADualSignatureGivesThePrimaryRecordFirstThenTheNestedOne)
{
    for (const PeFormat format : {PeFormat::Pe32, PeFormat::Pe32Plus}) {
        SCOPED_TRACE(format == PeFormat::Pe32 ? "PE32" : "PE32+");
        const QString path = signedImage(format, signers->selfSigned, "sha1", &signers->nested);
        const std::shared_ptr<YvoDgsgParser> parser = YvoDgsgParserFactory::createSigParser(QStringLiteral("exe"));
        ASSERT_EQ(parse(*parser, path), 0);
        const QVariantList list = records(*parser);
        // Fatal, because at(1) below must not be reached with a shorter list.
        ASSERT_EQ(list.size(), 2);
        const QVariantMap primary = list.at(0).toMap();
        const QVariantMap nested = list.at(1).toMap();
        // The two signatures differ in digest, name, issuer and serial number, so records given in
        // the wrong order fail here.
        EXPECT_EQ(primary.value("digest_algorithm"), "sha1");
        EXPECT_EQ(primary.value("vendor_name"), "Example Corp Ltd");
        EXPECT_EQ(primary.value("issuer"), "Example Corp Ltd");
        // Serial numbers are given as hexadecimal text: 0x51 reads 51, not 81.
        EXPECT_EQ(primary.value("serial_number"), "51");
        EXPECT_EQ(primary.value("version"), "2");
        EXPECT_EQ(primary.value("digest_encryption_algorithm"), "rsaEncryption");
        EXPECT_EQ(nested.value("digest_algorithm"), "sha256");
        EXPECT_EQ(nested.value("vendor_name"), "Nested Signer Inc");
        // Issued by the test authority, so the issuer differs from the signer's name; the
        // self-signed record above has the same name in both.
        EXPECT_EQ(nested.value("issuer"), "Quillon Test Code CA");
        EXPECT_EQ(nested.value("serial_number"), "53");
    }
}

TEST_F(SignedPeImageIT, OnlyASignatureOverThisFileFromATrustedChainVerifies)
{
    const QString selfSigned = signedImage(PeFormat::Pe32, signers->selfSigned, "sha256");
    const QString issued = signedImage(PeFormat::Pe32Plus, signers->issued, "sha256");
    const QString dual = signedImage(PeFormat::Pe32, signers->selfSigned, "sha1", &signers->nested);
    QFile original(issued);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray signedBytes = original.readAll();
    QByteArray bytes = signedBytes;
    // Flipping the lowest bit is sure to change the byte, whatever it held. It lies in the
    // section's contents, which the signature covers.
    bytes[testsupport::SECTION_OFFSET + 10] = char(bytes[testsupport::SECTION_OFFSET + 10] ^ 1);
    const QString tampered = writeFile(QStringLiteral("tampered.exe"), bytes);
    // Built from the untouched bytes, so the appended text is the only difference.
    const QString trailing = writeFile(QStringLiteral("trailing.exe"), signedBytes + "trailing");
    // The checksum is left out of the digest: tools rewrite it.
    bytes = signedBytes;
    // The checksum lies 64 bytes into the optional header in both PE32 and PE32+, so the offset
    // holds for this PE32+ image. Adding 1 changes its lowest byte even at 255, where it wraps to
    // 0.
    const int checksumField = testsupport::OPTIONAL_HEADER_OFFSET + 64;
    bytes[checksumField] = char(bytes[checksumField] + 1);
    const QString checksum = writeFile(QStringLiteral("checksum.exe"), bytes);

    using Verdicts = QList<std::pair<QString, bool>>;
    // The bundle is part of the row, so the same issued image can be checked with it, without it
    // and with a path that does not exist.
    struct Row
    {
        const char* name;
        QString path;
        QString bundle;
        Verdicts expected;
    };
    // Images signed inside the table are made before the loop starts, so a signing failure is
    // reported without a row's name. The dual row shows that each signer is judged alone: the
    // self-signed primary fails while the nested one verifies.
    const Row rows[] = {
        {"self-signed", selfSigned, bundle, {{"Example Corp Ltd", false}}},
        {"issued by the authority the bundle names", issued, bundle, {{"Example Corp Ltd", true}}},
        {"issued, without the bundle", issued, QString(), {{"Example Corp Ltd", false}}},
        {"issued, the bundle missing", issued, dir.filePath("none.pem"), {{"Example Corp Ltd", false}}},
        {"one byte changed after signing", tampered, bundle, {{"Example Corp Ltd", false}}},
        {"bytes after the signature", trailing, bundle, {{"Example Corp Ltd", false}}},
        {"only the checksum changed", checksum, bundle, {{"Example Corp Ltd", true}}},
        {"dual: the nested signer alone", dual, bundle, {{"Example Corp Ltd", false}, {"Nested Signer Inc", true}}},
        {"issued for TLS servers only", signedImage(PeFormat::Pe32, signers->tlsServer, "sha256"), bundle,
         {{"Example Corp Ltd", false}}},
        {"issued without an extended key usage", signedImage(PeFormat::Pe32, signers->noPurpose, "sha256"), bundle,
         {{"Example Corp Ltd", false}}},
        {"issued for code signing with a key for encipherment only",
         signedImage(PeFormat::Pe32, signers->keyEncipherment, "sha256"), bundle, {{"Example Corp Ltd", false}}},
        {"issued for code signing without a key usage", signedImage(PeFormat::Pe32, signers->noKeyUsage, "sha256"),
         bundle, {{"Example Corp Ltd", false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new parser for each row keeps results from carrying over. The images are named .exe,
        // so this also runs the parser made for dll on them.
        const std::shared_ptr<YvoDgsgParser> parser = YvoDgsgParserFactory::createSigParser(QStringLiteral("dll"));
        // Parsing has to succeed even for the changed images: a bad signature shows in the
        // verdicts, not here.
        ASSERT_EQ(parse(*parser, row.path), 0);
        EXPECT_EQ(verdicts(*parser, row.bundle), row.expected);
    }
}

TEST_F(SignedPeImageIT, AFailedCheckSaysWhy)
{
    const std::shared_ptr<YvoDgsgParser> parser = YvoDgsgParserFactory::createSigParser(QStringLiteral("exe"));
    // Nothing has been parsed yet, so there are no signers to check, even with a valid bundle.
    EXPECT_TRUE(parser->verifySigners(bundle).isEmpty());
    struct Row
    {
        const char* name;
        // Points into the suite's shared signers, which outlive the table.
        const testsupport::CodeSigner* signer;
        const char* failure;
    };
    const Row rows[] = {
        {"self-signed", &signers->selfSigned, "certificate chain does not verify"},
        // The chain verifies: what it was issued for does not.
        {"issued for TLS servers only", &signers->tlsServer, "not issued for code signing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The parser is reused here, so the second parse must replace the first image's signer; if
        // signers piled up, the count below would be 2.
        ASSERT_EQ(parse(*parser, signedImage(PeFormat::Pe32, *row.signer, "sha256")), 0);
        const QList<YvoDgsgSignerCheck> checks = parser->verifySigners(bundle);
        ASSERT_EQ(checks.size(), 1);
        EXPECT_FALSE(checks.first().verified);
        // Looks for a part of the text, so the message may carry more detail around it.
        EXPECT_TRUE(checks.first().failure.contains(QLatin1String(row.failure))) << checks.first().failure.toStdString();
    }
}

} // namespace signedimages_it
