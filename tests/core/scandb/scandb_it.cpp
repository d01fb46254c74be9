/*
 * Drives ScanDb as a running service on a real PostgreSQL server: the schema checks and choice of
 * worker in init, the clean-up of leftovers, lookups through cache, worker and tables, retention,
 * and destruction while events arrive. Tests seed rows by direct SQL, construct a ScanDb from a
 * registry holding the database module and a configuration of the wanted mode, and then check
 * return values, log lines and the remaining rows. The module and its database are shared by the
 * fixture's tests, so each starts from emptied tables, and changes to schemas, triggers or
 * versions are undone by scoped SQL objects. Rows of instance 300 serve as the other instance that
 * clean-ups must leave alone.
 */
#include "core/scandb/scandb.h"

#include "core/scandbtestaccess.h"

#include "core/scandb/pelioncachingworkertestaccess.h"
#include "core/scandb/sharedcachingworker.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"

#include "support/dbpgmodule.h"
#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>

namespace scandb_it {

using tesk::Verdict;
using tesk::core::CachingWorker;
using tesk::core::CoreConfigLoader;
using tesk::core::DbModeType;
using tesk::core::ScanDb;
using tesk::core::ScanDbPrivate;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using tesk::sql::DbPrivateTestAccess;
using testsupport::thrownMessage;

namespace {

// In milliseconds, 60 * 60 * 1000, the unit of the timestamps, the clean-up range and the timer
// interval below.
constexpr qint64 HOUR = 3600000;
// Uploaded long ago, in milliseconds since the epoch.
constexpr qint64 OLD = 1000;

// Emptied before every test. The schema_version tables are not listed, so a test that stores
// another version has to put the expected one back itself.
const QString TABLES[] = {"scan.file",          "scan.batch",         "scan.result",
                          "scan.archive_link",  "scan.batch_link",    "cached_scan.request",
                          "cached_scan.result", "cached_scan.estimate_size"};

// The real database module on a database of its own, with instance 300
// registered beside this core's; every test starts from empty scan tables.
class ScanDbIT : public testsupport::DbpgSuite<ScanDbIT>
{
public:
    static constexpr const char* database = "scandb_it";
    // The name this core is registered under. The query in startedDbpg and the configuration in
    // registryFor repeat it literally, so all three have to change together.
    static constexpr const char* instance = "scandb-core";
    static constexpr bool requireCluster = true;

    static void startedDbpg()
    {
        sql(QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (300, 'instance-300')"));
        // The id is read back by name instead of being assumed, because the registration assigns
        // it.
        own = sql(QStringLiteral("SELECT instance_id FROM register.instance WHERE instance_name = 'scandb-core'"));
    }

protected:
    // Deletes the rows of all instances, not only this core's. One test also calls it directly
    // between its rounds.
    void SetUp() override
    {
        for (const QString& table : TABLES)
            sql(QStringLiteral("DELETE FROM ") + table);
    }

    // Runs a statement on the suite's database and returns its answer as text; statements without
    // an answer ignore it.
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }
    static int count(const QString& table, const QString& where)
    {
        return sql(QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(table, where)).toInt();
    }
    // The condition that limits a count to this core's rows; tests append further conditions to it
    // with AND.
    static QString ownIs() { return QStringLiteral("instance_id = ") + own; }

    // A file row: instance ("own" for this core), request id, data id and
    // the SQL of further columns and values.
    static void insertFile(const QString& instance, int requestId, const QString& dataId,
                           const QString& columns = QString(), const QString& values = QString())
    {
        // All five placeholders are filled by one call, in a single pass, so a percent sign and
        // digit inside the inserted values are not mistaken for a placeholder. Empty columns and
        // values leave out their comma as well, which keeps the statement valid.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id%1) VALUES (%2, %3, '%4'%5)")
                .arg(columns.isEmpty() ? QString() : QStringLiteral(", ") + columns,
                     instance == QLatin1String("own") ? own : instance, QString::number(requestId), dataId,
                     values.isEmpty() ? QString() : QStringLiteral(", ") + values));
    }

    // A registry with the module and a configuration of the database mode.
    tesk::ServiceRegistry& registryFor(DbModeType mode)
    {
        // Each call writes a new settings file, with the mode as its number.
        const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode="
                                            + QByteArray::number(int(mode)) + "\ninstance_name=scandb-core\n");
        // Replaces the loader of an earlier call and so destroys it. Tests that go through several
        // modes let the previous ScanDb go at the end of each round, before the next call.
        config = std::make_unique<CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(manager);
        registry.add(config.get());
        return registry;
    }

    // For tests that expect init to succeed. Where it should throw, they construct the ScanDb
    // themselves, so that the object outlives the exception and can be examined.
    std::unique_ptr<ScanDb> started(DbModeType mode)
    {
        auto db = std::make_unique<ScanDb>(&registryFor(mode));
        db->init();
        return db;
    }

    // Stores a version of a schema for this core now and the expected one when it goes.
    std::unique_ptr<testsupport::ScopedSql> storedVersion(const QString& schema, int version, int expected)
    {
        // An insert that turns into an update when the row exists, so it works both before and
        // after an init has stored a version. The schema and the instance are filled in first and
        // the version last, in both of its places.
        const QString upsert = QStringLiteral("INSERT INTO %1.schema_version VALUES (%2, %3) "
                                              "ON CONFLICT (instance_id) DO UPDATE SET version = %3");
        // The change lasts as long as the returned object, so the caller has to keep it. For scan
        // with 38 and 39, 38 is stored now and 39 on destruction.
        return std::make_unique<testsupport::ScopedSql>(setup, upsert.arg(schema, own).arg(version),
                                                        upsert.arg(schema, own).arg(expected));
    }

    // Kept as text because it is pasted into SQL far more often than it is used as a number.
    static inline QString own;

    // Members are destroyed from the last to the first: the registry goes before the configuration
    // it points to.
    testsupport::IniFiles files;
    std::unique_ptr<CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
};

// With no version stored, init takes the schema as current and writes the expected number instead
// of refusing.
TEST_F(ScanDbIT, InitOnAFreshDatabaseStoresTheVersionsOfTheThreeSchemas)
{
    // The versions of all instances go, so what is read below can only have been written by this
    // init.
    for (const char* schema : {"scan", "cached_scan", "webhook"})
        sql(QStringLiteral("DELETE FROM %1.schema_version").arg(QLatin1String(schema)));
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);

    // The id the service reports must be the one registered under the instance's name.
    EXPECT_EQ(QString::number(db->getInstanceId()), own);
    const QString version = QStringLiteral("SELECT version FROM %1.schema_version WHERE instance_id = ") + own;
    EXPECT_EQ(sql(version.arg(QStringLiteral("scan"))), QStringLiteral("39"));
    EXPECT_EQ(sql(version.arg(QStringLiteral("cached_scan"))), QStringLiteral("8"));
    EXPECT_EQ(sql(version.arg(QStringLiteral("webhook"))), QStringLiteral("0"));
}

// The cached_scan version is stored whichever of these modes runs, so that a later start in
// another mode finds it.
TEST_F(ScanDbIT, EveryModeStoresTheCachedScanVersionWhenNoneIsStored)
{
    const QString version = QStringLiteral("SELECT version FROM cached_scan.schema_version WHERE instance_id = ") + own;
    for (const DbModeType mode : {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Impersistent,
                                  DbModeType::Shared}) {
        // Deleted inside the loop: otherwise the 8 stored by the first mode would satisfy the
        // check for the others.
        sql(QStringLiteral("DELETE FROM cached_scan.schema_version"));
        const std::unique_ptr<ScanDb> db = started(mode);
        EXPECT_NE(ScanDbTestAccess::worker(*db), nullptr) << int(mode);
        EXPECT_EQ(sql(version), QStringLiteral("8")) << int(mode);
    }
}

// A stored version is never overwritten by init. A difference in either direction, as with scan at
// 38 or webhook at 1, ends it with an exception.
TEST_F(ScanDbIT, AStoredVersionThatDiffersStopsInit)
{
    struct Case
    {
        QString schema;
        int stored;
        int expected;
        QList<DbModeType> modes;
        QString message;
    };
    const QList<DbModeType> everyMode = {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Instance,
                                         DbModeType::Impersistent, DbModeType::Shared};
    // The scan message also names its schema at the end, while the other two give only the
    // numbers; the texts are compared whole.
    const Case cases[] = {
        {QStringLiteral("scan"), 38, 39, {DbModeType::Standalone},
         QStringLiteral("Schema version doesn't match expected version, expected = 39, actually = 38. Schema = scan")},
        // Also where no worker would use the schema.
        {QStringLiteral("cached_scan"), 7, 8, everyMode,
         QStringLiteral("Schema version doesn't match expected version, expected = 8, actually = 7")},
        {QStringLiteral("webhook"), 1, 0, {DbModeType::Standalone},
         QStringLiteral("Schema version doesn't match expected version, expected = 0, actually = 1")},
    };
    for (const Case& c : cases) {
        // Held for all modes of the case and released at the end of the round, which restores the
        // expected version before the next schema is tried.
        const auto version = storedVersion(c.schema, c.stored, c.expected);
        for (const DbModeType mode : c.modes) {
            ScanDb db(&registryFor(mode));
            EXPECT_EQ(thrownMessage([&] { db.init(); }), c.message) << c.schema.toStdString() << " " << int(mode);
            // The versions are checked before a worker is made, so a refused init leaves none
            // behind.
            EXPECT_EQ(ScanDbTestAccess::worker(db), nullptr);
        }
    }
}

// Pins which class of worker each mode gets, by exact type.
TEST_F(ScanDbIT, TheFactoryGivesTheWorkerOfEachMode)
{
    struct Case
    {
        DbModeType mode;
        QString message;
        // A pointer to the type's description, compared by value below; the description lives as
        // long as the program.
        const std::type_info* worker;
    };
    const QString noException = QStringLiteral("no exception");
    // The names can mislead here: the Pelion mode gets the plain CachingWorker, and it is the
    // Instance mode that gets the PelionCachingWorker.
    const Case cases[] = {
        {DbModeType::Pelion, noException, &typeid(CachingWorker)},
        {DbModeType::Standalone, noException, &typeid(CachingWorker)},
        {DbModeType::Impersistent, noException, &typeid(CachingWorker)},
        {DbModeType::Instance, noException, &typeid(tesk::core::PelionCachingWorker)},
        {DbModeType::Shared, noException, &typeid(tesk::core::SharedCachingWorker)},
    };
    for (const Case& c : cases) {
        ScanDb db(&registryFor(c.mode));
        EXPECT_EQ(thrownMessage([&] { db.init(); }), c.message) << int(c.mode);
        CachingWorker* const worker = ScanDbTestAccess::worker(db);
        if (c.worker) {
            ASSERT_NE(worker, nullptr);
            // Taken from the object rather than the pointer, typeid gives the class it was created
            // as. A derived worker therefore does not pass for a plain CachingWorker, which a
            // dynamic_cast would allow.
            EXPECT_EQ(typeid(*worker), *c.worker);
            if (auto* const hub = dynamic_cast<tesk::core::PelionCachingWorker*>(worker)) {
                // The worker has to be given the id of the instance it works for; it is compared
                // after narrowing to short.
                EXPECT_EQ(tesk::core::PelionCachingWorkerTestAccess(*hub).instanceId(), short(db.getInstanceId()));
            }
        } else {
            EXPECT_EQ(worker, nullptr);
        }
    }
}

// Files are left to the start's own call, which finishes them in every mode.
TEST_F(ScanDbIT, StartUpClosesAndClearsThisInstancesLeftoversInEveryModeButTheImpersistent)
{
    // Whether init in this mode closes this instance's open batches and clears its cached rows.
    struct Case
    {
        DbModeType mode;
        bool cleaned;
    };
    for (const Case c : {Case{DbModeType::Impersistent, false}, Case{DbModeType::Standalone, true},
                         Case{DbModeType::Pelion, true}, Case{DbModeType::Shared, true}}) {
        // The framework runs SetUp once per test, but every round inserts the same ids again and
        // needs the tables empty.
        SetUp();
        // Both instances get the same set of leftovers, so the rows of 300 show that cleaning is
        // bound to this instance.
        for (const QString& instance : {QStringLiteral("own"), QStringLiteral("300")}) {
            const QString id = instance == QLatin1String("own") ? own : instance;
            // No verdict is given, and the row then counts as in progress, 255, as the checks
            // below rely on.
            insertFile(instance, 1, QStringLiteral("running-") + instance);
            sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id) VALUES (%1, 2, 'b')").arg(id));
            sql(QStringLiteral("INSERT INTO cached_scan.request (instance_id, data_id) VALUES (%1, 'c')").arg(id));
            sql(QStringLiteral("INSERT INTO cached_scan.result (instance_id, request_id) VALUES (%1, 1)").arg(id));
            sql(QStringLiteral("INSERT INTO cached_scan.estimate_size (instance_id, request_id) VALUES (%1, 1)").arg(id));
        }

        const std::unique_ptr<ScanDb> db = started(c.mode);
        SCOPED_TRACE(int(c.mode));
        // The number of untouched rows expected per table: 0 where the mode cleans, 1 where it
        // does not.
        const int left = c.cleaned ? 0 : 1;
        // Checked before the explicit call: init alone must leave the file in progress in every
        // mode.
        EXPECT_EQ(count(QStringLiteral("scan.file"), ownIs() + QStringLiteral(" AND verdict = 255")), 1);
        // Returns how many files it finished. Only this core's counts, although instance 300 has a
        // running file as well.
        EXPECT_EQ(db->failFilesLeftInProgress(), 1);
        // A finished leftover has verdict 3, is blocked, and has a duration, so it no longer looks
        // as if it were running.
        EXPECT_EQ(count(QStringLiteral("scan.file"),
                        ownIs() + QStringLiteral(" AND verdict = 3 AND blocked AND duration IS NOT NULL")),
                  1);
        EXPECT_EQ(count(QStringLiteral("scan.batch"), ownIs() + QStringLiteral(" AND open AND verdict = 255")), left);
        // The batch is either closed with verdict 3 or still open with 255; the two counts always
        // add up to the one row.
        EXPECT_EQ(count(QStringLiteral("scan.batch"), ownIs() + QStringLiteral(" AND NOT open AND verdict = 3")),
                  1 - left);
        for (const QString& table : {QStringLiteral("cached_scan.request"), QStringLiteral("cached_scan.result"),
                                     QStringLiteral("cached_scan.estimate_size")}) {
            EXPECT_EQ(count(table, ownIs()), left) << table.toStdString();
            EXPECT_EQ(count(table, QStringLiteral("instance_id = 300")), 1) << table.toStdString();
        }
        EXPECT_EQ(count(QStringLiteral("scan.file"), QStringLiteral("instance_id = 300 AND verdict = 255")), 1);
    }
}

// Closing the leftovers and clearing the cache are separate steps: when the first fails, init logs
// it, goes on to the second and does not throw.
TEST_F(ScanDbIT, AFailingCloseOfIncompleteRequestsStillClearsTheCachedRows)
{
    // Makes every update of scan.batch fail with the text "refused by the test" until the object
    // goes. Inserts still work, so the rows can be seeded afterwards.
    const testsupport::ScopedSql refuse = testsupport::refusedUpdates(setup, QStringLiteral("scan.batch"));
    insertFile(QStringLiteral("own"), 1, QStringLiteral("running"));
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id) VALUES (%1, 2, 'b')").arg(own));
    for (const QString& table : {QStringLiteral("cached_scan.result"), QStringLiteral("cached_scan.estimate_size")})
        sql(QStringLiteral("INSERT INTO %1 (instance_id, request_id) VALUES (%2, 1)").arg(table, own));
    sql(QStringLiteral("INSERT INTO cached_scan.request (instance_id, data_id) VALUES (%1, 'c')").arg(own));

    // Set up before the service starts, because the line it waits for is written during init.
    testsupport::LogCapture capture;
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);

    const QList<QString> failed = capture.linesWithId(4046);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains(QStringLiteral("(core.db) Failed to clean incompleted requests, error='")));
    EXPECT_TRUE(failed.first().contains(QStringLiteral("refused by the test")));
    EXPECT_EQ(count(QStringLiteral("scan.file"), ownIs() + QStringLiteral(" AND verdict = 255")), 1);
    for (const QString& table : {QStringLiteral("cached_scan.request"), QStringLiteral("cached_scan.result"),
                                 QStringLiteral("cached_scan.estimate_size")})
        EXPECT_EQ(count(table, ownIs()), 0) << table.toStdString();
}

// The files stay as they were, to be finished by a later start.
TEST_F(ScanDbIT, AFailedFinishOfFilesLeftInProgressIsLoggedAndChangesNothing)
{
    // Started first, so the refusal and the running file concern only the explicit call below and
    // not init.
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    const testsupport::ScopedSql refuse = testsupport::refusedUpdates(setup, QStringLiteral("scan.file"));
    insertFile(QStringLiteral("own"), 1, QStringLiteral("running"));

    testsupport::LogCapture capture;
    // A failure is reported as 0 finished files, the same as having none to finish. The 4047 line
    // marks the difference.
    EXPECT_EQ(db->failFilesLeftInProgress(), 0);
    const QList<QString> failed = capture.linesWithId(4047);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains(
        QStringLiteral("(core.db) Could not finish the files an earlier run left in progress, error='")));
    EXPECT_TRUE(failed.first().contains(QStringLiteral("refused by the test")));
    EXPECT_TRUE(capture.linesWithId(4048).isEmpty());
    // The whole update is refused, so neither the verdict nor the duration has been touched.
    EXPECT_EQ(count(QStringLiteral("scan.file"), ownIs() + QStringLiteral(" AND verdict = 255 AND duration IS NULL")),
              1);
}

// Resolving a data id takes a second step that depends on the request type: a batched file needs
// its batch, an extracted one its archive. If that parent cannot be found, the request counts as
// not found.
TEST_F(ScanDbIT, ADataIdResolvesThroughTheTypeOfItsRequestAndItsParent)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    // The stored number of extracted files is 4, while only one link points to this archive. The
    // expected 4 shows that a stored number wins over counting.
    insertFile(QStringLiteral("300"), 101, QStringLiteral("archive"), QStringLiteral("request_type, extracted_num"),
               QStringLiteral("'rest', 4"));
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id, user_data) "
                       "VALUES (300, 102, 'batch', 'mine')"));
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (300, 103, 300, 102)"));
    // Requests 104 and 105 are children of 106, which has no stored number and so must report 2.
    // Request 107 is the single link to the archive 101.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (300, 104, 106), (300, 105, 106), (300, 107, 101)"));
    // The type decides how the row is resolved. "unlinked" says batched but has no batch link, and
    // "capital" is spelled Rest, which does not match rest.
    struct Seed
    {
        int requestId;
        const char* dataId;
        const char* type;
    };
    // "counted" never had its children summed up: they are counted.
    for (const Seed& seed : {Seed{103, "batched", "batched"}, Seed{104, "child", "extracted"},
                             Seed{105, "second-child", "extracted"}, Seed{106, "counted", "rest"},
                             Seed{108, "unlinked", "batched"}, Seed{109, "capital", "Rest"}}) {
        insertFile(QStringLiteral("300"), seed.requestId, QString::fromLatin1(seed.dataId),
                   QStringLiteral("request_type"), QStringLiteral("'%1'").arg(QLatin1String(seed.type)));
    }

    // An empty parent is right for a request that stands alone; when found is false, the other two
    // values are not compared.
    struct Case
    {
        QString dataId;
        bool found;
        QString parentDataId;
        qint64 extractedNum;
    };
    const Case cases[] = {
        {QStringLiteral("archive"), true, QString(), 4},
        {QStringLiteral("batched"), true, QStringLiteral("batch"), 0},
        {QStringLiteral("child"), true, QStringLiteral("counted"), 0},
        {QStringLiteral("counted"), true, QString(), 2},
        {QStringLiteral("unlinked"), false, QString(), 0},
        {QStringLiteral("capital"), false, QString(), 0},
        {QStringLiteral("unknown"), false, QString(), 0},
    };
    // The private method is used because it returns found, the request and the error separately,
    // where the public lookup gives just a pointer.
    ScanDbPrivate& d = ScanDbTestAccess::privatePart(*db);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataId.toStdString());
        // Starts out as a real object, so a lookup that finds nothing has to clear it actively for
        // the null check to hold.
        std::unique_ptr<ScanRequest> request = std::make_unique<ScanRequest>();
        QString error;
        EXPECT_EQ(d.getScanRequestByDataId(c.dataId, request, error), c.found);
        // Not finding a data id, or not finding its parent, is an ordinary answer and leaves the
        // error text empty.
        EXPECT_EQ(error, QString());
        ASSERT_EQ(request != nullptr, c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(request->dataId, c.dataId);
        // The rows belong to instance 300 while this core has another id: a data id is looked up
        // across instances.
        EXPECT_EQ(request->instanceId, 300);
        EXPECT_EQ(request->parentDataId, c.parentDataId);
        EXPECT_EQ(request->extractedNum, c.extractedNum);
    }

    // A batch is found by the same method as a file. Its type reads back as batch and its own user
    // data comes with it.
    std::unique_ptr<ScanRequest> batch;
    QString error;
    ASSERT_TRUE(d.getScanRequestByDataId(QStringLiteral("batch"), batch, error));
    EXPECT_EQ(batch->requestType, QStringLiteral("batch"));
    EXPECT_EQ(batch->userData, QStringLiteral("mine"));
    EXPECT_EQ(batch->requestId, 102u);
}

// The same data id exists in all three places with a different display name, so the name that
// comes back tells which place answered.
TEST_F(ScanDbIT, QueryScanRequestLooksInTheCacheThenTheWorkerThenTheDatabase)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    auto owned = std::make_unique<testsupport::RecordingWorker>();
    // Ownership moves to the service on the next line; this plain pointer stays usable for as long
    // as the service keeps the worker.
    testsupport::RecordingWorker* const worker = owned.get();
    ScanDbTestAccess::setWorker(*db, std::move(owned));

    insertFile(QStringLiteral("300"), 201, QStringLiteral("layered"), QStringLiteral("request_type, display_name"),
               QStringLiteral("'rest', 'from the database'"));
    ScanRequest inWorker = testsupport::scanRequest(QStringLiteral("layered"));
    inWorker.displayName = QStringLiteral("from the worker");
    inWorker.verdict = Verdict::NoThreatDetected;
    worker->hold(inWorker);
    // A copy of the worker's request that differs only in its name.
    ScanRequest inCache = inWorker;
    inCache.displayName = QStringLiteral("from the cache");
    db->addToCache(inCache, false, false);

    // Turns a missing request into the text (null), so a miss can be compared like any other
    // answer.
    const auto nameOf = [&](const QString& dataId) {
        const std::unique_ptr<ScanRequest> request = db->queryScanRequest(dataId);
        return request ? request->displayName : QStringLiteral("(null)");
    };
    EXPECT_EQ(nameOf(QStringLiteral("layered")), QStringLiteral("from the cache"));
    // A hit in the cache ends the lookup: the worker has not been asked at all.
    EXPECT_TRUE(worker->calls().isEmpty());
    // Takes away the cached entry, which uncovers the worker's copy for the next lookup.
    db->removeRequestFromHub(QStringLiteral("layered"));
    EXPECT_EQ(nameOf(QStringLiteral("layered")), QStringLiteral("from the worker"));
    EXPECT_EQ(worker->calls(), QStringList{"getCachedScanRequest layered"});

    sql(QStringLiteral("DELETE FROM scan.file"));
    insertFile(QStringLiteral("300"), 202, QStringLiteral("stored"), QStringLiteral("request_type, display_name"),
               QStringLiteral("'rest', 'from the database'"));
    // Neither the cache nor the worker knows this id, so the answer comes from the table.
    EXPECT_EQ(nameOf(QStringLiteral("stored")), QStringLiteral("from the database"));
    EXPECT_EQ(nameOf(QStringLiteral("nowhere")), QStringLiteral("(null)"));
    // One worker call for each lookup that got past the cache, including the one that found
    // nothing anywhere.
    EXPECT_EQ(worker->calls(), (QStringList{"getCachedScanRequest layered", "getCachedScanRequest stored",
                                            "getCachedScanRequest nowhere"}));
}

// Estimates are stored per instance and request id, and they are attached only while the request
// is still running.
TEST_F(ScanDbIT, OnlyARequestInProgressGetsTheStoredEstimateOfItsOwnInstance)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    insertFile(QStringLiteral("300"), 301, QStringLiteral("running"), QStringLiteral("request_type"),
               QStringLiteral("'rest'"));
    insertFile(QStringLiteral("300"), 302, QStringLiteral("done"), QStringLiteral("request_type, verdict"),
               QStringLiteral("'rest', 0"));
    insertFile(QStringLiteral("300"), 303, QStringLiteral("unestimated"), QStringLiteral("request_type"),
               QStringLiteral("'rest'"));
    // The values are instance, request, estimated size and current size. The rows of this core
    // reuse request ids 301 and 303 with sizes of 1, so a join that ignored the instance would
    // return 1 instead of 5000 or 0.
    sql(QStringLiteral("INSERT INTO cached_scan.estimate_size VALUES (300, 301, 5000, 1200), (300, 302, 10, 5), "
                       "(%1, 301, 1, 1), (%1, 303, 1, 1)")
            .arg(own));

    struct Case
    {
        QString dataId;
        quint64 estimated;
        quint64 current;
    };
    // "running" gets its own instance's 5000 and 1200. "done" has a stored estimate of 10 and 5
    // but is finished, so it reports 0. "unestimated" has only the row of the wrong instance and
    // reports 0 too.
    for (const Case& c : {Case{QStringLiteral("running"), 5000, 1200}, Case{QStringLiteral("done"), 0, 0},
                          Case{QStringLiteral("unestimated"), 0, 0}}) {
        const std::unique_ptr<ScanRequest> request = db->queryScanRequest(c.dataId);
        ASSERT_NE(request, nullptr) << c.dataId.toStdString();
        EXPECT_EQ(request->estimateSize, c.estimated) << c.dataId.toStdString();
        EXPECT_EQ(request->currentSize, c.current) << c.dataId.toStdString();
    }
}

// Both lookups return null when the query fails, but only getScanBatch writes a warning about it.
TEST_F(ScanDbIT, AFailedLookupIsLoggedForABatchButNotForARequest)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    // The lookup of a request by data id also reads scan.batch, so renaming that one table makes
    // both calls fail. The old name comes back at the end of the scope.
    const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE scan.batch RENAME TO batch_gone"),
                                      QStringLiteral("ALTER TABLE scan.batch_gone RENAME TO batch"));
    testsupport::LogCapture capture;
    EXPECT_EQ(db->queryScanRequest(QStringLiteral("any")), nullptr);
    // Checked between the two calls, so the single line found later must come from the batch
    // lookup.
    EXPECT_EQ(capture.countId(2388), 0);
    EXPECT_EQ(db->getScanBatch(QStringLiteral("any")), nullptr);
    const QList<QString> logged = capture.linesWithId(2388);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged.first().contains(QStringLiteral("[WARNING]")));
    EXPECT_TRUE(logged.first().contains(QStringLiteral("(core.db) Getting scan batch failed, reason='")));
    EXPECT_TRUE(logged.first().contains(QStringLiteral("batch")));
}

// Retention on the module's own commands.
class ScanDbRetentionIT : public ScanDbIT
{
protected:
    // Files of this core uploaded long ago (request ids from 1001, the
    // lowest the oldest).
    void seedOld(int files)
    {
        // Request ids and upload times both rise with g: the first file is 1001, uploaded at 1001
        // ms, the next 1002 at 1002 ms. A cut-off of OLD itself is therefore below all of them.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, upload_timestamp) "
                           "SELECT %1, 1000 + g, 'old-' || g, %2 + g FROM generate_series(1, %3) g")
                .arg(own)
                .arg(OLD)
                .arg(files));
    }

    // Counts files in any state, seeded or new, of this core.
    static int ownFiles() { return count(QStringLiteral("scan.file"), ownIs()); }

    // The "row affected" of each "Single cleanup done".
    static QList<int> slices(const QList<QString>& lines)
    {
        QList<int> sizes;
        for (const QString& line : testsupport::linesOf(lines, 4443)) {
            // The 14 is the length of the searched text up to and including the opening quote, so
            // the position is that of the first digit. The number then runs to the next quote.
            const qsizetype at = line.indexOf(QStringLiteral("row affected='")) + 14;
            sizes.append(line.mid(at, line.indexOf(QLatin1Char('\''), at) - at).toInt());
        }
        return sizes;
    }
};

// Runs the clean-up by hand, slice after slice, with kept and deleted requests linked to each
// other and a second instance holding the same request ids.
TEST_F(ScanDbRetentionIT, SlicesOfTenDeleteThisInstancesOldRequestsWithResultsAndLinks)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    // With the old batch below that makes 25 requests to delete, more than two slices of ten can
    // hold.
    seedOld(24);
    // No upload time: the receive time counts.
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id, receive_data_timestamp) "
                       "VALUES (%1, 2000, 'old-batch', %2), (%1, 2001, 'new-batch', %3)")
            .arg(own)
            .arg(OLD)
            .arg(QDateTime::currentMSecsSinceEpoch()));
    // The file that must survive. It takes part in a result, an archive link and a batch link
    // below to show what is removed around it.
    insertFile(QStringLiteral("own"), 3000, QStringLiteral("new"), QStringLiteral("upload_timestamp"),
               QString::number(QDateTime::currentMSecsSinceEpoch()));
    insertFile(QStringLiteral("300"), 1001, QStringLiteral("other-old"), QStringLiteral("upload_timestamp"),
               QString::number(OLD));
    sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id) VALUES (%1, 1001), (%1, 3000), (300, 1001)")
            .arg(own));
    // A link goes when either end goes: request 3000 is kept, but its archive 1003 is deleted, so
    // this link has to disappear as well. The link of instance 300 uses the same ids as the first
    // and must stay.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 1002, 1001), (%1, 3000, 1003), (300, 1002, 1001)")
            .arg(own));
    // The same in both directions for batches: 1004 is a deleted file of the kept batch 2001, and
    // 3000 is a kept file of the deleted batch 2000.
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (%1, 1004, %1, 2001), (%1, 3000, %1, 2000), "
                       "(300, 1001, 300, 2000)")
            .arg(own));

    testsupport::LogCapture capture;
    // An hour back leaves a wide margin between the seeded times near the epoch and the rows
    // stamped just now.
    const qint64 cutOff = QDateTime::currentMSecsSinceEpoch() - HOUR;
    ScanDbPrivate& d = ScanDbTestAccess::privatePart(*db);
    // doCleanup returns true while another call is needed. The limit of 20 calls ends the test if
    // it never returns false.
    int calls = 1;
    while (d.doCleanup(cutOff))
        ASSERT_LT(++calls, 20);

    const QList<QString> lines = capture.sync();
    // Just the first size and the upper bound are checked, not the exact list, because a slice
    // that runs too long is not logged as done and would be absent from it.
    const QList<int> sizes = slices(lines);
    ASSERT_FALSE(sizes.isEmpty());
    EXPECT_EQ(sizes.first(), 10);
    for (const int size : sizes)
        EXPECT_LE(size, 10);
    EXPECT_EQ(testsupport::linesOf(lines, 4059, QStringLiteral("No more records to delete")).size(), 1);

    // string_agg joins the ids of the remaining rows, so one comparison shows both that the new
    // file is there and that nothing else is.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(data_id, ',' ORDER BY data_id) FROM scan.file WHERE ") + ownIs()),
              QStringLiteral("new"));
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(data_id, ',') FROM scan.batch WHERE ") + ownIs()),
              QStringLiteral("new-batch"));
    EXPECT_EQ(count(QStringLiteral("scan.file"), QStringLiteral("instance_id = 300")), 1);
    // Sorted by instance, which puts this core before 300 in the expected text.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(instance_id || ':' || request_id, ',' ORDER BY instance_id) "
                                 "FROM scan.result")),
              own + QStringLiteral(":3000,300:1001"));
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(instance_id || ':' || request_id, ',' ORDER BY instance_id) "
                                 "FROM scan.archive_link")),
              QStringLiteral("300:1002"));
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(instance_id || ':' || request_id, ',' ORDER BY instance_id) "
                                 "FROM scan.batch_link")),
              QStringLiteral("300:1001"));
}

TEST_F(ScanDbRetentionIT, ACommandAnsweringZeroEndsTheCleanupOnTheFirstSlice)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    seedOld(3);
    testsupport::LogCapture capture;
    // The oldest seeded upload is at 1001 ms and the cut-off at 1000, so nothing qualifies. The
    // first slice answers zero and the call returns false, meaning no further call is needed.
    EXPECT_FALSE(ScanDbTestAccess::privatePart(*db).doCleanup(OLD));
    EXPECT_EQ(capture.countId(4059), 1);
    // A slice that deleted nothing is not reported as a finished one; the single 4059 line is the
    // whole trace.
    EXPECT_EQ(capture.countId(4443), 0);
    EXPECT_EQ(ownFiles(), 3);
}

// A slice that overruns its time gives way: the call returns early and asks to be called again.
TEST_F(ScanDbRetentionIT, ASliceOfMoreThanThreeHundredMsEndsTheCallBeforeItIsCountedDone)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    seedOld(15);
    // Deleting the oldest file's result takes 400 ms.
    const testsupport::ScopedSql slow(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_slow() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_sleep(0.4); RETURN OLD; END$$; "
                       "CREATE TRIGGER test_slow BEFORE DELETE ON scan.result FOR EACH ROW "
                       "WHEN (OLD.engine_id = 'slow') EXECUTE FUNCTION scan.test_slow()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_slow ON scan.result; DROP FUNCTION IF EXISTS scan.test_slow()"));
    // Attached to request 1001, the oldest file, so the first slice meets it.
    sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id) VALUES (%1, 1001, 'slow')")
            .arg(own));

    testsupport::LogCapture capture;
    // True, because old files remain for a later call.
    EXPECT_TRUE(ScanDbTestAccess::privatePart(*db).doCleanup(QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(capture.countId(4442), 1);
    EXPECT_EQ(capture.countId(4443), 0);
    // Ten of the 15 files are gone: the slow slice did its work and kept it, although it was
    // logged under 4442 and not as done under 4443.
    EXPECT_EQ(ownFiles(), 5);
}

TEST_F(ScanDbRetentionIT, TheRetentionSettingAsRangeOffOrNegative)
{
    struct Case
    {
        // The setting as it is given, in hours; range is what it becomes in milliseconds. For 1
        // that is 3600000, for -2 it is -7200000, and for 0 it is -1 instead of 0.
        qint64 hours;
        bool timerRuns;
        qint64 range;
    };
    // -1 is also the range before any setting: 0 comes second, so that the
    // wait below sees the slot run.
    const Case cases[] = {
        {-2, true, -2 * HOUR},
        {0, false, -1},
        {1, true, HOUR},
    };
    // Standalone is one of the modes with retention, which the timer checks need.
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    ScanDbPrivate& d = ScanDbTestAccess::privatePart(*db);
    // These files are far older than any range, so they stay only as long as no clean-up runs.
    seedOld(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours);
        // The same path a changed setting takes in the running service: a topic and a map with the
        // new value.
        db->notify(QStringLiteral("/admin/config/scanhistory"), {{QStringLiteral("cleanuprange"), c.hours}});
        // Applied by a queued slot on the service's thread.
        ASSERT_TRUE(testsupport::spinUntil([&] { return DbPrivateTestAccess::cleanupRange(d) == c.range; }));
        // A negative range still lets the timer run, although it deletes nothing; only a setting
        // of 0 stops it.
        EXPECT_EQ(ScanDbTestAccess::cleanupTimer(*db).isActive(), c.timerRuns);
        // The interval is one hour whatever the range, because the range sets the age of what is
        // deleted and not how often.
        EXPECT_EQ(ScanDbTestAccess::cleanupTimer(*db).interval(), HOUR);
        // Both negative ranges count as off. The positive case comes last, as it removes the files
        // that the other cases count.
        if (c.range < 0) {
            // Retention off: neither the setting nor a reminder arms a clean-up.
            db->remindCleanup_slot();
            EXPECT_FALSE(DbPrivateTestAccess::cleanupArmed(d));
            EXPECT_EQ(ownFiles(), 3);
        }
    }
    // A positive range cleans up at once, not an hour later.
    EXPECT_TRUE(testsupport::spinUntil([&] { return ownFiles() == 0; }, 15000));
}

TEST_F(ScanDbRetentionIT, AnOnDemandCleanupWorksWithRetentionOff)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    // A settings map without cleanuprange means retention is off, the same range of -1 that a
    // setting of 0 gives.
    db->notify(QStringLiteral("/admin/config/scanhistory"), {});
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return DbPrivateTestAccess::cleanupRange(ScanDbTestAccess::privatePart(*db)) == -1; }));
    // Twelve files need more than one slice of ten, so the request has to carry on after its first
    // slice.
    seedOld(12);
    insertFile(QStringLiteral("own"), 3000, QStringLiteral("new"), QStringLiteral("upload_timestamp"),
               QString::number(QDateTime::currentMSecsSinceEpoch()));

    // One hour is the age to delete from. The new file is younger and is the single one left; the
    // call returns before the work is done, hence the wait.
    db->cleanUpScanRequests(1);
    EXPECT_TRUE(testsupport::spinUntil([&] { return ownFiles() == 1; }, 15000));
}

// The age is a lower limit: zero reaches up to the present and takes everything, while a negative
// age would lie in the future and is refused.
TEST_F(ScanDbRetentionIT, CleaningUpZeroHoursDeletesAllOfThisInstancesHistoryAndANegativeAgeNothing)
{
    const std::unique_ptr<ScanDb> db = started(DbModeType::Standalone);
    seedOld(12);
    insertFile(QStringLiteral("own"), 3000, QStringLiteral("new"), QStringLiteral("upload_timestamp"),
               QString::number(QDateTime::currentMSecsSinceEpoch()));
    // The batch has no timestamp of its own and still has to go when everything is cleaned up.
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id) VALUES (%1, 2000, 'b')").arg(own));
    sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id) VALUES (%1, 3000), (300, 3000)").arg(own));
    // The same request id as the new file, but under instance 300, together with a result: both
    // must outlive the full clean-up.
    insertFile(QStringLiteral("300"), 3000, QStringLiteral("other"));

    testsupport::LogCapture capture;
    // Refused with a warning and without arming anything. The check comes before the next call,
    // which does start a clean-up.
    db->cleanUpScanRequests(-1);
    const QList<QString> refused = capture.linesWithId(4468);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused.first().contains(QStringLiteral("[WARNING]")));
    EXPECT_TRUE(refused.first().contains(
        QStringLiteral("(core.db) Could not clean up the scan history: the age of -1 hours is negative")));
    EXPECT_FALSE(DbPrivateTestAccess::cleanupArmed(ScanDbTestAccess::privatePart(*db)));

    db->cleanUpScanRequests(0);
    // The clean-up works in the background, so the three counts are polled until their sum is
    // zero. Requests and results are waited for together, since they need not vanish at the same
    // moment.
    EXPECT_TRUE(testsupport::spinUntil([&] {
        return ownFiles() + count(QStringLiteral("scan.batch"), ownIs()) + count(QStringLiteral("scan.result"), ownIs())
            == 0;
    }, 15000));
    EXPECT_EQ(count(QStringLiteral("scan.file"), QStringLiteral("instance_id = 300")), 1);
    EXPECT_EQ(count(QStringLiteral("scan.result"), QStringLiteral("instance_id = 300")), 1);
}

// Run under AddressSanitizer: a delivery into a service already gone
// would touch freed memory.
TEST_F(ScanDbIT, AServiceDestroyedWhileEventsKeepArrivingIsClean)
{
    // Written by this thread and read by the sender, hence atomic; the counter goes the other way.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        while (sending) {
            // pg_notify delivers to every session listening on that channel, so any ScanDb alive
            // at that moment is sent the event.
            sql(QStringLiteral("SELECT pg_notify('on_connection_failed_permanently', 'test')"));
            ++sent;
        }
    });

    // Inside the loop only non-fatal checks are used: leaving the test early with the sender still
    // joinable would end the program.
    for (int round = 0; round < 5; ++round) {
        auto db = std::make_unique<ScanDb>(&registryFor(DbModeType::Standalone));
        db->init();
        std::atomic<int> delivered{0};
        // Connected without a receiver object, the lambda runs in whichever thread emits the
        // signal, so the counter it touches is atomic.
        QObject::connect(&ScanDbTestAccess::privatePart(*db), &ScanDbPrivate::connectionFailedPermanently_signal,
                         [&] { ++delivered; });
        // Waits for a first delivery, so the service is destroyed while events are demonstrably
        // reaching it.
        EXPECT_TRUE(testsupport::spinUntil([&] { return delivered > 0; }, 15000)) << round;
        // Destroyed explicitly here. At the end of the round the counter would go first, being
        // declared later, and the lambda holds a reference to it.
        db.reset();
    }
    // Stopped before the join, which would otherwise wait forever, and joined before the two
    // atomics the thread uses leave scope.
    sending = false;
    sender.join();
    EXPECT_GT(sent.load(), 0);
}

// The database module is one per process: this test sets it up on a cluster
// of its own while no other suite has it set up. Impersistent mode: no
// retention, so no clean-up thread is needed.
TEST(ScanDbServerGoneIT, AServerGoneForGoodReachesTheServicesSignal)
{
    // This cluster belongs to the test alone, so stopping it takes no database away from the other
    // suites.
    testsupport::OwnCluster cluster;
    QString error;
    ASSERT_TRUE(cluster.start(&error)) << error.toStdString();
    auto lonely = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                      QStringLiteral(QUILLON_MODULE_DIR));
    // The module is set up on this cluster with an instance name of its own, before any service
    // asks the registry for it.
    lonely->init({{QStringLiteral("dbpg"), cluster.dbpgSetup(QStringLiteral("quillon_scandb_gone"),
                                                              QStringLiteral("lonely-core"))}});
    testsupport::IniFiles files;
    const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=3\n");
    CoreConfigLoader config(QSettings(path, QSettings::IniFormat), path);
    tesk::ServiceRegistry registry;
    registry.add(lonely.get());
    registry.add(&config);
    {
        ScanDb db(&registry);
        db.init();
        // A plain int is enough here: with the service as receiver, the lambda runs on the thread
        // the service belongs to, which is the one that waits below.
        int failed = 0;
        QObject::connect(&db, &ScanDb::connectionFailedPermanently_signal, &db, [&] { ++failed; });

        cluster.stop();
        // Stopping the server does not raise the signal at once: the connection has to be given up
        // as permanently lost first, hence the 30 seconds. The wait ends when the count is exactly
        // one.
        EXPECT_TRUE(testsupport::spinUntil([&] { return failed == 1; }, 30000));
    }
    lonely->deinit();
}

} // namespace

}  // namespace scandb_it
