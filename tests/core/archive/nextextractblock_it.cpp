// "NextExtract" against the real archive engine of our engine-kernel module
// (archives made at test time) and a scripted one for the answers ours
// never gives.

#include "archivetaskfixture.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/foundation/logtestsupport.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/scansupport/compressionmanager.h"

#include <QtCore/QCryptographicHash>

namespace nextextractblock_it {

using archivetest::ARCHIVE_ID;
using archivetest::EkmScripts;
using tesk::core::archiveTreeCounterOf;
using tesk::core::ArchiveTreeCounter;
using tesk::core::CompressMapType;
using tesk::core::compressionManagerOf;
using testsupport::ArchiveEntry;

// The same id is used for the estimate seeded in SetUp, to which the block adds the extracted
// bytes.
constexpr quint64 REQUEST_ID = 41;
// Both an option value and the name of the variable the tests read: the block stores the new file
// id under it.
const QString CREATED = QStringLiteral("created.file_id");

// The timeout is in minutes: 0.5 reaches the engine as 30000 milliseconds. "extraction_time" is
// given with "&" because the block adds to the time already there and writes the sum back.
// "distributed" is not set by the base fixture, so the tree is then counted by the local counters.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"root_data_id", "&archive"},
                          {"file_id", "&file_id"},
                          {"timeout", 0.5},
                          {"skip_hash", "&skip_hash"},
                          {"created_file_info", CREATED},
                          {"max_files", "&max_files"},
                          {"max_size", "&max_size"},
                          {"output", "next_result"},
                          {"output_description", "next_description"},
                          {"extraction_time", "&extraction_time"},
                          {"use_distributed_extraction", "&distributed"}};

// The variables of an extracted entry that the block writes.
const QStringList ENTRY_VARIABLES{"extracted_file.file_size", "extracted_file.file_name", "extracted_file.is_dir",
                                  "extracted_file.extra_info", "extracted_file.md5",       "extracted_file.sha1",
                                  "extracted_file.sha256",    "file_info.hash_time",      CREATED};

// Expected digests as hexadecimal text, in the form the block writes to its variables.
struct Digests
{
    QString md5;
    QString sha1;
    QString sha256;
};

// Computes the digests with Qt from the source bytes, so the block's results are compared with a
// source other than the engine. toHex() gives lower-case digits.
Digests digestsOf(const QByteArray& bytes)
{
    const auto hex = [&](QCryptographicHash::Algorithm algorithm) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
    };
    return {hex(QCryptographicHash::Md5), hex(QCryptographicHash::Sha1), hex(QCryptographicHash::Sha256)};
}

// A test opens an archive or scripts an answer, calls next(), and then looks at the context's
// variables and at received(), the messages the engine kernel's module got. Input lives in
// "variables" and output in the context, so a test that wants to continue from an earlier result
// has to copy it back.
class NextExtractBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("nextextract_it"), QStringLiteral("nextextract-core")); }

    void SetUp() override
    {
        ArchiveTaskIT::SetUp();
        // The extraction time starts at 100 instead of 0, so that a run which adds to it can be
        // told from one which overwrites it: a duration of 7 must give 107.
        variables = {{"data_id", ARCHIVE_ID},   {"archive", ARCHIVE_ID},          {"file_id", "stored-archive"},
                     {"file_type", "zip"},      {"max_files", 100},               {"max_size", 100},
                     {"request_id", REQUEST_ID}, {"extraction_time", qint64(100)},
                     {"all_levels_archive_number",
                      tesk::core::archiveTreeCounterValue(QSharedPointer<ArchiveTreeCounter>::create(0))},
                     {"all_levels_archive_size",
                      tesk::core::archiveTreeCounterValue(QSharedPointer<ArchiveTreeCounter>::create(0))}};
        // Seeds an estimate of 5000 with 0 bytes extracted, and the second number is the one that
        // grows with the entries.
        tesk::core::ScanDbTestAccess::setEstimate(*db, REQUEST_ID, 5000, 0);
    }

    // Stores and opens the archive in the real engine; the tree counters
    // then start at the given values.
    void open(const QList<ArchiveEntry>& entries, quint64 files = 0, quint64 bytes = 0)
    {
        openRealArchive(entries);
        // The pointer comes out of "variables" and is the object the block will see. It is used
        // unchecked, so both variables must hold real counters at this point.
        counter("all_levels_archive_number")->store(files);
        counter("all_levels_archive_size")->store(bytes);
    }

    // Gives null when the variable holds something other than a counter.
    QSharedPointer<ArchiveTreeCounter> counter(const QString& name) const
    {
        return archiveTreeCounterOf(variables.value(name));
    }

    bool next(const QVariantMap& options = OPTIONS) { return start(QStringLiteral("NextExtract"), options); }

    // Tests that open an archive per case close it at the end of the case, as the same archive id
    // is used again by the next one.
    void closeArchive()
    {
        const QVariantMap close{
            {"data_id", "&data_id"}, {"file_id", "&file_id"}, {"timeout", 1}, {"error_open", "&open_failed"}};
        context.m_variables = variables;
        ASSERT_TRUE(coretest::startBlock(QStringLiteral("CloseExtract"), close, context));
    }

    // Checks the code and its text together, since the block writes them to two separate
    // variables.
    void expectOutcome(int code, const QString& description)
    {
        EXPECT_EQ(variable("next_result"), QVariant(code));
        EXPECT_EQ(variable("next_description"), QVariant(description));
    }

    // What the module received since the last look, every message read and
    // forgotten: the inputs of the "next" tasks and the resources the block
    // asked to destroy.
    struct Received
    {
        QList<QVariantMap> nextTasks;
        QStringList destroyed;
    };
    // Looking empties the module's list of messages, so call it once per run and keep the result;
    // a second call sees just what came in between.
    Received received()
    {
        Received seen;
        // The scripted module also sees the tasks meant for the real engine, which is why this
        // works in both kinds of test. Opening and closing an archive are archive events too and
        // are kept out by the "next" type.
        for (const QVariant& message : scripted->messages()) {
            const QVariantMap map = message.toMap();
            const QVariantMap input = map.value("input").toMap();
            if (map.value("event").toInt() == int(tesk::ekm::event::Archive) && input.value("type") == "next")
                seen.nextTasks.append(input);
            if (map.value("mid").toInt() == int(tesk::ekm::mid::DestroyResource))
                seen.destroyed.append(input.value("resource_id").toString());
        }
        return seen;
    }

    // Asks the kernel itself whether the resource exists and, if wanted, how large it is.
    bool held(const QString& id, quint64* size = nullptr) { return archivetest::ScriptedEkm::holds(*kernel, id, size); }

    // A new compression manager for the archive, which allows empty maps.
    void newCompressList()
    {
        // An accepted entry switches the empty maps off in the manager, so a test that wants to
        // see that switch again needs a fresh manager before the run.
        variables.insert("_archive_compress_list",
                         tesk::core::compressionManagerValue(
                             QSharedPointer<tesk::core::CompressionManager>(new tesk::core::DynamicCompressionManager)));
    }

    // True when the manager would compress for both map types although nothing was added to
    // either. The tests use it as a trace of whether an entry or an error passed through.
    bool compressesWhenEmpty() const
    {
        const auto manager = compressionManagerOf(variable("_archive_compress_list"));
        EXPECT_TRUE(manager);
        // The check above does not end the function, so the null test here still protects the
        // calls.
        return manager && manager->shouldCompress(CompressMapType::Dlp)
            && manager->shouldCompress(CompressMapType::Sanitized);
    }

    void expectNoEntryVariables()
    {
        // Looks for the names, not for empty values, because for a directory or an entry without a
        // resource some of these are present and empty. "extracted_file.error_info" is not in the
        // list and may exist after a failure.
        for (const QString& name : ENTRY_VARIABLES)
            EXPECT_FALSE(context.m_variables.contains(name)) << name.toStdString();
    }
};

// Directories, files and a link, in archive order: each file's hashes are
// those of its source member and its bytes are stored under the new file id.
TEST_F(NextExtractBlockIT, TheRealEngineGivesEachEntryHashedAsItsSourceMemberThenNoMoreFiles)
{
    const QByteArray first("first\n");
    // The seed is fixed, so the bytes are the same on each run.
    const QByteArray second = ekmtest::randomBytes(4096, 7);
    const QList<ArchiveEntry> entries{{"docs/", {}, {}, false, true},
                                      {"docs/a.txt", first, {}},
                                      {"b.bin", second, {}},
                                      {"link", {}, "docs/a.txt"}};
    open(entries);
    struct Expected
    {
        const char* name;
        int code;
        QByteArray bytes;
        bool isDir;
    };
    // For the link the engine delivers the target's path as content: code 10, and "docs/a.txt" as
    // the bytes that are sized and hashed.
    const Expected expected[] = {{"docs/", 0, {}, true},
                                 {"docs/a.txt", 0, first, false},
                                 {"b.bin", 0, second, false},
                                 {"link", 10, "docs/a.txt", false}};
    // The sum is kept in the database and not in the variables, so it grows from run to run: 0
    // after the directory, then 6, 4102 and 4112.
    quint64 extracted = 0;
    for (const Expected& entry : expected) {
        SCOPED_TRACE(entry.name);
        newCompressList();
        ASSERT_TRUE(next());
        expectOutcome(entry.code, tesk::core::convertExtractResultToString(tesk::core::YvoEkmExtractResult(entry.code)));
        EXPECT_EQ(variable("extracted_file.file_name"), QVariant(entry.name));
        EXPECT_EQ(variable("extracted_file.file_size"), QVariant(quint64(entry.bytes.size())));
        EXPECT_EQ(variable("extracted_file.is_dir"), QVariant(entry.isDir));
        // The real engine's duration is not known in advance, so this can only check that the
        // earlier 100 was not lost.
        EXPECT_GE(variable("extraction_time").toLongLong(), 100);
        EXPECT_FALSE(context.m_variables.contains("extracted_file.error_info"));
        EXPECT_FALSE(compressesWhenEmpty());
        // The id variable is present and empty for a directory, whereas the hash variables are not
        // there at all.
        if (entry.isDir) {
            // No resource from our engine, no hashing, no hash variables.
            EXPECT_EQ(variable(CREATED), QVariant(QString()));
            for (const char* name : {"extracted_file.md5", "extracted_file.sha1", "extracted_file.sha256",
                                     "file_info.hash_time"})
                EXPECT_FALSE(context.m_variables.contains(name)) << name;
        } else {
            const Digests digests = digestsOf(entry.bytes);
            EXPECT_EQ(variable("extracted_file.md5"), QVariant(digests.md5));
            EXPECT_EQ(variable("extracted_file.sha1"), QVariant(digests.sha1));
            EXPECT_EQ(variable("extracted_file.sha256"), QVariant(digests.sha256));
            EXPECT_TRUE(context.m_variables.contains("file_info.hash_time"));
            // The size comes from the kernel and is compared with the source bytes, independently
            // of the size variable.
            quint64 size = 0;
            EXPECT_TRUE(held(variable(CREATED).toString(), &size));
            EXPECT_EQ(size, quint64(entry.bytes.size()));
        }
        // The link's details are JSON text with the target in it; the other entries have an empty
        // text here.
        if (entry.code == 10) {
            const QVariantMap info = ekmtest::parseObject(variable("extracted_file.extra_info").toString());
            EXPECT_EQ(info.value("symlink"), QVariant(true));
            EXPECT_EQ(info.value("target"), QVariant("docs/a.txt"));
        } else {
            EXPECT_EQ(variable("extracted_file.extra_info"), QVariant(QString()));
        }
        extracted += quint64(entry.bytes.size());
        EXPECT_EQ(tesk::core::ScanDbTestAccess::estimate(*db, REQUEST_ID), std::make_pair(qint64(5000), qint64(extracted)));
    }
    // Counting is the child workflows' block's.
    EXPECT_EQ(counter("all_levels_archive_number")->load(), 0u);
    EXPECT_EQ(counter("all_levels_archive_size")->load(), 0u);

    // The end writes the time and the two outputs, nothing else.
    newCompressList();
    ASSERT_TRUE(next());
    // Takes out the three names the end of the archive may write, then compares the rest with the
    // input. An entry variable written by mistake would show up as a difference.
    QVariantMap changed = context.m_variables;
    for (const char* name : {"next_result", "next_description", "extraction_time"})
        changed.remove(name);
    QVariantMap before = variables;
    before.remove("extraction_time");
    EXPECT_EQ(changed, before);
    expectOutcome(4, "EXTRACT_NO_MORE_FILE");
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    // The end of the archive leaves the empty maps allowed, unlike the entries before it.
    EXPECT_TRUE(compressesWhenEmpty());

    const Received seen = received();
    // Four entries and the request that was answered with the end.
    ASSERT_EQ(seen.nextTasks.size(), 5);
    for (const QVariantMap& task : seen.nextTasks) {
        // 0.5 minutes * 60 * 1000 = 30000 milliseconds.
        EXPECT_EQ(task.value("timeout").toULongLong(), 30000u);
        EXPECT_EQ(task.value("is_skip_hash"), QVariant(false));
        EXPECT_EQ(task.value("name"), QVariant(ARCHIVE_ID));
        EXPECT_EQ(task.value("file_id"), variables.value("file_id"));
        EXPECT_EQ(task.value("engine_id"), QVariant(archivetest::REAL_ENGINE));
    }
    // Accepted entries keep their resources, so nothing may have been asked to be destroyed.
    EXPECT_TRUE(seen.destroyed.isEmpty());
}

// The archive's loop keeps its context from entry to entry: a directory
// after a file must not pass on the file's digests as its own.
TEST_F(NextExtractBlockIT, ADirectoryAfterAFileLeavesNoHashes)
{
    open({{"a.txt", "first\n", {}}, {"docs/", {}, {}, false, true}});
    ASSERT_TRUE(next());
    expectOutcome(0, "OK");
    EXPECT_FALSE(variable("extracted_file.md5").toString().isEmpty());
    // Feeds the file's results into the next run, as the loop does. Without this copy the digests
    // would be gone anyway and the test would prove nothing.
    variables = context.m_variables;
    ASSERT_TRUE(next());
    expectOutcome(0, "OK");
    EXPECT_EQ(variable("extracted_file.is_dir"), QVariant(true));
    EXPECT_EQ(variable(CREATED), QVariant(QString()));
    // The names must be removed, since an empty digest would still be present for the directory.
    for (const char* name : {"extracted_file.md5", "extracted_file.sha1", "extracted_file.sha256"})
        EXPECT_FALSE(context.m_variables.contains(name)) << name;
}

// The option decides what is sent and whether the hash time is written; the digests and the stored
// file are the same in all three cases.
TEST_F(NextExtractBlockIT, SkipHashIsSentToTheEngineStillHashesAndOnlyDropsTheHashTime)
{
    struct Case
    {
        const char* name;
        QVariant skipHash;
        bool sent;
    };
    const Case cases[] = {{"absent", QVariant(), false}, {"false", QVariant(false), false}, {"true", QVariant(true), true}};
    const QByteArray bytes("hash me all the same\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value of the case before is still in "variables", and the "absent" case needs the
        // name to be missing.
        variables.remove("skip_hash");
        open({{"only.txt", bytes, {}}});
        if (c.skipHash.isValid())
            variables.insert("skip_hash", c.skipHash);
        ASSERT_TRUE(next());
        expectOutcome(0, "OK");
        EXPECT_EQ(variable("extracted_file.sha256"), QVariant(digestsOf(bytes).sha256));
        EXPECT_TRUE(held(variable(CREATED).toString()));
        // The hash time is there when the flag was sent as false and missing when it was sent as
        // true.
        EXPECT_EQ(context.m_variables.contains("file_info.hash_time"), !c.sent);
        const Received seen = received();
        ASSERT_EQ(seen.nextTasks.size(), 1);
        EXPECT_EQ(seen.nextTasks[0].value("is_skip_hash"), QVariant(c.sent));
        closeArchive();
    }
}

// At most "max_files" files pass; reaching "max_size" is past it. A refused
// entry leaves nothing behind in the engine kernel.
TEST_F(NextExtractBlockIT, TheTreeLimitsRefuseAnEntryAndDeleteItsResource)
{
    struct Case
    {
        const char* name;
        int maxFiles;
        quint64 filesDone;
        int maxSize;
        quint64 bytesDone;
        int code;
        const char* description;
    };
    // The new entry counts: 9 done + 1 = 10 is allowed by a limit of 10, while 10 + 1 = 11 gives
    // 13. A size limit of 1 is 1048576 bytes: 1047999 + 576 = 1048575 stays below it, and 1048000
    // + 576 = 1048576 reaches it and gives 14.
    const Case cases[] = {
        {"the tenth file of ten", 10, 9, 100, 0, 0, "OK"},
        {"the eleventh file of ten", 10, 10, 100, 0, 13, "EXTRACT_EXCEED_MAX_NUMBER"},
        {"one byte below the size limit", 100, 0, 1, 1047999, 0, "OK"},
        {"the size limit reached", 100, 0, 1, 1048000, 14, "EXTRACT_EXCEED_MAX_SIZE"},
    };
    // The size of 576 is part of the sums in the last two cases; changing it moves them off the
    // limit.
    const QByteArray bytes = ekmtest::randomBytes(576, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables.insert("max_files", c.maxFiles);
        variables.insert("max_size", c.maxSize);
        open({{"entry.bin", bytes, {}}}, c.filesDone, c.bytesDone);
        ASSERT_TRUE(next());
        expectOutcome(c.code, c.description);
        const Received seen = received();
        if (c.code == 0) {
            EXPECT_TRUE(seen.destroyed.isEmpty());
            EXPECT_TRUE(held(variable(CREATED).toString()));
            EXPECT_FALSE(compressesWhenEmpty());
        } else {
            expectNoEntryVariables();
            // The id of a refused entry is not in any variable, so it is taken from the message
            // that asked to destroy it. The size check must be fatal because the id is indexed
            // next.
            ASSERT_EQ(seen.destroyed.size(), 1);
            EXPECT_FALSE(seen.destroyed[0].isEmpty());
            EXPECT_FALSE(held(seen.destroyed[0]));
            EXPECT_TRUE(compressesWhenEmpty());
        }
        // Neither an accepted nor a refused entry changes the file counter here, so the limit is a
        // check against the count plus one, not an increment.
        EXPECT_EQ(counter("all_levels_archive_number")->load(), c.filesDone);
        closeArchive();
    }
}

// Without the counters the limits cannot be held: the entry is refused.
TEST_F(NextExtractBlockIT, ATreeWithoutCountersRefusesTheEntry)
{
    for (const char* missing : {"all_levels_archive_number", "all_levels_archive_size"}) {
        SCOPED_TRACE(missing);
        open({{"entry.txt", "some bytes\n", {}}});
        // A plain number in place of the counter must not be taken for one. It is put in after
        // open(), which writes through both counters.
        variables.insert(missing, QVariant(quint64(0x1000)));
        testsupport::LogCapture capture;
        ASSERT_TRUE(next());
        expectOutcome(15, "EXTRACT_FAILED");
        // Refusal happens before the entry is written, so the context holds no part of it.
        expectNoEntryVariables();
        const Received seen = received();
        ASSERT_EQ(seen.destroyed.size(), 1);
        EXPECT_FALSE(held(seen.destroyed[0]));
        EXPECT_EQ(capture.countId(4682), 1);
        closeArchive();
    }
}

// A hub counts the tree in the root's hash of the shared cache.
class NextExtractCshrdIT : public NextExtractBlockIT
{
protected:
    void SetUp() override
    {
        NextExtractBlockIT::SetUp();
        ASSERT_TRUE(shared.start());
        services.add(&shared.cache);
        // The root's id is read from "archive" and is the key of the hash, so a key of the test's
        // own is used. "data_id" stays as it is, because it names the archive opened in the
        // engine.
        variables.insert("archive", root);
    }

    // Initialized in this order: the keys need the client, and the root's id needs the keys.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString root = keys.key(QStringLiteral("nextextract"));
};

// The same limits as the tree's own counters, counted by the cache: the
// local counters are left alone and say nothing.
TEST_F(NextExtractCshrdIT, TheSharedTreeLimitsRefuseAnEntryAtTheLocalCounts)
{
    struct Case
    {
        const char* name;
        QVariant distributed;
        QVariant distributedRequest;
        int maxFiles;
        quint64 filesDone;
        int maxSize;
        quint64 bytesDone;
        int code;
    };
    // The limits and sums are those of the local test. The two options work independently, so a
    // distributed request alone also counts in the cache. The text "true" is no boolean: the
    // cache's 10 files are ignored, the local count is 0, and the entry passes.
    const Case cases[] = {
        {"the tenth file of ten", true, {}, 10, 9, 100, 0, 0},
        {"the eleventh file of ten", true, {}, 10, 10, 100, 0, 13},
        {"one byte below the size limit", true, {}, 100, 0, 1, 1047999, 0},
        {"the size limit reached", true, {}, 100, 0, 1, 1048000, 14},
        {"a distributed request alone", {}, true, 10, 10, 100, 0, 13},
        {"a text true counts locally", QVariant("true"), {}, 10, 10, 100, 0, 0},
    };
    const QByteArray bytes = ekmtest::randomBytes(576, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables.insert("max_files", c.maxFiles);
        variables.insert("max_size", c.maxSize);
        // Each case sets at most one of the two flags, so both are cleared first.
        variables.remove("distributed");
        variables.remove("distributed_request");
        if (c.distributed.isValid())
            variables.insert("distributed", c.distributed);
        if (c.distributedRequest.isValid())
            variables.insert("distributed_request", c.distributedRequest);
        // Writes both fields anew for each case, since the key stays the same.
        ASSERT_TRUE(shared.cache.insertCachingValues(
            root, {{"all_levels_archive_number", c.filesDone}, {"all_levels_archive_size", c.bytesDone}}));
        // Without further arguments the local counters start at 0, so a refusal can come from the
        // cache's numbers alone.
        open({{"entry.bin", bytes, {}}});
        testsupport::LogCapture capture;
        QVariantMap options = OPTIONS;
        // Added here because the common options do not have it.
        options.insert("is_distribute_extracted_request", "&distributed_request");
        ASSERT_TRUE(next(options));
        EXPECT_EQ(variable("next_result"), QVariant(c.code));
        EXPECT_EQ(received().destroyed.size(), c.code == 0 ? 0 : 1);
        EXPECT_EQ(capture.countId(4681), 0);
        EXPECT_EQ(counter("all_levels_archive_number")->load(), 0u);
        closeArchive();
    }
}

// A cache that cannot answer refuses the entry and deletes its resource.
TEST_F(NextExtractCshrdIT, ACacheFailureRefusesTheEntryAsFailed)
{
    tesk::core::RedisManager unreachable({});
    // Takes the place of the working client that SetUp registered.
    services.add(&unreachable);
    variables.insert("distributed", true);
    open({{"entry.txt", "some bytes\n", {}}});
    ASSERT_TRUE(next());
    // The counts are unknown, so the result is the general 15 and neither 13 nor 14, which stand
    // for a limit that was really passed.
    expectOutcome(15, "EXTRACT_FAILED");
    expectNoEntryVariables();
    const Received seen = received();
    ASSERT_EQ(seen.destroyed.size(), 1);
    EXPECT_FALSE(held(seen.destroyed[0]));
    closeArchive();
}

TEST_F(NextExtractBlockIT, ScriptedAnswersAreTurnedIntoResults)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        int code;
        QString description;
        bool disallowsEmpty;
    };
    const QString unsupported = R"({"err_category":"Archive error","err_details":"method","err_code":319})";
    const QString tooLarge = R"({"err_category":"Archive error","err_details":"big","err_code":322})";
    const QString otherCode = R"({"err_category":"Archive error","err_details":"other","err_code":5})";
    const QString noCode = R"({"err_category":"Archive error","err_details":"no code"})";
    const QString notJson = QStringLiteral("not {json");
    // Error codes 319 and 322 in the details turn result 8 into 3 and 14. Any other code, a
    // missing code, broken JSON or no details leave 8 as it is. Result 16 has no name and gets an
    // empty text. The last case is the one that still allows empty maps, because 4 is the normal
    // end and no error.
    const Case cases[] = {
        {"error 319", {{"result", 8}, {"error_info", unsupported}}, 3, "UNSUPPORTED_ARCHIVE", true},
        {"error 322", {{"result", 8}, {"error_info", tooLarge}}, 14, "EXTRACT_EXCEED_MAX_SIZE", true},
        {"another error code", {{"result", 8}, {"error_info", otherCode}}, 8, "EXTRACT_ERROR", true},
        {"no error code", {{"result", 8}, {"error_info", noCode}}, 8, "EXTRACT_ERROR", true},
        {"error details that are no JSON", {{"result", 8}, {"error_info", notJson}}, 8, "EXTRACT_ERROR", true},
        {"error without details", {{"result", 8}}, 8, "EXTRACT_ERROR", true},
        {"a result outside the names", {{"result", 16}, {"error_info", noCode}}, 16, QString(), true},
        {"corrupted", {{"result", 2}, {"error_info", noCode}}, 2, "CORRUPTED_ARCHIVE", true},
        {"no more files with details", {{"result", 4}, {"error_info", noCode}}, 4, "EXTRACT_NO_MORE_FILE", false},
    };
    useScriptedEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap answer = c.answer;
        // Each answer reports a duration of 7, which is added to the 100 from SetUp.
        answer.insert("duration", 7);
        answerWithResult(answer);
        newCompressList();
        ASSERT_TRUE(next());
        expectOutcome(c.code, c.description);
        // An unnamed result must still give a text: the empty description is a QString and not an
        // invalid value.
        EXPECT_EQ(variable("next_description").typeId(), QMetaType::QString);
        EXPECT_EQ(variable("extraction_time"), QVariant(qint64(107)));
        // Details are handed on word for word, even when they are no JSON or the result is no
        // error.
        if (c.answer.contains("error_info")) {
            EXPECT_EQ(variable("extracted_file.error_info"), c.answer.value("error_info"));
        } else {
            EXPECT_FALSE(context.m_variables.contains("extracted_file.error_info"));
        }
        EXPECT_EQ(compressesWhenEmpty(), !c.disallowsEmpty);
        expectNoEntryVariables();
        // These answers name no resource, so there is nothing to destroy.
        EXPECT_TRUE(received().destroyed.isEmpty());
    }
}

// An answer without "result" is a success: the entry goes through the limits
// and is hashed and written.
TEST_F(NextExtractBlockIT, AnAnswerWithoutResultIsAnExtractedEntry)
{
    useScriptedEngine();
    const QByteArray bytes("scripted entry bytes\n");
    // The bytes have to exist in the kernel under this id, because hashing reads them from there.
    const QString resource = archivetest::ScriptedEkm::storeResource(*kernel, bytes);
    // "is_dir" is left out as well as "result"; the entry then counts as a file.
    answerWithResult({{"file_name", "inner/é x.txt"},
                      {"file_size", quint64(bytes.size())},
                      {"resource_id", resource},
                      {"extra_info", "free text"},
                      {"duration", 3}});
    ASSERT_TRUE(next());
    expectOutcome(0, "OK");
    const Digests digests = digestsOf(bytes);
    EXPECT_EQ(variable("extracted_file.md5"), QVariant(digests.md5));
    EXPECT_EQ(variable("extracted_file.sha1"), QVariant(digests.sha1));
    EXPECT_EQ(variable("extracted_file.sha256"), QVariant(digests.sha256));
    EXPECT_EQ(variable("extracted_file.file_name"), QVariant("inner/é x.txt"));
    EXPECT_EQ(variable("extracted_file.is_dir"), QVariant(false));
    EXPECT_EQ(variable("extracted_file.extra_info"), QVariant("free text"));
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(103)));
    // The hashed resource became the stored file of the new id.
    EXPECT_NE(variable(CREATED).toString(), resource);
    EXPECT_TRUE(held(variable(CREATED).toString()));
    EXPECT_FALSE(held(resource));
}

TEST_F(NextExtractBlockIT, AFileEntryWithoutAResourceIsWrittenWithEmptyIdAndHashes)
{
    useScriptedEngine();
    // The size is taken over from the answer and is not checked against any bytes.
    answerWithResult({{"result", 0}, {"file_name", "empty-handed"}, {"file_size", quint64(12)}});
    ASSERT_TRUE(next());
    expectOutcome(0, "OK");
    // Unlike those of a directory, the hash variables are present here with an empty text.
    for (const QString& name : {CREATED, QStringLiteral("extracted_file.md5"), QStringLiteral("extracted_file.sha1"),
                                QStringLiteral("extracted_file.sha256")})
        EXPECT_EQ(variable(name), QVariant(QString())) << name.toStdString();
    EXPECT_EQ(variable("extracted_file.file_size"), QVariant(quint64(12)));
    // Nothing was hashed, so there is no time to report.
    EXPECT_FALSE(context.m_variables.contains("file_info.hash_time"));
}

TEST_F(NextExtractBlockIT, AResourceThatCannotBeHashedIsAnErrorAndIsDeleted)
{
    useScriptedEngine();
    // The kernel has no resource of this name, so the hashing fails although the engine reported
    // success.
    answerWithResult({{"result", 0}, {"file_name", "lost.bin"}, {"file_size", quint64(5)}, {"resource_id", "gone-resource"}});
    testsupport::LogCapture capture;
    ASSERT_TRUE(next());
    // The engine's 0 is replaced by 8: an entry without its hashes does not count as extracted.
    expectOutcome(8, "EXTRACT_ERROR");
    const QVariantMap details = ekmtest::parseObject(variable("extracted_file.error_info").toString());
    // Details made by the block have a category and a text but no "err_code", unlike those in the
    // engine's answers.
    EXPECT_EQ(details.keys(), (QStringList{"err_category", "err_details"}));
    EXPECT_EQ(details.value("err_category"), QVariant("Calculate hash error"));
    EXPECT_FALSE(details.value("err_details").toString().isEmpty());
    // The time is written even though the hashing failed, while the file's name and id are not.
    EXPECT_TRUE(context.m_variables.contains("file_info.hash_time"));
    EXPECT_FALSE(context.m_variables.contains(CREATED));
    EXPECT_FALSE(context.m_variables.contains("extracted_file.file_name"));
    // The destroy request goes out even for a resource that is not there.
    EXPECT_EQ(received().destroyed, QStringList{"gone-resource"});
    const QList<QString> lines = capture.linesWithId(4677);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("NextExtractBlock")) << lines[0].toStdString();
}

// "warning" 0 means that no log line is checked, and "sent" tells whether the task got as far as
// the engine kernel's module.
TEST_F(NextExtractBlockIT, FailuresBeforeAnAnswerLeaveTheirResult)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        int code;
        QString errorInfo;
        quint64 warning;
        bool sent;
    };
    // The order counts, because no case undoes what it arranged: the second takes the kernel away,
    // the third has to put it back, and the cancelled request comes last.
    const Case cases[] = {
        {"no archive engine", [] {}, 8, tesk::core::DEFAULT_ERROR_JSON, 4673, false},
        {"no engine kernel",
         [&] {
             useScriptedEngine();
             // An explicit null for the service is how the test makes the kernel unavailable.
             services.add<tesk::core::CoreEngineKernel>(nullptr);
         },
         8, tesk::core::DEFAULT_ERROR_JSON, 4673, false},
        // The real engine, first in order, refuses a next task for an archive
        // it has not opened.
        {"a refused booking",
         [&] {
             services.add<tesk::core::CoreEngineKernel>(kernel.get());
             useRealEngine();
         },
         15, QString(), 4674, true},
        {"a cancelled request", [&] { cancelArchive(); }, 15, QString(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        testsupport::LogCapture capture;
        ASSERT_TRUE(next());
        EXPECT_EQ(variable("next_result"), QVariant(c.code));
        // The text is the same for all four, also where the code is 8. An engine's own answer of 8
        // reads "EXTRACT_ERROR" instead.
        EXPECT_EQ(variable("next_description"), QVariant("EXTRACT_FAILED"));
        // A case without details expects the variable to be missing, which reads as an invalid
        // QVariant.
        EXPECT_EQ(variable("extracted_file.error_info"), c.errorInfo.isEmpty() ? QVariant() : QVariant(c.errorInfo));
        if (c.warning != 0) {
            EXPECT_EQ(capture.countId(c.warning), 1);
        }
        EXPECT_EQ(received().nextTasks.size(), c.sent ? 1 : 0);
        // Time is added once the task was sent, even if it was refused; before that the 100 must
        // stay exactly as it was.
        if (c.sent) {
            EXPECT_GE(variable("extraction_time").toLongLong(), 100);
        } else {
            EXPECT_EQ(variable("extraction_time"), QVariant(qint64(100)));
        }
        expectNoEntryVariables();
    }
}

TEST_F(NextExtractBlockIT, AnEngineErrorFailsWithItsTextInTheErrorDetails)
{
    useScriptedEngine();
    // The quotes in the text check the escaping: unescaped they would break the JSON, and parsing
    // it below would not give the same text back.
    const QString text = QStringLiteral("engine broke \"badly\"");
    answerWith({{"rc", -3}, {"error", text}, {"engine_id", archivetest::SCRIPTED_ENGINE}});
    testsupport::LogCapture capture;
    ASSERT_TRUE(next());
    expectOutcome(15, "EXTRACT_FAILED");
    EXPECT_EQ(ekmtest::parseObject(variable("extracted_file.error_info").toString()),
              (QVariantMap{{"err_category", "Engine error"}, {"err_details", text}}));
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    EXPECT_EQ(capture.countId(4678), 1);
}

TEST_F(NextExtractBlockIT, AnAnswerThatOnlyEndsTheTaskLeavesTheFailure)
{
    useScriptedEngine();
    // The answer has neither an error nor a result, so the block's initial failure remains and no
    // time is added to the 100.
    answerWith({{"rc", 1}});
    ASSERT_TRUE(next());
    expectOutcome(15, "EXTRACT_FAILED");
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(100)));
    expectNoEntryVariables();
}

// The block waits five seconds past the engine's own time: an answer that
// comes after the engine's time is still taken, none at all times out.
TEST_F(NextExtractBlockIT, TheBlockWaitsFiveSecondsPastTheEnginesTime)
{
    useScriptedEngine();
    QVariantMap options = OPTIONS;
    // With an engine time of 0 the whole wait consists of the extra five seconds, which keeps the
    // test short.
    options.insert("timeout", 0);
    // The first answer comes after 1.5 seconds, past the engine's 0 but within the five; the
    // second task is held without an answer.
    scripted->scriptBooking(int(tesk::ekm::event::Archive), {{"rc", 0}},
                            {EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap{{"result", 4}}}}, 1500),
                             EkmScripts::hold()});
    ASSERT_TRUE(next(options));
    expectOutcome(4, "EXTRACT_NO_MORE_FILE");
    EXPECT_EQ(received().nextTasks.value(0).value("timeout").toULongLong(), 0u);

    testsupport::LogCapture capture;
    ASSERT_TRUE(next(options));
    expectOutcome(5, "EXTRACT_TIMEOUT");
    // The run starts from 100 again and waits the full 5000 milliseconds, so the sum is at least
    // 5100.
    EXPECT_GE(variable("extraction_time").toLongLong(), 5100);
    EXPECT_EQ(capture.countId(4675), 1);
}

} // namespace nextextractblock_it
