/*
 * Drives an update pool on a real PostgreSQL database and compares what a call leaves in three
 * places: the rows of the engine schema, the folders below "av" and "db", and the log lines
 * counted by id. The base fixture makes a pool that is neither initialised nor started. Derived
 * fixtures then insert rows, create the matching folders, call init and start the thread, in that
 * order, because start-up deletes folders that no kept row names. Rows inserted by SQL bypass the
 * pool, which the caching tests use on purpose. The tests of guarded removal, descriptor types and
 * settings need neither the database nor a running thread.
 */
#include "update/updatepool.h"

#include "update/updatepoolprivate.h"
#include "support/packagefolder.h"
#include "support/scopedmount.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <tuple>

#include <sys/syscall.h>
#include <unistd.h>


namespace updatepool_it {

using tesk::update::ContentType;
using tesk::update::ENGINE_AND_DATABASE;
using tesk::update::NO_CONTENT_TYPE;
using tesk::update::PackageState;
using tesk::update::UpdatePool;
using tesk::update::UpdatePoolTestAccess;
using updatetest::Row;

// Milliseconds. It bounds the waits for a thread in stopPool and in the queued-call test, so a
// pool or caller that stays blocked ends in a failed assertion instead of an endless wait.
constexpr int callDeadlineMs = 60000;

// Gives a bool the text form that the rows of Kinds expect, since results of different types are
// compared there as strings.
QString yes(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A pool over an update folder of the test's own on the real database
// module; its stores start empty.
class UpdatePoolIT : public testsupport::DbpgSuite<UpdatePoolIT>
{
public:
    static constexpr const char* database = "updatepoolthread_it";
    static constexpr const char* instance = "updatepool-thread";
    static constexpr bool requireCluster = true;

protected:
    // Leaves the pool without init and without a running thread, so a test can still lay out rows
    // and folders or change start-up options. Derived fixtures call this first and build on the
    // emptied stores.
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        updatetest::clearStores(setup);
        pool = std::make_unique<UpdatePool>(base, nullptr);
    }

    // Ends the pool while the whole fixture still exists. Members of a derived fixture, such as a
    // save folder, are destroyed before those of this class, so without this line the pool would
    // outlive them.
    void TearDown() override { pool.reset(); }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // The rows go to the tables directly, under the instance id of the suite's manager. A list the
    // pool has already cached does not show them until its own store changes.
    template <typename Rows>
    void insert(const Rows& rows)
    {
        updatetest::insertRows(setup, instanceId(), rows);
    }

    static int instanceId()
    {
        return updatetest::instanceIdOf(manager);
    }

    // Folders (with a file in each) in "av" or "db".
    void folders(const char* store, std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            const QString folder = base + u'/' + QString::fromLatin1(store) + u'/' + QString::fromLatin1(name);
            ASSERT_TRUE(QDir().mkpath(folder));
            // The file makes the folder non-empty, so a removal has to delete contents as well,
            // and a test can tell an untouched folder from one that was emptied.
            updatetest::writeFile(folder + QStringLiteral("/file"), "x");
        }
    }

    // Without a name this is the store folder itself, with no slash at the end. Log lines are
    // compared as exact text with these paths, so the form matters.
    QString av(const QString& name = QString()) const { return base + QStringLiteral("/av") + (name.isEmpty() ? QString() : u'/' + name); }
    QString db(const QString& name = QString()) const { return base + QStringLiteral("/db") + (name.isEmpty() ? QString() : u'/' + name); }

    // Reads the table and not the pool, so neither cached lists nor export states show here. Store
    // 1 holds the engines and 2 the databases. Ordering by folder makes the text stable: a kept
    // and a failed package give "failed=8,kept=3". With no rows the aggregate is null and the
    // answer compares equal to an empty string.
    QString states(int store = 1)
    {
        return sql(QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY folder) FROM engine.package "
                                  "WHERE package_type = %1")
                       .arg(store));
    }

    // Starts the pool thread (its stores initialised) and returns once its
    // start-up is over: a call waits until the loop serves it.
    void startPool() { updatetest::startPool(*pool); }

    // Ends the thread for good within a test. A call made after this still returns, with the
    // initial value of its result type, as the call tests check.
    void stopPool()
    {
        // Interruption is requested before the loop is told to end, so a call that arrives in
        // between is already answered as by a stopping pool.
        pool->requestInterruption();
        pool->quit();
        ASSERT_TRUE(pool->wait(QDeadlineTimer(callDeadlineMs)));
    }

    // Has to stay declared before base, whose initialiser reads it, because members are
    // initialised in the order of their declaration. Being destroyed after pool, it also keeps the
    // folder there for as long as the pool lives.
    QTemporaryDir data;
    const QString base = data.filePath(QStringLiteral("updates"));
    std::unique_ptr<UpdatePool> pool;
};

TEST_F(UpdatePoolIT, StartUpRemovesFoldersNoKeptPackageNamesAndLeavesFilesAndLinks)
{
    // A row alone does not save a folder: "failed" has one, but its state is download_failed, so
    // its folder goes just like one without a row.
    insert(QList<Row>{{1, "x_1_linux", "1", "kept", PackageState::production, 100},
                      {1, "x_1_linux", "2", "failed", PackageState::download_failed, 200},
                      {2, "x_1_linux", "1", "dbkept", PackageState::downloaded, 100}});
    // "xkept" ends with the name of a kept folder and must still go, which shows that whole names
    // are compared. ".hidden" shows that the clean-up also sees entries an ordinary listing would
    // leave out.
    folders("av", {"kept", "failed", "unknown", "xkept", ".hidden"});
    folders("db", {"dbkept", "stray"});
    updatetest::writeFile(av(QStringLiteral("plain")), "a file");
    // The link in "av" points to this folder, which lies outside the update folder. A clean-up
    // that followed links would delete the file in it.
    const QString outside = data.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkdir(outside));
    updatetest::writeFile(outside + QStringLiteral("/precious"), "p");
    ASSERT_TRUE(QFile::link(outside, av(QStringLiteral("link"))));
    // Capturing begins before init and the start, since the lines under test are written during
    // start-up.
    testsupport::LogCapture log;

    pool->init(manager);
    startPool();
    EXPECT_EQ(updatetest::folderEntries(av()),
              (QStringList{QStringLiteral("kept"), QStringLiteral("link"), QStringLiteral("plain")}));
    EXPECT_EQ(updatetest::folderEntries(db()), QStringList{QStringLiteral("dbkept")});
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious")));
    QList<QString> removed = updatetest::logged(log, 1030);
    // The order in which a directory is listed is not fixed. Sorted by path, the lines of "av"
    // come before the one of "db", with ".hidden" first because a dot sorts before letters.
    removed.sort();
    const QString line = QStringLiteral("[WARNING] (common.update) Removing invalid update folder, folder='%1'");
    EXPECT_EQ(removed, (QList<QString>{line.arg(av(QStringLiteral(".hidden"))), line.arg(av(QStringLiteral("failed"))),
                                       line.arg(av(QStringLiteral("unknown"))), line.arg(av(QStringLiteral("xkept"))),
                                       line.arg(db(QStringLiteral("stray")))}));
    EXPECT_EQ(log.countId(1787), 0);
    // The records are the store's business, not the clean-up's.
    EXPECT_EQ(states(), QStringLiteral("failed=8,kept=3"));
}

TEST_F(UpdatePoolIT, AFailedCleanUpQueryLeavesEveryFolderInPlace)
{
    insert(QList<Row>{{1, "x_1_linux", "1", "kept", PackageState::production, 100}});
    folders("av", {"kept", "unknown"});
    folders("db", {"stray"});
    // Runs while the table still has its name, so that the start-up query is what fails and not
    // the initialisation.
    pool->init(manager);
    {
        // Renaming the table makes queries on engine.package fail while the connection stays
        // usable. The second statement gives the name back when the scope ends, which later tests
        // of the suite depend on.
        const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE engine.package RENAME TO package_gone"),
                                            QStringLiteral("ALTER TABLE engine.package_gone RENAME TO package"));
        testsupport::LogCapture log;
        updatetest::startPool(*pool);
        const QString line = QStringLiteral("[WARNING] (common.update) Could not clean up package folders: the package "
                                            "list could not be read, folder='%1'");
        // One warning per store, with the engines first. "kept" is not mentioned, because without
        // the package list the pool cannot tell a kept folder from a stray one and so touches
        // neither.
        EXPECT_EQ(updatetest::logged(log, 5161), (QList<QString>{line.arg(av()), line.arg(db())}));
        EXPECT_EQ(log.countId(1030), 0);
        // The thread is over before the table gets its name back, so the folders checked below
        // show the result of the failed clean-up alone and not of a later query that worked.
        stopPool();
    }
    EXPECT_EQ(updatetest::folderEntries(av()), (QStringList{QStringLiteral("kept"), QStringLiteral("unknown")}));
    EXPECT_EQ(updatetest::folderEntries(db()), QStringList{QStringLiteral("stray")});
}

struct OrphanCase
{
    const char* name;
    // True leaves the pool as it is constructed. False makes the test call disableDatabaseOnly,
    // after which databases without an engine are reported too.
    bool databaseOnly;
    QList<QString> lines;
};

void PrintTo(const OrphanCase& c, std::ostream* os)
{
    *os << c.name;
}

// The texts carry the numeric state: 3 for the production engine and 1 for the downloaded
// database. A change of the rows in the test has to be carried over here.
const QString engineOrphan = QStringLiteral(
    "[INFO] (common.update) Orphan package found among engines, enPackage.engineId='b_1_linux', "
    "enPackage.version='2', enPackage.state='3'");
const QString databaseOrphan = QStringLiteral(
    "[INFO] (common.update) Orphan package found among databases, dbPackage.engineId='c_1_linux', "
    "dbPackage.version='d3', dbPackage.state='1'");

const OrphanCase OrphanCases[] = {
    {"databases only: engines without a database", true, {engineOrphan}},
    {"with engines: both directions", false, {engineOrphan, databaseOrphan}},
};

class UpdatePoolOrphanIT : public UpdatePoolIT, public testing::WithParamInterface<OrphanCase>
{
};

TEST_P(UpdatePoolOrphanIT, StartUpReportsPackagesWithoutTheirCounterpart)
{
    const OrphanCase& c = GetParam();
    // Engine "a" has both packages and is not reported. "b" has an engine but no database, and "c"
    // a database but no engine, so each direction has exactly one orphan.
    insert(QList<Row>{{1, "a_1_linux", "1", "a", PackageState::production, 100},
                      {1, "b_1_linux", "2", "b", PackageState::production, 100},
                      {2, "a_1_linux", "d1", "da", PackageState::downloaded, 100},
                      {2, "c_1_linux", "d3", "dc", PackageState::downloaded, 100}});
    folders("av", {"a", "b"});
    folders("db", {"da", "dc"});
    // Set before the start, because the report is written while the thread starts up.
    if (!c.databaseOnly)
        pool->disableDatabaseOnly();
    testsupport::LogCapture log;
    pool->init(manager);
    startPool();
    // Joining the lines of the two ids in a fixed order puts the engine orphan first, whichever
    // direction the pool reports first.
    EXPECT_EQ(updatetest::logged(log, 1789) + updatetest::logged(log, 1788), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolOrphanIT, testing::ValuesIn(OrphanCases), testsupport::rowName<OrphanCase>);

// The calling pattern, over one operation of each kind of result. Each call
// answers a text that holds what it returned and, for the one without a
// result, what it changed.
struct Kind
{
    const char* name;
    // Turns the result into text, so that operations with different result types share one test
    // body. The worked text is expected when the pool carries the call out, the initial one when a
    // stopping pool refuses it.
    std::function<QString(UpdatePool&)> call;
    QString worked;
    QString initial;
};

// The expected texts rest on the rows, folders and pin that UpdatePoolCallIT sets up. For instance
// "int" gives 3, the production state of "kept", when served and -1 when refused, and "text" gives
// "dl" or nothing.
const Kind Kinds[] = {
    {"bool", [](UpdatePool& p) -> QString { return yes(p.isPinned(QStringLiteral("x_1_linux"), ContentType::Engine)); },
     QStringLiteral("true"), QStringLiteral("false")},
    {"int", [](UpdatePool& p) -> QString { return QString::number(int(p.getPackageState(ContentType::Engine, QStringLiteral("kept")))); },
     QStringLiteral("3"), QStringLiteral("-1")},
    {"list",
     [](UpdatePool& p) -> QString {
         QStringList folders;
         for (const tesk::update::Package& package : p.getDownloadedEnginePackages())
             folders.append(package.folder);
         return folders.join(u',');
     },
     QStringLiteral("dl"), QString()},
    {"text", [](UpdatePool& p) -> QString { return p.getLatestEnginePackageFolderById(QStringLiteral("x_1_linux")); },
     QStringLiteral("dl"), QString()},
    {"record", [](UpdatePool& p) -> QString { return UpdatePoolTestAccess::engineRecord(p, QStringLiteral("x_1_linux")).first.folder; },
     QStringLiteral("kept"), QString()},
    {"nothing",
     [](UpdatePool& p) -> QString {
         // There is no result to look at, so the answer comes from the disk: a call that was
         // carried out deletes "av/dl", a refused one leaves it. The fixture makes the folder anew
         // for each test, so the deletion does not reach other rows.
         p.errorPackage(QDir(p.getEnginesDir().absoluteFilePath(QStringLiteral("dl"))));
         return QStringLiteral("folder %1").arg(QFileInfo::exists(p.getEnginesDir().absoluteFilePath(QStringLiteral("dl")))
                                                    ? QStringLiteral("there")
                                                    : QStringLiteral("gone"));
     },
     QStringLiteral("folder gone"), QStringLiteral("folder there")},
};

void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

// The moments in the life of the pool thread at which a call can arrive. The last differs from
// Interrupted in that the call is already waiting in the queue when the pool begins to stop.
enum class Phase { BeforeStart, Running, Interrupted, QueuedAtEnd };

const Phase Phases[] = {Phase::BeforeStart, Phase::Running, Phase::Interrupted, Phase::QueuedAtEnd};

// Becomes part of the test names, where googletest accepts only letters, digits and underscores.
std::string phaseName(Phase phase)
{
    switch (phase) {
    case Phase::BeforeStart:
        return "BeforeTheThreadStarts";
    case Phase::Running:
        return "WhileTheThreadRuns";
    case Phase::Interrupted:
        return "AfterAnInterruptionRequest";
    case Phase::QueuedAtEnd:
        return "QueuedAsTheLoopEnds";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new phase is left out.
    return {};
}

void PrintTo(Phase phase, std::ostream* os)
{
    *os << phaseName(phase);
}

// Whether the thread of the id sleeps (a caller waiting for its queued call).
bool sleeping(pid_t tid)
{
    // The task folder is keyed by the kernel's thread id, which is why the caller reports
    // SYS_gettid and not a Qt or pthread handle.
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a closing parenthesis, so the last one is searched for. In "123 (a b) S 1" it is
    // at index 8, and index 10 holds "S".
    return line.mid(line.lastIndexOf(')') + 2, 1) == "S";
}

class UpdatePoolCallIT : public UpdatePoolIT, public testing::WithParamInterface<std::tuple<Kind, Phase>>
{
protected:
    void SetUp() override
    {
        UpdatePoolIT::SetUp();
        insert(QList<Row>{{1, "x_1_linux", "1", "kept", PackageState::production, 100},
                          {1, "x_1_linux", "2", "dl", PackageState::downloaded, 200}});
        folders("av", {"kept", "dl"});
        pool->init(manager);
        // The pin is what lets the "bool" row expect true. The thread has not been started yet, so
        // this call is carried out on the test's own thread.
        ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_1_linux"), ContentType::Engine, true));
    }
};

TEST_P(UpdatePoolCallIT, AnswersFromThePoolThreadOrWithTheInitialValueOnceStopping)
{
    const auto& [kind, phase] = GetParam();
    switch (phase) {
    case Phase::BeforeStart:
        EXPECT_EQ(kind.call(*pool), kind.worked);
        // The second member of the record is the thread the read ran on. Before the start no loop
        // could serve a queued call, so the caller's own thread does the work.
        EXPECT_EQ(UpdatePoolTestAccess::engineRecord(*pool, QStringLiteral("x_1_linux")).second, QThread::currentThread());
        break;
    case Phase::Running:
        startPool();
        EXPECT_EQ(kind.call(*pool), kind.worked);
        // Once the loop runs, the same read happens on the pool's thread although the test thread
        // asked for it.
        EXPECT_EQ(UpdatePoolTestAccess::engineRecord(*pool, QStringLiteral("x_1_linux")).second,
                  static_cast<QThread*>(pool.get()));
        break;
    case Phase::Interrupted:
        startPool();
        pool->requestInterruption();
        // Asked while the loop still runs and again after the thread has ended. Both give the
        // initial value, so the request alone is enough to refuse a call, and a finished thread
        // does not leave the caller waiting.
        EXPECT_EQ(kind.call(*pool), kind.initial);
        stopPool();
        EXPECT_EQ(kind.call(*pool), kind.initial);
        break;
    case Phase::QueuedAtEnd: {
        startPool();
        // The pool thread is kept busy while the caller's call is queued
        // behind it, then the loop is told to end.
        QSemaphore busy;
        // The first semaphore tells the test that the pool thread is inside the lambda, the second
        // holds it there. Without the first, the caller's call could be queued ahead of the lambda
        // and be served.
        QSemaphore release;
        QMetaObject::invokeMethod(
            pool.get(),
            [&] {
                busy.release();
                release.acquire();
            },
            Qt::QueuedConnection);
        ASSERT_TRUE(busy.tryAcquire(1, callDeadlineMs));
        // Written by the caller thread and polled by the test thread, hence atomic. Zero means
        // that the caller has not begun to run.
        std::atomic<pid_t> callerTid{0};
        QString answer;
        std::unique_ptr<QThread> caller(QThread::create([&] {
            callerTid = pid_t(::syscall(SYS_gettid));
            answer = kind.call(*pool);
        }));
        caller->start();
        QElapsedTimer waited;
        waited.start();
        // A caller asleep in the kernel is taken as one that waits for its queued call. Going on
        // earlier could let the interruption come before the call, which would then be refused at
        // once, and the test would repeat the Interrupted phase. Reaching the deadline ends the
        // polling without a failure of its own.
        while ((callerTid == 0 || !sleeping(callerTid)) && waited.elapsed() < callDeadlineMs)
            QThread::yieldCurrentThread();
        // Both requests are made while the pool thread is still held. If the semaphore were
        // released first, the loop could serve the waiting call and the answer would be the worked
        // text.
        pool->requestInterruption();
        pool->quit();
        release.release();
        // The caller has to come back although its call was not carried out. Joining it first also
        // makes reading answer from this thread free of a race.
        ASSERT_TRUE(caller->wait(QDeadlineTimer(callDeadlineMs)));
        EXPECT_EQ(answer, kind.initial);
        ASSERT_TRUE(pool->wait(QDeadlineTimer(callDeadlineMs)));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolCallIT, testing::Combine(testing::ValuesIn(Kinds), testing::ValuesIn(Phases)),
                         [](const testing::TestParamInfo<std::tuple<Kind, Phase>>& info) {
                             // Combines both parameters, because neither is unique alone: each
                             // kind appears once per phase.
                             return testsupport::testName(std::get<0>(info.param).name) + "_"
                                    + phaseName(std::get<1>(info.param));
                         });

// Pinning, marking failed and removal on a running pool.
class UpdatePoolOperationIT : public UpdatePoolIT
{
protected:
    void SetUp() override
    {
        UpdatePoolIT::SetUp();
        insert(QList<Row>{{1, "x_1_linux", "1", "kept", PackageState::production, 100},
                          {1, "x_1_linux", "2", "dl", PackageState::downloaded, 200},
                          {2, "x_1_linux", "d1", "dbkept", PackageState::downloaded, 100}});
        // Each folder has a row in a kept state, so the clean-up during the start below leaves
        // them. Made without rows they would be gone before the test begins.
        folders("av", {"kept", "dl"});
        folders("db", {"dbkept"});
        pool->init(manager);
        startPool();
    }

    // Gives for example "1=true,2=true", with 1 for the engine and 2 for the database. Unpinning
    // writes a row as well, so "1=false" differs from the empty text of a store that was not
    // touched.
    QString pins()
    {
        return sql(QStringLiteral("SELECT string_agg(package_type || '=' || pinned, ',' ORDER BY package_type) "
                                  "FROM engine.pin"));
    }
};

struct PinCase
{
    const char* name;
    ContentType type;
    bool pinned;
    // The log id, a space and the message: "3632 Engine is pinned" is split at the first space
    // into the id 3632 and the text expected in the log.
    QString line;
    QString pins;
};

void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << c.name;
}

const PinCase PinCases[] = {
    {"engine pinned", ContentType::Engine, true, QStringLiteral("3632 Engine is pinned"), QStringLiteral("1=true")},
    {"engine unpinned", ContentType::Engine, false, QStringLiteral("3633 Engine is unpinned"), QStringLiteral("1=false")},
    {"database pinned", ContentType::Database, true, QStringLiteral("3630 Database is pinned"), QStringLiteral("2=true")},
    {"database unpinned", ContentType::Database, false, QStringLiteral("3631 Database is unpinned"),
     QStringLiteral("2=false")},
    {"both pinned", ENGINE_AND_DATABASE, true, QStringLiteral("3634 Engine and database are pinned"),
     QStringLiteral("1=true,2=true")},
    {"both unpinned", ENGINE_AND_DATABASE, false, QStringLiteral("3635 Engine and database are unpinned"),
     QStringLiteral("1=false,2=false")},
};

class UpdatePoolPinIT : public UpdatePoolOperationIT, public testing::WithParamInterface<PinCase>
{
};

TEST_P(UpdatePoolPinIT, PinningLogsWhatWasPinnedForTheEngine)
{
    const PinCase& c = GetParam();
    testsupport::LogCapture log;
    EXPECT_TRUE(pool->setPackagePinned(QStringLiteral("x_1_linux"), c.type, c.pinned));
    EXPECT_EQ(pins(), c.pins);
    const quint64 id = c.line.section(u' ', 0, 0).toULongLong();
    EXPECT_EQ(updatetest::logged(log, id),
              (QList<QString>{QStringLiteral("[INFO] (common.update) %1, engineId='x_1_linux'").arg(c.line.section(u' ', 1))}));
    int pinLines = 0;
    // Counts all six pin messages, so that pinning both must log the combined line alone: 3634 and
    // not 3632 and 3630 besides.
    for (const quint64 other : {3630, 3631, 3632, 3633, 3634, 3635})
        pinLines += log.countId(other);
    EXPECT_EQ(pinLines, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolPinIT, testing::ValuesIn(PinCases), testsupport::rowName<PinCase>);

TEST_F(UpdatePoolOperationIT, PinningBothStopsAtAFailingEngineStoreWithoutALine)
{
    // The trigger refuses rows of package type 1 only, so a database pin would still succeed. The
    // empty pins below therefore show that the pool did not go on to the database store after the
    // engine store failed.
    const testsupport::ScopedSql refuse(
        setup,
        QStringLiteral("CREATE FUNCTION engine.refuse_pin() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "RAISE EXCEPTION 'refused'; END $$; "
                       "CREATE TRIGGER refuse_engine_pin BEFORE INSERT ON engine.pin FOR EACH ROW "
                       "WHEN (NEW.package_type = 1) EXECUTE FUNCTION engine.refuse_pin()"),
        QStringLiteral("DROP TRIGGER refuse_engine_pin ON engine.pin; DROP FUNCTION engine.refuse_pin()"));
    testsupport::LogCapture log;
    EXPECT_FALSE(pool->setPackagePinned(QStringLiteral("x_1_linux"), ENGINE_AND_DATABASE, true));
    EXPECT_EQ(pins(), QString());
    EXPECT_EQ(log.countId(3634), 0);
    EXPECT_EQ(log.countId(3415), 1);
}

TEST_F(UpdatePoolOperationIT, BothArePinnedOnlyWhenEngineAndDatabaseAre)
{
    const QString id = QStringLiteral("x_1_linux");
    // Sets the two pins one by one and then asks for both together. It writes the false values
    // too, so a combination does not inherit a pin from the one before.
    const auto pinnedAs = [&](bool engine, bool database) {
        EXPECT_TRUE(pool->setPackagePinned(id, ContentType::Engine, engine));
        EXPECT_TRUE(pool->setPackagePinned(id, ContentType::Database, database));
        return yes(pool->isPinned(id, ENGINE_AND_DATABASE));
    };
    EXPECT_EQ(pinnedAs(false, false), QStringLiteral("false"));
    EXPECT_EQ(pinnedAs(true, false), QStringLiteral("false"));
    EXPECT_EQ(pinnedAs(false, true), QStringLiteral("false"));
    EXPECT_EQ(pinnedAs(true, true), QStringLiteral("true"));
    EXPECT_TRUE(pool->isPinned(id, ContentType::Database));
    // An engine without a pin row counts as not pinned, and asking for it is no error.
    EXPECT_FALSE(pool->isPinned(QStringLiteral("other_1_linux"), ENGINE_AND_DATABASE));
}

TEST_F(UpdatePoolOperationIT, MarkingFailedKeepsTheRecordAndDeletesTheFolder)
{
    testsupport::LogCapture log;
    pool->errorPackage(QDir(av(QStringLiteral("dl"))));
    // The row stays and its state goes from 1 to 8, while the folder goes from the disk. The
    // neighbouring package keeps its state 3.
    EXPECT_EQ(states(), QStringLiteral("dl=8,kept=3"));
    EXPECT_FALSE(QFileInfo::exists(av(QStringLiteral("dl"))));
    EXPECT_EQ(updatetest::logged(log, 1097),
              (QList<QString>{QStringLiteral("[INFO] (common.update) Package has been marked failed, directory='dl'")}));
    EXPECT_EQ(updatetest::logged(log, 1786),
              (QList<QString>{QStringLiteral("[INFO] (common.update) Package folder was removed, directory='%1'")
                                  .arg(av(QStringLiteral("dl")))}));
}

TEST_F(UpdatePoolOperationIT, RemovingAPackageWhoseFolderIsGoneRemovesTheRecord)
{
    // The test takes the folder away first, so the pool meets a record without anything on disk.
    ASSERT_TRUE(QDir(db(QStringLiteral("dbkept"))).removeRecursively());
    testsupport::LogCapture log;
    pool->removePackage(QDir(db(QStringLiteral("dbkept"))));
    EXPECT_EQ(states(2), QString());
    EXPECT_EQ(updatetest::logged(log, 614),
              (QList<QString>{QStringLiteral("[INFO] (common.update) Package has been removed, directory='dbkept'")}));
    EXPECT_EQ(updatetest::logged(log, 615),
              (QList<QString>{QStringLiteral("[INFO] (common.update) Package folder was removed, directory='%1'")
                                  .arg(db(QStringLiteral("dbkept")))}));
    // A folder that is already missing counts as removed: the line of id 615 is written and none
    // of id 616.
    EXPECT_EQ(log.countId(616), 0);
}

struct OutsideCase
{
    const char* name;
    // Below the update base folder.
    const char* folder;
    // The store getPackageHandler answers: 1 engines, 2 databases, 0 none.
    int store;
};

void PrintTo(const OutsideCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows probe how a path is matched. "av/../db/dbkept" must be resolved before the comparison
// and then belongs to the databases, while "avx/kept" shares only leading characters with "av" and
// belongs to neither store. The store folders themselves are no packages and are refused too.
const OutsideCase OutsideCases[] = {
    {"a package folder of the engines", "av/kept", 1},
    {"a package folder of the databases", "db/dbkept", 2},
    {"a path that climbs back into the databases", "av/../db/dbkept", 2},
    {"the engines folder itself", "av", 0},
    {"the databases folder with a trailing dot", "db/.", 0},
    {"a sibling whose name begins with the engines folder", "avx/kept", 0},
    {"the base folder", ".", 0},
    {"a folder beside the base folder", "../elsewhere", 0},
};

class UpdatePoolOutsideIT : public UpdatePoolOperationIT, public testing::WithParamInterface<OutsideCase>
{
};

TEST_P(UpdatePoolOutsideIT, OnlyAFolderBelowAPackageFolderReachesAStore)
{
    const OutsideCase& c = GetParam();
    const QDir folder(base + u'/' + QString::fromLatin1(c.folder));
    // Creates the folders that the fixture does not make, such as "avx/kept". Even "../elsewhere"
    // stays inside the test's temporary folder, because the base is a subfolder of it.
    ASSERT_TRUE(QDir().mkpath(folder.absolutePath()));
    updatetest::writeFile(folder.absoluteFilePath(QStringLiteral("file")), "x");
    // Handlers of two known package folders serve as the references. The handler in question is
    // compared with them by address.
    const tesk::update::UpdatePoolPrivate* engines = pool->getPackageHandler(QDir(av(QStringLiteral("kept"))));
    const tesk::update::UpdatePoolPrivate* databases = pool->getPackageHandler(QDir(db(QStringLiteral("dbkept"))));
    ASSERT_TRUE(engines && databases && engines != databases);
    const tesk::update::UpdatePoolPrivate* store = pool->getPackageHandler(folder);
    // Maps the pointer to the number in the row. A handler that is neither of the two gives -1,
    // which no row expects.
    EXPECT_EQ(store == nullptr ? 0 : store == engines ? 1 : store == databases ? 2 : -1, c.store);
    // The rest is about folders that must be refused. Carried out on a real package folder, these
    // calls would change its record.
    if (c.store != 0)
        return;
    const QString before = states(1) + u'|' + states(2);
    testsupport::LogCapture log;
    pool->errorPackage(folder);
    pool->removePackage(folder);
    EXPECT_EQ(states(1) + u'|' + states(2), before);
    EXPECT_TRUE(QFileInfo::exists(folder.absoluteFilePath(QStringLiteral("file"))));
    // The log names the cleaned path, so "db/." is expected as the path that ends in "db".
    const QString clean = QDir::cleanPath(folder.absolutePath());
    EXPECT_EQ(updatetest::logged(log, 5162),
              (QList<QString>{QStringLiteral("[WARNING] (common.update) Could not mark package failed: the folder is not "
                                             "inside a package folder, folder='%1'")
                                  .arg(clean)}));
    EXPECT_EQ(updatetest::logged(log, 5163),
              (QList<QString>{QStringLiteral("[WARNING] (common.update) Could not remove package: the folder is not "
                                             "inside a package folder, folder='%1'")
                                  .arg(clean)}));
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolOutsideIT, testing::ValuesIn(OutsideCases), testsupport::rowName<OutsideCase>);

TEST_F(UpdatePoolOperationIT, CopyingCreatesSubFoldersAndKeepsEveryNameInsideTheTarget)
{
    const QString source = av(QStringLiteral("kept"));
    const QString target = av(QStringLiteral("dl"));
    // The target has no "lib" folder, so the copy has to create two levels before it can write the
    // file.
    ASSERT_TRUE(QDir(source).mkpath(QStringLiteral("lib/deep")));
    updatetest::writeFile(source + QStringLiteral("/lib/deep/engine.so"), "engine");
    updatetest::writeFile(source + QStringLiteral("/rules"), "new rules");
    // Both sides hold "rules" with different contents, to show that a file already in the target
    // is not overwritten.
    updatetest::writeFile(target + QStringLiteral("/rules"), "old rules");
    // Lies beside the two package folders, so "../secret" names an existing file seen from the
    // source. A copy that did not check names would have something to bring along.
    updatetest::writeFile(av(QStringLiteral("secret")), "s");
    testsupport::LogCapture log;
    pool->copyFiles(QDir(source), QDir(target),
                    {QStringLiteral("lib/deep/engine.so"), QStringLiteral("rules"), QStringLiteral("missing"),
                     QStringLiteral("../secret"), QStringLiteral("/etc/hostname"), QStringLiteral("file")});
    QFile copied(target + QStringLiteral("/lib/deep/engine.so"));
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "engine");
    // The folders created on the way get permissions for the owner alone.
    EXPECT_EQ(updatetest::permissionsOf(target + QStringLiteral("/lib")), updatetest::OwnerOnly);
    QFile kept(target + QStringLiteral("/rules"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old rules");
    // "missing" appears neither here nor in the warnings below: a name the source does not hold is
    // skipped, and the names after it are still handled.
    EXPECT_EQ(updatetest::folderEntries(target),
              (QStringList{QStringLiteral("file"), QStringLiteral("lib"), QStringLiteral("rules")}));
    const QString line = QStringLiteral("[WARNING] (common.update) Could not copy package file: the name leaves the "
                                        "package folder, name='%1', folder='%2'");
    EXPECT_EQ(updatetest::logged(log, 5164),
              (QList<QString>{line.arg(QStringLiteral("../secret"), target), line.arg(QStringLiteral("/etc/hostname"), target)}));
}

TEST_F(UpdatePoolOperationIT, PackageStatesAreAskedOfTheContentTypesStore)
{
    EXPECT_EQ(pool->getPackageState(ContentType::Engine, QStringLiteral("kept")), PackageState::production);
    EXPECT_EQ(pool->getPackageState(ContentType::Database, QStringLiteral("dbkept")), PackageState::downloaded);
    // "kept" is an engine folder, so the database store does not know it. The combined type
    // belongs to no single store and gives the same unknown state.
    EXPECT_EQ(pool->getPackageState(ContentType::Database, QStringLiteral("kept")), tesk::update::unknownPackageState);
    EXPECT_EQ(pool->getPackageState(ENGINE_AND_DATABASE, QStringLiteral("kept")), tesk::update::unknownPackageState);
    // No row has the id x_7_linux. The packages of x_1_linux are found all the same, so the lookup
    // does not ask for the middle part of the id to match.
    EXPECT_EQ(pool->getLatestDbPackageFolderById(QStringLiteral("x_7_linux")), QStringLiteral("dbkept"));
    EXPECT_EQ(pool->getLatestEnginePackageFolderById(QStringLiteral("x_7_linux")), QStringLiteral("dl"));
}

// Guarded removal below a folder of the test's own.
struct SafeRemoveCase
{
    const char* name;
    const char* entry;
    // Tells both the expected result and whether the file deep below "av/sub" is gone afterwards.
    bool removed;
    // The entries of the test's folder afterwards.
    QStringList left;
};

void PrintTo(const SafeRemoveCase& c, std::ostream* os)
{
    *os << c.name;
}

// The refused rows name the folder itself, something outside it or nothing that exists. "../avx"
// would pass a check that compares leading characters only, and "sub/../sub/." resolves to "sub"
// and is removed. What is left at the top is the same in all rows, because a removal takes place
// inside "av".
const SafeRemoveCase SafeRemoveCases[] = {
    {"an empty name", "", false, {"av", "avx", "link"}},
    {"a dot, the folder itself", ".", false, {"av", "avx", "link"}},
    {"a name the folder does not hold", "missing", false, {"av", "avx", "link"}},
    {"the parent", "..", false, {"av", "avx", "link"}},
    {"a sibling whose name begins with the folder's", "../avx", false, {"av", "avx", "link"}},
    {"a folder of the directory", "sub", true, {"av", "avx", "link"}},
    {"a folder reached through a detour", "sub/../sub/.", true, {"av", "avx", "link"}},
};

class SafeRemove : public testing::TestWithParam<SafeRemoveCase>
{
protected:
    QTemporaryDir folder;
};

TEST_P(SafeRemove, RemovesOnlyWhatLiesBelowTheDirectory)
{
    const SafeRemoveCase& c = GetParam();
    const QDir top(folder.path());
    ASSERT_TRUE(top.mkpath(QStringLiteral("av/sub/deep")));
    ASSERT_TRUE(top.mkpath(QStringLiteral("avx")));
    updatetest::writeFile(top.filePath(QStringLiteral("av/sub/deep/file")), "x");
    updatetest::writeFile(top.filePath(QStringLiteral("avx/file")), "x");
    ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("avx")), top.filePath(QStringLiteral("link"))));
    EXPECT_EQ(UpdatePool::safeRemove(QDir(top.filePath(QStringLiteral("av"))), QString::fromLatin1(c.entry)), c.removed);
    EXPECT_EQ(updatetest::folderEntries(folder.path()), c.left);
    // The top-level listing does not look into "av", so the file inside tells whether the removal
    // took place.
    EXPECT_EQ(QFileInfo::exists(top.filePath(QStringLiteral("av/sub/deep/file"))), !c.removed);
    EXPECT_TRUE(QFileInfo::exists(top.filePath(QStringLiteral("avx/file"))));
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeRemove, testing::ValuesIn(SafeRemoveCases), testsupport::rowName<SafeRemoveCase>);

TEST(SafeRemoveLinkTest, ALinkBelowTheDirectoryLosesOnlyTheLink)
{
    QTemporaryDir folder;
    const QDir top(folder.path());
    ASSERT_TRUE(top.mkpath(QStringLiteral("av")));
    ASSERT_TRUE(top.mkpath(QStringLiteral("precious")));
    updatetest::writeFile(top.filePath(QStringLiteral("precious/file")), "x");
    ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("precious")), top.filePath(QStringLiteral("av/link"))));
    EXPECT_TRUE(UpdatePool::safeRemove(QDir(top.filePath(QStringLiteral("av"))), QStringLiteral("link")));
    // Asks about the link itself. QFileInfo::exists follows links and would tell about the target
    // instead.
    EXPECT_FALSE(QFileInfo(top.filePath(QStringLiteral("av/link"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(top.filePath(QStringLiteral("precious/file"))));
}

TEST(SafeRemoveMountTest, AFolderThatCannotBeDeletedAnswersFalseWithItsCleanPath)
{
    QTemporaryDir folder;
    const QDir top(folder.path());
    ASSERT_TRUE(top.mkpath(QStringLiteral("av/busy")));
    ASSERT_TRUE(top.mkpath(QStringLiteral("empty")));
    // A mount point cannot be deleted as a directory, not even by root, which makes the failure
    // certain. Declared after the temporary folder, this object is destroyed before that folder is
    // cleared away.
    const testsupport::ScopedMount busy
        = testsupport::ScopedMount::bind(top.filePath(QStringLiteral("empty")), top.filePath(QStringLiteral("av/busy")));
    // Mounting needs rights that a test machine may not grant, so the test is then skipped and not
    // failed.
    if (!busy.mounted())
        GTEST_SKIP() << "a bind mount cannot be made here";
    testsupport::LogCapture log;
    // Both arguments carry a needless "." part. The expected log line holds the path without them,
    // "av/busy" below the temporary folder.
    EXPECT_FALSE(UpdatePool::safeRemove(QDir(top.filePath(QStringLiteral("av/."))), QStringLiteral("./busy")));
    EXPECT_EQ(updatetest::logged(log, 1785),
              (QList<QString>{QStringLiteral("[WARNING] (common.update) Removing folder failed, folder='%1'")
                                  .arg(top.filePath(QStringLiteral("av/busy")))}));
}

struct TypeCase
{
    const char* name;
    // Prepares a file in the given folder and returns the path to ask about. The path need not
    // exist, as the last row shows.
    std::function<QString(updatetest::PackageFolder&)> write;
    ContentType type;
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

const TypeCase TypeCases[] = {
    {"an engine descriptor",
     [](updatetest::PackageFolder& f) -> QString {
         f.writeDescriptor(tesk::update::UpdateMethod::Archive, QString(64, u'0'), 1, {});
         return f.descriptorPath();
     },
     ContentType::Engine},
    {"a database descriptor",
     [](updatetest::PackageFolder& f) -> QString {
         f.writeDescriptor(tesk::update::UpdateMethod::Archive, QString(64, u'0'), 1, {}, updatetest::signers().source,
                           "database");
         return f.descriptorPath();
     },
     ContentType::Database},
    {"a descriptor signed by a stranger",
     [](updatetest::PackageFolder& f) -> QString {
         // The descriptor is written like the one of the first row except for its signer, so the
         // signature alone turns the answer into no content type.
         f.writeDescriptor(tesk::update::UpdateMethod::Archive, QString(64, u'0'), 1, {}, updatetest::signers().stranger);
         return f.descriptorPath();
     },
     NO_CONTENT_TYPE},
    {"a file that is no descriptor",
     [](updatetest::PackageFolder& f) -> QString {
         // The line has the key and value of an engine descriptor, yet without the rest of a
         // signed descriptor it does not count.
         f.writeFile(QStringLiteral("notes.txt"), "content_type: engine\n");
         return f.path() + QStringLiteral("/notes.txt");
     },
     NO_CONTENT_TYPE},
    {"no file", [](updatetest::PackageFolder& f) -> QString { return f.path() + QStringLiteral("/missing.yml"); }, NO_CONTENT_TYPE},
};

class PackageType : public testing::TestWithParam<TypeCase>
{
protected:
    // A member and not a local, so it is in place before the test body writes a descriptor and
    // stays until the answer has been checked.
    updatetest::ScopedSignerCertificate trusted;
};

TEST_P(PackageType, IsTheDescriptorsContentTypeOrNoneForAnUnreadableFile)
{
    const TypeCase& c = GetParam();
    updatetest::PackageFolder folder;
    EXPECT_EQ(UpdatePool::getPackageType(c.write(folder)), c.type);
}

INSTANTIATE_TEST_SUITE_P(Rows, PackageType, testing::ValuesIn(TypeCases), testsupport::rowName<TypeCase>);

// The update settings as the configuration store hands them over: one
// change after another, each row with the settings it leaves.
struct SettingsStep
{
    const char* name;
    QString path;
    QVariantMap values;
    // This and skip are what the getters must answer after the step, not what the step passes in.
    QString savePath;
    bool skip;
};

TEST(UpdatePoolSettings, FollowTheUpdateSettingsChangeByChange)
{
    QTemporaryDir data;
    // Neither init nor a running thread is needed: settings are taken and read on the calling
    // thread, so this test works without the database.
    UpdatePool pool(data.filePath(QStringLiteral("updates")), nullptr);
    EXPECT_EQ(pool.registerFor(), QList<QString>{QStringLiteral("/admin/config/update")});
    EXPECT_EQ(pool.getUpdateSavePath(), QString());
    EXPECT_FALSE(pool.getSkipEngineDependency());
    const QString update = QStringLiteral("/admin/config/update");
    // Each step starts from what the one before left, so the order counts. The two keys differ
    // when absent: a missing "updatesavepath" keeps the folder, a missing "skipenginedependency"
    // sets skipping back to false. The path "/admin/config/updateurl" begins with the registered
    // one and must still be ignored, so paths are compared whole.
    const SettingsStep steps[] = {
        {"both keys", update,
         {{QStringLiteral("updatesavepath"), QStringLiteral("/srv/export")},
          {QStringLiteral("skipenginedependency"), true}},
         QStringLiteral("/srv/export"), true},
        {"another path changes nothing", QStringLiteral("/admin/config/updateurl"),
         {{QStringLiteral("updatesavepath"), QStringLiteral("/elsewhere")},
          {QStringLiteral("skipenginedependency"), false}},
         QStringLiteral("/srv/export"), true},
        {"neither key: the folder stays, skipping ends", update,
         {{QStringLiteral("source"), QStringLiteral("internet")}}, QStringLiteral("/srv/export"), false},
        {"skipping again", update, {{QStringLiteral("skipenginedependency"), true}}, QStringLiteral("/srv/export"),
         true},
        {"an empty folder empties it", update, {{QStringLiteral("updatesavepath"), QString()}}, QString(), false},
    };
    for (const SettingsStep& step : steps) {
        SCOPED_TRACE(step.name);
        pool.notify(step.path, step.values);
        EXPECT_EQ(pool.getUpdateSavePath(), step.savePath);
        EXPECT_EQ(pool.getSkipEngineDependency(), step.skip);
    }
}

// A pool whose hook records the engines it was called for, and on which
// thread.
class HookedPool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;

    // Filled on the pool's thread and read by the test without a lock. That works because
    // disableEngine returns only after the hook has run.
    QList<QString> disabledEngines;
    QList<QThread*> hookThreads;

protected:
    void engineDisabled(const QString& engineId) override
    {
        disabledEngines.append(engineId);
        hookThreads.append(QThread::currentThread());
    }
};

class UpdatePoolEngineToggleIT : public UpdatePoolIT
{
protected:
    void SetUp() override
    {
        UpdatePoolIT::SetUp();
        // The pool made by the base fixture goes first, so two pools do not share one update
        // folder.
        pool.reset();
        auto owned = std::make_unique<HookedPool>(base, nullptr);
        // A plain pointer to the object that pool owns, taken before the move. It gives access to
        // the recorded calls and is valid only until pool is reset.
        hooked = owned.get();
        pool = std::move(owned);
        insert(QList<Row>{{1, "x_1_linux", "1", "x1", PackageState::production, 100},
                          {1, "x_2_linux", "2", "x2", PackageState::downloaded, 200},
                          {1, "x_2_linux", "3", "x3", PackageState::removed, 300},
                          {1, "y_1_linux", "1", "y1", PackageState::downloaded, 100}});
        folders("av", {"x1", "x2", "y1"});
        pool->init(manager);
        startPool();
    }

    HookedPool* hooked = nullptr;
};

TEST_F(UpdatePoolEngineToggleIT, DisablingRunsTheHookOnlyWhenTheStoreChangedPackages)
{
    EXPECT_TRUE(pool->disableEngine(QStringLiteral("x_1_linux")));
    // Disabling x_1_linux reaches the package of x_2_linux as well. The removed package keeps its
    // state 4, and the other engine stays at 1.
    EXPECT_EQ(states(), QStringLiteral("x1=9,x2=9,x3=4,y1=1"));
    // Two packages changed, yet the hook ran once, with the id exactly as the caller gave it.
    EXPECT_EQ(hooked->disabledEngines, QList<QString>{QStringLiteral("x_1_linux")});
    EXPECT_EQ(hooked->hookThreads, QList<QThread*>{static_cast<QThread*>(pool.get())});
    // Nothing left to disable, and an engine without packages.
    EXPECT_FALSE(pool->disableEngine(QStringLiteral("x_1_linux")));
    EXPECT_FALSE(pool->disableEngine(QStringLiteral("none_1_linux")));
    EXPECT_EQ(hooked->disabledEngines.size(), 1);

    EXPECT_TRUE(pool->enableEngine(QStringLiteral("x_1_linux")));
    // Enabling does not bring the earlier states back: x1 was in production, 3, and is now
    // downloaded, 1.
    EXPECT_EQ(states(), QStringLiteral("x1=1,x2=1,x3=4,y1=1"));
    EXPECT_FALSE(pool->enableEngine(QStringLiteral("x_1_linux")));
    EXPECT_EQ(hooked->disabledEngines.size(), 1);
}

TEST_F(UpdatePoolEngineToggleIT, AStoppingPoolNeitherDisablesNorEnables)
{
    pool->requestInterruption();
    EXPECT_FALSE(pool->disableEngine(QStringLiteral("y_1_linux")));
    // Gives enableEngine a disabled package it could change. Without it the call would answer
    // false on a running pool too, and the check would prove nothing.
    sql(QStringLiteral("UPDATE engine.package SET state = 9 WHERE folder = 'x2'"));
    EXPECT_FALSE(pool->enableEngine(QStringLiteral("x_2_linux")));
    EXPECT_EQ(states(), QStringLiteral("x1=3,x2=9,x3=4,y1=1"));
    EXPECT_TRUE(hooked->disabledEngines.isEmpty());
    stopPool();
}

// Export states over a save folder of the test's own, on a running pool.
class UpdatePoolExportIT : public UpdatePoolIT
{
protected:
    void SetUp() override
    {
        UpdatePoolIT::SetUp();
        ASSERT_TRUE(saved.isValid());
        insert(QList<Row>{{1, "a_1_linux", "1", "a", PackageState::downloaded, 100, "", "A"},
                          {1, "b_1_linux", "1", "b", PackageState::production, 100, "", "B"},
                          {1, "c_1_linux", "1", "c", PackageState::downloaded, 100, "", "C"},
                          {1, "d_1_linux", "1", "d", PackageState::disabled, 100, "", "D"},
                          {2, "a_1_linux", "d1", "da", PackageState::downloaded, 100},
                          {2, "c_1_linux", "d1", "dc", PackageState::production, 100}});
        folders("av", {"a", "b", "c", "d"});
        folders("db", {"da", "dc"});
        pool->init(manager);
        startPool();
        // Sets the save folder in which the pool looks for exported files. The export tests below
        // depend on it, and some replace it by a further notification.
        pool->notify(QStringLiteral("/admin/config/update"), {{QStringLiteral("updatesavepath"), saved.path()}});
    }

    // The files an export leaves for the engine's package of the type.
    void exported(const char* engineId, const char* type)
    {
        // For "a_1_linux" and "engine" this gives "a_1_linux-engine-1.0", completed below by the
        // endings of the archive and the descriptor.
        const QString stem = QStringLiteral("%1-%2-1.0").arg(QString::fromLatin1(engineId), QString::fromLatin1(type));
        updatetest::writeFile(saved.filePath(stem + QStringLiteral(".zip")), "archive");
        updatetest::writeFile(saved.filePath(stem + QStringLiteral(".yml")), "descriptor");
    }

    // Sorted, so that the comparisons do not depend on the order in which the pool lists packages.
    // An empty list gives an empty text, which compares equal to a default QString.
    static QString listed(const tesk::update::Packages& packages)
    {
        QStringList lines;
        for (const tesk::update::Package& p : packages)
            lines.append(p.folder + u'=' + QString::number(int(p.state)));
        lines.sort();
        return lines.join(u',');
    }

    QTemporaryDir saved;
};

TEST_F(UpdatePoolExportIT, AnExportStateShowsOnDownloadedPackagesOfTheListsThatTakeIt)
{
    // The files have to be there before a list is asked for, since listing drops an export state
    // whose files are missing.
    exported("a_1_linux", "engine");
    exported("b_1_linux", "engine");
    exported("a_1_linux", "database");
    exported("c_1_linux", "database");
    pool->updateEnginePackageExportedState(QStringLiteral("a_1_linux"), PackageState::ready);
    pool->updateEnginePackageExportedState(QStringLiteral("b_1_linux"), PackageState::ready);
    pool->updateDatabasePackageExportedState(QStringLiteral("a_1_linux"), PackageState::exporting);
    pool->updateDatabasePackageExportedState(QStringLiteral("c_1_linux"), PackageState::exporting);

    // "a" is downloaded, so its 1 is shown as 11. "b" got the same export state, but as a
    // production package it stays at 3.
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=11,b=3,c=1,d=9"));
    // The status list leaves out the disabled package "d", which the full list above shows as 9.
    EXPECT_EQ(listed(pool->getEnginePackagesStatus()), QStringLiteral("a=11,b=3,c=1"));
    EXPECT_EQ(listed(pool->getDatabasePackages()), QStringLiteral("da=10,dc=3"));
    EXPECT_EQ(listed(pool->getDatabasePackagesStatus()), QStringLiteral("da=10,dc=3"));
    // The stored states, never an export state.
    EXPECT_EQ(listed(pool->getDownloadedEnginePackages()), QStringLiteral("a=1,c=1"));
    EXPECT_EQ(listed(pool->getEnginePackagesByState(PackageState::downloaded)), QStringLiteral("a=1,c=1"));
    EXPECT_EQ(listed(pool->getDownloadedDatabasePackages()), QStringLiteral("da=1"));
    EXPECT_EQ(listed(pool->getDatabasePackagesByState(PackageState::downloaded)), QStringLiteral("da=1"));
    EXPECT_EQ(states(), QStringLiteral("a=1,b=3,c=1,d=9"));
    QStringList names;
    for (const tesk::update::Package& p : pool->getGlobalAVNames())
        names.append(p.name + u'=' + p.engineId);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("A=a_1_linux"), QStringLiteral("B=b_1_linux"),
                                  QStringLiteral("C=c_1_linux"), QStringLiteral("D=d_1_linux")}));
}

struct ExportFilesCase
{
    const char* name;
    // The files in the save folder when the list is asked for.
    QStringList files;
    // Whether the export state survives the listing: "a" then shows 11, otherwise its stored state
    // 1.
    bool kept;
};

void PrintTo(const ExportFilesCase& c, std::ostream* os)
{
    *os << c.name;
}

// The archive and the descriptor are matched differently. "a_1_linux-engine.zip.part" counts as an
// archive without a dash after the type, whereas "a_1_linux-engine.yml" does not count as a
// descriptor. The ending ".part" is accepted for both, so a copy still in progress keeps its
// state.
const ExportFilesCase ExportFilesCases[] = {
    {"archive and descriptor", {"a_1_linux-engine-1.0.zip", "a_1_linux-engine-1.0.yml"}, true},
    {"parts of a running copy", {"a_1_linux-engine.zip.part", "a_1_linux-engine-1.0.yml.part"}, true},
    {"descriptor gone", {"a_1_linux-engine-1.0.zip"}, false},
    {"archive gone", {"a_1_linux-engine-1.0.yml"}, false},
    {"the files of the database export", {"a_1_linux-database-1.0.zip", "a_1_linux-database-1.0.yml"}, false},
    {"a descriptor without the dash after the type", {"a_1_linux-engine-1.0.zip", "a_1_linux-engine.yml"}, false},
};

class UpdatePoolExportFilesIT : public UpdatePoolExportIT, public testing::WithParamInterface<ExportFilesCase>
{
};

TEST_P(UpdatePoolExportFilesIT, AnExportStateLastsWhileItsArchiveAndDescriptorAreSaved)
{
    const ExportFilesCase& c = GetParam();
    // Set while the save folder is still empty. That does no harm, as the files are looked for
    // when a list is asked for and not when the state is set.
    pool->updateEnginePackageExportedState(QStringLiteral("a_1_linux"), PackageState::ready);
    for (const QString& file : c.files)
        updatetest::writeFile(saved.filePath(file), "x");
    EXPECT_EQ(listed(pool->getEnginePackages()), c.kept ? QStringLiteral("a=11,b=3,c=1,d=9") : QStringLiteral("a=1,b=3,c=1,d=9"));
    // A dropped state does not come back with the files.
    exported("a_1_linux", "engine");
    // In the rows that lost the state, both files exist by now, and "a" still shows 1: the listing
    // above has forgotten the state and did not merely hide it.
    EXPECT_EQ(listed(pool->getEnginePackagesStatus()), c.kept ? QStringLiteral("a=11,b=3,c=1") : QStringLiteral("a=1,b=3,c=1"));
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolExportFilesIT, testing::ValuesIn(ExportFilesCases),
                         testsupport::rowName<ExportFilesCase>);

TEST_F(UpdatePoolExportIT, WithoutASaveFolderNoExportStateIsForgotten)
{
    pool->updateEnginePackageExportedState(QStringLiteral("a_1_linux"), PackageState::ready);
    pool->updateDatabasePackageExportedState(QStringLiteral("a_1_linux"), PackageState::exporting);
    // An empty save folder leaves nothing to compare with, so the states stay although no exported
    // file was written in this test.
    pool->notify(QStringLiteral("/admin/config/update"), {{QStringLiteral("updatesavepath"), QString()}});
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=11,b=3,c=1,d=9"));
    EXPECT_EQ(listed(pool->getDatabasePackages()), QStringLiteral("da=10,dc=3"));
    // A save folder that does not exist holds no exported file.
    pool->notify(QStringLiteral("/admin/config/update"),
                 {{QStringLiteral("updatesavepath"), saved.filePath(QStringLiteral("missing"))}});
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=1,d=9"));
    EXPECT_EQ(listed(pool->getDatabasePackages()), QStringLiteral("da=1,dc=3"));
}

TEST_F(UpdatePoolExportIT, TheEngineListsAreReadAgainOnlyOnceTheEngineStoreChanged)
{
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=1,d=9"));
    // Written behind the store's back: the cached lists do not see it.
    insert(QList<Row>{{1, "e_1_linux", "1", "e", PackageState::downloaded, 100}});
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=1,d=9"));
    EXPECT_EQ(listed(pool->getEnginePackagesStatus()), QStringLiteral("a=1,b=3,c=1"));

    // Goes through the pool's own store, which counts as a change. The next listing therefore
    // reads again and also finds "e", inserted by SQL before.
    const QString created = UpdatePoolTestAccess::createPackage(*pool, ContentType::Engine, QStringLiteral("f_1_linux"), QStringLiteral("1"));
    ASSERT_FALSE(created.isEmpty());
    // The pool chooses the folder name, so the expected texts are built with it. They also rely on
    // the name sorting after "e" and before "g".
    const QString f = QFileInfo(created).fileName();
    EXPECT_EQ(listed(pool->getEnginePackagesStatus()), QStringLiteral("a=1,b=3,c=1,e=1,%1=0").arg(f));
    // Both lists were read at once: the other one is fresh too.
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=1,d=9,e=1,%1=0").arg(f));
    insert(QList<Row>{{1, "g_1_linux", "1", "g", PackageState::downloaded, 100}});
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=1,d=9,e=1,%1=0").arg(f));

    // A state change through the store is a change too.
    ASSERT_TRUE(pool->disableEngine(QStringLiteral("c_1_linux")));
    // "g" was inserted by SQL and hidden by the cache until now. It appears together with the new
    // state 9 of "c", because the whole list is read again.
    EXPECT_EQ(listed(pool->getEnginePackages()), QStringLiteral("a=1,b=3,c=9,d=9,e=1,%1=0,g=1").arg(f));
}

TEST_F(UpdatePoolIT, AnEmptyEngineListIsKeptAndAFailedReadIsNot)
{
    pool->init(manager);
    startPool();
    const auto engines = [this] {
        QStringList names;
        for (const tesk::update::Package& p : pool->getEnginePackages())
            names.append(p.engineId);
        return names;
    };
    EXPECT_EQ(engines(), QStringList());
    // Written behind the store's back: the empty list kept does not see it.
    insert(QList<Row>{{1, "e_1_linux", "1", "e", PackageState::downloaded, 100}});
    EXPECT_EQ(engines(), QStringList());

    // The change discards the empty list that was kept. Without it the listing below would be
    // answered from the cache, and the broken table would go unnoticed.
    const QString created = UpdatePoolTestAccess::createPackage(*pool, ContentType::Engine, QStringLiteral("f_1_linux"), QStringLiteral("1"));
    ASSERT_FALSE(created.isEmpty());
    {
        const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE engine.package RENAME TO package_gone"),
                                            QStringLiteral("ALTER TABLE engine.package_gone RENAME TO package"));
        testsupport::LogCapture log;
        // The caller gets an empty list here as well. Only the log line of id 341 sets the failure
        // apart from a store without packages.
        EXPECT_EQ(engines(), QStringList());
        EXPECT_EQ(log.countId(341), 1);
    }
    // The failed read was answered, not kept.
    QStringList listed = engines();
    listed.sort();
    // Had the failed read been kept, this list would be empty, since nothing changed the store
    // after the failure. Both engines show, including the one written by SQL.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("e_1_linux"), QStringLiteral("f_1_linux")}));
}

TEST_F(UpdatePoolExportIT, AStoppingPoolListsNoDatabasePackagesAndKeepsNoExportState)
{
    exported("a_1_linux", "engine");
    // The loop has not been told to end, so the empty lists below come from the interruption
    // request alone. Packages of both stores are in the tables throughout.
    pool->requestInterruption();
    pool->updateEnginePackageExportedState(QStringLiteral("a_1_linux"), PackageState::ready);
    EXPECT_EQ(listed(pool->getDatabasePackages()), QString());
    EXPECT_EQ(listed(pool->getDatabasePackagesStatus()), QString());
    EXPECT_EQ(listed(pool->getDatabasePackagesByState(PackageState::downloaded)), QString());
    EXPECT_EQ(listed(pool->getEnginePackages()), QString());
    stopPool();
}

} // namespace updatepool_it
