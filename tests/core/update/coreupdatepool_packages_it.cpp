// The core update pool's packages: quality statistics, staging, rollback,
// activation, the pairing rule and the running custom package, over real
// records and folders.

#include "coreupdatepoolfixture.h"

#include "core/config/coreconfigpaths.h"
#include "support/qtprinters.h"

#include <functional>

namespace coreupdatepool_packages_it {

using coreupdatetest::CoreUpdatePoolIT;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::Package;
using tesk::update::PackageState;
using updatetest::Row;

// The id has three parts. The cases vary the middle one, the interface number, and the audit
// entries show the last one.
const QString X = QStringLiteral("x_1_linux");
// The URL already has a query, so whatever the pool adds has to be joined with "&".
const QString DB_URL = QStringLiteral("http://updates.test/db?a=1");

// The id is written into the text, so the line fits only operations called with X.
QString infoLine(const QString& text)
{
    return QStringLiteral("[INFO] (core.update) ") + text + QStringLiteral(", id='x_1_linux'");
}

// The lines of this slice's log ids, in order.
QList<QString> packageLines(testsupport::LogCapture& log)
{
    // Lines with other ids are left out. An empty result therefore says only that none of these
    // messages was logged, not that the log stayed empty.
    return updatetest::logged(log, {286, 288, 412, 414, 470, 471, 987, 1792, 1793});
}

// Each row's folder, with a file in it, in the folder of its store.
void foldersOf(const QList<Row>& rows, const std::function<void(const QString&, const QStringList&)>& make)
{
    // Store 1 holds engines in "av", store 2 databases in "db". The function that makes the
    // folders is passed in because it belongs to the fixture, which a free function cannot reach.
    for (const Row& row : rows)
        make(row.store == 1 ? QStringLiteral("av") : QStringLiteral("db"), {QString::fromLatin1(row.folder)});
}

// The records and failures the pool has seen, and the database URL it should build from them.
struct QualityCase
{
    const char* name;
    QList<Row> rows;
    bool reporting;
    // How often the engine X crashed and failed to initialise. The numbers are recorded for X even
    // when the rows belong to another engine.
    int crashes;
    int initFailures;
    // Versions recorded as permanently failed while staged.
    const char* failedEngine;
    // An empty version stands for no recorded failure and adds no parameter to the URL.
    const char* failedDatabase;
    // False only when reporting is off. With reporting on the answer is true even if there is no
    // production package and the URL comes back as it was.
    bool answer;
    const char* url;
};

void PrintTo(const QualityCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolQualityIT : public CoreUpdatePoolIT, public testing::WithParamInterface<QualityCase>
{
};

TEST_P(CoreUpdatePoolQualityIT, DatabaseDownloadsCarryTheFailuresOfTheProductionVersions)
{
    const QualityCase& c = GetParam();
    // Reporting is set here when the pool is made; that the settings can change it later is
    // checked in a test of its own.
    makePool(nullptr, c.reporting);
    startPool();
    // The rows have to be there before the URL is asked for, since the versions in it are taken
    // from the production packages.
    insert(c.rows);
    for (int i = 0; i < c.crashes; ++i)
        CoreUpdatePoolTestAccess::crash(*pool, X);
    for (int i = 0; i < c.initFailures; ++i)
        pool->increaseEngineFailedStat(X);
    CoreUpdatePoolTestAccess::recordFailedStaged(*pool, X, QString::fromLatin1(c.failedEngine),
                                                 QString::fromLatin1(c.failedDatabase));
    // Answer and URL are compared as a pair, so a case with reporting off also proves that the URL
    // was left alone.
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, DB_URL),
              std::pair(c.answer, QString::fromLatin1(c.url)));
}

// One crash and two failed initialisations give engine_issues=1 and engine_init_failed=2, and the
// same numbers again as database_issues=1 and database_init_failed=2: each failure is held against
// both production versions. The order of the parameters differs between the two halves, and the
// texts must match exactly. Without a production package the counts have no version to belong to
// and are not sent. A production package of y_1_linux adds nothing to the URL for x_1_linux.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolQualityIT,
    testing::Values(
        QualityCase{"ReportingOffLeavesTheUrl", {{1, "x_1_linux", "5.1", "x51", PackageState::production, 100}}, false,
                    2, 1, "", "", false, "http://updates.test/db?a=1"},
        QualityCase{"NoPackagesAddNothing", {}, true, 2, 1, "", "", true, "http://updates.test/db?a=1"},
        QualityCase{"TwoCrashesAndAnInitFailureOfTheEngine",
                    {{1, "x_1_linux", "5.1", "x51", PackageState::production, 100}},
                    true, 2, 1, "", "", true,
                    "http://updates.test/db?a=1&engine_version=5.1&engine_issues=2&engine_init_failed=1"},
        QualityCase{"EngineAndDatabaseWithTheirFailedStagedVersions",
                    {{1, "x_1_linux", "5.1", "x51", PackageState::production, 100},
                     {2, "x_1_linux", "7", "d7", PackageState::production, 100}},
                    true, 1, 2, "6.0", "8", true,
                    "http://updates.test/db?a=1&engine_version=5.1&engine_issues=1&engine_init_failed=2"
                    "&permanently_failed_engine=6.0&database_version=7&database_init_failed=2&database_issues=1"
                    "&permanently_failed_database=8"},
        QualityCase{"OnlyTheDatabaseInProduction", {{2, "x_1_linux", "7", "d7", PackageState::production, 100}},
                    true, 1, 0, "", "", true,
                    "http://updates.test/db?a=1&database_version=7&database_init_failed=0&database_issues=1"},
        QualityCase{"AnotherEnginesFailuresDoNotCount",
                    {{1, "y_1_linux", "5.1", "y51", PackageState::production, 100}},
                    true, 0, 0, "", "", true, "http://updates.test/db?a=1"}),
    testsupport::rowName<QualityCase>);

TEST_F(CoreUpdatePoolIT, DiagnosticsWithoutReportingSwitchQualityStatisticsOff)
{
    startPool();
    insert(QList<Row>{{1, "x_1_linux", "5.1", "x51", PackageState::production, 100}});
    // The map has no "reporting" entry, which counts as off. The production row would otherwise
    // have added its version to the URL.
    pool->notify(tesk::core::DIAGNOSTICS_CONFIG_PATH, {});
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, DB_URL), std::pair(false, DB_URL));
}

TEST_F(CoreUpdatePoolIT, ActivationClearsTheEnginesCountsAndFailedVersionButNotTheDatabases)
{
    // Version 6.0 is about to replace 5.1, while the database stays in production at version 7
    // throughout. So the engine's counts have to start again and the database's must not.
    const QList<Row> rows{{1, "x_1_linux", "5.1", "x51", PackageState::production, 100},
                          {1, "x_1_linux", "6.0", "x60", PackageState::staging, 200},
                          {2, "x_1_linux", "7", "d7", PackageState::production, 100}};
    startPool();
    insert(rows);
    foldersOf(rows, [&](const QString& store, const QStringList& names) { folders(store, names); });
    // This one crash is held against the engine and the database alike. After the activation it is
    // gone from the engine's half, engine_issues=0, and still in the other, database_issues=1.
    CoreUpdatePoolTestAccess::crash(*pool, X);
    // The failed engine version is the one activated next, so its mark must disappear from the
    // URL. The database's failed version 8 has to stay.
    CoreUpdatePoolTestAccess::recordFailedStaged(*pool, X, QStringLiteral("6.0"), QStringLiteral("8"));
    ASSERT_TRUE(pool->activateEngine(X));
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, DB_URL).second,
              QStringLiteral("http://updates.test/db?a=1&engine_version=6.0&engine_issues=0&engine_init_failed=0"
                             "&database_version=7&database_init_failed=0&database_issues=1"
                             "&permanently_failed_database=8"));
}

TEST_F(CoreUpdatePoolIT, AnInitFailureWhileStoppingChangesNothing)
{
    startPool();
    insert(QList<Row>{{1, "x_1_linux", "5.1", "x51", PackageState::production, 100}});
    stopPool();
    // Tried twice, through the public call and through the slot directly, because neither may
    // count once the pool has stopped.
    pool->increaseEngineFailedStat(X);
    CoreUpdatePoolTestAccess::failedStatSlot(*pool, X);
    // The engine has a production row, so a missing version cannot be the reason for the zero.
    EXPECT_EQ(CoreUpdatePoolTestAccess::countedEngines(*pool), 0);
}

// One call of the pool and what it leaves.
struct StateCase
{
    const char* name;
    QList<Row> rows;
    // Any operation of the pool that answers true or false. The cases use the short functions
    // defined further down, or a lambda of their own for another id.
    std::function<bool(tesk::core::UpdatePool&)> call;
    bool result;
    // "<folder>=<state>" of each store afterwards.
    const char* engines;
    // The numbers are the stored values of the package states: 1 downloaded, 2 staging, 3
    // production, 4 removed, 6 permanently failed, 9 disabled. An empty text means that the store
    // has no records.
    const char* databases;
    // What the operation should log among the ids picked by packageLines. A refusal because of a
    // disabled engine leaves this list empty, while a package that is missing in the needed state
    // is reported.
    QList<QString> lines;
    // The package folders left in "av" and "db".
    QStringList engineFolders;
    // Compared apart from the records, because a retired package keeps its record in state 4 while
    // its folder is deleted.
    QStringList databaseFolders;
    // The store refuses to set the package of this folder to this state.
    const char* refusedFolder = "";
    // Has a meaning only together with a folder name; without one no refusal is set up.
    PackageState refusedState = PackageState::downloading;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolStateChangesIT : public CoreUpdatePoolIT, public testing::WithParamInterface<StateCase>
{
};

TEST_P(CoreUpdatePoolStateChangesIT, MoveThePackagesAndTheirFolders)
{
    const StateCase& c = GetParam();
    // After the start-up reconciliation, which would make staging packages
    // downloaded.
    startPool();
    insert(c.rows);
    // The folders must really exist, or the removal of a retired one could not be told from a
    // folder that was never there.
    foldersOf(c.rows, [&](const QString& store, const QStringList& names) { folders(store, names); });
    // The trigger runs before each update of a package record and raises an exception only when
    // both folder and new state match. The other updates of the same operation go through, so a
    // case can fail one chosen step. For "x2" with state 3 the promotion of x2 fails; for "x1"
    // with state 4 only the retirement that follows it. Trigger and function have to be dropped
    // again, or they would disturb later tests on the same database.
    const testsupport::ScopedSql refusal(
        dbpg,
        *c.refusedFolder ? QStringLiteral("CREATE FUNCTION engine.refuse_state() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                          "BEGIN IF NEW.folder = '%1' AND NEW.state = %2 THEN RAISE EXCEPTION 'refused'; "
                                          "END IF; RETURN NEW; END $$; CREATE TRIGGER refuse_state BEFORE UPDATE ON "
                                          "engine.package FOR EACH ROW EXECUTE FUNCTION engine.refuse_state()")
                               .arg(QString::fromLatin1(c.refusedFolder))
                               .arg(int(c.refusedState))
                         : QString(),
        *c.refusedFolder ? QStringLiteral("DROP TRIGGER refuse_state ON engine.package; DROP FUNCTION "
                                          "engine.refuse_state()")
                         : QString());
    testsupport::LogCapture log;
    // The answer alone is not enough: an activation can fail after its first step has already been
    // stored. That is why records and folders are compared as well.
    EXPECT_EQ(c.call(*pool), c.result);
    EXPECT_EQ(states(1), QString::fromLatin1(c.engines));
    EXPECT_EQ(states(2), QString::fromLatin1(c.databases));
    EXPECT_EQ(packageLines(log), c.lines);
    EXPECT_EQ(updatetest::folderEntries(av()), c.engineFolders);
    EXPECT_EQ(updatetest::folderEntries(db()), c.databaseFolders);
}

// The version has to match exactly. With versions 1 and 2 both downloaded, only x2 goes to state 2
// and x1 stays at 1. If version 2 exists but is already in production, the answer is false.
const auto stageEngine2 = [](tesk::core::UpdatePool& p) { return p.setEngineStaging(X, QStringLiteral("2")); };
// Unlike the engine call, this one takes no version; the downloaded database of the id is used.
const auto stageDatabase = [](tesk::core::UpdatePool& p) { return p.setDatabaseStaging(X); };
// Moves the staging package back to downloaded, 2 to 1. If the engine has a disabled package, the
// call answers false and the staging package stays where it is.
const auto rollbackEngine = [](tesk::core::UpdatePool& p) { return p.rollbackEngineState(X); };
// A disabled engine does not stop this one: its staging database goes back to downloaded.
const auto rollbackDatabase = [](tesk::core::UpdatePool& p) { return p.rollbackDatabaseState(X); };
// The staging package is promoted first and the previous one retired after that. If the promotion
// is refused, x1=3,x2=2 remains and nothing has changed. If the retirement is refused, the result
// is x1=3,x2=3 with both folders kept and the answer false. The order makes sure that a failure
// never leaves the engine without a production package.
const auto activateEngine = [](tesk::core::UpdatePool& p) { return p.activateEngine(X); };
// The engine is looked at first. If it is disabled, the staging database is rolled back and the
// answer is that of the rollback, so true does not always mean activated. If it has failed
// permanently, it is reset to downloaded, even when no staging database turns up afterwards and
// the call answers false. Promotion and retirement then follow in the same order as for engines.
const auto activateDatabase = [](tesk::core::UpdatePool& p) { return p.activateDatabase(X); };

// Activating version 2 retires the older x1, although it was only downloaded, and leaves the newer
// x3 alone: x1=4,x2=3,x3=1. How ids are matched depends on the step. The activation of x_2_linux
// retires the production package of x_1_linux, so the interface number is ignored there, but a new
// database for x_1_linux does not reset a failed engine x_2_linux, as that needs the whole id. The
// refused cases at the end stop one step each through the trigger.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolStateChangesIT,
    testing::Values(
        StateCase{"StagingTakesTheDownloadedVersion",
                  {{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::downloaded, 200}},
                  stageEngine2, true, "x1=1,x2=2", "", {}, {"x1", "x2"}, {}},
        StateCase{"StagingWithoutTheDownloadedVersion",
                  {{1, "x_1_linux", "2", "x2", PackageState::production, 200}},
                  stageEngine2, false, "x2=3", "",
                  {infoLine("No engine with given id in downloaded state to staging")}, {"x2"}, {}},
        StateCase{"StagingADatabase", {{2, "x_1_linux", "1", "d1", PackageState::downloaded, 100}}, stageDatabase,
                  true, "", "d1=2", {}, {}, {"d1"}},
        StateCase{"StagingWithoutADownloadedDatabase", {}, stageDatabase, false, "", "",
                  {infoLine("No database with given id in downloaded state to staging")}, {}, {}},
        StateCase{"RollingBackAnEngine", {{1, "x_1_linux", "2", "x2", PackageState::staging, 200}}, rollbackEngine,
                  true, "x2=1", "", {}, {"x2"}, {}},
        StateCase{"ADisabledEngineIsNotRolledBack",
                  {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
                  rollbackEngine, false, "x1=9,x2=2", "", {}, {"x1", "x2"}, {}},
        StateCase{"RollingBackWithoutAStagingEngine", {}, rollbackEngine, false, "", "",
                  {infoLine("No engine with given id in staging stage to set to downloaded")}, {}, {}},
        StateCase{"TheDatabaseOfADisabledEngineRollsBack",
                  {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
                   {2, "x_1_linux", "1", "d1", PackageState::staging, 100}},
                  rollbackDatabase, true, "x1=9", "d1=1", {}, {"x1"}, {"d1"}},
        StateCase{"RollingBackWithoutAStagingDatabase", {}, rollbackDatabase, false, "", "",
                  {infoLine("No database with given id in staging stage to set to downloaded")}, {}, {}},
        StateCase{"ADisabledEngineIsNeverActivated",
                  {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
                  activateEngine, false, "x1=9,x2=2", "", {}, {"x1", "x2"}, {}},
        StateCase{"ActivationWithoutProductionPromotesAndRemovesOlderFolders",
                  {{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::staging, 200},
                   {1, "x_1_linux", "3", "x3", PackageState::downloaded, 300}},
                  activateEngine, true, "x1=4,x2=3,x3=1", "", {}, {"x2", "x3"}, {}},
        StateCase{"ActivationRetiresTheProductionPackageOfAnyInterfaceNumber",
                  {{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                   {1, "x_2_linux", "2", "x2", PackageState::staging, 200}},
                  [](tesk::core::UpdatePool& p) { return p.activateEngine(QStringLiteral("x_2_linux")); }, true,
                  "x1=4,x2=3", "", {}, {"x2"}, {}},
        StateCase{"ActivationWithoutAStagingEngine", {{1, "x_1_linux", "1", "x1", PackageState::production, 100}},
                  activateEngine, false, "x1=3", "",
                  {infoLine("No engine with given id in staging stage to activate")}, {"x1"}, {}},
        StateCase{"TheDatabaseOfADisabledEngineIsRolledBackInsteadOfActivated",
                  {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
                   {2, "x_1_linux", "1", "d1", PackageState::staging, 100}},
                  activateDatabase, true, "x1=9", "d1=1", {}, {"x1"}, {"d1"}},
        StateCase{"TheDatabaseOfADisabledEngineWithoutStaging",
                  {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100}}, activateDatabase, false, "x1=9", "",
                  {infoLine("No database with given id in staging stage to set to downloaded")}, {"x1"}, {}},
        StateCase{"ANewDatabaseResetsAPermanentlyFailedEngineAlsoWithoutStaging",
                  {{1, "x_1_linux", "2", "x2", PackageState::permanently_failed, 200},
                   {2, "x_1_linux", "1", "d1", PackageState::production, 100}},
                  activateDatabase, false, "x2=1", "d1=3",
                  {QStringLiteral("[DEBUG] (core.update) New database is activated for permanently failed engine, "
                                  "reset state to downloaded, id='x_1_linux'"),
                   infoLine("No database with given id in staging stage to activate")},
                  {"x2"}, {"d1"}},
        StateCase{"ADatabaseActivationRetiresTheProductionDatabase",
                  {{1, "x_1_linux", "2", "x2", PackageState::permanently_failed, 200},
                   {2, "x_1_linux", "1", "d1", PackageState::production, 100},
                   {2, "x_1_linux", "2", "d2", PackageState::staging, 200}},
                  activateDatabase, true, "x2=1", "d1=4,d2=3",
                  {QStringLiteral("[DEBUG] (core.update) New database is activated for permanently failed engine, "
                                  "reset state to downloaded, id='x_1_linux'")},
                  {"x2"}, {"d2"}},
        StateCase{"AFailedEngineOfAnotherInterfaceNumberStays",
                  {{1, "x_2_linux", "2", "x2", PackageState::permanently_failed, 200},
                   {2, "x_1_linux", "1", "d1", PackageState::staging, 100}},
                  activateDatabase, true, "x2=6", "d1=3", {}, {"x2"}, {"d1"}},
        // A state change the store refuses fails the operation and leaves the
        // engine a production package with its folder.
        StateCase{"ARefusedStagingFails", {{1, "x_1_linux", "2", "x2", PackageState::downloaded, 200}}, stageEngine2,
                  false, "x2=1", "", {}, {"x2"}, {}, "x2", PackageState::staging},
        StateCase{"ARefusedRollbackFails", {{2, "x_1_linux", "1", "d1", PackageState::staging, 100}},
                  rollbackDatabase, false, "", "d1=2", {}, {}, {"d1"}, "d1", PackageState::downloaded},
        StateCase{"ARefusedPromotionKeepsTheProductionPackage",
                  {{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
                  activateEngine, false, "x1=3,x2=2", "", {}, {"x1", "x2"}, {}, "x2", PackageState::production},
        StateCase{"ARefusedRetirementKeepsThePreviousFolder",
                  {{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                   {1, "x_1_linux", "2", "x2", PackageState::staging, 200}},
                  activateEngine, false, "x1=3,x2=3", "", {}, {"x1", "x2"}, {}, "x1", PackageState::removed},
        StateCase{"ARefusedDatabasePromotionKeepsTheProductionDatabase",
                  {{2, "x_1_linux", "1", "d1", PackageState::production, 100},
                   {2, "x_1_linux", "2", "d2", PackageState::staging, 200}},
                  activateDatabase, false, "", "d1=3,d2=2", {}, {}, {"d1", "d2"}, "d2", PackageState::production},
        StateCase{"ARefusedDatabaseRetirementKeepsThePreviousFolder",
                  {{2, "x_1_linux", "1", "d1", PackageState::production, 100},
                   {2, "x_1_linux", "2", "d2", PackageState::staging, 200}},
                  activateDatabase, false, "", "d1=3,d2=3", {}, {}, {"d1", "d2"}, "d1", PackageState::removed}),
    testsupport::rowName<StateCase>);

TEST_F(CoreUpdatePoolIT, ActivationRetiresTheProductionPackageItsFolderAndItsCachedDescriptor)
{
    // The descriptor written below is signed, so the certificate has to stay in place for as long
    // as descriptors are read in this test.
    updatetest::ScopedSignerCertificate trusted;
    // The package x0 is removed already and has no folder. It must pass through the activation
    // unchanged, without making it fail.
    const QList<Row> rows{{1, "x_1_linux", "0", "x0", PackageState::removed, 50},
                          {1, "x_1_linux", "1", "x1", PackageState::production, 100},
                          {1, "x_1_linux", "2", "x2", PackageState::staging, 200}};
    startPool();
    insert(rows);
    folders(QStringLiteral("av"), {QStringLiteral("x1"), QStringLiteral("x2")});
    updatetest::PackageSpec spec;
    spec.engineId = X;
    spec.version = QStringLiteral("1");
    // An empty folder is not enough here, because the cache needs a descriptor that can be read.
    updatetest::writePackage(av(QStringLiteral("x1")), spec);
    const QString retired = av(QStringLiteral("x1/packagedescriptor.yml"));
    // This call fills the cache. It is asserted because the last check proves nothing if the
    // descriptor was never in there.
    ASSERT_NE(tesk::update::PackageDescriptor::fromCache(retired, false), nullptr);

    ASSERT_TRUE(pool->activateEngine(X));
    EXPECT_EQ(states(1), QStringLiteral("x0=4,x1=4,x2=3"));
    EXPECT_EQ(updatetest::folderEntries(av()), QStringList{QStringLiteral("x2")});
    // The empty version leaves the choice to the state, so the package found is whichever is in
    // production now.
    EXPECT_EQ(pool->getEnginePackage(X, PackageState::production, QString()).version, QStringLiteral("2"));
    // Still cached, the descriptor would be found although its file is gone.
    EXPECT_ANY_THROW(tesk::update::PackageDescriptor::fromCache(retired, false));
}

TEST_F(CoreUpdatePoolIT, ActivationsAreAuditedWithTheEngineNameAndTheIdsLastPart)
{
    startPool();
    // The last field is the engine name shown in the audit entry. The id "x" has no underscore, so
    // its last part is the whole id and the entry reads "X (x)"; for x_1_linux it is "linux".
    insert(QList<Row>{{1, "x", "2", "x2", PackageState::staging, 200, "", "X"},
                      {2, "x_1_linux", "7", "d7", PackageState::staging, 200, "", "X"}});
    folders(QStringLiteral("av"), {QStringLiteral("x2")});
    folders(QStringLiteral("db"), {QStringLiteral("d7")});
    // The entries are compared in order, so the engine has to be activated before the database.
    ASSERT_TRUE(pool->activateEngine(QStringLiteral("x")));
    ASSERT_TRUE(pool->activateDatabase(X));
    EXPECT_EQ(auditEntries(), (QList<QString>{QStringLiteral("X (x)|engine|0|Activated version 2|localhost"),
                                              QStringLiteral("X (linux)|database|0|Activated version 7|localhost")}));
}

TEST_F(CoreUpdatePoolIT, TheOperationsAnswerNothingOnceThePoolIsStopping)
{
    // Each store has a downloaded and a staging package, so the staging, rollback and activation
    // calls below would all find something to work on. Their refusal can then come only from the
    // stop.
    const QList<Row> rows{{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100},
                          {1, "x_1_linux", "2", "x2", PackageState::staging, 200},
                          {1, "x_1_linux", "3", "x3", PackageState::production, 50},
                          {2, "x_1_linux", "1", "d1", PackageState::downloaded, 100},
                          {2, "x_1_linux", "2", "d2", PackageState::staging, 200}};
    startPool();
    insert(rows);
    foldersOf(rows, [&](const QString& store, const QStringList& names) { folders(store, names); });
    stopPool();
    // Taken after the stop, so the comparison at the end covers nothing but the late calls.
    const QString engines = states(1);
    const QString databases = states(2);
    EXPECT_FALSE(pool->setEngineStaging(X, QStringLiteral("1")));
    EXPECT_FALSE(pool->setDatabaseStaging(X));
    EXPECT_FALSE(pool->rollbackEngineState(X));
    EXPECT_FALSE(pool->rollbackDatabaseState(X));
    EXPECT_FALSE(pool->activateEngine(X));
    EXPECT_FALSE(pool->activateDatabase(X));
    EXPECT_FALSE(pool->isDownloading());
    // The call returns a package by value and has no other way to say that there is none, so an
    // empty engine id stands for it.
    EXPECT_TRUE(pool->getEnginePackage(X, PackageState::production, QString()).engineId.isEmpty());
    EXPECT_TRUE(pool->getAvailableEngines().isEmpty());
    EXPECT_TRUE(pool->getDownloadedDatabases().isEmpty());
    EXPECT_EQ(states(1), engines);
    EXPECT_EQ(states(2), databases);
}

TEST_F(CoreUpdatePoolIT, TheStateListsNameTheEnginesOfOneStoreAndState)
{
    startPool();
    // Each pair of store and state has an id with its own letter, so a list that reads the wrong
    // store or state shows the wrong letter.
    insert(QList<Row>{{1, "a_1_linux", "1", "a1", PackageState::production, 100},
                      {1, "b_1_linux", "1", "b1", PackageState::downloaded, 100},
                      {1, "c_1_linux", "1", "c1", PackageState::permanently_failed, 100},
                      {1, "d_1_linux", "1", "d1", PackageState::temporarily_failed, 100},
                      {1, "e_1_linux", "1", "e1", PackageState::disabled, 100},
                      {2, "f_1_linux", "1", "f1", PackageState::production, 100},
                      {2, "g_1_linux", "1", "g1", PackageState::downloaded, 100},
                      {2, "h_1_linux", "1", "h1", PackageState::permanently_failed, 100},
                      {2, "i_1_linux", "1", "i1", PackageState::temporarily_failed, 100}});
    // The order of the calls follows the letters a to i of the rows above; a change in one needs
    // the same change in the other.
    const QList<QString> lists[] = {pool->getAvailableEngines(),         pool->getDownloadedEngines(),
                                    pool->getPermanentlyFailedEngines(), pool->getTemporaryFailedEngines(),
                                    pool->getDisabledEngines(),          pool->getAvailableDatabases(),
                                    pool->getDownloadedDatabases(),      pool->getPermanentlyFailedDatabases(),
                                    pool->getTemporaryFailedDatabases()};
    QStringList joined;
    // Ids within one list are joined with "+" and the lists with a space. A list with an id too
    // many shows a "+", and an empty list leaves two spaces in a row, so either fails the
    // comparison.
    for (const QList<QString>& list : lists)
        joined << QStringList(list).join(u'+');
    EXPECT_EQ(joined.join(u' '), QStringLiteral("a_1_linux b_1_linux c_1_linux d_1_linux e_1_linux f_1_linux "
                                                "g_1_linux h_1_linux i_1_linux"));
}

TEST_F(CoreUpdatePoolIT, TheRunningCustomPackageIsSetAndCleared)
{
    startPool();
    EXPECT_FALSE(pool->isCustomPackageRunning());
    pool->setRunningCustomPackage(X);
    EXPECT_TRUE(pool->isCustomPackageRunning());
    // There is no separate call for clearing: an empty id means that no custom package is running.
    pool->setRunningCustomPackage(QString());
    EXPECT_FALSE(pool->isCustomPackageRunning());
}

// An engine and a database package, and whether the pool should accept them as a pair.
struct PairingCase
{
    const char* name;
    const char* engineId;
    const char* databaseId;
    // The database interface written into each package's descriptor. It is not part of the package
    // record, so the pool has to read both descriptors to compare the two.
    int engineDbApi;
    int databaseDbApi;
    // The database package is one the system generated, its descriptor
    // unsigned.
    bool generatedDatabase;
    // False leaves the database without a folder and descriptor, although its record still points
    // to one.
    bool writeDatabase;
    bool paired;
};

void PrintTo(const PairingCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolPairingIT : public CoreUpdatePoolIT, public testing::WithParamInterface<PairingCase>
{
};

TEST_P(CoreUpdatePoolPairingIT, EqualIdsAndDatabaseInterfacesPair)
{
    const PairingCase& c = GetParam();
    updatetest::ScopedSignerCertificate trusted;
    startPool();
    // Builds only the record. Its descriptor path is relative and the same for both packages, so
    // the pool has to look for it under "av" for the engine and under "db" for the database.
    const auto package = [](const char* id, bool generated) {
        Package p;
        p.engineId = QString::fromLatin1(id);
        p.folder = QStringLiteral("p");
        p.descriptorPath = QStringLiteral("p/packagedescriptor.yml");
        p.generated = generated;
        return p;
    };
    // The engine comes first and is always signed. The database is signed unless the case says
    // that the system generated it.
    for (const auto& [folder, id, dbApi, signedOne] :
         {std::tuple(av(QStringLiteral("p")), c.engineId, c.engineDbApi, true),
          std::tuple(db(QStringLiteral("p")), c.databaseId, c.databaseDbApi, !c.generatedDatabase)}) {
        if (folder == db(QStringLiteral("p")) && !c.writeDatabase)
            continue;
        ASSERT_TRUE(QDir().mkpath(folder));
        updatetest::PackageSpec spec;
        // For the case with empty ids a normal id goes into the descriptor. The descriptors are
        // then in order, and the refusal has to come from the empty ids in the records.
        spec.engineId = QString::fromLatin1(*id ? id : "x_1_linux");
        spec.dbApi = dbApi;
        spec.signedDescriptor = signedOne;
        updatetest::writePackage(folder, spec);
    }
    // The second package carries the generated flag, which has to agree with the way its
    // descriptor was written: it is what lets the pool accept one without a signature.
    EXPECT_EQ(CoreUpdatePoolTestAccess::shouldMatch(*pool, package(c.engineId, false),
                                                    package(c.databaseId, c.generatedDatabase)),
              c.paired);
}

// Ids and interfaces both have to be equal: 3 and 3 pair, 3 and 4 do not. Ids are compared with
// their letter case, and two empty ids do not pair although they are equal. A descriptor that
// cannot be read gives a plain false, not an exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolPairingIT,
    testing::Values(PairingCase{"SameIdAndInterface", "x_1_linux", "x_1_linux", 3, 3, false, true, true},
                    PairingCase{"AGeneratedDatabaseIsReadUnsigned", "x_1_linux", "x_1_linux", 3, 3, true, true, true},
                    PairingCase{"DifferentDatabaseInterfaces", "x_1_linux", "x_1_linux", 3, 4, false, true, false},
                    PairingCase{"IdsThatDifferInLetterCase", "x_1_linux", "X_1_linux", 3, 3, false, true, false},
                    PairingCase{"AnEmptyId", "", "", 3, 3, false, true, false},
                    PairingCase{"AnUnreadableDescriptor", "x_1_linux", "x_1_linux", 3, 3, false, false, false}),
    testsupport::rowName<PairingCase>);

} // namespace coreupdatepool_packages_it
