/*
 * Runs an UpdatePool on a real database and a temporary folder tree, and checks which descriptor
 * files it asks for and which records and folders it makes or retires. A test seeds rows and
 * matching folders through start(), which also initialises and starts the pool, then passes
 * getPackageDownloadList a signed metadescriptor built in memory. Files, records and folders are
 * compared as short strings, so one table entry states a whole outcome. Seeded rows and the mode
 * come before initialisation, a pin after the start. Separate tests cover the yes-or-no queries,
 * interruption and the URL hook.
 */
#include "update/updatepool.h"

#include "update/metadescriptor.h"
#include "update/updatepoolprivate.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace updatepoolselection_it {

using tesk::update::ContentType;
using tesk::update::ENGINE_AND_DATABASE;
using tesk::update::MetaDescriptor;
using tesk::update::PackageState;
using tesk::update::UpdatePool;
using updatetest::Row;

// One metadescriptor entry: engine id, engine version, database version;
// the URLs and hashes are made from them.
struct Entry
{
    const char* id;
    // Empty leaves the three engine lines out of the entry, so it offers a database alone.
    const char* engineVersion;
    const char* databaseVersion;
    // Takes the place of the id in URLs and hashes when set. Two entries with equal ids need it to
    // be told apart: with "second" the database hash is d-second instead of d-x_2_linux.
    const char* tag = "";
};

// A metadescriptor signed by the trusted source, parsed.
MetaDescriptor metaDescriptorOf(const QList<Entry>& entries)
{
    QByteArray document = "---\n";
    for (const Entry& e : entries) {
        const QByteArray id = e.id;
        const QByteArray tag = QByteArray(e.tag).isEmpty() ? id : QByteArray(e.tag);
        document += "- engine_id: " + id + "\n";
        // Looks at the first character, so absence is written as an empty string; a null pointer
        // would be dereferenced here.
        if (*e.engineVersion) {
            document += "  engine_package_version: '" + QByteArray(e.engineVersion) + "'\n  engine_url: engines/" + tag
                        + ".yml\n  engine_descriptor_hash: e-" + tag + "\n";
        }
        // The single quotes make the version a YAML string; a bare 2 would be a number.
        document += "  database_package_version: '" + QByteArray(e.databaseVersion)
                    + "'\n  database_url: https://updates.test/db/" + tag + ".yml\n  database_descriptor_hash: d-"
                    + tag + "\n";
    }
    document += "...\n";
    // Signing takes the finished document, closing marker included, so all text has to be appended
    // before this.
    MetaDescriptor meta(updatetest::signedDescriptor(document));
    meta.parse();
    return meta;
}

// One run of the selection: rows already stored, entries offered, the mode, and what must come
// out. Store 1 holds engines under av, store 2 databases under db.
struct SelectionCase
{
    const char* name;
    QList<Row> rows;
    QList<Entry> entries;
    // False makes start() call disableDatabaseOnly() before the pool is initialised.
    bool databaseOnly;
    // Pins x_2_linux in the engine store, whatever the entries say, so it has a point only in a
    // case that offers that id.
    bool pinEngine;
    // "<av|db> <url> <hash>" per item, in order.
    QList<QString> items;
    // The records afterwards by store, "new <id>" for the ones made.
    QString engines;
    // Comma-separated name=state pairs in name order, as the query in records() returns them:
    // "d2p=3,new x_2_linux=0" is a kept production row followed by a record just made.
    QString databases;
    // A debug line that must be logged, 0 for none.
    quint64 logged;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SelectionCase; failures then show the case title instead of raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os)
{
    *os << c.name;
}

// What metaDescriptorOf yields for x_2_linux without a tag, in the form the test builds from a
// returned file. These two strings must stay above the table, which copies them during static
// initialisation in file order.
const QString x2Engine = QStringLiteral("av engines/x_2_linux.yml e-x_2_linux");
const QString x2Database = QStringLiteral("db https://updates.test/db/x_2_linux.yml d-x_2_linux");

// Ids compete when they share the part before the interface number: x_1_linux and x_2_linux do,
// y_1_linux stays out of it. In the retiring case x1d goes to state 4, while x1f, a failed
// download, is in no expected list, so both its record and its folder must be gone. A disabled row
// blocks both content types when it is an engine (x1), but a disabled database (d1x) is merely
// retired. The cases with unusable ids also check that existing rows keep their state.
const SelectionCase SelectionCases[] = {
    {"a higher interface number later in the file wins", {}, {{"x_1_linux", "1", "1"}, {"x_2_linux", "2", "2"}}, true,
     false, {x2Engine, x2Database}, "new x_2_linux=0", "new x_2_linux=0", 0},
    {"a lower interface number later in the file is dropped", {}, {{"x_2_linux", "2", "2"}, {"x_1_linux", "1", "1"}},
     true, false, {x2Engine, x2Database}, "new x_2_linux=0", "new x_2_linux=0", 4400},
    {"the first of two equal ids stays", {}, {{"x_2_linux", "2", "2"}, {"x_2_linux", "3", "3", "second"}}, true,
     false, {x2Engine, x2Database}, "new x_2_linux=0", "new x_2_linux=0", 0},
    {"no engine version: the database only while databases only", {}, {{"x_2_linux", "", "2"}}, true, false,
     {x2Database}, "", "new x_2_linux=0", 0},
    {"no engine version with engines: nothing", {}, {{"x_2_linux", "", "2"}}, false, false, {}, "", "", 0},
    {"a disabled engine gets nothing",
     {{1, "x_1_linux", "1", "x1", PackageState::disabled, 100}},
     {{"x_2_linux", "2", "2"}}, true, false, {}, "x1=9", "", 0},
    {"a pinned engine store: the database decides by its own pin", {}, {{"x_2_linux", "2", "2"}}, true, true,
     {x2Database}, "", "new x_2_linux=0", 0},
    {"a stored higher interface number stops that content type only",
     {{1, "x_3_linux", "3", "x3", PackageState::downloaded, 100}},
     {{"x_2_linux", "2", "2"}}, true, false, {x2Database}, "x3=1", "new x_2_linux=0", 2122},
    {"production and staging packages stay beside the new one",
     {{1, "x_2_linux", "1", "x2p", PackageState::production, 100},
      {1, "x_1_linux", "0", "x1p", PackageState::production, 50},
      {2, "x_2_linux", "1", "d2p", PackageState::production, 100}},
     {{"x_2_linux", "2", "2"}}, true, false, {x2Engine, x2Database}, "new x_2_linux=0,x1p=3,x2p=3",
     "d2p=3,new x_2_linux=0", 0},
    {"older packages are retired with their folders",
     {{1, "x_1_linux", "1", "x1d", PackageState::downloaded, 100},
      {1, "x_1_linux", "0", "x1f", PackageState::download_failed, 50},
      {2, "x_1_linux", "1", "d1x", PackageState::disabled, 100},
      {2, "x_2_linux", "1", "d2c", PackageState::content_invalid, 100},
      {2, "y_1_linux", "1", "dy", PackageState::downloaded, 100}},
     {{"x_2_linux", "2", "2"}}, true, false, {x2Engine, x2Database}, "new x_2_linux=0,x1d=4",
     "d1x=4,d2c=4,dy=1,new x_2_linux=0", 0},
    {"an id without an interface number can name no folder: nothing made, nothing retired",
     {{2, "x_a_linux", "1", "dx", PackageState::downloaded, 100}},
     {{"x_a_linux", "", "2", "plain"}}, true, false, {}, "", "dx=1", 0},
    {"a slash in the name part: nothing made, nothing retired",
     {{2, "a/x_1_linux", "1", "d1", PackageState::downloaded, 100}},
     {{"a/x_2_linux", "2", "2", "slash"}}, true, false, {}, "", "d1=1", 0},
    {"a name of two dots: nothing made",
     {}, {{".._2_linux", "2", "2", "dots"}}, true, false, {}, "", "", 0},
};

// A pool over update folders of the test's own on the real database module.
class UpdatePoolSelectionIT : public testsupport::DbpgSuite<UpdatePoolSelectionIT>,
                              public testing::WithParamInterface<SelectionCase>
{
public:
    static constexpr const char* database = "updatepoolselection_it";
    static constexpr const char* instance = "updatepool-selection";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        // The tests share one database, so rows left by an earlier test would otherwise show up in
        // records() and sway the selection.
        updatetest::clearStores(setup);
        // Only constructed here. start() initialises it, which leaves a test room to choose the
        // mode or put in another pool class first.
        pool = std::make_unique<UpdatePool>(base, nullptr);
    }

    // Ends the pool while the temporary folder and the other fixture members still exist.
    void TearDown() override { pool.reset(); }

    // Brings the pool up on a given stored state. The order matters: rows and folders first, then
    // the mode, then init and start, so the pool meets them as if left by an earlier run.
    void start(const QList<Row>& rows, bool databaseOnly)
    {
        if (!rows.isEmpty())
            updatetest::insertRows(setup, updatetest::instanceIdOf(manager), rows);
        for (const Row& row : rows) {
            const QString folder = base + (row.store == 1 ? QStringLiteral("/av/") : QStringLiteral("/db/"))
                                   + QString::fromLatin1(row.folder);
            ASSERT_TRUE(QDir().mkpath(folder));
            // A folder with content shows that retiring removes more than an empty directory.
            updatetest::writeFile(folder + QStringLiteral("/file"), "x");
        }
        if (!databaseOnly)
            pool->disableDatabaseOnly();
        pool->init(manager);
        updatetest::startPool(*pool);
    }

    // The store's records, the ones of no fixture row as "new <id>".
    QString records(int store, const QList<Row>& rows)
    {
        QStringList fixture;
        for (const Row& row : rows)
            fixture.append(QStringLiteral("'%1'").arg(QString::fromLatin1(row.folder)));
        // PostgreSQL rejects an empty IN (), so with no fixture rows the list gets one empty
        // literal.
        if (fixture.isEmpty())
            fixture.append(QStringLiteral("''"));
        // A record is named by its folder if a fixture row has that folder, otherwise by its
        // engine id. With fixture x1p, a kept row gives "x1p=3" and a created one "new
        // x_2_linux=0". Without matching records string_agg gives NULL, which the cases expect as
        // empty text.
        return testsupport::runSql(
            setup, QStringLiteral("SELECT string_agg(name || '=' || state, ',' ORDER BY name) FROM (SELECT CASE WHEN "
                                  "folder IN (%1) THEN folder ELSE 'new ' || engine_id END AS name, state FROM "
                                  "engine.package WHERE package_type = %2) AS records")
                       .arg(fixture.join(u','))
                       .arg(store));
    }

    // The folders of a store folder, fixture ones by name, others "new".
    QStringList folders(const QString& store, const QList<Row>& rows)
    {
        QStringList names;
        for (const QString& name : updatetest::folderEntries(base + u'/' + store)) {
            const bool known = std::any_of(rows.begin(), rows.end(),
                                           [&](const Row& row) { return name == QString::fromLatin1(row.folder); });
            // The name of a folder made by the pool is not predicted, so just its presence counts;
            // two such folders would give "new" twice.
            names.append(known ? name : QStringLiteral("new"));
        }
        names.sort();
        return names;
    }

    updatetest::ScopedSignerCertificate trusted;
    QTemporaryDir data;
    // Initialised from data, so it has to be declared after it.
    const QString base = data.filePath(QStringLiteral("updates"));
    std::unique_ptr<UpdatePool> pool;
};

// Compares three views of one selection: the returned files in order, the records of both stores,
// and the folders on disk derived from the expected records.
TEST_P(UpdatePoolSelectionIT, ChoosesThePackagesToFetchAndRetiresOlderOnes)
{
    const SelectionCase& c = GetParam();
    start(c.rows, c.databaseOnly);
    if (c.pinEngine) {
        // Has to come before the list is requested, as the pin must already hold when the engine
        // store is consulted.
        ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_2_linux"), ContentType::Engine, true));
    }
    // Created after start and pinning, so messages from those steps do not count towards the
    // expected one.
    testsupport::LogCapture log;
    const tesk::update::RemoteFileList files = pool->getPackageDownloadList(metaDescriptorOf(c.entries));
    QList<QString> items;
    for (const tesk::update::RemoteFile& file : files) {
        const QFileInfo target(file.targetPath);
        // The store is read from the target path, not from the URL, so an engine descriptor aimed
        // at the database folders gives "db engines/..." and fails the comparison.
        const QString store = target.absoluteDir().absolutePath().startsWith(base + QStringLiteral("/av/"))
                                  ? QStringLiteral("av")
                                  : QStringLiteral("db");
        items.append(QStringLiteral("%1 %2 %3").arg(store, file.url.toString(), file.hash));
        EXPECT_EQ(target.fileName(), QStringLiteral("packagedescriptor.yml"));
        // The folder must exist as soon as the list is returned, before anything is downloaded
        // into it.
        EXPECT_TRUE(target.absoluteDir().exists());
        EXPECT_EQ(file.retry, -1);
        EXPECT_FALSE(file.standardQuery);
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(records(1, c.rows), c.engines);
    EXPECT_EQ(records(2, c.rows), c.databases);
    // A record made has its folder; a retired one has none.
    for (const auto& [store, type] : {std::pair(QStringLiteral("av"), 1), std::pair(QStringLiteral("db"), 2)}) {
        // Worked from "new x_2_linux=0,x1d=4": the first record becomes "new", the second is
        // skipped as removed, so the av folder must hold exactly one unknown folder. A fixture
        // folder whose record is gone fails here too if it is still on disk.
        QStringList expected;
        const QString listed = type == 1 ? c.engines : c.databases;
        for (const QString& record : listed.split(u',', Qt::SkipEmptyParts)) {
            const QString name = record.section(u'=', 0, 0);
            const int state = record.section(u'=', 1).toInt();
            if (state != int(PackageState::removed))
                expected.append(name.startsWith(QStringLiteral("new ")) ? QStringLiteral("new") : name);
        }
        expected.sort();
        EXPECT_EQ(folders(store, c.rows), expected) << store.toStdString();
    }
    if (c.logged != 0) {
        // At least once, since the same line may be logged for more than one entry or store.
        EXPECT_GE(log.countId(c.logged), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolSelectionIT, testing::ValuesIn(SelectionCases),
                         testsupport::rowName<SelectionCase>);

// GoogleTest does not allow TEST_F and TEST_P in one suite, hence a second fixture class. Its
// tests have no parameter, so they must not call GetParam().
class UpdatePoolQueriesIT : public UpdatePoolSelectionIT
{
};

TEST_F(UpdatePoolQueriesIT, BothStoresMustAgreeForEngineAndDatabase)
{
    start({{1, "x_1_linux", "1", "x1", PackageState::production, 100},
           {2, "y_1_linux", "1", "y1", PackageState::production, 100}},
          true);
    const QString held = QStringLiteral("1");
    // x's engine version is held, y's database version.
    EXPECT_FALSE(pool->isPackageUpdatable(QStringLiteral("x_1_linux"), held, ContentType::Engine));
    // Only y is in the database store, so x has nothing there that equals the held version.
    EXPECT_TRUE(pool->isPackageUpdatable(QStringLiteral("x_1_linux"), held, ContentType::Database));
    EXPECT_FALSE(pool->isPackageUpdatable(QStringLiteral("x_1_linux"), held, ENGINE_AND_DATABASE));
    EXPECT_TRUE(pool->isPackageUpdatable(QStringLiteral("y_1_linux"), held, ContentType::Engine));
    EXPECT_FALSE(pool->isPackageUpdatable(QStringLiteral("y_1_linux"), held, ENGINE_AND_DATABASE));
    EXPECT_TRUE(pool->isPackageUpdatable(QStringLiteral("z_1_linux"), held, ENGINE_AND_DATABASE));
    // A value that is none of the content types gives false even for z, which neither store knows.
    EXPECT_FALSE(pool->isPackageUpdatable(QStringLiteral("z_1_linux"), held, ContentType(7)));
    // The interface number does not count here: the stored y_1_linux already makes y_2_linux
    // known. x_1_linux is stored as an engine only, so its database is still new.
    EXPECT_FALSE(pool->isBrandNewDbPackage(QStringLiteral("y_2_linux")));
    EXPECT_TRUE(pool->isBrandNewDbPackage(QStringLiteral("x_1_linux")));

    const tesk::update::RemoteFile meta = pool->getMetaDescriptor();
    EXPECT_EQ(meta.url, QUrl(QStringLiteral("metadescriptor")));
    EXPECT_EQ(meta.targetPath, QDir(base).absoluteFilePath(QStringLiteral("metadescriptor")));

    // Kept last because the pool stays interrupted: z, updatable a moment ago, is now refused, and
    // the list comes back empty.
    pool->requestInterruption();
    EXPECT_FALSE(pool->isPackageUpdatable(QStringLiteral("z_1_linux"), held, ENGINE_AND_DATABASE));
    EXPECT_TRUE(pool->getPackageDownloadList(metaDescriptorOf({{"z_1_linux", "1", "1"}})).isEmpty());
    // No fixture rows are passed, so the seeded x1 appears under its id with "new" in front. State
    // 3 and the lack of a z record show that the interrupted call changed nothing.
    EXPECT_EQ(records(1, {}), QStringLiteral("new x_1_linux=3"));
}

// A pool whose quality hook marks the URLs it is given.
class QualityPool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;

protected:
    bool updateUrlWithQualityStatParameters(const QString& engineId, QUrl& url) override
    {
        // Changes the caller's URL in place and replaces any query it had. Returning true is what
        // the test below sees as standardQuery on the file.
        url.setQuery(QStringLiteral("quality=") + engineId);
        return true;
    }
};

TEST_F(UpdatePoolQueriesIT, OnlyDatabaseURLsPassThroughTheQualityHook)
{
    // Replaces the pool from SetUp before start(), so the plain one goes away without having been
    // initialised.
    pool = std::make_unique<QualityPool>(base, nullptr);
    start({}, true);
    QList<QString> items;
    for (const tesk::update::RemoteFile& file : pool->getPackageDownloadList(metaDescriptorOf({{"x_2_linux", "2", "2"}})))
        items.append(file.url.toString() + (file.standardQuery ? QStringLiteral(" standard") : QString()));
    // The engine URL comes back untouched and unmarked, while the database URL carries the id as
    // its query and the standard mark.
    EXPECT_EQ(items, (QList<QString>{QStringLiteral("engines/x_2_linux.yml"),
                                     QStringLiteral("https://updates.test/db/x_2_linux.yml?quality=x_2_linux standard")}));
}

} // namespace updatepoolselection_it
