// The vacuum worker on the real dbpg module: where its command runs, how a
// job ends when the vacuum fails or the job was forgotten meanwhile, and
// that simultaneous starts vacuum once. A test session holding SHARE UPDATE
// EXCLUSIVE on scan.file in an open transaction holds the vacuum there.

#include "core/coreworkflowblockregistry.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/warehouse/instancedb.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/restsocketpeer.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vacuumworker_it {

namespace {

constexpr quint64 VACUUM_STARTED = 3915;
constexpr quint64 VACUUM_DONE = 3916;
constexpr quint64 VACUUM_FAILED = 3917;

class VacuumWorkerIT : public testsupport::DbpgSuite<VacuumWorkerIT>
{
public:
    static constexpr const char* database = "vacuumworker_it";
    static constexpr const char* instance = "vacuum-core";
    static constexpr bool requireCluster = true;

    static void SetUpTestSuite()
    {
        setup = testsupport::dbpgSetup(QString::fromUtf8(database), QString::fromUtf8(instance));
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // One connection for ordinary commands: a vacuum that took it would stop them all.
        setup.insert(QStringLiteral("db_connection"), 1);
        manager = testsupport::startDbpgModule(setup);
    }

protected:
    void SetUp() override
    {
        worker = std::make_unique<tesk::core::VacuumWorker>(&asset);
        worker->init(manager);
    }

    // Starts the job as the block's start path does.
    void startJob()
    {
        tesk::VacuumDBState state;
        quint64 run = 0;
        ASSERT_TRUE(asset.startVacuumDB(state, &run));
        worker->start(run);
    }

    bool ended(int timeoutMs = 120000)
    {
        return testsupport::spinUntil([&] { return asset.getVacuumDBStatus() != QLatin1String("Running"); },
                                      timeoutMs);
    }

    // Whether the vacuum waits for the lock of the holding session.
    static bool vacuumWaitsForItsLock()
    {
        return testsupport::spinUntil(
            [] {
                return testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE "
                                                                 "datname = current_database() AND "
                                                                 "wait_event_type = 'Lock' AND "
                                                                 "query = 'VACUUM (ANALYZE) scan.file'"))
                    == QLatin1String("1");
            },
            60000, 20);
    }

    tesk::GlobalAsset asset;
    std::unique_ptr<tesk::core::VacuumWorker> worker;
};

// Holds SHARE UPDATE EXCLUSIVE on scan.file until release() or destruction.
class TableLock
{
public:
    explicit TableLock(const QVariantMap& setup)
    {
        QSqlDatabase db = testsupport::openSqlConnection(setup, m_name);
        held = db.isOpen() && db.transaction()
            && QSqlQuery(db).exec(QStringLiteral("LOCK TABLE scan.file IN SHARE UPDATE EXCLUSIVE MODE"));
    }
    ~TableLock()
    {
        release();
        QSqlDatabase::removeDatabase(m_name);
    }
    void release()
    {
        if (held)
            QSqlDatabase::database(m_name).rollback();
        held = false;
    }
    bool held = false;

private:
    const QString m_name = QStringLiteral("vacuum-lock");
};

TEST_F(VacuumWorkerIT, OrdinaryCommandsAreAnsweredWhileTheVacuumWaits)
{
    TableLock lock(setup);
    ASSERT_TRUE(lock.held);
    startJob();
    ASSERT_TRUE(vacuumWaitsForItsLock());

    // Ordinary commands: the schema version check of init(), then a read.
    tesk::core::InstanceDb instances;
    std::atomic<bool> answered{false};
    QList<tesk::core::CoreInstance> found;
    const std::unique_ptr<QThread> ordinary(QThread::create([&] {
        instances.init(manager);
        answered = instances.getAllInstances(found);
    }));
    ordinary->start();
    const bool inTime = ordinary->wait(30000);
    // Unblocks a command that waited behind the vacuum, so the test ends either way.
    lock.release();
    ASSERT_TRUE(ordinary->wait(60000));
    EXPECT_TRUE(inTime) << "the command waited for the vacuum";
    EXPECT_TRUE(answered);
    EXPECT_FALSE(found.isEmpty());

    ASSERT_TRUE(ended());
    EXPECT_EQ(asset.getVacuumDBStatus(), "Success");
    EXPECT_EQ(asset.getFail_vacuumDB(), "");
}

// A revert while the vacuum runs forgets the job; the vacuum's end must not
// bring it back as "Success".
TEST_F(VacuumWorkerIT, AJobForgottenWhileItsVacuumRunsStaysForgotten)
{
    testsupport::LogCapture log;
    TableLock lock(setup);
    ASSERT_TRUE(lock.held);
    startJob();
    ASSERT_TRUE(vacuumWaitsForItsLock());
    EXPECT_EQ(asset.takeVacuumDB().status, "Running");
    lock.release();
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(VACUUM_DONE) == 1; }, 120000));
    // The worker ends the job under the lock right after logging.
    worker.reset();
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
}

// Simultaneous starts through the block: each replies "Running", one vacuum
// runs. The vacuum is held until every start is in, so none comes after it.
TEST_F(VacuumWorkerIT, SimultaneousStartsRunOneVacuum)
{
    testsupport::LogCapture log;
    TableLock lock(setup);
    ASSERT_TRUE(lock.held);
    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::ServiceRegistry services;
    services.add(&asset);
    services.add(worker.get());
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/vacuumtest"), &registry, QStringList());
    factory.setServices(&services);

    constexpr int starters = 4;
    std::atomic<int> ready{0};
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < starters; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < starters)
                std::this_thread::yield();
            const std::optional<exchangetest::BackendMsg> reply = exchangetest::serveRequest(
                &factory, exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET, "/vacuum"));
            if (reply && reply->response().body() == R"({"fail_reason":"","id":"VacuumDB","status":"Running"})")
                ++running;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(running.load(), starters);
    lock.release();
    ASSERT_TRUE(ended());
    EXPECT_EQ(asset.getVacuumDBStatus(), "Success");
    worker.reset();
    EXPECT_EQ(log.countId(VACUUM_STARTED), 1);
}

// The shared cluster is never stopped: the failing command runs on a cluster
// of the test's own, stopped before the job starts.
TEST(VacuumWorkerOwnClusterIT, AVacuumThatCannotRunEndsTheJobAsFailWithTheModulesError)
{
    testsupport::OwnCluster cluster;
    QString error;
    ASSERT_TRUE(cluster.start(&error)) << error.toStdString();
    auto lonely = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                      QStringLiteral(QUILLON_MODULE_DIR));
    lonely->init({{QStringLiteral("dbpg"), cluster.dbpgSetup(QStringLiteral("quillon_vacuum_gone"),
                                                              QStringLiteral("lonely-core"))}});
    testsupport::LogCapture log;
    tesk::GlobalAsset asset;
    {
        tesk::core::VacuumWorker worker(&asset);
        worker.init(lonely.get());
        cluster.stop();
        tesk::VacuumDBState state;
        quint64 run = 0;
        ASSERT_TRUE(asset.startVacuumDB(state, &run));
        worker.start(run);
        EXPECT_TRUE(testsupport::spinUntil(
            [&] { return asset.getVacuumDBStatus() != QLatin1String("Running"); }, 60000));
    }
    lonely->deinit();
    const tesk::VacuumDBState state = asset.getVacuumDBState();
    EXPECT_EQ(state.status, "Fail");
    EXPECT_TRUE(state.failure.startsWith(QLatin1String("Vacuum failed: "))) << state.failure.toStdString();
    EXPECT_GT(state.failure.size(), QStringLiteral("Vacuum failed: ").size());
    EXPECT_EQ(log.countId(VACUUM_FAILED), 1);
}

} // namespace

} // namespace vacuumworker_it
