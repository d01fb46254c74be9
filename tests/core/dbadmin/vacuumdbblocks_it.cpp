// The vacuum job's blocks through the front end's socket protocol, with
// test definitions: GET "/vacuum" runs "VacuumDB", GET "/vacuum/status"
// replies with what "VacuumDBStatus" stored under "vacuum.state".

#include "dbadmintestsupport.h"

#include "core/dbadmin/vacuumdbblocks.h"

#include "common/foundation/logtestsupport.h"
#include "workflow/exchangetestsupport.h"
#include "support/restsocketpeer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

using exchangetest::BackendMsg;
using exchangetest::FrontendMsg_Head;
using exchangetest::Pairs;
using tesk::VacuumDBStatus;

namespace {

// Compared as plain text, so the order of the keys and the lack of blanks matter. "VacuumDB" is
// the id reported when no job id has been set.
const std::string RUNNING_FRESH = R"({"fail_reason":"","id":"VacuumDB","status":"Running"})";

// Each request gets its own socket pair and executor, while the asset lives as long as the test.
// That is how the state left by "/vacuum" can be read by a later "/vacuum/status".
class VacuumDBIT : public ::testing::Test
{
protected:
    // The factory receives pointers to the registry and the services, not copies. It is the last
    // member declared, so it is destroyed before the objects it points to.
    VacuumDBIT()
    {
        services.add<tesk::GlobalAsset>(&asset);
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(
            QStringLiteral(":/vacuumtest"), &registry, QStringList());
        factory->setServices(&services);
    }

    // The first reply frame, or none when the core ended its output without
    // one. The front end then closes its side, as it does after a reply, so
    // the run ends at once.
    std::optional<BackendMsg> get(const std::string& url, const Pairs& headers = {})
    {
        // Sending can fail as well, and then the result is empty, just as when the core closes
        // without a reply.
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), factory.get(), {});
        executor.start();
        std::optional<BackendMsg> reply;
        if (peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, url, headers)))
            reply = peer.read();
        ::close(std::exchange(pair.frontend, -1));
        // The executor is a local object that runs on its own, so it has to finish before this
        // function returns and destroys it. The limit turns a run that hangs into a test failure.
        EXPECT_TRUE(executor.wait(QDeadlineTimer(20000)));
        return reply;
    }

    // The reset comes first because it would wipe the values set after it. A job id is set only
    // when one is given, so without it the state keeps reporting "VacuumDB".
    void setState(VacuumDBStatus status, const QString& failure = QString(), const QString& jobId = QString())
    {
        asset.resetVariableVacuumDB();
        asset.setVacuumDBStatus(status);
        asset.setFail_vacuumDB(failure);
        if (!jobId.isEmpty())
            asset.setVacuumDB(jobId);
    }

    // The state as "VacuumDBStatus" reports it, compact JSON.
    std::string reportedState()
    {
        // Asks through a second complete request, so it shows what a client would see. If no reply
        // comes the result is an empty string, which matches none of the expected states.
        const std::optional<BackendMsg> reply = get("/vacuum/status");
        EXPECT_TRUE(reply && reply->response().code() == 200);
        return reply ? reply->response().body() : std::string();
    }

    tesk::core::CoreWorkflowBlockRegistry registry;
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

// Every row sets the state, sends one request and checks both the reply and the state afterwards,
// since the two often differ.
TEST_F(VacuumDBIT, HeadersChooseBetweenStartApplyRevertAndNothing)
{
    struct Row
    {
        const char* name;
        VacuumDBStatus status;
        QString failure;
        QString jobId;
        Pairs headers;
        std::optional<std::string> reply; // none: no reply at all
        std::string after;
    };
    const QString disk = QStringLiteral("disk full");
    // These runs have no vacuum worker: a start ends its job at once.
    const std::string noWorker = R"({"fail_reason":"Vacuum failed: no vacuum worker","id":"VacuumDB","status":"Fail"})";
    // No header means start, unless a job runs: then job-7 is reported and kept. A header that is
    // present but false or empty does nothing and gets no reply. A true header answers with the
    // state as it was and then resets it: the apply after a failure replies "Fail" with "disk
    // full" for job-7, and the next status is "Not Running". A start after a failure still shows
    // the old text in its reply, but under the id "VacuumDB".
    const Row rows[] = {
        {"a first start", tesk::VACUUM_NOT_RUNNING, {}, {}, {}, RUNNING_FRESH, noWorker},
        {"a second start", tesk::VACUUM_RUNNING, {}, QStringLiteral("job-7"), {},
         R"({"fail_reason":"","id":"job-7","status":"Running"})", R"({"fail_reason":"","id":"job-7","status":"Running"})"},
        {"a start after a failure keeps its text", tesk::VACUUM_FAIL, disk, QStringLiteral("job-7"), {},
         R"({"fail_reason":"disk full","id":"VacuumDB","status":"Running"})", noWorker},
        {"applydb false alone", tesk::VACUUM_FAIL, disk, {}, {{"applydb", "false"}}, std::nullopt,
         R"({"fail_reason":"disk full","id":"VacuumDB","status":"Fail"})"},
        {"both headers false in other spellings", tesk::VACUUM_RUNNING, {}, {}, {{"applydb", "FALSE"}, {"revertdb", "0"}},
         std::nullopt, RUNNING_FRESH},
        {"an empty revertdb", tesk::VACUUM_NOT_RUNNING, {}, {}, {{"revertdb", ""}}, std::nullopt,
         R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})"},
        {"an apply while running", tesk::VACUUM_RUNNING, {}, {}, {{"applydb", "1"}}, RUNNING_FRESH,
         R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})"},
        {"an apply after a failure", tesk::VACUUM_FAIL, disk, QStringLiteral("job-7"), {{"applydb", "yes"}},
         R"({"fail_reason":"disk full","id":"job-7","status":"Fail"})",
         R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})"},
        {"a revert after a failure", tesk::VACUUM_FAIL, disk, {}, {{"revertdb", "True"}},
         R"({"fail_reason":"disk full","id":"VacuumDB","status":"Fail"})",
         R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})"},
        {"a revert after success does not restart", tesk::VACUUM_SUCCESS, {}, {}, {{"applydb", "false"}, {"revertdb", "1"}},
         R"({"fail_reason":"","id":"VacuumDB","status":"Success"})",
         R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})"},
    };
    testsupport::LogCapture capture;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setState(row.status, row.failure, row.jobId);
        const std::optional<BackendMsg> reply = get("/vacuum", row.headers);
        if (row.reply) {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->response().code(), 200);
            EXPECT_EQ(reply->response().body(), *row.reply);
            // The reply must be complete in one frame, because get reads only the first.
            EXPECT_TRUE(reply->response().last());
        } else {
            EXPECT_FALSE(reply);
        }
        EXPECT_EQ(reportedState(), row.after);
    }
    // Only an apply of a successful job restarts.
    EXPECT_EQ(capture.countId(3914), 0);
}

// Needs a running main event loop, as the block ends it with an exit code. The test therefore is
// the loop's owner and judges the code that exec returns.
TEST_F(VacuumDBIT, AnApplyAfterSuccessLogsAndEndsTheMainEventLoopWith2000)
{
    testsupport::LogCapture capture;
    setState(tesk::VACUUM_SUCCESS);
    std::optional<BackendMsg> reply;
    // Both headers true: the apply wins.
    const std::unique_ptr<QThread> client(QThread::create(
        [&] { reply = get("/vacuum", {{"revertdb", "true"}, {"applydb", "true"}}); }));
    // The request goes out once the loop runs, so that the exit reaches it.
    QTimer::singleShot(0, client.get(), [&] { client->start(); });
    // Ends the loop with 1 after 30 seconds if the block never does, so the test fails on the exit
    // code and does not hang.
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(30000);

    EXPECT_EQ(QCoreApplication::exec(), tesk::core::APPLY_VACUUMED_DATABASE_EXIT_CODE);
    // The reply is written by the other thread, so it may be read only after that thread has
    // ended.
    ASSERT_TRUE(client->wait(30000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().body(), R"({"fail_reason":"","id":"VacuumDB","status":"Success"})");
    // The reply above still says "Success" and the state is already reset, so a second apply would
    // not find a finished job.
    EXPECT_EQ(reportedState(), R"({"fail_reason":"","id":"VacuumDB","status":"Not Running"})");

    const QList<QString> lines = capture.linesWithId(3914);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QLatin1String("[INFO   ]")));
    EXPECT_TRUE(lines.first().contains(
        QLatin1String("(core.db) Applying the new database and restarting the service...")));
}

// The asset still exists but the factory is pointed at services without it, so the blocks cannot
// find it. The replacement has to outlive both requests, as only its address is passed on.
TEST_F(VacuumDBIT, WithoutGlobalStateNeitherBlockRepliesNorStores)
{
    tesk::ServiceRegistry empty;
    factory->setServices(&empty);
    EXPECT_FALSE(get("/vacuum"));
    const std::optional<BackendMsg> status = get("/vacuum/status");
    // The status block failed, so the reply block never ran.
    EXPECT_FALSE(status && status->response().code() == 200);
    // Read from the asset directly, because the status route cannot reach it here.
    EXPECT_EQ(asset.getVacuumDBStatus(), "Not Running");
}

// The apply forgets the state before it replies, so a reply that cannot be
// sent (here: a run without a channel) must still take the result up.
TEST(VacuumDBTest, AnApplyWhoseReplyFailsStillTakesUpTheFinishedVacuum)
{
    dbadmintest::BlockRunner blocks;
    blocks.asset.setVacuumDBStatus(tesk::VACUUM_SUCCESS);
    blocks.context.insert(QStringLiteral("rest.header.applydb"), QStringLiteral("true"));
    // Starts as true so that the false expected at the end can come only from the run itself.
    bool ran = true;
    // Delayed until the loop runs: an exit requested before exec has started would have no effect,
    // and the loop would then wait for the safety timer.
    QTimer::singleShot(0, [&] { ran = blocks.run(QStringLiteral("VacuumDB"), {{"output", "unused"}}); });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(30000);

    EXPECT_EQ(QCoreApplication::exec(), tesk::core::APPLY_VACUUMED_DATABASE_EXIT_CODE);
    EXPECT_FALSE(ran);
    EXPECT_EQ(blocks.asset.getVacuumDBStatus(), "Not Running");
}

// The output name is one flat variable, not a path.
TEST(VacuumDBStatusTest, StoresTheStateUnderTheDottedNameAsOneVariable)
{
    dbadmintest::BlockRunner blocks;
    blocks.asset.setVacuumDBStatus(tesk::VACUUM_FAIL);
    blocks.asset.setFail_vacuumDB(QStringLiteral("no space"));
    // An older value under the same name, to show that the block replaces it.
    blocks.context.insert(QStringLiteral("vacuum.state"), QStringLiteral("earlier"));
    ASSERT_TRUE(blocks.run(QStringLiteral("VacuumDBStatus"), {{"output", "vacuum.state"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("vacuum.state")),
              QVariant(QVariantMap{{"id", "VacuumDB"}, {"status", "Fail"}, {"fail_reason", "no space"}}));
    // Had the dot been treated as a path, an object named "vacuum" would have appeared.
    EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("vacuum")));
}

} // namespace
