// The scan-preference conversion thread as the core starts and stops it: the
// real core update pool over PostgreSQL holds the engine packages, the test
// build of our engine-kernel module reports the engines (through the pool's
// status events into the real status manager) and answers the conversion
// requests, and the conversion writes the stored schema configuration.

#include "core/engines/handlescanprefthread.h"

#include "handlescanpreffixture.h"

#include "common/extension/auditlog.h"
#include "common/extension/dbprivate.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"
#include "support/eventloopwait.h"
#include "common/foundation/util/engineid.h"
#include "support/qtprinters.h"
#include "support/updatetestsupport.h"
#include "update/updatepooltestsupport.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tesk::core {

// Prepares a thread through the callable that launch() takes. The members are plain fields without
// a lock, so they are written while run() has not begun; from then on the interval and the hook
// belong to the running thread and must not be changed from outside.
class HandleScanPrefThreadTestAccess
{
public:
    using Prepare = std::function<void(HandleScanPrefThread&)>;

    // launch() with the poll seam set before the thread starts: the wait
    // between polls and what runs (on the thread) after each empty poll.
    static QPointer<HandleScanPrefThread> launch(ServiceRegistry* services, int pollIntervalMs,
                                                 std::function<void(quint32, int)> polled = {})
    {
        return HandleScanPrefThread::launch(services, [&](HandleScanPrefThread& thread) {
            thread.pollIntervalMs = pollIntervalMs;
            thread.polled = std::move(polled);
        });
    }
};

} // namespace tesk::core

namespace handlescanprefthread_it {

using namespace handlescanpreftest;
using tesk::core::HandleScanPrefThread;
using tesk::core::HandleScanPrefThreadTestAccess;
using tesk::update::PackageState;
using updatetest::Row;

const QString DLP_ID = QStringLiteral("dlp_13_linux");
const QString DS_ID = QStringLiteral("ds_2_linux");
// The thread's own messages, in the order a full run logs them.
const QList<quint64> THREAD_MESSAGES{3766, 3767, 3768, 3769, 3770, 4312, 4313, 4314, 4315, 4316};

// An engine status change as the module reports it: the engine active with
// its type and interface version, or ("remove") gone.
QVariantMap statusChange(const QString& engineId, quint32 engineType, int interfaceVersion = 1,
                         const QString& operation = QStringLiteral("update"))
{
    // section() keeps what stands before the first underscore, so "dlp_13_linux" hands on "dlp"
    // and "dlpx_13_linux" hands on "dlpx".
    QVariantMap status = ekmtest::ScriptedEkm::engineStatus(engineType, engineId.section(u'_', 0, 0));
    status.insert(tesk::ekm::status::engineInterfaceVersion(), interfaceVersion);
    // The payload names the engine twice: as the value of engine_id and as the key under which its
    // status map lies. Both come from the same argument, so a reader that looks up the key by that
    // value finds the map. A removal carries the status too.
    return {{"event", int(tesk::ekm::event::EngineStatusChanged)},
            {"payload", QVariantMap{{"operation", operation},
                                    {"engine_id", engineId},
                                    {"process_status", "Running"},
                                    {engineId, status}}}};
}

// The production packages of an engine and of its database.
QList<Row> enginePackages(const char* engineId, const char* engineFolder, const char* databaseFolder)
{
    return {{1, engineId, "1.0", engineFolder, PackageState::production, 100},
            {2, engineId, "1.0", databaseFolder, PackageState::production, 100}};
}

// Each test gets a fresh status manager and update pool, and both join the services that the
// thread is launched with. Package rows, engine statuses, the configuration and the prepared
// answers have to be in place before the launch, unless a test changes them on purpose from the
// poll hook. Shutdown goes in a fixed order: the thread, then the pool, then the base fixture.
class HandleScanPrefThreadIT : public HandleScanPrefFixture<HandleScanPrefThreadIT>
{
public:
    static constexpr const char* database = "handlescanprefthread_it";
    static constexpr const char* instance = "scan-pref-thread";
    static constexpr bool requireCluster = true;

    // The audit log the pool writes through registers a clean-up.
    static void startedDbpg() { tesk::sql::initCleanup(); }
    static void TearDownTestSuite()
    {
        tesk::sql::deinitCleanup();
        HandleScanPrefFixture<HandleScanPrefThreadIT>::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        HandleScanPrefFixture::SetUp();
        // A failed ASSERT in the base returns only from the base's function. Without this check
        // the code below would go on with a manager or kernel that may not exist.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(data.isValid());
        updatetest::clearStores(setup);
        audit.init(scripted->manager.get());
        statusManager = std::make_unique<tesk::core::CoreStatusManager>();
        // The pool works with the audit log, the status manager and the kernel on its own thread,
        // so all three have to exist before it and stay until stopPool() has joined it. The
        // updates folder named here is the one packages() fills.
        pool = std::make_unique<tesk::core::UpdatePool>(data.filePath(QStringLiteral("updates")), &audit, nullptr,
                                                        statusManager.get(), kernel.get(), false);
        pool->init(scripted->manager.get(), kernel.get());
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
        services.add<tesk::core::UpdatePool>(pool.get());
        services.add<tesk::core::CoreStatusManager>(statusManager.get());
    }

    void TearDown() override
    {
        // After a test that ran to its end the pointer is already null. After one that an
        // assertion cut short the thread may still be running, and this ends it. stop() leaves the
        // thread object in place; it is deleted during the wait below, while the event loop runs.
        HandleScanPrefThread::stop(thread);
        // A thread that outlived its test would use what the fixture frees.
        ASSERT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));
        stopPool();
        HandleScanPrefFixture::TearDown();
    }

    void stopPool()
    {
        // The tests that imitate the core's shutdown stop the pool themselves, and TearDown() then
        // calls this a second time with nothing left to do.
        if (!pool)
            return;
        pool->requestInterruption();
        pool->quit();
        // A QThread must not be destroyed while it runs, so the pool is freed only after wait()
        // has succeeded. On a time-out the assertion leaves the function before reset().
        ASSERT_TRUE(pool->wait(QDeadlineTimer(60000)));
        pool.reset();
    }

    // The records, each with a folder holding a file.
    void packages(const QList<Row>& rows)
    {
        if (rows.isEmpty())
            return;
        updatetest::insertRows(setup, updatetest::instanceIdOf(scripted->manager.get()), rows);
        for (const Row& row : rows) {
            const QString folder = data.filePath(QStringLiteral("updates/%1/%2")
                                                     .arg(row.store == 1 ? QStringLiteral("av") : QStringLiteral("db"),
                                                          QString::fromLatin1(row.folder)));
            ASSERT_TRUE(QDir().mkpath(folder));
            updatetest::writeFile(folder + QStringLiteral("/file"), "x");
        }
    }

    // Reports the engine through the pool's status events and waits until
    // the status manager has it (or, removed, no longer has it).
    void report(const QString& engineId, quint32 engineType, int interfaceVersion = 1, bool removed = false)
    {
        scripted->fire(tesk::ekm::event::EngineStatusChanged,
                       statusChange(engineId, engineType, interfaceVersion,
                                    removed ? QStringLiteral("remove") : QStringLiteral("update")));
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                bool found = false;
                statusManager->getEngineStatus(engineId, &found);
                // Done when the two flags differ: an update (removed is false) waits for found to
                // turn true, a removal (removed is true) waits for it to turn false.
                return found != removed;
            },
            20000));
    }

    // Launches the thread and waits until it has ended and deleted itself.
    void runThread(int pollIntervalMs = 1, std::function<void(quint32, int)> polled = {})
    {
        thread = HandleScanPrefThreadTestAccess::launch(&services, pollIntervalMs, std::move(polled));
        ASSERT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));
    }

    // The thread's messages logged so far, in order.
    QList<quint64> threadMessages()
    {
        QList<quint64> ids;
        // sync() yields the earlier lines again along with the new ones, so a test that runs the
        // thread several times has to cut off the older part itself.
        for (const QString& line : log.sync()) {
            for (quint64 id : THREAD_MESSAGES) {
                if (line.endsWith(QStringLiteral("[msgid: %1]").arg(id)))
                    ids.append(id);
            }
        }
        return ids;
    }

    // Whether the pool holds a configuration record for the engine.
    static bool hasConfigurationRecord(const QString& engineId)
    {
        // The record is keyed by what getEngineId() makes of the id, so a query with the full id
        // could miss it. Reading a configuration through the pool creates such a record, which
        // makes its presence a trace that the pool was asked.
        return sql(QStringLiteral("SELECT count(*) FROM engine.configuration WHERE config_id = '%1'")
                       .arg(tesk::getEngineId(engineId)))
                   .toInt()
               > 0;
    }

    // Members are destroyed in reverse order, so the pool goes before the status manager, the
    // audit log and the update folder it uses, even if stopPool() did not get to free it.
    QTemporaryDir data;
    tesk::audit::AuditLog audit{true};
    std::unique_ptr<tesk::core::CoreStatusManager> statusManager;
    std::unique_ptr<tesk::core::UpdatePool> pool;
    QPointer<HandleScanPrefThread> thread;
};

// Each of these runs logs 3766, a DLP outcome, 4312 and a sanitization outcome. For DLP, 3767
// stands for no engine in production and 3768 for an engine without its database; 4313 and 4314
// are the same two outcomes for sanitization, and 4315 ends a wait in which no engine became
// active. The one row that polls has both the engine and its database in production.
TEST_F(HandleScanPrefThreadIT, ThePackagesOfEachKindDecideWhetherItsEngineIsAwaited)
{
    const struct
    {
        const char* name;
        QList<Row> rows;
        QList<quint64> logged;
        QList<quint32> polledTypes;
    } rows[] = {
        {"no packages", {}, {3766, 3767, 4312, 4313}, {}},
        {"a DLP engine without its database",
         {{1, "dlp_13_linux", "1.0", "dlp13", PackageState::production, 100}},
         {3766, 3768, 4312, 4313},
         {}},
        {"a DLP database without its engine",
         {{2, "dlp_13_linux", "1.0", "dlp13db", PackageState::production, 100}},
         {3766, 3767, 4312, 4313},
         {}},
        {"a DLP engine that is only downloaded",
         {{1, "dlp_13_linux", "1.0", "dlp13", PackageState::downloaded, 100},
          {2, "dlp_13_linux", "1.0", "dlp13db", PackageState::production, 100}},
         {3766, 3767, 4312, 4313},
         {}},
        {"a sanitization engine and database without a DLP engine", enginePackages("ds_2_linux", "ds2", "ds2db"),
         {3766, 3767, 4312, 4315},
         {tesk::core::DS_ENGINE}},
        {"a sanitization engine without its database",
         {{1, "ds_2_linux", "1.0", "ds2", PackageState::production, 100}},
         {3766, 3767, 4312, 4314},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        updatetest::clearStores(setup);
        packages(row.rows);
        log.sync();
        // The log grows from row to row, so the count before the run marks where this row's
        // messages begin. With four messages per run, the second row starts at index 4.
        const qsizetype seen = threadMessages().size();
        QList<quint32> polled;
        runThread(1, [&](quint32 type, int) {
            // Repeated polls for the same type collapse into one entry, so the list shows which
            // waits took place and in which order, not how long they lasted.
            if (polled.isEmpty() || polled.last() != type)
                polled.append(type);
        });
        EXPECT_EQ(threadMessages().mid(seen), row.logged);
        EXPECT_EQ(polled, row.polledTypes);
        EXPECT_TRUE(requests().isEmpty());
    }
}

TEST_F(HandleScanPrefThreadIT, WithoutADlpEngineTheSanitizationEngineIsConvertedWithItsStatus)
{
    packages(enginePackages("ds_2_linux", "ds2", "ds2db"));
    report(DS_ID, tesk::core::DS_ENGINE);
    useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))}, QVariantList()));
    answer({reply(0, {{"3", QVariantMap{{"x", 1}}}})}, DS_ID);
    runThread();

    EXPECT_EQ(threadMessages(), (QList<quint64>{3766, 3767, 4312, 4316}));
    const QList<QVariantMap> inputs = conversionInputs();
    ASSERT_EQ(inputs.size(), 1);
    EXPECT_EQ(inputs.first().value("engine_id").toString(), DS_ID);
    // The block is given "0" for the preference schema version.
    EXPECT_EQ(inputs.first().value("pref_schema_version").toDouble(), 0.0);
    // No stored configuration: the per-policy conversion.
    EXPECT_EQ(tesk::jsonToMap(inputs.first().value("pref_in").toString()),
              (QVariantMap{{"3", dsRequest({{"a", 1}})}}));
    EXPECT_EQ(optionsIn(stored(), TEMPLATES, 3), dsCurrent({{"x", 1}}));
}

// The wait needs a single active engine of the type, and a poll that meets two counts as empty.
// The second engine has no package rows here; its status alone is enough to spoil the choice.
// After 30 such polls the wait ends with 3769 and nothing is converted.
TEST_F(HandleScanPrefThreadIT, TwoActiveEnginesForTheWholeWaitEndItAfterThirtyPolls)
{
    packages(enginePackages("dlp_13_linux", "dlp13", "dlp13db"));
    report(DLP_ID, tesk::core::DLP_ENGINE);
    report(QStringLiteral("dlpx_13_linux"), tesk::core::DLP_ENGINE);
    useConfiguration(documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}}))}, QVariantList()));
    QList<int> polls;
    runThread(1, [&](quint32 type, int poll) {
        if (type == tesk::core::DLP_ENGINE)
            polls.append(poll);
    });

    QList<int> expected;
    for (int poll = 1; poll <= 30; ++poll)
        expected.append(poll);
    EXPECT_EQ(polls, expected);
    EXPECT_EQ(threadMessages(), (QList<quint64>{3766, 3769, 4312, 4313}));
    EXPECT_TRUE(requests().isEmpty());
}

// The hook runs after an empty poll, so a report made after poll 29 is met by poll 30, the last
// one. report() returns once the status manager knows the engine, so that poll is sure to see it.
TEST_F(HandleScanPrefThreadIT, AnEngineActiveBeforeTheLastPollIsConvertedWithItsIdAndInterfaceVersion)
{
    packages(enginePackages("dlp_13_linux", "dlp13", "dlp13db"));
    // The DLP conversion sends the certainty threshold from interface 13 on.
    useConfiguration(documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}, {"certainty_threshold", 80}}))},
                                  QVariantList()));
    answer({reply(0, {{"3", QVariantMap{{"scan.ccn", true}}}})}, DLP_ID);
    int lastPoll = 0;
    runThread(1, [&](quint32 type, int poll) {
        if (type != tesk::core::DLP_ENGINE)
            return;
        lastPoll = poll;
        if (poll == 29)
            report(DLP_ID, tesk::core::DLP_ENGINE, 13);
    });

    // Poll 30 succeeded, and a successful poll does not call the hook, so the last number seen
    // stays 29.
    EXPECT_EQ(lastPoll, 29);
    EXPECT_EQ(threadMessages(), (QList<quint64>{3766, 3770, 4312, 4313}));
    const QList<QVariantMap> inputs = conversionInputs();
    ASSERT_EQ(inputs.size(), 1);
    EXPECT_EQ(inputs.first().value("engine_id").toString(), DLP_ID);
    EXPECT_EQ(inputs.first().value("pref_schema_version").toDouble(), 0.0);
    EXPECT_EQ(tesk::jsonToMap(inputs.first().value("pref_in").toString()),
              (QVariantMap{{"3", QVariantMap{{"ccn", true}, {"certainty_threshold", 80}}}}));
    EXPECT_EQ(optionsIn(stored(), TEMPLATES, 3), dlp({{"scan.ccn", true}}));
}

// The stored configuration is fetched first and kept through the DLP wait, so a change made during
// that wait has no effect on this run. The DLP packages are there but no DLP status is reported,
// which makes the thread wait and gives the hook its chance to change the record.
TEST_F(HandleScanPrefThreadIT, TheSanitizationConfigurationIsReadOnceBeforeTheDlpWait)
{
    const struct
    {
        const char* engineId;
        const char* engineFolder;
        const char* databaseFolder;
    } rows[] = {
        {"ds_2_linux", "ds2", "ds2db"},
        // No version part: the id itself is the configuration key.
        {"dsnext_linux", "dsnext", "dsnextdb"},
    };
    const QString oldConfiguration = QStringLiteral(R"({"schema-version": 1, "mode": "old"})");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.engineId);
        const QString engineId = QString::fromLatin1(row.engineId);
        updatetest::clearStores(setup);
        packages(enginePackages("dlp_13_linux", "dlp13", "dlp13db") + enginePackages(row.engineId, row.engineFolder,
                                                                                       row.databaseFolder));
        ASSERT_TRUE(pool->setEngineConfiguration(engineId, oldConfiguration, QStringLiteral("system")));
        report(engineId, tesk::core::DS_ENGINE);
        useConfiguration(documentWith(QVariantList(), QVariantList{ruleItem(10, 3, {})}));
        answer({reply(0, {{"config", QVariantMap{{"x", 1}}}})}, engineId);
        runThread(1, [&](quint32 type, int poll) {
            // Changed while the thread waits for the DLP engine, which never comes.
            if (type == tesk::core::DLP_ENGINE && poll == 1) {
                EXPECT_TRUE(pool->setEngineConfiguration(engineId, QString(), QStringLiteral("system")));
            }
        });

        EXPECT_EQ(threadMessages().mid(threadMessages().size() - 4), (QList<quint64>{3766, 3769, 4312, 4316}));
        const QList<QVariantMap> sent = requests();
        ASSERT_EQ(sent.size(), 1);
        // With a stored configuration the whole of it is sent once under the key "config", instead
        // of one entry for each policy id.
        EXPECT_EQ(sent.first(), (QVariantMap{{"config", QVariantMap{{"schema-version", 1}, {"mode", "old"}}}}));
        EXPECT_EQ(optionsIn(stored(), RULES, 10), dsCurrent({{"x", 1}}));
        // Otherwise the next row would begin with two active sanitization engines and could not
        // tell its own from the one left over.
        report(engineId, tesk::core::DS_ENGINE, 1, true);
    }
}

// The first row's registry lacks both the pool and the status manager, yet one warning is expected
// and it names the pool: the thread ends at the first service it misses. The second row adds the
// pool and so gets as far as the status manager.
TEST_F(HandleScanPrefThreadIT, AMissingPoolOrStatusManagerEndsTheThreadWithAWarning)
{
    packages(enginePackages("ds_2_linux", "ds2", "ds2db"));
    report(DS_ID, tesk::core::DS_ENGINE);
    const struct
    {
        const char* service;
        bool withPool;
    } rows[] = {
        {"tesk::core::UpdatePool", false},
        {"tesk::core::CoreStatusManager", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        tesk::ServiceRegistry partial;
        partial.add<tesk::core::CoreEngineKernel>(kernel.get());
        partial.add<tesk::schemaconfig::SchemaDB>(&db);
        partial.add<tesk::schemaconfig::SchemaConfig>(store.get());
        if (row.withPool)
            partial.add<tesk::core::UpdatePool>(pool.get());
        log.sync();
        const int warnings = log.countId(9196);
        thread = HandleScanPrefThreadTestAccess::launch(&partial, 1);
        ASSERT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));
        const QList<QString> lines = log.linesWithId(9196);
        ASSERT_EQ(lines.size(), warnings + 1);
        EXPECT_TRUE(lines.last().contains(QStringLiteral("\"%1\"").arg(QLatin1String(row.service))))
            << lines.last().toStdString();
    }
    EXPECT_TRUE(threadMessages().isEmpty());
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(HandleScanPrefThreadIT, AStopBeforeTheThreadRunsAsksNoServiceAnything)
{
    packages(enginePackages("ds_2_linux", "ds2", "ds2db"));
    report(DS_ID, tesk::core::DS_ENGINE);
    useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))}, QVariantList()));
    ASSERT_FALSE(hasConfigurationRecord(DS_ID));
    // The pool thread is held, so that the stop comes before the thread has
    // its first answer from the pool.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Queued, so that the lambda runs on the pool's thread when its event loop gets to it. A
    // direct call would block the test itself, which is the one that sets release.
    QMetaObject::invokeMethod(
        pool.get(),
        [&] {
            std::unique_lock locker(mutex);
            // The predicate covers both orders: if release is set before the pool gets here,
            // wait() returns at once and no notification is missed. It also guards against
            // spurious wake-ups.
            released.wait(locker, [&] { return release; });
        },
        Qt::QueuedConnection);
    thread = HandleScanPrefThreadTestAccess::launch(&services, 1);
    // The stop is requested by hand because stop() also waits for the thread, and the thread may
    // itself be waiting for the held pool.
    thread->requestInterruption();
    thread->quit();
    {
        std::lock_guard locker(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));

    // Reading the configuration would have made the pool record an empty one.
    EXPECT_FALSE(hasConfigurationRecord(DS_ID));
    EXPECT_TRUE(threadMessages().isEmpty());
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(HandleScanPrefThreadIT, AStopDuringThePollWaitEndsTheThreadBeforeTheServicesGo)
{
    packages(enginePackages("dlp_13_linux", "dlp13", "dlp13db") + enginePackages("ds_2_linux", "ds2", "ds2db"));
    // The DLP engine has packages but no status, so the thread enters the DLP wait and stays there
    // although the sanitization engine is ready.
    report(DS_ID, tesk::core::DS_ENGINE);
    std::atomic<int> polls{0};
    // Far longer than the test: only the stop can end the wait.
    thread = HandleScanPrefThreadTestAccess::launch(&services, 3600000, [&](quint32, int) { ++polls; });
    // A first empty poll proves that the thread has reached its wait; the next would be due an
    // hour later (3600000 ms).
    ASSERT_TRUE(testsupport::spinUntil([&] { return polls.load() > 0; }, 60000));

    HandleScanPrefThread::stop(thread);
    ASSERT_FALSE(thread.isNull());
    EXPECT_TRUE(thread->isFinished());
    // What the core destroys right after the stop.
    stopPool();
    statusManager.reset();
    store.reset();
    EXPECT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));

    EXPECT_EQ(polls.load(), 1);
    EXPECT_EQ(threadMessages(), QList<quint64>{3766});
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(HandleScanPrefThreadIT, AStopDuringAConversionRequestWaitsForItAndSendsNoOther)
{
    packages(enginePackages("ds_2_linux", "ds2", "ds2db"));
    report(DS_ID, tesk::core::DS_ENGINE);
    // Templates and rules are converted by separate requests, templates first, which leaves a
    // point between the two where the stop can take effect.
    useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))},
                                  QVariantList{ruleItem(10, 3, ds({{"b", 1}}))}));
    // Longer than stop()'s first wait, so that it has to wait for the engine.
    answer({ekmtest::EkmControl::delayed(reply(0, {{"3", QVariantMap{{"x", 1}}}}), 3000),
            reply(0, {{"10", QVariantMap{{"y", 1}}}})},
           DS_ID);
    thread = HandleScanPrefThreadTestAccess::launch(&services, 1);
    QList<QVariantMap> sent;
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            // requests() hands over what came since its last call, so each result is added to the
            // list; overwriting it would lose the first request.
            sent.append(requests());
            return !sent.isEmpty();
        },
        60000, 20));

    HandleScanPrefThread::stop(thread);
    ASSERT_FALSE(thread.isNull());
    EXPECT_TRUE(thread->isFinished());
    // The answer that came is kept; the rules' request is never sent.
    EXPECT_EQ(optionsIn(stored(), TEMPLATES, 3), dsCurrent({{"x", 1}}));
    EXPECT_EQ(optionsIn(stored(), RULES, 10), ds({{"b", 1}}));
    stopPool();
    statusManager.reset();
    store.reset();
    EXPECT_TRUE(testsupport::spinUntil([&] { return thread.isNull(); }, 60000));

    // A last look after everything has ended: a late request for rule 10 would show up here and
    // break the comparison with the single template request.
    sent.append(requests());
    EXPECT_EQ(sent, (QList<QVariantMap>{{{"3", dsRequest({{"a", 1}})}}}));
    EXPECT_EQ(log.countId(9198), 1);
}

} // namespace handlescanprefthread_it
