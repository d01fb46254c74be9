// "Sanitize" against the test build of our engine-kernel module: a scripted
// sanitization engine beside the module's real resources and stored files,
// the record of what the module received, and requests cached by a real
// scan database.

#include "core/sanitization_dlp/sanitizeblock.h"

#include "../dispatch/kernelblockfixture.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/status/statusconstants.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

namespace sanitizeblock_it {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::jsonToMap;
using tesk::mapToJson;

// Runs the "Sanitize" block and checks what it sends to the engine, which variables it leaves
// behind and what it records on the cached scan request. A test usually changes a few of the
// fixture's variables, registers an engine, scripts its answers and calls start(), then compares
// the bookings, context.m_variables and the cached request. Engine and answers have to be in place
// before start(), because the block books and waits inside that call; tests that must act during
// the wait run it on a BlockThread. Row tables cover skips, targets, success details and final
// outcomes, while single tests cover retries, time-outs, cancellation and interruption.
const QString& DATA_ID = coretest::KERNEL_BLOCK_DATA_ID;
// Used both to register the engine and to script its bookings, and expected back as the request's
// engine_id, so the sides can't drift apart.
const QString ENGINE = QStringLiteral("cdrx_4_scripted");
// Has to stand above OPTIONS, which copies its value: objects at namespace scope are initialized
// in the order they are defined. The block sets the variable to false once it is past its first
// checks and to true when sanitizing fails.
const QString FAILED = QStringLiteral("sanitize_failed");
// The values expected here are 1 for a failure, 2 for a cancelled request and 5 for a time-out.
// After a success or a skip the variable is absent rather than 0, so tests check for its absence.
const QString REASON = QStringLiteral("sanitized_fail_reason");
// This text and the next end up in the cached request's actionFailed. When one run records both,
// they are joined in order as "Sanitization Timed Out | Sanitization Failed".
const QString TIMED_OUT_ACTION = QStringLiteral("Sanitization Timed Out");
const QString FAILED_ACTION = QStringLiteral("Sanitization Failed");

// A value starting with "&" names the variable to read, so changing ds_timeout in a test changes
// the "timeout" option. In the two templates %1 gives way to a file type: docx leads to
// sanitize.docx.enabled and sanitize.docx.convert_to. "output" is the stem of the result
// variables, such as sanitized_file.file_id and sanitized_file.converted_to.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"enabled", "&ds_enabled"},
                          {"file", "&file_id"},
                          {"file_type", "&file_info.type"},
                          {"file_types", "&extra_types"},
                          {"enabled_template", "sanitize.%1.enabled"},
                          {"convert_to_template", "sanitize.%1.convert_to"},
                          {"output", "sanitized_file"},
                          {"sanitize_failed_output", FAILED},
                          {"timeout", "&ds_timeout"},
                          {"retry", "&ds_retry"},
                          {"rule", "&rule_id"},
                          {"option_prefix", "ds.filescan."},
                          {"excluded_prefix", "ds."},
                          {"engine_metadata_key", "cdr"}};

QVariantMap withOption(const QString& name, const QVariant& value)
{
    // Starts from the const OPTIONS, so a row that changes one option leaves the set used by the
    // other tests as it was.
    return coretest::withOption(OPTIONS, name, value);
}

// An engine answer: the result map under rc 0.
QVariantMap answerOf(const QVariantMap& result)
{
    // rc 0 only says that the task delivered a result. How the sanitization went is told by
    // "sanitized" inside it: 0 is a success, 3 a failure, 5 a time-out and 14 a skip.
    return {{"rc", 0}, {"result", result}};
}

// The answer of an engine that failed to sanitize, with its own details.
const QVariantMap FAILED_ANSWER =
    answerOf({{"sanitized", 3}, {"duration", 4}, {"process_details", R"({"step":"parse"})"}});

// Gives the tests a complete set of variables for a docx file that may be sanitized to pdf, plus
// helpers to script the engine and to read back requests and details. The defaults describe a run
// that gets as far as booking, so a test has to state only what differs.
class SanitizeBlockIT : public coretest::KernelBlockIT
{
protected:
    // googletest calls this once per suite, and the parameterized classes inherit it, so each of
    // those suites makes its own startModule call while the tests within a suite share the result.
    static void SetUpTestSuite() { startModule(QStringLiteral("sanitizeblock_it"), QStringLiteral("ds-core")); }

    void SetUp() override
    {
        // Comes first because storeFile below needs the kernel that the base fixture provides.
        KernelBlockIT::SetUp();
        // ds_timeout counts minutes and ds_retry is the total number of attempts, not the extra
        // ones: 3 gives at most three bookings. extra_types is left out, so a test that wants
        // additional file types has to add them. The file name is percent-encoded on purpose; the
        // success test expects it decoded in the log.
        variables = {{"data_id", DATA_ID},
                     {"file_id", ScriptedEkm::storeFile(*kernel, "a document")},
                     {"file_info.type", "docx"},
                     {"ds_enabled", true},
                     {"ds_timeout", 1},
                     {"ds_retry", 3},
                     {"rule_id", 7},
                     {"sanitize.docx.enabled", true},
                     {"sanitize.docx.convert_to", "pdf"},
                     {"rest.header.filename", "reports%2Fq1%20sales.docx"}};
    }

    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("Sanitize"), options); }

    void useEngine()
    {
        // Kept out of SetUp so that a test can run with no engine at all, which is a failure of
        // its own.
        ScriptedEkm::registerEngines(status,
                                     {{ENGINE, ScriptedEkm::engineStatus(tesk::core::DS_ENGINE, "Scripted CDR")}});
    }

    // The scripted engine accepts each request and answers with the maps in
    // turn, the last one repeating.
    void answerWith(const QVariantList& answers)
    {
        QVariantList given;
        // A hold is an instruction to the script and is passed on as it is; other maps are wrapped
        // as the engine's answer. Wrapping a hold would turn "never answer" into an answer.
        for (const QVariant& answer : answers)
            given.append(answer.toMap().contains("hold") ? answer : EkmScripts::answerOf(answer.toMap()));
        // The booking itself is accepted with rc 0, so what a test sees comes from the answers and
        // not from a refusal. Tests of refused or delayed bookings call scriptBooking themselves.
        scripted->scriptBooking(2031, {{"rc", 0}}, given, {{"engine_id", ENGINE}});
    }
    void answerWith(const QVariantMap& answer) { answerWith(QVariantList{answer}); }

    // The sanitization requests the module received since the last look.
    QList<QVariantMap> requests() const { return bookingInputs(2031); }

    // Parsed rather than compared as text, so key order and spacing in the stored JSON don't
    // matter. The map's keys come out sorted, which lets tests compare keys() with a plain list.
    QVariantMap details() { return jsonToMap(cached()->sanitizedDetails); }

    // The inputs of the messages with the key ("mid" of commands, "event"
    // of bookings) and the id among the messages received.
    static QList<QVariantMap> inputsOf(const QVariantList& messages, const QString& key, int id)
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : messages) {
            // A message without the key reads as 0 and so can't be taken for a booking with event
            // 2031. That allows commands and bookings to be filtered from one mixed list.
            if (message.toMap().value(key).toInt() == id)
                inputs.append(message.toMap().value("input").toMap());
        }
        return inputs;
    }

    void changeRequest(const std::function<void(tesk::core::ScanRequest&)>& change)
    {
        // Changes the entry inside the scan database, which is where the block looks, so a change
        // made while the block is waiting is seen by it.
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID,
                                             [&](tesk::core::CachedScanRequest& entry) { change(*entry.request); });
    }
    void cancelRequest()
    {
        // The verdict is all that marks a request as cancelled for the block; nothing is sent to
        // the engine here.
        changeRequest([](tesk::core::ScanRequest& request) { request.verdict = tesk::Verdict::Cancelled; });
    }

    static QString sha256(const QByteArray& bytes)
    {
        // Lowercase hex, the form in which the block reports both the signature variable and the
        // sha256 detail.
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
};

struct SkipRow
{
    std::string name;
    QVariantMap options;
    // Laid over the fixture's variables, replacing those with the same name. An invalid QVariant
    // keeps the key but takes away its value.
    QVariantMap extra;
    // The one log line the skip has to write, or 0 when the row makes no claim about the log.
    int logId;
    // Whether the failure variable was set up before the block stopped.
    bool failedSet;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of SkipRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const SkipRow& row, std::ostream* os)
{
    *os << row.name;
}

class SanitizeSkipIT : public SanitizeBlockIT, public testing::WithParamInterface<SkipRow> { };

TEST_P(SanitizeSkipIT, TheBlockEndsWithoutARequestOrAFailure)
{
    const SkipRow& row = GetParam();
    // A working engine with a success waiting is set up although it must not be used: an empty
    // request list then shows that the block chose to stop, not that it had nobody to ask.
    useEngine();
    answerWith(answerOf({{"sanitized", 0}}));
    variables.insert(row.extra);
    testsupport::LogCapture log;
    EXPECT_TRUE(start(row.options));
    EXPECT_TRUE(requests().isEmpty());
    if (row.failedSet) {
        EXPECT_EQ(variable(FAILED), false);
    } else {
        // A block that stops this early must leave no trace, so the whole map is compared and an
        // unexpected extra variable fails the row too.
        QVariantMap unchanged = variables;
        unchanged.insert(row.extra);
        EXPECT_EQ(context.m_variables, unchanged);
    }
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_FALSE(context.m_variables.contains("sanitized_file.converted_to"));
    // "{}" is the untouched state. A run that got as far as its attempts without making one would
    // have stored a cdr_time of 0 instead.
    EXPECT_EQ(cached()->sanitizedDetails, "{}");
    EXPECT_EQ(cached()->actionFailed, "");
    if (row.logId != 0) {
        const QList<QString> lines = log.linesWithId(row.logId);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("block='SanitizeBlock'")) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains("data_id='file-1'")) << lines.first().toStdString();
    }
}

// The first two rows stop before the failure variable is set, the other four after it. For the
// unsupported archive the presence of the variable is enough, since its value is invalid. In "no
// target anywhere" docx loses its pdf target and the additional type doc is enabled but has no
// target either, so neither can supply one.
INSTANTIATE_TEST_SUITE_P(
    Rows, SanitizeSkipIT,
    testing::Values(
        // Nothing else is read: the missing file would throw.
        SkipRow{"disabled", OPTIONS, {{"ds_enabled", false}, {"file_id", QVariant()}}, 0, false},
        SkipRow{"an archive type the engine does not support",
                OPTIONS,
                {{"not_supported_sanitization", QVariant()}},
                3627,
                false},
        SkipRow{"an enabled template without a placeholder",
                withOption("enabled_template", "sanitize.enabled"),
                {},
                1284,
                true},
        SkipRow{"a convert template without a placeholder",
                withOption("convert_to_template", "sanitize.convert_to"),
                {},
                1285,
                true},
        SkipRow{"no target anywhere",
                OPTIONS,
                {{"sanitize.docx.convert_to", QVariant()},
                 {"extra_types", QStringList{"doc"}},
                 {"sanitize.doc.enabled", true}},
                1296,
                true},
        SkipRow{"a type that is not enabled", OPTIONS, {{"sanitize.docx.enabled", false}}, 1286, true}),
    testsupport::rowName<SkipRow>);

TEST_F(SanitizeBlockIT, TheRequestCarriesTheEngineTheTargetThePreferencesTheHashAndTheMetadata)
{
    useEngine();
    // A skip ends the attempts after one booking and needs no produced file, which suits tests
    // that only look at the request.
    answerWith(answerOf({{"sanitized", 14}}));
    // Fractions of a minute count: 0.5 becomes 30000 milliseconds in the request.
    variables.insert("ds_timeout", 0.5);
    variables.insert("skip_hash", true);
    variables.insert("ds.filescan.level", 3);
    // Lies outside option_prefix "ds.filescan." and must therefore be missing from the preference,
    // although it shares the excluded prefix "ds.".
    variables.insert("ds.other", 1);
    // Only the DS_ADVANCED_SETTING_HASH entry is expected in the request; "other" is there to show
    // that the map isn't passed on whole.
    variables.insert("_workflow.pref_hashes", QVariantMap{{"DS_ADVANCED_SETTING_HASH", "pref-hash-1"}, {"other", "x"}});
    // engine_metadata_key is "cdr", so just the inner map with the tenant goes out, as compact
    // JSON text.
    variables.insert("engines-metadata", QVariantMap{{"cdr", QVariantMap{{"tenant", "north"}}}, {"other", 1}});
    variables.insert("watermarked", ScriptedEkm::storeFile(*kernel, "a watermarked document"));
    // With a watermarked file given, that file is sent in place of the one in file_id.
    EXPECT_TRUE(start(withOption("watermarked_file", "&watermarked")));
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    const QVariantMap& request = sent.first();
    EXPECT_EQ(request.value("file_id"), variables.value("watermarked"));
    EXPECT_EQ(request.value("engine_id"), ENGINE);
    EXPECT_EQ(request.value("timeout").toULongLong(), 30000u);
    EXPECT_EQ(request.value("is_skip_hash"), true);
    EXPECT_EQ(request.value("file_type"), "docx");
    EXPECT_EQ(request.value("convert_to"), "pdf");
    EXPECT_EQ(request.value("from_to_parameter"), "docx2pdf");
    EXPECT_EQ(request.value("preference_hash"), "pref-hash-1");
    // option_prefix selects the variables and excluded_prefix says how much of the name is cut:
    // "ds.filescan.level" loses "ds." and becomes "filescan.level".
    EXPECT_EQ(jsonToMap(request.value("preference").toString()), (QVariantMap{{"filescan.level", 3}}));
    EXPECT_EQ(request.value("rule_id").toInt(), 7);
    EXPECT_EQ(request.value("metadata"), R"({"tenant":"north"})");
    EXPECT_EQ(variable("sanitized_file.converted_to"), "pdf");
    EXPECT_EQ(variable(FAILED), false);
}

TEST_F(SanitizeBlockIT, WithoutAnExcludedPrefixTheWholeOptionPrefixIsCutAndTheFileItselfIsSent)
{
    useEngine();
    answerWith(answerOf({{"sanitized", 14}}));
    variables.insert("ds.filescan.level", 3);
    variables.insert("ds_timeout", 40000);
    // With no excluded prefix the selecting prefix itself is cut, so "ds.filescan.level" becomes
    // "level".
    EXPECT_TRUE(start(withOption("excluded_prefix", QVariant())));
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(jsonToMap(sent.first().value("preference").toString()), (QVariantMap{{"level", 3}}));
    EXPECT_EQ(sent.first().value("file_id"), variables.value("file_id"));
    // Absent hashes and metadata still have a defined form in the request: an empty string for the
    // hash and an empty JSON object for the metadata.
    EXPECT_EQ(sent.first().value("preference_hash"), "");
    EXPECT_EQ(sent.first().value("metadata"), "{}");
    // 35791 minutes, the longest.
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 2147460000u);
}

struct TargetRow
{
    std::string name;
    // Laid over the fixture's variables, so what a row leaves out keeps the default: docx enabled
    // with target pdf.
    QVariantMap types;
    QString fileType;
    QString convertTo;
    // Pairs written as source, "2", target and joined by ";". The first pair is made of fileType
    // and convertTo.
    QString fromTo;
};

void PrintTo(const TargetRow& row, std::ostream* os)
{
    *os << row.name;
}

class SanitizeTargetIT : public SanitizeBlockIT, public testing::WithParamInterface<TargetRow> { };

TEST_P(SanitizeTargetIT, TheTargetsOfTheFilesTypesBecomeTheConversionList)
{
    const TargetRow& row = GetParam();
    useEngine();
    answerWith(answerOf({{"sanitized", 14}}));
    // The file's own type is doc here, with docx and rtf as additional types in that order. The
    // order matters, since the first usable type supplies file_type and convert_to.
    variables.insert("file_info.type", "doc");
    variables.insert("extra_types", QStringList{"docx", "rtf"});
    variables.insert(row.types);
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("file_type"), row.fileType);
    EXPECT_EQ(sent.first().value("convert_to"), row.convertTo);
    EXPECT_EQ(sent.first().value("from_to_parameter"), row.fromTo);
    EXPECT_EQ(variable("sanitized_file.converted_to"), row.convertTo);
}

// In the first row doc is disabled, docx moves up with pdf, and rtf adds nothing because pdf is
// already a target. In the second docx repeats doc's pdf and is dropped while rtf brings txt,
// giving "doc2pdf;rtf2txt". The last row doesn't mention docx, whose default pdf target is again a
// repeat; "PDF" counts as a new target and is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Rows, SanitizeTargetIT,
    testing::Values(TargetRow{"an enabled additional type takes a disabled types place and a same target adds nothing",
                              {{"sanitize.doc.enabled", false},
                               {"sanitize.doc.convert_to", "txt"},
                               {"sanitize.docx.enabled", true},
                               {"sanitize.docx.convert_to", "pdf"},
                               {"sanitize.rtf.enabled", true},
                               {"sanitize.rtf.convert_to", "pdf"}},
                              "docx",
                              "pdf",
                              "docx2pdf"},
                    TargetRow{"an enabled type keeps its place and other targets follow it",
                              {{"sanitize.doc.enabled", true},
                               {"sanitize.doc.convert_to", "pdf"},
                               {"sanitize.docx.enabled", true},
                               {"sanitize.docx.convert_to", "pdf"},
                               {"sanitize.rtf.enabled", true},
                               {"sanitize.rtf.convert_to", "txt"}},
                              "doc",
                              "pdf",
                              "doc2pdf;rtf2txt"},
                    TargetRow{"disabled additional types and those without a target count for nothing",
                              {{"sanitize.doc.enabled", true},
                               {"sanitize.doc.convert_to", "pdf"},
                               {"sanitize.docx.enabled", false},
                               {"sanitize.docx.convert_to", "txt"},
                               {"sanitize.rtf.enabled", true}},
                              "doc",
                              "pdf",
                              "doc2pdf"},
                    TargetRow{"targets compare in exact letter case",
                              {{"sanitize.doc.enabled", true},
                               {"sanitize.doc.convert_to", "pdf"},
                               {"sanitize.rtf.enabled", true},
                               {"sanitize.rtf.convert_to", "PDF"}},
                              "doc",
                              "pdf",
                              "doc2pdf;rtf2PDF"}),
    testsupport::rowName<TargetRow>);

TEST_F(SanitizeBlockIT, WithoutASanitizationEngineTheFailureIsRecorded)
{
    testsupport::LogCapture log;
    // useEngine() is left out on purpose. The block still returns true: a failed sanitization is
    // reported through the variables and the cached request, not through the return value.
    EXPECT_TRUE(start());
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    EXPECT_EQ(log.countId(1287), 1);
    EXPECT_FALSE(context.m_variables.contains("sanitized_file.converted_to"));
}

TEST_F(SanitizeBlockIT, WithoutItsServicesTheBlockFollowsErrorAndSendsNothing)
{
    useEngine();
    answerWith(answerOf({{"sanitized", 0}}));
    // An empty registry differs from a missing engine: the block can't do its work at all, so it
    // returns false and gives no reason.
    tesk::ServiceRegistry none;
    context.m_services = &none;
    EXPECT_FALSE(start());
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_FALSE(context.m_variables.contains("sanitized_file.converted_to"));
    EXPECT_FALSE(context.m_variables.contains(REASON));
}

TEST_F(SanitizeBlockIT, NoAllowedAttemptRecordsNoResult)
{
    useEngine();
    answerWith(answerOf({{"sanitized", 0}}));
    // Zero and a negative count both mean that no booking is made, yet the run counts as a failure
    // and not as a skip.
    for (const int retry : {0, -1}) {
        SCOPED_TRACE(retry);
        variables.insert("ds_retry", retry);
        testsupport::LogCapture log;
        EXPECT_TRUE(start());
        EXPECT_TRUE(requests().isEmpty());
        EXPECT_EQ(variable(REASON), 1);
        EXPECT_EQ(variable(FAILED), true);
        // The cached request isn't renewed between the two rounds, so the second one also shows
        // that repeating the same failure leaves its text there once.
        EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
        EXPECT_EQ(cached()->sanitizedDetails, R"({"cdr_time":0})");
        const QList<QString> lines = log.linesWithId(4679);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("No result received")) << lines.first().toStdString();
    }
}

TEST_F(SanitizeBlockIT, EveryRefusedBookingUsesAnAttempt)
{
    useEngine();
    // The refusal is the reply to the booking itself, so there is no task to wait for and the list
    // of answers is empty.
    scripted->scriptBooking(2031, {{"rc", -2}, {"error", "engine busy"}}, {}, {{"engine_id", ENGINE}});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    // Equals ds_retry: a refusal uses up an attempt and the next one follows. An error reported
    // after an accepted booking ends the run at once instead.
    EXPECT_EQ(requests().size(), 3);
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    EXPECT_EQ(log.countId(4679), 1);
}

TEST_F(SanitizeBlockIT, NoAnswerInTimeOrOnlyTheEndOfTheTaskIsATimeOutWithoutAFurtherAttempt)
{
    useEngine();
    // Keeps the test short, as the block then gives up about a second after booking.
    variables.insert("ds_timeout", 0);
    // The second row ends the task with rc 1 and no result. The block has nothing to judge in
    // either case, so both count as a time-out with reason 5.
    const std::pair<const char*, QVariantMap> rows[] = {{"no answer", EkmScripts::hold()},
                                                        {"the end of the task", {{"rc", 1}}}};
    for (const auto& [name, answer] : rows) {
        SCOPED_TRACE(name);
        // A fresh entry for each round, so that the first round's action and details can't satisfy
        // the checks of the second.
        db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
        answerWith(QVariantList{answer});
        EXPECT_TRUE(start());
        EXPECT_EQ(requests().size(), 1);
        EXPECT_EQ(variable(REASON), 5);
        EXPECT_EQ(variable(FAILED), true);
        EXPECT_EQ(cached()->actionFailed, TIMED_OUT_ACTION);
        EXPECT_EQ(details().keys(), QStringList{"cdr_time"});
    }
}

TEST_F(SanitizeBlockIT, AWaitWithoutAnAnswerLastsTheTimeOutAndASecond)
{
    useEngine();
    answerWith(QVariantList{EkmScripts::hold()});
    variables.insert("ds_timeout", 0);
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 0u);
    // The engine is told 0 milliseconds, but the block itself waits a second longer than the
    // engine's limit, so cdr_time, here the time waited, is at least 1000.
    EXPECT_GE(details().value("cdr_time").toLongLong(), 1000);
}

TEST_F(SanitizeBlockIT, AnEngineErrorFailsWithoutAFurtherAttempt)
{
    useEngine();
    // The booking is accepted and the error arrives as the answer. Two attempts are left and still
    // not used, and the details stay "{}" without even a cdr_time.
    answerWith(QVariantMap{{"rc", -1}, {"error", "engine crashed"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    EXPECT_EQ(cached()->sanitizedDetails, "{}");
}

TEST_F(SanitizeBlockIT, AThreadAskedToStopTimesOutThenFailsAndFollowsError)
{
    useEngine();
    answerWith(QVariantList{EkmScripts::hold()});
    coretest::BlockThread block([&] { return start(); });
    // Waits until the booking has arrived; an interruption before that would test a block that
    // hasn't begun to wait for its answer.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !requests().isEmpty(); }, 60000));
    block.thread().requestInterruption();
    // Starts as the opposite of what is expected, so a result that was never filled in can't pass.
    bool result = true;
    ASSERT_TRUE(block.finish(result));
    EXPECT_FALSE(result);
    // The look inside spinUntil has already taken the first booking, so an empty list now means
    // that no second one was sent.
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(variable(FAILED), true);
    // The broken-off wait is recorded as a time-out first and the run then ends as a failure,
    // which also replaces the reason 5 with 1.
    EXPECT_EQ(cached()->actionFailed, TIMED_OUT_ACTION + " | " + FAILED_ACTION);
    EXPECT_EQ(details().keys(), QStringList{"cdr_time"});
}

TEST_F(SanitizeBlockIT, ARequestCancelledBeforeTheFirstAttemptIsAbortedWithEmptyDetails)
{
    useEngine();
    answerWith(answerOf({{"sanitized", 0}}));
    // Done before start(), so the block must notice it ahead of its first booking, although an
    // engine and a successful answer are ready.
    cancelRequest();
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(variable(REASON), 2);
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    EXPECT_EQ(cached()->sanitizedDetails, R"({"cdr_time":0})");
    const QList<QString> lines = log.linesWithId(4461);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Abort sanitizing on cancelled file")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("core.sanitize")) << lines.first().toStdString();
}

// The request is cancelled while its booking waits for the module's reply,
// so the answer finds it cancelled.
TEST_F(SanitizeBlockIT, AnAnswerForACancelledRequestDestroysTheFileItNamesAndNothingElse)
{
    useEngine();
    for (const bool namesFile : {true, false}) {
        SCOPED_TRACE(namesFile);
        // The previous round left the cached request cancelled; without a new entry the block
        // would stop before booking and the wait below would run out.
        db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
        const QString outputFile = ScriptedEkm::storeFile(*kernel, "an output");
        // Both rounds carry a resource_id, but only the first also names a file. The second thus
        // shows that a resource alone isn't destroyed when the request is cancelled.
        QVariantMap answer{{"sanitized", 0}, {"resource_id", resourceWith("a sanitized copy")}};
        if (namesFile)
            answer.insert("file_id", outputFile);
        answerWith(answerOf(answer));
        // Drops the messages of the setup and the previous round, so the destroy commands counted
        // below belong to this round.
        scripted->messages();
        // Keeps the block waiting for the reply to its booking, which makes the order certain:
        // booking received, request cancelled, reply and answer delivered. Without it a quick
        // answer could be handled before the cancellation.
        scripted->holdReplies(true);
        coretest::BlockThread block([&] { return start(); });
        ASSERT_TRUE(testsupport::spinUntil([&] { return !requests().isEmpty(); }, 60000));
        cancelRequest();
        scripted->holdReplies(false);
        bool result = false;
        ASSERT_TRUE(block.finish(result));
        EXPECT_TRUE(result);
        EXPECT_EQ(variable(REASON), 2);
        EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
        EXPECT_EQ(details().keys(), QStringList{"cdr_time"});
        EXPECT_FALSE(context.m_variables.contains("sanitized_file.file_id"));
        // Checked in the store as well as in the commands: the named output file is gone, while in
        // the other round the same kind of file, not named in the answer, is still there.
        EXPECT_EQ(kernelHas(outputFile), !namesFile);
        const QList<QVariantMap> destroyed = inputsOf(scripted->messages(), "mid", tesk::ekm::mid::DestroyResource);
        ASSERT_EQ(destroyed.size(), namesFile ? 1 : 0);
        if (namesFile) {
            EXPECT_EQ(destroyed.first().value("file_id"), outputFile);
        }
    }
}

struct SuccessRow
{
    std::string name;
    // Left invalid when the engine's answer is to have no file_size at all, as distinct from a
    // size of 0.
    QVariant fileSize;
    QVariantMap fileInfoExtra;
};

void PrintTo(const SuccessRow& row, std::ostream* os)
{
    *os << row.name;
}

class SanitizeSuccessIT : public SanitizeBlockIT, public testing::WithParamInterface<SuccessRow> { };

TEST_P(SanitizeSuccessIT, TheProducedFileIsHashedKeptAndDescribed)
{
    const SuccessRow& row = GetParam();
    useEngine();
    const QByteArray sanitized("a sanitized copy");
    QVariantMap result{
        {"sanitized", 0}, {"resource_id", resourceWith(sanitized)},         {"converted_filename", "q1 sales.pdf"},
        {"duration", 42}, {"process_details", R"({"removed":["macros"]})"}, {"result_template_hash", "tpl-1"}};
    if (row.fileSize.isValid())
        result.insert("file_size", row.fileSize);
    answerWith(answerOf(result));
    testsupport::LogCapture log;
    // Only sizes are varied by the rows; hash, name, duration and details follow the same path in
    // each.
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);

    const QString fileId = variable("sanitized_file.file_id").toString();
    EXPECT_FALSE(fileId.isEmpty());
    EXPECT_TRUE(kernelHas(fileId));
    EXPECT_EQ(variable("sanitized_file"), fileId);
    EXPECT_EQ(variable("sanitized_file.filename"), "q1 sales.pdf");
    // The hash is expected from the file's bytes, since the scripted answer contains none.
    EXPECT_EQ(variable("sanitized_file.signature"), sha256(sanitized));
    EXPECT_EQ(variable("sanitize_classification"), 2);
    EXPECT_EQ(variable("is_sanitize_successful"), true);
    EXPECT_EQ(variable(FAILED), false);
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_EQ(cached()->actionFailed, "");

    // The engine's process_details form the base, and the template hash, the file info and the
    // duration are added beside them on the same level.
    QVariantMap fileInfo{{"sha256", sha256(sanitized)}};
    fileInfo.insert(row.fileInfoExtra);
    const QVariantMap expected{{"removed", QVariantList{"macros"}},
                               {"result_template_hash", "tpl-1"},
                               {"sanitized_file_info", fileInfo},
                               {"cdr_time", 42}};
    EXPECT_EQ(details(), expected);
    const QList<QString> lines = log.linesWithId(3190);
    ASSERT_EQ(lines.size(), 1);
    // The name comes from the request header with its escapes resolved: %2F becomes "/" and %20 a
    // space.
    EXPECT_TRUE(lines.first().contains("fileName='reports/q1 sales.docx'")) << lines.first().toStdString();
}

// The copy "a sanitized copy" is 16 bytes long in each row, yet file_size appears only when the
// answer gives a size other than 0. The block takes the size from the engine and doesn't measure
// the file.
INSTANTIATE_TEST_SUITE_P(Rows, SanitizeSuccessIT,
                         testing::Values(SuccessRow{"with its size", 16, {{"file_size", 16}}},
                                         SuccessRow{"a size of 0 is left out", 0, {}},
                                         SuccessRow{"no size is left out", QVariant(), {}}),
                         testsupport::rowName<SuccessRow>);

TEST_F(SanitizeBlockIT, AProducedFileThatCannotBeHashedIsDestroyedAndEndsTheAttempts)
{
    useEngine();
    const QString resourceId = resourceWith("a sanitized copy");
    // Only the hashing is made to fail; the engine reports a success and its file really exists,
    // so the block has something to clean up.
    scripted->scriptCommand(tesk::ekm::mid::HashFile, {{"rc", -1}, {"output", QVariantMap{{"error", "disk gone"}}}},
                            {{"resource_id", resourceId}});
    answerWith(answerOf({{"sanitized", 0},
                         {"resource_id", resourceId},
                         {"duration", 42},
                         {"process_details", R"({"removed":["macros"]})"}}));
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    // Taken once and filtered twice, so the single booking and the single destroy command are
    // counted in the same list.
    const QVariantList received = scripted->messages();
    EXPECT_EQ(inputsOf(received, "event", 2031).size(), 1);
    const QList<QVariantMap> destroyed = inputsOf(received, "mid", tesk::ekm::mid::DestroyResource);
    ASSERT_EQ(destroyed.size(), 1);
    EXPECT_EQ(destroyed.first().value("resource_id"), resourceId);
    EXPECT_FALSE(kernelHas(resourceId));
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    EXPECT_FALSE(context.m_variables.contains("sanitized_file.file_id"));
    EXPECT_FALSE(context.m_variables.contains("is_sanitize_successful"));
    EXPECT_EQ(details().value("removed"), QVariantList{"macros"});
    EXPECT_FALSE(details().contains("sanitized_file_info"));
    // Once the hash fails, the engine's duration of 42 is no longer used as cdr_time, while its
    // process_details are still kept.
    EXPECT_NE(details().value("cdr_time"), 42);
    const QList<QString> lines = log.linesWithId(4680);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to calculate hash for file generated by ds"));
    EXPECT_TRUE(lines.first().contains("disk gone")) << lines.first().toStdString();
}

struct OutcomeRow
{
    std::string name;
    QVariantMap result;
    // Invalid for an outcome that isn't a failure; the test then expects no reason and a failure
    // variable of false.
    QVariant reason;
    QString ran;
    QString failed;
    // The expected details as JSON text, parsed before the comparison so that the order of keys is
    // free.
    QString stored;
};

void PrintTo(const OutcomeRow& row, std::ostream* os)
{
    *os << row.name;
}

class SanitizeOutcomeIT : public SanitizeBlockIT, public testing::WithParamInterface<OutcomeRow> { };

TEST_P(SanitizeOutcomeIT, AnOutcomeThatEndsTheAttemptsIsRecordedWithItsDetails)
{
    const OutcomeRow& row = GetParam();
    useEngine();
    answerWith(answerOf(row.result));
    EXPECT_TRUE(start());
    // ds_retry allows three attempts, so a single request shows that the outcome ended the run by
    // itself.
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(variable(REASON), row.reason);
    EXPECT_EQ(variable(FAILED), row.reason.isValid());
    EXPECT_EQ(cached()->actionRan, row.ran);
    EXPECT_EQ(cached()->actionFailed, row.failed);
    EXPECT_EQ(details(), jsonToMap(row.stored));
    EXPECT_FALSE(context.m_variables.contains("is_sanitize_successful"));
}

// A duration of 9 is stored as it is. A duration of 0 is believed only because scan_complete is
// true; otherwise the time waited takes its place. The skip goes to actionRan and not to
// actionFailed, and it is the one row without a reason.
INSTANTIATE_TEST_SUITE_P(Rows, SanitizeOutcomeIT,
                         testing::Values(OutcomeRow{"a time out with its details and duration",
                                                    {{"sanitized", 5},
                                                     {"duration", 9},
                                                     {"process_details", R"({"step":"render"})"},
                                                     {"result_template_hash", "tpl-1"}},
                                                    5,
                                                    "",
                                                    "Sanitization Timed Out",
                                                    R"({"step":"render","result_template_hash":"tpl-1","cdr_time":9})"},
                                         OutcomeRow{"a time out of a finished scan without a duration",
                                                    {{"sanitized", 5}, {"duration", 0}, {"scan_complete", true}},
                                                    5,
                                                    "",
                                                    "Sanitization Timed Out",
                                                    R"({"cdr_time":0})"},
                                         OutcomeRow{"a skip is an action that ran",
                                                    {{"sanitized", 14}, {"duration", 3}},
                                                    QVariant(),
                                                    "Sanitization Skipped",
                                                    "",
                                                    R"({"cdr_time":3})"}),
                         testsupport::rowName<OutcomeRow>);

TEST_F(SanitizeBlockIT, AnUnfinishedTimeOutWithoutADurationStoresTheTimeTheBlockWaited)
{
    useEngine();
    // The answer is held back for 300 milliseconds and has no scan_complete, so its duration of 0
    // can't be the time stored and cdr_time has to be at least the delay.
    scripted->scriptBooking(2031, {{"rc", 0}},
                            {EkmScripts::answerOf(answerOf({{"sanitized", 5}, {"duration", 0}}), 300)},
                            {{"engine_id", ENGINE}});
    EXPECT_TRUE(start());
    EXPECT_EQ(variable(REASON), 5);
    EXPECT_EQ(details().keys(), QStringList{"cdr_time"});
    EXPECT_GE(details().value("cdr_time").toLongLong(), 300);
}

TEST_F(SanitizeBlockIT, AFailedAnswerWithAttemptsLeftTriesAgainAndLeavesTheFailureUnset)
{
    useEngine();
    const QByteArray sanitized("a sanitized copy");
    // The answers are used in turn, so the first attempt fails and the second succeeds, one short
    // of the three allowed.
    answerWith(QVariantList{FAILED_ANSWER, answerOf({{"sanitized", 0}, {"resource_id", resourceWith(sanitized)}})});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 2);
    EXPECT_EQ(variable(FAILED), false);
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_EQ(variable("is_sanitize_successful"), true);
    EXPECT_EQ(cached()->actionFailed, "");
    // 3602 is logged for a failed attempt that is followed by another, 3601 for the one that ends
    // the run, so a later success leaves no 3601.
    EXPECT_EQ(log.countId(3602), 1);
    EXPECT_EQ(log.countId(3601), 0);
    // The failed attempt's details gave way to the success's.
    EXPECT_EQ(details().value("sanitized_file_info").toMap().value("sha256"), sha256(sanitized));
    EXPECT_FALSE(details().contains("step"));
}

TEST_F(SanitizeBlockIT, AFailedAnswerOnTheLastAttemptFails)
{
    useEngine();
    // One answer is enough, because the last in the list repeats for the second and third
    // attempts.
    answerWith(FAILED_ANSWER);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 3);
    EXPECT_EQ(variable(REASON), 1);
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(cached()->actionFailed, FAILED_ACTION);
    // Three failed answers give three lines with 1297; the first two are followed by a retry and
    // logged as 3602, the third as 3601 with its attempt number, counted from 1.
    EXPECT_EQ(log.countId(1297), 3);
    EXPECT_EQ(log.countId(3602), 2);
    const QList<QString> lines = log.linesWithId(3601);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("retryAttempt='3'")) << lines.first().toStdString();
    // With an engine still listed the details take the time the block waited.
    EXPECT_EQ(details().value("step"), "parse");
    EXPECT_TRUE(details().contains("cdr_time"));
}

} // namespace sanitizeblock_it
