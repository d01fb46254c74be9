// The PE certificate-table walk and the PKCS#7 signer records, on images
// and signatures made in the test.

#include "common/digsigparser/cert_parsers/pkcs7/yvo_dgsg_pkcs7_parser.h"
#include "common/digsigparser/yvo_dgsg_parser_factory.h"
#include "common/digsigparser/yvo_dgsg_pe_parser.h"

#include "support/qtprinters.h"
#include "support/signedimages.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

#include <memory>

namespace yvo_dgsg_parser_test {

using testsupport::PeFormat;

// The lookup ignores letter case and nothing else. A leading or trailing blank, or a known type
// with more text around it such as "dll.exe", counts as unknown and yields a null pointer.
TEST(YvoDgsgParserFactory, PeTypesInAnyCaseGetThePeParserAndOtherTypesNone)
{
    for (const char* type : {"EXE", "Dll", "DLL", "exe", "acm", "ax", "cpl", "drv", "efi", "mui", "ocx", "scr", "sys", "tsp",
                             "exe_sfx", "EXE_SFX"}) {
        const std::shared_ptr<YvoDgsgParser> parser = YvoDgsgParserFactory::createSigParser(QString::fromLatin1(type));
        EXPECT_TRUE(std::dynamic_pointer_cast<YvoDgsgPeParser>(parser)) << type;
    }
    for (const char* type : {"msi", "zip", "", " exe", "exe ", "pe", "dll.exe"})
        EXPECT_FALSE(YvoDgsgParserFactory::createSigParser(QString::fromLatin1(type))) << '"' << type << '"';
    // The lists are compared in order, so a type that is added, removed or moved has to be changed
    // here as well. The entries are lower case.
    EXPECT_EQ(peFiletypes, (QList<QString>{"acm", "ax", "cpl", "dll", "drv", "efi", "exe", "mui", "ocx", "scr", "sys",
                                           "tsp", "exe_sfx"}));
}

TEST(YvoDgsgCertParserFactory, OnlyPkcs7HasAParser)
{
    EXPECT_TRUE(std::dynamic_pointer_cast<YvoDgsgPkcs7Parser>(
        YvoDgsgCertParserFactory::createCertParser(YvoDgsgCertParser::Pkcs7)));
    // The cast makes a format value that has no parser behind it. The factory has to answer null
    // here, not fall back to PKCS#7.
    EXPECT_FALSE(YvoDgsgCertParserFactory::createCertParser(YvoDgsgCertParser::CertFormat(1)));
}

// The keys and the signature blob are made once and shared by all tests of the suite, so a test
// must not change them. The directory and the file counter belong to a single test.
class YvoDgsgPeParserTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        pki = std::make_unique<testsupport::CodeSigningPki>();
        // The serial number needs 37 bits, so a record that cut it to 32 would not show the
        // expected 1A2B3C4D5E.
        signer = std::make_unique<testsupport::CodeSigner>(pki->issued("Example Corp Ltd", 0x1A2B3C4D5EL));
        blob = std::make_unique<QByteArray>(testsupport::signedData(*signer, "signed content"));
    }
    static void TearDownTestSuite()
    {
        // Released in the reverse order of creation, so the signer goes before the key
        // infrastructure that issued it.
        blob.reset();
        signer.reset();
        pki.reset();
    }

    // Each call writes a new file, image-1, image-2 and so on, so no parse can meet the bytes of
    // an earlier one. The QFile closes on return, which flushes the data before the parser opens
    // the path.
    QString write(const QByteArray& bytes)
    {
        const QString path = dir.filePath(QStringLiteral("image-%1").arg(++files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Parses the bytes as a file of their size (or of the size given).
    qint16 parse(YvoDgsgParser& parser, const QByteArray& bytes, qint64 fileSize = -1)
    {
        // The size is passed apart from the file, so a row can claim a size the file does not
        // have. Only a negative value selects the real one; 0 would be handed on as it is.
        return parser.parse(write(bytes), fileSize < 0 ? quint64(bytes.size()) : quint64(fileSize));
    }

    static inline std::unique_ptr<testsupport::CodeSigningPki> pki;
    static inline std::unique_ptr<testsupport::CodeSigner> signer;
    static inline std::unique_ptr<QByteArray> blob;
    QTemporaryDir dir;
    int files = 0;
};

QByteArray signedImage(PeFormat format, quint16 machine, const QByteArray& blob, qint64 dwLength = -1)
{
    return testsupport::withCertificate(testsupport::makePeImage(format, machine), format, blob, dwLength);
}

QByteArray withMagic(QByteArray image, quint16 magic)
{
    // Overwrites the two bytes at the start of the optional header. The image came in by value and
    // data() detaches it, so the caller's bytes stay as they were.
    qToLittleEndian(magic, image.data() + testsupport::OPTIONAL_HEADER_OFFSET);
    return image;
}

// The codes tell how far the walk got: -1 the file did not open, -2 no PE header was found, -3 no
// usable certificate entry, -6 the blob did not decode, 0 success.
TEST_F(YvoDgsgPeParserTest, TheWalkAnswersItsCodeForEachKindOfFile)
{
    const QByteArray pe32 = testsupport::makePeImage(PeFormat::Pe32, testsupport::MACHINE_I386);
    QByteArray pastEnd = pe32;
    // Offset 0x3C of the DOS header holds the position of the PE header. Here it points 65536
    // bytes into the file.
    qToLittleEndian<quint32>(0x10000, pastEnd.data() + 0x3C);
    const QByteArray signed32 = signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, *blob);
    struct Row
    {
        const char* name;
        QByteArray bytes;
        qint64 fileSize; // -1: the bytes' size
        qint16 code;
    };
    // A DOS header takes 64 bytes, so 63 is one short, while the 215 bytes of text are long enough
    // and fail on content. A certificate entry starts with an 8-byte header: dwLength 8 leaves no
    // blob and 4 does not even cover the header. The two rows shortened by 16 bytes show that the
    // entry is held against both the given size and the real file.
    const Row rows[] = {
        {"empty file", QByteArray(), -1, -2},
        {"63 bytes", pe32.left(63), -1, -2},
        {"PE header offset past the end", pastEnd, -1, -2},
        {"text file", QByteArray(200, 'a').prepend("just some text\n"), -1, -2},
        {"headers end after the PE signature", pe32.left(testsupport::PE_HEADER_OFFSET + 4), -1, -3},
        {"headers end before the certificate entry", pe32.left(testsupport::certificateEntryOffset(PeFormat::Pe32)),
         -1, -3},
        {"unsigned PE32 (empty certificate entry)", pe32, -1, -3},
        {"unsigned PE32+", testsupport::makePeImage(PeFormat::Pe32Plus, testsupport::MACHINE_AMD64), -1, -3},
        {"unknown optional header magic", withMagic(signed32, 0x107), -1, -3},
        {"dwLength 8", signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, *blob, 8), -1, -3},
        {"dwLength 4", signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, *blob, 4), -1, -3},
        {"entry ends past the given size", signed32, signed32.size() - 16, -3},
        {"entry ends past the real file", signed32.left(signed32.size() - 16), signed32.size(), -3},
        {"blob not DER PKCS#7", signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, QByteArray(64, 'x')), -1, -6},
        {"signed PE32", signed32, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new parser for each row, because a parser keeps the result of an earlier successful
        // walk.
        YvoDgsgPeParser parser;
        EXPECT_EQ(parse(parser, row.bytes, row.fileSize), row.code);
    }
    YvoDgsgPeParser parser;
    EXPECT_EQ(parser.parse(dir.filePath(QStringLiteral("missing")), 100), -1);
}

// An ARM PE32 image read with the PE32+ layout would find the entry 16 bytes
// too far, where these images hold nothing.
TEST_F(YvoDgsgPeParserTest, TheOptionalHeaderMagicPlacesTheCertificateEntry)
{
    // The data directories start at offset 96 of a PE32 optional header and at 112 of a PE32+ one.
    // The last pair puts an i386 machine on the PE32+ layout, so a walk that chose the layout by
    // machine would miss the entry.
    const std::pair<PeFormat, quint16> images[] = {
        {PeFormat::Pe32, testsupport::MACHINE_I386},
        {PeFormat::Pe32Plus, testsupport::MACHINE_AMD64},
        {PeFormat::Pe32, testsupport::MACHINE_ARMNT},
        {PeFormat::Pe32Plus, testsupport::MACHINE_I386},
    };
    for (const auto& [format, machine] : images) {
        SCOPED_TRACE(testing::Message() << (format == PeFormat::Pe32 ? "PE32" : "PE32+") << " machine " << machine);
        YvoDgsgPeParser parser;
        ASSERT_EQ(parse(parser, signedImage(format, machine, *blob)), 0);
        QVariantMap out;
        ASSERT_EQ(parser.getSignerInfos(out), 0);
        const QVariantList records = out.value(QStringLiteral("signer_infos")).toList();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first().toMap().value(QStringLiteral("vendor_name")), "Example Corp Ltd");
    }
}

TEST_F(YvoDgsgPeParserTest, SignerRecordsCarryTheCertificatesFieldsAndKeepTheMapsOtherKeys)
{
    YvoDgsgPeParser parser;
    ASSERT_EQ(parse(parser, signedImage(PeFormat::Pe32Plus, testsupport::MACHINE_AMD64, *blob)), 0);
    QVariantMap out{{"kept", 1}};
    ASSERT_EQ(parser.getSignerInfos(out), 0);
    EXPECT_EQ(out.value("kept"), 1);
    // The serial number is written in hexadecimal. X.509 counts versions from 0, so a version 3
    // certificate reads as 2. Whole maps are compared, so an extra field in the record fails as
    // well.
    const QVariantMap expected{{"vendor_name", "Example Corp Ltd"},   {"issuer", "Quillon Test Code CA"},
                               {"serial_number", "1A2B3C4D5E"},      {"version", "2"},
                               {"digest_algorithm", "sha256"},       {"digest_encryption_algorithm", "rsaEncryption"}};
    EXPECT_EQ(out.value("signer_infos").toList(), QVariantList{expected});
}

TEST_F(YvoDgsgPeParserTest, SignerInfosNeedASuccessfulWalkAndAFailedOneKeepsTheEarlierParser)
{
    YvoDgsgPeParser fresh;
    QVariantMap out;
    // Without a successful walk there is no certificate parser to ask, which gives -5. The failed
    // walk over the text changes nothing about that, and the map stays untouched.
    EXPECT_EQ(fresh.getSignerInfos(out), -5);
    EXPECT_EQ(parse(fresh, QByteArray("text")), -2);
    EXPECT_EQ(fresh.getSignerInfos(out), -5);
    EXPECT_TRUE(out.isEmpty());

    YvoDgsgPeParser parser;
    ASSERT_EQ(parse(parser, signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, *blob)), 0);
    // The walk over the unsigned image stops before it replaces the certificate parser, so the
    // record read next still belongs to the signed image. The code of the last parse has to be
    // checked before its records are taken for those of the last file.
    EXPECT_EQ(parse(parser, testsupport::makePeImage(PeFormat::Pe32, testsupport::MACHINE_I386)), -3);
    ASSERT_EQ(parser.getSignerInfos(out), 0);
    EXPECT_EQ(out.value("signer_infos").toList().size(), 1);

    // A blob that is no PKCS#7 replaces the parser with one that decoded
    // nothing: no records.
    EXPECT_EQ(parse(parser, signedImage(PeFormat::Pe32, testsupport::MACHINE_I386, QByteArray(16, '\x30'))), -6);
    out.clear();
    ASSERT_EQ(parser.getSignerInfos(out), 0);
    // The key is present with an empty list. A missing key would give an invalid QVariant, which
    // does not equal one.
    EXPECT_EQ(out.value("signer_infos"), QVariantList());
}

TEST_F(YvoDgsgPeParserTest, ACommonNameLongerThan255BytesIsCutTo255)
{
    const QByteArray longName(300, 'N');
    // In a self-signed certificate subject and issuer are the same name, so one long name tests
    // the cut in both fields.
    const testsupport::CodeSigner longSigner = pki->selfSigned(longName, 7);
    YvoDgsgPkcs7Parser parser;
    const QByteArray der = testsupport::signedData(longSigner, "content");
    ASSERT_TRUE(parser.parse(der.constData(), der.size()));
    QVariantMap out;
    // The PKCS#7 parser reports success with 1, while getSignerInfos of the PE parser reports it
    // with 0.
    EXPECT_EQ(parser.getSignerInfos(out), 1);
    const QVariantMap record = out.value("signer_infos").toList().value(0).toMap();
    EXPECT_EQ(record.value("vendor_name"), QString(longName.left(255)));
    EXPECT_EQ(record.value("issuer"), QString(longName.left(255)));
    // Whole bytes are written, two digits each, so serial 7 reads "07".
    EXPECT_EQ(record.value("serial_number"), "07");
}

// A structure that is no SignedData, or one whose signer certificate is
// missing, gives no record rather than one read from absent fields.
TEST_F(YvoDgsgPeParserTest, AStructureWithoutASignerCertificateGivesNoRecord)
{
    const testsupport::CodeSigner other = pki->selfSigned("Other", 9);
    const QByteArray der = testsupport::signedData(other, "content");
    YvoDgsgPkcs7Parser withCertificate;
    // The untouched signature decodes, so the missing record further down comes from the stripped
    // certificates and not from a bad blob.
    ASSERT_TRUE(withCertificate.parse(der.constData(), der.size()));

    // The same signature with its certificate set replaced by an empty one.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_PKCS7 moves the pointer it is given, hence a separate cursor. The holder owns the
    // decoded structure.
    const tesk::openssl::Pkcs7Holder stripped(d2i_PKCS7(nullptr, &cursor, der.size()));
    ASSERT_TRUE(stripped);
    // Frees the certificates together with their stack. The pointer must then be cleared, or the
    // holder would free the same stack again.
    sk_X509_pop_free(stripped->d.sign->cert, X509_free);
    stripped->d.sign->cert = nullptr;
    // A null pointer makes i2d_PKCS7 allocate the output itself. The bytes are copied into the
    // QByteArray before that buffer is freed.
    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS7(stripped.get(), &encoded);
    ASSERT_GT(length, 0);
    const QByteArray strippedDer(reinterpret_cast<const char*>(encoded), length);
    OPENSSL_free(encoded);

    YvoDgsgPkcs7Parser parser;
    ASSERT_TRUE(parser.parse(strippedDer.constData(), strippedDer.size()));
    QVariantMap out;
    EXPECT_EQ(parser.getSignerInfos(out), 1);
    EXPECT_EQ(out.value("signer_infos"), QVariantList());

    // Not SignedData: an enveloped-data-free "data" structure.
    const tesk::openssl::Pkcs7Holder data(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(data.get(), NID_pkcs7_data), 1);
    // Must be null again: i2d_PKCS7 would otherwise write into the buffer that was just freed.
    encoded = nullptr;
    const int dataLength = i2d_PKCS7(data.get(), &encoded);
    ASSERT_GT(dataLength, 0);
    const QByteArray dataDer(reinterpret_cast<const char*>(encoded), dataLength);
    OPENSSL_free(encoded);
    ASSERT_TRUE(parser.parse(dataDer.constData(), dataDer.size()));
    out.clear();
    EXPECT_EQ(parser.getSignerInfos(out), 1);
    EXPECT_EQ(out.value("signer_infos"), QVariantList());
    // The length 7 covers the text without its terminating zero.
    EXPECT_FALSE(parser.parse("not der", 7));
}

} // namespace yvo_dgsg_parser_test
