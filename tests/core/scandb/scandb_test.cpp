/*
 * Exercises ScanDb's in-memory cache: adding, replacing, queueing for eviction, holding, removing
 * and reading requests, alone and from many threads. An entry becomes evictable once its id is
 * queued with addToCacheIds, and a later addToCache trims that queue to the configured size,
 * oldest first, passing over held ids. The size limits the queue and not the cache, so entries
 * that were never queued stay whatever the size. Most tests drive the public calls and compare the
 * cached ids, the queue and the worker's call log. The last two cover the private part's
 * connection event and the plain worker that finds nothing.
 */
#include "core/scandb/scandb.h"

#include "scantestsupport.h"
#include "core/scandbtestaccess.h"

#include "support/qtprinters.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using tesk::Verdict;
using tesk::core::CachedScanRequest;
using tesk::core::CachingWorker;
using tesk::core::ScanDb;
using tesk::core::ScanDbPrivate;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using testsupport::RecordingWorker;
using testsupport::scanRequest;

namespace {

const QString SCAN = QStringLiteral("/admin/config/scan");

class ScanDbCache : public testsupport::UnstartedScanDb
{
protected:
    // The size arrives as a configuration notification, as it would at run time, so each call also
    // leaves a "setCacheSize" line in the worker's log.
    void setCacheSize(int size) { db.notify(SCAN, {{QStringLiteral("max_queue_per_agent"), size}}); }

    // The expected lists in these tests are in sorted order, not in the order of addition.
    QStringList cached() { return ScanDbTestAccess::cachedIds(db); }
};

TEST_F(ScanDbCache, AnEmptyDataIdTouchesNeitherCacheNorWorkerNorDatabase)
{
    // The empty id must be dropped on the way in as well as on the way out; a query for it has to
    // return before it falls through to the worker.
    db.addToCache(scanRequest(QString()), false, false);
    EXPECT_EQ(db.queryScanRequest(QString()), nullptr);
    EXPECT_TRUE(worker->calls().isEmpty());
}

TEST_F(ScanDbCache, WithCacheSizeTwoAnAddEvictsOnlyTheOldestQueuedEntry)
{
    // With a, b and c queued and a size of 2, adding e has to evict 3 - 2 = 1 entry, which is a. d
    // stays although it is older than e, because it was never queued.
    setCacheSize(2);
    for (const char* id : {"a", "b", "c", "d"})
        db.addToCache(scanRequest(QString::fromLatin1(id)), false, false);
    for (const char* id : {"a", "b", "c", "ghost"})
        db.addToCacheIds(QString::fromLatin1(id));
    // Queueing evicts nothing by itself, and an uncached id is not queued.
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"a", "b", "c"}));
    EXPECT_EQ(cached(), (QStringList{"a", "b", "c", "d"}));

    db.addToCache(scanRequest(QStringLiteral("e")), false, false);
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"b", "c"}));
    EXPECT_EQ(cached(), (QStringList{"b", "c", "d", "e"}));
}

TEST_F(ScanDbCache, AnIdQueuedTwiceOrNoLongerCachedEvictsNothingMore)
{
    setCacheSize(1);
    db.addToCache(scanRequest(QStringLiteral("a")), false, false);
    db.addToCache(scanRequest(QStringLiteral("b")), false, false);
    db.addToCacheIds(QStringLiteral("a"));
    db.addToCacheIds(QStringLiteral("a"));
    db.addToCacheIds(QStringLiteral("b"));
    // This takes b out of the cache but leaves its id in the queue, where it still counts towards
    // the size.
    db.removeRequestFromHub(QStringLiteral("b"));

    db.addToCache(scanRequest(QStringLiteral("c")), false, false);
    // With room for one id, a leaves despite being queued twice, and the stale b fills the one
    // place. Nothing is evicted to make up for b having no entry.
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"b"}));
    EXPECT_EQ(cached(), (QStringList{"c"}));
}

TEST_F(ScanDbCache, AHeldIdStaysCachedInItsPlaceUntilAsManyReleasesAndLeavesAtTheNextAddition)
{
    setCacheSize(1);
    for (const char* id : {"a", "b", "c"})
        db.addToCache(scanRequest(QString::fromLatin1(id)), false, false);
    for (const char* id : {"a", "b", "c"})
        db.addToCacheIds(QString::fromLatin1(id));
    // Holds are counted, so two of them need two releases.
    db.holdInCache(QStringLiteral("a"));
    db.holdInCache(QStringLiteral("a"));
    // Releasing an id without a hold must have no effect, in particular on the holds of other ids.
    db.releaseFromCache(QStringLiteral("never held"));

    // The held id is passed over: the next queued ones leave in its stead.
    db.addToCache(scanRequest(QStringLiteral("d")), false, false);
    // Three ids were queued and one may stay. Since a is held, both b and c go, and a keeps its
    // place at the front.
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"a"}));
    EXPECT_EQ(cached(), (QStringList{"a", "d"}));

    // One hold is left, so with a and d queued it is again the younger one, d, that leaves.
    db.releaseFromCache(QStringLiteral("a"));
    db.addToCacheIds(QStringLiteral("d"));
    db.addToCache(scanRequest(QStringLiteral("e")), false, false);
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"a"}));
    EXPECT_EQ(cached(), (QStringList{"a", "e"}));

    // The second release frees it, and it goes first.
    db.releaseFromCache(QStringLiteral("a"));
    // Now a and e are queued and nothing is held, so the usual order applies and a goes first.
    db.addToCacheIds(QStringLiteral("e"));
    db.addToCache(scanRequest(QStringLiteral("f")), false, false);
    EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), (QList<QString>{"e"}));
    EXPECT_EQ(cached(), (QStringList{"e", "f"}));

    // A removal takes a held entry all the same.
    db.holdInCache(QStringLiteral("f"));
    db.removeRequestFromHub(QStringLiteral("f"));
    EXPECT_EQ(cached(), (QStringList{"e"}));
}

TEST_F(ScanDbCache, AddingWithoutReplaceKeepsTheOldCopyWithItsResultsAndFlag)
{
    ScanRequest first = scanRequest(QStringLiteral("d1"));
    first.displayName = QStringLiteral("first.exe");
    ScanRequest second = first;
    second.displayName = QStringLiteral("second.exe");

    // Added as loaded, so that a later entry with the flag cleared can be told from this one.
    db.addToCache(first, true, false);
    ASSERT_TRUE(ScanDbTestAccess::update(db, first.dataId, [](CachedScanRequest& entry) {
        entry.results.append(testsupport::filledScanResult());
    }));
    // Reads name, flag and result count in one update. A count of -1 would mean the id was not
    // cached at all, which differs from an entry with no results.
    const auto state = [&] {
        QString name;
        bool loaded = false;
        qsizetype results = -1;
        ScanDbTestAccess::update(db, first.dataId, [&](CachedScanRequest& entry) {
            name = entry.request->displayName;
            loaded = entry.resultsLoaded;
            results = entry.results.size();
        });
        return std::make_tuple(name, loaded, results);
    };

    db.addToCache(second, false, false);
    // Neither the new name nor the new false flag got in: without replace, the second request is
    // ignored as a whole.
    EXPECT_EQ(state(), std::make_tuple(QStringLiteral("first.exe"), true, qsizetype(1)));
    // addPendingDataId replaces, keyed by the request's own data id.
    db.addPendingDataId(QStringLiteral("unused"), second);
    // Replacing discards the old results together with the old request, so the entry has to be
    // filled afresh.
    EXPECT_EQ(state(), std::make_tuple(QStringLiteral("second.exe"), false, qsizetype(0)));
    EXPECT_EQ(cached(), QStringList{"d1"});
}

TEST_F(ScanDbCache, OnlyRemovePendingTellsTheWorkerAndItDoesSoForAnUncachedIdToo)
{
    db.addToCache(scanRequest(QStringLiteral("cached")), false, false);
    db.addToCache(scanRequest(QStringLiteral("hub")), false, false);

    db.removePendingDataId(QStringLiteral("cached"));
    db.removePendingDataId(QStringLiteral("never"));
    db.removeRequestFromHub(QStringLiteral("hub"));
    db.removeRequestFromHub(QStringLiteral("never"));

    EXPECT_TRUE(cached().isEmpty());
    // Both removals empty the cache, but only the two removePendingDataId calls reach the worker,
    // including the one for an id that was never cached.
    EXPECT_EQ(worker->calls(), (QStringList{"removeCachingRecord cached", "removeCachingRecord never"}));
}

TEST_F(ScanDbCache, GetScanBatchOfACachedFileIsNullWithoutAskingFurther)
{
    db.addToCache(scanRequest(QStringLiteral("file"), QStringLiteral("rest")), false, false);
    ScanRequest batch = scanRequest(QStringLiteral("batch"), QStringLiteral("batch"));
    batch.userData = QStringLiteral("mine");
    db.addToCache(batch, false, false);
    // The worker holds a batch under the same id, so a lookup that went past the cached non-batch
    // entry would find it and return something other than null.
    worker->hold(scanRequest(QStringLiteral("file"), QStringLiteral("batch")));

    EXPECT_EQ(db.getScanBatch(QStringLiteral("file")), nullptr);
    const std::unique_ptr<ScanRequest> found = db.getScanBatch(QStringLiteral("batch"));
    ASSERT_NE(found, nullptr);
    // The marker shows that the batch came from the cached request, since the worker holds nothing
    // under this id.
    EXPECT_EQ(found->userData, QStringLiteral("mine"));
    EXPECT_TRUE(worker->calls().isEmpty());
}

TEST_F(ScanDbCache, AScanNotificationWithoutTheKeySetsSizeZeroAndTheNextAddEmptiesTheQueue)
{
    setCacheSize(5);
    for (const char* id : {"a", "b", "c"})
        db.addToCache(scanRequest(QString::fromLatin1(id)), false, false);
    db.addToCacheIds(QStringLiteral("a"));
    db.addToCacheIds(QStringLiteral("b"));

    // The notification is for the right path but lacks the size key. The size is then taken as 0
    // and passed on to the worker, not left at 5.
    db.notify(SCAN, {{QStringLiteral("other"), 9}});
    EXPECT_EQ(ScanDbTestAccess::cacheSize(db), 0);
    EXPECT_EQ(worker->calls(), (QStringList{"setCacheSize 5", "setCacheSize 0"}));
    // A smaller size evicts nothing by itself; trimming waits for the next addition.
    EXPECT_EQ(cached(), (QStringList{"a", "b", "c"}));

    db.addToCache(scanRequest(QStringLiteral("d")), false, false);
    EXPECT_TRUE(ScanDbTestAccess::evictionQueue(db).isEmpty());
    // At size 0 both queued ids, a and b, are evicted. c and d stay because they were not queued.
    EXPECT_EQ(cached(), (QStringList{"c", "d"}));
}

TEST_F(ScanDbCache, OtherPathsChangeNothing)
{
    setCacheSize(3);
    // One path differs in case and the other in a trailing slash. Had either matched, its empty
    // map would have set the size to 0, as a missing key does.
    db.notify(QStringLiteral("/admin/config/Scan"), {});
    db.notify(QStringLiteral("/admin/config/scan/"), {});
    EXPECT_EQ(ScanDbTestAccess::cacheSize(db), 3);
    EXPECT_EQ(db.registerFor(), (QList<QString>{"/admin/config/scanhistory", "/admin/config/scan"}));
}

TEST_F(ScanDbCache, ACachedRequestInProgressTakesItsInMemoryEstimate)
{
    ScanRequest running = scanRequest(QStringLiteral("running"));
    running.requestId = 41;
    ScanRequest done = scanRequest(QStringLiteral("done"));
    done.requestId = 42;
    done.verdict = Verdict::NoThreatDetected;
    done.estimateSize = 7;
    for (const ScanRequest& request : {running, done})
        db.addToCache(request, false, false);
    // Estimates are keyed by the request id and not by the data id: 41 belongs to the running
    // request and 42 to the finished one.
    ScanDbTestAccess::setEstimate(db, 41, 1000, 250);
    ScanDbTestAccess::setEstimate(db, 42, 2000, 500);

    const std::unique_ptr<ScanRequest> inProgress = db.queryScanRequest(QStringLiteral("running"));
    ASSERT_NE(inProgress, nullptr);
    EXPECT_EQ(inProgress->estimateSize, 1000u);
    EXPECT_EQ(inProgress->currentSize, 250u);
    const std::unique_ptr<ScanRequest> finished = db.queryScanRequest(QStringLiteral("done"));
    ASSERT_NE(finished, nullptr);
    // Once a request has a final verdict its stored estimate counts, so 7 is returned and the 2000
    // set in memory is ignored.
    EXPECT_EQ(finished->estimateSize, 7u);
    EXPECT_EQ(finished->currentSize, 0u);
    EXPECT_TRUE(worker->calls().isEmpty());
}

// Many workflow threads change their own requests while others are added,
// read, queued, held and evicted: run under ThreadSanitizer.
TEST_F(ScanDbCache, ThirtyTwoThreadsUpdateDifferentCachedRequests)
{
    constexpr int threads = 32;
    constexpr int rounds = 200;
    // Far smaller than the number of threads, so additions keep evicting while the others work.
    setCacheSize(4);
    for (int i = 0; i < threads; ++i) {
        ScanRequest request = scanRequest(QStringLiteral("own-%1").arg(i));
        request.requestId = quint64(i);
        // These ids are never queued, so no eviction may take them and each update of them has to
        // succeed.
        db.addToCache(request, false, false);
        ScanDbTestAccess::setEstimate(db, quint64(i), 100, 0);
    }

    std::atomic<int> lostUpdates{0};
    std::atomic<int> wrongReads{0};
    std::atomic<int> lostHolds{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is copied because the loop variable changes while the threads run; the
        // counters are shared by reference.
        workers.emplace_back([&, i] {
            const QString own = QStringLiteral("own-%1").arg(i);
            // Queued like any finished request, but held: no eviction by
            // the others' additions may take it until it is let go.
            const QString held = QStringLiteral("held-%1").arg(i);
            db.addToCache(scanRequest(held), false, false);
            db.holdInCache(held);
            db.addToCacheIds(held);
            for (int round = 0; round < rounds; ++round) {
                // Checked in rounds 0 to 99, while the hold is in force. From round 100 on the
                // entry may be evicted at any time, so its absence no longer counts as a loss.
                if (round < rounds / 2 && !ScanDbTestAccess::update(db, held, [](CachedScanRequest&) {}))
                    ++lostHolds;
                if (round == rounds / 2)
                    db.releaseFromCache(held);
                if (!ScanDbTestAccess::update(db, own, [](CachedScanRequest& entry) { ++entry.request->size; }))
                    ++lostUpdates;
                const std::unique_ptr<ScanRequest> copy = db.queryScanRequest(own);
                // This thread is the only one to change its own request, so after round r the size
                // must be exactly r + 1. The estimate of 100 comes from the in-memory table set up
                // before the threads began.
                if (!copy || copy->size != quint64(round + 1) || copy->estimateSize != 100)
                    ++wrongReads;
                // Short-lived requests that are queued and evicted meanwhile.
                const QString passing = QStringLiteral("passing-%1-%2").arg(i).arg(round);
                db.addToCache(scanRequest(passing), false, false);
                db.addToCacheIds(passing);
                // Another thread's, which its next addition may be evicting.
                const QString neighbours = QStringLiteral("passing-%1-%2").arg((i + 1) % threads).arg(round);
                // The return value is ignored, since the neighbour may not have added this id yet
                // or may have lost it already. If the entry is there, it must be the right one.
                ScanDbTestAccess::update(db, neighbours, [&](CachedScanRequest& entry) {
                    if (entry.request->dataId != neighbours)
                        ++wrongReads;
                });
                // Removes the id of the round before, which an eviction may have taken first. In
                // round 0 the name ends in -1 and matches nothing.
                db.removeRequestFromHub(QStringLiteral("passing-%1-%2").arg(i).arg(round - 1));
            }
        });
    }
    for (std::thread& thread : workers)
        thread.join();

    EXPECT_EQ(lostUpdates.load(), 0);
    EXPECT_EQ(wrongReads.load(), 0);
    // Held requests stayed while held, whichever thread evicted.
    EXPECT_EQ(lostHolds.load(), 0);
    // Eviction took only queued requests, and the released ones once the
    // queue was over its size again.
    db.addToCache(scanRequest(QStringLiteral("last")), false, false);
    const QStringList left = ScanDbTestAccess::cachedIds(db);
    for (int i = 0; i < threads; ++i) {
        EXPECT_TRUE(left.contains(QStringLiteral("own-%1").arg(i))) << i;
        // After letting go, each thread queues another 100 ids, in rounds 100 to 199. The held ids
        // are thus far from the four youngest and must be gone.
        EXPECT_FALSE(left.contains(QStringLiteral("held-%1").arg(i))) << i;
    }
    EXPECT_LE(ScanDbTestAccess::evictionQueue(db).size(), 4);
}

TEST_F(ScanDbCache, EvictionTakesTheOldestQueuedIdsWhicheverPartOfTheCacheHoldsThem)
{
    constexpr int files = 64;
    // The range runs from a size that evicts everything queued to one that evicts a single id, 64
    // - 63 = 1.
    for (const int size : {0, 1, 10, files - 1}) {
        SCOPED_TRACE(size);
        // An addition at size 0 empties the queue the last row left.
        setCacheSize(0);
        db.addToCache(scanRequest(QStringLiteral("flush")), false, false);
        // "flush" and the last row's "new" were never queued, so eviction leaves them behind and
        // they have to be cleared.
        db.clearCache();
        ASSERT_TRUE(ScanDbTestAccess::evictionQueue(db).isEmpty());
        setCacheSize(size);
        QList<QString> queued;
        for (int i = 0; i < files; ++i) {
            const QString id = QStringLiteral("file-%1").arg(i);
            db.addToCache(scanRequest(id), false, false);
            queued.append(id);
        }
        // Queued after all were added, so that only the last addition evicts.
        for (const QString& id : std::as_const(queued))
            db.addToCacheIds(id);
        db.addToCache(scanRequest(QStringLiteral("new")), false, false);

        // For size 10 this is file-54 to file-63, in the order they were queued, which the
        // remaining queue must keep.
        const QList<QString> youngest = queued.mid(files - size);
        EXPECT_EQ(ScanDbTestAccess::evictionQueue(db), youngest);
        QStringList expected{QStringLiteral("new")};
        expected += youngest;
        // The cached ids come back sorted as text, so file-9 follows file-63 and the queue's order
        // cannot be used here.
        expected.sort();
        EXPECT_EQ(cached(), expected);
    }
}

TEST_F(ScanDbCache, PollersOfAFileBeingWrittenAndWritersOfNewFilesAcrossTheCacheSeeEveryChange)
{
    constexpr int writers = 12;
    constexpr int pollers = 8;
    constexpr int files = 150;
    constexpr int size = 16;
    setCacheSize(size);
    const QString hot = QStringLiteral("hot");
    // Never queued, so it stays in the cache through all the evictions the writers cause.
    db.addToCache(scanRequest(hot), false, false);

    std::atomic<bool> written{false};
    std::atomic<int> wrongReads{0};
    std::atomic<int> staleKept{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < files; ++i) {
                const QString id = QStringLiteral("w%1-%2").arg(w).arg(i);
                // Pending, then registered over it, then finished and queued:
                // each new file's path through the cache.
                db.addPendingDataId(id, scanRequest(id));
                ScanRequest registered = scanRequest(id);
                // Gives each file its own id from 1 to 1800: writer 11 and file 149 give 11 * 150
                // + 149 + 1. The read below can thus tell the registered request from the pending
                // one.
                registered.requestId = quint64(w * files + i + 1);
                db.addToCache(registered, false, true);
                // Read before the id is queued, so no other thread's addition can have evicted it
                // yet.
                const std::unique_ptr<ScanRequest> read = db.queryScanRequest(id);
                if (!read || read->requestId != registered.requestId)
                    ++lost;
                db.addToCacheIds(id);
                // A single writer changes the hot entry, so its size can only grow and ends at
                // exactly 150.
                if (w == 0) {
                    ScanDbTestAccess::update(db, hot, [](CachedScanRequest& entry) { ++entry.request->size; });
                }
            }
            if (w == 0)
                written = true;
        });
    }
    for (int p = 0; p < pollers; ++p) {
        threads.emplace_back([&] {
            quint64 last = 0;
            // Bounded: the writer ends after a fixed number of changes.
            for (bool done = false; !done;) {
                // Taken before the query, so that a poller which sees the flag still makes one
                // full pass over the final state.
                done = written.load();
                // The query sets the stamp for the state it read. Both document calls below take
                // it, which ties a kept document to that state.
                tesk::core::CacheStamp stamp;
                const std::unique_ptr<ScanRequest> read = db.queryScanRequest(hot, stamp);
                if (!read || read->size < last) {
                    ++wrongReads;
                    // Goes back to the loop condition, so a failed read cannot keep the poller
                    // running once done is set.
                    continue;
                }
                last = read->size;
                const auto kept = db.keptDocument(hot, stamp);
                // A document found under this stamp must show the size that was read with it, even
                // if the writer has changed the entry since.
                if (kept && kept->document.value(QStringLiteral("size")).toULongLong() != read->size)
                    ++staleKept;
                if (!kept) {
                    // The document is built from the same read that set the stamp. Pairing it with
                    // a newer or older stamp would let another poller take an outdated size for
                    // current.
                    db.keepDocument(hot, stamp,
                                    std::make_shared<const tesk::core::KeptDocument>(tesk::core::KeptDocument{
                                        QString(), {{QStringLiteral("size"), read->size}}}));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(wrongReads.load(), 0);
    EXPECT_EQ(staleKept.load(), 0);
    // The last addition leaves the queue within the size, and the cache holds
    // the queued files and the one never queued, nothing else.
    db.addToCache(scanRequest(QStringLiteral("last")), false, false);
    const QList<QString> queue = ScanDbTestAccess::evictionQueue(db);
    // The writers queued 12 * 150 = 1800 ids, far more than 16, so the queue must be exactly full
    // and not merely within the limit.
    EXPECT_EQ(queue.size(), size);
    QStringList expected{hot, QStringLiteral("last")};
    expected += queue;
    expected.sort();
    EXPECT_EQ(cached(), expected);
    const std::unique_ptr<ScanRequest> final = db.queryScanRequest(hot);
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->size, quint64(files));
}

TEST(ScanDbPrivateEvents, OnlyTheExactFailedPermanentlyEventEmitsTheSignal)
{
    struct Case
    {
        QVariantMap event;
        int emits;
    };
    const QString name = QStringLiteral("on_connection_failed_permanently");
    // The payload makes no difference; key and value must both match in case.
    const Case cases[] = {
        {{{QStringLiteral("event"), name}, {QStringLiteral("payload"), QString()}}, 1},
        {{{QStringLiteral("event"), name}}, 1},
        {{{QStringLiteral("event"), QStringLiteral("ON_CONNECTION_FAILED_PERMANENTLY")}}, 0},
        {{{QStringLiteral("event"), QStringLiteral("On_connection_failed_permanently")}}, 0},
        {{{QStringLiteral("event"), QStringLiteral("on_lost_connection")}}, 0},
        {{{QStringLiteral("Event"), name}}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        // A new object for each row, neither initialised nor connected to a module, since the
        // event is handed to it directly.
        ScanDbPrivate d;
        int emitted = 0;
        // A lambda connected without a context object runs directly within the emission, so the
        // count is final when handleEvent returns.
        QObject::connect(&d, &ScanDbPrivate::connectionFailedPermanently_signal, [&] { ++emitted; });
        d.handleEvent(c.event);
        EXPECT_EQ(emitted, c.emits) << c.event.value(QStringLiteral("event")).toString().toStdString();
    }
}

// Database modes 0, 1 and 3 keep no second copy: the scan database finds
// requests only in its own cache or in the scan tables.
TEST(PlainCachingWorker, FindsNothingAndLeavesTheOutputsAlone)
{
    CachingWorker worker;
    std::unique_ptr<ScanRequest> request;
    QString error;
    // Finding nothing is a success here, so a caller has to look at the request and not at the
    // return value.
    EXPECT_TRUE(worker.getCachedScanRequest(QStringLiteral("d1"), request, error));
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(error, QString());

    // Filled beforehand with one result, because an empty list could not show whether the call had
    // cleared it.
    QList<ScanResult> results{testsupport::filledScanResult()};
    EXPECT_TRUE(worker.getCachedScanResults(QStringLiteral("12"), QStringLiteral("d1"), results, 3, error));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().engineId, QStringLiteral("eng_1"));
    EXPECT_EQ(error, QString());
}

} // namespace
