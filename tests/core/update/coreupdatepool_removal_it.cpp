// The core update pool taking packages out of service: failed staged
// packages, failed installations, engine and database removal, the keep rules
// of the test cycle, the clean-up after disabling and the stored dependency
// issues, over real records and folders.

#include "coreupdatepoolfixture.h"

#include "support/qtprinters.h"

#include <functional>

namespace coreupdatepool_removal_it {

using coreupdatetest::CoreUpdatePoolIT;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::Package;
using tesk::update::PackageState;
using updatetest::Row;

// Engine id made of a name, an interface number and a platform. Configurations and pins are stored
// without the number: x_4_linux and x_5_linux both belong to the configuration x_linux.
const QString X = QStringLiteral("x_1_linux");
// Base address handed to qualityUrl, which returns it unchanged while no permanent failure is
// recorded and otherwise appends the failed versions as query parameters.
const QString DB_URL = QStringLiteral("http://h/db");

// The expectations read package states as numbers, in the form folder=state: 1 is downloaded, 2
// staging, 3 production, 5 failed temporarily, 6 failed permanently and 9 disabled. Store 1 holds
// engines with folders under av, store 2 databases with folders under db. Thus "x1=9,x2=2" is a
// disabled engine package in folder x1 beside a staged one in x2.
class CoreUpdatePoolRemovalIT : public CoreUpdatePoolIT
{
protected:
    // Rows and a folder (with a file) for each.
    void stored(const QList<Row>& rows)
    {
        insert(rows);
        // The folder name of a row must be unique within its store, because states() and the
        // folder checks tell packages apart by it alone.
        for (const Row& row : rows)
            folders(row.store == 1 ? QStringLiteral("av") : QStringLiteral("db"), {QString::fromLatin1(row.folder)});
    }

    void configuration(const QString& configId)
    {
        // The id is put between plain quotes, so it must not contain one itself. It is filled in
        // last, which keeps a percent sign in an id such as a%_linux away from any further arg()
        // call.
        testsupport::runSql(dbpg, QStringLiteral("INSERT INTO engine.configuration (instance_id, config_id, "
                                                 "configuration, schema) VALUES (%1, '%2', '{}', NULL)")
                                      .arg(updatetest::instanceIdOf(manager()))
                                      .arg(configId));
    }
    QString configurations()
    {
        // The ORDER BY inside the aggregate gives a fixed text to compare with, whatever order the
        // rows are stored in.
        return testsupport::runSql(
            dbpg, QStringLiteral("SELECT string_agg(config_id, ',' ORDER BY config_id) FROM engine.configuration"));
    }
    QString pins()
    {
        // Reads engine pins only. The flag is part of the text, so a pin that was cleared
        // (y_linux=false) can be told from one whose row is gone.
        return testsupport::runSql(dbpg, QStringLiteral("SELECT string_agg(config_id || '=' || pinned, ',' ORDER BY "
                                                        "config_id) FROM engine.pin WHERE package_type = 1"));
    }
};

// A disabled package of the same engine changes what a failure means: the engine call is refused,
// and the database goes back to downloaded instead of being marked as failed, even though both
// calls ask for a permanent failure.
TEST_F(CoreUpdatePoolRemovalIT, FailingADisabledEngineChangesNothingAndItsStagedDatabaseIsRolledBack)
{
    startPool();
    CoreUpdatePoolTestAccess::stopBroadcast(*pool);
    stored({{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
            {1, "x_1_linux", "2", "x2", PackageState::staging, 200},
            {2, "x_1_linux", "7", "d7", PackageState::staging, 200}});
    // Version 2 is staged and would match, so it is the disabled x1 that makes the call return
    // false and leaves x2 at 2.
    EXPECT_FALSE(pool->failEngine(X, QStringLiteral("2"), true));
    EXPECT_EQ(states(1), QStringLiteral("x1=9,x2=2"));
    // True here means that the staged database was dealt with, not that it was marked: d7 goes
    // from 2 to 1, not to 6.
    EXPECT_TRUE(pool->failDatabase(X, true));
    EXPECT_EQ(states(2), QStringLiteral("d7=1"));
    // An unchanged address shows that neither version 2 of the engine nor version 7 of the
    // database was recorded as permanently failed.
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, DB_URL).second, DB_URL);
    EXPECT_TRUE(auditEntries().isEmpty());
}

// One failure of either the staged engine or the staged database, with everything it must leave
// behind.
struct FailCase
{
    const char* name;
    // Chooses the call: failDatabase when true, failEngine when false.
    bool database;
    bool permanently;
    // Engine states, a bar, then database states. The package that did not fail must still show 2.
    const char* states;
    const char* url;
    const char* audit;
};

void PrintTo(const FailCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolFailIT : public CoreUpdatePoolRemovalIT, public testing::WithParamInterface<FailCase>
{
};

// Marking the package, writing the audit entry and logging happen for both kinds of failure. The
// recorded version, seen through the address, changes only for a permanent one.
TEST_P(CoreUpdatePoolFailIT, AFailedStagedPackageIsMarkedAndOnlyAPermanentFailureRecordsItsVersion)
{
    const FailCase& c = GetParam();
    startPool();
    // Both stores have a staged package, so each case also shows that a failure in one leaves the
    // other alone. The last field, X, is the name that the audit entry shows as "X (linux)".
    stored({{1, "x_1_linux", "2", "x2", PackageState::staging, 200, "", "X"},
            {2, "x_1_linux", "7", "d7", PackageState::staging, 200, "", "X"}});
    // An older failure of each kind, which a permanent one replaces.
    CoreUpdatePoolTestAccess::recordFailedStaged(*pool, X, QStringLiteral("1"), QStringLiteral("6"));
    // Capturing starts after the preparation, so that only messages of the call under test are
    // counted below.
    testsupport::LogCapture log;
    // The engine call names the version it expects to find in staging. The database call takes
    // only the id and finds the staged package itself.
    EXPECT_TRUE(c.database ? pool->failDatabase(X, c.permanently)
                           : pool->failEngine(X, QStringLiteral("2"), c.permanently));
    EXPECT_EQ(states(1) + u'|' + states(2), QString::fromLatin1(c.states));
    EXPECT_EQ(CoreUpdatePoolTestAccess::qualityUrl(*pool, X, DB_URL).second, QString::fromLatin1(c.url));
    EXPECT_EQ(auditEntries(), QList<QString>{QString::fromLatin1(c.audit)});
    // Whichever call is made, exactly one of these four messages may appear.
    EXPECT_EQ(updatetest::logged(log, {4793, 4794, 4797, 4798}).size(), 1);
}

// In EnginePermanently x2 goes from 2 to 6 and the recorded engine version from 1 to 2, while the
// database version stays 6. In EngineTemporarily x2 goes to 5 and the older 1 remains in the
// address. The audit text is the same for both, so it does not tell a temporary failure from a
// permanent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolFailIT,
    testing::Values(
        FailCase{"EngineTemporarily", false, false, "x2=5|d7=2",
                 "http://h/db?permanently_failed_engine=1&permanently_failed_database=6",
                 "X (linux)|engine|2|Activation failed, version 2|localhost"},
        FailCase{"EnginePermanently", false, true, "x2=6|d7=2",
                 "http://h/db?permanently_failed_engine=2&permanently_failed_database=6",
                 "X (linux)|engine|2|Activation failed, version 2|localhost"},
        FailCase{"DatabaseTemporarily", true, false, "x2=2|d7=5",
                 "http://h/db?permanently_failed_engine=1&permanently_failed_database=6",
                 "X (linux)|database|1|Activation failed, version 7|localhost"},
        FailCase{"DatabasePermanently", true, true, "x2=2|d7=6",
                 "http://h/db?permanently_failed_engine=1&permanently_failed_database=7",
                 "X (linux)|database|1|Activation failed, version 7|localhost"}),
    testsupport::rowName<FailCase>);

// Covers two ways of finding nothing: an engine that is staged in another version, and a database
// store without any package.
TEST_F(CoreUpdatePoolRemovalIT, FailingWithoutAStagedPackageIsLoggedAndChangesNothing)
{
    startPool();
    stored({{1, "x_1_linux", "2", "x2", PackageState::staging, 200}});
    testsupport::LogCapture log;
    // Version 2 is staged, not 3. The id alone is not enough, and x2 must stay at 2.
    EXPECT_FALSE(pool->failEngine(X, QStringLiteral("3"), true));
    EXPECT_FALSE(pool->failDatabase(X, true));
    EXPECT_EQ(updatetest::logged(log, {287, 413}),
              (QList<QString>{
                  QStringLiteral("[INFO] (core.update) No engine with given id in staging stage to set to failed, "
                                 "id='x_1_linux'"),
                  QStringLiteral("[INFO] (core.update) No database with given id in staging stage to set to failed, "
                                 "id='x_1_linux'")}));
    EXPECT_EQ(states(1), QStringLiteral("x2=2"));
    EXPECT_TRUE(auditEntries().isEmpty());
}

// With a star in place of the interface number one call removes every matching package, whatever
// its state, together with its folder.
TEST_F(CoreUpdatePoolRemovalIT, RemovingAnyInterfaceNumberReachesEveryOneAndLogsTheStorePattern)
{
    startPool();
    // x4 is in production and x5 only downloaded, and both have to go. y4 has the same interface
    // number as x4 but another name, and stays.
    stored({{1, "x_4_linux", "1", "x4", PackageState::production, 100},
            {1, "x_5_linux", "2", "x5", PackageState::downloaded, 200},
            {1, "y_4_linux", "1", "y4", PackageState::production, 100}});
    configuration(QStringLiteral("x_linux"));
    configuration(QStringLiteral("y_linux"));
    testsupport::LogCapture log;
    // False means that the configuration is not kept. x_linux is shared by both interface numbers
    // and goes with them, while y_linux stays.
    EXPECT_TRUE(pool->removeEngine(QStringLiteral("x_*_linux"), false));
    EXPECT_EQ(states(1), QStringLiteral("y4=3"));
    EXPECT_EQ(updatetest::folderEntries(av()), QStringList{QStringLiteral("y4")});
    EXPECT_EQ(configurations(), QStringLiteral("y_linux"));
    // The star becomes the store's wildcard %, and the underscores of the id are escaped so that
    // they match only themselves. The same line is expected twice, once for each package found.
    const QString found = QStringLiteral("[INFO] (core.update) Found engine with given id, id='x\\_%\\_linux'");
    EXPECT_EQ(updatetest::logged(log, {4284, 4285, 4286}), (QList<QString>{found, found}));

    // No database was stored, so the result is false, and the message still shows the pattern and
    // not the id as given.
    EXPECT_FALSE(pool->removeDatabase(QStringLiteral("x_*_linux"), true));
    EXPECT_EQ(updatetest::logged(log, {4288, 4289}),
              QList<QString>{QStringLiteral("[INFO] (core.update) No database with given id, id='x\\_%\\_linux'")});
}

// The store's pattern cannot hold the interface number to digits; the
// packages it selects beyond the named ids stay.
TEST_F(CoreUpdatePoolRemovalIT, AnyInterfaceNumberReachesNoIdWhosePartIsNoNumber)
{
    startPool();
    stored({{1, "x_4_linux", "1", "x4", PackageState::production, 100},
            {1, "x_beta_linux", "1", "xb", PackageState::production, 100}});
    // x_beta_linux fits the pattern x\_%\_linux as well, with % standing for "beta". Only a
    // further check of the id itself keeps xb and its folder in place.
    EXPECT_TRUE(pool->removeEngine(QStringLiteral("x_*_linux"), true));
    EXPECT_EQ(states(1), QStringLiteral("xb=3"));
    EXPECT_EQ(updatetest::folderEntries(av()), QStringList{QStringLiteral("xb")});
}

// With the configuration kept, removing a package leaves its row alone but still clears a pin on
// the engine. The pin is reported only where there was one.
TEST_F(CoreUpdatePoolRemovalIT, KeepingTheConfigurationClearsOnlyAPin)
{
    startPool();
    stored({{1, "x_1_linux", "1", "x1", PackageState::production, 100},
            {1, "y_1_linux", "1", "y1", PackageState::production, 100}});
    configuration(QStringLiteral("x_linux"));
    configuration(QStringLiteral("y_linux"));
    // Fatal on failure, because without this pin the checks on y below would prove nothing.
    ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("y_1_linux"), tesk::update::ContentType::Engine, true));
    testsupport::LogCapture log;
    // x was never pinned, so the "Found engine" line is the only one expected from the three
    // message ids.
    EXPECT_TRUE(pool->removeEngine(X, true));
    EXPECT_EQ(updatetest::logged(log, {4284, 4285, 4286}),
              QList<QString>{QStringLiteral("[INFO] (core.update) Found engine with given id, id='x\\_1\\_linux'")});
    EXPECT_TRUE(pool->removeEngine(QStringLiteral("y_1_linux"), true));
    EXPECT_EQ(updatetest::logged(log, 4284),
              QList<QString>{QStringLiteral(
                  "[INFO] (core.update) Engine is unpinned with result, result='true', engineid='y_1_linux'")});
    EXPECT_EQ(configurations(), QStringLiteral("x_linux,y_linux"));
    // The pin row outlives the engine package with its flag set to false. x never had a pin and
    // does not appear.
    EXPECT_EQ(pins(), QStringLiteral("y_linux=false"));
    EXPECT_EQ(states(1), QString());
}

struct PatternCase
{
    const char* name;
    const char* id;
    // Expected result of removeEngine. The one for removeDatabase is derived from it in the test.
    bool removed;
    // Folders expected to remain, those of the engine store first and then those of the database
    // store.
    const char* left;
};

void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolPatternIT : public CoreUpdatePoolRemovalIT, public testing::WithParamInterface<PatternCase>
{
};

// Every other "%", "_" and backslash of the id stands only for itself.
TEST_P(CoreUpdatePoolPatternIT, OnlyPackagesWhoseIdReallyMatchesAreRemoved)
{
    const PatternCase& c = GetParam();
    startPool();
    // The ids are chosen to be hit by mistake if a wildcard is not escaped. As a raw pattern
    // x_1_linux would also match xa1blinux (f3, g3), each underscore taking one character, and
    // a%_1_linux would also match ab_1_linux (f5).
    const QList<Row> rows{{1, "x_1_linux", "1", "f1", PackageState::production, 100},
                          {1, "xa1_1_linux", "1", "f2", PackageState::production, 100},
                          {1, "xa1blinux", "1", "f3", PackageState::production, 100},
                          {1, "a%_1_linux", "1", "f4", PackageState::production, 100},
                          {1, "ab_1_linux", "1", "f5", PackageState::production, 100},
                          {2, "x_1_linux", "1", "g1", PackageState::production, 100},
                          {2, "xa1blinux", "1", "g3", PackageState::production, 100}};
    stored(rows);
    for (const char* configId : {"x_linux", "xa1_linux", "xa1blinux", "a%_linux", "ab_linux"})
        configuration(QString::fromLatin1(configId));
    // Taken before the calls, to compare with when nothing may be removed.
    const QString all = states(1);
    EXPECT_EQ(pool->removeEngine(QString::fromLatin1(c.id), false), c.removed);
    // Only x_1_linux has a database under exactly that id. For a%_1_linux the engine is removed,
    // yet the database call has to return false.
    EXPECT_EQ(pool->removeDatabase(QString::fromLatin1(c.id), false), c.removed && QByteArray(c.id) == "x_1_linux");
    QStringList left;
    for (const QString& entry : updatetest::folderEntries(av()) + updatetest::folderEntries(db()))
        left << entry;
    EXPECT_EQ(left.join(u','), QString::fromLatin1(c.left));
    // A call without a match must also leave the configurations alone, although it was told not to
    // keep them.
    if (!c.removed) {
        EXPECT_EQ(states(1), all);
        EXPECT_EQ(configurations(), QStringLiteral("a%_linux,ab_linux,x_linux,xa1_linux,xa1blinux"));
    }
}

// UnderscoresBesideALongerId takes f1 and g1 and leaves f3 and g3. APercentSignInsideTheId takes
// f4 alone. The bare "%" and "_" would match everything or any one-character id if they acted as
// wildcards, but here they match nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolPatternIT,
    testing::Values(PatternCase{"APercentSign", "%", false, "f1,f2,f3,f4,f5,g1,g3"},
                    PatternCase{"APercentSignInsideTheId", "a%_1_linux", true, "f1,f2,f3,f5,g1,g3"},
                    PatternCase{"UnderscoresBesideALongerId", "x_1_linux", true, "f2,f3,f4,f5,g3"},
                    PatternCase{"AnUnderscoreAlone", "_", false, "f1,f2,f3,f4,f5,g1,g3"}),
    testsupport::rowName<PatternCase>);

struct InstallFailedCase
{
    const char* name;
    bool database;
    const char* version;
    const char* states;
    // The exact log lines expected, found or not found, with the id and version as they were
    // passed in.
    QList<QString> lines;
};

void PrintTo(const InstallFailedCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolInstallFailedIT : public CoreUpdatePoolRemovalIT,
                                      public testing::WithParamInterface<InstallFailedCase>
{
};

// A failed installation removes the package with its folder instead of marking it, and both id and
// version have to match.
TEST_P(CoreUpdatePoolInstallFailedIT, OnlyPackagesOfTheFailedVersionGo)
{
    const InstallFailedCase& c = GetParam();
    startPool();
    // x3 has the failed version 2 but another interface number, so it shows that the id is
    // compared as a whole. The other store uses the same versions and must stay untouched.
    stored({{1, "x_1_linux", "1", "x1", PackageState::production, 100},
            {1, "x_1_linux", "2", "x2", PackageState::downloaded, 200},
            {1, "x_2_linux", "2", "x3", PackageState::downloaded, 200},
            {2, "x_1_linux", "1", "d1", PackageState::production, 100},
            {2, "x_1_linux", "2", "d2", PackageState::downloaded, 200}});
    testsupport::LogCapture log;
    if (c.database)
        pool->databaseInstallFailed(X, QString::fromLatin1(c.version));
    else
        pool->engineInstallFailed(X, QString::fromLatin1(c.version));
    EXPECT_EQ(states(1) + u'|' + states(2), QString::fromLatin1(c.states));
    EXPECT_EQ(updatetest::logged(log, {3836, 3837, 3838, 3839}), c.lines);
    QStringList folders = updatetest::folderEntries(av()) + updatetest::folderEntries(db());
    // Each remaining package adds one equals sign to the expected states, so their count is the
    // number of folders that may be left. "x1=3,x3=1|d1=3,d2=1" requires four.
    EXPECT_EQ(folders.size(), QString::fromLatin1(c.states).count(u'='));
}

// ADatabaseVersion removes d1 although it is in production, so the state of a package does not
// protect it. An unknown version changes no row and no folder and is only logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolInstallFailedIT,
    testing::Values(
        InstallFailedCase{"AnEngineVersion", false, "2", "x1=3,x3=1|d1=3,d2=1",
                          {QStringLiteral("[INFO] (core.update) Found engine with given id to set to failed, "
                                          "id='x_1_linux', version='2'")}},
        InstallFailedCase{"AnUnknownEngineVersion", false, "3", "x1=3,x2=1,x3=1|d1=3,d2=1",
                          {QStringLiteral("[INFO] (core.update) No engine with given id to set to failed, "
                                          "id='x_1_linux', version='3'")}},
        InstallFailedCase{"AVersionInAnotherLetterCase", false, "2a", "x1=3,x2=1,x3=1|d1=3,d2=1",
                          {QStringLiteral("[INFO] (core.update) No engine with given id to set to failed, "
                                          "id='x_1_linux', version='2a'")}},
        InstallFailedCase{"ADatabaseVersion", true, "1", "x1=3,x2=1,x3=1|d2=1",
                          {QStringLiteral("[INFO] (core.update) Found database with given id to set to failed, "
                                          "id='x_1_linux', dbVersion='1'")}},
        InstallFailedCase{"AnUnknownDatabaseVersion", true, "9", "x1=3,x2=1,x3=1|d1=3,d2=1",
                          {QStringLiteral("[INFO] (core.update) No database with given id to set to failed, "
                                          "id='x_1_linux', dbVersion='9'")}}),
    testsupport::rowName<InstallFailedCase>);

// An engine and a database pair when they have the same database interface number and the same
// engine id. Each case sets up to four packages and asks whether one of them is to be kept.
struct KeepCase
{
    const char* name;
    // Database interfaces of the downloaded engine, the downloaded and the
    // production database (0: no package) and of the production engine.
    int engine;
    int downloadedDatabase;
    int productionDatabase;
    int productionEngine;
    // True asks the rule for databases, which uses packageIds and activeStatus. False asks the
    // rule for engines, which uses the two id lists.
    bool database;
    QList<QString> downloadedIds;
    QList<QString> productionIds;
    // For the database rule: the engine packages given, and whether the
    // status registry holds an active record of the engine.
    QList<QString> packageIds;
    bool activeStatus;
    bool kept;
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolKeepIT : public CoreUpdatePoolRemovalIT, public testing::WithParamInterface<KeepCase>
{
};

TEST_P(CoreUpdatePoolKeepIT, APackageIsKeptOnlyWithAPartnerItPairsWith)
{
    const KeepCase& c = GetParam();
    // Has to be a named object: a temporary would end on this line, before the packages are
    // written and the rules are run.
    updatetest::ScopedSignerCertificate trusted;
    startPool();
    QList<Row> rows;
    const auto add = [&](int store, const char* folder, PackageState state, int dbApi) {
        if (dbApi == 0)
            return;
        rows.append({store, "x_1_linux", "2", folder, state, 100});
        const QString path = store == 1 ? av(QString::fromLatin1(folder)) : db(QString::fromLatin1(folder));
        // A failed ASSERT leaves only this lambda, not the test, and it compiles only because the
        // lambda returns nothing.
        ASSERT_TRUE(QDir().mkpath(path));
        updatetest::PackageSpec spec;
        spec.engineId = X;
        spec.version = QStringLiteral("2");
        spec.contentType = store == 1 ? "engine" : "database";
        // The interface number goes into the package on disk and is not among the values given to
        // the row, so a real package has to be written for the rules to compare.
        spec.dbApi = dbApi;
        updatetest::writePackage(path, spec);
    };
    add(1, "e2", PackageState::downloaded, c.engine);
    add(1, "e1", PackageState::production, c.productionEngine);
    add(2, "d2", PackageState::downloaded, c.downloadedDatabase);
    add(2, "d1", PackageState::production, c.productionDatabase);
    // Uses insert and not stored, because the folders with their packages have already been made
    // above.
    insert(rows);
    if (c.activeStatus)
        ekmtest::ScriptedEkm::registerEngines(statusManager,
                                              {{X, ekmtest::ScriptedEkm::engineStatus(1, QStringLiteral("X"))}});
    QList<Package> packages;
    for (const QString& id : c.packageIds) {
        Package p;
        p.engineId = id;
        p.version = QStringLiteral("2");
        packages.append(p);
    }
    EXPECT_EQ(c.database ? CoreUpdatePoolTestAccess::keepDatabase(*pool, X, packages)
                         : CoreUpdatePoolTestAccess::keepEngine(*pool, X, QStringLiteral("2"), c.downloadedIds,
                                                                c.productionIds),
              c.kept);
}

// EngineThroughTheProductionDatabase has engine interface 3, a downloaded database with 4 and a
// production one with 3, and the latter saves the engine. With 5 in production nothing pairs.
// X_1_linux in the list does not count as x_1_linux, so letter case matters. With an empty list
// the database depends on the active status record: the same packages are kept with it and dropped
// without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolKeepIT,
    testing::Values(
        KeepCase{"EngineWithTheDownloadedDatabase", 3, 3, 0, 0, false, {QStringLiteral("x_1_linux")}, {}, {}, false,
                 true},
        KeepCase{"EngineThroughTheProductionDatabase", 3, 4, 3, 0, false, {QStringLiteral("x_1_linux")},
                 {QStringLiteral("x_1_linux")}, {}, false, true},
        KeepCase{"EngineWhoseDatabasesDoNotPair", 3, 4, 5, 0, false, {QStringLiteral("x_1_linux")},
                 {QStringLiteral("x_1_linux")}, {}, false, false},
        KeepCase{"EngineWithADatabaseOfAnotherId", 3, 3, 0, 0, false, {QStringLiteral("x_2_linux")}, {}, {}, false,
                 false},
        KeepCase{"DatabaseWithADownloadedEngineOfTheList", 3, 3, 0, 0, true, {}, {}, {QStringLiteral("x_1_linux")},
                 false, true},
        KeepCase{"DatabaseWithOnlyOtherEnginesInTheList", 3, 3, 0, 0, true, {}, {}, {QStringLiteral("X_1_linux")},
                 false, false},
        KeepCase{"DatabaseWithAnEmptyListAndAnActiveEngine", 0, 3, 0, 3, true, {}, {}, {}, true, true},
        KeepCase{"DatabaseWithAnEmptyListAndNoActiveRecord", 0, 3, 0, 3, true, {}, {}, {}, false, false}),
    testsupport::rowName<KeepCase>);

// Two rounds on one pool: first a staged database whose own engine is in production, then one
// whose engine is disabled.
TEST_F(CoreUpdatePoolRemovalIT, TheCleanUpRollsBackOnlyTheStagedDatabasesOfDisabledEngines)
{
    startPool();
    CoreUpdatePoolTestAccess::stopBroadcast(*pool);
    stored({{1, "x_1_linux", "1", "x1", PackageState::disabled, 100},
            {1, "y_1_linux", "1", "y1", PackageState::production, 100},
            {2, "y_1_linux", "1", "e1", PackageState::staging, 100}});
    testsupport::LogCapture log;
    CoreUpdatePoolTestAccess::cleanupAfterDisable(*pool);
    // A disabled engine exists, but it is x and the staged database belongs to y, so nothing is
    // rolled back and e1 stays at 2.
    EXPECT_TRUE(updatetest::logged(log, 840).isEmpty());
    EXPECT_EQ(states(2), QStringLiteral("e1=2"));

    // Now the disabled x_1_linux has a staged database too. It goes back from 2 to 1, while e1
    // still stays at 2.
    stored({{2, "x_1_linux", "1", "d1", PackageState::staging, 100}});
    CoreUpdatePoolTestAccess::cleanupAfterDisable(*pool);
    EXPECT_EQ(updatetest::logged(log, 840),
              QList<QString>{QStringLiteral("[DEBUG] (core.update) UpdatePool: Disabled engine's database stayed in "
                                            "staging state, rollback it, id='x_1_linux'")});
    EXPECT_EQ(states(2), QStringLiteral("d1=1,e1=2"));
}

struct DependencyCase
{
    const char* name;
    // Text stored as it is, which need not be valid JSON.
    const char* info;
    bool issue;
};

void PrintTo(const DependencyCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolDependencyIT : public CoreUpdatePoolRemovalIT,
                                   public testing::WithParamInterface<DependencyCase>
{
};

TEST_P(CoreUpdatePoolDependencyIT, StoredDependencyMessagesBecomeIssuesAtStartUp)
{
    const DependencyCase& c = GetParam();
    // The pool is made but not yet started, so that the rows below are in place when the start
    // reads them.
    makePool();
    stored({{1, "x_1_linux", "2", "x2", PackageState::production, 100, "", "X"}});
    // Clears the table first, so that the number of issues depends on the one row added next.
    testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
    // The $q$ quoting lets the double quotes and any apostrophe of the text through unescaped. The
    // row names the same engine and version as the package stored above.
    testsupport::runSql(dbpg, QStringLiteral("INSERT INTO engine.dependency_info VALUES (%1, 1, 'x_1_linux', '2', "
                                             "$q$%2$q$)")
                                  .arg(updatetest::instanceIdOf(manager()))
                                  .arg(QString::fromLatin1(c.info)));
    startPool();
    const auto issues = statusManager.getEngineDependencyIssues();
    // Fatal on a wrong count, because first() below must not be called on an empty list.
    ASSERT_EQ(issues.size(), c.issue ? 1 : 0);
    // Stands before the early return, so that the row is also removed in the cases without an
    // issue.
    testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.dependency_info"));
    if (!c.issue)
        return;
    // Kept under the status manager's own form of the id.
    const tesk::core::EngineIssues issue = issues.first();
    EXPECT_EQ(issue.engineId, QStringLiteral("X"));
    EXPECT_EQ(issue.engineVersion, QStringLiteral("2"));
    EXPECT_FALSE(issue.id.isEmpty());
    EXPECT_EQ(issue.messages.size(), 1);
}

// Only an object with a non-empty "messages" list gives an issue. A missing list, an empty one,
// plain text and an array at the top level, even one holding such an object, give none and do not
// stop the pool from starting.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolDependencyIT,
    testing::Values(
        DependencyCase{"OneMessage", R"({"messages":[{"message":"libfoo missing","level":"error"}]})", true},
        DependencyCase{"NoMessages", R"({"result":false})", false},
        DependencyCase{"AnEmptyList", R"({"messages":[]})", false},
        DependencyCase{"NotJson", "libfoo missing", false},
        DependencyCase{"AJsonArray", R"([{"messages":[1]}])", false}),
    testsupport::rowName<DependencyCase>);

} // namespace coreupdatepool_removal_it
