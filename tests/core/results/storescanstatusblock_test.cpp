#include "core/results/storescanstatusblock.h"

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::StoreScanStatusBlock;

namespace {

Verdict v(quint16 code)
{
    return static_cast<Verdict>(code);
}

TEST(StoreScanStatusBlockTest, ConsolidationKeepsTheHigherRankedVerdictAndTheFirstOnTies)
{
    struct Case
    {
        quint16 current;
        quint16 candidate;
        quint16 expected;
    };
    const Case cases[] = {
        {255, 0, 0},     // anything outranks In Progress
        {1, 2, 1},       // Infected over Suspicious, either way round
        {2, 1, 1},
        {19, 1, 19},     // Cancelled outranks all
        {1, 19, 19},
        {3, 1001, 1001}, // the forced failure outranks a plain Failed
        {1007, 1008, 1007}, // equal priority: the first stays
        {1008, 1007, 1008},
        {4, 3, 3},       // an unlisted code loses to a listed verdict
        {25, 4, 25},
        {4, 255, 4},     // against priority 255 it keeps its place first
        {255, 4, 255},
        {4, 1009, 4},
        {4, 11, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StoreScanStatusBlock::consolidateResult(v(c.current), v(c.candidate)), v(c.expected))
            << c.current << " then " << c.candidate;
}

} // namespace
