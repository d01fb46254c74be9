// "DLPLookup" against the test build of our engine-kernel module
// (dlplookupfixture.h): what it sends, waits for and records, and how it
// grades findings against the certainty threshold.

#include "core/sanitization_dlp/dlplookupblock.h"

#include "../dispatch/dlplookupfixture.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <tuple>

namespace dlplookupblock_it {

using namespace dlptest;
using tesk::Verdict;

// The options with the threshold read from "dlp_threshold".
const QVariantMap THRESHOLD_OPTIONS = withOption("certainty_threshold", "&dlp_threshold");

// One finding below a medium threshold and one above it. With "Medium" the Low one drops out and
// the Very High one counts, so a graded result takes severity 2 from it, not 0.
const QString HITS_LOW_AND_VERY_HIGH = QStringLiteral(
    R"({"hits":{"ccn":{"hits":[{"certainty":"Low","severity":0},{"certainty":"Very High","severity":2}]}}})");

// Base of the two parameterised suites below as well, so a change to start() or expectLine()
// reaches the table rows too. A test changes "variables" and the cached requests first, since
// start() hands both to a new block run.
class DLPLookupBlockIT : public DLPLookupIT
{
protected:
    // Static and inherited, so GoogleTest runs it once for each suite built on this class, not
    // once for each test.
    static void SetUpTestSuite() { startModule(QStringLiteral("dlplookupclassic_it"), QStringLiteral("dlpc-core")); }

    // Returns what the block reports to the workflow. True does not mean that the lookup
    // succeeded: several tests below get true together with a failure verdict of 3 or 5.
    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("DLPLookup"), options); }

    // Demands exactly one line with the id, then looks for each part in it, so the order of the
    // parts in the line does not matter. The capture has to exist before the block runs.
    void expectLine(testsupport::LogCapture& log, int id, const QStringList& parts)
    {
        const QList<QString> lines = log.linesWithId(id);
        // Stops this helper before first() would be called on an empty list. It ends the helper
        // only; the calling test goes on after the failure.
        ASSERT_EQ(lines.size(), 1) << id;
        for (const QString& part : parts)
            EXPECT_TRUE(lines.first().contains(part)) << lines.first().toStdString() << " lacks " << part.toStdString();
    }
};

// Result 1 is scripted as the answer, so a lookup that went ahead by mistake would leave a finding
// in the details. Both ways of switching off return true.
TEST_F(DLPLookupBlockIT, ADisabledLookupOrTheSkipVariableWritesNothing)
{
    useEngine();
    answerWith(answerOf({{"result", 1}}));
    {
        SCOPED_TRACE("disabled");
        variables.insert("dlp_enabled", false);
        EXPECT_TRUE(start());
    }
    {
        SCOPED_TRACE("skipped");
        // Enabled again, so that "skip_dlp" alone can account for the missing request.
        variables.insert("dlp_enabled", true);
        variables.insert("skip_dlp", true);
        EXPECT_TRUE(start());
    }
    // Checked once for both runs: details still "{}", no failure variable and no request mean that
    // neither run wrote or sent anything.
    EXPECT_EQ(cached()->dlpDetails, "{}");
    EXPECT_FALSE(context.m_variables.contains(FAILED));
    EXPECT_TRUE(requests().isEmpty());
}

// There is no useEngine() call here, which is what leaves the node without an engine. The block
// still returns true, so the workflow goes on with the failure recorded in its variables.
TEST_F(DLPLookupBlockIT, WithoutADlpEngineTheFailureIsRecordedWithoutATime)
{
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    // Compared as a whole string to show that "dlp_time" is absent. The case of no result below
    // has the same verdict 3 but does carry a time.
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":3,"verdict":3})");
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(variable(REASON), 3);
    expectLine(log, 3119, {"No Wardex DLP engine found on node", "block='DLPLookupBlock'", "data_id='file-1'"});
}

// Unlike a missing engine, running out of attempts makes the block return false. Zero attempts and
// three refused ones must end alike, except for the number of bookings sent.
TEST_F(DLPLookupBlockIT, NoAttemptOrOnlyRefusedBookingsRecordNoResultAndFollowError)
{
    useEngine();
    // The last two numbers are the "retry" option and the bookings expected from it: 0 gives none,
    // and 3 gives three because each one is refused.
    const std::tuple<const char*, int, int> rows[] = {{"no attempt", 0, 0}, {"three refused bookings", 3, 3}};
    for (const auto& [name, retry, booked] : rows) {
        SCOPED_TRACE(name);
        scripted->scriptBooking(2041, {{"rc", -2}, {"error", "engine busy"}}, {}, {{"engine_id", FIRST_ENGINE}});
        // Made anew for each row, because expectLine() wants exactly one line and a shared capture
        // would hold two by the second row.
        testsupport::LogCapture log;
        EXPECT_FALSE(start(withOption("retry", retry)));
        EXPECT_EQ(requests().size(), booked);
        EXPECT_EQ(details().value("verdict"), 3);
        EXPECT_EQ(details().value("current_file_verdict"), 3);
        // Only its presence is checked, since the time spent on three refused bookings varies from
        // run to run.
        EXPECT_TRUE(details().contains("dlp_time"));
        EXPECT_EQ(variable(FAILED), true);
        EXPECT_EQ(variable(REASON), 3);
        expectLine(log, 3120, {"No result received.", "block='DLPLookupBlock'", "data_id='file-1'"});
    }
    // Without an attempt nothing is waited for, so the time is 0 and the complete text can be
    // compared.
    EXPECT_FALSE(start(withOption("retry", 0)));
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":3,"dlp_time":0,"verdict":3})");
}

// An answer 10.5 s late still arrives inside half a minute and the grace,
// which a wait of the grace alone would miss.
TEST_F(DLPLookupBlockIT, HalfAMinuteIsSentAndWaitedWithItsGrace)
{
    useEngine();
    answerWith(answerOf({{"result", 0}, {"duration", 7}}), 10500);
    variables.insert("dlp_timeout", 0.5);
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    // Minutes become milliseconds and the 10 s grace is added: 0.5 * 60000 + 10000 = 40000. The
    // engine is sent the sum, not the bare 30000.
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 40000u);
    // The time is the engine's own duration, 7, and not the 10500 ms that the block waited.
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":0,"dlp_time":7,"verdict":0})");
}

// Beyond the wait's range the wait is clamped; without that it would end at once.
TEST_F(DLPLookupBlockIT, ATimeoutBeyondTheWaitsRangeStillWaitsForTheAnswer)
{
    useEngine();
    answerWith(answerOf({{"result", 0}, {"duration", 7}}), 300);
    // 40000 * 60000 + 10000 = 2400010000 ms, which is more than the 2147483647 a signed 32-bit
    // wait can hold.
    variables.insert("dlp_timeout", 40000);
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    // The engine still gets the unclamped figure; only the block's own wait is cut down.
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 2400010000u);
    EXPECT_EQ(details().value("verdict"), 0);
    EXPECT_FALSE(context.m_variables.contains(REASON));
}

// A time-out is final: the block returns true after one request, where a refused booking would
// have led to another attempt.
TEST_F(DLPLookupBlockIT, AnUnansweredRequestTimesOutWithoutAnotherAttempt)
{
    useEngine();
    // The booking is accepted with rc 0 and the answer is then held back, so the block's own wait
    // has to end the lookup.
    scripted->scriptBooking(2041, {{"rc", 0}}, {EkmScripts::hold()}, {{"engine_id", FIRST_ENGINE}});
    // Minutes below zero leave about 400 ms of the 10 s grace.
    variables.insert("dlp_timeout", -0.16);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(details().value("verdict"), 5);
    EXPECT_EQ(details().value("current_file_verdict"), 5);
    // -0.16 * 60000 + 10000 = 400 ms. The bound of 399 leaves a millisecond for rounding of the
    // fraction, and there is no upper bound because a busy machine may take longer.
    EXPECT_GE(details().value("dlp_time").toLongLong(), 399);
    EXPECT_EQ(variable(REASON), 5);
    EXPECT_EQ(variable(FAILED), true);
    expectLine(log, 4759, {"Wardex DLP process timed out", "block='DLPLookupBlock'", "data_id='file-1'"});
}

// The engine reports both errors with rc -1, so the text alone decides: a time-out gives verdict 5
// and a 4759 line, and another error gives verdict 3 without that line.
TEST_F(DLPLookupBlockIT, OnlyTheEnginesExactTimeOutTextIsATimeOut)
{
    useEngine();
    const std::tuple<QString, int, int> rows[] = {{"Process timed out", 5, 1}, {"Out of memory", 3, 0}};
    for (const auto& [error, verdict, timedOutLines] : rows) {
        SCOPED_TRACE(error.toStdString());
        answerWith({{"rc", -1}, {"error", error}});
        testsupport::LogCapture log;
        EXPECT_TRUE(start());
        // A failed lookup is not repeated. The count covers this row alone, as it is 1 in both
        // rows and not 2 in the second.
        EXPECT_EQ(requests().size(), 1);
        EXPECT_EQ(details().value("verdict"), verdict);
        EXPECT_EQ(details().value("current_file_verdict"), verdict);
        EXPECT_TRUE(details().contains("dlp_time"));
        EXPECT_EQ(variable(REASON), verdict);
        EXPECT_EQ(log.countId(4759), timedOutLines);
    }
}

// A null feature text stands for an engine that announces none. The type check then lets even an
// "exe" through, and preferences are sent as they are set, the disabled one as false and not left
// out.
TEST_F(DLPLookupBlockIT, AnEngineWithoutFeaturesTakesEveryTypeAndEveryPreference)
{
    useEngine(QString());
    answerWith(answerOf({{"result", 0}}));
    variables.insert("file_info.type", "exe");
    variables.insert("dlp.ssn", false);
    EXPECT_TRUE(start());
    const QVariantMap sent = sentPreferences();
    EXPECT_EQ(sent.value("ccn"), true);
    EXPECT_EQ(sent.value("ssn"), false);
}

// One case in which the engine's announced features rule out the file. The features come in two
// forms: a list of types for each preference, or the groups scan, redact and watermark.
struct UnsupportedRow
{
    std::string name;
    QString features;
    // Keys without their "dlp." prefix, which the test adds. Preferences not named here keep the
    // fixture's values.
    QVariantMap preferences;
    QString fileType;
};

// GoogleTest finds this by the argument's type. Without it a failing row would be shown as raw
// bytes, including pointers that change with each run.
void PrintTo(const UnsupportedRow& row, std::ostream* os)
{
    *os << row.name;
}

// The second base supplies GetParam(), the first the engine, the requests and start().
class DLPUnsupportedIT : public DLPLookupBlockIT, public testing::WithParamInterface<UnsupportedRow>
{
};

// An unsupported type is an outcome and not a failure: verdict 4, an error text, FAILED written as
// false and no reason. The scripted finding would show up if the engine were asked after all.
TEST_P(DLPUnsupportedIT, AnUnsupportedTypeIsRecordedWithoutARequestOrAFailure)
{
    const UnsupportedRow& row = GetParam();
    useEngine(row.features);
    answerWith(answerOf({{"result", 1}}));
    variables.insert("file_info.type", row.fileType);
    for (auto pref = row.preferences.cbegin(); pref != row.preferences.cend(); ++pref)
        variables.insert("dlp." + pref.key(), pref.value());
    EXPECT_TRUE(start());
    // No "dlp_time" here, unlike the cancelled request below, which also has verdict 4 but records
    // a time of 0.
    const QString expected = R"({"current_file_verdict":4,"errors":{"scan":"File type not supported"},"verdict":4})";
    EXPECT_EQ(cached()->dlpDetails, expected);
    EXPECT_EQ(variable("file_info.dlp"), expected);
    EXPECT_EQ(variable(FAILED), false);
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_TRUE(requests().isEmpty());
}

// In the per-preference form the type must be listed in upper case under an enabled preference:
// "DOC" under the disabled ssn does not help, nor does "doc" under ccn. In the group form with
// empty lists, only metadata removal for the file's own type could let it in, so the jpg switch
// does nothing for a png.
INSTANTIATE_TEST_SUITE_P(
    Rows, DLPUnsupportedIT,
    testing::Values(UnsupportedRow{"the enabled preference misses doc and the disabled one is ignored",
                                   R"({"ccn": ["PDF"], "ssn": ["DOC"]})", {{"ssn", false}}, "doc"},
                    UnsupportedRow{"a lower case entry misses doc", R"({"ccn": ["doc"]})", {}, "doc"},
                    UnsupportedRow{"no group takes a png whose removal is off",
                                   R"({"scan": [], "redact": [], "watermark": []})",
                                   {{"metadata_removal.jpg", true}, {"metadata_removal.png", false}}, "png"}),
    testsupport::rowName<UnsupportedRow>);

// Shows where the group form is more lenient than the per-preference form: "doc" in lower case
// matches here, and leaving out the watermark group altogether lets a doc through although the
// other groups list only PDF.
TEST_F(DLPLookupBlockIT, TheGroupRuleTakesALowerCaseEntryAndAMissingWatermarkGroup)
{
    const std::pair<QString, QString> rows[] = {{"a lower case entry", R"({"scan": ["doc"], "watermark": []})"},
                                                {"no watermark group", R"({"scan": ["PDF"], "redact": ["PDF"]})"}};
    variables.insert("file_info.type", "doc");
    // Switched off so that metadata removal cannot be what lets the file through.
    variables.insert("dlp.metadata_removal.jpg", false);
    for (const auto& [name, features] : rows) {
        SCOPED_TRACE(name.toStdString());
        useEngine(features);
        answerWith(answerOf({{"result", 0}}));
        EXPECT_TRUE(start());
        EXPECT_EQ(requests().size(), 1);
        EXPECT_EQ(details().value("verdict"), 0);
    }
}

// The parent's finding 2 stays when the child passes on nothing found.
TEST_F(DLPLookupBlockIT, AnUnsupportedFileKeepsItsChildrensVerdictAndPassesItToItsParent)
{
    useEngine();
    variables.insert("file_info.type", "docx");
    // Each row holds the file's details before the run, the parent's details before it, and the
    // parent's details expected afterwards. The file's own verdict 4 goes into
    // "current_file_verdict" and never replaces the overall verdict its children left.
    const std::tuple<QString, QString, QString> rows[] = {
        {R"({"verdict":2})", "{}", R"({"current_file_verdict":4,"verdict":2})"},
        {R"({"verdict":0})", R"({"verdict":2})", R"({"current_file_verdict":4,"verdict":2})"}};
    cacheParent();
    for (const auto& [stored, parent, expectedParent] : rows) {
        SCOPED_TRACE(stored.toStdString());
        // Both requests are reset for each row, since the previous run has already written to
        // them.
        changeRequest(PARENT_ID, [&](tesk::core::ScanRequest& request) { request.dlpDetails = parent; });
        changeRequest(DATA_ID, [&](tesk::core::ScanRequest& request) { request.dlpDetails = stored; });
        EXPECT_TRUE(start());
        // The overall verdict is taken over from the stored details, so {"verdict":2} stays 2 and
        // {"verdict":0} stays 0 beside the file's own 4.
        const QString expected = R"({"current_file_verdict":4,"errors":{"scan":"File type not supported"},"verdict":)" +
                                 QString::number(jsonToMap(stored).value("verdict").toInt()) + "}";
        EXPECT_EQ(cached()->dlpDetails, expected);
        EXPECT_EQ(variable("file_info.dlp"), expected);
        EXPECT_EQ(detailsOf(PARENT_ID, *db), jsonToMap(expectedParent));
    }
}

// Six characters off "CORP/jdoe" would leave "doe".
TEST_F(DLPLookupBlockIT, TheWatermarkNamesTheAccountWithoutItsDirectory)
{
    useEngine();
    answerWith(answerOf({{"result", 0}}));
    const quint64 jdoe = users->getUserIdByName("CORP/jdoe");
    // Stops here if the account is not found; with id 0 the watermark check would fail for a
    // misleading reason.
    ASSERT_NE(jdoe, 0u);
    changeRequest(DATA_ID, [&](tesk::core::ScanRequest& request) {
        request.userId = quint32(jdoe);
        request.source = "10.1.2.3";
    });
    // Takes one placeholder from each source: the request's user and its source address, the
    // original file name, and the run's "metadata" map, whose department "sales" fills the last
    // part.
    variables.insert("dlp.watermark.text", "${user}@${client_ip}|${original.basename}|${department}");
    variables.insert("metadata", QVariantMap{{"department", "sales"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(sentPreferences().value("watermark.text"), "jdoe@10.1.2.3|q1 sales|sales");
}

// Cancelled before anything was sent, the block returns true and records verdict 4 with a time of
// 0. Once an attempt has been made the same verdict comes with false, as the next test shows.
TEST_F(DLPLookupBlockIT, ARequestCancelledBeforeTheFirstAttemptIsNotProcessed)
{
    useEngine();
    answerWith(answerOf({{"result", 1}}));
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.verdict = Verdict::Cancelled; });
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":4,"dlp_time":0,"verdict":4})");
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(DLPLookupBlockIT, ARequestCancelledAtALaterAttemptFollowsError)
{
    useEngine();
    scripted->scriptBooking(2041, {{"rc", -2}, {"error", "engine busy"}}, {}, {{"engine_id", FIRST_ENGINE}});
    // This test calls coretest::startBlock() itself instead of the fixture's start(), so the
    // variables have to be put into the context first.
    context.m_variables = variables;
    coretest::BlockThread block([&] {
        // The huge retry count keeps the block booking in vain until the cancellation stops it;
        // with a small one it could run out of attempts first and record verdict 3.
        return coretest::startBlock(QStringLiteral("DLPLookup"), withOption("retry", 100000000), context);
    });
    // Waits for the first booking, so that the cancellation comes after an attempt has begun.
    // Cancelling earlier would take the path of the previous test and return true.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !requests().isEmpty(); }, 60000, 10));
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.verdict = Verdict::Cancelled; });
    // Preset to the opposite of the expected value, so that a finish() that did not write it would
    // be noticed.
    bool result = true;
    ASSERT_TRUE(block.finish(result));
    EXPECT_FALSE(result);
    EXPECT_EQ(details().value("verdict"), 4);
    EXPECT_EQ(details().value("current_file_verdict"), 4);
    EXPECT_FALSE(context.m_variables.contains(REASON));
}

// Cancellation is looked at twice: on the archive before an attempt, and on the file's own request
// when the answer arrives. The answer's finding must then leave no trace in the details, and its
// output file must leave the kernel.
TEST_F(DLPLookupBlockIT, AnAnswerForACancelledRequestIsDroppedAndItsFileDestroyed)
{
    useEngine();
    // A real kernel file, so that its deletion can be observed at the end.
    const QString outputFile = ScriptedEkm::storeFile(*kernel, "an output");
    answerWith(answerOf({{"result", 1}, {"file_id", outputFile}, {"description", HITS_LOW_AND_VERY_HIGH}}));
    // The archive is not cancelled, so the attempt goes ahead; the answer finds the file's request cancelled.
    variables.insert("archive", "root-archive");
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.verdict = Verdict::Cancelled; });
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(details().value("verdict"), 4);
    // Room for the two verdicts and a time only; merged hits from the answer would add a fourth
    // key.
    EXPECT_EQ(details().size(), 3);
    EXPECT_FALSE(kernelHas(outputFile));
    EXPECT_FALSE(context.m_variables.contains("file_info.dlp"));
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_EQ(variable(FAILED), false);
}

// A list where a text is expected is an error of configuration: the block returns false with code
// 400, and no engine is booked for a lookup that could not be graded.
TEST_F(DLPLookupBlockIT, AWrongTypedThresholdIsRefusedBeforeTheEngineIsAsked)
{
    useEngine();
    answerWith(answerOf({{"result", 0}, {"description", HITS_LOW_AND_VERY_HIGH}}));
    variables.insert("dlp_threshold", QVariantList{"High"});
    EXPECT_FALSE(start(THRESHOLD_OPTIONS));
    EXPECT_EQ(variable("_errorCode"), 400);
    EXPECT_EQ(variable("_errorMsgString"), "Invalid value type for option 'certainty_threshold'");
    EXPECT_TRUE(requests().isEmpty());
}

// One answer together with the details that the file and its parent already hold, and what both
// must hold afterwards. The merge has to respect "stored" and "parent", which is why some rows
// start from more than "{}".
struct AnswerRow
{
    std::string name;
    // An invalid QVariant means that no threshold option is passed at all.
    QVariant threshold;
    QVariantMap answer;
    QString stored;
    QString parent;
    QString expected;
    QString expectedParent;
    Verdict verdict;
    // Also decides the expected FAILED value: a valid reason means true, an invalid one means
    // false and no reason variable.
    QVariant reason;
};

void PrintTo(const AnswerRow& row, std::ostream* os)
{
    *os << row.name;
}

class DLPGradedAnswerIT : public DLPLookupBlockIT, public testing::WithParamInterface<AnswerRow>
{
};

// Follows one answer through grading, merging with the children's details, storing and passing on
// to the parent. The file's details are compared as text, the parent's as parsed maps.
TEST_P(DLPGradedAnswerIT, TheAnswerIsGradedMergedStoredAndPassedOn)
{
    const AnswerRow& row = GetParam();
    useEngine();
    answerWith(answerOf(row.answer));
    cacheParent(row.parent);
    changeRequest(DATA_ID, [&](tesk::core::ScanRequest& request) { request.dlpDetails = row.stored; });
    variables.insert("dlp_threshold", row.threshold);
    // Without a threshold the plain options are used, so the invalid value just inserted under
    // "dlp_threshold" is not read.
    EXPECT_TRUE(start(row.threshold.isValid() ? THRESHOLD_OPTIONS : OPTIONS));
    EXPECT_EQ(cached()->dlpDetails, row.expected);
    EXPECT_EQ(variable("file_info.dlp"), row.expected);
    EXPECT_EQ(detailsOf(PARENT_ID, *db), jsonToMap(row.expectedParent));
    EXPECT_EQ(cached()->verdict, row.verdict);
    EXPECT_EQ(variable(REASON), row.reason);
    EXPECT_EQ(variable(FAILED), row.reason.isValid());
    // None of these answers brings an output file, and "dlp_result" is set only along with one, as
    // the test of the hashed output shows.
    EXPECT_FALSE(context.m_variables.contains("dlp_result"));
}

// The same hits as in HITS_LOW_AND_VERY_HIGH without the outer braces, to be spliced into expected
// texts. Change both together. The keys there stand in alphabetical order, so "hits" goes after
// "dlp_time" and before "severity".
const QString LOW_AND_VERY_HIGH_HITS =
    QStringLiteral(R"("hits":{"ccn":{"hits":[{"certainty":"Low","severity":0},{"certainty":"Very High","severity":2}]}})");

// "Very High" is graded as "High" and "Very Low" as "Low". With a threshold the grading overrides
// the engine: result 0 becomes 2 when a finding reaches it, and result 1 becomes 0 when none does,
// though certainty and severity are still recorded. In merging, verdict 1 outranks 2 and 2
// outranks 0: an own 2 under a stored 1 stays 1, and a parent's 1 survives a child's 2. Verdicts 3
// and 5 set a reason and leave the parent alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, DLPGradedAnswerIT,
    testing::Values(
        AnswerRow{"without a threshold the engine's result stands",
                  QVariant(),
                  {{"result", 0}, {"description", HITS_LOW_AND_VERY_HIGH}, {"duration", 9}},
                  "{}",
                  "{}",
                  R"({"current_file_verdict":0,"dlp_time":9,)" + LOW_AND_VERY_HIGH_HITS + R"(,"verdict":0})",
                  "{}",
                  Verdict::InProgress,
                  QVariant()},
        AnswerRow{"a very high finding at the medium threshold is found with severity 2",
                  "Medium",
                  {{"result", 0}, {"description", HITS_LOW_AND_VERY_HIGH}, {"duration", 1530}},
                  "{}",
                  "{}",
                  R"({"certainty":"High","current_file_certainty":"High","current_file_verdict":2,"dlp_time":1530,)" +
                      LOW_AND_VERY_HIGH_HITS + R"(,"severity":2,"verdict":2})",
                  R"({"certainty":"High","current_file_verdict":4,"verdict":2})",
                  Verdict::SensitiveDataFound,
                  QVariant()},
        AnswerRow{"medium findings below the high threshold are nothing",
                  "High",
                  {{"result", 1},
                   {"description", R"({"hits":{"ssn":{"hits":[{"certainty":"Medium","severity":4}]}}})"},
                   {"duration", 3}},
                  "{}",
                  "{}",
                  R"({"certainty":"Medium","current_file_certainty":"Medium","current_file_verdict":0,"dlp_time":3,)"
                  R"("hits":{"ssn":{"hits":[{"certainty":"Medium","severity":4}]}},"severity":4,"verdict":0})",
                  "{}",
                  Verdict::InProgress,
                  QVariant()},
        AnswerRow{"unknown certainty texts leave the verdict",
                  "Low",
                  {{"result", 0},
                   {"description", R"({"hits":{"ssn":{"hits":[{"certainty":"Critical","severity":4}]}}})"},
                   {"duration", 3}},
                  "{}",
                  "{}",
                  R"({"current_file_verdict":0,"dlp_time":3,)"
                  R"("hits":{"ssn":{"hits":[{"certainty":"Critical","severity":4}]}},"severity":4,"verdict":0})",
                  "{}",
                  Verdict::InProgress,
                  QVariant()},
        AnswerRow{"empty hits with a scan error fail the lookup",
                  "Low",
                  {{"result", 0}, {"description", R"({"errors":{"scan":"Corrupted"},"hits":{}})"}, {"duration", 3}},
                  "{}",
                  "{}",
                  R"({"current_file_verdict":3,"dlp_time":3,"errors":{"scan":"Corrupted"},"hits":{},"verdict":3})",
                  "{}",
                  Verdict::InProgress,
                  1012},
        AnswerRow{"a low finding under the childrens high one",
                  "Low",
                  {{"result", 2},
                   {"description", R"({"hits":{"ssn":{"hits":[{"certainty":"Very Low","severity":3}]}}})"},
                   {"duration", 3}},
                  R"({"certainty":"High","verdict":1})",
                  R"({"verdict":0})",
                  R"({"certainty":"High","current_file_certainty":"Low","current_file_verdict":2,"dlp_time":3,)"
                  R"("hits":{"ssn":{"hits":[{"certainty":"Very Low","severity":3}]}},"severity":3,"verdict":1})",
                  R"({"certainty":"High","current_file_verdict":4,"verdict":1})",
                  Verdict::SensitiveDataFound,
                  QVariant()},
        AnswerRow{"nothing found keeps the childrens finding and passes it on",
                  QVariant(),
                  {{"result", 0}, {"duration", 4}},
                  R"({"verdict":2})",
                  R"({"verdict":1})",
                  R"({"current_file_verdict":0,"dlp_time":4,"verdict":2})",
                  R"({"current_file_verdict":4,"verdict":1})",
                  Verdict::SensitiveDataFound,
                  QVariant()},
        AnswerRow{"a timed out answer",
                  QVariant(),
                  {{"result", 5}, {"duration", 0}, {"scan_complete", true}},
                  "{}",
                  "{}",
                  R"({"current_file_verdict":5,"dlp_time":0,"verdict":5})",
                  "{}",
                  Verdict::InProgress,
                  1013}),
    testsupport::rowName<AnswerRow>);

// A duration of 0 is taken at its word when the scan is complete, as in the timed out row above.
// With "scan_complete" false the block reports its own wait instead, here at least the 300 ms by
// which the answer is delayed.
TEST_F(DLPLookupBlockIT, AnUnfinishedScanWithoutDurationReportsTheTimeTheBlockWaited)
{
    useEngine();
    answerWith(answerOf({{"result", 0}, {"duration", 0}, {"scan_complete", false}}), 300);
    EXPECT_TRUE(start());
    EXPECT_GE(details().value("dlp_time").toLongLong(), 300);
}

// The engine hands over a resource id, and the block turns it into a kernel file that later blocks
// find through the "watermarked_file" variables.
TEST_F(DLPLookupBlockIT, AnOutputFileIsHashedAndDescribedInTheRun)
{
    useEngine();
    const QByteArray redacted("a redacted copy");
    const QString resourceId = resourceWith(redacted);
    answerWith(answerOf({{"result", 0}, {"duration", 3}, {"resource_id", resourceId}}));
    EXPECT_TRUE(start());
    const QString fileId = variable("watermarked_file.file_id").toString();
    EXPECT_FALSE(fileId.isEmpty());
    EXPECT_TRUE(kernelHas(fileId));
    // The signature is the SHA-256 of the output's bytes in hex, computed here independently of
    // the kernel.
    EXPECT_EQ(variable("watermarked_file.signature"),
              QString::fromLatin1(QCryptographicHash::hash(redacted, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(variable("watermarked_file.filename"), "reports/q1 sales.pdf");
    EXPECT_EQ(variable("watermarked_file.converted_to"), "");
    EXPECT_EQ(variable("dlp_result"), R"({"current_file_verdict":0,"dlp_time":3,"verdict":0})");
    EXPECT_EQ(variable("file_info.dlp"), variable("dlp_result"));
}

// An output without a signature cannot be handed on, so the engine's finding is given up too:
// verdict 3 replaces result 1, the output is deleted, and no "file_info.dlp" or output variables
// are left for later blocks.
TEST_F(DLPLookupBlockIT, AnOutputFileThatCannotBeHashedFailsTheLookupAndIsDeleted)
{
    useEngine();
    const QString resourceId = resourceWith("a watermarked copy");
    // Limited to this one resource, so other hash commands are answered as usual.
    scripted->scriptCommand(tesk::ekm::mid::HashFile, {{"rc", -1}, {"output", QVariantMap{{"error", "disk full"}}}},
                            {{"resource_id", resourceId}});
    answerWith(answerOf({{"result", 1}, {"duration", 3}, {"resource_id", resourceId}}));
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(details().value("verdict"), 3);
    EXPECT_EQ(details().value("current_file_verdict"), 3);
    // The two verdicts and the time, with nothing else merged from the answer.
    EXPECT_EQ(details().size(), 3);
    EXPECT_EQ(variable(REASON), 3);
    EXPECT_FALSE(kernelHas(resourceId));
    EXPECT_FALSE(context.m_variables.contains("file_info.dlp"));
    EXPECT_FALSE(context.m_variables.contains("watermarked_file.file_id"));
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
    expectLine(log, 4685, {"Failed to calculate hash for file generated by dlp", "error='disk full'",
                           "block='DLPLookupBlock'"});
}

// With no cached request to update, the result still reaches the run's variables and the block
// returns true. The request cached for the usual data id must stay untouched.
TEST_F(DLPLookupBlockIT, AnAnswerForAnUnknownRequestIsRecordedInTheRunAndWarned)
{
    useEngine();
    answerWith(answerOf({{"result", 1}, {"duration", 3}}));
    variables.insert("data_id", "file-unknown");
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("file_info.dlp"), R"({"current_file_verdict":1,"dlp_time":3,"verdict":1})");
    EXPECT_EQ(cached()->dlpDetails, "{}");
    expectLine(log, 9171, {"Cannot find the scan request of data id \"file-unknown\""});
}

} // namespace dlplookupblock_it
