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
    QString cookie;
    const char* sessionId;
};

#define ID_A "0123456789abcdef0123456789abcdef"
#define ID_B "fedcba9876543210fedcba9876543210"

const CookieRow COOKIE_TABLE[] = {
    {"AmongOthers", "p", "theme=dark; session_id_p=" ID_A "; lang=en", ID_A},
    {"Alone", "p", "session_id_p=" ID_A, ID_A},
    {"BlanksAroundThePair", "p", "lang=en ;  session_id_p = " ID_A " ", ID_A},
    {"UpperCaseDigits", "p", "session_id_p=0123456789ABCDEF0123456789ABCDEF", ""},
    {"TooShort", "p", "session_id_p=0123456789abcdef", ""},
    {"TrailingCharacters", "p", "session_id_p=" ID_A "-x; a=1", ""},
    {"OneDigitTooMany", "p", "session_id_p=" ID_A "0", ""},
    {"NotHexadecimal", "p", "session_id_p=g123456789abcdef0123456789abcdef", ""},
    {"InsideAnotherCookiesValue", "p", "other=session_id_p=" ID_A, ""},
    {"LongerName", "p", "xsession_id_p=" ID_A, ""},
    {"FirstWellFormedWins", "p", "session_id_p=" ID_A "; session_id_p=" ID_B, ID_A},
    {"MalformedFirstIsPassedOver", "p", "session_id_p=zz; session_id_p=" ID_B, ID_B},
    {"OtherProduct", "p", "session_id_q=" ID_A, ""},
    {"EmptyValue", "p", "session_id_p=", ""},
    {"NoHeader", "p", "", ""},
    {"ProductPrefixOfAnother", "prod", "session_id_p=" ID_A "; session_id_prod=" ID_B, ID_B},
    {"NoProductName", "", "session_id_=" ID_A, ID_A},
    {"NameInOtherCase", "p", "SESSION_ID_P=" ID_A, ""},
    {"ProductNameIsNoPattern", ".*", "session_id_x=" ID_A, ""},
};

void PrintTo(const CookieRow& row, std::ostream* out)
{
    *out << row.name;
}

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
    EXPECT_EQ(tesk::getSessionIdFromCookie({{"rest.header.cookie", "session_id_=" ID_A}}), ID_A);
    EXPECT_EQ(tesk::getSessionIdFromCookie({{"product_name", "p"}}), "");
}

TEST(SessionCookieCacheTest, BoundedWithoutChangingResults)
{
    const auto id = [](int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); };
    const auto cookie = [&](int i) { return QStringLiteral("n=%1; session_id_bound=%2").arg(QString::number(i), id(i)); };
    const int headers = int(tesk::SESSION_ID_CACHE_CAPACITY) + 500;
    for (int i = 0; i < headers; ++i)
        ASSERT_EQ(tesk::getSessionIdFromCache("bound", cookie(i)), id(i));
    EXPECT_LE(tesk::sessionIdCacheSize(), tesk::SESSION_ID_CACHE_CAPACITY);
    // Evicted and cached headers alike still give their own id.
    for (int i = 0; i < headers; i += 97)
        EXPECT_EQ(tesk::getSessionIdFromCache("bound", cookie(i)), id(i)) << i;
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
                const QString id = QStringLiteral("%1").arg(n + 0x100, 32, 16, QLatin1Char('0'));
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
