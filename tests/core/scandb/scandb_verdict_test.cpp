/*
 * Checks how verdicts and related facts are folded into a cached request, and how a batch is
 * closed. Step verdicts and engine verdicts go in through one call but follow different rules: an
 * override, once stored, resists later step verdicts, while engine verdicts are weighed by
 * priority alone. The fixture supplies the cached request d1, a recording worker and a log
 * capture, so a test can also prove that nobody was told. Closing a batch works on a plain request
 * and needs no cache.
 */
#include "core/scandb/scandb.h"

#include "core/scandbtestaccess.h"
#include "scantestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreconstants.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

namespace scandb_verdict_test {

using tesk::Verdict;
using tesk::core::CachedScanRequest;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using testsupport::scanRequest;

namespace {

const QString D1 = QStringLiteral("d1");

// Takes any code from the tables, including 500, which the fold treats as a verdict it does not
// know.
Verdict v(int code)
{
    return Verdict(quint16(code));
}

class ScanDbVerdicts : public testsupport::OneCachedScanRequest
{
};

TEST_F(ScanDbVerdicts, StepVerdictsFoldByOverridesAllowedVerdictsAndPriorities)
{
    struct Step
    {
        int arriving;
        // The verdict stored after this step. Steps build on each other, so a row's result depends
        // on all the steps before it.
        int expected;
        int debugLog; // 3759, 3760 or 0 for none
    };
    struct Sequence
    {
        const char* name;
        QSet<Verdict> allowed;
        QList<Step> steps;
    };
    // In the first sequence, 2 loses to 1, 19 replaces it, and 7 then replaces 19 as an override,
    // logged as 3760. When 19 arrives again the stored 7 stands, logged as 3759. The last sequence
    // shows that 8 stands even against 7, another override.
    const Sequence sequences[] = {
        {"infected, cancelled, whitelisted", {},
         {{1, 1, 0}, {2, 1, 0}, {19, 19, 0}, {1, 19, 0}, {7, 7, 3760}, {19, 7, 3759}}},
        {"cancelled at once", {}, {{19, 19, 0}}},
        {"unlisted verdict", {}, {{500, 255, 0}, {0, 0, 0}, {500, 0, 0}}},
        {"internal failed is stored as failed", {}, {{0, 0, 0}, {1001, 3, 0}, {2, 2, 0}}},
        {"internal not scanned", {}, {{1006, 10, 0}}},
        {"sanitized never counts", {}, {{1003, 255, 0}, {0, 0, 0}, {1003, 0, 0}}},
        {"override beats a higher priority", {}, {{7, 7, 3760}, {1, 7, 3759}}},
        {"override replaces a higher priority", {}, {{1, 1, 0}, {8, 8, 3760}, {7, 8, 3759}}},
        {"leaving the allowed verdicts wins", {v(0)}, {{0, 0, 0}, {10, 10, 0}}},
        {"entering the allowed verdicts loses", {v(0)}, {{10, 10, 0}, {0, 10, 0}}},
        {"outside the allowed verdicts priorities count", {v(0)}, {{10, 10, 0}, {1, 1, 0}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Caches d1 anew for each sequence, so the fold starts from In Progress, 255. That is why
        // an unlisted 500 arriving first leaves 255 behind.
        cacheD1([&](ScanRequest& request) { request.allowedResults = sequence.allowed; });
        for (const Step& step : sequence.steps) {
            // The log runs on through all sequences, so each step is measured by the difference.
            const int before3759 = log.countId(3759);
            const int before3760 = log.countId(3760);
            // In Progress as the engine verdict leaves that fold alone, so only the step verdict
            // is under test.
            db.finishScanRequest(D1, v(step.arriving), Verdict::InProgress);
            EXPECT_EQ(int(d1().verdict), step.expected) << step.arriving;
            EXPECT_EQ(log.countId(3759) - before3759, step.debugLog == 3759 ? 1 : 0) << step.arriving;
            EXPECT_EQ(log.countId(3760) - before3760, step.debugLog == 3760 ? 1 : 0) << step.arriving;
        }
    }
}

TEST_F(ScanDbVerdicts, EngineVerdictsFoldByPriorityAndAnOverrideThereDoesNotStick)
{
    struct Case
    {
        int current;
        int arriving;
        int expected;
    };
    // A stored 7 gives way to 0 and a stored 8 to 2, which the step fold would refuse. An arriving
    // 7 loses to 1 by priority, and 1001 is stored as 3 here too.
    const Case cases[] = {
        {255, 0, 0}, {7, 0, 0}, {8, 2, 2}, {0, 1, 1}, {1, 0, 1},
        {0, 1001, 3}, {2, 255, 2}, {1, 7, 1}, {0, 8, 8},
    };
    for (const Case& c : cases) {
        ScanRequest request;
        request.currentAvVerdict = v(c.current);
        // Works on a bare request, without the cache or any lock around it.
        ScanDb::updateCurVeltrixVerdict(&request, v(c.arriving));
        EXPECT_EQ(int(request.currentAvVerdict), c.expected) << c.current << " + " << c.arriving;
    }

    // Through the step fold: both verdicts change in one call, and a step
    // verdict of In Progress changes neither.
    db.finishScanRequest(D1, Verdict::InProgress, v(1));
    EXPECT_EQ(d1().currentAvVerdict, Verdict::InProgress);
    db.finishScanRequest(D1, v(7), v(7));
    db.finishScanRequest(D1, v(1), v(0));
    // The same pair of calls leaves the two folds apart: the step verdict holds on to 7 against 1,
    // while the engine verdict moves from 7 to 0.
    EXPECT_EQ(d1().verdict, v(7));
    EXPECT_EQ(d1().currentAvVerdict, v(0));
}

TEST(CoreOverrideVerdicts, AreWhitelistedAndBlacklistedWhilePrioritiesStayInTheOneTable)
{
    EXPECT_EQ(tesk::core::highestPriorities, (QSet<Verdict>{Verdict::Whitelisted, Verdict::Blacklisted}));
    // Infected ranks above both: they override by membership, not by rank.
    EXPECT_LT(tesk::verdictToPriority(Verdict(1)), tesk::verdictToPriority(Verdict::Whitelisted));
    // A smaller priority number means a higher rank.
    EXPECT_LT(tesk::verdictToPriority(Verdict(1)), tesk::verdictToPriority(Verdict::Blacklisted));
}

TEST_F(ScanDbVerdicts, AnUncachedDataIdChangesNothingAndTellsNoOne)
{
    const QString ghost = QStringLiteral("ghost");
    // Each call below names an id that is not in the cache. It must neither create an entry nor
    // fall back to the worker or the log.
    db.insertScanResult(ghost, testsupport::filledScanResult());
    db.setIsBlocked(ghost, false, {v(1)});
    db.setWorstChildrenId(ghost, 5, QStringLiteral("worst"));
    db.finishScanRequest(ghost, v(1), v(1));
    db.setParent(ghost, QStringLiteral("nobody"), 0, true);

    EXPECT_FALSE(db.isCancelled(ghost));
    EXPECT_EQ(ScanDbTestAccess::cachedIds(db), QStringList{D1});
    EXPECT_TRUE(worker->calls().isEmpty());
    EXPECT_TRUE(log.sync().isEmpty());
}

TEST_F(ScanDbVerdicts, ResultsBlockingWorstChildAndCancellationLandOnTheCachedRequest)
{
    db.insertScanResult(D1, testsupport::filledScanResult());
    db.insertScanResult(D1, testsupport::filledScanResult());
    db.setIsBlocked(D1, false, {v(1), v(2)});
    // An empty worst id is not passed on to the worker: the one call expected below is for 42.
    db.setWorstChildrenId(D1, 41, QString());
    db.setWorstChildrenId(D1, 42, QStringLiteral("worst"));
    EXPECT_FALSE(db.isCancelled(D1));
    db.finishScanRequest(D1, Verdict::Cancelled, Verdict::InProgress);

    const ScanRequest after = d1();
    // Each inserted result is counted on the request and appended to the entry, so the two numbers
    // must agree.
    EXPECT_EQ(after.avEngineCount, 2u);
    EXPECT_FALSE(after.blocked);
    EXPECT_EQ(after.blockedReason, (QSet<Verdict>{v(1), v(2)}));
    EXPECT_EQ(after.worstRequestId, 42u);
    EXPECT_TRUE(db.isCancelled(D1));
    qsizetype results = 0;
    // Starts as true so that the false expected below must come from the entry. Inserting results
    // does not mark them as loaded, so a query still knows the list may be incomplete.
    bool loaded = true;
    ScanDbTestAccess::update(db, D1, [&](CachedScanRequest& entry) {
        results = entry.results.size();
        loaded = entry.resultsLoaded;
    });
    EXPECT_EQ(results, 2);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(worker->calls(), QStringList{"updateCachedWorstDataId d1 42 worst"});
}

TEST_F(ScanDbVerdicts, SetParentCountsTheChildOnlyWithACachedParentWhenAsked)
{
    db.addToCache(scanRequest(QStringLiteral("archive")), false, false);
    // Of the three calls, the first two ask for counting and the last does not, which gives 2. The
    // second counts although its child is not cached, since only the parent needs an entry.
    db.setParent(D1, QStringLiteral("archive"), 99, true);
    db.setParent(QStringLiteral("uncached-child"), QStringLiteral("archive"), 0, true);
    db.setParent(D1, QStringLiteral("archive"), 0, false);

    EXPECT_EQ(d1().parentDataId, QStringLiteral("archive"));
    qint64 counted = -1;
    ScanDbTestAccess::update(db, QStringLiteral("archive"),
                             [&](CachedScanRequest& entry) { counted = entry.request->extractedNum; });
    EXPECT_EQ(counted, 2);
    EXPECT_TRUE(worker->calls().isEmpty());
}

TEST(ScanDbBatchClose, ClosesWithItsVerdictItsStartAndItsAllowedVerdicts)
{
    struct Case
    {
        const char* name;
        int verdict;
        bool blocked;
        QSet<Verdict> allowed;
        // 0 stands for no start time, in which case the duration runs from when the data was
        // received.
        quint64 startTime;
        int storedVerdict;
        bool storedBlocked;
    };
    // One minute back, so the two possible starts are clearly apart: a start 30 seconds later
    // gives a duration near 30000, the receive time one near 60000.
    const qint64 received = QDateTime::currentMSecsSinceEpoch() - 60000;
    // Only the second row changes the flag, because its final verdict 0 is among the allowed ones.
    // An empty allowed set permits nothing and leaves the flag as given.
    const Case cases[] = {
        {"in progress becomes failed", 255, true, {}, 0, 3, true},
        {"an allowed final verdict unblocks", 0, true, {v(0)}, quint64(received + 30000), 0, false},
        {"a verdict outside the allowed ones keeps the flag", 1, false, {v(0)}, 0, 1, false},
        {"no allowed verdicts keep the flag", 0, true, {}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRequest batch = scanRequest(QStringLiteral("b"), QStringLiteral("batch"));
        batch.receiveDataTimestamp = received;
        batch.startTime = c.startTime;
        batch.allowedResults = c.allowed;
        // The clock is read on both sides of the call. The duration uses a reading in between, so
        // it is checked against a range and not an exact value.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ScanDb::_updateBatchBeforeFinalize(&batch, v(c.verdict), c.blocked);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        EXPECT_FALSE(batch.open);
        EXPECT_EQ(int(batch.verdict), c.storedVerdict);
        EXPECT_EQ(batch.blocked, c.storedBlocked);
        const qint64 start = c.startTime != 0 ? qint64(c.startTime) : received;
        EXPECT_GE(batch.duration, before - start);
        EXPECT_LE(batch.duration, after - start);
    }
    // A null batch must simply be ignored; the check is that the call returns.
    ScanDb::_updateBatchBeforeFinalize(nullptr, v(0), true);
}

} // namespace

}  // namespace scandb_verdict_test
