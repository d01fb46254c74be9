/*
 * Checks where ScanDb takes scan results, a verdict and an origin from: the entry in its cache, or
 * the caching worker below it. A test first puts results in the worker and an entry in the cache,
 * then queries the database object, and last looks into the entry through ScanDbTestAccess to see
 * what the query left there. The worker's call log tells whether it was asked. The worker's
 * results have to be in place before the query, because a query may copy them into the entry.
 */
#include "core/scandb/scandb.h"

#include "core/scandbtestaccess.h"
#include "scantestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using tesk::core::CachedScanRequest;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanResult;

namespace {

// Results made here differ in nothing but the engine id, so comparing engine ids is enough to tell
// which source an answer came from.
ScanResult resultOf(const char* engineId)
{
    ScanResult result = testsupport::filledScanResult();
    result.engineId = QString::fromLatin1(engineId);
    return result;
}

QStringList enginesOf(const QList<ScanResult>& results)
{
    QStringList engines;
    for (const ScanResult& result : results)
        engines.append(result.engineId);
    return engines;
}

using ScanResultsFromMemory = testsupport::UnstartedScanDb;

// The service is never started: a command sent to the database would crash
// the test, so each row also shows that none was sent.
TEST_F(ScanResultsFromMemory, TheCacheEntryAnswersOnceLoadedAndIsFilledOnlyWhenAllowed)
{
    using Loaded = std::optional<QStringList>;
    struct Case
    {
        const char* what;
        Loaded loadedBefore; // nullopt: results not loaded
        bool useCache;
        QStringList answer;
        bool workerAsked;
        // Unset expects the entry to be still marked as not loaded, while an empty list expects it
        // loaded with no results. The two must stay apart, because the first sends a query to the
        // worker and the second answers it.
        Loaded loadedAfter;
    };
    const Case cases[] = {
        {"a loaded empty entry answers empty", QStringList(), true, {}, false, QStringList()},
        {"a loaded entry answers its own list", QStringList{"cached"}, true, {"cached"}, false, QStringList{"cached"}},
        {"without the cache a loaded entry is not read", QStringList{"cached"}, false, {"worker"}, true,
         QStringList{"cached"}},
        {"without the cache an entry is not filled", std::nullopt, false, {"worker"}, true, std::nullopt},
        {"the worker's results fill the entry", std::nullopt, true, {"worker"}, true, QStringList{"worker"}},
    };
    worker->holdResults(QStringLiteral("12"), {resultOf("worker")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument replaces the entry the row before left, so its results and loaded flag
        // cannot leak into this row.
        db.addToCache(testsupport::scanRequest(QStringLiteral("d1")), c.loadedBefore.has_value(), true);
        if (c.loadedBefore) {
            ScanDbTestAccess::update(db, QStringLiteral("d1"), [&](CachedScanRequest& entry) {
                for (const QString& engine : *c.loadedBefore)
                    entry.results.append(resultOf(engine.toLatin1().constData()));
            });
        }
        // The call log grows over all rows, so a row can only be judged by whether the log got
        // longer during its own query.
        const qsizetype callsBefore = worker->calls().size();

        EXPECT_EQ(enginesOf(db.queryScanResults(QStringLiteral("d1"), 12, 300, c.useCache)), c.answer);

        EXPECT_EQ(worker->calls().size() > callsBefore, c.workerAsked);
        if (c.workerAsked) {
            EXPECT_EQ(worker->calls().constLast(), QStringLiteral("getCachedScanResults 12 d1 300"));
        }
        // Stays unset unless the entry says its results are loaded, which makes it comparable with
        // the table's optional lists.
        Loaded after;
        ScanDbTestAccess::update(db, QStringLiteral("d1"), [&](CachedScanRequest& entry) {
            if (entry.resultsLoaded)
                after = enginesOf(entry.results);
        });
        EXPECT_EQ(after, c.loadedAfter);
    }
}

// Readers that miss the entry at once all ask below it and race to fill it.
// Run under ThreadSanitizer.
TEST_F(ScanResultsFromMemory, ConcurrentReadersOfAnUnloadedEntryAllGetItsResults)
{
    worker->holdResults(QStringLiteral("12"), {resultOf("worker")});
    // Added as not loaded, so the first readers find no results in the entry and have to go to the
    // worker.
    db.addToCache(testsupport::scanRequest(QStringLiteral("d1")), false, false);
    // The threads only count mismatches, and the main thread checks the sum after the joins. With
    // 16 readers of 50 rounds that covers 800 queries.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                // The whole list is compared, so two racing readers that both appended would show
                // up as "worker" twice.
                if (enginesOf(db.queryScanResults(QStringLiteral("d1"), 12, 300, true)) != QStringList{"worker"})
                    ++wrong;
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(wrong.load(), 0);
    // The entry itself must also end with one result, however many readers fetched the list at the
    // start.
    ScanDbTestAccess::update(db, QStringLiteral("d1"), [](CachedScanRequest& entry) {
        EXPECT_TRUE(entry.resultsLoaded);
        EXPECT_EQ(enginesOf(entry.results), QStringList{"worker"});
    });
}

TEST_F(ScanResultsFromMemory, TheVerdictAndOriginOfACachedRequestComeFromMemory)
{
    tesk::core::ScanRequest request = testsupport::scanRequest(QStringLiteral("d1"), QStringLiteral("extracted"));
    request.verdict = tesk::Verdict::Infected;
    db.addToCache(request, false, false);

    // With the database not started and nothing held in the worker, the cached request is the one
    // place these answers can come from.
    EXPECT_EQ(db.getVerdict(QStringLiteral("d1"), 12), std::optional<tesk::Verdict>(tesk::Verdict::Infected));
    EXPECT_EQ(db.getOrigin(QStringLiteral("d1")), tesk::core::Origin::Extracted);
}

} // namespace
