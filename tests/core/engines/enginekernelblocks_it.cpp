// The engine-management blocks that install, load and test engines, run
// through test definitions (":/enginetest/") on the test build of our
// engine-kernel module (scripted answers where our module never gives them),
// the real core update pool over PostgreSQL, the real status manager and
// packages the test builds and signs.

#include "enginekernelblocksfixture.h"

#include "core/coreworkflowblockregistry.h"
#include "core/engines/installcustomengineblock.h"
#include "core/engines/installdatabaseblock.h"
#include "core/engines/installengineblock.h"
#include "core/engines/loadengineblock.h"
#include "core/engines/reloadengineblock.h"
#include "core/engines/testdatabaseblock.h"
#include "core/engines/testengineblock.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowfactory.h"

#include "support/eventloopwait.h"
#include "support/samplefiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <limits>

namespace enginekernelblocks_it {

using namespace enginekernelblockstest;

// The version is the one of the package row x3 that the tests below store, so a drop takes x3. The
// two paths are passed on to the kernel as plain text; the folders the pool keeps or removes are
// looked up separately through av().
const QVariantMap INSTALL_DATA{{"engine", X},
                               {"version", "3"},
                               {"archive", "/packages/x3/package.zip"},
                               {"descriptor", "/packages/x3/packagedescriptor.yml"}};

// The pool drops a package when the kernel's code says the package itself is unusable, -404 or
// -405. With any other failure in the table the package stays staged, since the same archive may
// still install later. The block itself fails in all six cases.
TEST_F(EngineKernelBlocksIT, InstallEngineDropsThePackageOnlyForTheTwoPackageCodes)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        bool dropped;
    };
    // The neighbours -403 and -406 pin both ends of the pair, so a check widened to a range by one
    // code would show here. The unreached kernel is the case in which no answer code comes back at
    // all.
    const Case cases[] = {
        {"an engine the kernel cannot run", failure(-404), true},
        {"an archive the kernel cannot read", failure(-405), true},
        {"a code beside them", failure(-403), false},
        {"the code after them", failure(-406), false},
        {"a plain failure", failure(-1), false},
        {"a kernel not reached", UNREACHED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // The first field tells engine rows (1) from database rows (2), the number states() takes.
        // In the text of states() downloaded reads 1, staging 2 and production 3. Version 4 is the
        // control: a drop by engine alone instead of by engine and version would take x4 too.
        stored({{1, "x_1_linux", "3", "x3", PackageState::staging, 100},
                {1, "x_1_linux", "4", "x4", PackageState::downloaded, 200}});
        // The issue is set before the run so that the check afterwards could notice a failed
        // install clearing it. It is kept under the id with the number replaced, x_#_linux.
        statusManager.addEngineIssue(X);
        // Takes the log lines written so far and throws them away, so that the counts below cover
        // this case's run alone.
        newLines();

        // The workflow data comes back as it went in: a failed install adds no variable, and the
        // failure shows in lastResult alone.
        EXPECT_EQ(runAnswered(mid::InstallEngine, c.answer, QStringLiteral("TEST_INSTALL_ENGINE"), INSTALL_DATA),
                  INSTALL_DATA);
        EXPECT_FALSE(lastResult);
        // The row and the folder must go together. After -404 the list is "x4=1" and the folder x3
        // is gone; after -403 it is "x3=2,x4=1" and both folders are there.
        EXPECT_EQ(states(1), c.dropped ? QStringLiteral("x4=1") : QStringLiteral("x3=2,x4=1"));
        EXPECT_EQ(QFileInfo::exists(av(QStringLiteral("x3"))), !c.dropped);
        EXPECT_TRUE(QFileInfo::exists(av(QStringLiteral("x4"))));
        // A failure raises no issue and clears none.
        EXPECT_EQ(statusManager.getEngineIssues(), QSet<QString>{QStringLiteral("x_#_linux")});

        const QList<QString> lines = newLines();
        // The log gives the order of the steps: the failed install (4807), then the pool's drop
        // (3838) if there is one, then the block's closing warning (321). The drop is therefore
        // finished, or at least logged, before the block reports its failure.
        EXPECT_EQ(testsupport::linesOf(lines, 3838).size(), c.dropped ? 1 : 0);
        EXPECT_TRUE(testsupport::linesOf(lines, 3839).isEmpty());
        ASSERT_EQ(testsupport::linesOf(lines, 4807).size(), 1);
        ASSERT_EQ(testsupport::linesOf(lines, 321).size(), 1);
        if (c.dropped) {
            EXPECT_LT(position(lines, 4807), position(lines, 3838));
            EXPECT_LT(position(lines, 3838), position(lines, 321));
        } else {
            EXPECT_LT(position(lines, 4807), position(lines, 321));
        }
        EXPECT_TRUE(testsupport::linesOf(lines, 321).first().contains(QStringLiteral("block='InstallEngineBlock'")));
    }
}

TEST_F(EngineKernelBlocksIT, InstallEngineSendsThePathsAndNeverTheVersion)
{
    scripted->scriptCommand(mid::InstallEngine, failure(-1));
    run(QStringLiteral("TEST_INSTALL_ENGINE"), INSTALL_DATA);
    // The second run differs from the first in the version alone, 9 instead of 3. Two equal
    // messages then prove that the version has no influence on what is sent.
    QVariantMap other = INSTALL_DATA;
    other.insert(QStringLiteral("version"), QStringLiteral("9"));
    run(QStringLiteral("TEST_INSTALL_ENGINE"), other);
    const QList<QVariantMap> sent = commands(mid::InstallEngine);
    ASSERT_EQ(sent.size(), 2);
    // The maps are compared whole, so an added key such as target_version would fail the test as
    // much as a wrong path. The timeout is in milliseconds: two minutes are 120000.
    const QVariantMap expected{{"archive_path", "/packages/x3/package.zip"},
                               {"descriptor_path", "/packages/x3/packagedescriptor.yml"},
                               {"timeout", 120000}};
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(sent[1], expected);
    const QList<QString> sending = capture.linesWithId(318);
    ASSERT_EQ(sending.size(), 2);
    EXPECT_TRUE(sending[0].contains(QStringLiteral("engine='x_1_linux'")));
}

TEST_F(EngineKernelBlocksIT, InstallEngineSuccessClearsTheIssueAndShowsTheKernelsText)
{
    // The issue is raised for number 5 while the installed engine has number 1. Both fold to
    // x_#_linux, so the success clears it; y_#_linux belongs to another engine and must stay.
    statusManager.addEngineIssue(QStringLiteral("x_5_linux"));
    statusManager.addEngineIssue(QStringLiteral("y_1_linux"));
    scripted->scriptCommand(mid::InstallEngine, success({{"error", "installed with warnings"}}));
    EXPECT_EQ(run(QStringLiteral("TEST_INSTALL_ENGINE"), INSTALL_DATA), INSTALL_DATA);
    EXPECT_TRUE(lastResult);
    EXPECT_EQ(statusManager.getEngineIssues(), QSet<QString>{QStringLiteral("y_#_linux")});
    // Again, with no issue left to clear.
    run(QStringLiteral("TEST_INSTALL_ENGINE"), INSTALL_DATA);
    EXPECT_TRUE(lastResult);
    const QList<QString> lines = capture.linesWithId(4808);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("error='installed with warnings'")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("block='InstallEngineBlock'")));
    EXPECT_EQ(capture.countId(4807), 0);
}

// Three runs in a row: a refusal by the kernel, a kernel not reached, and a scripted success. Both
// failures raise the engine's issue, and the pool is left out throughout, unlike with
// InstallEngine.
TEST_F(EngineKernelBlocksIT, InstallCustomEngineMarksEveryFailureAndNothingElse)
{
    const QVariantMap data{{"engine", "c_1_linux"}, {"version", "4"}};
    // The staged row is there to prove the pool's absence: it must still read c4=2 after two
    // failures and a success.
    stored({{1, "c_1_linux", "4", "c4", PackageState::staging, 100}});
    // Our kernel has no custom engines: it refuses (-3) on its own.
    EXPECT_EQ(run(QStringLiteral("TEST_INSTALL_CUSTOM_ENGINE"), data), data);
    EXPECT_FALSE(lastResult);
    run(QStringLiteral("TEST_INSTALL_CUSTOM_ENGINE"), data, unreachedFactory.get());
    EXPECT_FALSE(lastResult);
    EXPECT_EQ(statusManager.getEngineIssues(), QSet<QString>{QStringLiteral("c_#_linux")});
    // The number in the middle of the id is replaced whatever its length, so c_1_linux and
    // c_27_linux share one issue.
    EXPECT_EQ(tesk::core::CoreStatusManager::engineIdToStoreId(QStringLiteral("c_27_linux")),
              QStringLiteral("c_#_linux"));

    scripted->scriptCommand(mid::InstallCustom, success());
    EXPECT_EQ(run(QStringLiteral("TEST_INSTALL_CUSTOM_ENGINE"), data), data);
    EXPECT_TRUE(lastResult);
    // A successful custom install leaves the issue raised by the earlier failures standing,
    // whereas a successful InstallEngine clears its engine's issue.
    EXPECT_EQ(statusManager.getEngineIssues(), QSet<QString>{QStringLiteral("c_#_linux")});

    EXPECT_EQ(states(1), QStringLiteral("c4=2"));
    const QList<QVariantMap> sent = commands(mid::InstallCustom);
    // Two messages for three runs: the run with the unreached kernel leaves none.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (QVariantMap{{"engine_id", "c_1_linux"}, {"target_version", "4"}, {"timeout", 60000}}));
    const QList<QString> lines = newLines();
    EXPECT_EQ(testsupport::linesOf(lines, 4772).size(), 2);
    EXPECT_EQ(testsupport::linesOf(lines, 1055).size(), 2);
    EXPECT_EQ(testsupport::linesOf(lines, 4773).size(), 1);
    const QList<QString> sending = testsupport::linesOf(lines, 1056);
    // Three lines for two messages: the block logs that it is sending before it knows whether the
    // kernel can be reached.
    ASSERT_EQ(sending.size(), 3);
    EXPECT_TRUE(sending[0].contains(QStringLiteral("timeout='60000'")));
    // The pool was never asked for anything.
    for (const quint64 id : {3836, 3837, 3838, 3839, 287, 413})
        EXPECT_TRUE(testsupport::linesOf(lines, id).isEmpty()) << id;
}

// The block takes the archive if something exists at its path and the folder otherwise. The custom
// flag decides about the engine's issue: with it a failure raises the issue and a success clears
// it, without it the issue stays as it was. The answer code -305 decides about the drop, custom or
// not.
TEST_F(EngineKernelBlocksIT, InstallDatabaseChoosesItsPathFlagsAndConsequences)
{
    const QString archive = data.filePath(QStringLiteral("db7.zip"));
    const QString folder = data.filePath(QStringLiteral("db7"));
    struct Case
    {
        const char* name;
        bool archiveThere;
        QVariant custom; // invalid: the variable is absent
        bool generated;
        QVariantMap answer;
        // The flags expected beside the fixed inputs. A flag that is false is left out of the
        // message instead of being sent as false, so a custom value of false and an absent one
        // give the same message.
        QVariantMap sentFlags;
        bool dropped;
        bool issueBefore;
        bool issueAfter;
    };
    // -404 and -405 drop an engine package but must not drop a database; here -305 is the code
    // that does. The two cases with the engine codes also differ in issueBefore, which shows that
    // without the custom flag the issue is neither raised nor cleared.
    const Case cases[] = {
        {"nothing at the archive path", false, QVariant(), false, success(), {}, false, true, true},
        {"a generated custom database", true, true, true, success(),
         {{"is_custom_engine", true}, {"is_generated", true}}, false, true, false},
        {"a custom flag that is false", true, false, false, failure(-305), {}, true, false, false},
        {"a damaged custom database", true, true, false, failure(-305), {{"is_custom_engine", true}}, true, false,
         true},
        {"a failed custom database", false, true, false, failure(-1), {{"is_custom_engine", true}}, false, false,
         true},
        {"an engine package code", true, QVariant(), false, failure(-404), {}, false, true, true},
        {"the other engine package code", true, QVariant(), false, failure(-405), {}, false, false, false},
        {"a kernel not reached", true, true, false, UNREACHED, {{"is_custom_engine", true}}, false, false, true},
    };
    const QSet<QString> issue{QStringLiteral("x_#_linux")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // The issue outlives a case: the damaged custom database leaves it raised, and the next
        // case expects to start without it.
        statusManager.removeEngineIssue(X);
        if (c.issueBefore)
            statusManager.addEngineIssue(X);
        // These are database rows, matched by db_version 7. The workflow's "version" is 2, the
        // engine's, so a block that mixed up the two would find neither row.
        stored({{2, "x_1_linux", "7", "d7", PackageState::staging, 100},
                {2, "x_1_linux", "8", "d8", PackageState::downloaded, 200}});
        // Existence is what counts for the choice of the path, so an empty directory stands in for
        // the archive. It must be removed first, or the directory of the case before would still
        // be there when archiveThere is false.
        QDir(archive).removeRecursively();
        if (c.archiveThere) {
            ASSERT_TRUE(QDir().mkpath(archive));
        }
        newLines();
        // This local map hides the fixture's data, which gave the two paths at the top of the
        // test.
        QVariantMap data{{"engine", X},        {"version", "2"},      {"archive", archive},
                         {"folder", folder},   {"descriptor", "/d.yml"}, {"generated", c.generated},
                         {"db_version", "7"}};
        // An invalid value means that the variable is missing from the workflow data altogether,
        // which is another input than a variable holding false.
        if (c.custom.isValid())
            data.insert(QStringLiteral("custom"), c.custom);

        EXPECT_EQ(runAnswered(mid::InstallDatabase, c.answer, QStringLiteral("TEST_INSTALL_DATABASE"), data), data);
        // toInt() gives 0 for a missing rc, which would read as success, so the unreached kernel
        // is excluded by a comparison of its own.
        EXPECT_EQ(lastResult, c.answer.value("rc").toInt() == 0 && c.answer != UNREACHED);
        // target_version is the engine's version, 2, not the database's 7. The ten minutes arrive
        // as 600000 milliseconds.
        QVariantMap expected{{"target_version", "2"},
                             {"archive_path", c.archiveThere ? archive : folder},
                             {"descriptor_path", "/d.yml"},
                             {"timeout", 600000}};
        expected.insert(c.sentFlags);
        EXPECT_EQ(commands(mid::InstallDatabase),
                  c.answer == UNREACHED ? QList<QVariantMap>() : QList<QVariantMap>{expected});
        // d8 stays in each case, as x4 does in the test of the engine package: a drop is limited
        // to the one version that was being installed.
        EXPECT_EQ(states(2), c.dropped ? QStringLiteral("d8=1") : QStringLiteral("d7=2,d8=1"));
        EXPECT_EQ(QFileInfo::exists(db(QStringLiteral("d7"))), !c.dropped);
        EXPECT_EQ(statusManager.getEngineIssues(), c.issueAfter ? issue : QSet<QString>());

        const QList<QString> lines = newLines();
        EXPECT_EQ(testsupport::linesOf(lines, 3836).size(), c.dropped ? 1 : 0);
        EXPECT_TRUE(testsupport::linesOf(lines, 3837).isEmpty());
        if (lastResult) {
            EXPECT_EQ(testsupport::linesOf(lines, 4811).size(), 1);
            continue;
        }
        ASSERT_EQ(testsupport::linesOf(lines, 459).size(), 1);
        // These messages name the error last.
        const QString warning = testsupport::linesOf(lines, 459).first();
        EXPECT_LT(warning.indexOf(QStringLiteral("block='InstallDatabaseBlock'")), warning.indexOf(QStringLiteral("error='")));
        if (c.dropped) {
            // The same order as for an engine package: failure, drop, closing warning.
            EXPECT_LT(position(lines, 4810), position(lines, 3836));
            EXPECT_LT(position(lines, 3836), position(lines, 459));
        }
    }
}

// The settings an engine reports after a load, against what is stored.
TEST_F(EngineKernelBlocksIT, LoadEngineStoresOnlyWhatTheEngineReportedAndChanged)
{
    // The two schemas differ in the "level" entry alone, so a change is seen although the product
    // is the same.
    const QString schema = QStringLiteral(R"({"product":{"id":"x","display_name":"X"},"schema":[{"id":"level"}]})");
    const QString otherSchema = QStringLiteral(R"({"product":{"id":"x","display_name":"X"},"schema":[]})");
    const QString config = QStringLiteral(R"({"level":1,"mode":"fast"})");
    struct Case
    {
        const char* name;
        QString storedSchema;
        QString storedConfig;
        // What the engine reports with its answer. A key that is missing means nothing was
        // reported and the stored text stays; a key with an empty text is a report and empties
        // what is stored, as the last case shows.
        QVariantMap output;
        QList<QString> audit;
        // The pair holds the configuration first and the schema second, the order
        // getEngineConfiguration() returns.
        std::pair<QString, QString> after; // the raw texts stored
    };
    // JSON is compared by content: the first case reports the same values in another order and
    // with a space, and neither the stored text nor the audit changes. Text that is no JSON, such
    // as level=1, is compared as it stands. With no schema on either side a reported level=2 is
    // not stored. A changed schema writes the configuration again, with an audit entry of its own,
    // even if its text is equal.
    const Case cases[] = {
        {"the schema and configuration the engine had", schema, config,
         {{"schema", schema}, {"config", QStringLiteral(R"({"mode":"fast", "level":1})")}}, {}, {config, schema}},
        {"nothing reported over a stored schema", schema, config, {}, {}, {config, schema}},
        {"only a configuration, changed", schema, config, {{"config", R"({"level":2})"}},
         {"engine configuration|edit|system"}, {R"({"level":2})", schema}},
        {"only a schema, changed", schema, config, {{"schema", otherSchema}}, {"engine schema|edit|system"},
         {config, otherSchema}},
        {"a changed schema takes the configuration along", schema, config,
         {{"schema", otherSchema}, {"config", config}},
         {"engine schema|edit|system", "engine configuration|edit|system"}, {config, otherSchema}},
        {"no schema on either side", QString(), QStringLiteral("level=1"),
         {{"config", "level=2"}}, {}, {"level=1", QString()}},
        {"a changed legacy text beside an equal schema", schema, QStringLiteral("level=1"),
         {{"schema", schema}, {"config", "level=2"}}, {"engine configuration|edit|system"}, {"level=2", schema}},
        {"an equal legacy text", schema, QStringLiteral("level=1"), {{"schema", schema}, {"config", "level=1"}},
         {}, {"level=1", schema}},
        {"a schema that went empty", schema, config, {{"schema", ""}, {"config", ""}},
         {"engine schema|edit|system", "engine configuration|edit|system"}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // An empty schema is not set at all, which leaves the engine without one, as the case "no
        // schema on either side" needs.
        if (!c.storedSchema.isEmpty()) {
            ASSERT_TRUE(pool->setEngineSchema(X, c.storedSchema, QStringLiteral("ann")));
        }
        ASSERT_TRUE(pool->setEngineConfiguration(X, c.storedConfig, QStringLiteral("ann")));
        // Removes the audit entries that the two calls for ann have just made, so that
        // configAudit() shows the load's entries alone. Those carry the user system.
        ASSERT_FALSE(audit.doCleanup(0));
        scripted->scriptCommand(mid::LoadEngine, success(c.output));
        const QVariantMap data{{"engine", X}, {"version", "3"}};

        EXPECT_EQ(run(QStringLiteral("TEST_LOAD_ENGINE"), data), data);
        EXPECT_TRUE(lastResult);
        EXPECT_EQ(configAudit(), c.audit);
        // The pool hands the schema out in the form prepared for the user interface, so the raw
        // text expected in store goes through the same preparation before the comparison.
        EXPECT_EQ(pool->getEngineConfiguration(X),
                  std::pair(c.after.first, tesk::core::UpdatePool::prepareEngineSchemaForUI(c.after.second)));
        const QList<QVariantMap> sent = commands(mid::LoadEngine);
        ASSERT_EQ(sent.size(), 1);
        // The load is sent the configuration that was stored before it, in its stored wording. The
        // text the engine reports comes with the answer and can take effect only afterwards.
        EXPECT_EQ(sent[0],
                  (QVariantMap{{"engine_id", X}, {"target_version", "3"}, {"timeout", 60000},
                               {"engine_config", c.storedConfig}}));
        EXPECT_EQ(testsupport::linesOf(newLines(), 4812).size(), 1);
    }
}

TEST_F(EngineKernelBlocksIT, LoadAndReloadSendNoConfigurationWhenNoneIsStoredAndReportFailures)
{
    const QVariantMap data{{"engine", X}, {"version", "3"}};
    scripted->scriptCommand(mid::LoadEngine, failure(-1));
    EXPECT_EQ(run(QStringLiteral("TEST_LOAD_ENGINE"), data), data);
    EXPECT_FALSE(lastResult);
    // Without a stored configuration the key engine_config is missing from the message; it is not
    // sent with an empty text.
    const QVariantMap loaded{{"engine_id", X}, {"target_version", "3"}, {"timeout", 60000}};
    EXPECT_EQ(commands(mid::LoadEngine), QList<QVariantMap>{loaded});
    const QList<QString> warnings = capture.linesWithId(338);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("engine_id='x_1_linux', target_version='3'")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("block='LoadEngineBlock'")));

    // Every reload of the definition fails; only a literal true forces.
    scripted->scriptCommand(mid::ReloadEngine, failure(-1));
    EXPECT_EQ(run(QStringLiteral("TEST_RELOAD_ENGINE"), data), data);
    EXPECT_FALSE(lastResult);
    // The definition holds four reloads. All four reach the kernel although each is answered with
    // a failure, so a failed reload does not end the run.
    const QList<QVariantMap> reloads = commands(mid::ReloadEngine);
    ASSERT_EQ(reloads.size(), 4);
    QList<QVariant> forced;
    for (const QVariantMap& input : reloads) {
        forced.append(input.value(QStringLiteral("force")));
        EXPECT_FALSE(input.contains(QStringLiteral("engine_config")));
    }
    EXPECT_EQ(forced, (QList<QVariant>{true, false, false, false}));
    const QList<QString> reloadWarnings = capture.linesWithId(4534);
    ASSERT_EQ(reloadWarnings.size(), 4);
    EXPECT_TRUE(reloadWarnings[0].contains(QStringLiteral("block='ReloadEngineBlock'")));
    EXPECT_TRUE(configAudit().isEmpty());

    // A reload that works stores nothing the engine reports.
    ASSERT_TRUE(pool->setEngineConfiguration(X, QStringLiteral(R"({"a":1})"), QStringLiteral("ann")));
    ASSERT_FALSE(audit.doCleanup(0));
    // The answer reports another configuration and another schema. A load would store them; after
    // a reload the audit must stay empty.
    scripted->scriptCommand(mid::ReloadEngine,
                            success({{"config", R"({"a":2})"}, {"schema", R"({"product":{"id":"x"}})"}}));
    run(QStringLiteral("TEST_RELOAD_ENGINE"), data);
    EXPECT_TRUE(lastResult);
    // Index 3 is the last of the four reloads. value() gives an empty map if there are fewer, so
    // the comparison fails instead of reading past the end of the list.
    EXPECT_EQ(commands(mid::ReloadEngine).value(3).value(QStringLiteral("engine_config")),
              QVariant(QStringLiteral(R"({"a":1})")));
    EXPECT_TRUE(configAudit().isEmpty());
}

// If the tested database is newly downloaded and another one is in production, the new database
// alone takes the blame: it is marked 6 and the engine stays staged for another try. In the other
// cases with a failed test engine and database are both marked 6.
TEST_F(EngineKernelBlocksIT, AFailedEngineTestMarksPackagesByTheDatabaseState)
{
    struct Case
    {
        const char* name;
        const char* state;
        bool productionDatabase;
        QVariantMap answer;
        const char* engines;
        const char* databases;
        // Whether the block adds engine.state with the value "staging" to the data. It does so in
        // the one case where the engine is kept, x3=2 with d7=6.
        bool stagingNamed;
        // The number the log shows for the state's name. A name that is no state gives -1 and is
        // treated like a database that is not new: both packages are marked.
        int shownState;
    };
    const Case cases[] = {
        {"a new database for a working engine", "downloaded", true, failure(-1), "x3=2", "d6=3,d7=6", true, 1},
        {"a new database without one in production", "downloaded", false, failure(-1), "x3=6", "d7=6", false, 1},
        {"a staging database", "staging", true, failure(-1), "x3=6", "d6=3,d7=6", false, 2},
        {"a production database", "production", true, failure(-1), "x3=6", "d6=3,d7=6", false, 3},
        {"a name that is no state", "fresh", true, failure(-1), "x3=6", "d6=3,d7=6", false, -1},
        // Nothing is marked, and the staged packages go back for a later test.
        {"a kernel not reached", "downloaded", true, UNREACHED, "x3=1", "d6=3,d7=1", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        QList<Row> rows{{1, "x_1_linux", "3", "x3", PackageState::staging, 100},
                        {2, "x_1_linux", "7", "d7", PackageState::staging, 200}};
        // The production database has version 6, not the staged 7. It must read d6=3 in each case
        // that has it, since a failed test of d7 says nothing about it.
        if (c.productionDatabase)
            rows.append({2, "x_1_linux", "6", "d6", PackageState::production, 50});
        stored(rows);
        newLines();
        const QVariantMap data{{"engine", X}, {"version", "3"}, {"state", QString::fromLatin1(c.state)}};

        QVariantMap expected = data;
        expected.insert(QStringLiteral("passed"), false);
        if (c.stagingNamed)
            expected.insert(QStringLiteral("engine.state"), QStringLiteral("staging"));
        EXPECT_EQ(runAnswered(mid::TestEngine, c.answer, QStringLiteral("TEST_TEST_ENGINE"), data), expected);
        // The block succeeds although the engine test failed: the outcome is in the variable
        // "passed", and the workflow can go on and decide by it. The database test further down
        // fails its block instead.
        EXPECT_TRUE(lastResult);
        EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
        EXPECT_EQ(states(2), QString::fromLatin1(c.databases));

        const QList<QString> lines = newLines();
        const bool bothMarked = QByteArray(c.engines) == "x3=6";
        EXPECT_EQ(testsupport::linesOf(lines, 4801).size(), bothMarked ? 1 : 0);
        EXPECT_EQ(testsupport::linesOf(lines, 4599).size(), 1);
        const QList<QString> sending = testsupport::linesOf(lines, 260);
        ASSERT_EQ(sending.size(), 1);
        EXPECT_TRUE(sending[0].contains(QStringLiteral("databaseState='%1'").arg(c.shownState)));
    }
}

TEST_F(EngineKernelBlocksIT, APassedEngineTestReportsTrueAndStoresWhatChanged)
{
    // The second answer reports exactly this schema, so the one change left to store is the
    // configuration.
    const QString schema = QStringLiteral(R"({"product":{"id":"x","display_name":"X"},"schema":[]})");
    ASSERT_TRUE(pool->setEngineSchema(X, schema, QStringLiteral("ann")));
    ASSERT_TRUE(pool->setEngineConfiguration(X, QStringLiteral(R"({"a":1})"), QStringLiteral("ann")));
    ASSERT_FALSE(audit.doCleanup(0));
    // Both rows must still be staged at the end: a passed test does not move packages on to
    // production.
    stored({{1, "x_1_linux", "3", "x3", PackageState::staging, 100},
            {2, "x_1_linux", "7", "d7", PackageState::staging, 200}});
    const QVariantMap data{{"engine", X}, {"version", "3"}, {"state", "downloaded"}};
    QVariantMap expected = data;
    expected.insert(QStringLiteral("passed"), true);

    // A test that reports nothing leaves the stored settings alone.
    scripted->scriptCommands(mid::TestEngine, {success(), success({{"schema", schema}, {"config", R"({"a":5})"}})});
    // The first answer reports nothing, so no audit entry appears. The second, to the same data,
    // brings {"a":5} and gives exactly one entry, for the configuration.
    EXPECT_EQ(run(QStringLiteral("TEST_TEST_ENGINE"), data), expected);
    EXPECT_TRUE(lastResult);
    EXPECT_TRUE(configAudit().isEmpty());
    EXPECT_EQ(run(QStringLiteral("TEST_TEST_ENGINE"), data), expected);
    EXPECT_EQ(configAudit(), QList<QString>{QStringLiteral("engine configuration|edit|system")});
    EXPECT_EQ(pool->getEngineConfiguration(X).first, QStringLiteral(R"({"a":5})"));
    const QList<QVariantMap> sent = commands(mid::TestEngine);
    ASSERT_EQ(sent.size(), 2);
    // The first message carries {"a":1}, the text stored before either test.
    EXPECT_EQ(sent[0], (QVariantMap{{"engine_id", X}, {"target_version", "3"}, {"timeout", 60000},
                                    {"engine_config", R"({"a":1})"}}));
    EXPECT_EQ(states(1), QStringLiteral("x3=2"));
    EXPECT_EQ(states(2), QStringLiteral("d7=2"));
    EXPECT_EQ(capture.countId(4802), 2);
}

// Unlike the engine test, this one fails its block when the kernel answers with a failure or is
// not reached, stores nothing the engine reports, and leaves the staged packages at 2 when the
// kernel is not reached.
TEST_F(EngineKernelBlocksIT, ADatabaseTestFailsTheBlockAndMarksTheDatabaseFirst)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        // Decides whether engine version 3 is staged or in production. A staged engine is marked
        // together with the database, x3=6; one in production keeps its state, x3=3, and d7=6 is
        // the only mark.
        bool engineStaged;
        bool result;
        const char* engines;
        const char* databases;
    };
    const Case cases[] = {
        {"a passed test", success({{"config", R"({"a":2})"}, {"schema", R"({"product":{"id":"x"}})"}}), true, true,
         "x3=2", "d7=2"},
        {"a failed test", failure(-1), true, false, "x3=6", "d7=6"},
        {"a failed test without the engine version staged", failure(-1), false, false, "x3=3", "d7=6"},
        {"a kernel not reached", UNREACHED, true, false, "x3=2", "d7=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        stored({{1, "x_1_linux", "3", "x3", c.engineStaged ? PackageState::staging : PackageState::production, 100},
                {2, "x_1_linux", "7", "d7", PackageState::staging, 200}});
        newLines();
        // "passed" starts with a value no block here writes. After a passed test it must still be
        // "earlier"; after a failure it is overwritten with false. The block therefore never
        // reports true itself.
        const QVariantMap data{{"engine", X}, {"version", "3"}, {"passed", "earlier"}};

        QVariantMap expected = data;
        if (!c.result)
            expected.insert(QStringLiteral("passed"), false);
        EXPECT_EQ(runAnswered(mid::TestEngine, c.answer, QStringLiteral("TEST_TEST_DATABASE"), data), expected);
        EXPECT_EQ(lastResult, c.result);
        EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
        EXPECT_EQ(states(2), QString::fromLatin1(c.databases));
        EXPECT_TRUE(configAudit().isEmpty());
        // No engine_config is sent, though the engine test sends the stored one. The timeout is 0
        // in this definition.
        const QVariantMap sent{{"engine_id", X}, {"target_version", "3"}, {"timeout", 0}};
        EXPECT_EQ(commands(mid::TestEngine),
                  c.answer == UNREACHED ? QList<QVariantMap>() : QList<QVariantMap>{sent});

        const QList<QString> lines = newLines();
        EXPECT_EQ(testsupport::linesOf(lines, 420).size(), 1);
        EXPECT_EQ(testsupport::linesOf(lines, 4552).size(), c.result ? 0 : 1);
        // Both cases with d7=6 log a marking for the engine as well, even the one where the engine
        // is in production and its row does not change. The database has to come first.
        if (QByteArray(c.databases) == "d7=6") {
            // The pool traces each marking as it takes it to its thread.
            const qsizetype database = position(lines, 4797);
            const qsizetype engine = position(lines, 4793);
            // Both lines must have been found before their order means anything.
            ASSERT_GE(database, 0);
            ASSERT_GE(engine, 0);
            EXPECT_LT(database, engine);
        }
    }
}

// The minutes are cut to whole minutes first, then multiplied by 60000 and kept between 0 and the
// largest int. So 1.5 becomes 1 and 60000, and 0.99 becomes 0. 35791.9 becomes 35791 and
// 2147460000, which still fits below 2147483647, whereas 35792 minutes would not.
TEST_F(EngineKernelBlocksIT, EveryBlockTurnsItsMinutesIntoTheKernelsMilliseconds)
{
    // Each command gets a failure for an answer, and the run still comes to the last block, so one
    // definition can try all the timeouts.
    scripted->scriptCommand(mid::InstallEngine, failure(-1));
    scripted->scriptCommand(mid::InstallCustom, failure(-1));
    scripted->scriptCommand(mid::InstallDatabase, failure(-1));
    scripted->scriptCommand(mid::LoadEngine, failure(-1));
    scripted->scriptCommand(mid::ReloadEngine, failure(-1));
    scripted->scriptCommand(mid::TestEngine, failure(-1));
    run(QStringLiteral("TEST_KERNEL_TIMEOUTS"), {{"engine", X}, {"version", "3"}, {"archive", "/a"}, {"folder", "/f"},
                                               {"descriptor", "/d"}, {"generated", false}, {"db_version", "7"},
                                               {"state", "staging"}});
    struct Case
    {
        int command;
        QList<QVariant> timeouts;
    };
    const Case cases[] = {
        {mid::InstallEngine, {0}},                                  // 0.5
        {mid::InstallCustom, {60000}},                              // 1.5
        {mid::InstallDatabase, {std::numeric_limits<int>::max()}},  // 100000: clamped
        {mid::LoadEngine, {0}},                                     // -2.5: never below 0
        {mid::ReloadEngine, {2147460000}},                          // 35791.9: still fits
        {mid::TestEngine, {600000, 0}},                             // 10, then TestDatabase's 0.99
    };
    // The messages are in the order they were sent, which keeps the two test commands apart:
    // 600000 from the engine test, then 0 from the database test. Comparing whole lists also
    // catches a block that sent nothing or sent twice.
    const QVariantList messages = scripted->messages();
    for (const Case& c : cases) {
        QList<QVariant> sent;
        for (const QVariant& message : messages) {
            if (message.toMap().value(QStringLiteral("mid")).toInt() == c.command)
                sent.append(message.toMap().value(QStringLiteral("input")).toMap().value(QStringLiteral("timeout")));
        }
        EXPECT_EQ(sent, c.timeouts) << c.command;
    }
}

TEST_F(EngineKernelBlocksIT, BlocksWithoutTheirServicesFail)
{
    // The registry is declared before the factory that gets a pointer to it, so it is destroyed
    // after the factory.
    tesk::ServiceRegistry withoutPool;
    withoutPool.add<tesk::core::CoreEngineKernel>(&kernel);
    withoutPool.add<tesk::core::CoreStatusManager>(&statusManager);
    tesk::workflow::WorkflowFactory partial(QStringLiteral(":/enginetest"), &registry, QStringList());
    partial.setServices(&withoutPool);
    // -404 is a code that drops the package when the pool is there. Here x3 must stay at 2, as
    // there is no pool to drop it.
    scripted->scriptCommand(mid::InstallEngine, failure(-404));
    scripted->scriptCommand(mid::LoadEngine, success());
    stored({{1, "x_1_linux", "3", "x3", PackageState::staging, 100}});
    run(QStringLiteral("TEST_INSTALL_ENGINE"), INSTALL_DATA, &partial);
    EXPECT_FALSE(lastResult);
    run(QStringLiteral("TEST_LOAD_ENGINE"), {{"engine", X}, {"version", "3"}}, &partial);
    EXPECT_FALSE(lastResult);
    // The load never reached the kernel without the stored configuration.
    EXPECT_TRUE(commands(mid::LoadEngine).isEmpty());
    EXPECT_EQ(states(1), QStringLiteral("x3=2"));
    const QList<QString> missing = capture.linesWithId(4756);
    // One line for each block that misses the pool. It names the block as the definition does,
    // InstallEngine, not by the class name InstallEngineBlock that the other warnings carry.
    ASSERT_EQ(missing.size(), 2);
    EXPECT_TRUE(missing[0].contains(QStringLiteral("block='InstallEngine'")));
    EXPECT_TRUE(missing[1].contains(QStringLiteral("block='LoadEngine'")));
    EXPECT_TRUE(missing[1].contains(QStringLiteral("service='tesk::core::UpdatePool'")));
}

// Version 2 of our signature engine from packages the test signs, through
// the four blocks on our own kernel, up to the engine it then runs.
TEST_F(EngineKernelBlocksIT, AnEngineUpdateLeavesTheNewVersionOnline)
{
    // Declared ahead of the two packages and kept to the end of the test, so it is in place both
    // when they are signed and when the kernel installs them.
    updatetest::ScopedSignerCertificate signer;
    const updatetest::SignedPackage engine = updatetest::writeSignaturePackage(
        av(QStringLiteral("sigav2")), "engine", QStringLiteral("2"),
        {updatetest::fileEntry(QStringLiteral("engine.json"), R"({"kind": "signature"})")});
    // The database's one signature is the test file's own bytes in hex, so the engine has
    // something real to load.
    const updatetest::SignedPackage database = updatetest::writeSignaturePackage(
        db(QStringLiteral("sigdb9")), "database", QStringLiteral("2026.12.9"),
        {updatetest::fileEntry(QStringLiteral("package.ndb"),
                               "Update.Eicar:0:*:" + testsupport::eicar().toHex() + "\n")});
    // The folder names are those given to av() and db() above, which ties the pool's rows to the
    // packages on disk.
    insert(QList<Row>{{1, "sigav_1_linux", "2", "sigav2", PackageState::staging, 100},
                      {2, "sigav_1_linux", "2026.12.9", "sigdb9", PackageState::staging, 100}});
    // One map feeds all four blocks, so the paths of the engine and of the database go under names
    // of their own, and the outcome of the test comes back as test_passed.
    const QVariantMap data{{"engine", SIGNATURE_ENGINE},
                           {"version", "2"},
                           {"engine_archive", engine.archive},
                           {"engine_descriptor", engine.descriptor},
                           {"db_archive", database.archive},
                           {"db_folder", database.folder},
                           {"db_descriptor", database.descriptor},
                           {"generated", false},
                           {"db_version", "2026.12.9"},
                           {"db_state", "staging"}};

    QVariantMap expected = data;
    expected.insert(QStringLiteral("test_passed"), true);
    EXPECT_EQ(run(QStringLiteral("TEST_ENGINE_UPDATE"), data), expected);
    EXPECT_TRUE(lastResult);
    // The run's end does not have to mean that the status manager already knows the engine, so the
    // test keeps the event loop turning for up to 60 seconds until version 2 is active.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return statusManager.isEngineActive(SIGNATURE_ENGINE, QStringLiteral("2")); }, 60000));
    EXPECT_EQ(statusManager.getEngineStatus(SIGNATURE_ENGINE).engineVersion, QStringLiteral("2"));
    // The test brings the engine's own schema and configuration in; the load
    // finds them unchanged.
    EXPECT_EQ(configAudit(),
              (QList<QString>{"engine schema|edit|system", "engine configuration|edit|system"}));
    // Nothing was stored for this engine by the test, so both texts can only come from the
    // engine's own report.
    const std::pair<QString, QString> settings = pool->getEngineConfiguration(SIGNATURE_ENGINE);
    EXPECT_FALSE(settings.first.isEmpty());
    EXPECT_FALSE(settings.second.isEmpty());
    EXPECT_EQ(states(1), QStringLiteral("sigav2=2"));
    EXPECT_EQ(states(2), QStringLiteral("sigdb9=2"));
}

TEST(EngineKernelBlockRegistryTest, EachBlockIsMadeUnderItsName)
{
    const tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowContext context;
    // The registry hands out a plain pointer, which is owned from here on. A name it did not know
    // and answered with null would fail the casts below, since a cast of null gives null.
    const auto made = [&](const char* name) {
        return std::unique_ptr<tesk::workflow::BaseWorkflowBlock>(
            registry.createWorkflowBlock(QString::fromLatin1(name), context));
    };
    EXPECT_TRUE(dynamic_cast<tesk::core::InstallEngineBlock*>(made("InstallEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::InstallCustomEngineBlock*>(made("InstallCustomEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::InstallDatabaseBlock*>(made("InstallDatabase").get()));
    // Kept in a variable because it is checked twice. The cast to LoadEngineBlock would also
    // succeed for a class derived from it, so the second check rules out that the reload block is
    // made under the load's name.
    const auto load = made("LoadEngine");
    EXPECT_TRUE(dynamic_cast<tesk::core::LoadEngineBlock*>(load.get()));
    EXPECT_FALSE(dynamic_cast<tesk::core::ReloadEngineBlock*>(load.get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::ReloadEngineBlock*>(made("ReloadEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::TestEngineBlock*>(made("TestEngine").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::TestDatabaseBlock*>(made("TestDatabase").get()));
}

} // namespace enginekernelblocks_it
