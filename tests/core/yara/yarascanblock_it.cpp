// "YaraScan" against the test build of our engine-kernel module: scripted
// YARA engines beside the module's real one, the record of what the module
// received, and the request cached by a real scan database.

#include "core/yara/yarascanblock.h"

#include "../dispatch/kernelblockfixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include <gtest/gtest.h>

namespace yarascanblock_it {

using coretest::BlockThread;
using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::Verdict;

const QString& DATA_ID = coretest::KERNEL_BLOCK_DATA_ID;
// The id holds the lower-case "yara" by which the block picks its engine.
const QString SCRIPTED_ENGINE = QStringLiteral("yara_5_1");
// 0.005 minutes: a wait short enough to sit out.
constexpr double SHORT_TIMEOUT = 0.005;

// A value starting with "&" names a workflow variable to read; the others are taken as they stand.
// The timeout is in minutes, and retry is the number of bookings tried before the block gives up.
const QVariantMap OPTIONS{{"data_id", "&data_id"},   {"file_id", "&file_id"}, {"enabled", "&yara.enabled"},
                          {"option_prefix", "yara_"}, {"timeout", 1},          {"retry", 3}};

// Works on a copy, so one test's change never reaches the shared OPTIONS.
QVariantMap with(const QString& name, const QVariant& value)
{
    QVariantMap options = OPTIONS;
    options.insert(name, value);
    return options;
}

// The description is itself JSON text inside the answer. The default duration of 0 with a complete
// scan gives "yara_time":0, which lets tests compare the stored details as exact text.
QVariantMap engineAnswer(const QString& description, int result, const QVariant& duration = 0,
                         bool complete = true)
{
    return {{"rc", 0},
            {"result", QVariantMap{{"description", description},
                                   {"result", result},
                                   {"duration", duration},
                                   {"scan_complete", complete}}}};
}

class YaraScanBlockIT : public coretest::KernelBlockIT
{
protected:
    // The module is started once for the suite, so the tests share it and differ only in the
    // engines and answers they script.
    static void SetUpTestSuite() { startModule(QStringLiteral("yarascan_it"), QStringLiteral("yara-core")); }

    void SetUp() override
    {
        // The base class comes first: the lines below use the kernel, the scripts and the engine
        // status.
        KernelBlockIT::SetUp();
        // The module's own YARA engine only where a test names it.
        QVariantMap engines = scripted->moduleEngines(*kernel);
        // This id holds the marker too. Left registered, it would be found in the test that
        // expects no YARA engine at all.
        engines.remove(QStringLiteral("yara_5_linux"));
        ScriptedEkm::registerEngines(status, engines);
        // The file is really stored in the module, so file_id is a valid id there and not an
        // invented text.
        variables = {{"data_id", DATA_ID},
                     {"file_id", ScriptedEkm::storeFile(*kernel, "a stored file")},
                     {"yara.enabled", true}};
    }

    // The ids become keys of a sorted map, so the order in which a test lists them is not the
    // order of registration. Engines already registered are not removed here.
    void useEngines(const QStringList& ids)
    {
        QVariantMap engines;
        for (const QString& id : ids)
            engines.insert(id, ScriptedEkm::engineStatus(tesk::core::YARA_ENGINE, "Scripted YARA"));
        ScriptedEkm::registerEngines(status, engines);
    }

    void answerWith(const QVariantMap& answer, int delayMs = 0, const QString& engine = SCRIPTED_ENGINE)
    {
        // The booking is accepted with rc 0 and the answer follows after delayMs. The script is
        // tied to one engine id.
        scripted->scriptBooking(2051, {{"rc", 0}}, {EkmScripts::answerOf(answer, delayMs)}, {{"engine_id", engine}});
    }

    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("YaraScan"), options); }

    // The raw text suits exact comparisons. Tests whose yara_time depends on the real time waited
    // use the parsed form in details() instead.
    QString stored() { return cached()->yaraDetails; }
    QVariantMap details() { return QJsonDocument::fromJson(stored().toUtf8()).object().toVariantMap(); }
    QList<QVariantMap> requests() const { return bookingInputs(2051); }

    int waitForRequest() { return waitForBooking(2051); }
};

TEST_F(YaraScanBlockIT, ADisabledStepLooksUpAndStoresNothing)
{
    useEngines({SCRIPTED_ENGINE});
    variables.insert("yara.enabled", false);
    // An engine is available but the file id is missing: a disabled step must finish before it
    // looks at either.
    variables.remove("file_id");
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(stored(), "{}");
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(log.countId(3274), 0);
}

TEST_F(YaraScanBlockIT, TheFirstOnlineIdHoldingTheMarkerCaseSensitivelyIsChosen)
{
    struct Row
    {
        QStringList online;
        QString chosen;
    };
    // In the first row both ids hold the marker, and "yara_5_1" wins by order although it is
    // listed second. In the second, "YARA_1" sorts first but has the wrong case, while "myyara_x"
    // shows that the marker may stand inside the id.
    for (const Row& row : {Row{{"yara_5_2", "yara_5_1"}, "yara_5_1"}, Row{{"YARA_1", "myyara_x"}, "myyara_x"}}) {
        SCOPED_TRACE(row.chosen.toStdString());
        useEngines(row.online);
        answerWith(engineAnswer(R"({"hits":{}})", 0), 0, row.chosen);
        EXPECT_TRUE(start());
        const QList<QVariantMap> sent = requests();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent.first().value("engine_id"), row.chosen);
        // Engines and scripts are cleared after each row; otherwise the next row would still see
        // these ids, and its count of one request would include this one.
        for (const QString& id : row.online)
            status.removeEngineStatus(id);
        scripted->reset();
    }
}

TEST_F(YaraScanBlockIT, WithoutAYaraEngineTheFailureIsStoredAndLogged)
{
    useEngines({"YARA_1"});
    testsupport::LogCapture log;
    // A missing engine does not stop the workflow: the block returns true and leaves verdict 3. No
    // yara_time is stored, unlike in the cases where a request was due.
    EXPECT_TRUE(start());
    EXPECT_EQ(stored(), R"({"verdict":3})");
    const QList<QString> lines = log.linesWithId(3274);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("No Yara engine found on node")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("data_id='file-1'")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("block='YaraScanBlock'")) << lines.first().toStdString();
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(YaraScanBlockIT, NoAcceptedBookingRecordsTheFailureAndFollowsError)
{
    useEngines({SCRIPTED_ENGINE});
    struct Row
    {
        int retry;
        bool refuse;
        qsizetype bookings;
    };
    // With retry 0 or -1 no booking is made, even though an answer is waiting. With retry 3 each
    // booking is refused with rc -2, so three are recorded. All three rows end alike.
    for (const Row& row : {Row{0, false, 0}, Row{-1, false, 0}, Row{3, true, 3}}) {
        SCOPED_TRACE(row.retry);
        if (row.refuse)
            scripted->scriptBooking(2051, {{"rc", -2}, {"error", "engine busy"}}, {},
                                    {{"engine_id", SCRIPTED_ENGINE}});
        else
            answerWith(engineAnswer(R"({"hits":{}})", 0));
        testsupport::LogCapture log;
        // Here the block returns false, while an accepted booking that is never answered returns
        // true.
        EXPECT_FALSE(start(with("retry", row.retry)));
        EXPECT_EQ(stored(), R"({"verdict":3,"yara_time":0})");
        EXPECT_EQ(requests().size(), row.bookings);
        const QList<QString> lines = log.linesWithId(3275);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("No result received.")) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains("block='YaraScanBlock'")) << lines.first().toStdString();
        scripted->reset();
    }
}

TEST_F(YaraScanBlockIT, TheRequestCarriesTheTimeoutInMillisecondsAndThePrefixedOptions)
{
    useEngines({SCRIPTED_ENGINE});
    answerWith(engineAnswer(R"({"hits":{}})", 0));
    variables.insert("yara_fast", true);
    // The prefix is cut from each matching name, so "yara_" alone becomes the empty key and
    // "yara_fast" becomes "fast". "other" is not sent, nor is "yara.enabled", which has a dot
    // where the prefix has an underscore.
    variables.insert("yara_", 1);
    variables.insert("other", 2);
    EXPECT_TRUE(start(with("timeout", 0.5)));
    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 1);
    // 0.5 minutes * 60000 = 30000 ms.
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 30000u);
    EXPECT_EQ(sent.first().value("file_id"), variables.value("file_id"));
    // The options travel as JSON text; they are compared as a map so that the order of keys does
    // not matter.
    EXPECT_EQ(tesk::jsonToMap(sent.first().value("preference").toString()),
              (QVariantMap{{"", 1}, {"fast", true}}));
}

struct MatchRow
{
    const char* name;
    QString description;
    QString ruleNames;
    QString details;
};

// The first row lists ruleB before ruleA on purpose: names and stored details must both come out
// sorted. Other members of the description, such as "note", are kept, and the verdict and time are
// added beside them.
const MatchRow MATCH_ROWS[] = {
    {"two rules", R"({"hits":{"ruleB":{"tags":[]},"ruleA":{"tags":["t"]}},"note":"x"})", QStringLiteral("ruleA,ruleB"),
     R"({"hits":{"ruleA":{"tags":["t"]},"ruleB":{"tags":[]}},"note":"x","verdict":21,"yara_time":0})"},
    {"one rule", R"({"hits":{"only":{"tags":[]}}})", QStringLiteral("only"),
     R"({"hits":{"only":{"tags":[]}},"verdict":21,"yara_time":0})"},
};

// The base fixture takes no parameter, so the row type is mixed in here and TEST_P can use all of
// its helpers.
class YaraMatchIT : public YaraScanBlockIT, public testing::WithParamInterface<MatchRow>
{
};

TEST_P(YaraMatchIT, MatchedRulesOfferTheYaraVerdictAndAreNamedInAscendingOrder)
{
    const MatchRow& row = GetParam();
    useEngines({SCRIPTED_ENGINE});
    answerWith(engineAnswer(row.description, 21, 0, true));
    EXPECT_TRUE(start());
    // This variable keeps the engine's text exactly as answered, unsorted, while the stored
    // details are written anew from the parsed text.
    EXPECT_EQ(variable("file_info.yara"), row.description);
    EXPECT_EQ(variable("_yara_matched_rule"), row.ruleNames);
    EXPECT_EQ(stored(), row.details);
    EXPECT_EQ(cached()->verdict, Verdict::YaraRuleMatched);
    // A YARA match sets the overall verdict only; the antivirus verdict stays in progress.
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::InProgress);
}

INSTANTIATE_TEST_SUITE_P(Rows, YaraMatchIT, testing::ValuesIn(MATCH_ROWS), testsupport::rowName<MatchRow>);

TEST_F(YaraScanBlockIT, AnswersWithoutAMatchLeaveTheVerdictAlone)
{
    struct Row
    {
        const char* name;
        QString description;
        QVariant ruleNames;
        QString details;
    };
    useEngines({SCRIPTED_ENGINE});
    // An empty "hits" gives an empty list of names, while a missing "hits" or unreadable text
    // gives an invalid QVariant. Text that is no JSON adds nothing to the details, but the verdict
    // and the engine's duration of 7 are still stored.
    for (const Row& row : {Row{"empty hits", R"({"hits":{}})", QString(""), R"({"hits":{},"verdict":0,"yara_time":7})"},
                           Row{"no hits", R"({"other":1})", QVariant(), R"({"other":1,"verdict":0,"yara_time":7})"},
                           Row{"not JSON", "not json", QVariant(), R"({"verdict":0,"yara_time":7})"}}) {
        SCOPED_TRACE(row.name);
        answerWith(engineAnswer(row.description, 0, 7));
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("file_info.yara"), row.description);
        EXPECT_EQ(variable("_yara_matched_rule"), row.ruleNames);
        EXPECT_EQ(stored(), row.details);
        EXPECT_EQ(cached()->verdict, Verdict::InProgress);
        scripted->reset();
    }
}

TEST_F(YaraScanBlockIT, AnUnfinishedScanWithoutDurationStoresTheTimeWaited)
{
    useEngines({SCRIPTED_ENGINE});
    // The duration is 0 and the scan is marked incomplete, so the block stores the time it waited,
    // here at least the 200 ms delay. A complete scan with duration 0 stores 0.
    answerWith(engineAnswer(R"({"hits":{}})", 0, 0, false), 200);
    EXPECT_TRUE(start());
    EXPECT_GE(details().value("yara_time").toLongLong(), 200);
}

// Without its answer the file's result would silently lack its YARA step.
TEST_F(YaraScanBlockIT, AnAcceptedBookingWithoutAnswerRecordsTheStepAsFailed)
{
    useEngines({SCRIPTED_ENGINE});
    // The booking is accepted but its answer is held back, so only the block's own timeout ends
    // the wait.
    scripted->scriptBooking(2051, {{"rc", 0}}, {EkmScripts::hold()}, {{"engine_id", SCRIPTED_ENGINE}});
    EXPECT_TRUE(start(with("timeout", SHORT_TIMEOUT)));
    // Retries apply to refused bookings. Once one is accepted no second is made, although retry is
    // 3.
    EXPECT_EQ(requests().size(), 1);
    const QVariantMap stored = details();
    EXPECT_EQ(stored.value("verdict").toInt(), 3);
    // 0.005 minutes * 60000 = 300 ms, the least time the block must have waited.
    EXPECT_GE(stored.value("yara_time").toLongLong(), 300);
    EXPECT_EQ(stored.size(), 2);
    // The map is asked directly, since the variable must be absent and not merely empty.
    EXPECT_FALSE(context.m_variables.contains("_yara_matched_rule"));
}

TEST_F(YaraScanBlockIT, ACancelledRequestIsRecordedAsNotScannedWithoutARequest)
{
    useEngines({SCRIPTED_ENGINE});
    // The scripted answer would be a match, so any trace of it in the result would show that a
    // request was sent.
    answerWith(engineAnswer(R"({"hits":{"ruleA":{}}})", 21));
    markCancelled();
    EXPECT_FALSE(start());
    EXPECT_EQ(stored(), R"({"verdict":10,"yara_time":0})");
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(YaraScanBlockIT, ACancellationNoticedWithTheAnswerDropsTheAnswer)
{
    useEngines({SCRIPTED_ENGINE});
    // Three seconds leave room to cancel while the block is still waiting.
    answerWith(engineAnswer(R"({"hits":{"ruleA":{}}})", 21), 3000);
    // start() blocks until the answer or the timeout, so it runs on its own thread while the test
    // cancels from this one.
    BlockThread block([&] { return start(); });
    // Waiting for the request is essential: cancelling before it went out would test the case
    // above, where nothing is sent and the block returns false.
    ASSERT_EQ(waitForRequest(), 1);
    markCancelled();
    bool result = false;
    ASSERT_TRUE(block.finish(result));
    EXPECT_TRUE(result);
    // The verdict is the same 10 as for a cancellation before the request, but here the time
    // varies, so the details are not compared as text.
    EXPECT_EQ(details().value("verdict").toInt(), 10);
    EXPECT_FALSE(context.m_variables.contains("_yara_matched_rule"));
    EXPECT_EQ(cached()->verdict, Verdict::Cancelled);
}

// The module's own engine, without a database loaded, matches nothing.
TEST_F(YaraScanBlockIT, TheModulesEngineWithoutRulesAnswersNoHits)
{
    useEngines({});
    // The fixture took this engine out of the status, so it is put back from the module's own
    // list, with its real entry and not a scripted one.
    ScriptedEkm::registerEngines(status, {{"yara_5_linux", scripted->moduleEngines(*kernel).value("yara_5_linux")}});
    EXPECT_TRUE(start());
    // The engine does answer with "hits", only empty, so the names are an empty text and not an
    // unset variable.
    EXPECT_EQ(variable("_yara_matched_rule"), "");
    const QVariantMap stored = details();
    EXPECT_EQ(stored.value("verdict").toInt(), 0);
    EXPECT_EQ(stored.value("hits").toMap(), QVariantMap());
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
}

} // namespace yarascanblock_it
