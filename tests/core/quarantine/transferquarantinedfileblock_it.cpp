// Reading quarantined files back into the engine kernel: the real
// quarantine store and the test build of our engine-kernel module.

#include "quarantineblockfixture.h"

#include "core/quarantine/transferquarantinedfileblock.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/ekmtestsupport.h"
#include "support/pgcluster.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

namespace transferquarantinedfileblock_it {

using tesk::core::QuarantineTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

const QString BLOCK = QStringLiteral("TransferQuarantinedFile");
// The tests read the block's answers under these names: "out.id" for the file made in the kernel,
// "out.error" for the reason of a failure. The value "&quarantined" refers to the run's variable
// that transfer() fills with the file id.
const QVariantMap OPTIONS{{"file_id", "out.id"}, {"error_reason", "out.error"}, {"file", "&quarantined"}};
const QString EMPTY_SHA256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Each test puts its own file id into the real store and runs the block over it. It then compares
// three views of the run: the variables it left, the command inputs that were recorded, and what
// the kernel and the store still hold.
class TransferQuarantinedFileIT : public coretest::QuarantineBlockIT
{
protected:
    // Runs once for the suite, so the tests share what it starts. That is why they use different
    // file ids, 1 to 6.
    static void SetUpTestSuite() { startModule(QStringLiteral("transferquarantined"), QStringLiteral("east")); }

    // Quarantines the bytes under the id as the quarantining block does,
    // with the size in the scan details.
    void quarantineBytes(const QString& fileId, const QByteArray& bytes)
    {
        const QString details =
            tesk::mapToJson({{"file_info", QVariantMap{{"file_size", qint64(bytes.size())}}}});
        QString path;
        // A failing ASSERT leaves this helper but not the test that called it. The owner "writer"
        // has to be the same in all three calls, since it identifies who is writing the file.
        ASSERT_TRUE(quarantine->addFile(
            tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).setScanDetails(details).build(),
            QStringLiteral("writer"), path));
        // The content goes in with one call, and with empty bytes the call must still succeed.
        ASSERT_TRUE(quarantine->addToFile(fileId, QStringLiteral("writer"), bytes));
        ASSERT_TRUE(quarantine->finalizeFile(fileId, QStringLiteral("writer")));
    }

    // Runs the transfer of the id; the run's variables.
    QVariantMap transfer(const QString& fileId)
    {
        const auto on = contextWith({{"quarantined", fileId}});
        // Expected to hold for failing transfers too: the block follows its default way out and
        // reports the failure in "out.error". It is an EXPECT because an ASSERT cannot be used in
        // a function that returns a value.
        EXPECT_TRUE(runBlock(BLOCK, OPTIONS, *on)) << "the transfer follows default";
        return on->m_variables;
    }

    // The content of the kernel's stored file.
    QByteArray kernelContent(const QString& kernelFileId)
    {
        QVariantMap path;
        QString error;
        EXPECT_TRUE(kernel->getResourcePath(kernelFileId, path, error)) << error.toStdString();
        QFile file(path.value(QStringLiteral("resource_path")).toString());
        // If the open fails, readAll() gives an empty array. This check is what tells that apart
        // from a kernel file that is really empty.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // The error text is dropped, because the tests need just the yes or no: false is how a
    // destroyed resource shows.
    bool inKernel(const QString& id)
    {
        QVariantMap info;
        QString error;
        return kernel->getResourceInfo(id, info, error);
    }
};

TEST_F(TransferQuarantinedFileIT, ATwoMebibyteFileArrivesInTwoChunksWithTheOriginalsDigest)
{
    // Exactly two chunks of 1048576 bytes, so a third, empty append at the end would show in the
    // list of sizes below.
    const QByteArray content = ekmtest::randomBytes(2 * 1048576, 11);
    quarantineBytes(fileIdOf(1), content);
    scripted->messages();
    // Created after the quarantining, so that the counts below concern the transfer.
    LogCapture log;
    const QVariantMap vars = transfer(fileIdOf(1));

    QList<qsizetype> appended;
    for (const QVariantMap& input : commandInputs(1002))
        appended << input.value(QStringLiteral("chunk")).toByteArray().size();
    EXPECT_EQ(appended, (QList<qsizetype>{1048576, 1048576}));
    ASSERT_TRUE(vars.contains("out.id"));
    EXPECT_FALSE(vars.contains("out.error"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two arrays of 2 MiB.
    EXPECT_TRUE(kernelContent(vars.value("out.id").toString()) == content);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QList<QString> hashes = log.linesWithId(3187);
    ASSERT_EQ(hashes.size(), 1);
    // The digest must stand twice in the one line; a line that showed two different digests would
    // count 1 and fail.
    EXPECT_EQ(hashes.first().count(digest), 2) << hashes.first().toStdString();
    EXPECT_EQ(log.countId(3189), 1);
    // A finished transfer must also have ended its read in the store.
    EXPECT_TRUE(QuarantineTestAccess::readers(*quarantine).isEmpty());
}

TEST_F(TransferQuarantinedFileIT, AnEmptyFileGivesTheDigestOfEmptyInput)
{
    quarantineBytes(fileIdOf(2), QByteArray());
    scripted->messages();
    LogCapture log;
    const QVariantMap vars = transfer(fileIdOf(2));
    ASSERT_TRUE(vars.contains("out.id"));
    EXPECT_EQ(kernelContent(vars.value("out.id").toString()), QByteArray());
    // No chunk is sent for zero bytes, yet the resource is made and gets its id.
    EXPECT_TRUE(commandInputs(1002).isEmpty());
    const QList<QString> hashes = log.linesWithId(3187);
    ASSERT_EQ(hashes.size(), 1);
    EXPECT_EQ(hashes.first().count(EMPTY_SHA256), 2) << hashes.first().toStdString();
}

TEST_F(TransferQuarantinedFileIT, AFileIdWithoutARecordOfThisInstanceIsUnknownAndMakesNoResource)
{
    // Another instance's record of an id, over a file that exists.
    quarantineBytes(fileIdOf(3), "ours");
    const QString path = record(fileIdOf(3)).path;
    // Without a WHERE clause this moves every record in the table to instance 44. The path was
    // taken before, while the record still belonged to this instance.
    sql(QStringLiteral("UPDATE quarantine.file SET instance_id = 44"));
    // Id 3 has a record of another instance, id 4 has none at all; the answer must be the same for
    // both.
    for (const QString& id : {fileIdOf(3), fileIdOf(4)}) {
        SCOPED_TRACE(id.toStdString());
        scripted->messages();
        const QVariantMap vars = transfer(id);
        EXPECT_EQ(vars.value("out.error"), "UNKNOWN");
        EXPECT_FALSE(vars.contains("out.id"));
        EXPECT_TRUE(commandInputs(1001).isEmpty());
    }
    // The refusal leaves the other instance's file on disk.
    EXPECT_TRUE(QFile::exists(path));
}

// Needs no fixture, as the function works from its two arguments alone. Run 26 is 1a in hex and is
// padded to 0000001a, while 1 << 32 needs nine digits and is written as 100000000, not cut to
// eight.
TEST(TransferQuarantinedFileOwnerTest, CarriesTheFileIdAndTheRunInAtLeastEightLowerCaseHexDigits)
{
    const struct
    {
        quint64 run;
        const char* owner;
    } cases[] = {
        {26, "transferquarantinedfile_ab12_0000001a"},
        {0, "transferquarantinedfile_ab12_00000000"},
        {0xFFFFFFFFu, "transferquarantinedfile_ab12_ffffffff"},
        {quint64(1) << 32, "transferquarantinedfile_ab12_100000000"},
        {0x7F00DEADBEEFu, "transferquarantinedfile_ab12_7f00deadbeef"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::core::transferQuarantinedFileOwner(QStringLiteral("ab12"), c.run), QLatin1String(c.owner));
}

TEST_F(TransferQuarantinedFileIT, AReadThatFailsMidFileAbortsDestroysTheResourceAndEndsTheRead)
{
    // Three reads would be needed: 1048576, 1048576 and 4 bytes. The failure comes at the second,
    // with one chunk already in the kernel.
    quarantineBytes(fileIdOf(5), ekmtest::randomBytes(2 * 1048576 + 4, 12));
    scripted->messages();
    LogCapture log;
    // Declared outside the block so that the real table is back in place before the results are
    // checked.
    QVariantMap vars;
    {
        // The record's look-ups of the transfer: whether it is there, its
        // record, and one per read; the second read finds it gone.
        const testsupport::ScopedSql vanishing(
            setup,
            QStringLiteral(
                "ALTER TABLE quarantine.file RENAME TO file_away; CREATE SEQUENCE quarantine.lookups; "
                "CREATE FUNCTION quarantine.lookup_allowed() RETURNS boolean LANGUAGE plpgsql AS "
                "$$BEGIN RETURN nextval('quarantine.lookups') <= 3; END$$; "
                "CREATE VIEW quarantine.file AS SELECT * FROM quarantine.file_away WHERE quarantine.lookup_allowed()"),
            QStringLiteral("DROP VIEW quarantine.file; ALTER TABLE quarantine.file_away RENAME TO file; "
                           "DROP FUNCTION quarantine.lookup_allowed(); DROP SEQUENCE quarantine.lookups"));
        // The sequence gives 1 to 3 for the two look-ups before reading and for the first read.
        // The second read draws 4, the view returns no row, and the read fails.
        vars = transfer(fileIdOf(5));
    }
    EXPECT_EQ(vars.value("out.error"), "ABORTED");
    EXPECT_FALSE(vars.contains("out.id"));
    EXPECT_EQ(log.countId(3185), 1);
    const QList<QVariantMap> appends = commandInputs(1002);
    ASSERT_EQ(appends.size(), 1);
    // The id comes from the recorded append, because a failed transfer does not set "out.id".
    EXPECT_FALSE(inKernel(appends.first().value(QStringLiteral("resource_id")).toString()));
    EXPECT_TRUE(QuarantineTestAccess::readers(*quarantine).isEmpty());
}

TEST_F(TransferQuarantinedFileIT, AKernelDigestInUpperCaseFailsTheTransferAndTheNewFileGoes)
{
    const QByteArray content("content");
    quarantineBytes(fileIdOf(6), content);
    // The kernel's answer names a file it holds, with the right digest in upper case.
    const QString kernelFile = storeInKernel(content);
    // toHex() writes lower case, so the scripted digest differs from the right one in nothing but
    // the case of its letters.
    const QString upper =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()).toUpper();
    scripted->scriptCommand(1101, {{"output", QVariantMap{{"md5", "m"}, {"sha1", "s"}, {"sha256", upper},
                                                          {"file_id", kernelFile}}}});
    LogCapture log;
    const QVariantMap vars = transfer(fileIdOf(6));
    EXPECT_EQ(vars.value("out.error"), "HASH");
    EXPECT_FALSE(vars.contains("out.id"));
    EXPECT_EQ(log.countId(3188), 1);
    // The scripted answer named a file that really exists, so its absence here shows that the
    // block destroyed it.
    EXPECT_FALSE(inKernel(kernelFile));
}

} // namespace transferquarantinedfileblock_it
