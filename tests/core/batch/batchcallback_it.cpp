// Closing a batch with a callback ("CloseBatchCallback") and the idle-batch
// sweep ("CloseAllBatches", through a test definition) against the real
// scan database, the process-wide batch registry and the webhook delivery
// service posting to loopback receivers.

#include "../scandbtestaccess.h"
#include "../webhook/batchwebhookfixture.h"
#include "../webhook/webhooksigning.h"

#include "rest/asymmetrickeymanager.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>

#include <gtest/gtest.h>

#include <memory>

namespace batchcallback_it {

namespace {

using namespace batchwebhooktest;
using resultquerytest::GRADED;
using resultquerytest::GRADED_ID;
using resultquerytest::MEMBER;

// Another core of the same database.
constexpr int OTHER_INSTANCE = 301;
// In milliseconds, the unit of the stored times. The sweep takes its idle time in seconds, so
// "3600" in the cases below is one HOUR.
constexpr qint64 HOUR = 3600000;

// The block answers with a map from batch id to one of these two texts. "Already set" comes
// through the same output variable and is not an error.
const QString SET = QStringLiteral("Callback url set");
const QString ALREADY_SET = QStringLiteral("Callback url has already set");

// QJsonObject keeps its keys sorted, so equal maps give the same text whatever order they were
// filled in. A literal to compare with must list its keys alphabetically.
QString compact(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// Read anew at each call, so two times in one test can differ by some milliseconds. The cases
// therefore keep their ages far from the idle limit or use an idle time of 0.
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Shared by both suites. A batch lives in two places here, as database rows and as an entry with a
// pending count in the registry. addFile writes rows alone, so a test can make the two disagree.
class BatchCallbackFixture : public BatchWebhookFixture
{
protected:
    // The receiver's requests once the delivery service given (the
    // fixture's by default) has delivered what it queued before.
    QList<testsupport::TestRequest> settled(const Receiver& receiver, tesk::core::WebhookResponser* via = nullptr)
    {
        // This waits on one delivery service. A test that put its own service into the registry
        // has to pass it as via, or the wait covers a queue that its callbacks never entered.
        return webhooktest::settledRequests(via ? *via : *responder, receiver);
    }

    // A file of this instance that ended (finished ms before now) or still
    // runs (no finish), linked to the batch in the database after the ones
    // linked before.
    void addFile(const QString& batchId, std::optional<qint64> finishedAgo)
    {
        // The first file gets request id 5001, the next 5002, well away from ids such as 901 that
        // tests pick by hand.
        const quint64 requestId = ++m_files + 5000;
        // A file's end is its start plus its duration. Finished 60000 ms ago means started 60010
        // ms ago with a duration of 10. A running file started an hour ago and has a NULL
        // duration, which is what marks it as not ended.
        const QString start = QString::number(finishedAgo ? now() - *finishedAgo - 10 : now() - HOUR);
        insertFile(requestId, newId(), QStringLiteral("request_type, start_time, duration"),
                   QStringLiteral("'batched', %1, %2").arg(start, finishedAgo ? QStringLiteral("10") : QStringLiteral("NULL")));
        // The SELECT takes the batch's instance and request id from its own row, so the data id is
        // enough here. The batch row has to exist first: without it the statement links nothing
        // and reports no error.
        sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                           "SELECT %1, %2, instance_id, request_id FROM scan.batch WHERE data_id = '%3'")
                .arg(OWN)
                .arg(requestId)
                .arg(batchId));
    }

    // GoogleTest makes a new fixture object for each test, so the count starts again at 0 every
    // time.
    int m_files = 0;
};

// --- Closing with a callback ---

class CloseBatchCallbackIT : public BatchCallbackFixture
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("batchcallback_it"), QStringLiteral("batchcallback-core")); }

    // The block for the batch, the URL (none when null) and the key as
    // "session_id" (none when empty).
    BlockRun askCallback(const QString& batchId, const QString& url, const QString& key = QString(),
                         tesk::ServiceRegistry* services = nullptr)
    {
        // A null URL or empty key leaves its variable out altogether, so the "&url" or "&key"
        // reference finds nothing. An empty but non-null URL would still be passed as a value.
        QVariantMap variables;
        if (!url.isNull())
            variables.insert(QStringLiteral("url"), url);
        if (!key.isEmpty())
            variables.insert(QStringLiteral("key"), key);
        // Options with "&" refer to variables the block reads. "output" and "error" hold plain
        // names of variables it writes, and the tests look for exactly one of the two afterwards.
        return runBlock(QStringLiteral("CloseBatchCallback"), batchId,
                        {{"batch_id", "&batch"}, {"callbackurl", "&url"}, {"session_id", "&key"},
                         {"output", "batch_callback"}, {"error", "batch_error"}},
                        variables, services);
    }

    // One file of the batch finished as the scan definitions report it;
    // false while other files of the batch are pending.
    bool finishFile(const QString& batchId, bool allowed, int verdict)
    {
        // The block signals pending files through the error variable. With two files pending the
        // first call sets "code" and this returns false; the last one leaves it unset and this
        // returns true.
        return runBlock(QStringLiteral("BatchWebHook"), batchId,
                        {{"batch_id", "&batch"}, {"file_allowed", allowed}, {"file_verdict", verdict},
                         {"error_code", "code"}})
            .variables.value(QStringLiteral("code"))
            .isNull();
    }

    // Comparing with the whole one-entry map checks the batch id as well as the text.
    static QVariant answer(const QString& batchId, const QString& text) { return QVariantMap{{batchId, text}}; }
};

// Each case must be refused for its own reason, so the batches are built to pass the other checks.
// One receiver serves all cases, which lets a single count at the end show that no refusal sent
// anything.
TEST_F(CloseBatchCallbackIT, ARefusedRequestStoresNoUrlAndLeavesTheBatchOpen)
{
    Receiver receiver({200});
    const QString foreign = newId();
    insertBatch(901, foreign, QString(), QString(), OTHER_INSTANCE);
    // The foreign batch is put in the registry too. Otherwise a refusal could come from the
    // missing entry, as in the "CLOSED" case, and not from the instance.
    Batch::cacheBatch(foreign, Verdict::InProgress);
    m_used.append(foreign);
    ScanRequest file;
    file.requestType = QStringLiteral("rest");
    // The file has a real data id in the same database, so the 404 shows that the lookup accepts
    // batches only.
    file.dataId = newId();
    QString error;
    db->insertScanRequest(error, file, true);
    ASSERT_EQ(error, QString());
    const QString owned = storeBatch(QString(), 0, 0, 0, GRADED_ID);
    const std::unique_ptr<tesk::core::CoreConfigLoader> modeTwo = testsupport::coreConfigOf(files, coreName, 2);
    tesk::ServiceRegistry instanceMode;
    // The registry holds plain pointers. modeTwo is declared before it and stays alive for every
    // case that uses it.
    instanceMode.add(db.get());
    instanceMode.add(modeTwo.get());

    const struct
    {
        const char* what;
        QString batch;
        QString key;
        tesk::ServiceRegistry* services;
        QString code;
    } cases[] = {
        {"no record", newId(), QString(), nullptr, QStringLiteral("404")},
        {"a file's data id", file.dataId, QString(), nullptr, QStringLiteral("404")},
        {"an owned batch without key", owned, QString(), nullptr, QStringLiteral("APIKEY_MISSING")},
        {"an owned batch and another user's key", owned, MEMBER, nullptr, QStringLiteral("APIKEY_INVALID")},
        {"an owned batch and a key nobody has", owned, QStringLiteral("ffff"), nullptr,
         QStringLiteral("APIKEY_INVALID")},
        {"another instance's batch", foreign, QString(), nullptr, QStringLiteral("INSTANCE_MISMATCHED")},
        {"another instance's batch in database mode 2", foreign, QString(), &instanceMode,
         QStringLiteral("INSTANCE_MISMATCHED")},
        {"a batch stored open that the registry does not hold", storeBatch(QString(), 0, std::nullopt), QString(),
         nullptr, QStringLiteral("CLOSED")},
    };
    // The cases share their batches, three of them the owned one, so a refusal that changed a
    // batch would also disturb the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BlockRun refused = askCallback(c.batch, receiver.url(), c.key, c.services);
        // A refusal is an ordinary outcome: the block still returns true and the code in
        // batch_error tells the definition what happened.
        EXPECT_TRUE(refused.result);
        EXPECT_EQ(refused.variables.value(QStringLiteral("batch_error")).toString(), c.code);
        EXPECT_FALSE(refused.variables.contains(QStringLiteral("batch_callback")));
    }
    // Counted over the whole table, so a URL stored on the wrong batch would show as well.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM scan.batch WHERE callback_url <> ''")), "0");
    // The row reads verdict, blocked flag and open flag. "255|t|t" is a batch still in progress
    // and open, the state it had before the calls.
    EXPECT_EQ(row(owned), "255|t|t");
    EXPECT_EQ(row(foreign), "255|t|t");
    // Its owner's key is taken.
    const BlockRun taken = askCallback(owned, receiver.url(), GRADED);
    // The same batch and receiver now succeed with only the key changed, so the two APIKEY_INVALID
    // answers were about the key. The one request also proves that the receiver could be reached
    // all along.
    EXPECT_EQ(taken.variables.value(QStringLiteral("batch_callback")), answer(owned, SET));
    EXPECT_EQ(settled(receiver).size(), 1);
}

// The files are done before the callback is asked for, so no later file can trigger the closing.
// The block's own call has to finalize the batch and send the report.
TEST_F(CloseBatchCallbackIT, WithNothingPendingTheBatchIsFinalizedReportedOnceAndQueuedForEviction)
{
    Receiver receiver({200});
    const QString batchId = storeBatch(QString(), 2, 2, 0, GRADED_ID);
    // fileDoneInBatch returns how many files are still pending: two at first, then 1, then 0.
    // Reaching 0 here does not close the row, because only the registry was told.
    ASSERT_EQ(Batch::fileDoneInBatch(batchId, Verdict::Infected, true), 1);
    ASSERT_EQ(Batch::fileDoneInBatch(batchId, Verdict::NoThreatDetected, false), 0);

    const BlockRun set = askCallback(batchId, receiver.url(), GRADED);
    EXPECT_TRUE(set.result);
    EXPECT_EQ(set.variables.value(QStringLiteral("batch_callback")), answer(batchId, SET));
    EXPECT_FALSE(set.variables.contains(QStringLiteral("batch_error")));
    // Verdict 1 and the blocked flag come from the first file. The clean second one does not lower
    // them.
    EXPECT_EQ(row(batchId), "1|t|f");
    EXPECT_TRUE(tesk::core::ScanDbTestAccess::evictionQueue(*db).contains(batchId));
    const std::optional<QJsonObject> report = delivered(receiver);
    // Stop here when nothing arrived, since the checks below dereference the report.
    ASSERT_TRUE(report);
    EXPECT_EQ(report->value(QStringLiteral("batch_id")).toString(), batchId);
    EXPECT_TRUE(report->value(QStringLiteral("is_closed")).toBool());
    EXPECT_EQ(report->value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
              "Blocked");
    EXPECT_EQ(
        report->value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString(),
        "Infected");
    EXPECT_EQ(report->value(QStringLiteral("batch_files"))
                  .toObject()
                  .value(QStringLiteral("files_in_batch"))
                  .toArray()
                  .size(),
              2);
    // The receiver sees the request before the outcome is written to the row, so the stored value
    // has to be waited for. "200/0" is the reply status followed by the number of retries.
    ASSERT_TRUE(testsupport::spinUntil([&] { return callback(batchId) == "200/0"; }, webhooktest::waitMs))
        << callback(batchId).toStdString();

    // Once finalized the batch answers "CLOSED", not "already set": that text is for a batch still
    // waiting for files.
    const BlockRun again = askCallback(batchId, receiver.url(), GRADED);
    EXPECT_TRUE(again.result);
    EXPECT_EQ(again.variables.value(QStringLiteral("batch_error")).toString(), "CLOSED");
    EXPECT_FALSE(again.variables.contains(QStringLiteral("batch_callback")));
    EXPECT_EQ(settled(receiver).size(), 1);
}

// Two receivers make it visible which URL was used, both in the stored row and by where the report
// goes.
TEST_F(CloseBatchCallbackIT, ASecondCallWhileFilesArePendingKeepsTheFirstUrlAndTheLastFileSendsOnce)
{
    Receiver first({200});
    Receiver second({200});
    const QString batchId = storeBatch(QString(), 2, 2);
    EXPECT_EQ(askCallback(batchId, first.url()).variables.value(QStringLiteral("batch_callback")),
              answer(batchId, SET));
    // The second call raises no error, yet changes nothing. A caller can tell only by the text.
    const BlockRun again = askCallback(batchId, second.url());
    EXPECT_TRUE(again.result);
    EXPECT_EQ(again.variables.value(QStringLiteral("batch_callback")), answer(batchId, ALREADY_SET));
    EXPECT_EQ(sql(QStringLiteral("SELECT callback_url FROM scan.batch WHERE data_id = '%1'").arg(batchId)),
              first.url());
    EXPECT_EQ(row(batchId), "255|t|t");

    // The first file leaves one pending: nothing is finalized or sent.
    EXPECT_FALSE(finishFile(batchId, false, 2));
    EXPECT_EQ(row(batchId), "255|t|t");
    // settled waits until the delivery service is through with its queue, so an empty list means
    // nothing was sent and not merely that nothing has arrived yet.
    EXPECT_TRUE(settled(first).isEmpty());
    EXPECT_TRUE(finishFile(batchId, true, 0));
    // The blocked result 2 of the first file outlasts the allowed last file with verdict 0.
    EXPECT_EQ(row(batchId), "2|t|f");
    const QList<testsupport::TestRequest> sent = settled(first);
    // An assertion and not an expectation, because first() needs a list that is not empty.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(QJsonDocument::fromJson(sent.first().body).object().value(QStringLiteral("is_closed")).toBool());
    EXPECT_TRUE(settled(second).isEmpty());
}

// A missing URL is accepted. The batch waits for its pending file as it would with a URL, then
// closes without a delivery.
TEST_F(CloseBatchCallbackIT, WithoutAUrlTheBatchClosesWithItsLastFileAndNothingIsSent)
{
    const QString batchId = storeBatch(QString(), 1, 1);
    const BlockRun set = askCallback(batchId, QString());
    EXPECT_TRUE(set.result);
    EXPECT_EQ(set.variables.value(QStringLiteral("batch_callback")), answer(batchId, SET));
    EXPECT_EQ(row(batchId), "255|t|t");
    EXPECT_TRUE(finishFile(batchId, true, 0));
    EXPECT_EQ(row(batchId), "0|f|f");
    // Closing still leaves one log line with the batch id, although no request goes out.
    const QList<QString> lines = log.linesWithId(3998);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(batchId)) << lines.first().toStdString();
    // No reply status and no retries were stored, the same as for a batch that was never reported.
    EXPECT_EQ(callback(batchId), "0/0");
}

// --- The idle-batch sweep ---

class CloseAllBatchesIT : public BatchCallbackFixture
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("closeallbatches_it"), QStringLiteral("sweep-core")); }

    void SetUp() override
    {
        BatchCallbackFixture::SetUp();
        // The factory gets a pointer to the registry, so a service that a test exchanges later,
        // such as the retrying webhook service below, is the one the sweep finds. The base SetUp
        // has to run first.
        factory.setServices(&registry);
    }

    // The test definition's run with the idle time (none when null): its
    // variables.
    QVariantMap sweep(const QString& idleTime)
    {
        // A null idle time leaves the variable out, while an empty one is passed on as "". The
        // test of invalid times needs both.
        return coretest::runEventWorkflow(factory, QStringLiteral("TEST_CLOSE_IDLE_BATCHES"),
                                          idleTime.isNull() ? QVariantMap() : QVariantMap{{"idle_time", idleTime}});
    }

    // A batch of this instance created ms before now (after now when
    // negative), with the callback URL and stored callback status, the
    // files (finished ms before now, or running), registered with its
    // running files pending unless asked not to.
    QString sweptBatch(qint64 createdAgo, const QList<std::optional<qint64>>& batchFiles = {},
                       const QString& url = QString(), int status = 0, quint32 ruleId = 0, bool registered = true)
    {
        // Without a pending count as third argument storeBatch leaves the batch out of the
        // registry. Whether it is registered is decided further down, which lets a case act out a
        // restart.
        const QString batchId = storeBatch(url, 0, std::nullopt, ruleId);
        // Creation time and callback status are set directly in the row, so a batch can be hours
        // old without waiting. A negative createdAgo puts its creation in the future.
        sql(QStringLiteral("UPDATE scan.batch SET receive_data_timestamp = %1, callback_status = %2 "
                           "WHERE data_id = '%3'")
                .arg(now() - createdAgo)
                .arg(status)
                .arg(batchId));
        // The entry has to exist before the files below are linked, as each link counts on it.
        if (registered)
            Batch::cacheBatch(batchId, Verdict::InProgress);
        for (const std::optional<qint64>& finishedAgo : batchFiles) {
            addFile(batchId, finishedAgo);
            // Only a running file counts as pending. Finished ones are rows alone, so a batch with
            // nothing but finished files has nothing left that would stop its closing.
            if (registered && !finishedAgo) {
                EXPECT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
            }
        }
        return batchId;
    }

    // The ids are made anew in each run, so lists are compared in sorted order and the order in
    // which the sweep names them is left open.
    static QStringList sorted(QStringList ids)
    {
        ids.sort();
        return ids;
    }

    // The open flag is the last field of the row text, so verdict and blocked flag do not matter
    // here.
    static bool isOpen(const QString& batchId) { return row(batchId).endsWith(QLatin1String("|t")); }

    tesk::workflow::WorkflowFactory factory{QStringLiteral(":/batchtest"), &blocks, QStringList()};
};

// The values are missing, negative, not a number, 2 to the power of 32 (one more than 32 unsigned
// bits hold) and empty.
TEST_F(CloseAllBatchesIT, AnIdleTimeThatIsNoNumberOfSecondsClosesNothing)
{
    // Two hours old, so a sweep that read a bad value as 0 or as a small number would close it.
    const QString idle = sweptBatch(2 * HOUR);
    for (const QString& given : {QString(), QStringLiteral("-5"), QStringLiteral("abc"),
                                 QStringLiteral("4294967296"), QStringLiteral("")}) {
        // A missing and an empty value would print alike, so the missing one gets a name.
        SCOPED_TRACE(given.isNull() ? std::string("missing") : given.toStdString());
        const QVariantMap ran = sweep(given);
        // Unlike the refusals of the callback block, a bad idle time fails the workflow itself.
        EXPECT_EQ(ran.value(QStringLiteral("workflow.result")), QVariant(false));
        EXPECT_EQ(ran.value(QStringLiteral("sweep_error")).toString(), "INVALID_IDLETIME");
        EXPECT_FALSE(ran.contains(QStringLiteral("swept")));
    }
    EXPECT_TRUE(isOpen(idle));
}

TEST_F(CloseAllBatchesIT, WithoutBatchesTheSweepReportsEmptyLists)
{
    const QVariantMap ran = sweep(QStringLiteral("0"));
    EXPECT_EQ(ran.value(QStringLiteral("workflow.result")), QVariant(true));
    // The whole text is compared: empty lists have to be present as lists, and an extra key would
    // fail the test too.
    EXPECT_EQ(compact(ran.value(QStringLiteral("swept")).toMap()),
              R"({"batch_ids":[],"numberbatchclosed":0,"numberbatchfailclosing":0,"remaining_inactive_batch_ids":[]})");
}

// A file that ended too recently is passed over. With an hour given, files that ended 1 minute and
// 2 hours ago let the second decide, and the batch closes; two that ended a minute ago leave it
// open. A running file met first keeps the batch open at once, but one after an old enough file is
// not looked at, so closing is tried and the registry refuses.
TEST_F(CloseAllBatchesIT, TheFirstFileInTheDatabasesOrderThatEndedOrRunsDecides)
{
    struct Case
    {
        const char* what;
        QString idleTime;
        qint64 createdAgo;
        QList<std::optional<qint64>> files;
        bool registered;
        // 'c' closed, 'f' tried and refused by the registry, 'o' left open.
        char outcome;
    };
    // An empty optional, named so that a running file can be told from a time in the table.
    const std::optional<qint64> running;
    const Case cases[] = {
        {"no files", "0", 0, {}, true, 'c'},
        {"a first file just finished", "0", 0, {0, 0}, true, 'c'},
        {"a first file still running", "0", 2 * HOUR, {running, 2 * HOUR}, true, 'o'},
        {"a first file finished long ago and a later one running", "0", 2 * HOUR, {2 * HOUR, running}, true, 'f'},
        {"stored open, not registered as after a restart", "0", 2 * HOUR, {}, false, 'f'},
        {"created after the current time", "0", -HOUR, {}, true, 'o'},
        {"a first file finishing after the current time", "0", 2 * HOUR, {-HOUR}, true, 'o'},
        {"an hour: created two hours ago", "3600", 2 * HOUR, {}, true, 'c'},
        {"an hour: created a minute ago", "3600", 60000, {}, true, 'o'},
        {"an hour: a first file finished two hours ago", "3600", 3 * HOUR, {2 * HOUR, 60000}, true, 'c'},
        {"an hour: files finished a minute ago", "3600", 3 * HOUR, {60000, 60000}, true, 'o'},
        {"an hour: a recent first file and an old one", "3600", 3 * HOUR, {60000, 2 * HOUR}, true, 'c'},
        // 2147483647 s are some 68 years: nothing is that old, and nothing overflows.
        {"the largest idle time: created at the epoch", "2147483647", now(), {}, true, 'o'},
        {"the largest idle time: a file finished at the epoch", "2147483647", now(), {now() - 10}, true, 'o'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sweeps alone: the batches of earlier ones are gone.
        sql(QStringLiteral("UPDATE scan.batch SET open = false"));
        // The last argument decides whether the registry knows the batch. Without an entry the
        // sweep still finds the open row, tries to close it and is refused.
        const QString batchId = sweptBatch(c.createdAgo, c.files, QString(), 0, 0, c.registered);
        // A new capture for each case, so a line logged for an earlier batch is not counted here.
        testsupport::LogCapture capture;
        const QVariantMap ran = sweep(c.idleTime);
        ASSERT_EQ(ran.value(QStringLiteral("workflow.result")), QVariant(true));
        const QVariantMap swept = ran.value(QStringLiteral("swept")).toMap();
        const bool closed = c.outcome == 'c';
        const bool refused = c.outcome == 'f';
        EXPECT_EQ(swept.value(QStringLiteral("batch_ids")).toStringList(), closed ? QStringList{batchId} : QStringList());
        EXPECT_EQ(swept.value(QStringLiteral("numberbatchclosed")).toLongLong(), closed ? 1 : 0);
        EXPECT_EQ(swept.value(QStringLiteral("remaining_inactive_batch_ids")).toStringList(),
                  refused ? QStringList{batchId} : QStringList());
        EXPECT_EQ(swept.value(QStringLiteral("numberbatchfailclosing")).toLongLong(), refused ? 1 : 0);
        // A refused batch stays open and is listed as remaining, so a later sweep can find it
        // again.
        EXPECT_EQ(isOpen(batchId), !closed);
        // Only a batch that was really closed may be queued for eviction. A refused one still has
        // files to come or was never in the registry.
        EXPECT_EQ(tesk::core::ScanDbTestAccess::evictionQueue(*db).contains(batchId), closed);
        const QList<QString> lines = capture.linesWithId(4064);
        ASSERT_EQ(lines.size(), refused ? 1 : 0);
        if (refused) {
            EXPECT_TRUE(lines.first().contains(batchId)) << lines.first().toStdString();
        }
    }
}

// Four batches differ only in what their callback needs: a retry, a signature, nothing because it
// was delivered before, and nothing because there is no URL.
TEST_F(CloseAllBatchesIT, AClosedBatchGetsItsPendingCallbackOnceSignedAsItsRuleAsks)
{
    tesk::rest::AsymmetricKeyManager keys;
    // The key comes first because the policy loaded next names its id in the signing rule.
    const quint64 keyId = webhooktest::generateSigningKey(registry, manager, setup, keys);
    ASSERT_NE(keyId, 0u);
    policy.store.loadNewConfigurationVariant(resultquerytest::policyWith(webhooktest::signingRules(keyId).constData()));
    // One retry: its count lands on the batch with the final status.
    Running<tesk::core::WebhookResponser> retrying{webhooktest::settings(1, 100, 100)};
    // This takes the place of the fixture's delivery service until the end of the test, so the
    // sweep's callbacks go through the one that retries.
    registry.add<tesk::core::WebhookResponser>(retrying.responder.get());
    // Refuses the first request with 500 and takes the second, which makes exactly one retry.
    Receiver plain({500, 200});
    Receiver signedOne({200});
    Receiver earlier({200});
    const QString plainBatch = sweptBatch(HOUR, {}, plain.url());
    // Rule 5 is the one that asks for a signature. The other batches keep rule 0 and go out
    // unsigned.
    const QString signedBatch = sweptBatch(HOUR, {HOUR}, signedOne.url(), 0, 5);
    // The stored status 200 says that this callback was delivered earlier.
    const QString deliveredBatch = sweptBatch(HOUR, {}, earlier.url(), 200);
    const QString withoutUrl = sweptBatch(HOUR);

    // The batches are 3600 s old and the limit is 60 s, so all four close, whatever their callback
    // state.
    const QVariantMap swept = sweep(QStringLiteral("60")).value(QStringLiteral("swept")).toMap();
    EXPECT_EQ(sorted(swept.value(QStringLiteral("batch_ids")).toStringList()),
              sorted({plainBatch, signedBatch, deliveredBatch, withoutUrl}));
    ASSERT_TRUE(testsupport::spinUntil([&] { return callback(plainBatch) == "200/1"; }, webhooktest::waitMs))
        << callback(plainBatch).toStdString();
    ASSERT_TRUE(testsupport::spinUntil([&] { return callback(signedBatch) == "200/0"; }, webhooktest::waitMs))
        << callback(signedBatch).toStdString();
    const QList<testsupport::TestRequest> plainSent = plain.requests();
    // The refused request and its retry.
    ASSERT_EQ(plainSent.size(), 2);
    const QJsonObject report = QJsonDocument::fromJson(plainSent.last().body).object();
    EXPECT_EQ(report.value(QStringLiteral("batch_id")).toString(), plainBatch);
    EXPECT_TRUE(report.value(QStringLiteral("is_closed")).toBool());
    EXPECT_TRUE(plainSent.last().headers.value("digital_signature").isEmpty());
    const QList<testsupport::TestRequest> signedSent = signedOne.requests();
    ASSERT_EQ(signedSent.size(), 1);
    EXPECT_FALSE(signedSent.first().headers.value("digital_signature").isEmpty());
    // A delivery outcome already stored: no second callback.
    EXPECT_TRUE(settled(earlier, retrying.responder.get()).isEmpty());
    // Still the values stored before the sweep.
    EXPECT_EQ(callback(deliveredBatch), "200/0");
    EXPECT_EQ(callback(withoutUrl), "0/0");
    // retrying and keys are locals and end before the fixture's TearDown, so the registry must not
    // keep pointing at them. The fixture's own service goes back in and the key manager is
    // cleared.
    registry.add<tesk::core::WebhookResponser>(responder.responder.get());
    registry.add<tesk::rest::AsymmetricKeyManager>(nullptr);
}

} // namespace

} // namespace batchcallback_it
