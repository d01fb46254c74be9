// The user-agent match of the rule filter and its process-wide cache.

#include "core/intake/selectworkflowbyruleblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace selectworkflowbyruleblock_test {

namespace {

using tesk::core::userAgentCacheSize;
using tesk::core::userAgentMatches;
using tesk::core::USER_AGENT_CACHE_CAPACITY;

// Each row pins one rule of the match. "^curl$" fails on "curl/7.88" because of its anchors, while
// plain "curl" is found anywhere in the agent. The broken "(curl" must not match even an agent
// with the same text, which shows that there is no fallback to a literal comparison.
TEST(UserAgentMatchTest, PatternsAreCaseInsensitiveUnanchoredAndABrokenOneMatchesNothing)
{
    struct Case
    {
        const char* pattern;
        const char* agent;
        bool matches;
    };
    const Case cases[] = {
        {"curl", "CURL/7.88", true},
        {"curl", "my curl client", true},
        {"^curl$", "curl/7.88", false},
        {"^curl$", "Curl", true},
        {"(curl", "(curl", false},
        {"", "", true},
        {"x", "", false},
    };
    // Twice: the second answers come from the cache.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            EXPECT_EQ(userAgentMatches(QString::fromLatin1(c.pattern), QString::fromLatin1(c.agent)), c.matches)
                << c.pattern << " on " << c.agent << ", round " << round;
        }
    }
}

// The cache must keep pattern and agent apart in its key. The first call stores a true answer;
// were the key the two texts joined, the second call would find that entry and return true.
TEST(UserAgentMatchTest, APatternAndAnAgentThatRunTogetherAlikeKeepTheirOwnAnswers)
{
    // "curl" + "curl/8" and "curlcurl/8" + "" read alike when joined.
    ASSERT_TRUE(userAgentMatches(QStringLiteral("curl"), QStringLiteral("curl/8")));
    EXPECT_FALSE(userAgentMatches(QStringLiteral("curlcurl/8"), QString()));
    ASSERT_TRUE(userAgentMatches(QStringLiteral("a"), QStringLiteral("a")));
    EXPECT_FALSE(userAgentMatches(QStringLiteral("aa"), QString()));
}

TEST(UserAgentMatchTest, AFullCacheIsEmptiedAndStillAnswersRight)
{
    // Agents come from clients: each new one is a new entry.
    int added = 0;
    // Earlier tests may have left entries, so the loop goes by the size and not by a fixed count.
    // The bound on added ends it after at most capacity + 1 calls if the size never gets there.
    while (userAgentCacheSize() < USER_AGENT_CACHE_CAPACITY && added <= USER_AGENT_CACHE_CAPACITY)
        userAgentMatches(QStringLiteral("agent-7"), QStringLiteral("fill %1").arg(added++));
    ASSERT_EQ(userAgentCacheSize(), USER_AGENT_CACHE_CAPACITY);

    // A new pair meeting a full cache empties it, so this answer is the one entry left. "fill 1"
    // was dropped with the rest and has to be worked out again below.
    EXPECT_TRUE(userAgentMatches(QStringLiteral("AGENT-7"), QStringLiteral("an agent-7 after the fill")));
    EXPECT_EQ(userAgentCacheSize(), 1);
    EXPECT_TRUE(userAgentMatches(QStringLiteral("AGENT-7"), QStringLiteral("an agent-7 after the fill")));
    EXPECT_FALSE(userAgentMatches(QStringLiteral("agent-7"), QStringLiteral("fill 1")));
}

TEST(UserAgentMatchTest, ManyThreadsMatchAtOnceAndAgree)
{
    // The threads only count mismatches, and the count is checked once all have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                const QString agent = QStringLiteral("client-%1/%2").arg(i % 50).arg(t % 2);
                // The digit before the slash must be 3: "client-13/1" matches with \d* taking the
                // 1, "client-3/0" with \d* taking nothing, and "client-30/0" does not. Six threads
                // share 100 different agents, so they keep meeting on the same entries.
                const bool expected = (i % 50) % 10 == 3;
                if (userAgentMatches(QStringLiteral("client-\\d*3/"), agent) != expected)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

} // namespace selectworkflowbyruleblock_test
