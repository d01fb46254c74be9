// The registry of open batches against a started scan database on the real
// database module: its states, the folding of finished files' verdicts, the
// finalized rows, failures of the database, and many threads at once.

#include "core/batch/batch.h"
#include "core/ownscandb.h"
#include "core/sharedcache/sharedcacheclient.h"

#include "core/scandb/scanrequest.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace batch_it {

namespace {

using tesk::Verdict;
using tesk::core::Batch;

// Two different URLs, so that a second callback overwriting the first would show in the stored
// row.
const QString URL_ONE = QStringLiteral("https://hooks.example/one");
const QString URL_TWO = QStringLiteral("https://hooks.example/two");
// What setCloseCallback's out-argument holds when it was not written.
constexpr quint32 UNTOUCHED = 777;
// A verdict the priority table does not list: priority 255.
const Verdict UNLISTED = static_cast<Verdict>(77);

// A finalized (or still open) batch row as stored.
struct Stored
{
    // The defaults stand for a row that was not found. No case expects verdict -1, so a missing
    // row cannot pass for a finalized one.
    int verdict = -1;
    bool blocked = false;
    bool open = false;
    QString callbackUrl;

    bool operator==(const Stored& other) const
    {
        return verdict == other.verdict && blocked == other.blocked && open == other.open
            && callbackUrl == other.callbackUrl;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Stored.
void PrintTo(const Stored& row, std::ostream* os)
{
    *os << "{verdict " << row.verdict << ", blocked " << row.blocked << ", open " << row.open << ", url \""
        << row.callbackUrl.toStdString() << "\"}";
}

// The registry behind Batch is reached through static calls and outlives each test, while the rows
// live in the scan database. Tests therefore work on fresh ids: storeBatch writes the row,
// Batch::cacheBatch registers the id, and stored reads back what a finalization left.
class BatchIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("batch_it"), QStringLiteral("batch-core")); }

    void TearDown() override
    {
        // The registry is process-wide: nothing of a test stays in it.
        QString ignored;
        // No database is passed, as only the registry entry matters here. Most ids are already
        // finalized by now, so the result and the error text are of no interest.
        for (const QString& id : m_used)
            Batch::cancel(nullptr, id, ignored);
    }

    // A batch request stored and cached under a new id, not registered yet.
    QString storeBatch(bool failedAllowed = false, const QString& userData = QString())
    {
        tesk::core::ScanRequest batch;
        batch.requestType = QStringLiteral("batch");
        // A random id keeps rows of different tests apart in the shared table. In the Id128 form
        // it is plain hexadecimal, so it can go into the SQL text of stored without quoting.
        batch.dataId = QUuid::createUuid().toString(QUuid::Id128);
        batch.userData = userData;
        if (failedAllowed)
            batch.allowedResults = {Verdict::NoThreatDetected, Verdict::Failed};
        QString error;
        db->insertBatchRequest(error, batch);
        EXPECT_EQ(error, QString());
        // Recorded whether or not the insert succeeded, so that TearDown also drops an id whose
        // test fails half way.
        m_used.append(batch.dataId);
        return batch.dataId;
    }

    // Reads the row as one text, such as "3|true|false|" for a batch closed as Failed and blocked
    // without a URL. PostgreSQL writes a boolean joined to text as true or false, which the
    // comparisons below rely on.
    static Stored stored(const QString& batchId)
    {
        const QStringList columns =
            sql(QStringLiteral("SELECT verdict || '|' || blocked || '|' || open || '|' || callback_url "
                               "FROM scan.batch WHERE data_id = '%1'")
                    .arg(batchId))
                .split(QLatin1Char('|'));
        // A missing row yields no separators and so not four columns; the default Stored is
        // returned for it.
        if (columns.size() != 4)
            return {};
        return {columns[0].toInt(), columns[1] == QLatin1String("true"), columns[2] == QLatin1String("true"),
                columns[3]};
    }

    QStringList m_used;
};

enum class Op { Cache, Link, Done, Close, Cancel, Callback, UnCache };

// One call on the registry and what it must return. The builders below fill in what their
// operation uses and leave the rest at the defaults.
struct Step
{
    Op op;
    // For Done this is the number of files still pending, or a negative value for an unknown
    // batch; for the other checked calls it is a status. Cache has no result to compare.
    int result = 0;
    Verdict verdict = Verdict::NoThreatDetected;
    bool blocked = false;
    // Callback: the URL given and what the out-argument holds afterwards.
    QString url = URL_ONE;
    quint32 pendingWritten = UNTOUCHED;
};

Step cache()
{
    return {Op::Cache};
}
Step link(int result)
{
    return {Op::Link, result};
}
Step done(int result, Verdict verdict = Verdict::NoThreatDetected, bool blocked = false)
{
    return {Op::Done, result, verdict, blocked};
}
Step close(int result)
{
    return {Op::Close, result};
}
Step cancel(int result)
{
    return {Op::Cancel, result};
}
// The verdict and the flag are given only to reach the later members by position; a Callback step
// does not use them.
Step callback(int result, quint32 pendingWritten, const QString& url = URL_ONE)
{
    return {Op::Callback, result, Verdict::NoThreatDetected, false, url, pendingWritten};
}
Step unCache(int result)
{
    return {Op::UnCache, result};
}

// Runs the step on the batch; a failure names the step's position.
void perform(tesk::core::ScanDb* db, const QString& id, const Step& step, int index)
{
    SCOPED_TRACE(QStringLiteral("step %1").arg(index + 1).toStdString());
    QString error;
    // Only close and cancel hand back an error text. They break out of the switch to the check at
    // the end, while the other operations return at once.
    switch (step.op) {
    case Op::Cache:
        Batch::cacheBatch(id, Verdict::InProgress);
        return;
    case Op::Link:
        EXPECT_EQ(Batch::fileLinkToBatch(id), step.result);
        return;
    case Op::Done:
        EXPECT_EQ(Batch::fileDoneInBatch(id, step.verdict, step.blocked), step.result);
        return;
    case Op::Close:
        EXPECT_EQ(Batch::close(db, id, error), step.result);
        break;
    case Op::Cancel:
        EXPECT_EQ(Batch::cancel(db, id, error), step.result);
        break;
    case Op::Callback: {
        // Set anew for each step, so finding UNTOUCHED afterwards shows that the call did not
        // write its out-argument.
        quint32 pending = UNTOUCHED;
        EXPECT_EQ(Batch::setCloseCallback(db, id, step.url, pending), step.result);
        EXPECT_EQ(pending, step.pendingWritten);
        return;
    }
    case Op::UnCache:
        EXPECT_EQ(Batch::unCacheCallback(db, id), step.result);
        return;
    }
    EXPECT_EQ(error, QString());
}

TEST_F(BatchIT, EachOperationMovesABatchAsItsStateAllows)
{
    const int unchanged = Batch::UNCHANGED;
    const int isDone = Batch::DONE;
    const int unknown = Batch::NOT_REGISTERED;
    // The steps run in order on one new batch, and row is what the database must hold after the
    // last of them.
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        Stored row;
        bool failedAllowed = false;
    };
    // In the second case two links make two pending files. Close answers UNCHANGED at 2 and again
    // at 1, and succeeds once the last report returns 0. In the first case the second cache()
    // drops the count of 1, the Infected verdict and the flag: the callback then finds 0 pending
    // and the row gets 3. Cancel stores 19 over a verdict already reported. The row of an id that
    // was not registered keeps its inserted values, 255, blocked and open.
    const Case cases[] = {
        {"registering an id again starts it afresh",
         {cache(), link(isDone), link(isDone), done(1, Verdict::Infected, true), callback(isDone, 1), cache(),
          callback(isDone, 0), close(isDone)},
         {3, true, false, URL_ONE}},
        {"close waits for the last file",
         {cache(), link(isDone), link(isDone), close(unchanged), done(1), close(unchanged), done(0), close(isDone)},
         {0, false, false, {}}},
        {"cancel drops a batch with files pending",
         {cache(), link(isDone), link(isDone), done(1, Verdict::Infected), cancel(isDone), done(-1), link(unknown),
          close(unknown)},
         {19, true, false, {}}},
        {"a batch closed without files is blocked, its 255 stored as Failed", {cache(), close(isDone)},
         {3, true, false, {}}},
        {"a batch closed without files is allowed when Failed is", {cache(), close(isDone)}, {3, false, false, {}},
         true},
        {"a second callback changes nothing",
         {cache(), link(isDone), callback(isDone, 1), link(isDone), callback(Batch::CALLBACK_ALREADY_SET, UNTOUCHED, URL_TWO),
          done(1), done(0), unCache(isDone)},
         {0, false, false, URL_ONE}},
        {"only a registered callback is finalized by unCacheCallback",
         {cache(), unCache(unchanged), link(isDone), callback(isDone, 1), done(0, Verdict::Suspicious), unCache(isDone),
          link(unknown), unCache(unchanged)},
         {2, false, false, URL_ONE}},
        {"close finalizes a batch whose callback waits for nothing",
         {cache(), callback(isDone, 0), close(isDone), unCache(unchanged)},
         {3, true, false, URL_ONE}},
        {"an id never registered",
         {link(unknown), done(Batch::FILE_OF_UNKNOWN_BATCH), close(unknown), cancel(unknown),
          callback(unknown, UNTOUCHED), unCache(unchanged)},
         {255, true, true, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = storeBatch(c.failedAllowed);
        // The checks inside a step are non-fatal, so later steps still run after a failed one and
        // the trace tells them apart.
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            perform(db.get(), id, c.steps[i], int(i));
        EXPECT_EQ(stored(id), c.row);
    }
}

// The flag is compared first: a blocked file beats an allowed one whatever their verdicts. Between
// equal flags the more severe verdict wins, and a tie keeps what is there.
TEST_F(BatchIT, FinishedFilesFoldIntoTheBatchsVerdictAndBlockedFlag)
{
    struct Report
    {
        Verdict verdict;
        bool blocked;
    };
    struct Case
    {
        const char* what;
        std::vector<Report> reports;
        Stored row;
    };
    // In the first case the verdict goes from 255 to 0, 2 and 1, and the last Suspicious is milder
    // than Infected, so 1 is stored. In the last case 255 stays and is stored as 3, but unblocked,
    // because the files reported were allowed; a batch closed without files is stored as 3 and
    // blocked.
    const Case cases[] = {
        {"a more severe verdict replaces the batch's",
         {{Verdict::NoThreatDetected, false}, {Verdict::Suspicious, false}, {Verdict::Infected, false},
          {Verdict::Suspicious, false}},
         {1, false, false, {}}},
        {"a blocked milder file outweighs an allowed infected one",
         {{Verdict::Infected, false}, {Verdict::Suspicious, true}}, {2, true, false, {}}},
        {"an allowed file after a blocked one changes nothing",
         {{Verdict::Suspicious, true}, {Verdict::Infected, false}}, {2, true, false, {}}},
        {"equal priority and flag keep the first",
         {{Verdict::HasVulnerability, true}, {Verdict::Sanitized, true}}, {1002, true, false, {}}},
        {"a priority-255 verdict never replaces the registered 255",
         {{UNLISTED, false}, {Verdict::InProgress, false}}, {3, false, false, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = storeBatch();
        Batch::cacheBatch(id, Verdict::InProgress);
        for (std::size_t i = 0; i < c.reports.size(); ++i)
            ASSERT_EQ(Batch::fileLinkToBatch(id), Batch::DONE);
        // All files are linked before the first report, so each report must return exactly one
        // less than the one before, ending at 0.
        int left = int(c.reports.size());
        for (const Report& report : c.reports)
            EXPECT_EQ(Batch::fileDoneInBatch(id, report.verdict, report.blocked), --left);
        QString error;
        ASSERT_EQ(Batch::close(db.get(), id, error), Batch::DONE);
        EXPECT_EQ(error, QString());
        EXPECT_EQ(stored(id), c.row);
    }
}

TEST_F(BatchIT, AFinishedFileWithNoneLinkedLeavesTheCountAtZeroAndIsLogged)
{
    const QString id = storeBatch();
    Batch::cacheBatch(id, Verdict::InProgress);
    ASSERT_EQ(Batch::fileLinkToBatch(id), Batch::DONE);
    ASSERT_EQ(Batch::fileDoneInBatch(id, Verdict::NoThreatDetected, false), 0);

    // Capturing starts after the regular report, so the single line expected below belongs to the
    // surplus one.
    testsupport::LogCapture capture;
    // The result is 0 and not negative, since the batch is still registered; it just has nothing
    // pending.
    EXPECT_EQ(Batch::fileDoneInBatch(id, Verdict::NoThreatDetected, false), 0);
    const QList<QString> lines = capture.sync();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(id)) << lines.first().toStdString();
    // Not wrapped round: the batch still closes.
    QString error;
    EXPECT_EQ(Batch::close(db.get(), id, error), Batch::DONE);
}

TEST_F(BatchIT, ABatchOfMoreFilesThanSixteenBitsCountStaysOpenUntilTheLast)
{
    const QString id = storeBatch();
    Batch::cacheBatch(id, Verdict::InProgress);
    // A 16-bit counter would show 70000 - 65536 = 4464 pending files here and reach zero after
    // that many reports.
    constexpr int files = 70000;
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(Batch::fileLinkToBatch(id), Batch::DONE);
    quint32 pending = 0;
    ASSERT_EQ(Batch::setCloseCallback(db.get(), id, URL_ONE, pending), Batch::DONE);
    EXPECT_EQ(pending, quint32(files));
    // Makes 69999 reports, with results from 69999 down to 1, and leaves one file pending for the
    // checks that follow.
    for (int i = files - 1; i > 0; --i)
        ASSERT_EQ(Batch::fileDoneInBatch(id, Verdict::NoThreatDetected, false), i);
    QString error;
    // One pending file is enough to hold the batch open, and the refused close must leave it
    // registered for the last report.
    EXPECT_EQ(Batch::close(db.get(), id, error), Batch::UNCHANGED);
    EXPECT_EQ(Batch::fileDoneInBatch(id, Verdict::NoThreatDetected, false), 0);
    // Succeeds because a callback was set above; without one the answer would be UNCHANGED.
    EXPECT_EQ(Batch::unCacheCallback(db.get(), id), Batch::DONE);
}

// The row refuses to close: the batch's finalization fails in the database.
TEST_F(BatchIT, AFailedFinalizationIsReportedOrDroppedAndTheBatchIsGoneEitherWay)
{
    // The constraint lets an open row with this user data be inserted and rejects the update that
    // would close it. Other batches are not affected.
    const testsupport::ScopedSql refuse(
        setup, QStringLiteral("ALTER TABLE scan.batch ADD CONSTRAINT test_refuse CHECK (open OR user_data <> 'refused')"),
        QStringLiteral("ALTER TABLE scan.batch DROP CONSTRAINT IF EXISTS test_refuse"));
    struct Case
    {
        const char* what;
        Op op;
        bool reported;
    };
    const Case cases[] = {
        {"close", Op::Close, true},
        {"cancel", Op::Cancel, true},
        {"unCacheCallback", Op::UnCache, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = storeBatch(false, QStringLiteral("refused"));
        Batch::cacheBatch(id, Verdict::InProgress);
        quint32 pending = 0;
        // unCacheCallback finalizes only a batch with a callback, so each case sets one. It does
        // not hold up close or cancel, as no file is pending.
        ASSERT_EQ(Batch::setCloseCallback(db.get(), id, URL_ONE, pending), Batch::DONE);
        QString error;
        int result = 0;
        if (c.op == Op::Close)
            result = Batch::close(db.get(), id, error);
        else if (c.op == Op::Cancel)
            result = Batch::cancel(db.get(), id, error);
        else
            result = Batch::unCacheCallback(db.get(), id);
        // The status tells that the batch left the registry, not that its row was written. A
        // database failure shows in the error text alone.
        EXPECT_EQ(result, Batch::DONE);
        // unCacheCallback has no argument for an error, so there is nothing to compare in its
        // case.
        if (c.reported) {
            EXPECT_TRUE(error.contains(QLatin1String("test_refuse"))) << error.toStdString();
        }
        // The entry is gone although the update failed, so the id cannot be closed a second time
        // through the registry, and the row stays open.
        EXPECT_EQ(Batch::fileLinkToBatch(id), Batch::NOT_REGISTERED);
        EXPECT_TRUE(stored(id).open);
    }
}

TEST_F(BatchIT, ABatchLeftOpenByARestartClosesAsFailedAndBlocked)
{
    const QString id = storeBatch();
    // The record as the start-up lists it.
    std::shared_ptr<tesk::core::ScanRequest> batch;
    // Searched by id, because the list may also hold open rows that other tests left behind.
    for (const std::shared_ptr<tesk::core::ScanRequest>& open : db->queryBatchesInProgress())
        if (open->dataId == id)
            batch = open;
    ASSERT_NE(batch, nullptr);
    QString error;
    // The batch was not registered in this process: the stored record alone is enough to close it.
    EXPECT_EQ(Batch::closeWhenRestart(db.get(), batch.get(), error), Batch::DONE);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(stored(id), (Stored{3, true, false, {}}));
    // A null batch counts as done without an error. A null database also returns DONE, so there
    // the error text is what shows the failure.
    EXPECT_EQ(Batch::closeWhenRestart(db.get(), nullptr, error), Batch::DONE);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(Batch::closeWhenRestart(nullptr, batch.get(), error), Batch::DONE);
    EXPECT_EQ(error, QStringLiteral("Cannot find the scan database"));
}

// One close is held inside the database while a second batch passes through its whole life. That
// works only if the registry is not locked for the time of the database call.
TEST_F(BatchIT, ASlowFinalizationHoldsUpNoOtherBatch)
{
    // The row's update waits for the test's advisory lock.
    const testsupport::ScopedSql wait(
        setup,
        QStringLiteral("CREATE FUNCTION scan.test_wait() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_advisory_lock_shared(4711); PERFORM pg_advisory_unlock_shared(4711); "
                       "RETURN NEW; END$$; "
                       "CREATE TRIGGER test_wait BEFORE UPDATE ON scan.batch FOR EACH ROW "
                       "WHEN (NEW.user_data = 'slow' AND NOT NEW.open) EXECUTE FUNCTION scan.test_wait()"),
        QStringLiteral("DROP TRIGGER IF EXISTS test_wait ON scan.batch; DROP FUNCTION IF EXISTS scan.test_wait()"));
    // The key must be the one in the trigger function. While it is held here, the trigger's
    // request for a shared lock has to wait; the trigger gives its own lock back at once.
    testsupport::HeldAdvisoryLock lock(setup, 4711);
    ASSERT_TRUE(lock.held());

    const QString slow = storeBatch(false, QStringLiteral("slow"));
    Batch::cacheBatch(slow, Verdict::InProgress);
    // The async policy forces a thread of its own. A deferred call would not start until get() and
    // would not report a timeout below.
    auto closing = std::async(std::launch::async, [&] {
        QString error;
        return Batch::close(db.get(), slow, error);
    });
    // The close waits in the database once its session waits for the lock.
    ASSERT_TRUE(lock.waitForWaiter());
    // A zero wait only asks for the state: timeout means that the close has not returned.
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Another batch, which the scan database does not hold: the registry alone.
    const QString other = QUuid::createUuid().toString(QUuid::Id128);
    // Noted before the second thread starts, since the list has no lock of its own.
    m_used.append(other);
    auto meanwhile = std::async(std::launch::async, [&] {
        QString error;
        Batch::cacheBatch(other, Verdict::InProgress);
        // The chain stops at the first call with a wrong result, so a true value means that link,
        // report and close all went through.
        return Batch::fileLinkToBatch(other) == Batch::DONE
            && Batch::fileDoneInBatch(other, Verdict::NoThreatDetected, false) == 0
            && Batch::close(db.get(), other, error) == Batch::DONE;
    });
    // Thirty seconds is an upper limit, not a delay: the wait ends as soon as the other batch is
    // closed.
    const bool proceeded = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(proceeded) << "the registry waited for the database";
    // The slow close is still waiting after the other batch was given its time, so the two really
    // overlapped.
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Has to come before get(), which would otherwise wait for a close that cannot finish.
    lock.release();
    EXPECT_EQ(closing.get(), Batch::DONE);
    EXPECT_TRUE(meanwhile.get());
    EXPECT_FALSE(stored(slow).open);
}

// The work runs in phases, link, report and close, and all threads of one phase are joined before
// the next begins. The counts between phases are therefore exact, although the calls within a
// phase interleave freely.
TEST_F(BatchIT, ManyThreadsLinkReportAndCloseManyBatches)
{
    constexpr int batches = 12;
    constexpr int threads = 6;
    constexpr int filesPerThread = 20;
    QStringList ids;
    for (int b = 0; b < batches; ++b) {
        ids.append(storeBatch());
        Batch::cacheBatch(ids.last(), Verdict::InProgress);
    }

    // Threads count unexpected results here, and the test compares the sum with zero once they are
    // joined.
    std::atomic<int> wrong{0};
    // Hands each thread its number and returns after the last one has ended.
    const auto everyThread = [&](const std::function<void(int)>& work) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back(work, t);
        for (std::thread& thread : running)
            thread.join();
    };
    everyThread([&](int) {
        for (int f = 0; f < filesPerThread; ++f) {
            // Every thread goes through the batches in the same order, so that they compete for
            // the same entries.
            for (const QString& id : ids) {
                if (Batch::fileLinkToBatch(id) != Batch::DONE)
                    ++wrong;
            }
        }
    });
    // Every third batch waits for its callback.
    for (int b = 0; b < batches; b += 3) {
        quint32 pending = 0;
        EXPECT_EQ(Batch::setCloseCallback(db.get(), ids[b], URL_ONE, pending), Batch::DONE);
        // 6 threads with 20 files each make 120 pending files per batch; a lost increment would
        // show here.
        EXPECT_EQ(pending, quint32(threads * filesPerThread));
    }
    // Thread 0 reports one infected file per batch; a batch's last report
    // finalizes it when its callback waits, as the webhook block does.
    std::atomic<int> finalized{0};
    everyThread([&](int t) {
        for (int f = 0; f < filesPerThread; ++f) {
            for (const QString& id : ids) {
                // One Infected among 120 reports must survive the 119 harmless ones, whichever
                // thread comes first.
                const Verdict verdict = t == 0 && f == 0 ? Verdict::Infected : Verdict::NoThreatDetected;
                // Count and result belong to one step in the registry, so exactly one thread per
                // batch sees 0 and goes on to finalize.
                const int left = Batch::fileDoneInBatch(id, verdict, false);
                if (left < 0)
                    ++wrong;
                else if (left == 0 && Batch::unCacheCallback(db.get(), id) == Batch::DONE)
                    ++finalized;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    // The division rounds up: batches 0, 3, 6 and 9 have a callback, and (12 + 2) / 3 gives 4.
    EXPECT_EQ(finalized.load(), (batches + 2) / 3);

    everyThread([&](int t) {
        // Stepping by the number of threads gives each batch to one thread: thread 1 takes batches
        // 1 and 7.
        for (int b = t; b < batches; b += threads) {
            QString error;
            const int result = b % 2 ? Batch::close(db.get(), ids[b], error) : Batch::cancel(db.get(), ids[b], error);
            // Multiples of three were finalized by their last report and must be unknown by now.
            // Batch 6 gives NOT_REGISTERED, batch 4 is cancelled and batch 5 closed, both with
            // DONE.
            if (result != (b % 3 == 0 ? Batch::NOT_REGISTERED : Batch::DONE) || !error.isEmpty())
                ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (int b = 0; b < batches; ++b) {
        SCOPED_TRACE(b);
        const Stored row = stored(ids[b]);
        EXPECT_FALSE(row.open);
        // True for batches 2, 4, 8 and 10, which hold 19 and are blocked. The others keep the
        // Infected verdict, 1, and stay unblocked because that file was reported as allowed.
        const bool cancelled = b % 3 != 0 && b % 2 == 0;
        EXPECT_EQ(row.verdict, cancelled ? 19 : 1);
        EXPECT_EQ(row.blocked, cancelled);
    }
}

// The shared batch's script and the in-process table fed the same files: the
// same pending counts, worst verdict and blocked flag.
class BatchCshrdIT : public BatchIT
{
protected:
    void SetUp() override
    {
        BatchIT::SetUp();
        ASSERT_TRUE(shared.start());
    }
    void TearDown() override
    {
        // Cancelling in the base class clears the in-process registry only, so the shared entries
        // are removed here by key.
        for (const QString& id : m_used)
            cache.removeCachingKey(tesk::cshrd::field::batchKeyPrefix() + id);
        BatchIT::TearDown();
    }

    coretest::SharedCacheClient shared;
    // A reference into the member above, which therefore has to be declared first.
    tesk::core::RedisManager& cache = shared.cache;
};

TEST_F(BatchCshrdIT, TheSharedBatchFoldsFinishedFilesAsTheInProcessTableDoes)
{
    struct Report
    {
        Verdict verdict;
        bool blocked;
    };
    // The number of linked files is kept apart from the reports because one case reports more
    // files than it linked. The verdict is the one in the shared entry, before a close turns 255
    // into 3.
    struct Case
    {
        const char* what;
        int linked;
        std::vector<Report> reports;
        int verdict;
        bool blocked;
    };
    // Among blocked files severity decides: 3 gives way to 1, and the later 2 changes nothing. In
    // the last case one file is linked: the first report brings the count to 0, the second returns
    // 0 again, yet its blocked Infected still replaces the verdict.
    const Case cases[] = {
        {"a more severe verdict replaces the batch's",
         3,
         {{Verdict::NoThreatDetected, false}, {Verdict::Infected, false}, {Verdict::Suspicious, false}},
         1,
         false},
        {"a blocked milder file outweighs an allowed infected one",
         2,
         {{Verdict::Infected, false}, {Verdict::Suspicious, true}},
         2,
         true},
        {"an allowed file after a blocked one changes nothing",
         3,
         {{Verdict::Suspicious, true}, {Verdict::Infected, false}, {Verdict::Cancelled, false}},
         2,
         true},
        {"blocked files fold by priority among themselves",
         3,
         {{Verdict::Failed, true}, {Verdict::Infected, true}, {Verdict::Suspicious, true}},
         1,
         true},
        {"equal priority and flag keep the first", 2, {{Verdict::HasVulnerability, true}, {Verdict::Sanitized, true}},
         1002, true},
        {"a priority-255 verdict never replaces the registered 255", 2, {{UNLISTED, false}, {Verdict::InProgress, false}},
         255, false},
        {"a report with nothing pending keeps 0 and still folds", 1,
         {{Verdict::NoThreatDetected, false}, {Verdict::Infected, true}}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = storeBatch();
        Batch::cacheBatch(id, Verdict::InProgress);
        // As the hub opens a shared batch.
        ASSERT_TRUE(cache.insertCachingValues(tesk::cshrd::field::batchKeyPrefix() + id,
                                              {{"open", 1}, {"pending", 0}, {"has_files", 0}, {"verdict", 255},
                                               {"priority", 255}, {"blocked", 0}}));
        for (int i = 0; i < c.linked; ++i) {
            // Both sides get each link and each report, so that their counts can be compared call
            // by call.
            ASSERT_EQ(Batch::fileLinkToBatch(id), Batch::DONE);
            ASSERT_EQ(cache.fileLinkToBatch(id), Batch::DONE);
        }
        for (const Report& report : c.reports) {
            // The in-process result is the measure for the shared one, including the surplus
            // report.
            const int inProcess = Batch::fileDoneInBatch(id, report.verdict, report.blocked);
            EXPECT_EQ(cache.fileDoneInBatch(id, report.verdict, report.blocked), inProcess);
        }
        // The shared entry's values come back as text, in the order of the names asked for.
        // has_files was opened as 0 and must be 1 by now.
        EXPECT_EQ(cache.getCachingValues(tesk::cshrd::field::batchKeyPrefix() + id,
                                         {"pending", "verdict", "blocked", "has_files"}),
                  (QStringList{"0", QString::number(c.verdict), c.blocked ? "1" : "0", "1"}));
        QString error;
        // Closes the in-process batch alone; the shared entry stays until TearDown removes it.
        ASSERT_EQ(Batch::close(db.get(), id, error), Batch::DONE);
        // The table's in-progress 255 is stored as Failed.
        EXPECT_EQ(stored(id), (Stored{c.verdict == 255 ? 3 : c.verdict, c.blocked, false, {}}));
    }
}

} // namespace

} // namespace batch_it
