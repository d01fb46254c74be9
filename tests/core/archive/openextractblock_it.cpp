// "OpenExtract" against the real archive engine of our engine-kernel module
// and a scripted one for the answers ours never gives.

#include "archivetaskfixture.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/foundation/logtestsupport.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/scansupport/compressionmanager.h"

#include <vector>

namespace openextractblock_it {

using archivetest::ARCHIVE_ID;
using archivetest::EkmScripts;
using archivetest::TWO_FILES;
using tesk::core::archiveTreeCounterValue;
using tesk::core::ArchiveTreeCounter;
using tesk::core::compressionManagerOf;

// A value that starts with "&" names the variable to read the setting from, while the output
// entries name the variables that expectOutcome() reads back. SetUp() fills in neither
// "encrypted_documents" nor "distributed", so a test that leaves them alone also covers the
// behaviour with those two absent.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"timeout", 0.5},
                          {"max_files", "&max_files"},
                          {"max_size", "&max_size"},
                          {"file_type", "&file_type"},
                          {"output", "open_result"},
                          {"output_description", "open_description"},
                          {"output_error_open", "open_failed"},
                          {"extraction_time", "&extraction_time"},
                          {"is_encrypted_documents", "&encrypted_documents"},
                          {"use_distributed_extraction", "&distributed"}};

// The tree limits at the counts where they start to refuse: the same rows
// hold for the local counters and for the shared cache.
struct TreeLimitCase
{
    const char* name;
    // What the archive tree has used up before this open, stored in the counters or the cache
    // hash.
    quint64 filesDone;
    quint64 bytesDone;
    // What the scripted engine announces for the archive being opened, added to the counts already
    // done.
    quint64 entries;
    quint64 size;
    int code;
    const char* description;
};
// The byte form of the "max_size" of 100 that SetUp() sets: 100 * 1048576 = 104857600. Changing
// one without the other moves the rows below off their boundary.
constexpr quint64 TREE_SIZE_LIMIT = quint64(100) << 20;
// The two limits differ at equality. Files are refused above the limit: 90 + 10 = 100 passes and
// 91 + 10 = 101 gives 13. Bytes are refused on reaching it: a sum of limit - 1 passes and a sum
// equal to the limit gives 14.
const TreeLimitCase TREE_LIMIT_CASES[] = {
    {"files up to the limit", 90, 0, 10, 0, 0, "OK"},
    {"one file past the limit", 91, 0, 10, 0, 13, "EXTRACT_EXCEED_MAX_NUMBER"},
    {"bytes just below the limit", 0, TREE_SIZE_LIMIT - 101, 0, 100, 0, "OK"},
    {"bytes reaching the limit", 0, TREE_SIZE_LIMIT - 100, 0, 100, 14, "EXTRACT_EXCEED_MAX_SIZE"},
};

// Runs the block with local tree counters. Each test arranges an engine and the variables, calls
// open() and then judges the variables the block has written.
class OpenExtractBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    // Google Test calls this once per suite, and the shared-cache suite below inherits it, so the
    // module is started for each of the two.
    static void SetUpTestSuite() { startModule(QStringLiteral("openextract_it"), QStringLiteral("openextract-core")); }

    // The base SetUp() has to run first; the variables are then assigned as a whole, so whatever a
    // test or a derived fixture wants different must be inserted after this.
    void SetUp() override
    {
        ArchiveTaskIT::SetUp();
        // The test keeps its own pointers to the counters it hands to the block, so it can preload
        // them between two opens and see afterwards whether the block changed them.
        files = QSharedPointer<ArchiveTreeCounter>::create(0);
        bytes = QSharedPointer<ArchiveTreeCounter>::create(0);
        variables = {{"data_id", ARCHIVE_ID},
                     {"archive", ARCHIVE_ID},
                     {"file_id", "stored-archive"},
                     {"file_type", "zip"},
                     {"max_files", 100},
                     {"max_size", 100},
                     {"extraction_time", qint64(0)},
                     {"all_levels_archive_number", archiveTreeCounterValue(files)},
                     {"all_levels_archive_size", archiveTreeCounterValue(bytes)}};
    }

    // A true return does not mean that the archive was opened: tests expecting a failure assert it
    // too, and the outcome is in the output variables.
    bool open(const QVariantMap& options = OPTIONS) { return start(QStringLiteral("OpenExtract"), options); }

    // The failure flag is checked apart from the code because the two do not go together. A
    // corrupted archive gives code 2 with the flag set, while a tree limit gives 13 or 14 with the
    // flag clear, as the engine has already opened that archive.
    void expectOutcome(int code, const char* description, bool failed)
    {
        EXPECT_EQ(variable("open_result"), QVariant(code));
        EXPECT_EQ(variable("open_description"), QVariant(description));
        EXPECT_EQ(variable("open_failed"), QVariant(failed));
    }

    // A missing variable and one that holds no manager both count as no list.
    bool hasCompressList() const { return !compressionManagerOf(variable("_archive_compress_list")).isNull(); }

    QSharedPointer<ArchiveTreeCounter> files;
    QSharedPointer<ArchiveTreeCounter> bytes;
};

TEST_F(OpenExtractBlockIT, TheRealEngineOpensAZipWithTheTimeAndSizeLimitsSent)
{
    useRealEngine();
    variables.insert("file_id", storeArchive(TWO_FILES));
    variables.insert("extraction_time", qint64(1200));
    ASSERT_TRUE(open());
    expectOutcome(0, "OK", false);
    EXPECT_TRUE(hasCompressList());
    // The real engine's duration varies from run to run, so just the lower bound is fixed: the
    // 1200 from before must not be lost.
    EXPECT_GE(variable("extraction_time").toLongLong(), 1200);
    EXPECT_FALSE(context.m_variables.contains("extracted_file.error_info"));

    const QList<QVariantMap> sent = archiveTasks("open");
    ASSERT_EQ(sent.size(), 1);
    // The option's 0.5 arrives multiplied by 60000, minutes turned into milliseconds.
    EXPECT_EQ(sent[0].value("timeout").toULongLong(), 30000u);
    // The variable's 100 arrives as bytes, 100 * 1024 * 1024.
    EXPECT_EQ(sent[0].value("max_size").toULongLong(), 104857600u);
    EXPECT_EQ(sent[0].value("name"), QVariant(ARCHIVE_ID));
    EXPECT_EQ(sent[0].value("engine_id"), QVariant(archivetest::REAL_ENGINE));
    EXPECT_EQ(sent[0].value("file_type"), QVariant("zip"));
    EXPECT_EQ(sent[0].value("passwords").toStringList(), QStringList());
    // Opening reads the counters, never adds to them.
    EXPECT_EQ(files->load(), 0u);
    EXPECT_EQ(bytes->load(), 0u);
}

// The candidate passwords come from the request headers, decoded, in name
// order; none of them reaches a log line.
TEST_F(OpenExtractBlockIT, HeaderPasswordsOpenAnEncryptedZipAndAreNeverLogged)
{
    // The percent sign, the space and the non-ASCII letter all change under percent encoding (%25,
    // %20 and %C3%A4), so the archive opens only if the header value is decoded as UTF-8.
    const QString password = QStringLiteral("s3cr%t p\u00e4ss");
    const QString wrong = QStringLiteral("not-it-42");
    testsupport::LogCapture capture;
    useRealEngine();
    variables.insert("file_id", storeArchive(TWO_FILES, password.toUtf8().constData()));
    variables.insert("rest.header.archivepwd1", QString::fromLatin1(wrong.toUtf8().toPercentEncoding()));
    variables.insert("rest.header.archivepwd2", QString::fromLatin1(password.toUtf8().toPercentEncoding()));
    // Neither this name nor the next one may count as a password header: one differs in case, the
    // other lacks the final "d". The list of passwords sent is compared exactly, so a looser match
    // on names would show up there.
    variables.insert("rest.header.ArchivePwd0", "case-differs-7");
    variables.insert("rest.header.archivepw", "prefix-short-8");
    ASSERT_TRUE(open());
    expectOutcome(0, "OK", false);
    const QList<QVariantMap> sent = archiveTasks("open");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("passwords").toStringList(), (QStringList{wrong, password}));

    // The encoded form is searched for as well, since a log line with the raw header would give
    // the password away just the same. The wrong password needs no third form: percent encoding
    // leaves its letters, digits and hyphens as they are.
    for (const QString& line : capture.sync()) {
        for (const QString& secret : {password, wrong, QString::fromLatin1(password.toUtf8().toPercentEncoding())})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

TEST_F(OpenExtractBlockIT, AnEncryptedZipWithoutItsPasswordAsksForOne)
{
    useRealEngine();
    variables.insert("file_id", storeArchive(TWO_FILES, "only-the-sender-knows"));
    variables.insert("rest.header.archivepwd1", "wrong");
    ASSERT_TRUE(open());
    expectOutcome(6, "EXTRACT_PASSWORD", true);
    EXPECT_FALSE(hasCompressList());
    EXPECT_FALSE(variable("extracted_file.error_info").toString().isEmpty());
}

// The engine opens an archive by its first header: one cut inside it fails.
TEST_F(OpenExtractBlockIT, AZipCutInsideItsFirstHeaderFailsWithTheEnginesErrorDetails)
{
    useRealEngine();
    const QByteArray whole = archiveBytes(TWO_FILES);
    // The fixed part of a zip's local file header takes 30 bytes, so 20 bytes end inside it.
    variables.insert("file_id", archivetest::ScriptedEkm::storeFile(*kernel, whole.left(20)));
    ASSERT_TRUE(open());
    // The exact code is left to the engine. The test requires that it is not 0 and that the
    // description is the text belonging to that same code.
    const int code = variable("open_result").toInt();
    EXPECT_NE(code, 0);
    EXPECT_EQ(variable("open_description"), QVariant(tesk::core::convertExtractResultToString(
                                                  tesk::core::YvoEkmExtractResult(code))));
    EXPECT_EQ(variable("open_failed"), QVariant(true));
    const QVariantMap details = ekmtest::parseObject(variable("extracted_file.error_info").toString());
    EXPECT_EQ(details.value("err_category"), QVariant("Archive error"));
    EXPECT_FALSE(hasCompressList());
}

// A second open of an open archive is refused at booking.
TEST_F(OpenExtractBlockIT, ARefusedBookingFailsAndNamesTheKernelsText)
{
    useRealEngine();
    variables.insert("file_id", storeArchive(TWO_FILES));
    ASSERT_TRUE(open());
    expectOutcome(0, "OK", false);
    // Capturing starts after the successful first open, so the single line expected below belongs
    // to the refused one.
    testsupport::LogCapture capture;
    variables.insert("extraction_time", qint64(50));
    ASSERT_TRUE(open());
    expectOutcome(15, "EXTRACT_FAILED", true);
    EXPECT_GE(variable("extraction_time").toLongLong(), 50);
    const QList<QString> lines = capture.linesWithId(4668);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("it is open already"))) << lines[0].toStdString();
}

TEST_F(OpenExtractBlockIT, TheTreeLimitsCountTheAnnouncedEntries)
{
    // Rows used with the local counters alone. An archive that announces nothing passes even where
    // the counters are far over their limits. In the second row 2^64 - 11 plus 100 would wrap
    // round to 89, which looks far below the limit, so the check must not rely on a plain 64-bit
    // sum.
    const TreeLimitCase ownCases[] = {
        {"no entries past full counters", 500, TREE_SIZE_LIMIT * 2, 0, 0, 0, "OK"},
        {"a sum past 64 bits", 0, ~quint64(0) - 10, 0, 100, 14, "EXTRACT_EXCEED_MAX_SIZE"},
    };
    std::vector<TreeLimitCase> cases(std::begin(TREE_LIMIT_CASES), std::end(TREE_LIMIT_CASES));
    cases.insert(cases.end(), std::begin(ownCases), std::end(ownCases));
    useScriptedEngine();
    for (const TreeLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters are set anew for each row, so no row depends on the one before.
        files->store(c.filesDone);
        bytes->store(c.bytesDone);
        answerWithResult({{"result", 0}, {"duration", 3}, {"extracted_files", c.entries}, {"extracted_size", c.size}});
        ASSERT_TRUE(open());
        // The flag stays false for the refused rows too: the engine did open the archive, and it
        // still has to be closed.
        expectOutcome(c.code, c.description, false);
        EXPECT_EQ(hasCompressList(), c.code == 0);
        // The announced entries are weighed against the limit but not booked here; with 90 done
        // and 10 announced the counter still reads 90.
        EXPECT_EQ(files->load(), c.filesDone);
    }
}

// The answer's duration is added to the time before the block.
TEST_F(OpenExtractBlockIT, TheEnginesDurationIsAddedToTheExtractionTime)
{
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"duration", 300}, {"extracted_files", 1}, {"extracted_size", 10}});
    variables.insert("extraction_time", qint64(1200));
    ASSERT_TRUE(open());
    // The scripted duration is exact, so equality can be asked for: 1200 + 300 = 1500.
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(1500)));

    // A missing start time counts as zero, which leaves the 300 of the answer alone.
    variables.remove("extraction_time");
    ASSERT_TRUE(open());
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(300)));
}

TEST_F(OpenExtractBlockIT, TheCompressListIsMadeForEncryptedDocumentsOrSanitizableEntries)
{
    struct Case
    {
        const char* name;
        // An invalid QVariant in this field or the next means that the variable is not set at all.
        QVariant encrypted;
        QVariant unsupported;
        bool made;
    };
    // The list is missing only where sanitization is unsupported and the documents are not marked
    // as encrypted. Both marks count only as a real boolean: the text "true" neither brings the
    // list back in the fourth row nor suppresses it in the fifth.
    const Case cases[] = {
        {"sanitizable entries", QVariant(), QVariant(), true},
        {"unsupported sanitization", QVariant(), QVariant(true), false},
        {"unsupported sanitization, encrypted documents", QVariant(true), QVariant(true), true},
        {"unsupported sanitization, encrypted as a text", QVariant("true"), QVariant(true), false},
        {"unsupported as a text", QVariant(), QVariant("true"), true},
        {"unsupported false", QVariant(false), QVariant(false), true},
    };
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"extracted_files", 1}, {"extracted_size", 10}});
    const QVariantMap plain = variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the fixture's variables, so that a mark set by one row does not leak into the
        // next.
        variables = plain;
        if (c.encrypted.isValid())
            variables.insert("encrypted_documents", c.encrypted);
        if (c.unsupported.isValid())
            variables.insert("not_supported_sanitization", c.unsupported);
        ASSERT_TRUE(open());
        expectOutcome(0, "OK", false);
        EXPECT_EQ(hasCompressList(), c.made);
    }
}

TEST_F(OpenExtractBlockIT, AnEngineResultOtherThanSuccessIsPassedOn)
{
    useScriptedEngine();
    // The engine's own details must come through unchanged, hence the comparison with the whole
    // string below.
    const QString details = R"({"err_category":"Archive error","err_details":"bad header"})";
    answerWithResult({{"result", 2}, {"duration", 5}, {"error_info", details}});
    ASSERT_TRUE(open());
    expectOutcome(2, "CORRUPTED_ARCHIVE", true);
    EXPECT_EQ(variable("extracted_file.error_info"), QVariant(details));
    EXPECT_FALSE(hasCompressList());
}

TEST_F(OpenExtractBlockIT, AnEngineErrorFailsWithItsTextInTheErrorDetails)
{
    useScriptedEngine();
    // The quotes inside the text test the escaping: put into the JSON unescaped, they would break
    // it and "err_details" could not be read back as the same text.
    const QString text = QStringLiteral("engine broke \"badly\"");
    answerWith({{"rc", -3}, {"error", text}, {"engine_id", archivetest::SCRIPTED_ENGINE}});
    testsupport::LogCapture capture;
    variables.insert("extraction_time", qint64(40));
    ASSERT_TRUE(open());
    expectOutcome(15, "EXTRACT_FAILED", true);
    EXPECT_EQ(variable("extracted_file.error_info"), QVariant(tesk::core::CUSTOM_ENGINE_ERROR_JSON(text)));
    EXPECT_EQ(ekmtest::parseObject(variable("extracted_file.error_info").toString()).value("err_details"),
              QVariant(text));
    EXPECT_GE(variable("extraction_time").toLongLong(), 40);
    EXPECT_EQ(capture.countId(4671), 1);
}

// Without an engine, services or a live request nothing is sent.
TEST_F(OpenExtractBlockIT, NoEngineOrACancelledRequestFailsWithTheDefaultDetails)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        int warnings;
    };
    // The rows build on each other and must keep their order: the second brings in the scripted
    // engine and takes the kernel service away, and the third puts the kernel back before it
    // cancels the request.
    const Case cases[] = {
        {"no archive engine", [] {}, 1},
        {"no engine kernel",
         [&] {
             useScriptedEngine();
             services.add<tesk::core::CoreEngineKernel>(nullptr);
         },
         1},
        {"a cancelled request",
         [&] {
             services.add<tesk::core::CoreEngineKernel>(kernel.get());
             cancelArchive();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        testsupport::LogCapture capture;
        variables.insert("extraction_time", qint64(70));
        ASSERT_TRUE(open());
        // Code 8 shares its description with code 15, so the number is what tells a task that was
        // not sent from one that failed later.
        expectOutcome(8, "EXTRACT_FAILED", true);
        EXPECT_EQ(variable("extracted_file.error_info"), QVariant(tesk::core::DEFAULT_ERROR_JSON));
        // With no task sent there is no duration to add, so the time stays exactly 70.
        EXPECT_EQ(variable("extraction_time"), QVariant(qint64(70)));
        EXPECT_TRUE(archiveTasks("open").isEmpty());
        EXPECT_EQ(capture.countId(4667), c.warnings);
    }
}

TEST_F(OpenExtractBlockIT, NoAnswerInTimeIsATimeout)
{
    useScriptedEngine();
    // The booking is accepted with rc 0 and the answer is then held back, so the block runs into
    // its own time limit rather than a refusal.
    scripted->scriptBooking(int(tesk::ekm::event::Archive), {{"rc", 0}}, {EkmScripts::hold()});
    QVariantMap options = OPTIONS;
    options.insert("timeout", 0);
    ASSERT_TRUE(open(options));
    expectOutcome(5, "EXTRACT_TIMEOUT", true);
    // SetUp() starts the time at 0, so even a timeout option of 0 ends with at least 5000 spent,
    // and the wait is charged to the extraction time.
    EXPECT_GE(variable("extraction_time").toLongLong(), 5000);
}

// An answer that ends the task without result or error leaves the preset.
TEST_F(OpenExtractBlockIT, AnAnswerThatOnlyEndsTheTaskLeavesTheFailure)
{
    useScriptedEngine();
    answerWith({{"rc", 1}});
    variables.insert("extraction_time", qint64(9));
    ASSERT_TRUE(open());
    expectOutcome(15, "EXTRACT_FAILED", true);
    // An answer without a duration adds nothing, so the 9 remains as it was.
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(9)));
}

TEST_F(OpenExtractBlockIT, LimitsThatCannotBeCheckedFailTheOpenArchive)
{
    struct Case
    {
        const char* name;
        QStringList removed;
        QVariantMap added;
        quint64 warning;
    };
    // One counter without the other is not enough: the second row still has the file counter and
    // fails the same way.
    const Case cases[] = {
        {"no tree counters", {"all_levels_archive_number", "all_levels_archive_size"}, {}, 4682},
        {"no size counter", {"all_levels_archive_size"}, {}, 4682},
    };
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"extracted_files", 1}, {"extracted_size", 10}});
    const QVariantMap plain = variables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variables = plain;
        for (const QString& name : c.removed)
            variables.remove(name);
        variables.insert(c.added);
        testsupport::LogCapture capture;
        ASSERT_TRUE(open());
        // The engine holds the archive open, so the flag lets it be closed.
        expectOutcome(15, "EXTRACT_FAILED", false);
        EXPECT_EQ(variable("extracted_file.error_info"), QVariant(tesk::core::DEFAULT_ERROR_JSON));
        EXPECT_FALSE(hasCompressList());
        EXPECT_EQ(capture.countId(c.warning), 1);
    }
}


// A hub checks the announced entries against the root's hash in the cache.
class OpenExtractCshrdIT : public OpenExtractBlockIT
{
protected:
    // The base SetUp() assigns all variables, so "archive" and "distributed" have to be set after
    // it. If the cache does not start, the fatal assertion keeps the test body from running.
    void SetUp() override
    {
        OpenExtractBlockIT::SetUp();
        ASSERT_TRUE(shared.start());
        services.add(&shared.cache);
        variables.insert("archive", root);
        variables.insert("distributed", true);
    }

    // The order of these three members matters: the keys are built on the cache inside this client
    // and the root comes from the keys, and members are initialised in the order they are
    // declared.
    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString root = keys.key(QStringLiteral("openextract"));
};

// The local counts of the limits, counted by the cache; the local counters
// neither decide nor change.
TEST_F(OpenExtractCshrdIT, TheSharedTreeLimitsCountTheAnnouncedEntries)
{
    useScriptedEngine();
    // Counters this full would refuse every row of the table, so the rows that expect "OK" prove
    // that the local values are not consulted.
    files->store(500);
    bytes->store(TREE_SIZE_LIMIT * 2);
    for (const TreeLimitCase& c : TREE_LIMIT_CASES) {
        SCOPED_TRACE(c.name);
        // The hash under the root key takes the place of the counters, with the same two names. It
        // is written before each open, so each row starts from its own counts.
        ASSERT_TRUE(shared.cache.insertCachingValues(
            root, {{"all_levels_archive_number", c.filesDone}, {"all_levels_archive_size", c.bytesDone}}));
        answerWithResult({{"result", 0}, {"duration", 3}, {"extracted_files", c.entries}, {"extracted_size", c.size}});
        testsupport::LogCapture capture;
        ASSERT_TRUE(open());
        expectOutcome(c.code, c.description, false);
        EXPECT_EQ(hasCompressList(), c.code == 0);
        EXPECT_EQ(files->load(), 500u);
        EXPECT_EQ(capture.countId(4681), 0);
    }
}

TEST_F(OpenExtractCshrdIT, ACacheFailureFailsTheOpenArchive)
{
    tesk::core::RedisManager unreachable({});
    // Takes the place of the working cache that SetUp() registered. The counts can then not be
    // read, and the open has to fail rather than pass unchecked.
    services.add(&unreachable);
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"extracted_files", 1}, {"extracted_size", 10}});
    ASSERT_TRUE(open());
    // The engine has answered with success by then, so the flag stays false as it does for missing
    // local counters.
    expectOutcome(15, "EXTRACT_FAILED", false);
    EXPECT_FALSE(hasCompressList());
}

} // namespace openextractblock_it
