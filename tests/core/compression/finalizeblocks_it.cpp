// "FinalizeCompress", "InitializeDecrypt" and "FinalizeDecrypt": the end of
// a compress list, released once whoever asks, and the decryption frame.

#include "compressionfixture.h"

#include <QtCore/QUrl>

#include <atomic>
#include <thread>
#include <vector>

namespace finalizeblocks_it {

using archivetest::ARCHIVE_ID;
using compressiontest::CompressionManager;
using compressiontest::CompressMapType;

// Values starting with an ampersand are read from the context variable of that name. Both
// finalisers bind _archive_compress_list, here as compress_list and below as
// archive_compress_list, so they act on the same list.
const QVariantMap COMPRESS_OPTIONS{{"data_id", "&data_id"}, {"compress_list", "&_archive_compress_list"}};
// workflow_result has no ampersand because it gives the name of the variable to write:
// FinalizeDecrypt stores its result in decrypt_result.
const QVariantMap DECRYPT_OPTIONS{{"data_id", "&data_id"},
                                  {"file_id", "&file_id"},
                                  {"extract_encrypted_file", "&extract_encrypted"},
                                  {"workflow_result", "decrypt_result"},
                                  {"archive_compress_list", "&_archive_compress_list"}};
// A child's "AddToArchive" as the archive tests' child definitions bind it.
const QVariantMap ADD_OPTIONS{{"compress_file_list", "&parent_archive_compress_list"},
                              {"allowed", "&allowed"},
                              {"allowed_original", "&allowed"},
                              {"sanitized_file", "&sanitized_file_id"},
                              {"file_id", "&file_id"},
                              {"sanitized_name", "&sanitized_name"},
                              {"name", "&rest.header.filename"},
                              {"compress_timeout", "&compress_timeout"},
                              {"sanitize_failed_output", "sanitize_failed"},
                              {"enabled_dlp_compression", "&allowed"},
                              {"enabled_ds_compression", "&allowed"},
                              {"enabled_ds", "&allowed"},
                              {"enabled_dlp", "&allowed"}};

// Runs the finalising blocks against one compress list that AddToArchive children fill. A test
// edits variables, starts a block and then reads context.m_variables to see what the block left
// behind. The fixture keeps its own pointer in list, so the list can still be questioned after the
// block has dropped the context's share. Reference counts tell whether files were freed: a stored
// file counts 1, and each entry in a map of the list adds 1.
class FinalizeBlocksIT : public compressiontest::CompressionBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("finalizecompress_it"), QStringLiteral("finalize-core")); }

    void SetUp() override
    {
        CompressionBlockIT::SetUp();
        // The variable holds the list as it is at this moment. A test that replaces list has to
        // insert listValue() again, or the block would finalise the old one.
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_id", "stored-document"},
                     {"_archive_compress_list", listValue()}};
    }

    // The context of a child at the path whose own file and sanitized
    // output are stored.
    QVariantMap child(const QString& path, QString& fileId, QString& sanitizedId)
    {
        // The two prefixes give the child's own file and its sanitized output different contents,
        // so that each can be followed by its own id and count.
        fileId = storeFile(QStringLiteral("own ") + path);
        sanitizedId = storeFile(QStringLiteral("sanitized ") + path);
        // The list value is taken from list at the time of the call, so a replacement list must be
        // in place before child() is called. The header carries the path percent-encoded, slashes
        // included: dir/b.txt is passed as dir%2Fb.txt.
        return {{"parent_archive_compress_list", listValue()},
                {"allowed", true},
                {"file_id", fileId},
                {"sanitized_file_id", sanitizedId},
                {"sanitized_name", "out.pdf"},
                {"rest.header.filename", QString::fromLatin1(QUrl::toPercentEncoding(path))},
                {"compress_timeout", 60}};
    }

    bool addChild(const QVariantMap& childVariables)
    {
        // Each call has a context of its own and shares only the services and the list with the
        // parent. This is what lets the threaded test call it from several threads at once.
        tesk::workflow::WorkflowContext childContext;
        childContext.m_services = &services;
        childContext.m_variables = childVariables;
        return coretest::startBlock(QStringLiteral("AddToArchive"), ADD_OPTIONS, childContext);
    }

    // The result is the block's own: true when the workflow goes on along the success path, false
    // when it follows error. Options can be passed in to test a definition that leaves one out.
    bool finalizeCompress(const QVariantMap& options = COMPRESS_OPTIONS)
    {
        return start(QStringLiteral("FinalizeCompress"), options);
    }
    bool finalizeDecrypt() { return start(QStringLiteral("FinalizeDecrypt"), DECRYPT_OPTIONS); }
    bool initializeDecrypt(const QVariantMap& options = DECRYPT_OPTIONS)
    {
        return start(QStringLiteral("InitializeDecrypt"), options);
    }

    // Asks the list and not the context: a released list no longer wants files for the Dlp map,
    // whichever block released it and whether or not the variable is still there.
    bool released() const { return !list->shouldCompress(CompressMapType::Dlp); }
};

TEST_F(FinalizeBlocksIT, WithoutAListOrWithAnotherValueNothingIsReleased)
{
    QString fileId;
    QString sanitizedId;
    ASSERT_TRUE(addChild(child("a.txt", fileId, sanitizedId)));
    // Values that are not a list count as no list at all: the block succeeds, logs nothing and
    // leaves the variables as they were. The same number is given signed and unsigned, so neither
    // integer type may be taken for a list.
    const std::pair<const char*, QVariant> rows[] = {
        {"no variable", QVariant()},
        {"a signed integer", QVariant(qint64(0x7f001000))},
        {"a double", QVariant(1.5)},
        {"an unsigned integer", QVariant::fromValue(quint64(0x7f001000))},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        if (value.isValid())
            variables.insert("_archive_compress_list", value);
        else
            variables.remove("_archive_compress_list");
        testsupport::LogCapture capture;
        EXPECT_TRUE(finalizeCompress());
        EXPECT_EQ(ownLines(capture), QList<QString>());
        EXPECT_EQ(context.m_variables, variables);
    }
    EXPECT_TRUE(finalizeCompress(coretest::withOption(COMPRESS_OPTIONS, "compress_list", {})));
    EXPECT_FALSE(released());
    // The one child left one sanitized record, still in the list because nothing was released.
    EXPECT_EQ(list->takeFileMap(CompressMapType::Sanitized).size(), 1);
    // 1 from storing plus 1 for the list's entry. The sanitized file also stays at 2 although its
    // map has just been taken, so taking a map does not free its files.
    EXPECT_EQ(references(fileId), 2);
    EXPECT_EQ(references(sanitizedId), 2);
}

TEST_F(FinalizeBlocksIT, ANullListFollowsErrorSilently)
{
    // A null list is of the right type but empty of a list, and here it fails the block.
    // FinalizeDecrypt goes on with the same value, as a later test shows.
    variables.insert("_archive_compress_list", nullList());
    testsupport::LogCapture capture;
    EXPECT_FALSE(finalizeCompress());
    EXPECT_EQ(ownLines(capture), QList<QString>());
    EXPECT_TRUE(context.m_variables.contains("_archive_compress_list"));
}

TEST_F(FinalizeBlocksIT, AnEmptyListLogsOnlyThatItWasRemoved)
{
    // The list is still as SetUp left it, with no child added, so no line about a file can be
    // expected.
    testsupport::LogCapture capture;
    ASSERT_TRUE(finalizeCompress());
    const QList<QString> lines = ownLines(capture);
    ASSERT_EQ(lines.size(), 1);
    for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("core.workflow"),
                                QStringLiteral("Compress list removed"), QStringLiteral("data_id='%1'").arg(ARCHIVE_ID),
                                QStringLiteral("[msgid: 4596]")})
        EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString();
    // A list without files is closed all the same, so a late child cannot add to it.
    EXPECT_TRUE(released());
    // The context's share is gone with its variable.
    EXPECT_FALSE(context.m_variables.contains("_archive_compress_list"));
}

// Every file the children added has its count back where it was, a file in
// both maps freed twice for its two marks.
TEST_F(FinalizeBlocksIT, EveryFileTheChildrenAddedIsFreedOncePerEntry)
{
    QStringList files;
    for (const char* path : {"a.txt", "dir/b.txt", "dir/sub/c.txt"}) {
        QString fileId;
        QString sanitizedId;
        ASSERT_TRUE(addChild(child(QString::fromLatin1(path), fileId, sanitizedId)));
        files << fileId << sanitizedId;
    }
    // A record with an empty file id is passed over without a word.
    list->addFileToMap(CompressMapType::Dlp, QString(), "empty", "empty", QString());
    // Capturing starts after the children have run, so only the finaliser's lines are counted.
    testsupport::LogCapture capture;
    ASSERT_TRUE(finalizeCompress());
    // 4595 is the warning for a file that could not be freed. None here means that the empty id
    // was not handed on to be freed.
    EXPECT_EQ(capture.countId(4595), 0);
    EXPECT_EQ(capture.countId(4596), 1);
    for (const QString& fileId : files)
        EXPECT_EQ(references(fileId), 1) << fileId.toStdString();

    // The child's own file in both maps was marked twice and freed twice.
    QString both;
    QString unused;
    // A fresh list is needed because the first one has been released and takes no more files.
    list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
    QVariantMap onlyOwn = child("d.txt", both, unused);
    // Without a sanitized id the child's own file goes into both maps: its count rises from 1 to 3
    // and must come back to 1.
    onlyOwn.remove("sanitized_file_id");
    ASSERT_TRUE(addChild(onlyOwn));
    variables.insert("_archive_compress_list", listValue());
    ASSERT_TRUE(finalizeCompress());
    EXPECT_EQ(references(both), 1);
}

// A file the kernel refuses to free is logged under each finaliser's id;
// the others are freed, and the block goes on as usual.
TEST_F(FinalizeBlocksIT, AFileTheKernelCannotFreeIsLoggedAndTheOthersAreFreed)
{
    struct Row
    {
        const char* block;
        CompressMapType type;
        quint64 warning;
    };
    // The bad record goes into the Dlp map for one finaliser and into the Sanitized map for the
    // other, so a failure is tried in both maps.
    const Row rows[] = {{"FinalizeCompress", CompressMapType::Dlp, 4595},
                        {"FinalizeDecrypt", CompressMapType::Sanitized, 4571}};
    variables.insert("extract_encrypted", false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.block);
        list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
        variables.insert("_archive_compress_list", listValue());
        QString fileId;
        QString sanitizedId;
        ASSERT_TRUE(addChild(child("b.txt", fileId, sanitizedId)));
        // Added directly to the list, because child() stores real files and could not produce an
        // id the kernel does not know.
        list->addFileToMap(row.type, "no-such-file", "a.txt", "a.txt", QString());
        testsupport::LogCapture capture;
        ASSERT_TRUE(start(QString::fromLatin1(row.block),
                          row.warning == 4595 ? COMPRESS_OPTIONS : DECRYPT_OPTIONS));
        const QList<QString> lines = capture.linesWithId(row.warning);
        ASSERT_EQ(lines.size(), 1);
        for (const char* part : {"WARNING", "Failed to decrease file_id reference counter", "file_id='no-such-file'"})
            EXPECT_TRUE(lines[0].contains(QLatin1String(part))) << lines[0].toStdString();
        // The sum covers both ids: one warning under the block's own id and none under the
        // other's. For FinalizeCompress that is 1 for 4595 and 0 for 4571.
        EXPECT_EQ(capture.countId(4595) + capture.countId(4571), 1);
        EXPECT_EQ(references(fileId), 1);
        EXPECT_EQ(references(sanitizedId), 1);
    }
}

// Whichever finaliser asks first frees the files; the other finds nothing.
TEST_F(FinalizeBlocksIT, AListIsReleasedOnceWhoeverAsks)
{
    QString fileId;
    QString sanitizedId;
    ASSERT_TRUE(addChild(child("a.txt", fileId, sanitizedId)));
    variables.insert("extract_encrypted", false);
    ASSERT_TRUE(finalizeDecrypt());
    EXPECT_FALSE(context.m_variables.contains("_archive_compress_list"));
    // Puts the same, already released list back, as if a second holder still had it.
    variables.insert("_archive_compress_list", listValue());
    testsupport::LogCapture capture;
    ASSERT_TRUE(finalizeCompress());
    ASSERT_TRUE(finalizeCompress());
    EXPECT_EQ(capture.countId(4595), 0);
    // A second free would have taken the count below 1 or logged a warning.
    EXPECT_EQ(references(fileId), 1);
    EXPECT_EQ(references(sanitizedId), 1);
}

TEST_F(FinalizeBlocksIT, InitializeDecryptLogsItsDecision)
{
    // With no value given the decision is true; only an explicit false turns it off.
    const std::pair<QVariant, bool> rows[] = {{QVariant(), true}, {QVariant(true), true}, {QVariant(false), false}};
    for (const auto& [given, decision] : rows) {
        SCOPED_TRACE(given.toString().toStdString());
        if (given.isValid())
            variables.insert("extract_encrypted", given);
        else
            variables.remove("extract_encrypted");
        testsupport::LogCapture capture;
        // The decision is returned as the block's result, so false here is the other branch and
        // not a failure.
        EXPECT_EQ(initializeDecrypt(), decision);
        const QList<QString> lines = capture.linesWithId(4550);
        ASSERT_EQ(lines.size(), 1);
        for (const QString& part :
             {QStringLiteral("DEBUG"), QStringLiteral("Check handle encrypted file"),
              QStringLiteral("data_id='%1'").arg(ARCHIVE_ID), QStringLiteral("file_id='stored-document'"),
              QStringLiteral("handle_encrypted_file_as_archive='%1'").arg(decision ? "true" : "false")})
            EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString();
        EXPECT_LT(lines[0].indexOf("data_id="), lines[0].indexOf("file_id="));
        EXPECT_LT(lines[0].indexOf("file_id="), lines[0].indexOf("handle_encrypted_file_as_archive="));
        // The decision is not written to any variable.
        EXPECT_EQ(context.m_variables, variables);
    }
    // Left out of the definition altogether.
    EXPECT_TRUE(initializeDecrypt(coretest::withOption(DECRYPT_OPTIONS, "extract_encrypted_file", {})));
}

TEST_F(FinalizeBlocksIT, FinalizeDecryptCopiesOnlyABooleanArchiveResult)
{
    struct Row
    {
        const char* name;
        bool extract;
        QVariant archiveResult;
        // Invalid: the earlier value stays.
        QVariant outcome;
    };
    // Only a real boolean is copied. The text true and the number one would both become true
    // through QVariant::toBool, so their rows fail if the block converts the value instead of
    // checking its type.
    const Row rows[] = {
        {"not handled as an archive", false, QVariant(true), QVariant()},
        {"no archive result", true, QVariant(), QVariant(false)},
        {"the text true", true, QVariant("true"), QVariant(false)},
        {"the number one", true, QVariant(1), QVariant(false)},
        {"true", true, QVariant(true), QVariant(true)},
        {"false", true, QVariant(false), QVariant(false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
        QString fileId;
        QString sanitizedId;
        ASSERT_TRUE(addChild(child("a.txt", fileId, sanitizedId)));
        variables.insert("_archive_compress_list", listValue());
        variables.insert("extract_encrypted", row.extract);
        // A value the block would not write itself, which tells a result left alone from one set
        // to false.
        variables.insert("decrypt_result", "earlier");
        // archive_result is read under its own name; the options do not bind it.
        if (row.archiveResult.isValid())
            variables.insert("archive_result", row.archiveResult);
        else
            variables.remove("archive_result");
        testsupport::LogCapture capture;
        ASSERT_TRUE(finalizeDecrypt());
        EXPECT_EQ(context.m_variables.value("decrypt_result"), row.outcome.isValid() ? row.outcome : "earlier");
        // The list is released in every row, without a line of its own.
        EXPECT_TRUE(released());
        EXPECT_FALSE(context.m_variables.contains("_archive_compress_list"));
        EXPECT_EQ(capture.countId(4596), 0);
        EXPECT_EQ(capture.countId(4571), 0);
        EXPECT_EQ(references(fileId), 1);
        EXPECT_EQ(references(sanitizedId), 1);
    }
}

TEST_F(FinalizeBlocksIT, FinalizeDecryptWithoutAListReleasesNothing)
{
    QString fileId;
    QString sanitizedId;
    ASSERT_TRUE(addChild(child("a.txt", fileId, sanitizedId)));
    variables.insert("extract_encrypted", true);
    variables.insert("archive_result", true);
    // A null list, an unsigned zero and a signed number all leave the result to be copied as
    // usual, and the variable stays in place.
    for (const QVariant& value : {nullList(), QVariant::fromValue(quint64(0)), QVariant(qint64(5))}) {
        variables.insert("_archive_compress_list", value);
        testsupport::LogCapture capture;
        ASSERT_TRUE(finalizeDecrypt());
        EXPECT_EQ(context.m_variables.value("decrypt_result"), QVariant(true));
        EXPECT_TRUE(context.m_variables.contains("_archive_compress_list"));
        EXPECT_EQ(ownLines(capture), QList<QString>());
    }
    // The real list was never in the variable, so its files keep the count of 2.
    EXPECT_FALSE(released());
    EXPECT_EQ(references(fileId), 2);
}

// Children still adding while their archive finalises: each file marked is
// freed exactly once, and nothing is added after the release.
TEST_F(FinalizeBlocksIT, EightChildrenAddingWhileTheArchiveFinalises)
{
    constexpr int children = 8;
    constexpr int perChild = 6;
    // All 48 contexts and their 96 files are made before any thread starts, so the threads only
    // read this vector. Child i of thread c is at c * 6 + i: thread 2, child 3 is entry 15, with
    // the path d2/f3.txt.
    std::vector<QVariantMap> contexts;
    QStringList files;
    for (int c = 0; c < children; ++c) {
        for (int i = 0; i < perChild; ++i) {
            QString fileId;
            QString sanitizedId;
            contexts.push_back(child(QStringLiteral("d%1/f%2.txt").arg(c).arg(i), fileId, sanitizedId));
            files << fileId << sanitizedId;
        }
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<int> running{0};
    for (int c = 0; c < children; ++c) {
        // c is captured by value because the loop goes on changing it; the rest is captured by
        // reference and must outlive the threads.
        threads.emplace_back([&, c] {
            ++running;
            for (int i = 0; i < perChild; ++i) {
                // A child that comes after the release must still succeed, although the list no
                // longer takes its files. Failures are counted here and checked after the join.
                if (!addChild(contexts[size_t(c * perChild + i)]))
                    ++failures;
            }
        });
    }
    // Bounded: the release should land among the additions, not before them.
    for (int spins = 0; running.load() < children && spins < 1000000; ++spins)
        std::this_thread::yield();
    // The result is kept and asserted only after the join. An ASSERT returning earlier would
    // destroy threads still joinable, which ends the process.
    const bool finalised = finalizeCompress();
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(finalised);
    EXPECT_EQ(failures.load(), 0);
    // A second release hands back whatever the list still holds, so a file added after the first
    // one would show up here.
    EXPECT_TRUE(list->release().dlp.isEmpty());
    EXPECT_TRUE(list->takeFileMap(CompressMapType::Sanitized).isEmpty());
    // 1 is right for both fates: marked and freed again, or refused and never marked. An entry
    // that was added but not freed would leave 2.
    for (const QString& fileId : files)
        EXPECT_EQ(references(fileId), 1) << fileId.toStdString();
}

} // namespace finalizeblocks_it
