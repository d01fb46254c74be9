/*
 * Checks the package store against a real PostgreSQL database and real folders in a temporary
 * directory. Two stores, one for engines and one for databases, share a database module; a test
 * calls a store, then reads the tables with plain SQL that does not pass through the store. Two
 * arrays of rows drive the parameterised tests: one pairs an operation with its answer, the
 * records afterwards and the changed flag, the other runs an operation while its table is renamed
 * away. Single tests cover creation, removal, configuration, templates and start-up. Fixture
 * records go in after the stores' init, because init drops records whose expected folders are
 * missing from disk.
 */
#include "update/updatepoolprivate.h"

#include "update/packagedescriptor.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace updatepoolprivate_it {

using tesk::update::Package;
using tesk::update::PackageDescriptor;
using tesk::update::PackageState;
using tesk::update::PackageTypeEnum;
using tesk::update::UpdatePoolPrivate;
using tesk::update::UpdatePoolPrivateTestAccess;
using updatetest::Row;

namespace {

// The order of values is store type, engine id, version, folder, state, download time, then
// optionally archive, engine name, engine type and the generated flag. Near-miss ids are
// deliberate: avx_2_linux, av_2_linux64 and aXb would slip in if an underscore acted as an SQL
// wildcard or the end of the id were ignored, and each has a later download time than the right
// answer, so a loose match would win. Adding an engine row shifts the counts 15 and 16 expected
// below.
const Row FixtureRows[] = {
    {1, "x_1_linux", "1.0", "x_1_linux_Ab12Cd", PackageState::production, 100, "avengine.zip", "X AV", "av"},
    {2, "x_1_linux", "db1", "x_1_linux_Db0000", PackageState::downloaded, 150, "db.zip", "X AV", "av", true},
    {1, "av_1_linux", "1", "av1", PackageState::downloaded, 100},
    {1, "av_2_linux", "2", "av2", PackageState::downloaded, 200},
    {1, "avx_2_linux", "2", "avx2", PackageState::downloaded, 300},
    {1, "av_2_linux64", "2", "av64", PackageState::downloaded, 400},
    {1, "a_b", "1", "ab-exact", PackageState::downloaded, 100},
    {1, "aXb", "1", "axb", PackageState::downloaded, 500},
    {1, "new_1_linux", "1", "nw0", PackageState::downloading, 100},
    {1, "new_1_linux", "2", "nw4", PackageState::removed, 110},
    {1, "new_1_linux", "7", "nw7", PackageState::content_invalid, 120},
    {1, "new_1_linux", "8", "nw8", PackageState::download_failed, 130},
    {1, "dis_1_linux", "1", "dis1", PackageState::disabled, 100},
    {1, "dis_2_linux", "2", "dis2", PackageState::production, 200},
    {1, "stg_1_linux", "1", "stg1", PackageState::staging, 100},
    {1, "man_1_linux", "1", "manA", PackageState::downloaded, 100},
    {1, "man_1_linux", "2", "manB", PackageState::staging, 200},
    {1, "man_1_linux", "3", "manC", PackageState::production, 300},
};

using Operation = std::function<QString(UpdatePoolPrivate&)>;

// Spelled as PostgreSQL spells a boolean cast to text, so both kinds of answer read alike.
QString yes(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// One operation on a store with the fixture's records, its answer as text,
// then optionally the answer of one SQL query on the records afterwards,
// and whether the changed flag is set afterwards.
struct Case
{
    // Names the row in the test's name and in failure output, so it has to differ from row to row.
    const char* name;
    // 1 picks the engine store, 2 the database store; the test also computes the other one as 3
    // minus this value.
    int store;
    Operation operation;
    QString answer;
    // Left empty, the query is skipped and the field after it is not looked at.
    QString afterSql = {};
    QString after = {};
    // The flag of the store that ran the operation. It can be set although no record changed, as
    // in the row that disables an engine without packages.
    bool changed = false;
};

// The folder names are pasted into the SQL as they are, so the caller supplies the quotes and
// commas: "'av1','av2'" gives a text such as av1=9,av2=9. States show as their stored numbers, and
// ordering by folder keeps the text stable whatever order the rows are in.
QString statesOf(const char* folders)
{
    return QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY folder) FROM engine.package "
                          "WHERE package_type = 1 AND folder IN (%1)")
        .arg(QString::fromLatin1(folders));
}

// The folders of records, in the order given.
QString foldersOf(const QList<Package>& packages)
{
    // An empty list gives an empty text, which is what the rows with a renamed table expect from
    // the list operations.
    QStringList folders;
    for (const Package& p : packages)
        folders.append(p.folder);
    return folders.join(u',');
}

// The count of records, then whether the folders named are among them.
QString countAndHolds(const QList<Package>& packages, std::initializer_list<const char*> folders)
{
    // For the catalogue, 17 engine rows less the removed nw4 make 16, and the answer starts
    // "16,false" because nw4 is the first folder asked about. The count catches a stray record
    // that the named folders alone would not show.
    QStringList answer{QString::number(packages.size())};
    // Splitting the joined text compares whole folder names, so av1 would not be found inside a
    // longer name. An empty text splits into one empty entry, which matches no real folder.
    const QStringList held = foldersOf(packages).split(u',');
    for (const char* folder : folders)
        answer.append(yes(held.contains(QString::fromLatin1(folder))));
    return answer.join(u',');
}

// Each row runs as a test of its own on freshly inserted records, so a row that changes states has
// no effect on the next one and rows can be moved or added freely.
const Case Cases[] = {
    {"a row gives its paths, numbers and the stored generated flag", 1,
     [](UpdatePoolPrivate& s) -> QString { return updatetest::recordLine(s.getPackagesWithId(QStringLiteral("x_1_linux")).value(0)); },
     QStringLiteral("x_1_linux|X AV|av|1.0|x_1_linux_Ab12Cd/avengine.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|3|100|"
                    "x_1_linux_Ab12Cd|false")},
    {"the database store answers its own record of the same engine id", 2,
     [](UpdatePoolPrivate& s) -> QString {
         // All matches are joined rather than the first one taken: the engine store holds a record
         // with this same id, and a leak between stores would show as a second line.
         QStringList lines;
         for (const Package& p : s.getPackagesWithId(QStringLiteral("x_1_linux")))
             lines.append(updatetest::recordLine(p));
         return lines.join(u'\n');
     },
     QStringLiteral("x_1_linux|X AV|av|db1|x_1_linux_Db0000/db.zip|x_1_linux_Db0000/packagedescriptor.yml|1|150|"
                    "x_1_linux_Db0000|true")},
    {"packages of an exact id with an underscore are only its own", 1,
     [](UpdatePoolPrivate& s) -> QString { return QString::number(s.getPackagesWithId(QStringLiteral("a_b")).size()); },
     QStringLiteral("1")},
    {"packages of any interface number by the wildcard form", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The star stands for the interface number alone. avx_2_linux and av_2_linux64 must stay
         // out, which they would not if the underscores matched any character or the end were left
         // open.
         QStringList folders;
         for (const Package& p : s.getPackagesWithId(QStringLiteral("av_*_linux")))
             folders.append(p.folder);
         return folders.join(u',');
     },
     QStringLiteral("av1,av2")},
    {"latest folder of any interface number skips other engines", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("av_1_linux"), false); },
     QStringLiteral("av2")},
    {"latest folder of the exact id", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("av_1_linux"), true); },
     QStringLiteral("av1")},
    {"an exact id with an underscore finds only itself", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("a_b"), true); },
     QStringLiteral("ab-exact")},
    {"an exact id of a percent sign finds nothing", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("%"), true); }, QString()},
    {"an engine whose packages never got installable is brand new", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The new_* records are downloading, removed, invalid and failed, so interface number 3
         // counts as brand new. av_7_linux has no record itself, but av_1_linux and av_2_linux are
         // downloaded, which is enough to answer false.
         return yes(s.isBrandNewPackage(QStringLiteral("new_3_linux"))) + u','
                + yes(s.isBrandNewPackage(QStringLiteral("av_7_linux")));
     },
     QStringLiteral("true,false")},
    {"a version counts as downloaded unless downloading, invalid or failed", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The versions map to states in the fixture: 1 is downloading, 2 removed, 7 invalid and 8
         // failed. The removed one still counts, since it was once fetched.
         QStringList answers;
         for (const char* version : {"1", "2", "7", "8"})
             answers.append(yes(s.wasPackageDownloaded(QStringLiteral("new_1_linux"), QString::fromLatin1(version))));
         return answers.join(u',');
     },
     QStringLiteral("false,true,false,false")},
    {"updatable: a new or failed version, not a held one nor while the engine is tested", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // In order: a version not held, a failed one that may be tried again, a removed one that
         // counts as had, the production one, and a new version of an engine whose other interface
         // number is in staging. The last shows that the staging check looks beyond the exact id,
         // as only stg_1_linux has a record.
         return QStringList{yes(s.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2.0"))),
                            yes(s.isUpdatable(QStringLiteral("new_1_linux"), QStringLiteral("8"))),
                            yes(s.isUpdatable(QStringLiteral("new_1_linux"), QStringLiteral("2"))),
                            yes(s.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("1.0"))),
                            yes(s.isUpdatable(QStringLiteral("stg_2_linux"), QStringLiteral("9")))}
             .join(u',');
     },
     QStringLiteral("true,true,false,false,false")},
    {"the package of a state of any interface number and any version", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getPackage(QStringLiteral("dis_2_linux"), PackageState::disabled, {}).folder; },
     QStringLiteral("dis1")},
    {"the package of a version by the any-version form", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The first call puts an SQL percent sign where the interface number goes. The second
         // asks for a version that is not recorded and gets a package with an empty engine id,
         // hence the trailing comma in the answer.
         return s.getPackage(QStringLiteral("x_%_linux"), PackageState::production, QStringLiteral("1.0")).folder + u','
                + s.getPackage(QStringLiteral("x_1_linux"), PackageState::production, QStringLiteral("2.0")).engineId;
     },
     QStringLiteral("x_1_linux_Ab12Cd,")},
    {"disabled when any version is disabled", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // Only dis_1_linux has a disabled record; asking for dis_2_linux, which is itself in
         // production, still answers true.
         return yes(s.isDisabled(QStringLiteral("dis_2_linux"))) + u',' + yes(s.isDisabled(QStringLiteral("x_1_linux")));
     },
     QStringLiteral("true,false")},
    {"state and folder pairs of the manual-update states in row order", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // manC is in production and is left out, so the two pairs are downloaded (1) and staging
         // (2). The numbers are the stored state values.
         QStringList pairs;
         for (const auto& [state, folder] : s.getPackageStateById(QStringLiteral("man_1_linux")))
             pairs.append(QString::number(int(state)) + u':' + folder);
         return pairs.join(u',');
     },
     QStringLiteral("1:manA,2:manB")},
    {"pinning is kept per engine and store", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The pin is set through interface number 3 and read through number 1, so both share one
         // pin. A list in braces is evaluated from left to right, which keeps these calls in the
         // order written; as arguments of an ordinary function call they would have no fixed
         // order.
         return QStringList{yes(s.isPinned(QStringLiteral("x_1_linux"))),
                            yes(s.setEnginePinnedState(QStringLiteral("x_3_linux"), true)),
                            yes(s.isPinned(QStringLiteral("x_1_linux"))),
                            yes(s.setEnginePinnedState(QStringLiteral("x_1_linux"), false)),
                            yes(s.isPinned(QStringLiteral("x_1_linux")))}
             .join(u',');
     },
     QStringLiteral("false,true,true,true,false")},
    {"disabling an engine changes its live packages of every interface number", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.toggleEngineDisableById(QStringLiteral("av_1_linux"), PackageState::disabled)); },
     QStringLiteral("true"), statesOf("'av1','av2','avx2','av64'"), QStringLiteral("av1=9,av2=9,av64=1,avx2=1"), true},
    {"enabling an engine changes only its disabled packages", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // Only dis1 goes from 9 to 1. dis2 belongs to the same engine but is in production and
         // must keep its 3.
         return yes(s.toggleEngineEnableById(QStringLiteral("dis_1_linux"), PackageState::downloaded));
     },
     QStringLiteral("true"), statesOf("'dis1','dis2'"), QStringLiteral("dis1=1,dis2=3"), true},
    {"disabling an engine without packages changes nothing", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.toggleEngineDisableById(QStringLiteral("none_1_linux"), PackageState::disabled)); },
     QStringLiteral("false"), {}, {}, true},
    {"a state change by folder", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.updatePackageState(QStringLiteral("av1"), PackageState::staging)); },
     QStringLiteral("true"), statesOf("'av1','av2'"), QStringLiteral("av1=2,av2=1"), true},
    {"a state change of the latest live folder of the exact id", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The last argument asks for the exact id: only av2 becomes 3, while av1 of the other
         // interface number keeps its 1.
         return yes(s.modifyStateById(QStringLiteral("av_2_linux"), PackageState::production, true));
     },
     QStringLiteral("true"), statesOf("'av1','av2'"), QStringLiteral("av1=1,av2=3"), true},
    {"no state change for an engine without live packages", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // Downloading, removed, invalid and failed packages are not candidates. The answer is
         // false and, unlike disabling an engine without packages, the changed flag stays unset.
         return yes(s.modifyStateById(QStringLiteral("new_1_linux"), PackageState::production, false));
     },
     QStringLiteral("false"), statesOf("'nw0','nw4'"), QStringLiteral("nw0=0,nw4=4")},
    {"failing a package", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The call has no answer, so the row relies on the state afterwards, 8, and on the flag.
         s.errorPackage(QStringLiteral("av2"));
         return QString();
     },
     QString(), statesOf("'av2'"), QStringLiteral("av2=8"), true},
    {"packages by state, oldest first", 1,
     [](UpdatePoolPrivate& s) -> QString { return foldersOf(s.getPackagesByState(PackageState::staging)); },
     QStringLiteral("stg1,manB")},
    {"the catalogue keeps production and leaves out removed packages", 1,
     [](UpdatePoolPrivate& s) -> QString { return countAndHolds(s.getPackages(), {"nw4", "dis1", "nw8", "manC"}); },
     QStringLiteral("16,false,true,true,true")},
    {"the status list leaves out disabled packages too", 1,
     [](UpdatePoolPrivate& s) -> QString { return countAndHolds(s.getPackagesStatus(), {"nw4", "dis1", "nw8", "manC"}); },
     QStringLiteral("15,false,false,true,true")},
    {"the clean-up list keeps every folder but removed ones", 1,
     [](UpdatePoolPrivate& s) -> QString { return countAndHolds(s.getPackagesForCleanup(), {"nw4", "dis1", "nw8", "nw0"}); },
     QStringLiteral("16,false,true,true,true")},
    {"the database store's lists hold only its own records", 2,
     [](UpdatePoolPrivate& s) -> QString {
         // Seven lists are read in one row because the database store has a single record: any
         // other folder or id in the answer comes from the engine store. Semicolons part the lists
         // and a plus sign would join entries within the last three.
         return QStringList{foldersOf(s.getPackages()), foldersOf(s.getPackagesStatus()),
                            foldersOf(s.getPackagesForCleanup()), foldersOf(s.getPackagesByState(PackageState::downloaded)),
                            s.getFolders(PackageState::downloaded).join(u'+'), s.getEngineIds(PackageState::downloaded).join(u'+'),
                            s._getAvailableFolders().join(u'+')}
             .join(u';');
     },
     QStringLiteral("x_1_linux_Db0000;x_1_linux_Db0000;x_1_linux_Db0000;x_1_linux_Db0000;x_1_linux_Db0000;x_1_linux;"
                    "x_1_linux_Db0000")},
    {"engine names and ids of the store type", 2,
     [](UpdatePoolPrivate& s) -> QString {
         // Folder and version are printed to show that they come back empty: this list fills in
         // only the engine's name and id.
         QStringList names;
         for (const Package& p : s.getGlobalAVNames())
             names.append(p.name + u'|' + p.engineId + u'|' + p.folder + u'|' + p.version);
         return names.join(u',');
     },
     QStringLiteral("X AV|x_1_linux||")},
    {"engine ids and folders by state", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The staging ids follow download time, 100 for stg_1_linux before 200 for man_1_linux.
         // No package is being exported, so the last part is empty.
         return s.getEngineIds(PackageState::staging).join(u',') + u';' + s.getFolders(PackageState::downloading).join(u',')
                + u';' + s.getFolders(PackageState::exporting).join(u',');
     },
     QStringLiteral("stg_1_linux,man_1_linux;nw0;")},
    {"the folders expected on disk leave out removed and failed packages", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // 17 engine records less the removed nw4 and the failed nw8 leave 15. An invalid package
         // such as nw7 is still expected to have its folder.
         const QList<QString> folders = s._getAvailableFolders();
         return QString::number(folders.size()) + u',' + yes(folders.contains(QStringLiteral("nw4"))) + u','
                + yes(folders.contains(QStringLiteral("nw8"))) + u',' + yes(folders.contains(QStringLiteral("nw7")));
     },
     QStringLiteral("15,false,false,true")},
    {"older folders of any interface number, never the package's own", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // The time limit is strict. With 300, manA (100) and manB (200) are older but manC (300)
         // is not; with 100 nothing is older than manA, so the middle part is empty. The limit 250
         // takes in av1 and av2.
         return s.getOldFoldersFromDownloadTime(QStringLiteral("man_2_linux"), 300).join(u',') + u';'
                + s.getOldFoldersFromDownloadTime(QStringLiteral("man_1_linux"), 100).join(u',') + u';'
                + s.getOldFoldersFromDownloadTime(QStringLiteral("av_1_linux"), 250).join(u',');
     },
     QStringLiteral("manA,manB;;av1,av2")},
    {"the state of a folder, -1 for none", 1,
     [](UpdatePoolPrivate& s) -> QString {
         // -1 lies outside the stored states, so it cannot be mistaken for downloading, which is
         // 0.
         return QString::number(int(s.getStateByFolder(QStringLiteral("stg1")))) + u','
                + QString::number(int(s.getStateByFolder(QStringLiteral("none"))));
     },
     QStringLiteral("2,-1")},
    {"the state of a folder of the other store is -1", 2,
     [](UpdatePoolPrivate& s) -> QString { return QString::number(int(s.getStateByFolder(QStringLiteral("stg1")))); },
     QStringLiteral("-1")},
    {"a failed package of the other store is not touched", 2,
     [](UpdatePoolPrivate& s) -> QString {
         // av2 is an engine folder and this is the database store, so its state stays 1. The
         // database store's flag is set all the same, because the call was made.
         s.errorPackage(QStringLiteral("av2"));
         return QString();
     },
     QString(), statesOf("'av2'"), QStringLiteral("av2=1"), true},
};

// GoogleTest finds this overload through the type's namespace and prints the row's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// The real database module with the fixture's records in both stores; each
// store's folder is a folder of the test's own.
class UpdatePoolPrivateIT : public testsupport::DbpgSuite<UpdatePoolPrivateIT>
{
public:
    // Public and static, so that the base template, which takes this class as its argument, can
    // reach them without an object.
    static constexpr const char* database = "updatepool_it";
    static constexpr const char* instance = "updatepool-core";
    static constexpr bool requireCluster = true;

protected:
    // Runs before each test. The tables for result templates and dependency information are not
    // emptied here, so a test that needs them empty has to see to that itself.
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // usable directory.
        ASSERT_TRUE(folders.isValid());
        // Emptied before init so that start-up finds no records left by an earlier test to
        // reconcile.
        sql(QStringLiteral("DELETE FROM engine.package; DELETE FROM engine.pin; DELETE FROM engine.configuration"));
        engines.init(manager);
        databases.init(manager);
        // Has to follow both init calls: none of the fixture's folders exist on disk, and init
        // would remove records such as av1 as lost.
        insert(FixtureRows);
    }

    // Goes straight to the database, so reading or preparing records this way leaves the stores'
    // changed flags alone.
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // A template because the fixture passes a plain array while single tests pass a QList.
    template <typename Rows>
    void insert(const Rows& rows)
    {
        // The engine store's instance id serves the rows of both stores; which store a row belongs
        // to is decided by its first value.
        updatetest::insertRows(setup, engines.getInstanceId(), rows);
    }

    // Any number but 1 gives the database store.
    UpdatePoolPrivate& store(int type) { return type == 1 ? engines : databases; }

    // Declared before the stores because their initialisers call it, and members are built in the
    // order of declaration. They are destroyed in reverse, so the directory outlives both stores.
    QTemporaryDir folders;
    // filePath only composes the path. The av folder does not exist until a test creates it.
    UpdatePoolPrivate engines{folders.filePath(QStringLiteral("av")), PackageTypeEnum::engine};
    UpdatePoolPrivate databases{folders.filePath(QStringLiteral("db")), PackageTypeEnum::database};
};

// Parameterised tests need a fixture of their own: the plain one is also used by TEST_F tests,
// which have no parameter to supply.
class UpdatePoolPrivateOperationIT : public UpdatePoolPrivateIT, public testing::WithParamInterface<Case>
{
};

// The operation runs first, then the records are read, then the flags, so each check sees the
// effect of that one call.
TEST_P(UpdatePoolPrivateOperationIT, AnswersAsTheStoreReadsItAndSetsTheChangedFlagAsTold)
{
    const Case& c = GetParam();
    UpdatePoolPrivate& s = store(c.store);
    EXPECT_EQ(c.operation(s), c.answer);
    if (!c.afterSql.isEmpty()) {
        // The query runs after the operation and shows what was really stored, which the
        // operation's own answer does not prove.
        EXPECT_EQ(sql(c.afterSql), c.after);
    }
    EXPECT_EQ(s.getUpdateState(), c.changed);
    // 3 - 1 gives 2 and 3 - 2 gives 1, so this is the other store. Work in one store must not mark
    // the other as changed.
    EXPECT_FALSE(store(3 - c.store).getUpdateState());
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolPrivateOperationIT, testing::ValuesIn(Cases), testsupport::rowName<Case>);

TEST_F(UpdatePoolPrivateIT, APackageIsCreatedInAnOwnerOnlyFolderWithItsRecordAndOneBlankConfiguration)
{
    // The package folder goes below this one, which has to exist first, since the fixture does not
    // make it.
    ASSERT_TRUE(QDir().mkpath(folders.filePath(QStringLiteral("av"))));
    const QDir parent(folders.filePath(QStringLiteral("av")));

    const QString path = engines.createPackage(parent, QStringLiteral("x_1_linux"), QStringLiteral("2.0"), false);
    const QString name = QFileInfo(path).fileName();
    // The folder is named by the engine id and six random letters or digits, so the test can check
    // only the pattern and uses the name found for its later queries.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^x_1_linux_[0-9A-Za-z]{6}$")).match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(path, parent.absoluteFilePath(name));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(updatetest::permissionsOf(path), updatetest::OwnerOnly);
    // The configuration id is the engine id without its interface number: x_1_linux gives x_linux.
    // State 0 is downloading, where a new package starts.
    EXPECT_EQ(sql(QStringLiteral("SELECT engine_id || '|' || config_id || '|' || version || '|' || state || '|' "
                                 "|| generated || '|' || package_type FROM engine.package WHERE folder = '%1'")
                      .arg(name)),
              QStringLiteral("x_1_linux|x_linux|2.0|0|false|1"));
    // The time is stored in milliseconds. A missing or unreadable value converts to 0 and would
    // make the difference below far greater than the minute allowed.
    const qint64 stored = sql(QStringLiteral("SELECT download_time FROM engine.package WHERE folder = '%1'").arg(name))
                              .toLongLong();
    EXPECT_LE(QDateTime::currentMSecsSinceEpoch() - stored, 60000);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.configuration WHERE config_id = 'x_linux'")),
              QStringLiteral("1"));
    EXPECT_TRUE(engines.getUpdateState());
    // Resetting clears the flag, so a later check of it tells about later calls only.
    EXPECT_EQ(engines.resetUpdateState(), 1);
    EXPECT_FALSE(engines.getUpdateState());

    // The engine has its configuration record now; a generated package of
    // another interface number keeps its flag.
    const QString second = engines.createPackage(parent, QStringLiteral("x_2_linux"), QStringLiteral("3.0"), true);
    ASSERT_FALSE(second.isEmpty());
    // The folder name is random here too, so the record is found by the last part of the path
    // returned.
    EXPECT_EQ(sql(QStringLiteral("SELECT generated FROM engine.package WHERE folder = '%1'")
                      .arg(QFileInfo(second).fileName())),
              QStringLiteral("true"));
    // The generated flag is the tenth field of the record line, index 9. The empty version means
    // any version, and the lookup by state spans interface numbers, so both packages made here
    // fit; the answer has to be the second one, since the first has the flag unset.
    EXPECT_EQ(updatetest::recordLine(engines.getPackage(QStringLiteral("x_2_linux"), PackageState::downloading, {}))
                  .section(u'|', 9),
              QStringLiteral("true"));
}

TEST_F(UpdatePoolPrivateIT, NamesAlreadyRecordedAreDrawnAnewAndTheirFoldersRemoved)
{
    ASSERT_TRUE(QDir().mkpath(folders.filePath(QStringLiteral("av"))));
    const QDir parent(folders.filePath(QStringLiteral("av")));
    // A name recorded only in the other store is free in this one.
    insert(QList<Row>{{1, "e_1_linux", "1", "e_1_linux_AAAAAA", PackageState::removed, 10},
            {1, "e_1_linux", "1", "e_1_linux_BBBBBB", PackageState::download_failed, 20},
            {2, "e_1_linux", "1", "e_1_linux_CCCCCC", PackageState::downloaded, 30}});
    // Replaces the random suffixes with a fixed sequence so that the clashes are certain. The
    // first two names are taken in this store, even though one record is removed and the other
    // failed, so the third is the first that can be used.
    UpdatePoolPrivateTestAccess::presetSuffixes(
        engines, {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB"), QStringLiteral("CCCCCC")});

    const QString path = engines.createPackage(parent, QStringLiteral("e_1_linux"), QStringLiteral("2"), false);
    EXPECT_EQ(path, parent.absoluteFilePath(QStringLiteral("e_1_linux_CCCCCC")));
    // One entry shows that the folders made for the two rejected names were cleaned up again.
    EXPECT_EQ(updatetest::folderEntries(parent.path()), QStringList{QStringLiteral("e_1_linux_CCCCCC")});
    // The type condition matters: the folder name now stands in both stores, with version 1 in the
    // database store and 2 in this one.
    EXPECT_EQ(sql(QStringLiteral("SELECT version FROM engine.package WHERE package_type = 1 AND folder = "
                                 "'e_1_linux_CCCCCC'")),
              QStringLiteral("2"));
}

TEST_F(UpdatePoolPrivateIT, RemovingAPackageDeletesItsRecordAndFolderAndAGoneFolderIsNoFault)
{
    const QString base = folders.filePath(QStringLiteral("av"));
    // A file inside a subfolder means that the removal has to be recursive; removing just an empty
    // directory would fail.
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/av1/sub")));
    updatetest::writeFile(base + QStringLiteral("/av1/sub/file"), "x");
    testsupport::LogCapture log;

    engines.removePackage(QStringLiteral("av1"));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/av1")));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.package WHERE folder = 'av1'")), QStringLiteral("0"));
    EXPECT_TRUE(engines.getUpdateState());

    // Without the reset the flag from the first removal would hide whether the next call sets it.
    engines.resetUpdateState();
    engines.removePackage(QStringLiteral("av2"));
    EXPECT_TRUE(engines.getUpdateState());
    EXPECT_EQ(log.countId(4344), 0);

    // The record is gone already: nothing answered, nothing changed.
    engines.resetUpdateState();
    engines.removePackage(QStringLiteral("av2"));
    EXPECT_FALSE(engines.getUpdateState());
    // The capture spans the whole test, so a count of one also shows that the two earlier removals
    // did not log this line.
    EXPECT_EQ(log.countId(4343), 1);
}

TEST_F(UpdatePoolPrivateIT, RemovingOnlyTheFolderKeepsTheRecord)
{
    const QString base = folders.filePath(QStringLiteral("av"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/av2")));
    engines.removeFolderPackage(QStringLiteral("av2"));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/av2")));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.package WHERE folder = 'av2'")), QStringLiteral("1"));
    // The flag follows changes to records; deleting just the folder leaves it unset.
    EXPECT_FALSE(engines.getUpdateState());
}

TEST_F(UpdatePoolPrivateIT, TheDescriptorsArchiveNameAndEngineComeBackInThePackageRow)
{
    const QString path = folders.filePath(QStringLiteral("packagedescriptor.yml"));
    // The file carries an empty archive entry. The names are set on the object after loading, so
    // what comes back from the database was taken from the object.
    updatetest::writeFile(path, "---\narchive: {}\n...\n");
    PackageDescriptor descriptor(path, true);
    descriptor.archive.name = QStringLiteral("avengine.zip");
    descriptor.engine.name = QStringLiteral("Av Engine");
    descriptor.engine.type = QStringLiteral("av");

    engines.updatePackageInfo(QStringLiteral("av1"), descriptor);
    // Version 1 singles out av1, since av2 has version 2. The archive name is stored bare and
    // comes back joined to the folder, as av1/avengine.zip, while engine id, state and time keep
    // their fixture values.
    EXPECT_EQ(updatetest::recordLine(engines.getPackage(QStringLiteral("av_1_linux"), PackageState::downloaded,
                                                        QStringLiteral("1"))),
              QStringLiteral("av_1_linux|Av Engine|av|1|av1/avengine.zip|av1/packagedescriptor.yml|1|100|av1|false"));
    // Writing a package's descriptive fields does not count as a change of state.
    EXPECT_FALSE(engines.getUpdateState());
}

TEST_F(UpdatePoolPrivateIT, AStateListWrittenWithBlanksIsRefusedBeforeAnythingIsSent)
{
    QVariant result;
    QString error;
    int code = 0;
    // Calls the database module directly, past the store's own methods, to check the form of the
    // state list: commas with blanks between the numbers are turned down.
    EXPECT_FALSE(engines.invoke(QStringLiteral("engine.toggleEngineOff"),
                                QVariantList{engines.getInstanceId(), 1, QStringLiteral("1, 2, 3, 5, 6"),
                                             QStringLiteral("av_linux"), 9},
                                result, error, &code));
    EXPECT_EQ(code, -303) << error.toStdString();
    // Had the call gone through, both packages would be at 9, the state asked for.
    EXPECT_EQ(sql(statesOf("'av1','av2'")), QStringLiteral("av1=1,av2=1"));
}

namespace {

// A text answer that shows the null text apart from the empty one.
QString shown(const QString& text)
{
    // Needed because QString compares null and empty as equal, so EXPECT_EQ alone could not tell
    // them apart. Null gives <null> and empty gives a pair of quotes.
    return text.isNull() ? QStringLiteral("<null>") : u'"' + text + u'"';
}

// An operation while a table of schema "engine" is renamed away: its
// answer and the one log line it must write.
struct Broken
{
    const char* name;
    // Without the schema, which the test adds. It has to be the table the operation uses, or
    // nothing fails.
    const char* table;
    Operation operation;
    // What the caller gets when the query fails: an empty text for lists, otherwise the fallback
    // shown in the row.
    QString answer;
    // The log line that must appear exactly once while the table is away and not at all once it is
    // back.
    quint64 id;
    // Rows whose line is logged under another category override this.
    const char* category = "common.update";
};

// Gives an operation without a return value a fixed text, so it fits the same row type; reaching
// "done" also shows that the failure did not throw.
QString none(const std::function<void()>& call)
{
    call();
    return QStringLiteral("done");
}

// The fallbacks differ by purpose. A failed read gives an empty text for a configuration,
// "invalid" for a schema and null for a template or dependency information, and callers can tell
// these apart only if they stay as they are.
const Broken BrokenRows[] = {
    {"packages by state", "package",
     [](UpdatePoolPrivate& s) { return foldersOf(s.getPackagesByState(PackageState::downloaded)); }, {}, 945},
    {"catalogue", "package", [](UpdatePoolPrivate& s) { return foldersOf(s.getPackages()); }, {}, 341},
    {"status list", "package", [](UpdatePoolPrivate& s) { return foldersOf(s.getPackagesStatus()); }, {}, 4835},
    {"clean-up list", "package", [](UpdatePoolPrivate& s) { return foldersOf(s.getPackagesForCleanup()); }, {}, 4836},
    {"engine names", "package", [](UpdatePoolPrivate& s) { return foldersOf(s.getGlobalAVNames()); }, {}, 4345},
    {"engine ids by state", "package",
     [](UpdatePoolPrivate& s) { return s.getEngineIds(PackageState::downloaded).join(u','); }, {}, 4098},
    {"folders by state", "package",
     [](UpdatePoolPrivate& s) { return s.getFolders(PackageState::downloaded).join(u','); }, {}, 4096,
     "common.rest.db"},
    {"folders expected on disk", "package", [](UpdatePoolPrivate& s) { return s._getAvailableFolders().join(u','); },
     {}, 4097},
    {"older folders", "package",
     [](UpdatePoolPrivate& s) { return s.getOldFoldersFromDownloadTime(QStringLiteral("av_1_linux"), 900).join(u','); },
     {}, 4837, "common.rest.db"},
    {"state by folder", "package",
     [](UpdatePoolPrivate& s) { return QString::number(int(s.getStateByFolder(QStringLiteral("av1")))); },
     QStringLiteral("-1"), 1227},
    {"blank configuration", "configuration",
     [](UpdatePoolPrivate& s) { return yes(s._createEmptyEngineConfigurationEntry(QStringLiteral("av_1_linux"))); },
     QStringLiteral("false"), 3045},
    {"configuration written", "configuration",
     [](UpdatePoolPrivate& s) { return yes(s.setEngineConfiguration(QStringLiteral("av_1_linux"), QStringLiteral("{}"))); },
     QStringLiteral("false"), 1836},
    {"configuration read", "configuration",
     [](UpdatePoolPrivate& s) { return shown(s.getEngineConfiguration(QStringLiteral("av_1_linux"))); },
     QStringLiteral("\"\""), 4099},
    {"schema written", "configuration",
     [](UpdatePoolPrivate& s) { return yes(s.setEngineSchema(QStringLiteral("av_1_linux"), QStringLiteral("{}"))); },
     QStringLiteral("false"), 3044},
    {"schema read", "configuration",
     [](UpdatePoolPrivate& s) { return shown(s.getEngineSchema(QStringLiteral("av_1_linux"))); },
     QStringLiteral("\"invalid\""), 4100},
    {"configuration removed", "configuration",
     [](UpdatePoolPrivate& s) { return none([&] { s.removeEngineConfigurations(QStringLiteral("av_1_linux")); }); },
     QStringLiteral("done"), 4283},
    {"template saved", "result_template",
     [](UpdatePoolPrivate& s) { return yes(s.saveResultTemplate(QString(64, u'a'), QStringLiteral("t"))); },
     QStringLiteral("false"), 5065, "common.result_preference"},
    {"template read", "result_template",
     [](UpdatePoolPrivate& s) { return shown(s.getResultTemplate(QString(64, u'a'))); }, QStringLiteral("<null>"),
     5067, "common.result_preference"},
    {"dependency information read", "dependency_info",
     [](UpdatePoolPrivate& s) { return shown(s.getEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1"))); },
     QStringLiteral("<null>"), 5119},
    {"dependency information written", "dependency_info",
     [](UpdatePoolPrivate& s) {
         return none([&] { s.updateEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1"), QStringLiteral("{}")); });
     },
     QStringLiteral("done"), 5118},
};

void PrintTo(const Broken& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class UpdatePoolPrivateBrokenIT : public UpdatePoolPrivateIT, public testing::WithParamInterface<Broken>
{
};

// Runs each operation twice, first with its table missing and then with the table present but
// empty, so that a real failure and a plain lack of records are told apart in the log.
TEST_P(UpdatePoolPrivateBrokenIT, AFailureLogsOneLineAndAnEmptySuccessNone)
{
    const Broken& row = GetParam();
    const QString table = QString::fromLatin1(row.table);
    {
        // The second statement undoes the first when the object goes out of scope, also when an
        // ASSERT leaves the test early. The inner block ends before the tables are used again by
        // their own names.
        const testsupport::ScopedSql broken(
            setup, QStringLiteral("ALTER TABLE engine.%1 RENAME TO %1_gone").arg(table),
            QStringLiteral("ALTER TABLE engine.%1_gone RENAME TO %1").arg(table));
        // Opened after the rename, so that it holds just what the operation writes.
        testsupport::LogCapture log;
        EXPECT_EQ(row.operation(engines), row.answer);
        const QList<QString> lines = log.sync();
        const QList<QString> failures = testsupport::linesOf(lines, row.id);
        // An ASSERT, because the checks below take the first line and need the list not to be
        // empty.
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.constFirst().contains(QStringLiteral("(%1)").arg(QString::fromLatin1(row.category))))
            << failures.constFirst().toStdString();
        EXPECT_TRUE(failures.constFirst().contains(QStringLiteral("error='"))) << failures.constFirst().toStdString();
        // Counts error lines under any id: one failure must not be reported a second time by
        // another layer.
        EXPECT_EQ(lines.filter(QStringLiteral("error='")).size(), 1);
    }
    // Possible only now that the renamed table has its name back. With no records left, the second
    // run succeeds without finding anything.
    sql(QStringLiteral("DELETE FROM engine.package; DELETE FROM engine.configuration; "
                       "DELETE FROM engine.result_template; DELETE FROM engine.dependency_info"));
    testsupport::LogCapture log;
    // The answer is ignored here; this run is about the log alone.
    row.operation(engines);
    EXPECT_EQ(log.countId(row.id), 0);
    EXPECT_TRUE(log.sync().filter(QStringLiteral("error='")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolPrivateBrokenIT, testing::ValuesIn(BrokenRows), testsupport::rowName<Broken>);

TEST_F(UpdatePoolPrivateIT, AnotherInstancesRecordsAreNeverSeen)
{
    // The next number stands for a second installation sharing the same tables.
    const QString other = QString::number(engines.getInstanceId() + 1);
    // The foreign records reuse the engine id man_1_linux and its configuration id, so only the
    // instance number separates them from the fixture's own. States 0, 2 and 3 are chosen so that
    // the lists by state and the start-up would each have something to pick up wrongly.
    sql(QStringLiteral("INSERT INTO engine.package (instance_id, package_type, folder, engine_id, config_id, state, "
                       "download_time) VALUES (%1, 1, 'oth0', 'man_1_linux', 'man_linux', 0, 1), "
                       "(%1, 1, 'oth2', 'man_1_linux', 'man_linux', 2, 2), (%1, 1, 'oth3', 'man_1_linux', 'man_linux', 3, 3); "
                       "INSERT INTO engine.configuration VALUES (%1, 'man_linux', 'theirs', 'their schema'); "
                       "INSERT INTO engine.dependency_info VALUES (%1, 1, 'man_1_linux', '1', 'theirs')")
            .arg(other));
    // The lists run together without separators, which does no harm: no folder in the fixture
    // contains "oth", so one search covers them all.
    const QString all = foldersOf(engines.getPackages()) + foldersOf(engines.getPackagesStatus())
                        + foldersOf(engines.getPackagesForCleanup())
                        + foldersOf(engines.getPackagesByState(PackageState::staging))
                        + engines.getFolders(PackageState::downloading).join(u',')
                        + engines._getAvailableFolders().join(u',')
                        + engines.getOldFoldersFromDownloadTime(QStringLiteral("man_1_linux"), 1000).join(u',');
    EXPECT_FALSE(all.contains(QStringLiteral("oth"))) << all.toStdString();
    EXPECT_EQ(int(engines.getStateByFolder(QStringLiteral("oth3"))), -1);
    // The other instance has a configuration under the same id; an empty answer shows that its
    // text was not read.
    EXPECT_EQ(shown(engines.getEngineConfiguration(QStringLiteral("man_1_linux"))), QStringLiteral("\"\""));
    EXPECT_EQ(engines.getEngineSchema(QStringLiteral("man_1_linux")), QStringLiteral("invalid"));
    EXPECT_EQ(shown(engines.getEngineDependencyInfoById(QStringLiteral("man_1_linux"), QStringLiteral("1"))),
              QStringLiteral("\"\""));

    engines.removeEngineConfigurations(QStringLiteral("man_1_linux"));
    // A second start-up. If it reached past its own instance it would drop oth0 as unfinished and
    // the others for lack of folders, so the unchanged states below are the proof.
    engines.init(manager);
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY folder) FROM engine.package "
                                 "WHERE instance_id = %1").arg(other)),
              QStringLiteral("oth0=0,oth2=2,oth3=3"));
    // The removal above named the same configuration id, yet the other instance's text has to
    // survive it.
    EXPECT_EQ(sql(QStringLiteral("SELECT configuration FROM engine.configuration WHERE instance_id = %1").arg(other)),
              QStringLiteral("theirs"));
}

TEST_F(UpdatePoolPrivateIT, TheFirstReadMakesTheBlankRecordThatEveryInterfaceNumberShares)
{
    testsupport::LogCapture log;
    EXPECT_EQ(shown(engines.getEngineConfiguration(QStringLiteral("av_1_linux"))), QStringLiteral("\"\""));
    // Reading created the record with both fields null. The caller saw an empty text, so the
    // database has to be asked to see the difference.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) || '|' || bool_and(configuration IS NULL AND schema IS NULL) "
                                 "FROM engine.configuration WHERE config_id = 'av_linux'")),
              QStringLiteral("1|true"));
    // A schema that is null in the record reads as "invalid", not as an empty text.
    EXPECT_EQ(engines.getEngineSchema(QStringLiteral("av_2_linux")), QStringLiteral("invalid"));

    // The null configuration is written back as the empty text, once.
    EXPECT_EQ(shown(engines.getEngineConfiguration(QStringLiteral("av_2_linux"))), QStringLiteral("\"\""));
    // In SQL, joining a null makes the whole result null. The answer "false|" is therefore
    // possible only with a stored empty text.
    EXPECT_EQ(sql(QStringLiteral("SELECT (configuration IS NULL) || '|' || configuration FROM engine.configuration "
                                 "WHERE config_id = 'av_linux'")),
              QStringLiteral("false|"));

    // Written through one interface number and read through the other, in both directions:
    // av_1_linux and av_2_linux both lead to the record av_linux.
    EXPECT_TRUE(engines.setEngineConfiguration(QStringLiteral("av_1_linux"), QStringLiteral("{\"a\": 1}")));
    EXPECT_TRUE(engines.setEngineSchema(QStringLiteral("av_2_linux"), QStringLiteral("{\"type\": \"object\"}")));
    EXPECT_EQ(engines.getEngineConfiguration(QStringLiteral("av_2_linux")), QStringLiteral("{\"a\": 1}"));
    EXPECT_EQ(engines.getEngineSchema(QStringLiteral("av_1_linux")), QStringLiteral("{\"type\": \"object\"}"));
    // Another engine whose id holds the same letters is not one of them.
    EXPECT_EQ(engines.getEngineSchema(QStringLiteral("av_2_linux64")), QStringLiteral("invalid"));
    // Setting a null text stores an empty one, so the schema then reads as empty and no longer as
    // "invalid".
    EXPECT_TRUE(engines.setEngineSchema(QStringLiteral("av_1_linux"), QString()));
    EXPECT_EQ(shown(engines.getEngineSchema(QStringLiteral("av_1_linux"))), QStringLiteral("\"\""));
    // The database store reads the engine's records of its instance too.
    EXPECT_EQ(databases.getEngineConfiguration(QStringLiteral("av_7_linux")), QStringLiteral("{\"a\": 1}"));

    // Removing by one interface number takes the configuration from all of them, as there is a
    // single shared record.
    engines.removeEngineConfigurations(QStringLiteral("av_2_linux"));
    const QList<QString> removing = log.linesWithId(4282);
    ASSERT_EQ(removing.size(), 1);
    // The log names the engine id that was passed in, not the configuration id av_linux.
    EXPECT_TRUE(removing.constFirst().contains(QStringLiteral("engine_id='av_2_linux'"))) << removing.constFirst().toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.configuration WHERE config_id = 'av_linux'")),
              QStringLiteral("0"));
    // This read finds nothing and starts again from a blank record, so the schema set earlier must
    // not reappear.
    EXPECT_EQ(engines.getEngineSchema(QStringLiteral("av_1_linux")), QStringLiteral("invalid"));
    EXPECT_TRUE(log.sync().filter(QStringLiteral("error='")).isEmpty());
}

TEST_F(UpdatePoolPrivateIT, ResultTemplatesAreSavedWhateverTheChecksSayAndComeBackByteForByte)
{
    struct Save
    {
        const char* name;
        QString hash;
        QString templ;
        int invalidHash;
        int emptyTemplate;
    };
    // 64 digits in mixed case. The other hashes are derived from it, each different, so every save
    // has a record of its own.
    const QString hex64 = QStringLiteral("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");
    // The hash check passes wherever 64 hexadecimal digits stand in a row: 65 digits and digits
    // inside other text log nothing, and only the 63-digit hash draws a line.
    const Save saves[] = {
        {"64 digits", hex64, QStringLiteral("{\"a\":1}"), 0, 0},
        {"63 digits", hex64.left(63), QStringLiteral("t"), 1, 0},
        {"65 digits", hex64 + u'0', QStringLiteral("t"), 0, 0},
        {"64 digits inside other text", u'x' + hex64 + u'y', QStringLiteral("t"), 0, 0},
        {"an empty template", QStringLiteral("e") + hex64.mid(1), QString(), 0, 1},
    };
    for (const Save& save : saves) {
        // A new capture for each save keeps the counts from adding up over the loop.
        testsupport::LogCapture log;
        // The checks only log; the save still answers true and the record is written.
        EXPECT_TRUE(engines.saveResultTemplate(save.hash, save.templ)) << save.name;
        EXPECT_EQ(log.countId(5063), save.invalidHash) << save.name;
        EXPECT_EQ(log.countId(5064), save.emptyTemplate) << save.name;
        EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.result_template WHERE hash = '%1'").arg(save.hash)),
                  QStringLiteral("1"))
            << save.name;
    }

    // Holds what could be altered on the way: letters outside ASCII, doubled backslashes, a
    // newline and tab, a single quote, the wildcards % and _, an escape sequence kept as text and
    // a trailing blank.
    const QString stored = QStringLiteral("{\"näme\": \"a\\\\b\",\n\t\"q\": \"'%_\\u00e9\"} ✓ ");
    // The loop already saved this hash with another template, so this save has to replace that
    // text.
    EXPECT_TRUE(engines.saveResultTemplate(hex64, stored));
    // Read through the other store: templates are not kept per store.
    EXPECT_EQ(databases.getResultTemplate(hex64), stored);
    EXPECT_EQ(engines.getResultTemplate(hex64.left(63)), QStringLiteral("t"));

    testsupport::LogCapture log;
    const QString missing = engines.getResultTemplate(QStringLiteral("f") + hex64.mid(1));
    // A missing template is null, which sets it apart from the empty template saved above. It logs
    // a line of its own, 5068, and not the one for a failed query.
    EXPECT_TRUE(missing.isNull());
    const QList<QString> lines = log.linesWithId(5068);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("(common.result_preference)"))) << lines.constFirst().toStdString();
}

TEST_F(UpdatePoolPrivateIT, DependencyInformationIsKeptPerEngineIdVersionAndStore)
{
    // The quotes and the percent sign would break or change the text if it were pasted into a
    // statement.
    const QString info = QStringLiteral("{\"messages\": [\"needs 'x' %\"]}");
    engines.updateEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.0"), info);
    EXPECT_EQ(engines.getEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.0")), info);
    // Kept by the engine id itself, not its configuration id.
    EXPECT_EQ(shown(engines.getEngineDependencyInfoById(QStringLiteral("av_2_linux"), QStringLiteral("1.0"))),
              QStringLiteral("\"\""));
    EXPECT_EQ(shown(engines.getEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.1"))),
              QStringLiteral("\"\""));
    // The engine store's entry has the same id and version, so an empty answer here shows that the
    // store type is part of the key.
    EXPECT_EQ(shown(databases.getEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.0"))),
              QStringLiteral("\"\""));

    // A second write for the same key replaces the first text.
    engines.updateEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.0"), QStringLiteral("{}"));
    EXPECT_EQ(engines.getEngineDependencyInfoById(QStringLiteral("av_1_linux"), QStringLiteral("1.0")), QStringLiteral("{}"));
}

// Start-up reconciliation over real folders: the store's records with the
// folders that are on disk.
class UpdatePoolPrivateInitIT : public UpdatePoolPrivateIT
{
protected:
    void SetUp() override
    {
        // The base sets up directory, tables and stores; its fixture records are then dropped, so
        // that the start-up under test sees only what the test inserts.
        UpdatePoolPrivateIT::SetUp();
        sql(QStringLiteral("DELETE FROM engine.package"));
        ASSERT_TRUE(QDir().mkpath(base));
    }

    void folderWithFile(const char* name)
    {
        // The nested file makes a kept folder recognisable as untouched and a removed one as
        // removed with its contents.
        ASSERT_TRUE(QDir(base).mkpath(QString::fromLatin1(name) + QStringLiteral("/sub")));
        updatetest::writeFile(base + u'/' + QString::fromLatin1(name) + QStringLiteral("/sub/file"), "x");
    }

    // With no records the aggregate is null, which compares equal to an empty text. States show as
    // numbers, as in statesOf.
    QString states(int store = 1)
    {
        return sql(QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY folder) FROM engine.package "
                                  "WHERE package_type = %1")
                       .arg(store));
    }

    // The same path the engine store was built with. It can use the directory because the base
    // class's members exist before this one.
    const QString base = folders.filePath(QStringLiteral("av"));
};

TEST_F(UpdatePoolPrivateInitIT, UnfinishedPackagesAndThoseWhoseFoldersWentAreReconciled)
{
    // The names tell state and disk: "kept" folders are created below, "gone" ones are not. Both
    // database-store records lack a folder as well.
    insert(QList<Row>{{1, "a_1_linux", "1", "dl-kept", PackageState::downloading, 10},
                      {1, "a_1_linux", "2", "dl-gone", PackageState::downloading, 20},
                      {1, "b_1_linux", "1", "st-kept", PackageState::staging, 30},
                      {1, "b_1_linux", "2", "st-gone", PackageState::staging, 40},
                      {1, "c_1_linux", "1", "pr-kept", PackageState::production, 50},
                      {1, "c_1_linux", "2", "pr-gone", PackageState::production, 60},
                      {1, "d_1_linux", "1", "fl-gone", PackageState::download_failed, 70},
                      {1, "d_1_linux", "2", "rm-gone", PackageState::removed, 80},
                      {1, "e_1_linux", "1", "dis-gone", PackageState::disabled, 90},
                      {2, "a_1_linux", "1", "db-dl", PackageState::downloading, 10},
                      {2, "a_1_linux", "2", "db-st", PackageState::staging, 20}});
    for (const char* name : {"dl-kept", "st-kept", "pr-kept"})
        folderWithFile(name);
    testsupport::LogCapture log;

    // The fixture's SetUp ran init once already; this call acts as a restart over the records just
    // inserted.
    engines.init(manager);
    // Unfinished downloads lose record and folder. st-kept falls back from staging 2 to downloaded
    // 1, and pr-kept stays at 3. fl-gone and rm-gone remain although their folders are missing,
    // since failed and removed packages are not expected on disk.
    EXPECT_EQ(states(), QStringLiteral("fl-gone=8,pr-kept=3,rm-gone=4,st-kept=1"));
    EXPECT_EQ(updatetest::folderEntries(base), (QStringList{QStringLiteral("pr-kept"), QStringLiteral("st-kept")}));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/st-kept/sub/file")));
    const QList<QString> lines = log.sync();
    QStringList removed;
    // Takes the text between folder=' and the next quote, which leaves the bare folder name from
    // each line.
    for (const QString& line : testsupport::linesOf(lines, 1800))
        removed.append(line.section(QStringLiteral("folder='"), 1).section(u'\'', 0, 0));
    // The test makes no claim about the order in which the folders are reported.
    removed.sort();
    // dl-gone is absent because unfinished downloads are dropped without this log line; it is
    // meant for packages whose folder should have been there.
    EXPECT_EQ(removed, (QStringList{QStringLiteral("dis-gone"), QStringLiteral("pr-gone"), QStringLiteral("st-gone")}));
    EXPECT_TRUE(testsupport::linesOf(lines, 1798).isEmpty());
    // The other store waits for its own start.
    EXPECT_EQ(states(2), QStringLiteral("db-dl=0,db-st=2"));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.package WHERE package_type = 1 AND state IN (0, 2)")),
              QStringLiteral("0"));

    databases.init(manager);
    // db-dl goes as an unfinished download and db-st because it has no folder, so nothing is left.
    EXPECT_EQ(states(2), QString());
    EXPECT_EQ(states(), QStringLiteral("fl-gone=8,pr-kept=3,rm-gone=4,st-kept=1"));
}

TEST_F(UpdatePoolPrivateInitIT, AStoredSchemaVersionOtherThanTenThrowsBeforeAnyChange)
{
    // Both records would be dropped by a normal start-up, so finding them unchanged shows that it
    // never got that far.
    insert(QList<Row>{{1, "a_1_linux", "1", "dl-kept", PackageState::downloading, 10},
                      {1, "b_1_linux", "1", "st-gone", PackageState::staging, 30}});
    folderWithFile("dl-kept");
    const QString instance = QString::number(engines.getInstanceId());
    // Restored to 10 at the end of the scope: SetUp does not touch this table, and the next test's
    // init would throw as well if 9 stayed.
    const testsupport::ScopedSql older(
        setup, QStringLiteral("UPDATE engine.schema_version SET version = 9 WHERE instance_id = %1").arg(instance),
        QStringLiteral("UPDATE engine.schema_version SET version = 10 WHERE instance_id = %1").arg(instance));
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared too.
    try {
        engines.init(manager);
        // Reached only if init returned, which would otherwise let the test pass without any
        // exception.
        ADD_FAILURE() << "init did not throw";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Schema version doesn't match expected version, expected = 10, actually = 9. Schema = engine"));
    }
    // The version check has to come before the reconciliation: states 0 and 2 are still there, and
    // so is the folder of the unfinished download.
    EXPECT_EQ(states(), QStringLiteral("dl-kept=0,st-gone=2"));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/dl-kept/sub/file")));
}

} // namespace updatepoolprivate_it
