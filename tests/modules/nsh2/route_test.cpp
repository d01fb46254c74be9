/*
 * Checks how a URL path and a method turn into an operation with a file id or into an HTTP
 * refusal, and which texts pass as file ids. The table's URLs hold placeholders that the test
 * replaces with a valid id or a near miss, and each row runs as a test of its own. Together the
 * rows fix which refusal wins: 404 for an unknown path, 400 for a malformed id whatever the
 * method, and 405 only when the path is well formed.
 */
#include "route.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

namespace route_test {

using tesk::nsh2::RouteKind;

// Sixteen digits repeated four times, 64 characters. It contains letters, so its upper-case form
// really is a different text.
const QString ID = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

struct RouteCase
{
    const char* url;
    const char* method;
    RouteKind kind;
    // The HTTP status of the refusal, 0 when the route is accepted.
    int refusal;
};

class RouteTest : public testing::TestWithParam<RouteCase>
{
};

// The near misses keep the full length of 64: 63 characters and a "g" for <nonhex>, "../" and 61
// characters for <dotted>.
TEST_P(RouteTest, PathAndMethodChooseTheOperationOrTheRefusal)
{
    const RouteCase& c = GetParam();
    // Texts of an id's length that are no id: the length alone must not pass.
    const QString url = QString::fromLatin1(c.url)
                            .replace(QLatin1String("<id>"), ID)
                            .replace(QLatin1String("<upper>"), ID.toUpper())
                            .replace(QLatin1String("<nonhex>"), ID.left(63) + QLatin1Char('g'))
                            .replace(QLatin1String("<dotted>"), QStringLiteral("../") + ID.left(61));
    const tesk::nsh2::Route route = tesk::nsh2::parseRoute(url, QString::fromLatin1(c.method));
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.refusal, c.refusal);
    // An upload has no id yet, and a refusal hands none out even if the path held a valid one: PUT
    // on /file/<id> gives 405 and an empty fileId.
    const bool named = c.kind != RouteKind::Upload && c.kind != RouteKind::Refused;
    EXPECT_EQ(route.fileId, named ? ID : QString());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    testing::Values(RouteCase{"/file", "POST", RouteKind::Upload, 0},
                    RouteCase{"/file/<id>", "GET", RouteKind::Download, 0},
                    RouteCase{"/file/<id>", "HEAD", RouteKind::Size, 0},
                    RouteCase{"/file/<id>", "DELETE", RouteKind::Remove, 0},
                    RouteCase{"/quarantine/<id>", "POST", RouteKind::Quarantine, 0},
                    RouteCase{"/file", "GET", RouteKind::Refused, 405},
                    RouteCase{"/file/<id>", "PUT", RouteKind::Refused, 405},
                    RouteCase{"/file/<id>", "POST", RouteKind::Refused, 405},
                    RouteCase{"/quarantine/<id>", "GET", RouteKind::Refused, 405},
                    RouteCase{"/file/../x", "GET", RouteKind::Refused, 400},
                    RouteCase{"/file/../x", "PUT", RouteKind::Refused, 400},
                    RouteCase{"/quarantine/../files/<id>", "POST", RouteKind::Refused, 400},
                    RouteCase{"/file/<nonhex>", "GET", RouteKind::Refused, 400},
                    RouteCase{"/file/<upper>", "DELETE", RouteKind::Refused, 400},
                    RouteCase{"/file/<dotted>", "GET", RouteKind::Refused, 400},
                    RouteCase{"/quarantine/<nonhex>", "POST", RouteKind::Refused, 400},
                    RouteCase{"/file/<id>/", "GET", RouteKind::Refused, 400},
                    RouteCase{"/file/", "GET", RouteKind::Refused, 400},
                    RouteCase{"/files/<id>", "GET", RouteKind::Refused, 404},
                    RouteCase{"/", "GET", RouteKind::Refused, 404},
                    RouteCase{"", "POST", RouteKind::Refused, 404}));

TEST(FileIdTest, OnlySixtyFourLowerCaseHexadecimalCharactersAreAnId)
{
    EXPECT_TRUE(tesk::nsh2::isFileId(ID));
    EXPECT_FALSE(tesk::nsh2::isFileId(ID.toUpper()));
    EXPECT_FALSE(tesk::nsh2::isFileId(ID.left(63)));
    // 65 characters, all of them valid: an id with something behind it must not pass as its first
    // 64.
    EXPECT_FALSE(tesk::nsh2::isFileId(ID + QLatin1Char('0')));
    EXPECT_FALSE(tesk::nsh2::isFileId(ID.left(63) + QLatin1Char('g')));
    // 62 + 2 makes 64 again, so only the check of the characters can refuse these path signs.
    EXPECT_FALSE(tesk::nsh2::isFileId(ID.left(62) + QStringLiteral("/.")));
    // A full-width digit is no digit of ours.
    EXPECT_FALSE(tesk::nsh2::isFileId(ID.left(63) + QChar(0xFF10)));
}

TEST(FileIdTest, NewIdsAreIdsAndNeverRepeat)
{
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = tesk::nsh2::newFileId();
        ASSERT_TRUE(tesk::nsh2::isFileId(id)) << id.toStdString();
        seen.insert(id);
    }
    // A set keeps equal ids once, so a single repeat would leave 999.
    EXPECT_EQ(seen.size(), 1000);
}

} // namespace route_test
