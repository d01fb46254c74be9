// The replay of unfinished callbacks on the real scan database, with pending
// callbacks seeded as rows, the fixture rules and the store's default
// account, and both delivery services posting to loopback receivers; "a
// restart" is the scan database and the delivery services built again on
// the same database.

#include "core/webhook/incompletedrequestresponser.h"

#include "../results/resultqueryfixture.h"
#include "incompletedrequestrespondertestaccess.h"
#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/scandb/scanrequest.h"
#include "core/webhook/batchwebhookblock.h"
#include "core/webhook/sanitizedwebhookresponser.h"
#include "core/webhook/webhookdelivery.h"
#include "core/webhook/webhookretrylistener.h"
#include "rest/configdb.h"
#include "support/eventloopwait.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>

namespace incompletedrequestresponser_it {

namespace {

using namespace resultquerytest;
using tesk::core::DbModeType;
using tesk::core::InCompletedRequestResponser;
using tesk::core::InCompletedRequestResponserTestAccess;
using webhooktest::Receiver;
using webhooktest::Running;

// The role of the store's default account (user 1).
const QString OWNER_ROLE = QStringLiteral("1");
// Used as the owner of a row; 0 stands for no owner there.
constexpr quint32 OWNER_ID = 1;

// 1 no entries, 2 only role 9, 3 everyone sees all, 4 the owner's role sees 2.
const char* const RULES = R"({"items": [
    {"id": 1, "name": "Open", "active": true},
    {"id": 2, "name": "Closed", "active": true, "result_allowed": [{"role": "9", "visibility": 3}]},
    {"id": 3, "name": "EveryoneFull", "active": true, "result_allowed": [{"role": "#", "visibility": 3}]},
    {"id": 4, "name": "OwnerRole", "active": true, "result_allowed": [{"role": "1", "visibility": 2}]}]})";

// Notes whether the scan database asked it to clear what an earlier run
// left unfinished.
class ClearingWorker : public testsupport::RecordingWorker
{
public:
    // Only notes the call, so a test can see that the clearing was asked for.
    void clearIncompleteRequests() override { cleared = true; }
    // Atomic because the call need not come from the test's own thread.
    std::atomic<bool> cleared{false};
};

// What a replay loaded and handed on, as its watchers saw it.
struct Watched
{
    // Guards both lists, which the hooks fill on the replay thread while the test may read them.
    std::mutex mutex;
    QStringList groups; // "f:<ids>" or "b:<ids>"
    // The data ids in the order in which their records were handed on.
    QStringList records;
};

// Tests seed rows with a pending callback, call replay(), and then poll the database or the
// receiver. replay() returns when the replay thread has ended, which is before the deliveries it
// queued have to be finished. The hooks record in "watched" which groups were loaded and which
// records were handed on.
class InCompletedRequestResponserIT : public ResultQueryIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("webhookreplay_it"), QStringLiteral("replay-core")); }

    void SetUp() override
    {
        ResultQueryIT::SetUp();
        usePolicy(RULES);
        // The worker goes into the database that the base SetUp has just made, so this can't come
        // before it.
        useClearingWorker();
        registerResponders();
    }

    void TearDown() override
    {
        // Both services store their results in the scan database and so have to end before the
        // base fixture.
        responder.destroy();
        uploads.destroy();
        ResultQueryIT::TearDown();
    }

    void useClearingWorker()
    {
        auto owned = std::make_unique<ClearingWorker>();
        // The database takes the ownership; this pointer is good only until the worker or the
        // database is replaced. The restart test calls this again for that reason.
        clearing = owned.get();
        tesk::core::ScanDbTestAccess::setWorker(*db, std::move(owned));
    }
    void registerResponders()
    {
        // Also called after the restart, when the registry would otherwise still hold the services
        // that were destroyed.
        registry.add<tesk::core::WebhookResponser>(responder.responder.get());
        registry.add<tesk::core::SanitizedWebhookResponser>(uploads.responder.get());
    }

    // Runs a replay of the mode to its end, watched. False when it did not
    // end in time.
    bool replay(DbModeType mode = DbModeType::Standalone, tesk::ServiceRegistry* services = nullptr)
    {
        InCompletedRequestResponser replayer(services ? services : &registry, mode);
        // Set before start(), so that no group or record can pass unseen and the hooks are not
        // changed under a running thread.
        InCompletedRequestResponserTestAccess::watch(
            replayer,
            [this](const QString& ids, bool isBatch) {
                std::lock_guard locker(watched.mutex);
                watched.groups.append((isBatch ? QStringLiteral("b:") : QStringLiteral("f:")) + ids);
            },
            [this](const tesk::core::ScanRequest& request) {
                std::lock_guard locker(watched.mutex);
                watched.records.append(request.dataId);
            });
        replayer.start();
        // Waits for the thread only. A true result says nothing yet about what the receiver got or
        // what was stored.
        return replayer.wait(QDeadlineTimer(webhooktest::waitMs));
    }

    // A file of this instance with a pending callback to the URL.
    static void insertPending(quint64 requestId, const QString& dataId, const QString& url, quint32 ruleId = 1,
                              quint32 owner = 0, const QString& type = QStringLiteral("rest"))
    {
        // No callback status is given, so the row keeps the default that marks it as pending. An
        // empty URL makes a file without a callback.
        insertFile(requestId, dataId, QStringLiteral("request_type, user_id, rule_id, rule, callback_url, verdict"),
                   QStringLiteral("'%1', %2, %3, 'r', '%4', 0").arg(type).arg(owner).arg(ruleId).arg(url));
    }

    static QString stored(const char* table, const QString& dataId, const char* prefix = "callback")
    {
        // The prefix picks the pair of columns: "callback" for the report, "sanitized_callback"
        // for the upload of the sanitized file.
        return sql(QStringLiteral("SELECT %2_status || '/' || %2_retry FROM %1 WHERE data_id = '%3'")
                       .arg(QLatin1String(table), QLatin1String(prefix), dataId));
    }
    static bool storedBecomes(const char* table, const QString& dataId, const QString& expected,
                              const char* prefix = "callback")
    {
        return testsupport::spinUntil([&] { return stored(table, dataId, prefix) == expected; }, webhooktest::waitMs);
    }

    // The bodies the receiver got, as objects by their "data_id".
    static QMap<QString, QVariantMap> bodiesByDataId(const Receiver& receiver)
    {
        QMap<QString, QVariantMap> bodies;
        for (const testsupport::TestRequest& request : receiver.requests()) {
            const QVariantMap body = QJsonDocument::fromJson(request.body).object().toVariantMap();
            // A second request for the same file replaces the first in the map, so tests that must
            // rule out duplicates also check requestCount().
            bodies.insert(body.value(QStringLiteral("data_id")).toString(), body);
        }
        return bodies;
    }

    QStringList groups()
    {
        // Copies the list under the lock, so the test never holds a reference to what a hook may
        // be changing.
        std::lock_guard locker(watched.mutex);
        return watched.groups;
    }
    QStringList records()
    {
        std::lock_guard locker(watched.mutex);
        return watched.records;
    }

    // No retries by default; tests about retries change the settings with notify().
    Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    Running<tesk::core::SanitizedWebhookResponser> uploads{webhooktest::settings(0, 100, 100)};
    ClearingWorker* clearing = nullptr;
    Watched watched;
    testsupport::LogCapture log;
};

// A service never started has no database part: any command would crash.
TEST_F(InCompletedRequestResponserIT, TheImpersistentModeSendsNoDatabaseCommandAtAll)
{
    // Built without start(). If the mode let a single query through, the test would crash and not
    // merely fail.
    tesk::core::ScanDb unstarted(nullptr);
    auto owned = std::make_unique<ClearingWorker>();
    ClearingWorker* worker = owned.get();
    tesk::core::ScanDbTestAccess::setWorker(unstarted, std::move(owned));
    tesk::ServiceRegistry services;
    services.add(&unstarted);
    // Delivery is available, so a missing service can't be the reason why nothing is sent.
    services.add<tesk::core::WebhookResponser>(responder.responder.get());

    ASSERT_TRUE(replay(DbModeType::Impersistent, &services));
    // Even the clearing of unfinished requests is left out in this mode.
    EXPECT_FALSE(worker->cleared);
    EXPECT_EQ(groups(), QStringList());
    EXPECT_EQ(log.countId(3923), 0);
}

TEST_F(InCompletedRequestResponserIT, PendingFileCallbacksAreLoadedFiftyIdsAtATimeAndEachIsSent)
{
    Receiver receiver({200});
    // One statement seeds the 120 pending files, which makes two full groups of 50 and one of 20.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, rule_id, callback_url) "
                       "SELECT %1, g, 'file-' || g, 'rest', 1, '%2' FROM generate_series(1, 120) g")
            .arg(OWN)
            .arg(receiver.url()));
    // Final or without a URL: not pending.
    insertPending(121, QStringLiteral("final"), receiver.url());
    // A status of 200 is final, so this file has to stay out although its URL is set.
    sql(QStringLiteral("UPDATE scan.file SET callback_status = 200 WHERE data_id = 'final'"));
    insertPending(122, QStringLiteral("nourl"), QString());

    // In the order the database lists them.
    const QStringList pending = db->queryInCompletedFilesCallback();
    // The other two of the 122 files are left out. The expected groups below are cut from this
    // list, so the test doesn't depend on a particular sort order.
    ASSERT_EQ(pending.size(), 120);
    ASSERT_TRUE(replay());
    EXPECT_TRUE(clearing->cleared);
    // The ids 0 to 49, 50 to 99 and the last 20, each group loaded by one query and in the order
    // of the list.
    EXPECT_EQ(groups(), (QStringList{QStringLiteral("f:") + pending.mid(0, 50).join(QLatin1Char(',')),
                                     QStringLiteral("f:") + pending.mid(50, 50).join(QLatin1Char(',')),
                                     QStringLiteral("f:") + pending.mid(100).join(QLatin1Char(','))}));
    EXPECT_EQ(records().size(), 120);
    // The 120 replayed files and "final", which had its 200 from the start, make 121.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return sql(QStringLiteral("SELECT count(*) FROM scan.file WHERE callback_status = 200")) == "121"; },
        webhooktest::waitMs));
    EXPECT_EQ(receiver.requestCount(), 120);
    const QMap<QString, QVariantMap> bodies = bodiesByDataId(receiver);
    // 120 requests with 120 different ids: no file was left out and none was sent twice.
    EXPECT_EQ(bodies.size(), 120);
    EXPECT_TRUE(bodies.contains(QStringLiteral("file-120")));
    EXPECT_FALSE(bodies.contains(QStringLiteral("final")));
}

// The replayed attempt itself does not count: the count goes on from the
// stored one, retries wait delay + (n - 1) × progression.
TEST_F(InCompletedRequestResponserIT, TheRetryBudgetGoesOnFromTheStoredCount)
{
    const struct
    {
        const char* name;
        int stored;
        int maxRetries;
        // The replayed attempt plus the retries still open, maxRetries - stored + 1. That is 2 - 2
        // + 1 = 1 for the first row and 3 - 1 + 1 = 3 for the second.
        int attempts;
    } rows[] = {
        {"stored count at the maximum: one attempt", 2, 2, 1},
        {"stored count 1 of 3: two retries", 1, 3, 3},
    };
    quint64 requestId = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Changes the running service: retries wait 200 ms at first and 300 ms more for each
        // further one.
        responder->notify(tesk::core::WEBHOOK_CONFIG_PATH, webhooktest::settings(row.maxRetries, 200, 300));
        // Leaves the file inserted below as the only row, which is why the update of the retry
        // count needs no condition.
        sql(QStringLiteral("DELETE FROM scan.file"));
        Receiver receiver({500});
        const QString dataId = QStringLiteral("retried-%1").arg(++requestId);
        insertPending(requestId, dataId, receiver.url());
        sql(QStringLiteral("UPDATE scan.file SET callback_retry = %1").arg(row.stored));

        ASSERT_TRUE(replay());
        // The 500 is stored as the final status only when the retries are used up, so this also
        // waits for the last attempt.
        ASSERT_TRUE(storedBecomes("scan.file", dataId, QStringLiteral("500/%1").arg(row.maxRetries)))
            << stored("scan.file", dataId).toStdString();
        EXPECT_EQ(receiver.requestCount(), row.attempts);
        const QList<qint64> arrivals = receiver.arrivals();
        // A precise timer fires no earlier than asked, to the millisecond.
        for (int n = row.stored + 1; n <= row.maxRetries && n - row.stored < arrivals.size(); ++n) {
            const int attempt = n - row.stored;
            // Retry 2 waits 200 + 1 × 300 = 500 ms and retry 3 waits 200 + 2 × 300 = 800 ms, each
            // measured from the attempt before. Had the count begun again at 1, the first wait
            // would be only 200 ms.
            EXPECT_GE(arrivals[attempt] - arrivals[attempt - 1], 200 + (n - 1) * 300 - 1) << "retry " << n;
        }
    }
}

TEST_F(InCompletedRequestResponserIT, TheDocumentIsCutForTheOwnersRolesAndEveryoneForNoOwner)
{
    auto* users = tesk::workflow::entityStore<tesk::rest::UserFeature>(registry.get<tesk::rest::ConfigDb>(),
                                                                        tesk::rest::USER);
    ASSERT_NE(users, nullptr);
    // The rows below rest on this: the default account has role 1, which rule 4 grants level 2,
    // and not role 9, which rule 2 asks for.
    ASSERT_EQ(users->getUserById(OWNER_ID).roles, QStringList{OWNER_ROLE});

    Receiver receiver({200});
    const struct
    {
        const char* dataId;
        quint32 rule;
        quint32 owner;
        // The visibility that the document should have been cut to. The last two rows show what
        // happens when something is gone: user 99 has no roles, and rule 77 doesn't exist; both
        // fall to level 1 and not to the whole document.
        int level; // 1 no engine results, 2 engine results, 3 the whole document
    } rows[] = {
        {"nobody-open", 1, 0, 3},
        {"nobody-everyone", 3, 0, 3},
        {"nobody-closed", 2, 0, 1},
        {"nobody-ownerrole", 4, 0, 1},
        {"owner-ownerrole", 4, OWNER_ID, 2},
        {"owner-closed", 2, OWNER_ID, 1},
        {"gone-ownerrole", 4, 99, 1},
        {"gone-rule", 77, 0, 1},
    };
    // All eight files go through a single replay, so each one's owner and rule must be applied to
    // it alone and not carried over from the record before.
    quint64 requestId = 0;
    for (const auto& row : rows)
        insertPending(++requestId, QString::fromLatin1(row.dataId), receiver.url(), row.rule, row.owner);

    ASSERT_TRUE(replay());
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() == qsizetype(std::size(rows)); },
                                       webhooktest::waitMs));
    const QMap<QString, QVariantMap> bodies = bodiesByDataId(receiver);
    QVariantMap options;
    newRequest(NOBODY, QString(), options, {});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dataId);
        const QString dataId = QString::fromLatin1(row.dataId);
        const QVariantMap body = bodies.value(dataId);
        EXPECT_TRUE(body.contains(QStringLiteral("file_info")));
        // Level 1 leaves the engine results out; levels 2 and 3 have them.
        EXPECT_EQ(body.contains(QStringLiteral("scan_results")), row.level >= 2);
        const QVariantMap whole =
            QJsonDocument::fromJson(QJsonDocument::fromVariant(documentOf(dataId, tesk::core::ScanLookUpType::DataId))
                                        .toJson())
                .object()
                .toVariantMap();
        // Checked in both directions: a level 3 body has to equal the whole document, and a level
        // 1 or 2 body has to differ from it.
        EXPECT_EQ(body == whole, row.level == 3);
    }
}

// Both files hang below the archive; only an extracted file has a parent.
TEST_F(InCompletedRequestResponserIT, TheParentIsLookedUpForAnExtractedFileAndLeftEmptyForARestOne)
{
    Receiver receiver({200});
    // The archive has no callback of its own, so only the two files below it are replayed.
    insertRequest(1, QStringLiteral("archive"), 0, 1, QStringLiteral("Open"));
    insertPending(2, QStringLiteral("inner"), receiver.url(), 1, 0, QStringLiteral("extracted"));
    insertPending(3, QStringLiteral("uploaded"), receiver.url(), 1, 0, QStringLiteral("rest"));
    // Both files get the same link, so only the request type can make the difference in the parent
    // id.
    linkToArchive(2, 1);
    linkToArchive(3, 1);

    ASSERT_TRUE(replay());
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() == 2; }, webhooktest::waitMs));
    const QMap<QString, QVariantMap> bodies = bodiesByDataId(receiver);
    EXPECT_EQ(bodies.value(QStringLiteral("inner")).value(QStringLiteral("parent_data_id")),
              QStringLiteral("archive"));
    // The key must be absent and not merely empty in the delivered document.
    EXPECT_FALSE(bodies.value(QStringLiteral("uploaded")).contains(QStringLiteral("parent_data_id")));
}

TEST_F(InCompletedRequestResponserIT, AReplayedBatchCallbackCarriesTheReportOfAFirstDelivery)
{
    Receiver receiver({200});
    // The batch is already closed, and its row has a URL but no status yet, so it counts as
    // pending.
    insertBatch(10, QStringLiteral("batch"), QStringLiteral("callback_url, user_data, open"),
                QStringLiteral("'%1', 'mine', false").arg(receiver.url()));
    for (quint64 file = 1; file <= 3; ++file) {
        insertRequest(file, QStringLiteral("member-%1").arg(file), 0, 1, QStringLiteral("Open"));
        sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, "
                           "batch_request_id) VALUES (%1, %2, %1, 10)")
                .arg(OWN)
                .arg(file));
    }
    tesk::workflow::WorkflowContext first;
    first.m_services = &registry;
    // The first delivery is made by the block's own function, which gives a real body to compare
    // the replayed one with.
    tesk::core::BatchWebHookBlock::response(first, QStringLiteral("batch"));
    // Waits until the status is stored before it is reset below. Otherwise the late write could
    // put the 200 back and the replay would find nothing pending.
    ASSERT_TRUE(storedBecomes("scan.batch", QStringLiteral("batch"), QStringLiteral("200/0")));
    // As though the core had stopped before the status was stored.
    sql(QStringLiteral("UPDATE scan.batch SET callback_status = 0, callback_retry = 0"));

    ASSERT_TRUE(replay());
    // The group names the batch by its request id, 10, and not by its data id. No file group is
    // loaded, since the members have no callback.
    EXPECT_EQ(groups(), QStringList{QStringLiteral("b:10")});
    ASSERT_TRUE(storedBecomes("scan.batch", QStringLiteral("batch"), QStringLiteral("200/0")));
    const QList<testsupport::TestRequest> sent = receiver.requests();
    ASSERT_EQ(sent.size(), 2);
    // Compared byte for byte, so even a different order of the keys would fail.
    EXPECT_EQ(sent[1].body, sent[0].body);
    const QVariantMap report = QJsonDocument::fromJson(sent[1].body).object().toVariantMap();
    EXPECT_EQ(report.value(QStringLiteral("batch_id")), QStringLiteral("batch"));
    EXPECT_EQ(report.value(QStringLiteral("batch_files")).toMap().value(QStringLiteral("files_in_batch")).toList().size(),
              3);
}

TEST_F(InCompletedRequestResponserIT, ASanitizedCallbackWhoseRequestIsGoneSendsNothingAndTheReplayGoesOn)
{
    Receiver receiver({200});
    insertRequest(1, QStringLiteral("kept"), 0, 1, QStringLiteral("Open"));
    // Never started: the step is called on the test's own thread, with entries that the database
    // need not hold.
    InCompletedRequestResponser replayer(&registry, DbModeType::Standalone);
    // The entry without a request comes first, so the delivery for "kept" proves that the loop
    // went on after it.
    InCompletedRequestResponserTestAccess::replaySanitized(
        replayer, {QVariantMap{{"data_id", "gone"}, {"url", receiver.url()}, {"retry", 0}},
                   QVariantMap{{"data_id", "kept"}, {"url", receiver.url()}, {"retry", 0}}});
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("kept"), QStringLiteral("200/0"), "sanitized_callback"));
    ASSERT_EQ(receiver.requestCount(), 1);
    // The request carries the file's id in a header, which shows that the single upload belongs to
    // "kept".
    EXPECT_EQ(receiver.requests().first().headers.value("dataid"), "kept");
    EXPECT_EQ(log.countId(4519), 1);
}

// The stop is asked for while the replay thread sits in the first record of
// the first of three file groups.
TEST_F(InCompletedRequestResponserIT, AStopDuringTheFirstGroupEndsTheReplayBeforeTheNextRecord)
{
    Receiver receiver({200});
    // Every file has both kinds of callback pending, and a batch is added below. Whatever the
    // replay went on to after the stop would therefore add a group, a record or a request.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, rule_id, callback_url, "
                       "sanitized_callback_url) SELECT %1, g, 'file-' || g, 'rest', 1, '%2', '%2' "
                       "FROM generate_series(1, 120) g")
            .arg(OWN)
            .arg(receiver.url()));
    insertBatch(200, QStringLiteral("batch"), QStringLiteral("callback_url"), QStringLiteral("'%1'").arg(receiver.url()));

    InCompletedRequestResponser replayer(&registry, DbModeType::Standalone);
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the local mutex: the replay thread sets the first and waits for
    // the second.
    bool inFirstRecord = false;
    bool released = false;
    InCompletedRequestResponserTestAccess::watch(
        replayer,
        [this](const QString& ids, bool isBatch) {
            std::lock_guard locker(watched.mutex);
            // Keeps only the first id of a group, so "f:1" stands for the whole first group of 50.
            watched.groups.append((isBatch ? QStringLiteral("b:") : QStringLiteral("f:")) + ids.section(',', 0, 0));
        },
        [&](const tesk::core::ScanRequest& request) {
            {
                std::lock_guard locker(watched.mutex);
                watched.records.append(request.dataId);
            }
            // Holds the replay thread inside its first record until the test lets it go. The wait
            // has a time limit, so a test that fails early can't hang the thread for good.
            std::unique_lock locker(mutex);
            inFirstRecord = true;
            changed.notify_all();
            changed.wait_for(locker, std::chrono::milliseconds(webhooktest::waitMs), [&] { return released; });
        });
    replayer.start();
    bool reached = false;
    {
        std::unique_lock locker(mutex);
        // The predicate covers the case where the record was reached before the test began to
        // wait, when the notification is already past.
        reached = changed.wait_for(locker, std::chrono::milliseconds(webhooktest::waitMs),
                                   [&] { return inFirstRecord; });
        // Asked for before "released" is set and with the mutex held, so the replay thread can't
        // leave the hook without the stop being in place.
        replayer.shouldStop();
        released = true;
        changed.notify_all();
    }
    // Comes before the check of "reached": a failed ASSERT leaves the function, and the hooks
    // refer to locals of this test that the thread must no longer use.
    ASSERT_TRUE(replayer.wait(QDeadlineTimer(webhooktest::waitMs)));
    ASSERT_TRUE(reached);

    EXPECT_EQ(groups(), QStringList{QStringLiteral("f:1")});
    // The first group had been loaded with 50 files, but the stop takes effect between records, so
    // the second is not handed on.
    EXPECT_EQ(records(), QStringList{QStringLiteral("file-1")});
    // The record that was in hand when the stop came is still sent and its status stored.
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("file-1"), QStringLiteral("200/0")));
    EXPECT_EQ(log.countId(3923), 1);
    EXPECT_EQ(log.countId(4532), 0);
    // One request in all: no further file, no sanitized file and no batch followed.
    EXPECT_EQ(receiver.requestCount(), 1);
}

// The first run of the core leaves one file callback waiting for a retry and
// one final; the batch and sanitized-file rows are seeded as the first run
// left them.
TEST_F(InCompletedRequestResponserIT, AfterARestartEveryCallbackWithoutAFinalStatusIsSentAgainAndNoOther)
{
    Receiver failing({500});
    Receiver answering({200});
    // Three retries, the first after a full minute, so the failed callback is still waiting for
    // its retry when the service is destroyed.
    responder->notify(tesk::core::WEBHOOK_CONFIG_PATH, webhooktest::settings(3, 60000, 0));
    insertPending(1, QStringLiteral("waiting"), failing.url());
    insertPending(2, QStringLiteral("done"), answering.url(QStringLiteral("/done")));
    for (const char* id : {"waiting", "done"}) {
        const auto request = db->queryScanRequest(QString::fromLatin1(id));
        ASSERT_NE(request, nullptr);
        // Goes to the delivery service directly, as the first run of the core would. The body is
        // of no interest here, only the status that is stored.
        tesk::core::webhookdelivery::deliver(*db, *responder, request->dataId, request->callbackUrl,
                                             QByteArrayLiteral("{}"), {});
    }
    // Status 0 is not final, and the count of 1 is written when the retry is scheduled, not when
    // it is sent. That is what the restart goes on from.
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("waiting"), QStringLiteral("0/1")));
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("done"), QStringLiteral("200/0")));
    insertBatch(10, QStringLiteral("batch-pending"), QStringLiteral("callback_url"),
                QStringLiteral("'%1'").arg(answering.url(QStringLiteral("/batch-pending"))));
    // 444 is an error and yet a final status, so the batch must not be sent again.
    insertBatch(11, QStringLiteral("batch-final"), QStringLiteral("callback_url, callback_status"),
                QStringLiteral("'%1', 444").arg(answering.url(QStringLiteral("/batch-final"))));
    insertRequest(3, QStringLiteral("cleaned"), 0, 1, QStringLiteral("Open"));
    insertRequest(4, QStringLiteral("cleaned-final"), 0, 1, QStringLiteral("Open"));
    // Pending with two retries already used, more than the one that the restarted services allow.
    sql(QStringLiteral("UPDATE scan.file SET sanitized_callback_url = '%1', sanitized_callback_retry = 2 "
                       "WHERE data_id = 'cleaned'")
            .arg(answering.url(QStringLiteral("/cleaned"))));
    sql(QStringLiteral("UPDATE scan.file SET sanitized_callback_url = '%1', sanitized_callback_status = 201 "
                       "WHERE data_id = 'cleaned-final'")
            .arg(answering.url(QStringLiteral("/cleaned-final"))));

    // The stop: the waiting retry is dropped with its count stored.
    responder.destroy();
    uploads.destroy();
    // Destroying the service neither sends the waiting retry nor marks the callback as final.
    EXPECT_EQ(stored("scan.file", QStringLiteral("waiting")), QStringLiteral("0/1"));
    responder.responder = std::make_unique<tesk::core::WebhookResponser>();
    uploads.responder = std::make_unique<tesk::core::SanitizedWebhookResponser>();
    // Both new services need the outbound policy and their settings before start(), just like the
    // ones they replace. The cast gives the two pointers one type, which the braced list needs.
    for (tesk::core::WebhookResponser* started : {responder.responder.get(),
                                                  static_cast<tesk::core::WebhookResponser*>(uploads.responder.get())}) {
        started->setOutboundPolicy(&responder.outbound);
        started->notify(tesk::core::WEBHOOK_CONFIG_PATH, webhooktest::settings(1, 100, 100));
        started->start();
    }
    // Builds the scan database again on the same data. The worker and the registry entries
    // belonged to the old object, so all of them are set anew before the replay.
    start();
    useClearingWorker();
    registry.add(db.get());
    registerResponders();

    ASSERT_TRUE(replay());
    // One retry allowed, one used already: the replayed attempt is the last.
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("waiting"), QStringLiteral("500/1")));
    ASSERT_TRUE(storedBecomes("scan.batch", QStringLiteral("batch-pending"), QStringLiteral("200/0")));
    // The stored 2 stays as it is. A count above the allowed maximum still gets its one replayed
    // attempt.
    ASSERT_TRUE(storedBecomes("scan.file", QStringLiteral("cleaned"), QStringLiteral("200/2"), "sanitized_callback"));
    // One attempt in the first run and one in the replay.
    EXPECT_EQ(failing.requestCount(), 2);
    QStringList paths;
    for (const testsupport::TestRequest& request : answering.requests())
        paths << QString::fromUtf8(request.path);
    // The files, the batch and the uploads come from different services, so the order of arrival
    // is not fixed.
    paths.sort();
    // "/done" is there once, from the first run. A replay of a final callback would add a second
    // "/done", a "/batch-final" or a "/cleaned-final".
    EXPECT_EQ(paths, (QStringList{"/batch-pending", "/cleaned", "/done"}));
    // The rows with a final status keep the status and the count they were seeded with.
    EXPECT_EQ(stored("scan.batch", QStringLiteral("batch-final")), QStringLiteral("444/0"));
    EXPECT_EQ(stored("scan.file", QStringLiteral("cleaned-final"), "sanitized_callback"), QStringLiteral("201/0"));
}

} // namespace

} // namespace incompletedrequestresponser_it
