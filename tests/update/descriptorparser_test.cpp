/*
 * Builds small YAML streams in memory, signs them with test keys and checks what the descriptor
 * parser accepts and the exact message when it refuses. A subclass opens the parser's protected
 * members, so the tests can read a field of the parsed data and the certificate in use. The table
 * test runs each stream through a constructor inside a wrapper that catches the exception, then
 * compares one string that stands for either result. The trusted certificate is a setting that
 * scoped objects hold for their lifetime, so such an object has to exist before the descriptor it
 * should affect is constructed.
 */
#include "update/descriptorparser.h"

#include "support/updatetestsupport.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace descriptorparsertest {

using tesk::update::DescriptorParser;
using testsupport::thrownMessage;
using updatetest::signatureHex;
using updatetest::signedDescriptor;
using updatetest::signers;

// Shows what a subclass sees of a descriptor.
class ReadDescriptor : public DescriptorParser
{
public:
    using DescriptorParser::DescriptorParser;
    QString field(const char* key) const
    {
        // A YAML::Node is a handle, so this copies no tree. The copy is non-const, which selects
        // the non-const operator[] although the method is const.
        YAML::Node data = root;
        return QString::fromStdString(data[key].as<std::string>());
    }
    // Static, so the certificate can be read without a descriptor that parses.
    static QByteArray signerCertificate() { return getPackageSignerCertificate(); }
};

// The signature covers these bytes up to and including the "..." line, so one changed byte, such
// as 1.10 to 1.11, makes it invalid.
const QByteArray data = "---\nname: engine\nversion: 1.10\n...\n";
// The same document with other line ends. Replacing each \r\n by \n gives exactly the bytes of the
// constant above, but not a signature that fits them.
const QByteArray dataCrLf = "---\r\nname: engine\r\nversion: 1.10\r\n...\r\n";
// Lacks the "..." line that ends the signed part, so even a signature made over exactly these
// bytes is refused.
const QByteArray unclosed = "---\nname: engine\nversion: 1.10\n";

// The signature's digits folded over lines of a block scalar.
QByteArray folded(const QByteArray& hex)
{
    QByteArray lines;
    // Steps by 60 digits, and mid() cuts the last piece short: 130 digits give lines of 60, 60 and
    // 10. The two spaces of indentation keep each line inside the block scalar.
    for (qsizetype i = 0; i < hex.size(); i += 60)
        lines += "  " + hex.mid(i, 60) + "\n";
    // The ">" style joins the lines with spaces, so the parser receives a signature with blanks
    // between the groups of digits. The text always begins with the constant data, so hex has to
    // be the signature of that document.
    return data + "---\nsignature: >\n" + lines;
}

// Bytes and File both check the signature. Skipping it is a flag of the constructor that takes a
// path.
enum class Via { Bytes, File, FileSkippingSignature };

struct Case
{
    const char* name;
    QByteArray content;
    Via via;
    // "valid" when accepted; else the message with <content> and <path> in
    // place of the content and the file's path.
    QString expected;
};

// googletest makes a new fixture for each test, so the folder and the trusted certificate last for
// one test and are not carried into the next.
class DescriptorEnvelopeTest : public ::testing::Test
{
protected:
    // "valid <name field>" or the message of the exception, with the content
    // and the path put back as placeholders.
    QString outcome(const Case& c)
    {
        const QString path = m_folder.filePath(QStringLiteral("descriptor.yml"));
        // Stays empty when the constructor or the field access throws. The "valid " prefix makes
        // it non-empty on success even if the name were empty, so emptiness alone tells the two
        // results apart.
        QString result;
        const QString message = thrownMessage(
            [&] {
                if (c.via == Via::Bytes) {
                    const ReadDescriptor descriptor(c.content);
                    result = QStringLiteral("valid ") + descriptor.field("name");
                } else {
                    // The rows share one path, so the file has to be written anew before each
                    // parse.
                    updatetest::writeFile(path, c.content);
                    const ReadDescriptor descriptor(path, c.via == Via::FileSkippingSignature);
                    result = QStringLiteral("valid ") + descriptor.field("name");
                }
            },
            0);
        if (!result.isEmpty())
            return result;
        // The content is replaced before the path. The check for empty content is needed because
        // QString::replace with an empty search string would insert the placeholder between the
        // characters; the "empty bytes" row therefore expects nothing after "data=".
        QString shown = message;
        if (!c.content.isEmpty())
            shown.replace(QString::fromLatin1(c.content), QStringLiteral("<content>"));
        return shown.replace(path, QStringLiteral("<path>"));
    }

    QTemporaryDir m_folder;
    // Trusts the key that signedDescriptor uses when no signer is given; the stranger's signature
    // is refused under it.
    updatetest::ScopedSignerCertificate m_trusted;
};

TEST_F(DescriptorEnvelopeTest, SignedDataDocumentsAreAcceptedAndEveryOtherStreamRefusedWithItsMessage)
{
    // The bare digits, for rows that write the signature document by hand: in upper case, folded,
    // under a wrong key, in a sequence or as a plain scalar.
    const QByteArray hex = signatureHex(data);
    const QByteArray signedCrLf = signedDescriptor(dataCrLf);
    // Ends inside an open quote, at a line that merely starts with "...". Folding turns the line
    // breaks into spaces, which gives the expected name "engine ...x " without the word that
    // follows the signed bytes.
    const QByteArray quotedSigned = "---\nname: \"engine\n...x\n";
    // Reasons such as "bad conversion" and "end of sequence flow not found" are yaml-cpp's own
    // texts, so a library version that words them differently changes these rows. Skipping the
    // signature does not skip parsing: a syntax error in the signature document is still refused.
    const Case cases[] = {
        {"signed", signedDescriptor(data), Via::Bytes, "valid engine"},
        {"signed, read from a file", signedDescriptor(data), Via::File, "valid engine"},
        {"comments and a directive before the data, not signed",
         "# written by the source\n\n  # indented\n%YAML 1.2\n" + signedDescriptor(data), Via::Bytes, "valid engine"},
        {"comment changed after signing", "# changed after signing\n" + signedDescriptor(data), Via::Bytes,
         "valid engine"},
        {"no closing line, signature over the data alone",
         unclosed + "---\nsignature: " + signatureHex(unclosed) + "\n", Via::Bytes,
         "Descriptor signature invalid: <content>"},
        {"only the data document", data, Via::Bytes, "Descriptor signature invalid: <content>"},
        {"only the data document, signature skipped", data, Via::FileSkippingSignature, "valid engine"},
        {"signature document of anything, signature skipped", data + "---\n- any\n- thing\n",
         Via::FileSkippingSignature, "valid engine"},
        {"syntax error in the signature document, signature skipped", data + "---\nsignature: [unclosed\n",
         Via::FileSkippingSignature, "Descriptor is invalid. data=<content>, reason='end of sequence flow not found'"},
        {"syntax error in a third document", signedDescriptor(data) + "---\nx: [\n", Via::Bytes,
         "Descriptor is invalid. data=<content>, reason='end of sequence flow not found'"},
        {"empty signature", data + "---\nsignature: ''\n", Via::Bytes, "Descriptor signature invalid: <content>"},
        {"null signature", data + "---\nsignature:\n", Via::Bytes, "Descriptor signature invalid: <content>"},
        {"upper-case signature", data + "---\nsignature: " + hex.toUpper() + "\n", Via::Bytes, "valid engine"},
        {"folded signature", folded(hex), Via::Bytes, "valid engine"},
        {"third document ignored", signedDescriptor(data) + "---\nother: document\n", Via::Bytes, "valid engine"},
        {"\\r\\n kept as signed", signedCrLf, Via::Bytes, "valid engine"},
        {"\\r\\n turned into \\n", QByteArray(signedCrLf).replace("\r\n", "\n"), Via::Bytes,
         "Descriptor signature invalid: <content>"},
        {"data changed after signing", QByteArray(signedDescriptor(data)).replace("1.10", "1.11"), Via::Bytes,
         "Descriptor signature invalid: <content>"},
        {"signed by a stranger", signedDescriptor(data, signers().stranger), Via::Bytes,
         "Descriptor signature invalid: <content>"},
        {"signature key missing", data + "---\nsign: " + hex + "\n", Via::Bytes,
         "Descriptor is invalid. data=<content>, reason='bad conversion'"},
        {"signature a sequence", data + "---\nsignature: [" + hex + "]\n", Via::Bytes,
         "Descriptor is invalid. data=<content>, reason='bad conversion'"},
        {"second document a scalar", data + "---\n" + hex + "\n", Via::Bytes,
         "Descriptor is invalid. data=<content>, reason='operator[] call on a scalar (key: \"signature\")'"},
        {"data before the signed document", "name: forged\n" + signedDescriptor(data), Via::Bytes,
         "Descriptor is invalid. data=<content>, reason='content before the opening \"---\" line'"},
        {"data before the document, signature skipped", "name: forged\n" + data, Via::FileSkippingSignature,
         "Descriptor is invalid. data=<content>, reason='content before the opening \"---\" line'"},
        // The signed bytes end at the first line that starts with "...",
        // inside the quoted value: the rest of it is not signed.
        {"a quoted value running past the signed bytes",
         quotedSigned + "unsigned\"\n...\n---\nsignature: " + signatureHex(quotedSigned) + "\n", Via::Bytes,
         "valid engine ...x "},
        {"no document start at all, signature skipped", "name: engine\n", Via::FileSkippingSignature,
         "Descriptor is invalid. data=<content>, reason='content before the opening \"---\" line'"},
        {"only comments", "# nothing here\n\n", Via::Bytes, "Descriptor is invalid. data=<content>"},
        {"empty bytes", "", Via::Bytes, "Descriptor is invalid. data="},
        {"empty file", "", Via::File, "Descriptor content is invalid<path>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c), c.expected) << c.name;
}

TEST_F(DescriptorEnvelopeTest, FilesThatCannotBeOpenedAreLoggedByWhetherTheyAreMissing)
{
    // Has to exist before the first failing open, or its log entry is not captured.
    testsupport::LogCapture log;
    const QString missing = m_folder.filePath(QStringLiteral("missing.yml"));
    EXPECT_EQ(thrownMessage([&] { ReadDescriptor(missing, false); }, 0),
              QStringLiteral("Parsing descriptor error: %1 (No such file or directory)").arg(missing));

    // A folder cannot be read as a file, also by root.
    const QString folder = m_folder.filePath(QStringLiteral("folder.yml"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString folderError = thrownMessage([&] { ReadDescriptor(folder, true); }, 0);
    // Opens the same folder to obtain the system's own error text, so the expected message does
    // not depend on a fixed wording.
    QFile asFile(folder);
    ASSERT_FALSE(asFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(folderError, QStringLiteral("Parsing descriptor error: %1 (%2)").arg(folder, asFile.errorString()));

    // Comparing the whole list also proves that the folder's failure is not logged under this
    // number, and that the missing file is logged once.
    EXPECT_EQ(updatetest::logged(log, 5120),
              QList<QString> {QStringLiteral("[DEBUG] (common.update) Error opening descriptor file, path='%1', "
                                             "file.errorString()='No such file or directory'")
                                  .arg(missing)});
    EXPECT_EQ(updatetest::logged(log, 851),
              QList<QString> {QStringLiteral("[INFO] (common.update) Error opening descriptor file, path='%1', "
                                             "file.errorString()='%2'")
                                  .arg(folder, asFile.errorString())});
}

// The signer certificate is a setting; the one supplied with the build signs
// nothing that a test can make.
class SignerCertificateTest : public ::testing::Test
{
protected:
    // Unlike the fixture above, this one sets no certificate, so a test without a scoped one sees
    // the default path.
    QTemporaryDir m_folder;
};

TEST_F(SignerCertificateTest, WithoutASettingTheSuppliedCertificateIsReadAndTrustsNoTestKey)
{
    EXPECT_EQ(DescriptorParser::signerCertificatePath(), QStringLiteral(":/update/certificate_test.pem"));
    QFile supplied(QStringLiteral(QUILLON_SOURCE_DIR "/src/update/certificate_test.pem"));
    ASSERT_TRUE(supplied.open(QIODevice::ReadOnly));
    // The ":/" path is a Qt resource; comparing it with the file in the source tree shows that the
    // embedded copy is the same byte for byte.
    EXPECT_EQ(ReadDescriptor::signerCertificate(), supplied.readAll());

    const QByteArray signedBySource = signedDescriptor(data);
    // The braces matter: with parentheses the statement would declare a variable named
    // signedBySource instead of parsing its bytes.
    EXPECT_EQ(thrownMessage([&] { ReadDescriptor {signedBySource}; }, 0),
              QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(signedBySource));
}

TEST_F(SignerCertificateTest, TheConfiguredCertificateDecidesWhichSignerIsTrusted)
{
    // Both carry the same data and differ only in the signing key, so a different outcome can come
    // only from the certificate set in each block.
    const QByteArray bySource = signedDescriptor(data);
    const QByteArray byStranger = signedDescriptor(data, signers().stranger);
    {
        const updatetest::ScopedSignerCertificate trusted(signers().source.certificate);
        EXPECT_EQ(thrownMessage([&] { ReadDescriptor {bySource}; }), QStringLiteral("no exception"));
        EXPECT_EQ(thrownMessage([&] { ReadDescriptor {byStranger}; }),
                  QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(byStranger));
    }
    {
        const updatetest::ScopedSignerCertificate trusted(signers().stranger.certificate);
        EXPECT_EQ(thrownMessage([&] { ReadDescriptor {byStranger}; }), QStringLiteral("no exception"));
        EXPECT_EQ(thrownMessage([&] { ReadDescriptor {bySource}; }),
                  QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(bySource));
    }
}

TEST_F(SignerCertificateTest, ACertificateFileThatCannotBeReadRefusesEveryDescriptor)
{
    testsupport::LogCapture log;
    const QString missing = m_folder.filePath(QStringLiteral("missing.pem"));
    {
        const updatetest::ScopedSignerCertificate unreadable(missing);
        // The exception names neither the path nor the content; the path appears only in the log
        // entry checked below.
        EXPECT_EQ(thrownMessage([&] { ReadDescriptor {signedDescriptor(data)}; }, 0),
                  QStringLiteral("Error opening cert key"));
    }
    EXPECT_EQ(
        updatetest::logged(log, 852),
        QList<QString> {QStringLiteral("[ERROR] (common.update) Could not open cert file, key='%1'").arg(missing)});

    const QString notPem = m_folder.filePath(QStringLiteral("garbage.pem"));
    updatetest::writeFile(notPem, "not a certificate\n");
    const updatetest::ScopedSignerCertificate garbage(notPem);
    const QByteArray content = signedDescriptor(data);
    // A file that opens but holds no certificate gives the same message as a wrong signature, not
    // the one for a file that cannot be opened.
    EXPECT_EQ(thrownMessage([&] { ReadDescriptor {content}; }, 0),
              QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(content));
}

TEST_F(SignerCertificateTest, CopiesShareTheDataDocument)
{
    const updatetest::ScopedSignerCertificate trusted;
    const ReadDescriptor original {signedDescriptor(data)};
    const ReadDescriptor copy = original;
    // Read as text, the version keeps its last zero; as a number, 1.10 would become 1.1.
    EXPECT_EQ(copy.field("version"), QStringLiteral("1.10"));
}

} // namespace descriptorparsertest
