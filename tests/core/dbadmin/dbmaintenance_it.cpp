// The database maintenance of a running core: the one-time store clean-ups
// and the vacuum job, through Debian's nginx in front of the shipped routes,
// and the clean-up blocks through test definitions (":/cleanupdbtest"),
// over the real quarantine, output stores and dbpg module.

#include "../scanharness.h"
#include "../outputstores.h"
#include "../storage/quarantinedeletegate.h"

#include "core/dbadmin/vacuumdbblocks.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/storage/quarantinedfile.h"

#include "common/foundation/globalasset.h"
#include "support/eventloopwait.h"
#include "support/restsocketpeer.h"
#include "workflow/exchangetestsupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

namespace dbmaintenance_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// The first argument under which SetUp adds this caller and the key its requests carry; it holds
// read and write on both "retention" and "maintain".
const QString ADMIN = QStringLiteral("a1");
// May read the clean-up status and the vacuum job, change neither.
const QString READER = QStringLiteral("b2");
// Holds a right, but one that opens none of these routes, so its requests are refused with 403 as
// a known caller's, not with 401.
const QString NORIGHT = QStringLiteral("c3");

// Quarantined files are named by their SHA-256.
const QString F1 = QString(64, QLatin1Char('1'));
// Sorts after F1, which fixes the order in which quarantined() lists the two.
const QString F2 = QString(64, QLatin1Char('2'));

// Compared with reply bodies byte for byte, so the order of the keys and the absence of spaces
// count.
const QByteArray ALL_READY = R"({"dlp":"ready","quarantine":"ready","sanitized":"ready"})";
const QByteArray RUNNING = R"({"status":"running"})";

// Two ways lead to the same stores: call() goes through nginx and the rights of a caller, serve()
// runs a test definition directly. Both work on road.services, so a clean-up started either way
// shows in road.quarantine and in the database.
class DbMaintenanceIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // The skip leaves SetUp and the test body out, but GoogleTest still calls TearDown, which
        // then meets a harness that was not started and a null worker.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(road.start(QStringLiteral("dbmaintenance_it"), coretest::oneRulePolicy(1, QStringLiteral("plain"))),
                  QString());
        // Built on the services and the database setup of the harness, so it starts after it and
        // stops before it. An empty string means success.
        ASSERT_EQ(outputs.start(road.services, road.services, road.setup), QString());
        // The worker and the tests share this asset: the tests read the state of the job from it
        // as well as from the route.
        worker = std::make_unique<tesk::core::VacuumWorker>(&asset);
        worker->init(road.modules.get());
        // The registry gets plain pointers; the fixture keeps ownership of the asset and the
        // worker.
        road.services.add(&asset);
        road.services.add(worker.get());
        road.callers->add(ADMIN, QStringLiteral("admin"),
                          {{"retention", QStringList{"read", "write"}}, {"maintain", QStringList{"read", "write"}}});
        road.callers->add(READER, QStringLiteral("reader"),
                          {{"retention", QStringList{"read"}}, {"maintain", QStringList{"read"}}});
        road.callers->add(NORIGHT, QStringLiteral("noright"), {{"scanlog", QStringList{"read"}}});

        // Gives the test definitions the probe blocks beside the core's own.
        exchangetest::addExchangeBlocks(testRegistry);
        testFactory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/cleanupdbtest"),
                                                                        &testRegistry, QStringList());
        testFactory->setServices(&road.services);
        // The probe is one instance for the whole process; without the reset, events of an earlier
        // test would show up in this one.
        exchangetest::Probe::instance().reset();
    }

    void TearDown() override
    {
        // Read before road.stop(), while the harness is still up.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        // No run is left that could reach the stores or the worker.
        worker.reset();
        outputs.stop();
        road.stop();
        exchangetest::Probe::instance().reset();
    }

    // Sends the request with curl through nginx. Each header is a full "Name: value" string, and
    // an empty key makes a request without a caller, which the routes answer with 401.
    HttpReply call(const QString& method, const QString& path, const QString& key,
                   const QStringList& headers = {}) const
    {
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), method};
        for (const QString& header : headers)
            arguments += QStringList{QStringLiteral("-H"), header};
        return road.request(arguments, path);
    }

    // Asks as READER, so each use also shows that the read right is enough. After a wrong status
    // the body is still returned, and the caller's comparison then reports it too.
    QByteArray statusBody(const QString& path) const
    {
        const HttpReply reply = call(QStringLiteral("GET"), path, READER);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return reply.body;
    }

    // A record of this instance in the quarantine, with its file.
    void quarantine(const QString& fileId)
    {
        QString path;
        // A failed ASSERT leaves only this helper, not the test that called it. The record is
        // added, filled and finalized in that order, under the same user name.
        ASSERT_TRUE(road.quarantine->addFile(
            tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).setDisplayName("x.bin").build(),
            QStringLiteral("admin"), path));
        ASSERT_TRUE(road.quarantine->addToFile(fileId, QStringLiteral("admin"), "quarantined bytes"));
        ASSERT_TRUE(road.quarantine->finalizeFile(fileId, QStringLiteral("admin")));
    }

    // Asks the database itself, not the Quarantine object. The ids come sorted and joined by
    // commas; with no rows string_agg gives NULL, which the tests meet as an empty string.
    QString quarantined() const
    {
        return testsupport::runSql(road.setup,
                                   QStringLiteral("SELECT string_agg(file_id, ',' ORDER BY file_id) FROM quarantine.file"));
    }

    // The first reply of a test definition's run, which has ended.
    std::optional<exchangetest::BackendMsg> serve(const std::string& url, const exchangetest::Pairs& headers = {})
    {
        // No nginx and no rights check stand before this run, so it shows what the block does with
        // names that the shipped routes would turn away.
        return exchangetest::serveRequest(
            testFactory.get(), exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET, url, headers));
    }

    coretest::ScanHarness road;
    coretest::OutputStores outputs;
    tesk::GlobalAsset asset;
    // Declared after the asset it points to, so that it would also be destroyed first if TearDown
    // did not reset it.
    std::unique_ptr<tesk::core::VacuumWorker> worker;
    tesk::core::CoreWorkflowBlockRegistry testRegistry;
    // Holds a pointer to testRegistry and therefore has to stay declared after it.
    std::unique_ptr<tesk::workflow::WorkflowFactory> testFactory;
};

TEST_F(DbMaintenanceIT, AnAdministratorEmptiesTheQuarantineAndTheStatusShowsItDone)
{
    quarantine(F1);
    quarantine(F2);
    ASSERT_EQ(quarantined(), F1 + QLatin1Char(',') + F2);
    EXPECT_EQ(statusBody(QStringLiteral("/admin/cleanupdb")), ALL_READY);

    const HttpReply started = call(QStringLiteral("POST"), QStringLiteral("/admin/cleanupdb/quarantine"), ADMIN);
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, RUNNING);
    // The reply comes before the clean-up ends.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return road.quarantine->getCleanupDbStatus() == tesk::core::Quarantine::CleanupDbDone; }, 30000));
    // Needs no further wait: the test relies on the rows being gone once the status says done.
    EXPECT_EQ(quarantined(), QString());
    EXPECT_EQ(statusBody(QStringLiteral("/admin/cleanupdb")),
              R"({"dlp":"ready","quarantine":"done","sanitized":"ready"})");
}

TEST_F(DbMaintenanceIT, RequestsOutsideTheRoutesOrTheirRightsCleanNothing)
{
    quarantine(F1);
    // The two 404 rows use ADMIN, who may clean, so that the answer can come only from the store
    // name. READER fails on the write right, NORIGHT on the read right.
    const struct
    {
        const char* what;
        const char* method;
        const char* path;
        QString key;
        int status;
        QByteArray body;
    } refused[] = {
        {"a store that is none", "POST", "/admin/cleanupdb/scan", ADMIN, 404, R"({"err":"Not found"})"},
        {"a store name in another case", "POST", "/admin/cleanupdb/Quarantine", ADMIN, 404, R"({"err":"Not found"})"},
        {"no right to clean", "POST", "/admin/cleanupdb/quarantine", READER, 403, R"({"err":"Permission denied"})"},
        {"no right to look", "GET", "/admin/cleanupdb", NORIGHT, 403, R"({"err":"Permission denied"})"},
        {"no caller", "POST", "/admin/cleanupdb/quarantine", QString(), 401, R"({"err":"Authentication required"})"},
        {"no right to vacuum", "POST", "/admin/vacuum", READER, 403, R"({"err":"Permission denied"})"},
        {"no right to see the vacuum", "GET", "/admin/vacuum", NORIGHT, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : refused) {
        const HttpReply reply = call(QString::fromLatin1(c.method), QString::fromLatin1(c.path), c.key);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
    }
    // A refusal must also be without effect: the record is still there, no store has left "ready"
    // and no vacuum has begun.
    EXPECT_EQ(quarantined(), F1);
    EXPECT_EQ(statusBody(QStringLiteral("/admin/cleanupdb")), ALL_READY);
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
}

// The vacuum job from start to apply, as an administrator meets it: the
// statistics of the core's tables show the vacuum, and the apply ends the
// running main event loop so that the service restarts.
TEST_F(DbMaintenanceIT, AVacuumEndsInSuccessAndItsApplyEndsTheMainLoopWith2000)
{
    // Taken from the database's clock, the one that stamps the statistics, so a difference to the
    // clock of the test process cannot matter.
    const QString before = testsupport::runSql(road.setup, QStringLiteral("SELECT clock_timestamp()::text"));
    const HttpReply started = call(QStringLiteral("POST"), QStringLiteral("/admin/vacuum"), ADMIN);
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, R"({"fail_reason":"","id":"VacuumDB","status":"Running"})");
    // Waits for any end of the job, a failure included; the next check then demands success and
    // would show the fail_reason.
    ASSERT_TRUE(testsupport::spinUntil([&] { return asset.getVacuumDBStatus() != QLatin1String("Running"); }, 120000));
    EXPECT_EQ(statusBody(QStringLiteral("/admin/vacuum")), R"({"fail_reason":"","id":"VacuumDB","status":"Success"})");
    // Counts the tables not both vacuumed and analyzed since the start. The IS NULL tests are
    // needed because a comparison with NULL is not true, so a table never vacuumed would otherwise
    // go uncounted. Both %1 markers are replaced by the one arg() call.
    const QString stale = testsupport::runSql(
        road.setup, QStringLiteral("SELECT count(*) FROM pg_stat_user_tables WHERE "
                                   "(last_vacuum IS NULL OR last_vacuum < '%1' OR last_analyze IS NULL "
                                   "OR last_analyze < '%1')")
                        .arg(before));
    EXPECT_EQ(stale, QStringLiteral("0"));

    // Written by the client thread and read here only after wait() has returned, so it needs no
    // lock.
    HttpReply applied;
    // curl blocks until the reply is there, while the main thread has to be in exec() to receive
    // the exit; hence a thread of its own.
    const std::unique_ptr<QThread> client(QThread::create([&] {
        applied = call(QStringLiteral("POST"), QStringLiteral("/admin/vacuum"), ADMIN, {QStringLiteral("applydb: true")});
    }));
    // The request goes out once the loop runs, so that the exit reaches it.
    QTimer::singleShot(0, client.get(), [&] { client->start(); });
    // If the apply never ends the loop, this ends it after 60 seconds with code 1, and the check
    // of the exit code fails instead of the test hanging.
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(60000);
    EXPECT_EQ(QCoreApplication::exec(), tesk::core::APPLY_VACUUMED_DATABASE_EXIT_CODE);
    ASSERT_TRUE(client->wait(60000));
    EXPECT_EQ(applied.status, 200);
    // The reply still gives the result of the finished job, while the asset is back at "Not
    // Running" afterwards, ready for another one.
    EXPECT_EQ(applied.body, R"({"fail_reason":"","id":"VacuumDB","status":"Success"})");
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
}

// The block replies first, then cleans on the run's thread: the reply is out
// while the clean-up is held, and the block after it waits for the end.
TEST_F(DbMaintenanceIT, TheCleanupRepliesAtOnceAndTheNextBlockRunsOnlyAfterIt)
{
    quarantine(F1);
    // Has to be in place before the request goes out, or the clean-up could finish before the test
    // looks at it.
    const coretest::QuarantineDeleteGate gate(road.setup);
    EXPECT_EQ(road.quarantine->getCleanupDbStatus(), tesk::core::Quarantine::CleanupDbReady);

    // Stands in for the connection to the front end: the executor takes over the core's end, the
    // test reads and later closes the other.
    exchangetest::SocketPair pair;
    const exchangetest::FrontendPeer peer(pair.frontend);
    tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), testFactory.get(), {});
    executor.start();
    ASSERT_TRUE(peer.send(exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET, "/cleanup",
                                                    {{"db", "quarantine"}})));
    const std::optional<exchangetest::BackendMsg> reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 200);
    EXPECT_EQ(reply->response().body(), RUNNING.toStdString());
    // The reply is marked complete although the run behind it goes on, so the client has nothing
    // more to wait for.
    EXPECT_TRUE(reply->response().last());

    // The reply comes before the clean-up starts, so the status may still be "ready" for a moment
    // and has to be polled.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return road.quarantine->getCleanupDbStatus() == tesk::core::Quarantine::CleanupDbRunning; }, 30000));
    // A second run on the same factory is answered while the first is held, so looking at the
    // status does not wait for the deletion.
    const std::optional<exchangetest::BackendMsg> during = serve("/cleanup/status");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->response().body(), R"({"dlp":"ready","quarantine":"running","sanitized":"ready"})");
    // The wait has to time out: after 200 ms the run is still inside the clean-up, the probe block
    // has seen nothing and the record is untouched.
    EXPECT_FALSE(executor.wait(QDeadlineTimer(200)));
    EXPECT_EQ(exchangetest::Probe::instance().events(), QStringList());
    EXPECT_EQ(quarantined(), F1);

    gate.open();
    // Only after the run has ended is the list of events final.
    EXPECT_TRUE(executor.wait(QDeadlineTimer(30000)));
    ::close(std::exchange(pair.frontend, -1));
    EXPECT_EQ(exchangetest::Probe::instance().events(), QStringList{QStringLiteral("after cleanup")});
    EXPECT_EQ(road.quarantine->getCleanupDbStatus(), tesk::core::Quarantine::CleanupDbDone);
    EXPECT_EQ(quarantined(), QString());
}

// Only the exact store names clean, each store once per process; every
// request gets the same reply.
TEST_F(DbMaintenanceIT, OnlyAnExactStoreNameCleansAndOnlyOnce)
{
    quarantine(F1);
    // The rows build on each other and cannot be reordered: the "done" of "sanitized" in the
    // fourth row is still expected in the last, and the fifth empties what the first four left in
    // place.
    const struct
    {
        // Sent as the "db" header of the test definition.
        const char* name;
        // A record stored before the request, when given.
        QString stored;
        QString quarantinedAfter;
        QByteArray statusAfter;
    } steps[] = {
        {"Quarantine", {}, F1, ALL_READY},
        {"scan", {}, F1, ALL_READY},
        {"dlp/../quarantine", {}, F1, ALL_READY},
        {"sanitized", {}, F1, R"({"dlp":"ready","quarantine":"ready","sanitized":"done"})"},
        {"quarantine", {}, QString(), R"({"dlp":"ready","quarantine":"done","sanitized":"done"})"},
        // Cleaned once: a record stored since stays, and "sanitized" stays done.
        {"quarantine", F2, F2,
         R"({"dlp":"ready","quarantine":"done","sanitized":"done"})"},
        {"sanitized", {}, F2, R"({"dlp":"ready","quarantine":"done","sanitized":"done"})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // In the sixth row F2 goes in after the quarantine was cleaned; the request is answered
        // like the others, yet F2 is still listed in the sixth and seventh rows.
        if (!step.stored.isEmpty())
            quarantine(step.stored);
        // Returns after the run has ended, so the checks below can look at the result at once,
        // without polling.
        const std::optional<exchangetest::BackendMsg> reply = serve("/cleanup", {{"db", step.name}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->response().code(), 200);
        // The same 200 and "running" even for "scan" or a store already done; only the database
        // and the status tell whether something was cleaned.
        EXPECT_EQ(reply->response().body(), RUNNING.toStdString());
        EXPECT_EQ(quarantined(), step.quarantinedAfter);
        const std::optional<exchangetest::BackendMsg> status = serve("/cleanup/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(QByteArray::fromStdString(status->response().body()), step.statusAfter);
    }
}

} // namespace

} // namespace dbmaintenance_it
