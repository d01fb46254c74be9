// The blocks that stage, activate, roll back and fail packages, the package,
// online and agent checks, the dependency check and the asset copy, run
// through test definitions (":/enginetest/") against the real core update
// pool over PostgreSQL, real rows and folders, the real status manager and
// our engine-kernel module (scripted where it never gives the answer).

#include "enginekernelblocksfixture.h"

#include "../agentmanagertestsupport.h"
#include "../testagent.h"

#include "core/agents/agentpool.h"
#include "core/engines/enginedependencyblocks.h"
#include "core/engines/packagecheckblocks.h"
#include "core/engines/packagestateblocks.h"
#include "update/updatesettings.h"
#include "workflow/eventworkflowexecutor.h"

#include <QtCore/QDeadlineTimer>

#include <initializer_list>

namespace packageblocks_it {

using namespace enginekernelblockstest;

// The pool's log line a row expects: its id and a fragment; id 0 for none.
struct Line
{
    quint64 id = 0;
    // Every text contains the empty text, so a line such as {414, ""} asks for exactly one line of
    // id 414 and leaves its wording open.
    const char* fragment = "";
};

// Adds to the kernel fixture what the package tests share: running a chain of steps, checking the
// log since the last look, and reading back what the dependency check left in the database and in
// the status manager.
class PackageBlocksIT : public EngineKernelBlocksIT
{
protected:
    // Runs each step and checks its result.
    void expectRuns(const QList<std::tuple<const char*, const char*, bool>>& steps)
    {
        // The steps run in the given order on the same rows, so a later step meets the state that
        // an earlier one left. The log is not read in between, and a following expectLine() sees
        // the lines of the whole chain.
        for (const auto& [event, version, result] : steps) {
            run(QString::fromLatin1(event), {{"engine", X}, {"version", QString::fromLatin1(version)}});
            EXPECT_EQ(lastResult, result) << event << " " << version;
        }
    }

    // The line of the id among the lines since the last look must be there
    // once with the fragment, or, for id 0, none of the ids may be there.
    void expectLine(const Line& line, std::initializer_list<quint64> others)
    {
        // Taking the new lines uses them up, so they are fetched once and searched for every id. A
        // second expectLine() would see just what was logged after this one.
        const QList<QString> lines = newLines();
        for (const quint64 id : others) {
            // The expected id is skipped here, which lets a test pass the same full list of ids
            // for all its rows, whichever of them a row expects.
            if (id != line.id) {
                EXPECT_TRUE(testsupport::linesOf(lines, id).isEmpty()) << id;
            }
        }
        if (line.id == 0)
            return;
        const QList<QString> found = testsupport::linesOf(lines, line.id);
        // A fatal check, because first() must not be called on an empty list. It ends this helper
        // alone; the calling test goes on with its next line.
        ASSERT_EQ(found.size(), 1) << line.id;
        EXPECT_TRUE(found.first().contains(QString::fromLatin1(line.fragment))) << found.first().toStdString();
    }

    // The stored dependency info of the engine version; "(none)" without one.
    QString dependencyInfo(const QString& engineId, const QString& version)
    {
        // max() makes the query return one row even when nothing matches, and coalesce() turns its
        // NULL into "(none)". A missing row can thus be told apart from a stored "{}".
        const QString info = testsupport::runSql(
            dbpg, QStringLiteral("SELECT coalesce(max(info), '(none)') FROM engine.dependency_info "
                                 "WHERE engine_id = '%1' AND version = '%2'")
                      .arg(engineId, version));
        return info;
    }

    void setSkipDependency(bool skip)
    {
        pool->notify(tesk::update::UPDATE_CONFIG_PATH, {{tesk::update::SKIP_ENGINE_DEPENDENCY_KEY, skip}});
        // Sending the setting is not enough: the next run must already find it, so this waits
        // until the pool itself reports the new value and fails when that takes too long.
        ASSERT_TRUE(testsupport::spinUntil([&] { return pool->getSkipEngineDependency() == skip; }, 20000));
    }

    // The engine's dependency issue as "name|version|messages"; "" for none.
    QString dependencyIssue(const QString& engineId)
    {
        const QMap<QString, tesk::core::EngineIssues> issues = statusManager.getEngineDependencyIssues();
        // Issues are kept under the store id, in which the interface number is masked. "x_1_linux"
        // and "x_2_linux" therefore lead to the same entry, and the first field of the result
        // tells which of them, or which display name, was recorded.
        const auto issue = issues.constFind(tesk::core::CoreStatusManager::engineIdToStoreId(engineId));
        if (issue == issues.cend())
            return QString();
        // This form of arg() fills its three markers in one pass, so a percent sign with a digit
        // inside a message is not taken for another marker.
        return QStringLiteral("%1|%2|%3").arg(issue->engineId, issue->engineVersion,
                                             QString::fromUtf8(QJsonDocument::fromVariant(issue->messages)
                                                                   .toJson(QJsonDocument::Compact)));
    }

    void TearDown() override
    {
        // Empties the table before the base class tears down, while the database can still be
        // reached, so that findings of this test do not meet a later one that expects "(none)".
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
        EngineKernelBlocksIT::TearDown();
    }
};

TEST_F(PackageBlocksIT, ActivationTurnsOnlyAStagingPackageOfAnEnabledEngineIntoProduction)
{
    struct Case
    {
        const char* name;
        QList<Row> rows;
        const char* event;
        bool result;
        const char* engines;
        const char* databases;
        Line line;
    };
    // The expected texts list each package as name=state: 1 is downloaded, 2 staging, 3 production
    // and 9 disabled. "x1=9,x2=2" thus says that the disabled package and the staging one both
    // stayed as they were. In the rows the first number is the package type, 1 for an engine and 2
    // for a database, as in states(1) and states(2). A true result does not have to mean
    // production: the database of a disabled engine goes from 2 back to 1 and the block still
    // succeeds.
    const Case cases[] = {
        {"no staging engine package", {{1, "x_1_linux", "3", "x3", PackageState::downloaded, 100}},
         "TEST_ACTIVATE_ENGINE", false, "x3=1", "", {286, "id='x_1_linux'"}},
        {"a disabled engine stays staging",
         {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
          {1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
         "TEST_ACTIVATE_ENGINE", false, "x1=9,x2=2", "", {}},
        {"a staging engine package", {{1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
         "TEST_ACTIVATE_ENGINE", true, "x2=3", "", {}},
        {"the database of a disabled engine goes back",
         {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
          {2, "x_1_linux", "7", "d7", PackageState::staging, 100}},
         "TEST_ACTIVATE_DATABASE", true, "x1=9", "d7=1", {}},
        {"no staging database", {{2, "x_1_linux", "7", "d7", PackageState::downloaded, 100}},
         "TEST_ACTIVATE_DATABASE", false, "", "d7=1", {412, "id='x_1_linux'"}},
        {"a staging database", {{2, "x_1_linux", "7", "d7", PackageState::staging, 100}},
         "TEST_ACTIVATE_DATABASE", true, "", "d7=3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        stored(c.rows);
        // Drops what the preparation of the rows logged, so that expectLine() below judges the
        // lines of this run alone.
        newLines();
        const QVariantMap data{{"engine", X}};
        // Getting back exactly the data that went in shows that the block writes no variable; its
        // answer is the result by itself.
        EXPECT_EQ(run(QString::fromLatin1(c.event), data), data);
        EXPECT_EQ(lastResult, c.result);
        EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
        EXPECT_EQ(states(2), QString::fromLatin1(c.databases));
        expectLine(c.line, {286, 412, 471});
    }
}

TEST_F(PackageBlocksIT, ASecondActivationFindsNothingLeftInStaging)
{
    stored({{1, "x_1_linux", "3", "x3", PackageState::staging, 100}});
    expectRuns({{"TEST_ACTIVATE_ENGINE", "", true}, {"TEST_ACTIVATE_ENGINE", "", false}});
    EXPECT_EQ(states(1), QStringLiteral("x3=3"));
    // Counted over the whole capture, so the single line has to come from the second run: the
    // first found x3 in staging and moved it to 3, which left nothing to activate.
    EXPECT_EQ(capture.countId(286), 1);
}

TEST_F(PackageBlocksIT, StagingMovesOnlyTheDownloadedPackageOfTheVersionOnce)
{
    struct Case
    {
        const char* name;
        QList<Row> rows;
        QList<std::tuple<const char*, const char*, bool>> steps;
        const char* engines;
        const char* databases;
        Line line;
    };
    // "staging twice" expects one line of 288 for two steps, so the line belongs to the second
    // step, which no longer finds x3 in state 1. With version 4 downloaded, asking for 3 must
    // leave x4 at 1. The database steps pass no version, since that block takes whichever package
    // is downloaded.
    const Case cases[] = {
        {"staging twice",
         {{1, "x_1_linux", "3", "x3", PackageState::downloaded, 100}},
         {{"TEST_STAGE_ENGINE", "3", true}, {"TEST_STAGE_ENGINE", "3", false}}, "x3=2", "", {288, "id='x_1_linux'"}},
        {"another version downloaded",
         {{1, "x_1_linux", "4", "x4", PackageState::downloaded, 100}},
         {{"TEST_STAGE_ENGINE", "3", false}}, "x4=1", "", {288, "id='x_1_linux'"}},
        {"no downloaded database",
         {{2, "x_1_linux", "7", "d7", PackageState::staging, 100}},
         {{"TEST_STAGE_DATABASE", "", false}}, "", "d7=2", {414, "id='x_1_linux'"}},
        {"a downloaded database, twice",
         {{2, "x_1_linux", "7", "d7", PackageState::downloaded, 100}},
         {{"TEST_STAGE_DATABASE", "", true}, {"TEST_STAGE_DATABASE", "", false}}, "", "d7=2", {414, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        stored(c.rows);
        newLines();
        expectRuns(c.steps);
        EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
        EXPECT_EQ(states(2), QString::fromLatin1(c.databases));
        expectLine(c.line, {288, 414});
    }
}

TEST_F(PackageBlocksIT, RollbackAndFailureMarkingTouchOnlyStagingPackages)
{
    // Engine and database are both in staging here, which lets a row show that marking one of them
    // as failed leaves the other at 2.
    const QList<Row> staging{{1, "x_1_linux", "3", "x3", PackageState::staging, 100},
                             {2, "x_1_linux", "7", "d7", PackageState::staging, 100}};
    // An older disabled package x1 makes the engine count as disabled although x3 is in staging.
    // In this state x3 stays at 2, while the database goes back to 1, both on rollback and on
    // failure.
    const QList<Row> disabled{{1, "x_1_linux", "1", "x1", PackageState::disabled, 50},
                              {1, "x_1_linux", "3", "x3", PackageState::staging, 100},
                              {2, "x_1_linux", "7", "d7", PackageState::staging, 100}};
    struct Case
    {
        const char* name;
        QList<Row> rows;
        const char* event;
        const char* version;
        bool result;
        const char* engines;
        const char* databases;
        Line line;
        // The pool keeps the failed version across resetRow(), so this stays true for each row
        // after the permanent failure. The order of the rows matters: a row placed before that one
        // has to leave it false.
        bool recorded = false; // the permanently failed version, so far
    };
    // State 5 stands for a temporary failure and 6 for a permanent one. Version 9 matches no
    // staging package, so the block fails, logs 4697 and changes nothing, while package types
    // other than 1 and 2 end in 4699. A rollback that logs 471 still answers true.
    const Case cases[] = {
        {"a rollback with only a staging engine", {{1, "x_1_linux", "3", "x3", PackageState::staging, 100}},
         "TEST_ROLLBACK_PACKAGES", "", true, "x3=1", "", {471, "id='x_1_linux'"}},
        {"a rollback of a disabled engine", disabled, "TEST_ROLLBACK_PACKAGES", "", true, "x1=9,x3=2", "d7=1", {}},
        {"an engine failed temporarily", staging, "TEST_FAIL_ENGINE_TEMPORARILY", "3", true, "x3=5", "d7=2", {}},
        {"an engine failed permanently", staging, "TEST_FAIL_ENGINE_PERMANENTLY", "3", true, "x3=6", "d7=2", {}, true},
        {"an unknown version, permanently", staging, "TEST_FAIL_ENGINE_PERMANENTLY", "9", false, "x3=2", "d7=2",
         {4697, "engine_id='x_1_linux', permanently='true'"}, true},
        {"an unknown version, temporarily", staging, "TEST_FAIL_ENGINE_TEMPORARILY", "9", false, "x3=2", "d7=2",
         {4697, "engine_id='x_1_linux', permanently='false'"}, true},
        {"the database of a disabled engine", disabled, "TEST_FAIL_DATABASE_TEMPORARILY", "3", true, "x1=9,x3=2",
         "d7=1", {}, true},
        {"no staging database", {{2, "x_1_linux", "7", "d7", PackageState::downloaded, 100}},
         "TEST_FAIL_DATABASE_TEMPORARILY", "3", false, "", "d7=1", {4698, "permanently='false'"}, true},
        {"package type 0", staging, "TEST_FAIL_TYPE0", "3", false, "x3=2", "d7=2",
         {4699, "engine_id='x_1_linux', (int)package_type='0'"}, true},
        {"package type 3", staging, "TEST_FAIL_TYPE3", "3", false, "x3=2", "d7=2", {4699, "(int)package_type='3'"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        stored(c.rows);
        newLines();
        expectRuns({{c.event, c.version, c.result}});
        EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
        EXPECT_EQ(states(2), QString::fromLatin1(c.databases));
        expectLine(c.line, {471, 4697, 4698, 4699});
        // Only a permanent failure is kept for the quality statistics.
        EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, QStringLiteral("http://h/db"))
                      .second.contains(QStringLiteral("permanently_failed_engine=3")),
                  c.recorded);
    }
}

TEST_F(PackageBlocksIT, PackageChecksCompareTheProductionVersionExactly)
{
    const QList<Row> production{{1, "x_1_linux", "2.0", "x20", PackageState::production, 100},
                                {2, "x_1_linux", "7", "d7", PackageState::production, 100}};
    struct Case
    {
        const char* name;
        QList<Row> rows;
        const char* event;
        const char* version;
        bool onCore;
    };
    // The versions are compared as plain text: "2.0 " with a blank and "2.0.0" both miss "2.0". A
    // package in staging does not count, and neither does the engine's version when the database
    // is asked for.
    const Case cases[] = {
        {"the production version", production, "TEST_CHECK_ENGINE_ON_CORE", "2.0", true},
        {"a trailing blank", production, "TEST_CHECK_ENGINE_ON_CORE", "2.0 ", false},
        {"a longer version", production, "TEST_CHECK_ENGINE_ON_CORE", "2.0.0", false},
        {"only staging", {{1, "x_1_linux", "2.0", "x20", PackageState::staging, 100}}, "TEST_CHECK_ENGINE_ON_CORE",
         "2.0", false},
        {"the production database", production, "TEST_CHECK_DATABASE_ON_CORE", "7", true},
        {"the engine's version asked of the database", production, "TEST_CHECK_DATABASE_ON_CORE", "2.0", false},
        {"no database package", {}, "TEST_CHECK_DATABASE_ON_CORE", "7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        stored(c.rows);
        newLines();
        const QVariantMap data{{"engine", X}, {"version", c.version}, {"on_core", "earlier"}};
        const QVariantMap variables = run(QString::fromLatin1(c.event), data);
        // The block succeeds whether or not the version is there, and the answer is in the
        // variable. The seeded "earlier" proves that false is really written too.
        EXPECT_TRUE(lastResult);
        EXPECT_EQ(variables.value(QStringLiteral("on_core")), QVariant(c.onCore));
        // The kind of check decides which line is expected: an event with ENGINE in its name logs
        // 302, the database one logs 450, and the other id must be absent.
        const quint64 id = QByteArray(c.event).contains("ENGINE") ? 302 : 450;
        // The fragment points into a temporary byte array that lives until the end of this whole
        // call. Keeping the Line in a variable first would leave it with a dangling pointer.
        expectLine({id, QStringLiteral("engineId='x_1_linux', version='%1'").arg(c.version).toLatin1().constData()},
                   {302, 450});
    }
}

TEST_F(PackageBlocksIT, TheFirstCustomPackageCheckTakesTheMarkAndTheNextOnesFindIt)
{
    // Runs one check and returns what it wrote to "running". The starting "x" is neither true nor
    // false, so a block that wrote nothing would be noticed.
    const auto check = [&](const QString& engineId) {
        const QVariantMap variables
            = run(QStringLiteral("TEST_CHECK_RUNNING_CUSTOM_PACKAGE"), {{"engine", engineId}, {"running", "x"}});
        EXPECT_TRUE(lastResult);
        return variables.value(QStringLiteral("running"));
    };
    EXPECT_EQ(check(QStringLiteral("c_1_linux")), QVariant(false));
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QStringLiteral("c_1_linux"));
    EXPECT_EQ(check(QStringLiteral("d_1_linux")), QVariant(true));
    // The engine that holds the mark gets true as well: the check asks whether a mark is set at
    // all, not whose it is, so asking twice is not harmless for a caller that expects false.
    EXPECT_EQ(check(QStringLiteral("c_1_linux")), QVariant(true));
    EXPECT_EQ(CoreUpdatePoolTestAccess::runningCustomPackage(*pool), QStringLiteral("c_1_linux"));
    const QList<QString> lines = capture.linesWithId(4628);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Check running custom package , engine_id='c_1_linux', result='false'")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("engine_id='d_1_linux', result='true'")));
}

TEST_F(PackageBlocksIT, OfTwoCustomPackageChecksAtTheSameMomentExactlyOneFindsTheMarkFree)
{
    // Rounds raise the chance that both runs meet inside the pool.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The mark outlives a run, so it has to be cleared before each round; otherwise both
        // checks would find it taken from the second round on.
        pool->setRunningCustomPackage(QString());
        newLines();
        std::vector<std::unique_ptr<tesk::workflow::EventWorkflowExecutor>> executors;
        for (const char* engine : {"a_1_linux", "b_1_linux"})
            executors.push_back(std::make_unique<tesk::workflow::EventWorkflowExecutor>(
                tesk::TESKEvent(QStringLiteral("TEST_CHECK_RUNNING_CUSTOM_PACKAGE"), {{"engine", engine}}),
                factory.get(), QVariantMap()));
        // Both executors are built before the first is started, which keeps their starts close
        // together. Building and starting them in one loop would give the first a lead.
        for (auto& executor : executors)
            executor->start();
        // Both runs have to end before the log is read, and before the executors are destroyed at
        // the end of the round.
        for (auto& executor : executors)
            ASSERT_TRUE(executor->wait(QDeadlineTimer(60000)));
        const QList<QString> lines = testsupport::linesOf(newLines(), 4628);
        ASSERT_EQ(lines.size(), 2);
        const QList<QString> free = QList<QString>(lines).filter(QStringLiteral("result='false'"));
        ASSERT_EQ(free.size(), 1);
        // Ties the log to the state: the engine that was told false must be the one whose id the
        // pool now holds, whichever of the two came first.
        EXPECT_TRUE(free.first().contains(
            QStringLiteral("engine_id='%1'").arg(CoreUpdatePoolTestAccess::runningCustomPackage(*pool))));
    }
}

TEST_F(PackageBlocksIT, AnEngineIsOnlineOnlyWithAKernelStatusOfAnyInterfaceNumber)
{
    // A package in production is stored first to show that the database does not decide here;
    // without a status from the kernel the engine still counts as offline.
    stored({{1, "x_1_linux", "3", "x3", PackageState::production, 100}});
    run(QStringLiteral("TEST_CHECK_ENGINE_ONLINE"), {{"engine", X}});
    EXPECT_FALSE(lastResult);
    expectLine({4626, "engine_id='x_1_linux'"}, {4626, 4627});

    statusManager.setEngineStatus(X, {{X, QVariantMap{{"engine_version", "3"}}}});
    // The status was told for "x_1_linux" but the question is about "x_2_linux". The answer is
    // true because the interface number plays no part in the lookup.
    run(QStringLiteral("TEST_CHECK_ENGINE_ONLINE"), {{"engine", "x_2_linux"}});
    EXPECT_TRUE(lastResult);
    expectLine({4627, "engine_id='x_2_linux'"}, {4626, 4627});
    statusManager.removeEngineStatus(X);
}

TEST_F(PackageBlocksIT, TheDependencyCheckRecordsWhatTheKernelSaid)
{
    const QString messages = QStringLiteral(R"({"messages":[{"level":"warning","message":"old runtime"}],"x":1})");
    const QString otherMessages = QStringLiteral(R"({"messages":["needs a reboot"]})");
    // Put in place before each row, so that three outcomes can be told apart: the issue is
    // replaced by new messages, cleared to an empty text, or still this one.
    const QString earlierIssue = QStringLiteral(R"(Earlier|2|["before"])");
    struct Case
    {
        const char* name;
        QVariantMap answer;
        bool packageThere;
        bool result;
        QString info;
        QString issue;
    };
    // The pool caches its package list and the rows below change behind its
    // back: the case without a package comes first, while nothing is cached.
    const Case cases[] = {
        {"no package of the engine", success({{"error", messages}}), false, true, messages,
         QStringLiteral(R"(x_1_linux|3|[{"level":"warning","message":"old runtime"}])")},
        {"warnings of a successful check", success({{"error", messages}}), true, true, messages,
         QStringLiteral(R"(Engine X|3|[{"level":"warning","message":"old runtime"}])")},
        {"a successful check without messages", success({{"error", R"({"x":1})"}}), true, true,
         QStringLiteral(R"({"x":1})"), QString()},
        {"a failed check with messages", failure(-1, otherMessages), true, false, otherMessages,
         QStringLiteral(R"(Engine X|3|["needs a reboot"])")},
        {"an empty failed message", failure(-1, QString()), true, false, QStringLiteral("(none)"), earlierIssue},
        {"a failed check without messages", failure(-1, QStringLiteral("{}")), true, false, QStringLiteral("{}"),
         earlierIssue},
        {"a message that is no JSON", success({{"error", "not json"}}), true, true, QStringLiteral("not json"),
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // A finding left by the previous row would be read as the result of this one, most of all
        // in the row that expects "(none)".
        testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
        if (c.packageThere) {
            Row row{1, "x_1_linux", "3", "x3", PackageState::staging, 100};
            row.name = "Engine X";
            stored({row});
        }
        statusManager.addEngineDependencyIssue(
            X, tesk::core::EngineIssues(QStringLiteral("Earlier"), QStringLiteral("2"), {QStringLiteral("before")}));
        // The answer is tied to this engine id, so a check of another engine would not use it up.
        scripted->scriptCommand(mid::CheckEngineDependency, c.answer, {{"engine_id", X}});
        newLines();

        const QVariantMap data{{"engine", X}, {"version", "3"}};
        EXPECT_EQ(run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), data), data);
        EXPECT_EQ(lastResult, c.result);
        EXPECT_EQ(dependencyInfo(X, QStringLiteral("3")), c.info);
        EXPECT_EQ(dependencyIssue(X), c.issue);
        const QList<QString> lines = newLines();
        EXPECT_EQ(testsupport::linesOf(lines, c.result ? 4865 : 4864).size(), 1);
        // 4866 goes with a stored finding, so it has to be missing in the row whose message is
        // empty, where nothing reaches the table.
        EXPECT_EQ(testsupport::linesOf(lines, 4866).size(), c.info == QStringLiteral("(none)") ? 0 : 1);
        EXPECT_EQ(testsupport::linesOf(lines, 4863, QStringLiteral("timeout='60000'")).size(), 1);
    }
}

TEST_F(PackageBlocksIT, TheDependencyCheckOfOurEnginesSendsWholeMinutesAndClearsTheIssue)
{
    struct Case
    {
        const char* event;
        int timeout;
    };
    // The command carries whole minutes in milliseconds: 60000 arrives unchanged, while the
    // timeout of the short definition arrives as 0 and is not raised to a full minute.
    for (const Case& c : {Case{"TEST_CHECK_ENGINE_DEPENDENCY", 60000}, Case{"TEST_CHECK_ENGINE_DEPENDENCY_SHORT", 0}}) {
        SCOPED_TRACE(c.event);
        statusManager.addEngineDependencyIssue(SIGNATURE_ENGINE,
                                               tesk::core::EngineIssues(QStringLiteral("Sig"), QStringLiteral("1"),
                                                                        {QStringLiteral("before")}));
        run(QString::fromLatin1(c.event), {{"engine", SIGNATURE_ENGINE}, {"version", "2"}});
        EXPECT_TRUE(lastResult);
        // Expects a list of exactly one command in both rounds, so a second command sent by one
        // check would fail here as well as a wrong timeout.
        EXPECT_EQ(commands(mid::CheckEngineDependency),
                  (QList<QVariantMap>{{{"engine_id", SIGNATURE_ENGINE}, {"target_version", "2"}, {"timeout", c.timeout}}}));
        EXPECT_EQ(dependencyIssue(SIGNATURE_ENGINE), QString());
        // Our engines say nothing, so nothing is stored.
        EXPECT_EQ(dependencyInfo(SIGNATURE_ENGINE, QStringLiteral("2")), QStringLiteral("(none)"));
    }
}

TEST_F(PackageBlocksIT, ASkippedDependencyCheckAsksNoKernelAndStoresAnEmptyFinding)
{
    statusManager.addEngineDependencyIssue(
        X, tesk::core::EngineIssues(QStringLiteral("Earlier"), QStringLiteral("2"), {QStringLiteral("before")}));
    setSkipDependency(true);
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    // Set back directly after the run, so the checks below, and whatever follows them, work with
    // the usual setting.
    setSkipDependency(false);
    EXPECT_TRUE(lastResult);
    EXPECT_TRUE(commands(mid::CheckEngineDependency).isEmpty());
    EXPECT_EQ(dependencyIssue(X), QString());
    // "{}" is a stored row and differs from "(none)": skipping still records a finding, and it
    // also clears the earlier issue like a success without messages.
    EXPECT_EQ(dependencyInfo(X, QStringLiteral("3")), QStringLiteral("{}"));
    EXPECT_EQ(capture.countId(4862), 1);
    EXPECT_EQ(capture.countId(4863), 0);
}

TEST_F(PackageBlocksIT, TheSecondVersionsDependencyCheckDecidesTheEnginesIssue)
{
    // Both interface numbers of the engine take these answers in turn.
    scripted->scriptCommands(mid::CheckEngineDependency,
                             {failure(-1, R"({"messages":["too old"]})"), success({{"error", R"({"messages":["newer"]})"}}),
                              success({{"error", R"({"x":1})"}})});
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(dependencyIssue(X), QStringLiteral(R"(x_1_linux|3|["too old"])"));
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", "x_2_linux"}, {"version", "4"}});
    EXPECT_TRUE(lastResult);
    EXPECT_EQ(dependencyIssue(X), QStringLiteral(R"(x_2_linux|4|["newer"])"));
    // The second version has replaced the entry of the first instead of adding one, because both
    // ids share a store id. The issue shown is therefore that of the last check.
    EXPECT_EQ(statusManager.getEngineDependencyIssues().size(), 1);
    // A success without messages leaves no issue of either version.
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    EXPECT_TRUE(lastResult);
    EXPECT_TRUE(statusManager.getEngineDependencyIssues().isEmpty());
}

TEST_F(PackageBlocksIT, AFailedStoreOfTheDependencyInfoLeavesTheVerdict)
{
    // Renaming the table makes the store fail without touching the rest of the schema. The object
    // goes at the end of the test body, before TearDown, which needs the table back under its own
    // name for its DELETE.
    const testsupport::ScopedSql broken(dbpg, QStringLiteral("ALTER TABLE engine.dependency_info RENAME TO di_gone"),
                                        QStringLiteral("ALTER TABLE engine.di_gone RENAME TO dependency_info"));
    scripted->scriptCommands(mid::CheckEngineDependency,
                             {success({{"error", R"({"messages":["m"]})"}}), failure(-1, R"({"messages":["n"]})")},
                             {{"engine_id", X}});
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    EXPECT_TRUE(lastResult);
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    EXPECT_FALSE(lastResult);
    setSkipDependency(true);
    run(QStringLiteral("TEST_CHECK_ENGINE_DEPENDENCY"), {{"engine", X}, {"version", "3"}});
    setSkipDependency(false);
    EXPECT_TRUE(lastResult);
    // One line for each of the three runs: the success, the failure and the skipped check all try
    // to store something, and in none of them does the failed store change the result.
    EXPECT_EQ(capture.countId(5118), 3);
}

TEST_F(PackageBlocksIT, EngineAssetsGoForTheVersionsTextAndOnlyAFailureIsLogged)
{
    // The version is given as a number. The command carries the text "5", while the variable of
    // the run keeps its number, which the comparison below confirms.
    const QVariantMap numeric{{"engine", SIGNATURE_ENGINE}, {"version", 5}};
    EXPECT_EQ(run(QStringLiteral("TEST_HANDLE_ENGINE_ASSETS"), numeric), numeric);
    EXPECT_TRUE(lastResult);
    EXPECT_EQ(commands(mid::HandleEngineAssets),
              (QList<QVariantMap>{{{"engine_id", SIGNATURE_ENGINE}, {"target_version", "5"}}}));
    EXPECT_EQ(capture.countId(5078), 0);

    // Our kernel does not know this engine.
    run(QStringLiteral("TEST_HANDLE_ENGINE_ASSETS"), {{"engine", X}, {"version", "2"}});
    EXPECT_FALSE(lastResult);
    const QList<QString> lines = capture.linesWithId(5078);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING")));
    // The fragment stops at id=' because the value after it is not known to the test. The two
    // checks that follow cover the rest of the line and make sure that the id is not empty.
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("Failed to copy engine assets, engine_id='x_1_linux', target_version='2', id='")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("', block='HandleEngineAssetsBlock'")));
    EXPECT_FALSE(lines.first().contains(QStringLiteral("id='', ")));
}

TEST_F(PackageBlocksIT, BlocksWithoutTheirServicesFailBeforeAnythingChanges)
{
    tesk::ServiceRegistry empty;
    tesk::workflow::WorkflowFactory partial(QStringLiteral(":/enginetest"), &registry, QStringList());
    // Same definitions and block registry as the regular factory, but with an empty service
    // registry, so the blocks are made as usual and fail when they look up what they need.
    partial.setServices(&empty);
    stored({{1, "x_1_linux", "3", "x3", PackageState::downloaded, 100}});
    const char* events[] = {"TEST_STAGE_ENGINE",         "TEST_ACTIVATE_ENGINE",       "TEST_ROLLBACK_PACKAGES",
                            "TEST_FAIL_TYPE0",           "TEST_CHECK_ENGINE_ON_CORE",  "TEST_CHECK_RUNNING_CUSTOM_PACKAGE",
                            "TEST_CHECK_ENGINE_ONLINE",  "TEST_CHECK_DATABASE_ON_AGENT", "TEST_CHECK_ENGINE_DEPENDENCY",
                            "TEST_HANDLE_ENGINE_ASSETS"};
    for (const char* event : events) {
        SCOPED_TRACE(event);
        // One set of data serves all the events, with the keys that any of them reads, so a
        // failure cannot come from a missing option.
        const QVariantMap data{{"engine", X}, {"version", "3"}, {"agent", "a"}};
        EXPECT_EQ(run(QString::fromLatin1(event), data, &partial), data);
        EXPECT_FALSE(lastResult);
    }
    // One line of 4756 for each event, ten in all. The count comes from the array, so an event
    // added above is covered without a change here.
    EXPECT_EQ(capture.countId(4756), int(std::size(events)));
    // The type check comes after the pool: with no pool there is no 4699.
    EXPECT_EQ(capture.countId(4699), 0);
    // The stored package is still downloaded, so neither the staging event nor those after it
    // reached the database.
    EXPECT_EQ(states(1), QStringLiteral("x3=1"));
    EXPECT_TRUE(commands(mid::CheckEngineDependency).isEmpty());
}

TEST_F(PackageBlocksIT, TheRegistryMakesEveryBlock)
{
    tesk::workflow::WorkflowContext context;
    // Returns an owning pointer, so each block is deleted at the end of its check. A name the
    // registry does not know would give a null pointer, and dynamic_cast of null is null, so the
    // check fails instead of crashing.
    const auto made = [&](const char* name) {
        return std::unique_ptr<tesk::workflow::BaseWorkflowBlock>(
            registry.createWorkflowBlock(QString::fromLatin1(name), context));
    };
    EXPECT_TRUE(dynamic_cast<tesk::core::ActivateEngineBlock*>(made("ActivateEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::ActivateDatabaseBlock*>(made("ActivateDatabase").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::StageEngineBlock*>(made("StageEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::StageDatabaseBlock*>(made("StageDatabase").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::RollbackPackagesBlock*>(made("RollbackPackages").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::SetPackagesFailedBlock*>(made("SetPackagesFailed").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckEngineOnCoreBlock*>(made("CheckEngineOnCore").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckDatabaseOnCoreBlock*>(made("CheckDatabaseOnCore").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckRunningCustomPackageBlock*>(made("CheckRunningCustomPackage").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckEngineOnlineBlock*>(made("CheckEngineOnline").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckDatabaseOnAgentBlock*>(made("CheckDatabaseOnAgent").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::CheckEngineDependencyBlock*>(made("CheckEngineDependency").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::HandleEngineAssetsBlock*>(made("HandleEngineAssets").get()));
}

// With agents connected over the core's local socket.
class DatabaseOnAgentIT : public PackageBlocksIT
{
protected:
    void SetUp() override
    {
        PackageBlocksIT::SetUp();
        // A fatal failure in the base SetUp returns from there only, so it has to be asked for
        // here before agents are started on a half-built fixture.
        if (HasFatalFailure())
            return;
        // The same pool goes into both registries: the blocks read from it through the first, and
        // the agent manager fills it through the second. With two pools the blocks would not see
        // the agent.
        services.add<tesk::core::AgentPool>(&agents);
        agentServices.add<tesk::core::AgentPool>(&agents);
        communication = std::make_unique<agenttest::RunningAgentManager>(&agents, &agentServices);
        ASSERT_TRUE(communication->running());
        agent = agenttest::TestAgent::local(communication->socketPath());
        agent->send({agenttest::helloWithStatus()});
        // The agent's hello is handled elsewhere, so this polls until the pool lists an agent and
        // takes the id from there. One agent is connected, so the first key is the right one.
        ASSERT_TRUE(channeltest::waitUntil([&] {
            const QList<QString> ids = agents.getStatus().keys();
            agentId = ids.isEmpty() ? QString() : ids.first();
            return !agentId.isEmpty();
        }));
    }

    void TearDown() override
    {
        // The agent disconnects first, then the manager stops, and the base class comes last. The
        // pool both of them work with is a member and outlasts this function.
        agent.reset();
        communication.reset();
        PackageBlocksIT::TearDown();
    }

    // Sends a status with the system text and engines (id, database
    // version) and waits until the pool holds it.
    bool report(const std::string& os, std::initializer_list<std::pair<const char*, const char*>> engines)
    {
        agenttest::AgentMsg message = agenttest::statusMessage();
        message.mutable_status()->set_os(os);
        for (const auto& [id, database] : engines) {
            tesk::protocol::AgentMsg_Engine* engine = message.mutable_status()->add_engine();
            engine->set_id(id);
            engine->set_engine_version("1.0");
            engine->set_engine_name("Engine");
            engine->set_def_time(0);
            engine->set_database_version(database);
            engine->set_type(1);
        }
        agent->send({message});
        return channeltest::waitUntil([&] {
            bool found = false;
            // Generated protobuf messages have no equality operator, so their serialized bytes are
            // compared. An earlier status is not mistaken for the new one. The call stands on the
            // left because it sets found, which the right side reads afterwards.
            return agents.getStatusFor(agentId, &found).SerializeAsString() == message.status().SerializeAsString()
                   && found;
        });
    }

    // The manager below holds pointers to the pool and to its registry, so both have to be
    // declared before it in order to be destroyed after it.
    tesk::core::AgentPool agents;
    tesk::ServiceRegistry agentServices;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::unique_ptr<agenttest::TestAgent> agent;
    QString agentId;
};

TEST_F(DatabaseOnAgentIT, TheAgentHasTheDatabaseWhenItReportsItOrCannotTakeIt)
{
    using Engines = std::initializer_list<std::pair<const char*, const char*>>;
    struct Case
    {
        const char* name;
        std::string os;
        Engines engines;
        const char* database; // engine id of the production database; "" for none
        bool onAgent;
        bool mismatch;        // DEBUG 440
    };
    const Case cases[] = {
        {"a Linux agent and a Windows database", "Linux", {}, "x_1_windows", true, true},
        {"a lower-case system text counts as Linux", "windows 10", {{"x_1_windows", "7"}}, "x_1_windows", true, true},
        {"a lower-case agent and a Linux database it lacks", "windows 10", {{"x_1_linux", "6"}}, "x_1_linux", false,
         false},
        {"an older database on a Windows agent", "Windows Server 2022", {{"x_1_windows", "6"}}, "x_1_windows", false,
         false},
        {"the second entry of the id decides", "Windows Server 2022", {{"x_1_windows", "6"}, {"x_1_windows", "7"}},
         "x_1_windows", true, false},
        {"an id that differs in case", "Linux", {{"X_1_linux", "7"}}, "x_1_linux", false, false},
        {"no production database", "Linux", {{"x_1_linux", "7"}}, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        if (*c.database) {
            // The newer version 8 is just in staging, so the agent is measured against 7. If
            // staging counted, the rows that report 7 would come out false.
            const QList<Row> rows{{2, c.database, "7", "d7", PackageState::production, 100},
                                  {2, c.database, "8", "d8", PackageState::staging, 200}};
            stored(rows);
        }
        // The status has to be in the pool before the block runs, and what its arrival logs is
        // dropped by the next line.
        ASSERT_TRUE(report(c.os, c.engines));
        newLines();
        // The row without a production database still needs an engine to ask about, so it uses X,
        // for which nothing is stored.
        const QString engineId = *c.database ? QString::fromLatin1(c.database) : X;
        const QVariantMap variables = run(QStringLiteral("TEST_CHECK_DATABASE_ON_AGENT"),
                                          {{"agent", agentId}, {"engine", engineId}, {"on_agent", "earlier"}});
        EXPECT_TRUE(lastResult);
        EXPECT_EQ(variables.value(QStringLiteral("on_agent")), QVariant(c.onAgent));
        const QList<QString> lines = newLines();
        const QList<QString> mismatch = testsupport::linesOf(lines, 440);
        ASSERT_EQ(mismatch.size(), c.mismatch ? 1 : 0);
        if (c.mismatch) {
            // The middle value is the engine id of the package that was found, not the one asked
            // for; with no production database it is therefore an empty text between the quotes.
            EXPECT_TRUE(mismatch.first().contains(QStringLiteral("node='%1', databasePackage.engineId='%2', agentOS='%3'")
                                                      .arg(agentId, QString::fromLatin1(c.database),
                                                           QString::fromStdString(c.os))))
                << mismatch.first().toStdString();
        }
        const QList<QString> statuses = testsupport::linesOf(lines, 438);
        ASSERT_EQ(statuses.size(), 1);
        EXPECT_TRUE(statuses.first().contains(agentId));
    }
}

TEST_F(DatabaseOnAgentIT, AnAgentWithoutStatusFailsTheBlockAndLeavesTheKey)
{
    stored({{2, "x_1_linux", "7", "d7", PackageState::production, 100}});
    const QVariantMap variables
        = run(QStringLiteral("TEST_CHECK_DATABASE_ON_AGENT"), {{"agent", "nobody"}, {"engine", X}, {"on_agent", "earlier"}});
    EXPECT_FALSE(lastResult);
    // In contrast to an agent that lacks the database, which gives a written false, an unknown
    // agent gives no answer at all: the block fails and the key keeps its old value.
    EXPECT_EQ(variables.value(QStringLiteral("on_agent")), QVariant(QStringLiteral("earlier")));
    const QList<QString> lines = capture.linesWithId(439);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("block='CheckDatabaseOnAgentBlock'")));
    // The lookup itself is logged with the name searched for even though it finds nothing, so 438
    // appears together with the warning 439.
    EXPECT_TRUE(testsupport::linesOf(capture.sync(), 438).first().contains(QStringLiteral("search='nobody'")));
}

} // namespace packageblocks_it
