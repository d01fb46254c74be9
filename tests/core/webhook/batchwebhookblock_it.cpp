// "BatchWebHook" against the real scan database, the process-wide batch
// registry and the delivery service posting to a loopback receiver; in
// database mode 2 two instances of the message-workflow harness count a
// shared batch through the shared cache on the test Redis server.

#include "core/webhook/batchwebhookblock.h"

#include "../broker/messageruns.h"
#include "../coreblockrun.h"
#include "../results/resultqueryfixture.h"
#include "../sharedcache/sharedcacheclient.h"
#include "batchwebhookfixture.h"
#include "webhooksigning.h"
#include "webhooktestsupport.h"

#include "common/extension/cshrdwire.h"
#include "common/foundation/logtestsupport.h"
#include "core/batch/batch.h"
#include "core/scandb/scanrequest.h"
#include "support/eventloopwait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace batchwebhookblock_it {

namespace {

using tesk::Verdict;
using tesk::core::Batch;
using tesk::core::ScanRequest;
using coretest::MessageRunRecord;
using webhooktest::Receiver;
using webhooktest::Running;

// What a run leaves in its "code" variable while other files of the batch are still pending. In
// the tests below the run that brings the count to zero leaves no such value, so this tells a
// waiting run from a sending one.
const QString IN_PROCESS = QStringLiteral("HAVE_FILE_IN_PROCESS");

// The block's options for a file of the batch the variable "batch" names.
QVariantMap optionsFor(const QVariant& allowed = true, const QVariant& verdict = 0)
{
    // An ampersand makes the option a reference to a context variable, so "&batch" reads the id
    // that runBlock inserts. "code" has none: it is the name of the variable the block writes to.
    // The defaults are literals, an allowed file with verdict 0.
    return {{"batch_id", "&batch"}, {"file_allowed", allowed}, {"file_verdict", verdict}, {"error_code", "code"}};
}

using batchwebhooktest::BatchWebhookFixture;
using batchwebhooktest::BlockRun;
using batchwebhooktest::newId;

// Runs the block directly on this process's registry. storeBatch puts the row in the database and
// the pending count in the registry, run() finishes one file, and the test then reads the result,
// the variables, the receiver and the row.
class BatchWebhookIT : public BatchWebhookFixture
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("batchwebhook_it"), QStringLiteral("batchwebhook-core")); }

    BlockRun run(const QString& batchId, const QVariantMap& options = optionsFor())
    {
        return runBlock(QStringLiteral("BatchWebHook"), batchId, options);
    }
};

TEST_F(BatchWebhookIT, OnlyTheLastOfThreePendingFilesSendsTheReportToTheStoredUrl)
{
    Receiver receiver({200});
    // The 70 files linked in the database and the 3 pending ones in the registry are counted
    // apart. 70 is more than one page of the report, so the cut to 50 shows, while three runs are
    // enough to use up the pending count.
    const QString batchId = storeBatch(receiver.url(), 70, 3);
    // These two runs take the pending count from 3 to 1, and each has to end with true and the
    // waiting code.
    for (int file = 1; file <= 2; ++file) {
        SCOPED_TRACE(file);
        const BlockRun pending = run(batchId);
        EXPECT_TRUE(pending.result);
        EXPECT_EQ(pending.variables.value(QStringLiteral("code")), IN_PROCESS);
    }
    // Takes the count from 1 to 0, which makes this the run that sends.
    const BlockRun last = run(batchId);
    // Open, no close callback: sent, but nothing was finalized.
    EXPECT_FALSE(last.result);
    EXPECT_FALSE(last.variables.contains(QStringLiteral("code")));
    // Deliveries go out in turn: one queued by an earlier run would be first.
    const std::optional<QJsonObject> report = delivered(receiver);
    ASSERT_TRUE(report);
    QStringList keys = report->keys();
    keys.sort();
    // The whole key set is compared, so a key added to the report fails here just as a lost one
    // does.
    EXPECT_EQ(keys, (QStringList{"batch_files", "batch_id", "is_closed", "process_info", "scan_results", "user_data"}));
    EXPECT_EQ(report->value(QStringLiteral("batch_id")).toString(), batchId);
    const QJsonObject files = report->value(QStringLiteral("batch_files")).toObject();
    EXPECT_EQ(files.value(QStringLiteral("files_in_batch")).toArray().size(), 50);
    // The default of -1 keeps a missing key from passing as index 0.
    EXPECT_EQ(files.value(QStringLiteral("first_index")).toInt(-1), 0);
    EXPECT_EQ(files.value(QStringLiteral("page_size")).toInt(), 50);
    EXPECT_EQ(receiver.requests().first().path, "/hook");
    // The status is stored only after the receiver has answered, so seeing the request isn't
    // enough and the row has to be polled. "200/0" is the answer's status and no retries.
    ASSERT_TRUE(testsupport::spinUntil([&] { return callback(batchId) == "200/0"; }, webhooktest::waitMs))
        << callback(batchId).toStdString();
    // The last field of the row is the open flag: sending the report of an open batch must not
    // close it.
    EXPECT_TRUE(row(batchId).endsWith("|t")) << row(batchId).toStdString();
}

TEST_F(BatchWebhookIT, TheLastFileOfABatchWithItsCloseCallbackFinalizesItAndSendsTheClosedReport)
{
    Receiver receiver({200});
    // Stored without a URL, so the close callback set below is the only address the report can go
    // to.
    const QString batchId = storeBatch(QString(), 1, 1);
    quint32 pending = 0;
    // One file is still pending, so the call only notes the callback and hands back the count of
    // 1. The finalizing is left to the run that finishes that file.
    ASSERT_EQ(Batch::setCloseCallback(db.get(), batchId, receiver.url(), pending), Batch::DONE);
    ASSERT_EQ(pending, 1u);
    // True where the open batch of the test above gave false, because this last run also finalizes
    // the batch.
    EXPECT_TRUE(run(batchId).result);
    const std::optional<QJsonObject> report = delivered(receiver);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->value(QStringLiteral("is_closed")).toBool());
    // Verdict 0, not blocked and no longer open.
    EXPECT_EQ(row(batchId), "0|f|f");
    // Out of the registry: a close has nothing left to do.
    QString error;
    EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::NOT_REGISTERED);
}

TEST_F(BatchWebhookIT, AFinishedFilesVerdictAndBlockedFlagFoldIntoTheFinalizedBatch)
{
    // The options differ by case while the context stays the same, so a differing row can come
    // only from what the options name or say.
    const struct
    {
        const char* what;
        QVariant allowed;
        QVariant verdict;
        // The expected row as verdict|blocked|open. The batch is registered as in progress, so the
        // verdict here is the one folded in from its single file.
        const char* row;
    } cases[] = {
        {"an allowed clean file", "&allowed", "&verdict", "0|f|f"},
        {"a file not allowed counts as blocked", false, "&verdict", "0|t|f"},
        {"a run that left no verdict: literally failed and blocked", false, 3, "3|t|f"},
    };
    Receiver receiver({200});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString batchId = storeBatch(QString(), 1, 1);
        quint32 pending = 0;
        ASSERT_EQ(Batch::setCloseCallback(db.get(), batchId, receiver.url(), pending), Batch::DONE);
        tesk::workflow::WorkflowContext finished;
        finished.m_services = &registry;
        finished.insert(QStringLiteral("batch"), batchId);
        // These values are the same for all cases. Only the first case reads both of them; the
        // second puts a literal false over "allowed", which gives 0|t|f, and the third uses
        // literals for both, which gives 3|t|f.
        finished.insert(QStringLiteral("allowed"), true);
        finished.insert(QStringLiteral("verdict"), 0);
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("BatchWebHook"), optionsFor(c.allowed, c.verdict), finished));
        // Read without polling, unlike the callback status: the finalized row has to be stored by
        // the time the block returns.
        EXPECT_EQ(row(batchId), c.row);
    }
}

TEST_F(BatchWebhookIT, WhatIsNoBatchWithACallbackUrlSendsNothingAndEndsOnTheErrorTransition)
{
    Receiver receiver({200});
    // The file has a callback URL of its own, so a block that took any data id for a batch would
    // have somewhere to send to.
    const QString single = newId();
    insertFile(7, single, QStringLiteral("request_type, callback_url"),
               QStringLiteral("'rest', '%1'").arg(receiver.url()));
    // The first batch is registered with one pending file, so its run is the last one and would
    // send if there were a URL. The other two ids have no batch behind them at all.
    const struct
    {
        const char* what;
        QString id;
        quint64 logId;
        const char* line;
    } cases[] = {
        {"an open batch without a callback URL", storeBatch(QString(), 0, 1), 3998, "Callback Url is empty"},
        {"a single file's data id", single, 4307, "data_id isn't batch"},
        {"an unknown batch", newId(), 3717, "Batch not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(run(c.id).result);
        // The capture keeps its lines over the whole loop. Each case has its own log id, so
        // exactly one line is expected each time.
        const QList<QString> lines = log.linesWithId(c.logId);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("%1, batch_id='%2'").arg(QLatin1String(c.line), c.id)))
            << lines.first().toStdString();
    }
    // A delivery queued by one of them would arrive before this one.
    Receiver later({200});
    const QString sent = storeBatch(later.url(), 0, 1);
    // The result is not looked at: the batch is open, so even a run that sends ends with false.
    run(sent);
    ASSERT_TRUE(delivered(later));
    EXPECT_EQ(receiver.requestCount(), 0);
    // The single file's own callback is still pending, neither sent nor marked by the block.
    EXPECT_EQ(sql(QStringLiteral("SELECT callback_status FROM scan.file WHERE data_id = '%1'").arg(single)), "0");
}

TEST_F(BatchWebhookIT, TheReportOfABatchWhoseRuleSignsCarriesTheSignature)
{
    tesk::rest::AsymmetricKeyManager keys;
    const quint64 keyId = webhooktest::generateSigningKey(registry, manager, setup, keys);
    ASSERT_NE(keyId, 0u);
    // The key id is known only after the key is made, so the rules naming it are loaded here and
    // not in a set-up step.
    policy.store.loadNewConfigurationVariant(resultquerytest::policyWith(webhooktest::signingRules(keyId).constData()));
    Receiver receiver({200});
    // The last argument puts the batch under rule 5, one of the rules that signingRules supplies.
    const QString batchId = storeBatch(receiver.url(), 0, 1, 5);
    run(batchId);
    const std::optional<QJsonObject> report = delivered(receiver);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->value(QStringLiteral("batch_id")).toString(), batchId);
    EXPECT_FALSE(receiver.requests().first().headers.value("digital_signature").isEmpty());
    // The registry belongs to the fixture and outlives the local key manager, so its pointer is
    // cleared before that object goes.
    registry.add<tesk::rest::AsymmetricKeyManager>(nullptr);
}

// --- Database mode 2 ---

// Two instances of a hub deployment: each its own message-workflow harness,
// core configuration of mode 2, shared-cache client and delivery service,
// over the same scan database. This process's registry, which both share,
// holds nothing of their batch.
class BatchWebhookCshrdIT : public BatchWebhookFixture
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("batchwebhook_cshrd_it"), QStringLiteral("batchwebhook-hub"));
    }

    struct Instance
    {
        coretest::SharedCacheClient shared;
        // No retries, so the first answer is the final status. The other two values are the delay
        // and its progression in milliseconds.
        Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
        // Last: its runs end before the services they use go.
        coretest::MessageWorkflows workflows{QStringLiteral(":/webhooktest/batch_file_done.workflow")};
    };

    void SetUp() override
    {
        BatchWebhookFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the instances would be built on a database that may not have started.
        if (HasFatalFailure())
            return;
        modeTwo = testsupport::coreConfigOf(files, coreName, 2);
        for (int number = 1; number <= 2; ++number) {
            auto instance = std::make_unique<Instance>();
            ASSERT_TRUE(instance->shared.start());
            // Each instance has its own registry. The database and the mode 2 configuration are
            // the same objects in both, while the cache client and the delivery service are the
            // instance's own.
            tesk::ServiceRegistry& services = instance->workflows.services;
            services.add(db.get());
            services.add(modeTwo.get());
            services.add(&instance->shared.cache);
            services.add<tesk::core::WebhookResponser>(instance->responder.responder.get());
            // Moving the unique_ptr leaves the Instance where it is, so the pointers registered
            // above stay valid.
            instances.push_back(std::move(instance));
        }
    }

    void TearDown() override
    {
        // The cache server outlives the test, so the key is removed while a client is still there
        // to do it. It is empty when the test failed before choosing a batch.
        if (!batchKey.isEmpty() && !instances.empty())
            instances.front()->shared.cache.removeCachingKey(batchKey);
        // The instances use the database, so they end before the base fixture takes it down.
        instances.clear();
        BatchWebhookFixture::TearDown();
    }

    // Finishes one file of the batch on the instance through its message workflow.
    void finishOn(Instance& instance, const QString& batchId)
    {
        // Each call uses a new message id, so the runs are separate messages even though all carry
        // the same batch id as their data id.
        instance.workflows.manager->startWorkflow(
            {{"mid", 3101u}, {"channel_id", 1u}, {"message_id", qulonglong(++messages)},
             {"data", QVariantMap{{"data_id", batchId}}}});
    }

    std::unique_ptr<tesk::core::CoreConfigLoader> modeTwo;
    std::vector<std::unique_ptr<Instance>> instances;
    QString batchKey;
    int messages = 0;
};

TEST_F(BatchWebhookCshrdIT, TwoInstancesFinishingTheLastTwoFilesOfASharedBatchSendOneReport)
{
    Receiver receiver({200});
    // With nullopt the batch is stored but not registered in this process, so its pending count
    // can live only in the shared cache.
    const QString batchId = storeBatch(receiver.url(), 3, std::nullopt);
    tesk::core::RedisManager& cache = instances.front()->shared.cache;
    batchKey = tesk::cshrd::field::batchKeyPrefix() + batchId;
    // The shared batch as the hub opens it, and three files linked to it.
    ASSERT_TRUE(cache.insertCachingValues(
        batchKey, {{"open", 1}, {"pending", 0}, {"has_files", 0}, {"verdict", 255}, {"priority", 255}, {"blocked", 0}}));
    // Each link raises the shared "pending" by one, from 0 to 3. Zero would mean that the link
    // failed.
    for (int file = 0; file < 3; ++file)
        ASSERT_NE(cache.fileLinkToBatch(batchId), 0);

    // The record of runs is shared by the whole process, so what earlier tests left would count
    // towards waitFor.
    MessageRunRecord::instance().clear();
    finishOn(*instances.front(), batchId);
    ASSERT_TRUE(MessageRunRecord::instance().waitFor(1));
    // The first file is done and recorded, so 2 are pending. These two runs start on different
    // instances without a wait between them, and either may turn out to be the last.
    finishOn(*instances.front(), batchId);
    finishOn(*instances.back(), batchId);
    ASSERT_TRUE(MessageRunRecord::instance().waitFor(3));

    int pendingSeen = 0;
    for (const coretest::MessageRun& run : MessageRunRecord::instance().runs())
        pendingSeen += run.variables.value(QStringLiteral("code")) == IN_PROCESS ? 1 : 0;
    // Of three runs two see files pending and one sends. Which instance that is doesn't matter; a
    // count of 1 would mean that both took themselves for the last.
    EXPECT_EQ(pendingSeen, 2);
    ASSERT_TRUE(testsupport::spinUntil([&] { return callback(batchId) == "200/0"; }, webhooktest::waitMs))
        << callback(batchId).toStdString();
    // A report either instance queued would reach the receiver before the
    // marker queued after it.
    for (const auto& instance : instances) {
        webhooktest::Calls calls;
        // Goes straight to the delivery service without the block, once per instance, since each
        // has a queue of its own.
        ASSERT_TRUE(instance->responder->response(receiver.url(QStringLiteral("/marker")), QByteArrayLiteral("{}"),
                                                  calls.status(), calls.retry(), 0, {}));
    }
    const auto markers = [&] {
        int count = 0;
        for (const testsupport::TestRequest& request : receiver.requests())
            count += request.path == "/marker" ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(testsupport::spinUntil([&] { return markers() == 2; }, webhooktest::waitMs));
    // One report and two markers. A second report would make it 4.
    EXPECT_EQ(receiver.requestCount(), 3);
    // Three links and three finished files: 3 - 1 - 1 - 1 = 0, with no count lost between the
    // instances.
    EXPECT_EQ(cache.getCachingValues(batchKey, {QStringLiteral("pending")}), QStringList{"0"});
    // Nothing of the batch ever reached this process's registry.
    QString error;
    EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::NOT_REGISTERED);
}

} // namespace

} // namespace batchwebhookblock_it
