// "DeleteResource" with a test agent on the core's local socket and
// "DestroyResource" with the real engine-kernel module.

#include "core/finalize/resourcedeletionblocks.h"

#include "core/agentmanagertestsupport.h"
#include "core/coreblockrun.h"
#include "core/testagent.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/agents/agentpool.h"
#include "core/engines/coreenginekernel.h"
#include "support/ekmtestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tesk::core {

// Deletes resources in two ways: through an agent that the test plays over a local socket, and
// through a real engine kernel. For the agent, the block runs on a second thread, sends a task and
// waits for the answer, while the test receives the task and confirms it, stays silent or hangs
// up. Files already downloaded are removed on the spot without an agent. The access class below
// passes a wait limit of the test's choice straight to deleteResource, so the silent case need not
// wait out the usual one. Log record ids tell which path was taken.
class DeleteResourceBlockTestAccess
{
public:
    static bool deleteResource(communication::CoreCommunicationManager* manager, const QString& dataId,
                               const QString& fileId, const QString& agentId, std::chrono::milliseconds limit)
    {
        return DeleteResourceBlock::deleteResource(manager, dataId, fileId, agentId, limit);
    }
};

} // namespace tesk::core

namespace resourcedeletionblocks_it {

using agenttest::AgentMsg;
using agenttest::TestAgent;

// Both options are references, so a test leaves one unresolved simply by not setting its variable.
const QVariantMap AGENT_OPTIONS{{"agent", "&agentId"}, {"file_id", "&fileId"}};

class DeleteResourceIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // The manager is given the addresses of the pool and the registry, which are declared
        // before it and so outlive it.
        communication = std::make_unique<agenttest::RunningAgentManager>(&pool, &services);
        ASSERT_TRUE(communication->running());
        services.add<tesk::core::communication::CoreCommunicationManager>(communication->manager());
        context.m_services = &services;
        agent = TestAgent::local(communication->socketPath());
        agent->send({agenttest::helloWithStatus()});
        // The greeting is handled on the other side of the socket, so the agent appears in the
        // pool some time after send. It is the only agent, so the first key is its id. The check
        // below catches a wait that ran out.
        channeltest::waitUntil([&] {
            const QList<QString> ids = pool.getStatus().keys();
            agentId = ids.isEmpty() ? QString() : ids.first();
            return !agentId.isEmpty();
        }, 60000);
        ASSERT_FALSE(agentId.isEmpty());
    }

    void TearDown() override
    {
        // A test that stops at a fatal check leaves the block running, and destroying a thread
        // that was not joined ends the whole program. The join also comes before the resets,
        // because the block still uses the manager.
        if (runner.joinable())
            runner.join();
        agent.reset();
        communication.reset();
    }

    // Starts the block on a thread of its own, as a workflow runs it, while
    // the test plays the agent.
    void startInBackground(const QVariantMap& variables, const QVariantMap& options = AGENT_OPTIONS)
    {
        // The variables are set before the thread starts and must not be touched again until
        // outcome has joined it, as the block uses the same context.
        context.m_variables = variables;
        // The options are captured by value, since the caller's map may be gone while the thread
        // still runs.
        runner = std::thread([this, options] {
            result = coretest::startBlock(QStringLiteral("DeleteResource"), options, context);
        });
    }

    bool outcome()
    {
        // The join makes the result final before it is read. It can be called once for each start;
        // TearDown then finds nothing left to join.
        runner.join();
        return result;
    }

    // Answers the task with the result, with a deleted resource when named.
    void answer(const std::string& taskId, const char* deletedId)
    {
        AgentMsg message = agenttest::resultMessage(taskId);
        // With a null id the answer refers to the task but names no deleted resource, which the
        // block has to treat as a failure.
        if (deletedId)
            message.mutable_result()->mutable_delete_resource()->set_id(deletedId);
        agent->send({message});
    }

    // The middle part is the file id, an underscore and the data id, given by the caller so that
    // an empty data id stays visible: "f_" leads to two underscores before the agent id.
    std::string taskIdFor(const QString& middle) const
    {
        return QStringLiteral("DeleteResourceTask_%1_%2").arg(middle, agentId).toStdString();
    }

    testsupport::LogCapture log;
    tesk::core::AgentPool pool;
    tesk::ServiceRegistry services;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::unique_ptr<TestAgent> agent;
    QString agentId;
    tesk::workflow::WorkflowContext context;
    std::thread runner;
    // Written by the block's thread and read by the test once that thread is joined.
    std::atomic<bool> result{false};
};

TEST_F(DeleteResourceIT, TheAgentsConfirmationOfTheNamedTaskSucceeds)
{
    startInBackground({{"agentId", agentId}, {"fileId", "f"}, {"data_id", "d"}});
    // Taking the task here also shows that the block has sent it and now waits, so the answer
    // below cannot come too early.
    const std::optional<agenttest::CoreMsg> sent = agent->nextTasks(60000);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->task_size(), 1);
    EXPECT_EQ(sent->task(0).task_id(), taskIdFor(QStringLiteral("f_d")));
    EXPECT_EQ(sent->task(0).delete_resource().id(), "f");
    // The answer repeats the task id it received, which is how it is matched to the waiting block.
    answer(sent->task(0).task_id(), "f");
    EXPECT_TRUE(outcome());

    // Record 279 is written for the request and record 110 for the confirmed deletion.
    const QList<QString> requested = log.linesWithId(279);
    ASSERT_EQ(requested.size(), 1);
    EXPECT_TRUE(requested.first().contains(
        QStringLiteral("agentId='%1', dataId='d', file_id='f'").arg(agentId)))
        << requested.first().toStdString();
    const QList<QString> deleted = log.linesWithId(110);
    ASSERT_EQ(deleted.size(), 1);
    EXPECT_TRUE(deleted.first().contains(QStringLiteral("Resource deleted, file_id='f'"))) << deleted.first().toStdString();
}

TEST_F(DeleteResourceIT, WithoutADataIdTheTaskIdKeepsAnEmptyPartAndAnAnswerWithoutDeletionFails)
{
    startInBackground({{"agentId", agentId}, {"fileId", "f"}});
    const std::optional<agenttest::CoreMsg> sent = agent->nextTasks(60000);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->task(0).task_id(), taskIdFor(QStringLiteral("f_")));
    answer(sent->task(0).task_id(), nullptr);
    EXPECT_FALSE(outcome());
    // The record of a deletion must be missing, since the agent answered without confirming one.
    EXPECT_EQ(log.countId(110), 0);
}

TEST_F(DeleteResourceIT, AnAgentThePoolDoesNotHoldFailsAtOnce)
{
    startInBackground({{"agentId", QString(agentId + QStringLiteral("-gone"))}, {"fileId", "f"}});
    EXPECT_FALSE(outcome());
    // The connected agent gets no task within 200 ms, so the request is not passed on to another
    // agent when the named one is unknown.
    EXPECT_EQ(agent->nextTasks(200), std::nullopt);
}

TEST_F(DeleteResourceIT, ASilentAgentFailsWhenTheLimitHasPassed)
{
    QElapsedTimer clock;
    clock.start();
    // Called directly on the test's thread, since no answer has to be given meanwhile. The limit
    // of 1500 ms is also the least time the call may take.
    EXPECT_FALSE(tesk::core::DeleteResourceBlockTestAccess::deleteResource(
        communication->manager(), QStringLiteral("d"), QStringLiteral("f"), agentId, std::chrono::milliseconds(1500)));
    EXPECT_GE(clock.elapsed(), 1500);
    // The task did go out: it is picked up only now, so the failure came from the missing answer
    // and not from a failed send.
    EXPECT_TRUE(agent->nextTasks(60000));
}

TEST_F(DeleteResourceIT, AnAgentWhoseConnectionDropsEndsTheWait)
{
    QElapsedTimer clock;
    clock.start();
    startInBackground({{"agentId", agentId}, {"fileId", "f"}});
    // Waiting for the task first makes sure that the connection drops while the block is waiting,
    // and not before it has sent anything.
    ASSERT_TRUE(agent->nextTasks(60000));
    agent->close();
    EXPECT_FALSE(outcome());
    // Far below the 60 s an agent has to answer.
    EXPECT_LT(clock.elapsed(), 30000);
}

TEST_F(DeleteResourceIT, ALocalFileAsksNoAgentButADownloadedCopyIsRemovedFirst)
{
    QTemporaryDir dir;
    const QString downloaded = dir.filePath(QStringLiteral("downloaded.bin"));
    QFile file(downloaded);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Closed before the block runs, because an open file cannot be removed on every platform.
    file.close();

    QVariantMap options = AGENT_OPTIONS;
    options.insert({{"is_local_file", "&local"}, {"download_url", "&url"}});
    // No agent id is given at all, yet the block succeeds: for a local file the reference to the
    // agent is not needed.
    startInBackground({{"local", true}, {"url", "https://files.test/a"}, {"downloadedFilePath", downloaded},
                       {"fileId", "f"}, {"data_id", "d"}},
                      options);
    EXPECT_TRUE(outcome());
    EXPECT_FALSE(QFile::exists(downloaded));
    // Neither a task to the agent nor record 279 may appear, so the local path is shown from both
    // sides.
    EXPECT_EQ(agent->nextTasks(200), std::nullopt);
    const QList<QString> removed = log.linesWithId(4146);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_TRUE(removed.first().contains(QStringLiteral("dataId='d', path='%1', result='success'").arg(downloaded)))
        << removed.first().toStdString();
    EXPECT_EQ(log.countId(4271), 1);
    EXPECT_EQ(log.countId(279), 0);
}

TEST_F(DeleteResourceIT, TheDownloadedFileResultIsOnlyLogged)
{
    QTemporaryDir dir;
    QVariantMap options = AGENT_OPTIONS;
    options.insert({{"is_local_file", "&local"}, {"download_url", "&url"}});
    struct Row
    {
        const char* name;
        QVariantMap variables;
        const char* logged;
    };
    // Both rows must succeed. The first has no downloaded path, the second names a folder, which
    // cannot be removed as a file, so the failure shows only in the log.
    const Row rows[] = {
        {"no path counts as removed", {{"local", true}, {"url", "u"}, {"fileId", "f"}}, "path='', result='success'"},
        // A folder is not a file the block can remove.
        {"a path that cannot be removed",
         {{"local", true}, {"url", "u"}, {"fileId", "f"}, {"downloadedFilePath", dir.path()}},
         "result='failed'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables = row.variables;
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("DeleteResource"), options, context));
        // The log still holds the record of the first row, so the last one is taken.
        const QList<QString> lines = log.linesWithId(4146);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(QLatin1String(row.logged))) << lines.last().toStdString();
    }
    EXPECT_TRUE(QDir(dir.path()).exists());
}

TEST_F(DeleteResourceIT, TheFileIdIsRequiredAndTheAgentWhenOneIsAsked)
{
    // The first run lacks the agent id and the second the file id. Each fails by itself, and no
    // task reaches the agent in either case.
    context.m_variables = {{"fileId", "f"}};
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("DeleteResource"), AGENT_OPTIONS, context));
    context.m_variables = {{"agentId", agentId}};
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("DeleteResource"), AGENT_OPTIONS, context));
    EXPECT_EQ(agent->nextTasks(200), std::nullopt);
}

// Runs the block against the kernel of the base fixture, so what was destroyed is checked by
// asking the kernel itself.
class DestroyResourceIT : public ekmtest::EkmFixture
{
protected:
    void SetUp() override
    {
        // The base set-up runs before the kernel is registered, so the block finds one that is
        // ready.
        EkmFixture::SetUp();
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        context.m_services = &services;
    }

    bool start(const QVariantMap& variables)
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("DestroyResource"), OPTIONS, context);
    }

    // An upload resource of the kernel.
    QString newResource()
    {
        QString resourceId;
        QString error;
        EXPECT_TRUE(kernel.createResource(4, true, resourceId, error)) << error.toStdString();
        return resourceId;
    }

    // The kernel's answer about a file stands for its existence; the error text is dropped, as a
    // missing file is an expected outcome here.
    bool fileExists(const QString& fileId)
    {
        QVariantMap info;
        QString error;
        return kernel.getResourceInfo(fileId, info, error);
    }

    // All three are references, and none has to resolve: a run without variables succeeds below.
    const QVariantMap OPTIONS{{"resource_id", "&resourceId"}, {"file_id", "&fileId"}, {"download_url", "&url"}};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(DestroyResourceIT, WithBothIdsOnlyTheResourceIsDestroyed)
{
    const QString resourceId = newResource();
    const QString fileId = storeLocal(writeFile(QStringLiteral("kept.txt"), "kept"));
    ASSERT_TRUE(fileExists(fileId));
    EXPECT_TRUE(start({{"resourceId", resourceId}, {"fileId", fileId}, {"url", "https://files.test/a"}}));
    QString error;
    // Destroying the resource a second time must fail, which shows that the block has already done
    // it.
    EXPECT_FALSE(kernel.destroyResource(resourceId, error));
    // The resource id takes precedence, so the file named along with it is left alone, and record
    // 4687 for files is not written.
    EXPECT_TRUE(fileExists(fileId));
    EXPECT_EQ(log.countId(4821), 1);
    EXPECT_EQ(log.countId(4687), 0);
}

TEST_F(DestroyResourceIT, AStoredFileIsDestroyedWhenNoResourceIsNamed)
{
    const QString fileId = storeLocal(writeFile(QStringLiteral("gone.txt"), "gone"));
    // With no resource id set, the block turns to the file id.
    EXPECT_TRUE(start({{"fileId", fileId}, {"data_id", "d"}}));
    EXPECT_FALSE(fileExists(fileId));
    const QList<QString> requested = log.linesWithId(4687);
    ASSERT_EQ(requested.size(), 1);
    // The record is expected to hold the data id twice, under two names.
    EXPECT_TRUE(requested.first().contains(QStringLiteral("data_id='d', dataId='d', file_id='%1'").arg(fileId)))
        << requested.first().toStdString();
    EXPECT_EQ(log.countId(4688), 1);
}

TEST_F(DestroyResourceIT, NothingToDestroySucceedsWithoutTheKernel)
{
    // This registry is empty, so a block that looked for the kernel could not find it.
    tesk::ServiceRegistry none;
    context.m_services = &none;
    EXPECT_TRUE(start({}));
    // An empty file id counts as no file, just like a missing one.
    EXPECT_TRUE(start({{"fileId", ""}}));
    // The kernel was never looked for.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QStringLiteral("WARNING"))) << line.toStdString();
}

TEST_F(DestroyResourceIT, AFailedDestructionFailsTheBlockAndAFailedResourceIsLogged)
{
    EXPECT_FALSE(start({{"resourceId", "no-such-resource"}}));
    const QList<QString> failed = log.linesWithId(4820);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().contains(QStringLiteral("Destroy resource failed, error='"))) << failed.first().toStdString();
    // The log must carry the reason given for the failure, so an empty error text is not accepted.
    EXPECT_FALSE(failed.first().contains(QStringLiteral("error=''"))) << failed.first().toStdString();

    EXPECT_FALSE(start({{"fileId", "no-such-file"}}));
    // Record 4688 is written when a file has been destroyed, as seen above, so it must be missing
    // after a failure.
    EXPECT_EQ(log.countId(4688), 0);
}

} // namespace resourcedeletionblocks_it
