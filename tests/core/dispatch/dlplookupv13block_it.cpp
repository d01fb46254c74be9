// "DLPLookupV13" against the test build of our engine-kernel module
// (dlplookupfixture.h).

#include "core/dispatch/dlplookupv13block.h"

#include "dlplookupfixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/userfeatures.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace dlplookupv13block_it {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::jsonToMap;
using tesk::mapToJson;
using tesk::Verdict;

using namespace dlptest;

// Tests here set up engines and answers first, then call start() and read the outcome from the
// cached request, the run's variables and the log. What is asserted most is which of two results
// each write touches: "verdict" covers the file with its children, "current_file_verdict" the file
// alone.
class DLPLookupV13BlockIT : public DLPLookupIT
{
protected:
    // GoogleTest calls this once per suite, not per test. DLPAnswerIT inherits it, so that suite
    // starts the module for itself too.
    static void SetUpTestSuite() { startModule(QStringLiteral("dlplookup_it"), QStringLiteral("dlp-core")); }

    // Hands back the block's own outcome. A recorded failure is not the same as false: several
    // tests below expect true together with verdict 3 or 5, and false where the allowed attempts
    // are used up without a result.
    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("DLPLookupV13"), options); }
};

// Both ways of switching the lookup off must leave the request and the run untouched, so even the
// failure variable, which a normal run sets to false, has to stay absent.
TEST_F(DLPLookupV13BlockIT, ADisabledLookupOrTheSkipVariableDoesNothing)
{
    useEngine();
    answerWith(answerOf({{"result", 1}}));
    {
        SCOPED_TRACE("disabled");
        variables.insert("dlp_enabled", false);
        // The options still refer to the file id and the timeout. Taking both variables away shows
        // that the switch is decided before either is needed; they stay away for the skipped case
        // as well.
        variables.remove("file_id");
        variables.remove("dlp_timeout");
        EXPECT_TRUE(start());
    }
    {
        SCOPED_TRACE("skipped");
        variables.insert("dlp_enabled", true);
        variables.insert("skip_dlp", true);
        EXPECT_TRUE(start());
    }
    EXPECT_EQ(cached()->dlpDetails, "{}");
    EXPECT_FALSE(context.m_variables.contains(FAILED));
    EXPECT_TRUE(requests().isEmpty());
}

// No engine is registered here, so the block gives up before any attempt: the details hold the two
// verdicts but no "dlp_time", unlike the failures after the attempts began.
TEST_F(DLPLookupV13BlockIT, WithoutADlpEngineTheFailureIsRecordedAndTheRunGoesOn)
{
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":3,"verdict":3})");
    EXPECT_EQ(variable(FAILED), true);
    EXPECT_EQ(variable(REASON), 3);
    const QList<QString> lines = log.linesWithId(4490);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("No Wardex DLP engine found on node")) << lines.first().toStdString();
    // The line carries the block name 'DLPLookupBlock', while the timeout line checked further
    // down carries 'DLPLookupV13Block'. Anyone filtering the log by block needs both names.
    EXPECT_TRUE(lines.first().contains("block='DLPLookupBlock'")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("data_id='file-1'")) << lines.first().toStdString();
}

// With a retry count of 0 or -1 the attempts end before the first one, which leaves "dlp_time" at
// 0 and no request at the engine. Contrast the missing engine above, where the run goes on.
TEST_F(DLPLookupV13BlockIT, NoAllowedAttemptRecordsNoResultAndFollowsError)
{
    useEngine();
    answerWith(answerOf({{"result", 0}}));
    for (const int retry : {0, -1}) {
        SCOPED_TRACE(retry);
        testsupport::LogCapture log;
        EXPECT_FALSE(start(withOption("retry", retry)));
        EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":3,"dlp_time":0,"verdict":3})");
        EXPECT_EQ(variable(FAILED), true);
        EXPECT_EQ(variable(REASON), 3);
        const QList<QString> lines = log.linesWithId(4491);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("No result received.")) << lines.first().toStdString();
        EXPECT_TRUE(requests().isEmpty());
    }
}

// Checks each part of the one request against the variables it is built from, including what must
// be left out of it.
TEST_F(DLPLookupV13BlockIT, TheRequestCarriesTheFirstEngineTheAttemptTimeoutThePreferencesAndTheMetadata)
{
    // The second engine does not take PDF: were its features read, nothing would be sent.
    useEngines({{FIRST_ENGINE, PDF_ONLY}, {SECOND_ENGINE, R"({"ccn": ["DOCX"]})"}});
    answerWith(answerOf({{"result", 0}}));
    // Half a minute is 30000 ms; with the grace of 10000 ms added, the request must carry 40000.
    variables.insert("dlp_timeout", 0.5);
    // "dlpx.ssn" does not begin with the option prefix "dlp.", so no "ssn" may show up among the
    // preferences. Matching on "dlp" without the dot would let it in.
    variables.insert("dlpx.ssn", true);
    variables.insert("skip_hash", true);
    // The engine gets the entry under "wardex" alone, the key the options name; "other" must not
    // be sent.
    variables.insert("engines-metadata", QVariantMap{{"wardex", QVariantMap{{"tenant", "north"}}}, {"other", 1}});
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("engine_id"), FIRST_ENGINE);
    EXPECT_EQ(sent.first().value("file_id"), variables.value("file_id"));
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 40000u);
    EXPECT_EQ(sent.first().value("is_skip_hash"), true);
    EXPECT_EQ(sent.first().value("metadata"), R"({"tenant":"north"})");
    // The whole map is compared, so an extra preference fails the test too. Type ids arrive as
    // upper case text ("pdf" becomes "PDF", the number 7 becomes "7"), extensions keep their case,
    // and an empty watermark text is sent although no variable sets one.
    const QVariantMap expected{{"ccn", true},
                               {"watermark.text", ""},
                               {"group_ids", QVariantList{"document"}},
                               {"type_ids", QVariantList{"PDF", "7"}},
                               {"extensions", QVariantList{"pdf"}}};
    EXPECT_EQ(jsonToMap(sent.first().value("preference").toString()), expected);
}

// The placeholders draw on different places: address, user and data id come from the cached
// request, the department from the run's "metadata" variable.
TEST_F(DLPLookupV13BlockIT, TheWatermarkNamesTheRequestsSourceTimeDataIdAndTheAccountWithoutItsDirectory)
{
    useEngine();
    answerWith(answerOf({{"result", 0}}));
    const quint64 jdoe = users->getUserIdByName("CORP/jdoe");
    // The id belongs to the user row the fixture inserts in its set-up. An id of 0 would mean the
    // lookup by "CORP/jdoe" failed, and the watermark check below would then be meaningless.
    ASSERT_NE(jdoe, 0u);
    changeRequest(DATA_ID, [&](tesk::core::ScanRequest& request) {
        request.userId = quint32(jdoe);
        // The IPv6 loopback address is expected in the text as 127.0.0.1.
        request.source = "::1";
    });
    variables.insert("dlp.watermark.text", "${client_ip}_${datetime}_${dataid}|${user}|${department}");
    variables.insert("metadata", QVariantMap{{"department", "sales"}});
    EXPECT_TRUE(start());
    const QString text = sentPreferences().value("watermark.text").toString();
    // The time can only be checked by its shape, year_month_day-hour_minute, since the clock
    // decides the digits. The anchors at both ends make sure that no placeholder is left over and
    // that "CORP/" is not in front of the user name.
    const QRegularExpression expected(
        QStringLiteral("^127\\.0\\.0\\.1_\\d{4}_\\d{2}_\\d{2}-\\d{2}_\\d{2}_file-1\\|jdoe\\|sales$"));
    EXPECT_TRUE(expected.match(text).hasMatch()) << text.toStdString();
}

// A refused booking (rc -2) uses up one attempt, so "retry" 2 means two requests in all, not one
// and two more. The log line about the missing result comes once at the end, not once per attempt.
TEST_F(DLPLookupV13BlockIT, EveryRefusedBookingStartsTheNextAttemptUntilNoneIsLeft)
{
    useEngine();
    scripted->scriptBooking(2041, {{"rc", -2}, {"error", "engine busy"}}, {}, {{"engine_id", FIRST_ENGINE}});
    testsupport::LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_EQ(requests().size(), 2);
    EXPECT_EQ(details().value("verdict"), 3);
    EXPECT_TRUE(details().contains("dlp_time"));
    EXPECT_EQ(variable(REASON), 3);
    EXPECT_EQ(log.countId(4491), 1);
}

// An unsupported type counts as not processed (verdict 4) and not as a failure: the failure
// variable is written as false and no reason is set. The scripted finding would show up in the
// details if the file were sent after all.
TEST_F(DLPLookupV13BlockIT, AnUnsupportedTypeIsRecordedWithoutARequestOrAFailure)
{
    useEngine();
    answerWith(answerOf({{"result", 1}}));
    variables.insert("file_info.type", "docx");
    EXPECT_TRUE(start());
    const QString expected = R"({"current_file_verdict":4,"errors":{"scan":"File type not supported"},"verdict":4})";
    EXPECT_EQ(cached()->dlpDetails, expected);
    EXPECT_EQ(variable("file_info.dlp"), expected);
    EXPECT_EQ(variable(FAILED), false);
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_TRUE(requests().isEmpty());
}

// Verdict 4 must not displace a finding already merged from the children. The stored 1 stays as
// "verdict" and 4 goes to "current_file_verdict" alone.
TEST_F(DLPLookupV13BlockIT, AnUnsupportedFileKeepsItsChildrensFindingAndPassesItToItsParent)
{
    useEngine();
    variables.insert("file_info.type", "docx");
    cacheParent();
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) {
        request.dlpDetails = R"({"certainty":"High","verdict":1})";
    });
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->dlpDetails,
              R"({"certainty":"High","current_file_verdict":4,"errors":{"scan":"File type not supported"},"verdict":1})");
    // The parent takes over the verdict and the certainty but not the "errors" entry. Its own
    // "current_file_verdict" is 4, as nothing has been recorded for the parent file itself.
    EXPECT_EQ(detailsOf(PARENT_ID, *db), jsonToMap(R"({"certainty":"High","current_file_verdict":4,"verdict":1})"));
}

// The JPG is in neither category of the feature list, so the preferences that depend on those
// categories are switched off, and the file is still sent because a removal preference for JPG is
// on.
TEST_F(DLPLookupV13BlockIT, TheCategoryRuleSendsAJpgForMetadataRemovalAlone)
{
    useEngine(R"({"scan": ["PDF"], "watermark": ["PDF"]})");
    answerWith(answerOf({{"result", 0}}));
    variables.insert("file_info.type", "jpg");
    variables.insert("dlp.metadata_removal.jpg", true);
    variables.insert("dlp.watermark", true);
    EXPECT_TRUE(start());
    const QVariantMap sent = sentPreferences();
    // The fixture switches "ccn" on, so this false comes from the category rule. "ssn" is sent as
    // false although no variable names it.
    EXPECT_EQ(sent.value("ccn"), false);
    EXPECT_EQ(sent.value("ssn"), false);
    EXPECT_EQ(sent.value("watermark"), false);
    EXPECT_EQ(sent.value("metadata_removal.jpg"), true);
    // Here the general key is left out; with no removal preference on, the next test expects it to
    // be sent as false.
    EXPECT_FALSE(sent.contains("metadata_removal"));
}

// The key "metadata_removal.jpg", whatever its value, chooses the category
// rule: it has no "ccn" category and so sends a DOCX that the engine's
// feature list, read as the other rule reads it, does not take.
TEST_F(DLPLookupV13BlockIT, AJpgMetadataRemovalSwitchedOffStillSelectsTheCategoryRule)
{
    useEngine(PDF_ONLY);
    variables.insert("file_info.type", "docx");
    {
        SCOPED_TRACE("without the key: the feature list");
        // Each part scripts its own answer. Here it must stay unused, as the feature list takes
        // PDF for "ccn" and the file is a DOCX.
        answerWith(answerOf({{"result", 0}}));
        EXPECT_TRUE(start());
        EXPECT_TRUE(requests().isEmpty());
        EXPECT_TRUE(variable("file_info.dlp").toString().contains("File type not supported"));
    }
    {
        SCOPED_TRACE("with the key switched off: the category rule");
        variables.insert("dlp.metadata_removal.jpg", false);
        answerWith(answerOf({{"result", 0}}));
        EXPECT_TRUE(start());
        const QVariantMap sent = sentPreferences();
        EXPECT_EQ(sent.value("ccn"), true);
        EXPECT_EQ(sent.value("metadata_removal.jpg"), false);
        // No removal preference is on: removal is supported for no type.
        EXPECT_EQ(sent.value("metadata_removal"), false);
    }
}

// One case of the merge: "stored" is what the request's details hold before the run, "expected"
// what they hold after it. "verdict" is the request's own verdict afterwards, and an invalid
// "reason" means that none may be set.
struct AnswerRow
{
    std::string name;
    QVariantMap answer;
    QString stored;
    QString expected;
    Verdict verdict;
    QVariant reason;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const AnswerRow& row, std::ostream* os)
{
    *os << row.name;
}

class DLPAnswerIT : public DLPLookupV13BlockIT, public testing::WithParamInterface<AnswerRow>
{
};

// One run per row. Details are compared as maps, so the order of keys and the spacing in the rows
// do not matter.
TEST_P(DLPAnswerIT, TheAnswerIsMergedStoredAndRaisesTheVerdictOfAFinding)
{
    const AnswerRow& row = GetParam();
    useEngine();
    answerWith(answerOf(row.answer));
    changeRequest(DATA_ID, [&](tesk::core::ScanRequest& request) { request.dlpDetails = row.stored; });
    EXPECT_TRUE(start());
    EXPECT_EQ(details(), jsonToMap(row.expected));
    // The variable must hold the very text that was stored, not just an equal map.
    EXPECT_EQ(variable("file_info.dlp"), cached()->dlpDetails);
    EXPECT_EQ(cached()->verdict, row.verdict);
    EXPECT_EQ(variable(REASON), row.reason);
    // Failure flag and reason go together: the flag is true exactly in the rows that name a
    // reason.
    EXPECT_EQ(variable(FAILED), row.reason.isValid());
    // Without an output file in the answer, neither the result variable nor the output variables
    // may appear.
    EXPECT_FALSE(context.m_variables.contains("dlp_result"));
    EXPECT_FALSE(context.m_variables.contains("watermarked_file.file_id"));
}

// Two findings that differ in both values. The certainties "Medium" and "Very High" come out as
// "High" for the file, and severities 2 and 5 as 5, so the merge takes the strongest of each, not
// the first.
const QString HITS = QStringLiteral(R"({"hits": {"ccn": {"hits": [{"certainty": "Medium", "severity": 2}]},
                                                 "ssn": {"hits": [{"certainty": "Very High", "severity": 5}]}}})");

// The rows fix which verdict wins. A stored 1 stays over a new 0, a stored 4 stays over a failure
// 3, but a finding 2 replaces 4. The new value goes to "current_file_verdict" in each case. A
// failure sets its reason only when it becomes the merged verdict: 3 gives 1012 and 5 gives 1013
// over empty details, while 3 over 4 gives none. A description that is not JSON adds nothing. The
// request's own verdict turns to SensitiveDataFound for a merged 1 or 2 and otherwise stays
// InProgress.
INSTANTIATE_TEST_SUITE_P(
    Rows, DLPAnswerIT,
    testing::Values(
        AnswerRow{"findings of medium and very high certainty",
                  {{"result", 1}, {"description", HITS}, {"duration", 9}, {"result_template_hash", "abc"}},
                  "{}",
                  R"({"hits": {"ccn": {"hits": [{"certainty": "Medium", "severity": 2}]},
                               "ssn": {"hits": [{"certainty": "Very High", "severity": 5}]}},
                      "certainty": "High", "current_file_certainty": "High", "severity": 5, "verdict": 1,
                      "current_file_verdict": 1, "result_template_hash": "abc", "dlp_time": 9})",
                  Verdict::SensitiveDataFound, QVariant()},
        AnswerRow{"nothing found over the childrens finding",
                  {{"result", 0}, {"duration", 4}},
                  R"({"certainty":"High","verdict":1})",
                  R"({"certainty": "High", "verdict": 1, "current_file_verdict": 0, "dlp_time": 4})",
                  Verdict::SensitiveDataFound, QVariant()},
        AnswerRow{"a failure over not processed sets no reason",
                  {{"result", 3}, {"duration", 4}, {"description", "not json"}},
                  R"({"verdict":4})", R"({"verdict": 4, "current_file_verdict": 3, "dlp_time": 4})",
                  Verdict::InProgress, QVariant()},
        AnswerRow{"a finding over not processed", {{"result", 2}, {"duration", 4}}, R"({"verdict":4})",
                  R"({"verdict": 2, "current_file_verdict": 2, "dlp_time": 4})", Verdict::SensitiveDataFound,
                  QVariant()},
        AnswerRow{"a failed answer", {{"result", 3}, {"duration", 4}}, "{}",
                  R"({"verdict": 3, "current_file_verdict": 3, "dlp_time": 4})", Verdict::InProgress, 1012},
        AnswerRow{"a timed out answer", {{"result", 5}, {"duration", 4}}, "{}",
                  R"({"verdict": 5, "current_file_verdict": 5, "dlp_time": 4})", Verdict::InProgress, 1013},
        AnswerRow{"a finished scan without a duration", {{"result", 0}, {"duration", 0}, {"scan_complete", true}},
                  "{}", R"({"verdict": 0, "current_file_verdict": 0, "dlp_time": 0})", Verdict::InProgress,
                  QVariant()}),
    testsupport::rowName<AnswerRow>);

// A duration of 0 is taken as it is only for a finished scan, as the last row above shows. With
// "scan_complete" false the block reports its own waiting time, here at least the 300 ms by which
// the answer is delayed.
TEST_F(DLPLookupV13BlockIT, AnUnfinishedScanWithoutDurationReportsTheTimeTheBlockWaited)
{
    useEngine();
    answerWith(answerOf({{"result", 0}, {"duration", 0}, {"scan_complete", false}}), 300);
    EXPECT_TRUE(start());
    EXPECT_GE(details().value("dlp_time").toLongLong(), 300);
}

// The parent receives the merged verdict and the certainty "High" drawn from the hits. The hits
// themselves and the severity stay with the child, and the full comparison of the map would catch
// either one.
TEST_F(DLPLookupV13BlockIT, AFindingReachesTheParentWithItsCertainty)
{
    useEngine();
    cacheParent();
    answerWith(answerOf({{"result", 2}, {"description", HITS}}));
    EXPECT_TRUE(start());
    EXPECT_EQ(detailsOf(PARENT_ID, *db), jsonToMap(R"({"certainty":"High","current_file_verdict":4,"verdict":2})"));
}

// The answer names a module resource, which has to end up as a stored file with an id of its own.
// The signature is the SHA-256 of the content in lower case hex.
TEST_F(DLPLookupV13BlockIT, AnOutputFileIsStoredHashedAndDescribedInTheRun)
{
    useEngine();
    const QByteArray watermarked("a watermarked copy");
    const QString resourceId = resourceWith(watermarked);
    answerWith(answerOf({{"result", 0}, {"duration", 3}, {"resource_id", resourceId}}));
    EXPECT_TRUE(start());
    const QString fileId = variable("watermarked_file.file_id").toString();
    EXPECT_FALSE(fileId.isEmpty());
    EXPECT_TRUE(kernelHas(fileId));
    EXPECT_EQ(variable("watermarked_file.signature"),
              QString::fromLatin1(QCryptographicHash::hash(watermarked, QCryptographicHash::Sha256).toHex()));
    // The name comes from the "filename" header of the request, percent-decoded: "%2F" becomes a
    // slash and "%20" a space.
    EXPECT_EQ(variable("watermarked_file.filename"), "reports/q1 sales.pdf");
    EXPECT_EQ(variable("watermarked_file.converted_to"), "");
    // This result variable is filled only when there is an output file; the rows above expect it
    // to be absent without one.
    EXPECT_EQ(variable("dlp_result"), cached()->dlpDetails);
    EXPECT_EQ(variable("file_info.dlp"), cached()->dlpDetails);
    EXPECT_EQ(details().value("verdict"), 0);
}

// The engine reports a finding (1), yet the lookup must end as failed (3), because the output file
// cannot be read. Hashing therefore has to come before the answer is merged or any output variable
// is written.
TEST_F(DLPLookupV13BlockIT, AnOutputFileThatCannotBeHashedFailsTheLookupAndWritesNothingElse)
{
    useEngine();
    answerWith(answerOf({{"result", 1}, {"duration", 3}, {"resource_id", "no-such-resource"}}));
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(details().value("verdict"), 3);
    EXPECT_EQ(details().value("current_file_verdict"), 3);
    // Three entries leave room for just one beside the two verdicts, so nothing else of the answer
    // was merged.
    EXPECT_EQ(details().size(), 3);
    EXPECT_EQ(variable(REASON), 3);
    EXPECT_FALSE(context.m_variables.contains("file_info.dlp"));
    EXPECT_FALSE(context.m_variables.contains("watermarked_file.file_id"));
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
    const QList<QString> lines = log.linesWithId(4492);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to calculate hash for file generated by dlp"));
}

// The comparison is case-sensitive: "Process timed out" gives verdict 5 and a log line, the same
// words with a small "p" give the plain failure 3 and no such line.
TEST_F(DLPLookupV13BlockIT, OnlyTheEnginesExactTimeOutTextIsATimeOut)
{
    useEngine();
    // The error text, the verdict it must give and the number of timeout lines. The rows share one
    // cached request, so the second run also shows that a new 3 replaces the 5 left by the first.
    const std::tuple<QString, int, int> rows[] = {{"Process timed out", 5, 1}, {"process timed out", 3, 0}};
    for (const auto& [error, verdict, timedOutLines] : rows) {
        SCOPED_TRACE(error.toStdString());
        answerWith({{"rc", -1}, {"error", error}});
        testsupport::LogCapture log;
        EXPECT_TRUE(start());
        // The booking was accepted and only the answer failed, so the second allowed attempt is
        // not used. Only a refused booking leads to another request.
        EXPECT_EQ(requests().size(), 1);
        EXPECT_EQ(details().value("verdict"), verdict);
        EXPECT_EQ(details().value("current_file_verdict"), verdict);
        // A failure that reaches the block as an engine error gives the verdict itself as reason,
        // 3 or 5, not the 1012 or 1013 that go with a failed result inside an answer.
        EXPECT_EQ(variable(REASON), verdict);
        EXPECT_EQ(variable(FAILED), true);
        const QList<QString> lines = log.linesWithId(4803);
        ASSERT_EQ(lines.size(), timedOutLines);
        if (timedOutLines == 1) {
            EXPECT_TRUE(lines.first().contains("Wardex DLP v13 process timed out"));
            EXPECT_TRUE(lines.first().contains("block='DLPLookupV13Block'")) << lines.first().toStdString();
        }
    }
}

// The booking is accepted but the answer is held back, so the block's own waiting time has to end
// the attempt. A timeout is final: one request, although two attempts are allowed.
TEST_F(DLPLookupV13BlockIT, AnUnansweredRequestTimesOutAfterItsAttempt)
{
    useEngine();
    scripted->scriptBooking(2041, {{"rc", 0}}, {EkmScripts::hold()}, {{"engine_id", FIRST_ENGINE}});
    // Minutes below zero leave 400 ms of the 10 s grace.
    variables.insert("dlp_timeout", -0.16);
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(details().value("verdict"), 5);
    EXPECT_GE(details().value("dlp_time").toLongLong(), 400);
    EXPECT_EQ(variable(REASON), 5);
}

// Cancelling is neither a failure nor a finding: verdict 4, no reason, time 0, and the engine is
// never asked.
TEST_F(DLPLookupV13BlockIT, ARequestCancelledBeforeTheFirstAttemptIsNotProcessed)
{
    useEngine();
    answerWith(answerOf({{"result", 1}}));
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.verdict = Verdict::Cancelled; });
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->dlpDetails, R"({"current_file_verdict":4,"dlp_time":0,"verdict":4})");
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_TRUE(requests().isEmpty());
}

// The archive it came from is not cancelled, so the attempt goes ahead; the
// answer finds the file's own request cancelled.
TEST_F(DLPLookupV13BlockIT, AnAnswerForACancelledRequestIsDroppedAndItsOutputFileDestroyed)
{
    useEngine();
    const QString outputFile = ScriptedEkm::storeFile(*kernel, "an output");
    // The answer names a stored file directly. Once the answer is dropped nothing refers to that
    // file any more, so the block has to destroy it.
    answerWith(answerOf({{"result", 1}, {"file_id", outputFile}, {"description", HITS}}));
    variables.insert("archive", "root-archive");
    changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.verdict = Verdict::Cancelled; });
    EXPECT_TRUE(start());
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(details().value("verdict"), 4);
    EXPECT_EQ(details().value("current_file_verdict"), 4);
    // The hits of the dropped answer would make the map larger than three entries.
    EXPECT_EQ(details().size(), 3);
    EXPECT_FALSE(kernelHas(outputFile));
    EXPECT_FALSE(context.m_variables.contains("file_info.dlp"));
    EXPECT_FALSE(context.m_variables.contains(REASON));
    EXPECT_EQ(cached()->verdict, Verdict::Cancelled);
}

// A stop is told apart from running out of attempts: it gives true and leaves the details at "{}",
// where exhausted attempts give false and record verdict 3.
TEST_F(DLPLookupV13BlockIT, AThreadAskedToStopEndsTheAttemptsWithSuccessAndStoresNothing)
{
    useEngine();
    scripted->scriptBooking(2041, {{"rc", -2}, {"error", "engine busy"}}, {}, {{"engine_id", FIRST_ENGINE}});
    // Refused bookings follow one another at once: only the stop ends them in time.
    coretest::BlockThread block([&] { return start(withOption("retry", 100000000)); });
    const QDeadlineTimer bound(60000);
    // Waits for the first request, so that the stop falls into the running attempts and not before
    // them. The deadline of 60 seconds keeps a block that never sends from hanging the test.
    while (requests().isEmpty() && !bound.hasExpired())
        QThread::msleep(10);
    block.thread().requestInterruption();
    bool result = false;
    // The block's thread must have ended before the request and the variables are read below,
    // since it works on the same context.
    ASSERT_TRUE(block.finish(result));
    EXPECT_TRUE(result);
    EXPECT_EQ(cached()->dlpDetails, "{}");
    EXPECT_FALSE(context.m_variables.contains(REASON));
}

// Sibling files of one archive end at the same time: none of their
// findings may be lost to another's update of the parent.
TEST_F(DLPLookupV13BlockIT, ParallelSiblingUpdatesMergeEveryFindingIntoTheParent)
{
    constexpr int SIBLINGS = 20;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        db->addToCache(testsupport::scanRequest(PARENT_ID), false, true);
        // Sized once and never grown, so the contexts stay at the addresses the blocks were built
        // with.
        std::vector<tesk::workflow::WorkflowContext> contexts(SIBLINGS);
        std::vector<std::unique_ptr<tesk::core::DLPLookupV13Block>> blocks;
        for (tesk::workflow::WorkflowContext& siblingContext : contexts) {
            siblingContext.m_services = &services;
            blocks.push_back(std::make_unique<tesk::core::DLPLookupV13Block>(siblingContext));
        }
        // One sibling found data of the higher rank, another the highest certainty.
        const int foundFirst = round % SIBLINGS;
        // Differs from the sibling above in each round: 3, 10, 17, 4 and 11 against 0, 1, 2, 3 and
        // 4. The expected parent thus needs the updates of two different threads, and losing
        // either one fails the round.
        const int certainFirst = (round * 7 + 3) % SIBLINGS;
        std::atomic<int> ready{0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < SIBLINGS; ++i) {
            const QVariantMap child{{"verdict", i == foundFirst ? 1 : 2},
                                    {"certainty", i == certainFirst ? "High" : "Low"}};
            // The index and the child's map are copied, because both change or end with the loop
            // pass while the thread runs on. The rest is taken by reference and outlives the
            // threads through the waits below.
            threads.emplace_back(QThread::create([&, i, child] {
                ++ready;
                // Holds each thread until all 20 are running, so that the updates really overlap
                // instead of following one another as the threads start.
                while (ready.load() < SIBLINGS)
                    QThread::yieldCurrentThread();
                blocks[size_t(i)]->updateParentDLPInfo(child, PARENT_ID);
            }));
            threads.back()->start();
        }
        // All threads have to be finished before the parent is read, and before the blocks and
        // contexts they use go out of scope at the end of the round.
        for (const std::unique_ptr<QThread>& thread : threads)
            ASSERT_TRUE(thread->wait(QDeadlineTimer(60000)));
        EXPECT_EQ(detailsOf(PARENT_ID, *db), jsonToMap(R"({"certainty":"High","current_file_verdict":4,"verdict":1})"));
    }
}

} // namespace dlplookupv13block_it
