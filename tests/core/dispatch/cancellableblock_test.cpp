/*
 * Checks when a workflow block regards its run as cancelled, by the verdicts of requests cached in
 * a scan database. The fixture caches six requests and puts the database into the registry that
 * the context hands to the blocks. A test then sets the context's variables and starts a block
 * whose data_id option refers to the variable of that name. The services and variables must be in
 * place before start(), because run() asks at once.
 */
#include "core/dispatch/cancellableblock.h"

#include "core/scandbtestaccess.h"

#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::CancellableBlock;
using tesk::core::ScanRequest;

namespace {

// Counts the cancellations reported to it; run() asks once.
class CountingBlock : public CancellableBlock
{
public:
    using CancellableBlock::CancellableBlock;
    // Returns true even when cancelled, so a successful start says nothing about the answer; the
    // test reads that from the member.
    bool run() override
    {
        answer = checkCancelled();
        return true;
    }
    void handleCancelled() override { ++calls; }

    bool answer = false;
    int calls = 0;
};

// Keeps the base's empty hook.
class PlainBlock : public CancellableBlock
{
public:
    using CancellableBlock::CancellableBlock;
    // Here the answer is the result of the run, so a successful start means cancelled.
    bool run() override { return checkCancelled(); }
};

// Requests cached in a real, unstarted scan database reached through the
// run's registry: "cancelled-*" with the verdict Cancelled, "running-*" In
// Progress.
class CancellableBlockCheck : public testsupport::UnstartedScanDb
{
protected:
    void SetUp() override
    {
        UnstartedScanDb::SetUp();
        for (const char* id : {"cancelled-file", "cancelled-batch", "cancelled-archive", "running-file",
                               "running-batch", "running-archive"}) {
            ScanRequest request = testsupport::scanRequest(QString::fromLatin1(id));
            // The prefix of the id decides the verdict, so the case table shows which requests are
            // cancelled.
            if (request.dataId.startsWith(QLatin1String("cancelled")))
                request.verdict = Verdict::Cancelled;
            db.addToCache(request, false, false);
        }
        registry.add(&db);
        context.m_services = &registry;
    }

    // Runs a counting block on the context with variables set.
    std::pair<bool, int> check(const QVariantMap& variables)
    {
        // Replaces the variables of the previous case, so that its batch_id or archive cannot
        // decide this one.
        context.m_variables = variables;
        CountingBlock block(context);
        EXPECT_TRUE(block.start({{QStringLiteral("data_id"), QStringLiteral("&data_id")}}));
        return {block.answer, block.calls};
    }

    tesk::ServiceRegistry registry;
    tesk::workflow::WorkflowContext context;
};

TEST_F(CancellableBlockCheck, TheBatchIsAskedFirstThenTheArchiveOrElseTheFileOfTheOption)
{
    struct Case
    {
        const char* name;
        QVariantMap variables;
        bool cancelled;
    };
    // A cancelled batch is enough by itself; a running or uncached one passes the question on. An
    // archive then takes the place of the option's file: with a cancelled file and a running
    // archive the answer is false. An id that is not cached counts as not cancelled.
    const Case cases[] = {
        {"the option's file only", {{"data_id", "cancelled-file"}}, true},
        {"the option's file running", {{"data_id", "running-file"}}, false},
        {"the archive replaces the option", {{"data_id", "running-file"}, {"archive", "cancelled-archive"}}, true},
        {"the option is not asked beside an archive",
         {{"data_id", "cancelled-file"}, {"archive", "running-archive"}}, false},
        {"a cancelled batch", {{"data_id", "running-file"}, {"batch_id", "cancelled-batch"}}, true},
        {"a running batch, a cancelled file", {{"data_id", "cancelled-file"}, {"batch_id", "running-batch"}}, true},
        {"an uncached batch, a running file", {{"data_id", "running-file"}, {"batch_id", "unknown"}}, false},
        {"nothing cached", {{"data_id", "unknown"}}, false},
    };
    for (const Case& c : cases) {
        const auto [answer, calls] = check(c.variables);
        EXPECT_EQ(answer, c.cancelled) << c.name;
        EXPECT_EQ(calls, c.cancelled ? 1 : 0) << c.name;
    }
}

TEST_F(CancellableBlockCheck, AnEvictedRequestIsNoLongerCancelled)
{
    // Eviction takes the verdict along, so the answer turns to false and the hook stays uncalled.
    db.addToCacheIds(QStringLiteral("cancelled-file"));
    // The next add evicts what is queued beyond the cache size of 0.
    db.addToCache(testsupport::scanRequest(QStringLiteral("newcomer")), false, false);

    EXPECT_EQ(check({{QStringLiteral("data_id"), QStringLiteral("cancelled-file")}}), std::make_pair(false, 0));
}

TEST_F(CancellableBlockCheck, EveryCheckAfterACancellationCallsTheHookAgain)
{
    context.m_variables = {{QStringLiteral("data_id"), QStringLiteral("cancelled-file")}};
    CountingBlock block(context);
    ASSERT_TRUE(block.start({{QStringLiteral("data_id"), QStringLiteral("&data_id")}}));
    // The run inside start() made the first call of the hook; this direct check makes the second.
    EXPECT_TRUE(block.checkCancelled());
    EXPECT_EQ(block.calls, 2);

    // A block without its own hook gets the answer alone.
    PlainBlock plain(context);
    EXPECT_TRUE(plain.start({{QStringLiteral("data_id"), QStringLiteral("&data_id")}}));
    EXPECT_EQ(plain.getAvailableOptions().keys(), QList<QString>{QStringLiteral("data_id")});
}

} // namespace
