// "NotScanned" and "ScanError" on a real, unstarted scan database holding
// the request "d1", which records what each verdict call finds and passes it
// on to the real verdict fold.

#include "core/intake/scanoutcomeblocks.h"

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/scandb/scandb.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <optional>

namespace scanoutcomeblocks_test {

using tesk::Verdict;
using tesk::core::ScanDb;
using tesk::core::ScanRequest;

// The tests tie their parts together by this id: prepare() caches a request under it and names it
// in the "data_id" variable, the block hands it to the verdict call, and the checks read the
// request back with it.
const QString D1 = QStringLiteral("d1");

// Records each verdict call with the duration the request had at that
// moment, then folds it as the service does.
class RecordingScanDb : public ScanDb
{
public:
    // The verdicts are kept as plain numbers, so they compare directly with the tables below.
    // durationBefore tells the order of the block's two steps: a time means the duration was
    // stored before the verdict, -1 that it was not yet.
    struct Call
    {
        QString dataId;
        int requestVerdict;
        int scanVerdict;
        qint64 durationBefore;
    };

    RecordingScanDb()
        : ScanDb(nullptr)
    {
    }

    void finishScanRequest(const QString& dataId, const Verdict& requestVerdict, const Verdict& engineVerdict) override
    {
        // This must come before the base call, which changes the cached request. The copy taken
        // here is the state the block left.
        calls.append({dataId, int(requestVerdict), int(engineVerdict), cached(dataId).scanDuration});
        ScanDb::finishScanRequest(dataId, requestVerdict, engineVerdict);
    }

    // The cached copy as it is; a default request when not cached.
    ScanRequest cached(const QString& dataId)
    {
        ScanRequest copy;
        // The callback gets the cache's own entry. Copying the request out means that a later fold
        // does not alter what a test holds.
        tesk::core::ScanDbTestAccess::update(*this, dataId,
                                             [&](tesk::core::CachedScanRequest& entry) { copy = *entry.request; });
        return copy;
    }

    QList<Call> calls;
};

class ScanOutcomeBlocks : public testing::Test
{
protected:
    void SetUp() override
    {
        // The database is not started, so the worker is set by hand, before the first request is
        // cached.
        tesk::core::ScanDbTestAccess::setWorker(db, std::make_unique<testsupport::RecordingWorker>());
        services.add<ScanDb>(&db);
        context.m_services = &services;
    }

    // A fresh "d1" In Progress with the verdict given, and the run's
    // variables: its data id, a start 5 s ago, and the verdict reached so far
    // when given.
    void prepare(Verdict cachedVerdict, const std::optional<QVariant>& reached)
    {
        ScanRequest request;
        request.dataId = D1;
        request.verdict = cachedVerdict;
        db.addToCache(request, false, true);
        // One database serves all rows of a table. Clearing the calls here lets a test demand
        // exactly one call for the row it runs.
        db.calls.clear();
        // The assignment replaces the whole map, so a verdict reached in an earlier row does not
        // leak into this one.
        context.m_variables = {{QStringLiteral("data_id"), D1},
                               {QStringLiteral("scan_start_timestamp"), quint64(startedAt)}};
        if (reached)
            context.m_variables.insert(QStringLiteral("_result.scan_result"), *reached);
    }

    // Whether the duration is the time since the start, taken during the run.
    void expectDurationSince(qint64 duration, qint64 before)
    {
        // The exact time is unknown, so it is bounded from both sides. If the run begins 5002 ms
        // after startedAt and this check comes at 5004 ms, a duration of 5002 to 5004 passes.
        EXPECT_GE(duration, before - startedAt);
        EXPECT_LE(duration, QDateTime::currentMSecsSinceEpoch() - startedAt);
    }

    testsupport::LogCapture log;
    RecordingScanDb db;
    // The registry and the context hold plain pointers to the members above them. Members are
    // destroyed in reverse order, so the database outlives both.
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch() - 5000;
};

// The block passes on two verdicts: the option's own as the scan verdict, and the winner of that
// and the reached one as the request verdict. With 1 reached and "Not Scanned" (10) named, the
// call carries 1 and 10, and the cached request ends at 1.
TEST_F(ScanOutcomeBlocks, NotScannedFoldsTheNamedVerdictWithTheOneReachedAfterRecordingTheDuration)
{
    struct Row
    {
        const char* name;
        const char* verdict;
        std::optional<QVariant> reached;
        int requestVerdict;
        int scanVerdict;
        // This can differ from the verdict of the call: in the tie row the call carries 1002 and
        // the cached request then holds 255.
        int cachedAfter;
    };
    // Priority decides, not the size of the number: against 10, a reached 1 or 2 wins but a
    // reached 3 loses.
    const Row rows[] = {
        {"nothing reached", "Not Scanned", std::nullopt, 10, 10, 10},
        {"an infection reached wins", "Not Scanned", QVariant(1), 1, 10, 1},
        {"the name in other letter case", "nOT sCANNED", std::nullopt, 10, 10, 10},
        {"an unknown name is Not Scanned", "Nothing Of The Kind", std::nullopt, 10, 10, 10},
        {"a lower priority reached loses", "Not Scanned", QVariant(3), 10, 10, 10},
        {"the named verdict wins over a clean result", "Infected", QVariant(0), 1, 1, 1},
        // Has Vulnerability and Sanitized share a priority: the option's stays.
        {"a tie keeps the option's verdict", "Has Vulnerability", QVariant(1003), 1002, 1002, 255},
        {"a reached verdict given as text", "Not Scanned", QVariant(QStringLiteral("2")), 2, 10, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        prepare(Verdict::InProgress, row.reached);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("NotScanned"),
                                         {{QStringLiteral("verdict"), QString::fromLatin1(row.verdict)}}, context));
        ASSERT_EQ(db.calls.size(), 1);
        EXPECT_EQ(db.calls.first().dataId, D1);
        EXPECT_EQ(db.calls.first().requestVerdict, row.requestVerdict);
        EXPECT_EQ(db.calls.first().scanVerdict, row.scanVerdict);
        // The duration was read inside the verdict call, so a value in range proves that the block
        // had stored it by then.
        expectDurationSince(db.calls.first().durationBefore, before);
        EXPECT_EQ(int(db.cached(D1).verdict), row.cachedAfter);
    }
}

// ScanError passes 3 for both verdicts and leaves the outcome to the fold, so the cached verdict
// becomes 3 in the first row and stays at 0, 1 or 7 in the others.
TEST_F(ScanOutcomeBlocks, ScanErrorRecordsFailedThroughTheVerdictRulesThenTheDuration)
{
    struct Row
    {
        const char* name;
        Verdict cached;
        int cachedAfter;
    };
    const Row rows[] = {
        {"in progress becomes failed", Verdict::InProgress, 3},
        {"a clean result outranks failed", Verdict::NoThreatDetected, 0},
        {"an infection stays", Verdict::Infected, 1},
        {"an allow-list verdict overrides", Verdict::Whitelisted, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A reached verdict of 1 is present in each row, yet the call must carry 3: this block
        // does not take it into account.
        prepare(row.cached, QVariant(1));
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("ScanError"), {}, context));
        ASSERT_EQ(db.calls.size(), 1);
        EXPECT_EQ(db.calls.first().requestVerdict, 3);
        EXPECT_EQ(db.calls.first().scanVerdict, 3);
        // The duration follows the verdict.
        EXPECT_EQ(db.calls.first().durationBefore, -1);
        const ScanRequest after = db.cached(D1);
        expectDurationSince(after.scanDuration, before);
        EXPECT_EQ(int(after.verdict), row.cachedAfter);
        // The engine's verdict is 3 even in rows where the request's own verdict outranks it.
        EXPECT_EQ(int(after.currentAvVerdict), 3);
    }
}

// A false result from start() is the error transition. The missing option must be noticed before
// anything is stored, so the duration keeps its -1, and the failure shows up as a log line, not as
// an error variable.
TEST_F(ScanOutcomeBlocks, NotScannedWithoutItsVerdictTakesTheErrorTransitionAndRecordsNothing)
{
    prepare(Verdict::InProgress, std::nullopt);
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("NotScanned"), {}, context));
    EXPECT_TRUE(db.calls.isEmpty());
    EXPECT_EQ(db.cached(D1).scanDuration, -1);
    const QList<QString> lines = log.linesWithId(97);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Required option missing 'verdict'"))) << lines.first().toStdString();
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("_errorCode")));
}

TEST_F(ScanOutcomeBlocks, AbsentVariablesAndAnUncachedRequestAreNoFault)
{
    prepare(Verdict::InProgress, std::nullopt);
    // This removes the data id and the start time, while "d1" stays in the cache to show that it
    // is not touched.
    context.m_variables.clear();
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("NotScanned"), {{QStringLiteral("verdict"), QStringLiteral("Not Scanned")}},
                                     context));
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("ScanError"), {}, context));
    // Both runs follow a single prepare(), so their calls add up, in the order of the runs.
    ASSERT_EQ(db.calls.size(), 2);
    EXPECT_EQ(db.calls.at(0).dataId, QString());
    EXPECT_EQ(db.calls.at(0).requestVerdict, 10);
    EXPECT_EQ(db.calls.at(1).requestVerdict, 3);
    // "d1" was not named, so it keeps its state.
    EXPECT_EQ(db.cached(D1).verdict, Verdict::InProgress);
    EXPECT_EQ(db.cached(D1).scanDuration, -1);
    EXPECT_TRUE(context.m_variables.isEmpty());
}

} // namespace scanoutcomeblocks_test
