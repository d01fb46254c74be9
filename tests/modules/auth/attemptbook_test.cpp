/*
 * Checks that a book of pending log-in attempts hands each one out at most once and within its
 * lifetime, and drops attempts by set-up or, past its cap, by age. The time is a parameter of add
 * and take, so the tests move the clock by hand and never sleep.
 */
#include "modules/auth/attemptbook.h"

#include <gtest/gtest.h>

namespace {

using tesk::auth::AttemptBook;
using tesk::auth::LoginAttempt;

// The clock's epoch; times in these tests are this or an offset from it.
const AttemptBook::Clock::time_point Start{};

LoginAttempt attemptOf(const char* setupId)
{
    return {QString::fromLatin1(setupId), "nonce", "verifier", QStringLiteral("digest")};
}

TEST(AttemptBookTest, AnAttemptIsTakenOnce)
{
    AttemptBook book;
    const QString state = book.add(attemptOf("a"), Start);

    const std::optional<LoginAttempt> taken = book.take(state, Start);

    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->setupId, "a");
    EXPECT_EQ(taken->nonce, "nonce");
    EXPECT_EQ(taken->codeVerifier, "verifier");
    EXPECT_EQ(taken->browserDigest, "digest");
    EXPECT_FALSE(book.take(state, Start));
}

TEST(AttemptBookTest, AnAttemptLastsItsLifetimeAndNoLonger)
{
    AttemptBook book;
    const QString kept = book.add(attemptOf("a"), Start);
    const QString late = book.add(attemptOf("a"), Start);

    // The end is exclusive: one millisecond before Lifetime succeeds, exactly Lifetime fails.
    EXPECT_TRUE(book.take(kept, Start + AttemptBook::Lifetime - std::chrono::milliseconds(1)));
    EXPECT_FALSE(book.take(late, Start + AttemptBook::Lifetime));
}

TEST(AttemptBookTest, ForgettingASetUpDropsOnlyItsAttempts)
{
    AttemptBook book;
    const QString dropped = book.add(attemptOf("a"), Start);
    const QString kept = book.add(attemptOf("b"), Start);

    book.forget(QStringLiteral("a"));

    EXPECT_FALSE(book.take(dropped, Start));
    EXPECT_TRUE(book.take(kept, Start));
}

// Log-ins need no caller: however many are started, the book stays bounded
// and the newest attempts stay redeemable.
TEST(AttemptBookTest, BeyondTheCapTheOldestAttemptsAreDropped)
{
    AttemptBook book;
    const QString first = book.add(attemptOf("a"), Start);
    const QString second = book.add(attemptOf("a"), Start);
    QString last;
    // With first and second already in, the loop adds MaxPending - 1 more, MaxPending + 1 in all:
    // one too many, so just first must go.
    for (int i = 2; i < AttemptBook::MaxPending + 1; ++i)
        last = book.add(attemptOf("a"), Start + std::chrono::milliseconds(i));

    EXPECT_FALSE(book.take(first, Start)) << "the oldest made room";
    EXPECT_TRUE(book.take(second, Start));
    EXPECT_TRUE(book.take(last, Start));
}

} // namespace
