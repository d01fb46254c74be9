// "Compress": the two rebuild tasks of an archive against a scripted
// compression engine (the answers ours never gives) and our real one, whose
// archives the real archive engine opens again.

#include "compressionfixture.h"

#include "../dispatch/kernelblockfixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/archive/archivetask.h"
#include "core/compression/compresslist.h"
#include "core/status/statusconstants.h"
#include "support/eventloopwait.h"
#include "support/rowname.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QUrl>

namespace compressblock_it {

using archivetest::ARCHIVE_ID;
using compressiontest::CompressMapType;
using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;

// Engine ids under which statuses are registered and requests are addressed. A test registers
// either the scripted engine or the real ones, which decides who answers.
const QString SCRIPTED = QStringLiteral("compress_9_scripted");
const QString REAL = QStringLiteral("compress_1_linux");
const QString FILETYPE = QStringLiteral("filetype_1_linux");
// The message number under which compression tasks are booked; scripting an answer and reading
// back the requests both go by it.
constexpr int COMPRESS = 2091;
// The names handed to the block as options. The tests expect them unchanged in the output
// variables, so they are built once here.
const QString SANITIZED_NAME = QStringLiteral("docs.zip_sanitized_%1.zip").arg(ARCHIVE_ID);
const QString DLP_NAME = QStringLiteral("docs.zip_wardex_dlp_processed_%1.zip").arg(ARCHIVE_ID);
const QString FAILED_ACTION = QStringLiteral("Sanitization Failed");
const QString TIMED_OUT_ACTION = QStringLiteral("Sanitization Timed Out");

// As the archive definition binds the block.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_type", "&file_info.type_id"},
                          {"password", "&compress_password"},
                          {"compress_list", "&_archive_compress_list"},
                          {"timeout", "&compression.timeout"},
                          {"skip_hash", "&process_info.skip_hash"},
                          {"sanitized_file_name", "&ds_archive_name"},
                          {"dlp_file_name", "&dlp_archive_name"},
                          {"compression_format", "&compress_format"},
                          {"allowed_original", "&compression.quarl_cdr.allowed_original"},
                          {"output", "compress_rc"},
                          {"enabled_ds", "&ds.filescan"},
                          {"dlp_rc", "&dlp_rc"},
                          {"ds_rc", "&ds_rc"}};

// What a kept sanitized rebuild writes. The DLP list below has no signature, as the hash is
// recorded for the sanitized archive alone.
const QStringList SANITIZED_VARIABLES{"sanitized_file.file_id", "sanitized_file.filename",
                                      "sanitized_file.converted_to", "sanitized_file.signature"};
const QStringList WATERMARKED_VARIABLES{"watermarked_file.file_id", "watermarked_file.filename",
                                        "watermarked_file.converted_to"};

QString encoded(const QString& path)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(path));
}

// Lower-case hexadecimal, the form in which the block writes the signature it is compared with.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The extra info that makes an entry a link: the target stands here, and the block rewrites it
// when the target's entry was renamed.
QString linkInfo(const QString& target)
{
    return tesk::mapToJson({{"symlink", true}, {"target", target}});
}

// Which tasks a run asks for.
enum class Tasks { Dlp, Sanitized, Both };

class CompressBlockIT : public compressiontest::CompressionBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("compressblock_it"), QStringLiteral("compress-core")); }

    // The defaults ask for both rebuilds: "ds.filescan" is on and both result codes are 0. Tests
    // that need one task narrow this with ask().
    void SetUp() override
    {
        CompressionBlockIT::SetUp();
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_info.type_id", "zip"},
                     {"_archive_compress_list", listValue()},
                     {"compression.timeout", 1},
                     {"ds_archive_name", SANITIZED_NAME},
                     {"dlp_archive_name", DLP_NAME},
                     {"compress_format", "zip"},
                     {"compression.quarl_cdr.allowed_original", true},
                     {"ds.filescan", true},
                     {"dlp_rc", 0},
                     {"ds_rc", 0}};
    }

    // A rebuild is asked for by a result code of 0; any test value other than 0 withholds it.
    // Tasks::Dlp thus sets "ds_rc" to 2, and Tasks::Both leaves both at 0.
    void ask(Tasks tasks)
    {
        variables.insert("dlp_rc", tasks == Tasks::Sanitized ? 2 : 0);
        variables.insert("ds_rc", tasks == Tasks::Dlp ? 2 : 0);
    }

    // Registers no other engine, so each task has to go to the scripted one.
    void useScripted()
    {
        ScriptedEkm::registerEngines(
            status, {{SCRIPTED, ScriptedEkm::engineStatus(tesk::core::COMPRESSION_ENGINE, "Scripted compressor")}});
    }
    // Our compression engine, and our archive engine to open what it made.
    // With our file-type engine, whose groups tell the status manager which
    // of the types our compression engine encrypts are archives.
    void useReal()
    {
        // The statuses are taken from the running module and not written by hand, so the types
        // that can be encrypted are those the real engine reports.
        const QVariantMap engines = scripted->moduleEngines(*kernel);
        ScriptedEkm::registerEngines(status, {{REAL, engines.value(REAL)},
                                              {archivetest::REAL_ENGINE, engines.value(archivetest::REAL_ENGINE)},
                                              {FILETYPE, engines.value(FILETYPE)}});
    }

    // The scripted engine takes each task and answers the results in turn
    // (the DLP task, booked first, takes the first).
    void answerWith(const QVariantList& results, int delayMs = 0)
    {
        // There are two levels of outcome. "rc" 0 says the task was answered, and the "result"
        // inside says whether the compression worked. A held answer has neither and is passed on
        // as it is.
        QVariantList answers;
        for (const QVariant& result : results)
            answers.append(result.toMap().contains("hold")
                               ? result
                               : EkmScripts::answerOf({{"rc", 0}, {"result", result}}, delayMs));
        scripted->scriptBooking(COMPRESS, {{"rc", 0}}, answers, {{"engine_id", SCRIPTED}});
    }

    // A result whose rebuilt archive is a resource of the bytes.
    QVariantMap rebuilt(const QByteArray& bytes, quint64 duration, const QVariantMap& more = {})
    {
        // The archive is stored in the kernel first, so the answer names a resource that really
        // exists and can be hashed, read or destroyed. Entries of "more" replace the defaults of
        // the same key.
        QVariantMap result{{"result", 0}, {"resource_id", ScriptedEkm::storeResource(*kernel, bytes)},
                           {"duration", duration}};
        result.insert(more);
        return result;
    }

    bool compress(const QVariantMap& options = OPTIONS) { return start(QStringLiteral("Compress"), options); }

    // The compression requests the module received since the last look.
    QList<QVariantMap> requests() const { return scripted->bookingInputs(COMPRESS); }

    // As a child's "AddToArchive" adds it: marked in use for the list.
    void add(CompressMapType type, const QString& key, const QString& fileId, const QString& fileName,
             const QString& extraInfo = {})
    {
        // The mark comes before the entry, as releasing the list takes back one mark for each
        // entry. An entry without its own mark would cost the file a reference that belongs to
        // someone else.
        QString error;
        ASSERT_TRUE(kernel->markResourceUsage(fileId, error)) << error.toStdString();
        ASSERT_TRUE(list->addFileToMap(type, fileId, fileName, key, extraInfo).added);
    }
    // One entry of a.txt in both maps.
    void addOneEntry()
    {
        // The same file in both maps carries two marks besides the reference from storing it.
        const QString fileId = storeFile("first\n");
        add(CompressMapType::Dlp, "a.txt", fileId, "a.txt");
        add(CompressMapType::Sanitized, "a.txt", fileId, "a.txt");
    }

    std::unique_ptr<tesk::core::ScanRequest> archiveRequest() { return cachedRequest(ARCHIVE_ID); }
    QStringList detailWrites()
    {
        QStringList writes;
        // Cuts the JSON out of a recorded call. The method name takes 17 characters with a space
        // at index 17, so the search from 18 finds the space behind the next word, and the details
        // are what follows it.
        for (const QString& call : worker->calls()) {
            if (call.startsWith("updateDSDetailsCR"))
                writes.append(call.mid(call.indexOf(' ', 18) + 1));
        }
        return writes;
    }

    // Looks at presence and not at the value: a variable written empty counts as written.
    void expectNoneOf(const QStringList& names)
    {
        for (const QString& name : names)
            EXPECT_FALSE(context.m_variables.contains(name)) << name.toStdString();
    }
    // Covers the three places a failed sanitization shows: the run's variables, the cached request
    // of the archive and the details written through the worker.
    void expectSanitizationUntouched()
    {
        expectNoneOf({"sanitize_failed", "sanitized_fail_reason"});
        EXPECT_TRUE(archiveRequest()->actionFailed.isEmpty());
        EXPECT_TRUE(detailWrites().isEmpty());
    }

    // Uses expectations because it returns a value. If the path or the file cannot be had, the
    // test is marked as failed and the bytes come back empty.
    QByteArray bytesOf(const QString& fileId)
    {
        QVariantMap path;
        QString error;
        EXPECT_TRUE(kernel->getResourcePath(fileId, path, error)) << error.toStdString();
        QFile file(path.value("resource_path").toString());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        return file.readAll();
    }

    // Opens the stored archive in the real archive engine, with the password
    // when given: each entry's name and its bytes, a link's as "-> target",
    // one that cannot be read as "! <result>". Empty when it does not open.
    QMap<QString, QByteArray> unpack(const QString& fileId, const QString& password = {})
    {
        // A context of its own keeps the reader's variables out of the run under test, whose
        // variables are compared as a whole. It shares the services, and with them the same kernel
        // and engines.
        tesk::workflow::WorkflowContext reader;
        reader.m_services = &services;
        // The archive blocks expect the state of a running archive. The compress list is a new
        // one, so that reading an archive back adds nothing to the list under test.
        reader.m_variables = {{"data_id", ARCHIVE_ID},
                              {"archive", ARCHIVE_ID},
                              {"file_id", fileId},
                              {"file_type", "zip"},
                              {"max_files", 100},
                              {"max_size", 100},
                              {"extraction_time", qint64(0)},
                              {"_archive_compress_list",
                               tesk::core::compressionManagerValue(QSharedPointer<tesk::core::CompressionManager>(
                                   new tesk::core::DynamicCompressionManager))}};
        // Both counters start at 0 for each archive, so entries read from one do not count towards
        // the limits of the next.
        for (const char* counter : {"all_levels_archive_number", "all_levels_archive_size"})
            reader.m_variables.insert(counter, tesk::core::archiveTreeCounterValue(
                                                   QSharedPointer<tesk::core::ArchiveTreeCounter>::create(0)));
        // Left out when empty, so reading without a password is really tried without one.
        if (!password.isEmpty())
            reader.m_variables.insert("rest.header.archivepwd1", password);
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("OpenExtract"), archivetest::OPEN_OPTIONS, reader));
        QMap<QString, QByteArray> entries;
        // A result that was not written is not 0 either, so an archive whose opening ended early
        // also gives the empty map.
        if (reader.m_variables.value("open_result") != QVariant(0))
            return entries;
        const QVariantMap next{{"data_id", "&data_id"},         {"root_data_id", "&archive"},
                               {"file_id", "&file_id"},         {"timeout", 0.5},
                               {"created_file_info", "created"}, {"max_files", "&max_files"},
                               {"max_size", "&max_size"},       {"output", "next_result"},
                               {"output_description", "next_description"}};
        // The bound ends the loop even if the engine does not report the end; the archives here
        // have far fewer entries than 32.
        for (int i = 0; i < 32; ++i) {
            EXPECT_TRUE(coretest::startBlock(QStringLiteral("NextExtract"), next, reader));
            const int result = reader.m_variables.value("next_result").toInt();
            if (result == tesk::ekm::extract::NoMoreFile)
                break;
            const QString name = reader.m_variables.value("extracted_file.file_name").toString();
            // Links are looked at before the result, so a link is recorded by its target whatever
            // the result of its extraction was.
            const QVariantMap info = ekmtest::parseObject(reader.m_variables.value("extracted_file.extra_info").toString());
            if (info.value("symlink").toBool())
                entries.insert(name, "-> " + info.value("target").toString().toUtf8());
            else if (result == 0)
                entries.insert(name, bytesOf(reader.m_variables.value("created").toString()));
            else
                entries.insert(name, "! " + QByteArray::number(result));
            // The stored entry is the test's, not the archive's.
            QString error;
            // Without this, each unpacked entry would stay in the kernel after the reading.
            kernel->destroyFile(reader.m_variables.value("created").toString(), error);
        }
        const QVariantMap close{
            {"data_id", "&data_id"}, {"file_id", "&file_id"}, {"timeout", 1}, {"error_open", "&open_failed"}};
        // Reached only for an archive that was opened; it gives up the extraction that OpenExtract
        // began.
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("CloseExtract"), close, reader));
        return entries;
    }
};

TEST_F(CompressBlockIT, WithoutACompressListNothingIsBookedWrittenOrLogged)
{
    useScripted();
    const std::pair<const char*, QVariant> rows[] = {
        {"no variable", QVariant()},
        {"a null list", nullList()},
        {"an address", QVariant::fromValue(quint64(0x7f001000))},
    };
    // The rows run on one fixture, so each sets or removes the list variable anew. None of them
    // leaves a value the next would inherit.
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        if (value.isValid())
            variables.insert("_archive_compress_list", value);
        else
            variables.remove("_archive_compress_list");
        testsupport::LogCapture capture;
        // Without a list the step does not count as done, but it fails silently: no variable, log
        // line or booking shows it.
        EXPECT_FALSE(compress());
        EXPECT_EQ(context.m_variables, variables);
        EXPECT_EQ(ownLines(capture), QList<QString>());
        EXPECT_TRUE(requests().isEmpty());
    }
    expectSanitizationUntouched();
}

// A released list gives empty maps: the rebuild packs nothing of it.
TEST_F(CompressBlockIT, AReleasedListSendsNoEntry)
{
    useScripted();
    addOneEntry();
    // Releasing also frees the marks of the added file, so the entries must not be sent any more.
    tesk::core::releaseCompressList(*list, kernel.get(), 1);
    answerWith({rebuilt("dlp", 1), rebuilt("sanitized", 2)});
    EXPECT_TRUE(compress());
    const QList<QVariantMap> sent = requests();
    // Both rebuilds are still booked. An empty map is expected in the request, which differs from
    // a request without "file_list", whose value would be invalid.
    ASSERT_EQ(sent.size(), 2);
    for (const QVariantMap& request : sent)
        EXPECT_EQ(request.value("file_list"), QVariant(QVariantMap()));
}

TEST_F(CompressBlockIT, ACancelledArchiveBooksNothingAndFailsOnlyAnAskedSanitization)
{
    useScripted();
    addOneEntry();
    cancelArchive();
    // The order matters: with the sanitization off nothing may be written, and that can be checked
    // only before the second pass leaves its failed action in the cached request.
    for (const bool enabledDs : {false, true}) {
        SCOPED_TRACE(enabledDs);
        variables.insert("ds.filescan", enabledDs);
        EXPECT_TRUE(compress());
        EXPECT_TRUE(requests().isEmpty());
        if (!enabledDs) {
            EXPECT_EQ(context.m_variables, variables);
            EXPECT_TRUE(archiveRequest()->actionFailed.isEmpty());
            continue;
        }
        QVariantMap expected = variables;
        // Reason 1 and the failed flag are the only differences from the given variables;
        // "compress_rc" in particular is not written.
        expected.insert("sanitized_fail_reason", 1);
        expected.insert("sanitize_failed", true);
        EXPECT_EQ(context.m_variables, expected);
        EXPECT_EQ(archiveRequest()->actionFailed, FAILED_ACTION);
    }
}

TEST_F(CompressBlockIT, WithNeitherRebuildAskedNothingIsBookedOrWritten)
{
    useScripted();
    addOneEntry();
    // Two different codes other than 0, so the test shows that neither rebuild depends on one
    // particular value. "ds.filescan" stays on and is not enough by itself.
    variables.insert("dlp_rc", 2);
    variables.insert("ds_rc", 1);
    EXPECT_TRUE(compress());
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(context.m_variables, variables);
    expectSanitizationUntouched();
}

// No engine is registered here, which is the whole set-up of the case.
TEST_F(CompressBlockIT, WithoutACompressionEngineBothTasksFailToBook)
{
    addOneEntry();
    testsupport::LogCapture capture;
    EXPECT_FALSE(compress());
    EXPECT_EQ(variable("compress_rc"), QVariant(3));
    const QList<QString> lines = capture.linesWithId(4572);
    // One line for each task: the first failure to book does not keep the second task from being
    // tried.
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) {
        for (const QString& part : {QStringLiteral("WARNING"), QStringLiteral("No engine found for compress task"),
                                    QStringLiteral("block='Compress'"),
                                    QStringLiteral("data_id='%1'").arg(ARCHIVE_ID)})
            EXPECT_TRUE(line.contains(part)) << line.toStdString();
    }
    expectNoneOf(SANITIZED_VARIABLES + WATERMARKED_VARIABLES);
    // Even an asked sanitization is not recorded as failed here, unlike after a cancellation; the
    // step's own failure and code 3 have to tell it.
    expectSanitizationUntouched();
}

TEST_F(CompressBlockIT, ARefusedDlpBookingFollowsErrorWhileTheSanitizedRebuildIsKept)
{
    useScripted();
    addOneEntry();
    // The replies are used in the order of booking, so the refusal meets the DLP task and the
    // acceptance the sanitized one. One answer is enough, since the refused task has none.
    scripted->scriptBookingReplies(COMPRESS, {QVariantMap{{"rc", -1}, {"error", "no room"}}, QVariantMap{{"rc", 0}}},
                                   {EkmScripts::answerOf({{"rc", 0}, {"result", rebuilt("sanitized", 3)}})},
                                   {{"engine_id", SCRIPTED}});
    testsupport::LogCapture capture;
    EXPECT_FALSE(compress());
    EXPECT_EQ(requests().size(), 2);
    // Comes from the sanitized task that did run. The step still returns false, so its result and
    // this code must be read separately.
    EXPECT_EQ(variable("compress_rc"), QVariant(0));
    EXPECT_EQ(variable("sanitized_file.filename"), QVariant(SANITIZED_NAME));
    EXPECT_EQ(variable("sanitized_file.signature"), QVariant(sha256("sanitized")));
    EXPECT_TRUE(ScriptedEkm::holds(*kernel, variable("sanitized_file.file_id").toString()));
    expectNoneOf(WATERMARKED_VARIABLES);
    const QList<QString> lines = capture.linesWithId(4573);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to compress file list to archive")) << lines.first().toStdString();
}

// The DLP answer carries no "result": a success too. Both answers come at
// once, so both task threads handle theirs side by side.
TEST_F(CompressBlockIT, BothRebuildsAreKeptAndOnlyTheSanitizedOneIsRecorded)
{
    useScripted();
    addOneEntry();
    // Taking "result" out shows that an answer without it counts as 0, and the rebuilt archive is
    // kept.
    QVariantMap dlp = rebuilt("dlp archive", 7);
    dlp.remove("result");
    // The 50 ms give both tasks time to be waiting before the answers arrive.
    answerWith({dlp, rebuilt("sanitized archive", 11)}, 50);
    EXPECT_TRUE(compress());
    EXPECT_EQ(variable("compress_rc"), QVariant(0));

    const QString dlpId = variable("watermarked_file.file_id").toString();
    const QString sanitizedId = variable("sanitized_file.file_id").toString();
    EXPECT_EQ(bytesOf(dlpId), "dlp archive");
    EXPECT_EQ(bytesOf(sanitizedId), "sanitized archive");
    EXPECT_EQ(variable("watermarked_file.filename"), QVariant(DLP_NAME));
    EXPECT_EQ(variable("watermarked_file.converted_to"), QVariant("zip"));
    EXPECT_EQ(variable("sanitized_file.filename"), QVariant(SANITIZED_NAME));
    EXPECT_EQ(variable("sanitized_file.converted_to"), QVariant("zip"));
    EXPECT_EQ(variable("sanitized_file.signature"), QVariant(sha256("sanitized archive")));
    expectNoneOf({"sanitize_failed", "sanitized_fail_reason", "extracted_file.error_info"});

    // One write with the sanitized duration 11. The DLP duration 7 appears nowhere, so the time
    // recorded for the sanitization cannot come from the wrong task.
    EXPECT_EQ(detailWrites(), QStringList{R"({"cdr_time":11})"});
    EXPECT_EQ(archiveRequest()->sanitizedDetails, R"({"cdr_time":11})");
    EXPECT_TRUE(archiveRequest()->actionFailed.isEmpty());
    EXPECT_TRUE(archiveRequest()->actionRan.isEmpty());

    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 2);
    for (const QVariantMap& request : sent) {
        EXPECT_EQ(request.value("engine_id"), QVariant(SCRIPTED));
        EXPECT_EQ(request.value("type"), QVariant("compress"));
        EXPECT_EQ(request.value("format"), QVariant("zip"));
        // One minute in the variable is 1 x 60,000 milliseconds in the request.
        EXPECT_EQ(request.value("timeout").toULongLong(), 60000u);
        EXPECT_EQ(request.value("is_skip_hash"), QVariant(false));
        EXPECT_FALSE(request.contains("password"));
        EXPECT_EQ(request.value("file_list").toMap().keys(), QStringList{"a.txt"});
    }
    // The outputs outlive the block; whoever reads the variables has to free them, here the test.
    QString error;
    for (const QString& id : {dlpId, sanitizedId})
        kernel->destroyFile(id, error);
}

// One failed answer for one task, with everything the block is expected to leave behind for it.
struct OutcomeRow
{
    std::string name;
    Tasks task;
    QVariantMap result;
    // The sanitization reason and action written; none when invalid.
    QVariant reason;
    QString action;
    // "extracted_file.error_info"; none when empty.
    QString errorInfo;
};

class CompressOutcomeIT : public CompressBlockIT, public testing::WithParamInterface<OutcomeRow>
{
};

// The step succeeds although the compression failed: an answered task has done its part, and the
// failure is carried by the variables and the request.
TEST_P(CompressOutcomeIT, AFailedAnswerLeavesItsCodeAndOnlyTheSanitizedOneFailsTheSanitization)
{
    const OutcomeRow& row = GetParam();
    useScripted();
    addOneEntry();
    ask(row.task);
    // A single result is enough because ask() leaves one task, which takes it.
    answerWith({row.result});
    EXPECT_TRUE(compress());
    // The engine's own code is passed on unchanged, for the DLP task as well.
    EXPECT_EQ(variable("compress_rc"), row.result.value("result"));
    expectNoneOf(SANITIZED_VARIABLES + WATERMARKED_VARIABLES);
    if (row.errorInfo.isEmpty())
        expectNoneOf({"extracted_file.error_info"});
    else
        EXPECT_EQ(variable("extracted_file.error_info"), QVariant(row.errorInfo));
    // The DLP rows end here: their code and error info are written, but nothing about the
    // sanitization may change.
    if (!row.reason.isValid()) {
        expectSanitizationUntouched();
        return;
    }
    EXPECT_EQ(variable("sanitized_fail_reason"), row.reason);
    EXPECT_EQ(variable("sanitize_failed"), QVariant(true));
    EXPECT_EQ(archiveRequest()->actionFailed, row.action);
    // The expected details are the described error with the duration added, so the "failed to
    // compress" row gives three keys: "details", "failure_category" and "cdr_time" 9. A time-out
    // has no error info and leaves the details empty, although its answer has a duration too.
    QVariantMap details = tesk::jsonToMap(row.errorInfo);
    details.insert("cdr_time", 9);
    EXPECT_EQ(tesk::jsonToMap(archiveRequest()->sanitizedDetails),
              row.errorInfo.isEmpty() ? QVariantMap() : details);
}

// The engine's form of an error next to the block's: the "err_details" value moves to "details",
// and the engine's category is replaced by a fixed one.
const QString ENGINE_ERROR = R"({"err_category":"writer","err_details":"x"})";
const QString DESCRIBED_ERROR = R"({"details":"x","failure_category":"failed to compress"})";

// The row with "disk full" is an error info that is no JSON object. It is not copied; "details"
// becomes null and the category is still given. Result 5 is the one told apart as a time-out.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CompressOutcomeIT,
    testing::Values(
        OutcomeRow{"sanitized_time_out", Tasks::Sanitized, {{"result", 5}, {"duration", 9}}, 5, TIMED_OUT_ACTION, {}},
        OutcomeRow{"sanitized_failure",
                   Tasks::Sanitized,
                   {{"result", 2}, {"duration", 9}, {"error_info", ENGINE_ERROR}},
                   2,
                   FAILED_ACTION,
                   DESCRIBED_ERROR},
        OutcomeRow{"sanitized_failure_with_no_json_details",
                   Tasks::Sanitized,
                   {{"result", 8}, {"duration", 9}, {"error_info", "disk full"}},
                   8,
                   FAILED_ACTION,
                   R"({"details":null,"failure_category":"failed to compress"})"},
        OutcomeRow{"dlp_time_out", Tasks::Dlp, {{"result", 5}, {"duration", 9}}, {}, {}, {}},
        OutcomeRow{"dlp_failure",
                   Tasks::Dlp,
                   {{"result", 2}, {"duration", 9}, {"error_info", ENGINE_ERROR}},
                   {},
                   {},
                   DESCRIBED_ERROR}),
    testsupport::rowName<OutcomeRow>);

// The warning id is part of the row because the two tasks log the same failure under different
// ids.
struct UnhashableRow
{
    std::string name;
    Tasks task;
    quint64 warningId;
};

class CompressUnhashableIT : public CompressBlockIT, public testing::WithParamInterface<UnhashableRow>
{
};

TEST_P(CompressUnhashableIT, ARebuiltArchiveThatCannotBeHashedIsDestroyed)
{
    const UnhashableRow& row = GetParam();
    useScripted();
    addOneEntry();
    ask(row.task);
    // Stored before the hash command is scripted, since the failure is bound to this one resource
    // id and must not hit the hashing of other files.
    const QVariantMap result = rebuilt("rebuilt", 4);
    const QString resourceId = result.value("resource_id").toString();
    scripted->scriptCommand(tesk::ekm::mid::HashFile, {{"rc", -1}, {"output", QVariantMap{{"error", "disk gone"}}}},
                            {{"resource_id", resourceId}});
    answerWith({result});
    testsupport::LogCapture capture;
    EXPECT_TRUE(compress());
    // No variable names the archive after the failure, so nobody could free it later; the block
    // has to destroy it itself.
    EXPECT_FALSE(ScriptedEkm::holds(*kernel, resourceId));
    // The engine answered 0, yet the output says 1: the block's own failure replaces the engine's
    // success.
    EXPECT_EQ(variable("compress_rc"), QVariant(1));
    const QString described = R"({"details":null,"failure_category":"failed to compress"})";
    EXPECT_EQ(variable("extracted_file.error_info"), QVariant(described));
    expectNoneOf(SANITIZED_VARIABLES + WATERMARKED_VARIABLES);
    const QList<QString> lines = capture.linesWithId(row.warningId);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to calculate hash for file")) << lines.first().toStdString();
    if (row.task == Tasks::Dlp) {
        expectSanitizationUntouched();
        return;
    }
    EXPECT_EQ(variable("sanitized_fail_reason"), QVariant(1));
    EXPECT_EQ(variable("sanitize_failed"), QVariant(true));
    EXPECT_EQ(archiveRequest()->actionFailed, FAILED_ACTION);
    // Two writes in this order: the duration as soon as the answer is in, then the failure. The
    // second repeats "cdr_time", so the time already recorded is not lost.
    EXPECT_EQ(detailWrites(),
              (QStringList{R"({"cdr_time":4})", R"({"cdr_time":4,"details":null,"failure_category":"failed to compress"})"}));
}

INSTANTIATE_TEST_SUITE_P(Tasks, CompressUnhashableIT,
                         testing::Values(UnhashableRow{"sanitized", Tasks::Sanitized, 4575},
                                         UnhashableRow{"dlp", Tasks::Dlp, 4872}),
                         testsupport::rowName<UnhashableRow>);

// Minutes in single precision: beyond 35,791 minutes the engine's time plus
// the five seconds of the wait would not fit the wait's signed 32 bits, so
// an answer would never be waited for.
TEST_F(CompressBlockIT, TheTimeOutGoesInMillisecondsHeldToItsBounds)
{
    useScripted();
    addOneEntry();
    ask(Tasks::Dlp);
    // 0.5 minutes are 30,000 ms and a negative time counts as 0. One thousand million minutes are
    // held to 35,791, which in single precision is 2,147,459,968 ms. With the 5,000 ms of the wait
    // that stays below 2,147,483,647; one minute more would pass it.
    const std::pair<QVariant, quint64> rows[] = {
        {0.5, 30000u},
        {0, 0u},
        {-3, 0u},
        {1e9, quint64(35791.0f * 60000.0f)},
    };
    for (const auto& [minutes, sent] : rows) {
        SCOPED_TRACE(minutes.toString().toStdString());
        variables.insert("compression.timeout", minutes);
        // The delay makes the block really wait. With a time of 0, an answer after 200 ms is still
        // taken because of the five extra seconds.
        answerWith({rebuilt("dlp", 1)}, 200);
        EXPECT_TRUE(compress());
        EXPECT_EQ(variable("compress_rc"), QVariant(0));
        const QList<QVariantMap> sent_ = requests();
        ASSERT_EQ(sent_.size(), 1);
        EXPECT_EQ(sent_.first().value("timeout").toULongLong(), sent);
        QString error;
        kernel->destroyFile(variable("watermarked_file.file_id").toString(), error);
    }
}

// An engine that never answers is waited for five seconds beyond its own
// time (0 here); the output keeps what it held. Only the sanitized task's
// time-out is a failed sanitization.
TEST_F(CompressBlockIT, ASilentEngineTimesOutAndOnlyTheSanitizedTaskFailsTheSanitization)
{
    useScripted();
    addOneEntry();
    variables.insert("compression.timeout", 0);
    // 42 stands for an earlier value; finding it again shows that a task without an answer leaves
    // the output alone.
    variables.insert("compress_rc", 42);
    // DLP runs first, while the request is still clean. After the second pass the failed action
    // stays in the cached request, and the untouched check could no longer hold.
    for (const Tasks tasks : {Tasks::Dlp, Tasks::Both}) {
        SCOPED_TRACE(tasks == Tasks::Dlp ? "dlp" : "both");
        ask(tasks);
        answerWith({EkmScripts::hold()});
        testsupport::LogCapture capture;
        EXPECT_TRUE(compress());
        EXPECT_EQ(variable("compress_rc"), QVariant(42));
        const QList<QString> lines = capture.linesWithId(4574);
        // With both tasks asked each logs its own time-out, although a single held answer was
        // scripted.
        ASSERT_EQ(lines.size(), tasks == Tasks::Dlp ? 1 : 2);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("data_id='%1'").arg(ARCHIVE_ID)))
            << lines.first().toStdString();
        if (tasks == Tasks::Dlp) {
            expectSanitizationUntouched();
        } else {
            EXPECT_EQ(variable("sanitized_fail_reason"), QVariant(5));
            EXPECT_EQ(variable("sanitize_failed"), QVariant(true));
            EXPECT_EQ(archiveRequest()->actionFailed, TIMED_OUT_ACTION);
        }
        // Drops the held booking and its script, so the next pass starts with what it scripts
        // itself.
        scripted->reset();
    }
}

// A failed answer reaches no block code; the container's DEBUG line names
// the archive's data id, taken on the compression thread from its copy.
TEST_F(CompressBlockIT, AFailedAnswerIsLoggedWithTheArchivesDataIdAndWritesNothing)
{
    useScripted();
    addOneEntry();
    ask(Tasks::Sanitized);
    // Here the "rc" of the answer itself is negative and there is no "result". This is a failed
    // task, unlike the outcome rows above, where the task is answered and the compression inside
    // it fails.
    scripted->scriptBooking(COMPRESS, {{"rc", 0}},
                            {EkmScripts::answerOf({{"rc", -3}, {"error", "engine gone"}, {"engine_id", SCRIPTED}})},
                            {{"engine_id", SCRIPTED}});
    testsupport::LogCapture capture;
    // The step still succeeds, and as no variable changed, the log line checked below is the only
    // trace of the failure.
    EXPECT_TRUE(compress());
    EXPECT_EQ(context.m_variables, variables);
    expectSanitizationUntouched();
    const QList<QString> lines = capture.linesWithId(4551);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("data_id='%1'").arg(ARCHIVE_ID))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("engine gone")) << lines.first().toStdString();
}

TEST_F(CompressBlockIT, AStoppedRunStopsWaitingForItsTasks)
{
    useScripted();
    addOneEntry();
    // An hour, so the wait cannot run out by itself during the test; if the run ends, the
    // interruption ended it.
    variables.insert("compression.timeout", 60);
    answerWith({EkmScripts::hold()});
    // Set before the thread starts, because from then on the block works on the context in that
    // thread.
    context.m_variables = variables;
    coretest::BlockThread run([this] { return coretest::startBlock(QStringLiteral("Compress"), OPTIONS, context); });
    // Both tasks are booked before the run is asked to stop.
    qsizetype booked = 0;
    // Each look returns only the requests since the last one, so the numbers are added up.
    // Interrupting before both are booked would test a run that stops earlier, not one that waits.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            booked += scripted->bookingInputs(COMPRESS).size();
            return booked >= 2;
        },
        60000, 20));
    run.thread().requestInterruption();
    bool result = false;
    ASSERT_TRUE(run.finish(result));
    // A stopped run is not a failed step, and it records no failed sanitization although the
    // sanitized rebuild was asked for.
    EXPECT_TRUE(result);
    EXPECT_EQ(context.m_variables, variables);
    expectSanitizationUntouched();
}

// An option error met on a task thread ends the step on the run's thread;
// the rebuilt archive nobody records is destroyed.
TEST_F(CompressBlockIT, AnOptionErrorOnATaskThreadFollowsErrorAndDropsTheRebuild)
{
    useScripted();
    addOneEntry();
    ask(Tasks::Sanitized);
    // An empty name is an option error. It comes to light only when the rebuilt archive is to be
    // recorded, so the archive already exists by then.
    variables.insert("ds_archive_name", QString());
    const QVariantMap result = rebuilt("rebuilt", 4);
    answerWith({result});
    EXPECT_FALSE(compress());
    EXPECT_FALSE(ScriptedEkm::holds(*kernel, result.value("resource_id").toString()));
    // The error was raised on a task's thread, but its text is found in the run's variables and
    // names the option.
    EXPECT_TRUE(variable("_errorMsgString").toString().contains("sanitized_file_name"))
        << variable("_errorMsgString").toString().toStdString();
    expectNoneOf(SANITIZED_VARIABLES);
}

TEST_F(CompressBlockIT, SkippingTheHashAndThePasswordReachTheRequestOnlyWhenValid)
{
    useScripted();
    addOneEntry();
    ask(Tasks::Dlp);
    // The changes are laid over the fixture's variables; the password is expected in none of the
    // requests.
    struct Row
    {
        const char* name;
        QVariantMap changes;
        bool skipHash;
    };
    const Row rows[] = {
        {"nothing given", {}, false},
        {"skipping the hash", {{"process_info.skip_hash", true}}, true},
        // No retain-password setting: the type may not be encrypted.
        {"a password", {{"compress_password", "s3cret"}}, false},
        {"an empty password", {{"compress_password", ""}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy for each row, so the changes of one row do not reach the next and the fixture's
        // variables stay as they were for the last part.
        QVariantMap given = variables;
        given.insert(row.changes);
        context.m_variables = given;
        answerWith({rebuilt("dlp", 1)});
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("Compress"), OPTIONS, context));
        const QList<QVariantMap> sent = requests();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent.first().value("is_skip_hash"), QVariant(row.skipHash));
        EXPECT_FALSE(sent.first().contains("password"));
        QString error;
        // Each run leaves a new DLP archive, which has to be freed before the next one overwrites
        // its id.
        kernel->destroyFile(context.m_variables.value("watermarked_file.file_id").toString(), error);
    }
    // A password that refers to nothing is none, and the file type, which
    // only a password needs, is not read: without one it would be an
    // option error.
    variables.remove("file_info.type_id");
    // "file_type" is still bound in the options, now to a variable that does not exist, so reading
    // it would make the step fail.
    answerWith({rebuilt("dlp", 1)});
    EXPECT_TRUE(compress());
    EXPECT_EQ(requests().size(), 1);
}

// What the list holds under its keys (decoded paths) and the entry names
// (encoded) the engine is sent, with the links' targets after the rewrite.
TEST_F(CompressBlockIT, LinksFollowTheirTargetsNewNamesAndNothingLeavesTheArchive)
{
    useScripted();
    // One task alone, so there is one request and the entries need to be in one map only.
    ask(Tasks::Sanitized);
    const QString file = storeFile("content");
    struct Entry
    {
        // The key is the original path, by which links find their target; the file name is where
        // the entry goes in the rebuilt archive.
        QString key;
        QString fileName;
        QString extraInfo;
        // The name and link target sent; not sent when name is empty.
        QString sentName;
        // Empty for entries that are no links; their extra info must then arrive as it was added.
        QString sentTarget;
    };
    // A link is resolved from its own directory. "../report.docx" in docs/sub means
    // docs/report.docx, whose entry is now docs/report.pdf, so the target becomes "../report.pdf".
    // A target without a renamed entry stays as written: "../../a.txt" from docs/sub points to
    // a.txt at the root, and the listed docs/a.txt is another file.
    const QList<Entry> entries{
        {"docs/report.docx", "docs%2Freport.pdf", {}, "docs%2Freport.pdf", {}},
        {"docs/a.txt", "docs%2Fa.txt", {}, "docs%2Fa.txt", {}},
        {"docs/sub/latest", "docs%2Fsub%2Flatest", linkInfo("../report.docx"), "docs%2Fsub%2Flatest", "../report.pdf"},
        {"docs/latest", "docs%2Flatest", linkInfo("report.docx"), "docs%2Flatest", "report.pdf"},
        {"docs/sub/deep/far", "docs%2Fsub%2Fdeep%2Ffar", linkInfo("../../report.docx"), "docs%2Fsub%2Fdeep%2Ffar",
         "../../report.pdf"},
        {"docs/other", "docs%2Fother", linkInfo("missing.txt"), "docs%2Fother", "missing.txt"},
        {"docs/same", "docs%2Fsame", linkInfo("a.txt"), "docs%2Fsame", "a.txt"},
        {"docs/sub/home", "docs%2Fsub%2Fhome", linkInfo("../../a.txt"), "docs%2Fsub%2Fhome", "../../a.txt"},
        // Empty and "." components go; the entry stays.
        {"docs/./dot.txt", "docs%2F.%2F%2Fdot.txt", {}, "docs%2Fdot.txt", {}},
        // Names and targets that leave the archive's root go.
        {"../evil.txt", "..%2Fevil.txt", {}, {}, {}},
        {"/etc/evil", "%2Fetc%2Fevil", {}, {}, {}},
        {"win", "..%5C..%5Cwin.txt", {}, {}, {}},
        {"drive", "C%3Aevil.txt", {}, {}, {}},
        {"dir", "docs%2F", {}, {}, {}},
        // The engine's C strings would cut these at the NUL to "..".
        {"nul", "..%00.txt", {}, {}, {}},
        {"nul link", "nul-link", linkInfo(QStringLiteral("..") + QChar(0) + QStringLiteral("x")), {}, {}},
        {"empty", "", {}, {}, {}},
        {"up", "up", linkInfo("../../outside"), {}, {}},
        {"docs/abs", "docs%2Fabs", linkInfo("/etc/passwd"), {}, {}},
        {"docs/back", "docs%2Fback", linkInfo("..\\..\\x"), {}, {}},
    };
    for (const Entry& entry : entries)
        add(CompressMapType::Sanitized, entry.key, file, entry.fileName, entry.extraInfo);
    // Taken before the run to show afterwards that names and targets were changed in the request
    // and not in the list itself.
    const QVariantMap listed = list->takeFileMap(CompressMapType::Sanitized);
    answerWith({rebuilt("sanitized", 1)});
    testsupport::LogCapture capture;
    EXPECT_TRUE(compress());

    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    const QVariantMap fileList = sent.first().value("file_list").toMap();
    // The warnings of both ids are put together, because a dropped entry may be reported under
    // either; the rows do not say which.
    QStringList warned = capture.linesWithId(4876) + capture.linesWithId(4877);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.key.toStdString());
        if (entry.sentName.isEmpty()) {
            EXPECT_FALSE(fileList.contains(entry.key));
            // The quotes belong to the match. They keep "docs%2F" from matching the warning of a
            // longer name, and they let the empty name be found as a pair of quotes.
            const auto named = std::find_if(warned.cbegin(), warned.cend(), [&](const QString& line) {
                return line.contains(QStringLiteral("\"%1\"").arg(entry.fileName));
            });
            ASSERT_NE(named, warned.cend());
            EXPECT_TRUE(named->contains("WARNING")) << named->toStdString();
            EXPECT_TRUE(named->contains(QStringLiteral("data_id='%1'").arg(ARCHIVE_ID))) << named->toStdString();
            // Each warning is used once, so the check after the loop finds any line that belongs
            // to an entry that should have been sent.
            warned.removeAt(named - warned.cbegin());
            continue;
        }
        const QVariantMap item = fileList.value(entry.key).toMap();
        EXPECT_EQ(item.value("file_name"), QVariant(entry.sentName));
        EXPECT_EQ(item.value("file_id"), QVariant(file));
        if (entry.sentTarget.isEmpty())
            EXPECT_EQ(item.value("extra_info"), QVariant(entry.extraInfo));
        else
            EXPECT_EQ(ekmtest::parseObject(item.value("extra_info").toString()).value("target"),
                      QVariant(entry.sentTarget));
    }
    EXPECT_TRUE(warned.isEmpty()) << warned.join('\n').toStdString();
    // The list keeps what the children added.
    EXPECT_EQ(list->takeFileMap(CompressMapType::Sanitized), listed);
    QString error;
    kernel->destroyFile(variable("sanitized_file.file_id").toString(), error);
}

// Our engine packs the stored files under their entry names and the links
// with their rewritten targets; our archive engine opens the result.
TEST_F(CompressBlockIT, OurEngineRebuildsAnArchiveOurArchiveEngineOpens)
{
    useReal();
    const QByteArray first("first\n");
    // 19 bytes repeated 4,000 times make 76,000 bytes, next to the few bytes of the first file.
    const QByteArray converted = QByteArray("converted document\n").repeated(4000);
    const QString firstId = storeFile(QString::fromLatin1(first));
    const QString convertedId = ScriptedEkm::storeFile(*kernel, converted);
    // Both maps get the same entries, so both rebuilds must give the same content. The link names
    // "b.docx", the old name, and the last entry would lie outside the archive.
    for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized}) {
        add(type, "a.txt", firstId, "a.txt");
        add(type, "docs/b.docx", convertedId, "docs%2Fb.pdf");
        add(type, "docs/latest", firstId, "docs%2Flatest", linkInfo("b.docx"));
        add(type, "../evil.txt", firstId, "..%2Fevil.txt");
    }
    EXPECT_TRUE(compress());
    EXPECT_EQ(variable("compress_rc"), QVariant(0));
    // The document appears under its new name, the link points to that name, and the entry outside
    // the root is not there.
    const QMap<QString, QByteArray> expected{
        {"a.txt", first}, {"docs/b.pdf", converted}, {"docs/latest", "-> b.pdf"}};
    for (const char* output : {"sanitized_file.file_id", "watermarked_file.file_id"}) {
        SCOPED_TRACE(output);
        const QString archiveId = variable(output).toString();
        EXPECT_EQ(unpack(archiveId), expected);
        QString error;
        kernel->destroyFile(archiveId, error);
    }
    // SHA-256 has 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(variable("sanitized_file.signature").toString().size(), 64);
    // Nothing of the rebuild is left but the outputs, freed above; the
    // members' files keep the marks the list holds.
    tesk::core::releaseCompressList(*list, kernel.get(), 1);
    // Before the release the first file held three marks in each map, for a.txt, the link and the
    // dropped entry: 1 + 6 = 7 references. Back at 1, even the entry that was not packed has been
    // freed.
    EXPECT_EQ(references(firstId), 1);
    EXPECT_EQ(references(convertedId), 1);
}

// With the retain-password setting and its zip switch on, the rebuilt zip
// carries the source's password: our archive engine reads it only with it.
TEST_F(CompressBlockIT, ARebuiltZipKeepsTheSourcesPasswordWhenTheSettingsAllowIt)
{
    useReal();
    const QString fileId = storeFile("first\n");
    add(CompressMapType::Sanitized, "a.txt", fileId, "a.txt");
    ask(Tasks::Sanitized);
    variables.insert("compress_password", "s3cret");
    // The setting alone is not enough; the loop below turns the switch for zip off and on while
    // this stays true.
    variables.insert("compression.compression_retain_password", true);
    struct Row
    {
        const char* name;
        bool perTypeSwitch;
        bool encrypted;
    };
    for (const Row& row : {Row{"the zip switch off", false, false}, Row{"the zip switch on", true, true}}) {
        SCOPED_TRACE(row.name);
        variables.insert("compression.compression_retain_password.support_zip", row.perTypeSwitch);
        EXPECT_TRUE(compress());
        EXPECT_EQ(variable("compress_rc"), QVariant(0));
        const QList<QVariantMap> sent = requests();
        ASSERT_EQ(sent.size(), 1);
        // With the switch off the key is absent from the request, which reads as an invalid value;
        // the step goes on without encryption and reports no error.
        EXPECT_EQ(sent.first().value("password"), row.encrypted ? QVariant("s3cret") : QVariant());
        const QString archiveId = variable("sanitized_file.file_id").toString();
        const QMap<QString, QByteArray> plain{{"a.txt", "first\n"}};
        // Holds for both rows, since a password given for a plain zip does not stand in the way of
        // reading it. The reading without a password below is what tells the two apart.
        EXPECT_EQ(unpack(archiveId, "s3cret"), plain);
        if (row.encrypted)
            EXPECT_NE(unpack(archiveId), plain);
        else
            EXPECT_EQ(unpack(archiveId), plain);
        QString error;
        // The next row overwrites the variable, so the archive is freed while its id is still
        // known.
        kernel->destroyFile(archiveId, error);
    }
}

} // namespace compressblock_it
