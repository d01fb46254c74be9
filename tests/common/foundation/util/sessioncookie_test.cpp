#include "common/foundation/util/sessioncookie.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct CookieRow
{
    const char* name;
    const char* product;
    const char* cookie;
    const char* sessionId;
};

const CookieRow COOKIE_TABLE[] = {
    {"AmongOtherCookies", "p", "theme=dark; session_id_p=0aBc9F; lang=en", "0aBc9F"},
    {"MixedCaseDigits", "p", "session_id_p=deadBEEF", "deadBEEF"},
    {"StartsOutsideTheHexadecimalDigits", "p", "session_id_p=g123", ""},
    {"DashEndsTheId", "p", "session_id_p=12ab-34cd; x=1", "12ab"},
    {"NameNotAnchored", "p", "xsession_id_p=aa11", "aa11"},
    {"FirstMatchWins", "p", "session_id_p=aa; session_id_p=bb", "aa"},
    {"OtherProduct", "p", "session_id_q=aa", ""},
    {"EmptyValue", "p", "session_id_p=", ""},
    {"NoCookie", "p", "", ""},
    {"ProductNameIsWhole", "prod", "session_id_p=aa; session_id_prod=bb", "bb"},
    {"EmptyProductName", "", "session_id_=cafe", "cafe"},
    {"NameIsCaseSensitive", "p", "SESSION_ID_P=aa", ""},
};

class SessionCookieTest : public testing::TestWithParam<CookieRow>
{
};

} // namespace

TEST_P(SessionCookieTest, SessionIdOfTheProduct)
{
    const CookieRow row = GetParam();
    const QMap<QString, QVariant> request{{"product_name", row.product}, {"rest.header.cookie", row.cookie}};
    EXPECT_EQ(tesk::getSessionIdFromCookie(request), QString::fromLatin1(row.sessionId));
    // The cached answer is the same.
    EXPECT_EQ(tesk::getSessionIdFromCache(row.product, row.cookie), QString::fromLatin1(row.sessionId));
}

INSTANTIATE_TEST_SUITE_P(Cookies, SessionCookieTest, testing::ValuesIn(COOKIE_TABLE), testsupport::rowName<CookieRow>);

TEST(SessionCookieCacheTest, AbsentEntriesReadAsEmptyTexts)
{
    EXPECT_EQ(tesk::getSessionIdFromCookie({}), "");
    EXPECT_EQ(tesk::getSessionIdFromCookie({{"rest.header.cookie", "session_id_=abc"}}), "abc");
    EXPECT_EQ(tesk::getSessionIdFromCookie({{"product_name", "p"}}), "");
}

TEST(SessionCookieCacheTest, BoundedWithoutChangingResults)
{
    const auto cookie = [](int i) {
        return QStringLiteral("n=%1; session_id_bound=%2").arg(QString::number(i), QString::number(i, 16));
    };
    const int headers = int(tesk::SESSION_ID_CACHE_CAPACITY) + 500;
    for (int i = 0; i < headers; ++i)
        ASSERT_EQ(tesk::getSessionIdFromCache("bound", cookie(i)), QString::number(i, 16));
    EXPECT_LE(tesk::sessionIdCacheSize(), tesk::SESSION_ID_CACHE_CAPACITY);
    // Evicted and cached headers alike still give their own id.
    for (int i = 0; i < headers; i += 97)
        EXPECT_EQ(tesk::getSessionIdFromCache("bound", cookie(i)), QString::number(i, 16)) << i;
    EXPECT_LE(tesk::sessionIdCacheSize(), tesk::SESSION_ID_CACHE_CAPACITY);
}

TEST(SessionCookieCacheTest, NoSessionIsNotCached)
{
    const qsizetype before = tesk::sessionIdCacheSize();
    EXPECT_EQ(tesk::getSessionIdFromCache("nocache", "other=1"), "");
    EXPECT_EQ(tesk::getSessionIdFromCache("nocache", ""), "");
    EXPECT_EQ(tesk::sessionIdCacheSize(), before);
}

TEST(SessionCookieCacheTest, ConcurrentLookups)
{
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&mismatches, t] {
            for (int i = 0; i < 2000; ++i) {
                const int n = (i * 7 + t) % 300;
                const QString id = QString::number(n + 0x100, 16);
                if (tesk::getSessionIdFromCache("mt", "session_id_mt=" + id) != id)
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(InsertEmptyCookieTest, ReplacesTheKeyWithExpiringHeaders)
{
    QMap<QString, QVariant> response{{"product_name", "p"},
                                     {"headers", QMap<QString, QVariant>{{"Other", "kept?"}}}};
    tesk::insertEmptyCookie(response, "headers");
    EXPECT_EQ(response.value("headers").toMap(),
              (QMap<QString, QVariant>{
                  {"Set-Cookie", "session_id_p=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'"},
                  {"clear-cookie", true}}));
    EXPECT_EQ(response.value("product_name"), "p");

    QMap<QString, QVariant> anonymous;
    tesk::insertEmptyCookie(anonymous, "h");
    EXPECT_EQ(anonymous.value("h").toMap().value("Set-Cookie"),
              "session_id_=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'");
    EXPECT_EQ(anonymous.value("h").toMap().value("clear-cookie").typeId(), QMetaType::Bool);
}
