// The test build of our engine-kernel module: scripted answers beside the
// real module's resources and engines, and the record of what it received.

#include "scriptedekm.h"

#include "core/engines/engineresultcontainer.h"

#include "support/pgcluster.h"

#include <gtest/gtest.h>

namespace scriptedekm_it {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::core::EngineResultContainer;

// Tests use this id in two ways: as a match key in a script, and as the engine to ask for where a
// script names no engine at all.
const QString SCRIPTED_ENGINE = QStringLiteral("filetype_9_scripted");

// What one booked request got: results, then errors, in arrival order.
struct Outcome
{
    // When this is false, detect has not waited, so both lists are empty and refusal holds the
    // kernel's error text.
    bool booked = false;
    QString refusal;
    QList<QVariantMap> results;
    QStringList errors;
};

// Each test gets its own modules and kernel, while the database set-up map is shared by the suite.
// The kernel is declared after scripted, so it is destroyed first, while the extension manager it
// was given still exists.
class ScriptedEkmIT : public testing::Test
{
protected:
    static void SetUpTestSuite() { dbpg = testsupport::dbpgSetup("scriptedekm_it", "scriptedekm-core"); }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use scripted
        // without checking it for null.
        ASSERT_FALSE(dbpg.isEmpty()) << "no test cluster: run the tests through scripts/test";
        scripted = std::make_unique<ScriptedEkm>(dbpg);
        kernel.init(scripted->manager.get());
    }

    // Books a file-type request and waits up to the time for its answer.
    Outcome detect(const QString& fileId, const QString& engineId, int waitMs = 30000)
    {
        Outcome outcome;
        auto container = EngineResultContainer::createContainer(
            [&](const QVariantMap& result) { outcome.results.append(result); },
            [&](const QString&, const QString& error) { outcome.errors.append(error); }, 1);
        outcome.booked = kernel.detectFileType(container, fileId, engineId, 60000, QString(), "{}", outcome.refusal);
        // A refused booking gets no callback, so waiting for one would only use up the full time.
        if (outcome.booked)
            container->wait(waitMs);
        return outcome;
    }

    static inline QVariantMap dbpg;
    std::unique_ptr<ScriptedEkm> scripted;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
};

TEST_F(ScriptedEkmIT, TheRealEngineAnswersBesideAScriptedEngineAndTheRecordKeepsBoth)
{
    // The booking for filetype_1_linux reaches the real module, which needs a file that exists.
    // Scripted bookings are answered without one, so other tests pass bare ids such as "f".
    const QString fileId = ScriptedEkm::storeFile(kernel, "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
    ASSERT_FALSE(fileId.isEmpty());
    const QVariantMap scriptedResult{{"description", "{\"typeID\":\"xyz\"}"}, {"duration", 5}};
    // The script matches on engine_id, so the store finds nothing for filetype_1_linux and the
    // module passes that booking on to the real engine.
    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}, {"result", scriptedResult}})},
                            {{"engine_id", SCRIPTED_ENGINE}});

    const Outcome real = detect(fileId, "filetype_1_linux");
    ASSERT_EQ(real.results.size(), 1);
    EXPECT_TRUE(real.results.first().value("description").toString().contains("\"typeID\":\"pdf\""));
    const Outcome fake = detect(fileId, SCRIPTED_ENGINE);
    ASSERT_EQ(fake.results.size(), 1);
    EXPECT_EQ(fake.results.first(), scriptedResult);

    QStringList engines;
    for (const QVariant& message : scripted->messages()) {
        const QVariantMap input = message.toMap().value("input").toMap();
        // Filtering on 2011 keeps other recorded messages, such as any that storeFile caused, out
        // of the comparison.
        if (message.toMap().value("event").toInt() == 2011) {
            EXPECT_EQ(input.value("file_id"), fileId);
            engines << input.value("engine_id").toString();
        }
    }
    EXPECT_EQ(engines, (QStringList{"filetype_1_linux", SCRIPTED_ENGINE}));
    // Reading the record also empties it, and the loop above has read it. This check must come
    // before moduleEngines, which sends the module a new command.
    EXPECT_TRUE(scripted->messages().isEmpty());
    EXPECT_TRUE(scripted->moduleEngines(kernel).contains("filetype_1_linux"));
}

TEST_F(ScriptedEkmIT, AScriptForAFileWinsOverTheScriptForEveryFile)
{
    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap{{"n", 1}}}})});
    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap{{"n", 2}}}})},
                            {{"file_id", "b"}});
    // "a" matches just the general script and gets 1. "b" matches both and must get 2.
    for (const auto& [file, n] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
        const Outcome outcome = detect(file, SCRIPTED_ENGINE);
        ASSERT_EQ(outcome.results.size(), 1) << file;
        EXPECT_EQ(outcome.results.first().value("n"), n) << file;
    }
}

TEST_F(ScriptedEkmIT, RefusalsErrorAnswersAndDelaysReachTheClientAsScripted)
{
    // The negative rc is the answer to the booking itself, so detectFileType returns false and the
    // text arrives in refusal, not through the error callback.
    scripted->scriptBooking(2011, {{"rc", -2}, {"error", "no such engine"}}, {}, {{"engine_id", "refusing"}});
    const Outcome refused = detect("f", "refusing");
    EXPECT_FALSE(refused.booked);
    EXPECT_TRUE(refused.refusal.contains("no such engine")) << refused.refusal.toStdString();

    // Here the booking is accepted with rc 0 and the later answer carries the failure, so the text
    // arrives through the error callback.
    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", -1}, {"error", "engine crashed"}})},
                            {{"engine_id", "failing"}});
    const Outcome failed = detect("f", "failing");
    EXPECT_TRUE(failed.results.isEmpty());
    EXPECT_EQ(failed.errors, QStringList{"engine crashed"});

    scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::answerOf({{"rc", 0}, {"result", QVariantMap()}}, 200)},
                            {{"engine_id", "slow"}});
    const Outcome slow = detect("f", "slow");
    EXPECT_EQ(slow.results.size(), 1);
    // The two are the answers of the failing and the slow booking. The refused booking had none to
    // deliver.
    EXPECT_EQ(scripted->settle(), 2);
}

// The client frees what it holds for a booking only in its one callback, so
// a held answer must still come, as a failure, when the fixture resets and
// when the module is torn down.
TEST_F(ScriptedEkmIT, AHeldBookingIsAnsweredWithAFailureByTheResetAndByTeardown)
{
    // Teardown has to be the last round: deinit takes the modules down, and nothing in the loop
    // starts them again for another booking.
    for (const bool teardown : {false, true}) {
        SCOPED_TRACE(teardown ? "teardown" : "reset");
        // The script is set anew in each round because the reset forgets it.
        scripted->scriptBooking(2011, {{"rc", 0}}, {EkmScripts::hold()});
        QStringList errors;
        int results = 0;
        auto container = EngineResultContainer::createContainer(
            [&](const QVariantMap&) { ++results; },
            [&](const QString&, const QString& error) { errors.append(error); }, 1);
        QString refusal;
        ASSERT_TRUE(kernel.detectFileType(container, "f", SCRIPTED_ENGINE, 60000, QString(), "{}", refusal));
        // This shows that the answer really is held. Without it, an answer sent at once would also
        // pass the checks below.
        EXPECT_FALSE(container->wait(200));
        if (teardown)
            scripted->manager->deinit();
        else
            scripted->reset();
        EXPECT_TRUE(container->wait(30000));
        EXPECT_EQ(results, 0);
        // The exact count also catches a failure that is delivered twice.
        EXPECT_EQ(errors.size(), 1);
    }
}

} // namespace scriptedekm_it
