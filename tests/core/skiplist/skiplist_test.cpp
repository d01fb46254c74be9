// The hash skip list answers from the last object of "/admin/config/skip" it
// was told, comparing hashes without regard to letter case.

#include "core/skiplist/skiplist.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace skiplist_test {

using tesk::core::Skiplist;

// Sample digests. MD5_LOWER is computed from MD5_UPPER, which must stay defined before it, since
// constants of one source file are initialised in the order written. SHA1 starts with the same 32
// digits as MD5_LOWER, so a lookup that compared prefixes would mix the two up.
const QString MD5_UPPER = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QString MD5_LOWER = MD5_UPPER.toLower();
const QString SHA1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString SHA256 = QStringLiteral("aa00000000000000000000000000000000000000000000000000000000000000");
const QString OTHER = QStringLiteral("ffffffffffffffffffffffffffffffff");

QVariantMap entry(const QString& comment)
{
    return {{"comment", comment}};
}

QVariantMap skipEntry(const QStringList& engines)
{
    return {{"comment", QString()}, {"engines", engines}};
}

TEST(Skiplist, AnswersFalseOrEmptyBeforeTheFirstNotification)
{
    const Skiplist skiplist;
    const QStringList hashes{MD5_LOWER, SHA1, SHA256};
    EXPECT_FALSE(skiplist.isBlacklisted(hashes));
    EXPECT_FALSE(skiplist.isWhitelisted(hashes));
    EXPECT_TRUE(skiplist.skippedEnginesForHashes(hashes).isEmpty());
}

TEST(Skiplist, FollowsOnlyTheExactSkipPath)
{
    Skiplist skiplist;
    EXPECT_EQ(skiplist.registerFor(), QList<QString>{QStringLiteral("/admin/config/skip")});
    const QVariantMap blacklisted{{"blacklist", QVariantMap{{SHA1, entry("x")}}}};
    skiplist.notify(QStringLiteral("/admin/config/skip"), blacklisted);
    // Asserted, because the checks in the loop show nothing unless the hash was listed to begin
    // with.
    ASSERT_TRUE(skiplist.isBlacklisted({SHA1}));
    // The keys differ from the followed path by case, by one letter more and by one letter less.
    // Each brings an empty object, which would clear the blacklist if it were taken.
    for (const char* key : {"/admin/config/SKIP", "/admin/config/skips", "/admin/config/ski"}) {
        SCOPED_TRACE(key);
        skiplist.notify(QString::fromLatin1(key), {});
        EXPECT_TRUE(skiplist.isBlacklisted({SHA1}));
    }
}

TEST(Skiplist, ComparesHashesWithoutRegardToLetterCase)
{
    Skiplist skiplist;
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"blacklist", QVariantMap{{MD5_UPPER, entry("upper")}}},
                     {"whitelist", QVariantMap{{SHA1, entry("lower")}}},
                     {"skip", QVariantMap{{MD5_UPPER, skipEntry({"A"})}}}});
    EXPECT_TRUE(skiplist.isBlacklisted({MD5_LOWER}));
    EXPECT_TRUE(skiplist.isBlacklisted({MD5_UPPER}));
    // One match among the hashes asked for is enough; OTHER is in no list.
    EXPECT_TRUE(skiplist.isWhitelisted({OTHER, SHA1.toUpper()}));
    EXPECT_EQ(skiplist.skippedEnginesForHashes({MD5_LOWER}), QStringList{"A"});
    EXPECT_FALSE(skiplist.isBlacklisted({}));
    EXPECT_TRUE(skiplist.skippedEnginesForHashes({}).isEmpty());
}

TEST(Skiplist, OneDigestInTwoCasesKeepsTheLaterLowerCaseKey)
{
    Skiplist skiplist;
    // A QVariantMap iterates in key order, whatever order it is written in here. At the first
    // letter "A" sorts before "a", so the upper-case key is read first and the lower-case one,
    // folding to the same digest, replaces it.
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"skip", QVariantMap{{MD5_UPPER, skipEntry({"upper"})}, {MD5_LOWER, skipEntry({"lower"})}}}});
    EXPECT_EQ(skiplist.skippedEnginesForHashes({MD5_UPPER}), QStringList{"lower"});
}

TEST(Skiplist, JoinsTheEnginesOfEveryMatchingEntryInTheOrderOfTheHashes)
{
    Skiplist skiplist;
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"skip", QVariantMap{{MD5_LOWER, skipEntry({"A", "B"})},
                                          {SHA1, skipEntry({"B", "C"})},
                                          {SHA256, QVariantMap{{"comment", "no engines"}}},
                                          {OTHER, skipEntry({"*"})}}}});
    // SHA1 is asked for first and gives B, C; MD5_LOWER then adds A, its B being there already. In
    // key order MD5_LOWER would come first and the answer would be A, B, C.
    EXPECT_EQ(skiplist.skippedEnginesForHashes({SHA1, MD5_LOWER}), (QStringList{"B", "C", "A"}));
    EXPECT_TRUE(skiplist.skippedEnginesForHashes({SHA256}).isEmpty());
    EXPECT_EQ(skiplist.skippedEnginesForHashes({OTHER}), QStringList{"*"});
}

TEST(Skiplist, KeepsTheThreeListsApart)
{
    Skiplist skiplist;
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"skip", QVariantMap{{OTHER, skipEntry({"A"})}}},
                     {"blacklist", QVariantMap{{SHA1, entry("both")}}},
                     {"whitelist", QVariantMap{{SHA1, entry("both")}, {SHA256, entry("white")}}}});
    EXPECT_FALSE(skiplist.isBlacklisted({OTHER}));
    EXPECT_FALSE(skiplist.isWhitelisted({OTHER}));
    EXPECT_TRUE(skiplist.isBlacklisted({SHA1}));
    EXPECT_TRUE(skiplist.isWhitelisted({SHA1}));
    EXPECT_FALSE(skiplist.isBlacklisted({SHA256}));
}

TEST(Skiplist, ANotificationReplacesEveryTableAndAbsentOrMisshapenMembersReadAsEmpty)
{
    Skiplist skiplist;
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"skip", QVariantMap{{OTHER, skipEntry({"A"})}}},
                     {"blacklist", QVariantMap{{SHA1, entry("black")}}},
                     {"whitelist", QVariantMap{{SHA256, entry("white")}}}});
    // No "whitelist", a list where an object belongs, an entry that is a text.
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                    {{"skip", QVariantList{OTHER}}, {"blacklist", QVariantMap{{MD5_LOWER, "not an object"}}}});
    // The whitelist of the first object must not outlive a second object that lacks the member.
    EXPECT_FALSE(skiplist.isWhitelisted({SHA256}));
    EXPECT_TRUE(skiplist.skippedEnginesForHashes({OTHER}).isEmpty());
    EXPECT_FALSE(skiplist.isBlacklisted({SHA1}));
    // The key alone lists a hash: the text in place of an entry changes nothing.
    EXPECT_TRUE(skiplist.isBlacklisted({MD5_LOWER}));
}

// Readers racing a writer see whole tables: each answer comes from one of the
// two objects, never from a mixture or from the cleared state in between.
TEST(Skiplist, ALookupDuringARebuildAnswersFromWholeTables)
{
    // Tags both entries with the same generation, so that one answer shows which object each half
    // came from.
    const auto object = [](const char* first, const char* second) {
        return QVariantMap{{"skip", QVariantMap{{MD5_LOWER, skipEntry({QString::fromLatin1(first)})},
                                                {SHA1, skipEntry({QString::fromLatin1(second)})}}}};
    };
    const QVariantMap old = object("old1", "old2");
    const QVariantMap fresh = object("new1", "new2");
    Skiplist skiplist;
    // Filled before the readers start; otherwise their first lookups could find empty tables and
    // count as mixed.
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY, old);

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> lookups{0};
    const auto reader = [&] {
        // The readers share the count, so they go on until the writer is done and at least 200
        // lookups have been made between them, even if the writer finishes first.
        while (!done.load() || lookups.load() < 200) {
            // Both hashes go into one call, as two calls could rightly fall on either side of a
            // rebuild.
            const QStringList engines = skiplist.skippedEnginesForHashes({MD5_LOWER, SHA1});
            if (engines != QStringList{"old1", "old2"} && engines != QStringList{"new1", "new2"})
                ++mixed;
            ++lookups;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    for (int round = 0; round < 500; ++round)
        skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY, round % 2 == 0 ? fresh : old);
    // Round 499, the last of the loop, sends the old object; this call settles which one the final
    // check must find.
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY, fresh);
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(skiplist.skippedEnginesForHashes({MD5_LOWER, SHA1}), (QStringList{"new1", "new2"}));
}

} // namespace skiplist_test
