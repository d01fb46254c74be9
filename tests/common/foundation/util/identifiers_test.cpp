#include "common/foundation/util/identifiers.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

const QString ALPHABET = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

} // namespace

TEST(DataIdTest, LowerCaseHexOfARandomUuid)
{
    static const QRegularExpression format(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = tesk::generateDataId();
        EXPECT_EQ(id.size(), 32);
        EXPECT_TRUE(format.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(RandomStringTest, LengthAndAlphabet)
{
    EXPECT_EQ(tesk::generateRandomString(0), QString());
    EXPECT_EQ(tesk::generateRandomString(1).size(), 1);
    const QString longest = tesk::generateRandomString(65535);
    ASSERT_EQ(longest.size(), 65535);
    for (const QChar c : longest)
        ASSERT_TRUE(ALPHABET.contains(c)) << c.unicode();
}

TEST(RandomStringTest, DrawsAreSpreadOverTheWholeAlphabet)
{
    // 62 * 1000 draws: every character appears, none far off its share
    // (expected 1000 each; the bounds are about 10 standard deviations).
    QHash<QChar, int> counts;
    for (const QChar c : tesk::generateRandomString(62 * 1000))
        ++counts[c];
    EXPECT_EQ(counts.size(), 62);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        EXPECT_GT(it.value(), 700) << it.key().unicode();
        EXPECT_LT(it.value(), 1300) << it.key().unicode();
    }
    EXPECT_NE(tesk::generateRandomString(32), tesk::generateRandomString(32));
}

TEST(RandomStringTest, ConcurrentCallers)
{
    std::vector<std::thread> threads;
    std::vector<QString> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = tesk::generateRandomString(4096); });
    for (std::thread& thread : threads)
        thread.join();
    QSet<QString> distinct;
    for (const QString& result : results) {
        EXPECT_EQ(result.size(), 4096);
        distinct.insert(result);
    }
    EXPECT_EQ(distinct.size(), 8);
}
