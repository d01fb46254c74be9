#include "workflow/blocks/ssoblocks.h"

#include <gtest/gtest.h>

namespace {

// A page asked for before a single-sign-on login; the browser is sent back
// there, so only paths of this server may pass.
TEST(SameOriginPathTest, KeepsOnlyPathsOfThisServer)
{
    const struct
    {
        QString asked;
        QString kept;
    } rows[] = {
        {"/dashboard?a=1", "/dashboard?a=1"},
        {"/", "/"},
        {"/history/7#top", "/history/7#top"},
        {"/a:b", "/a:b"},
        {"/%2F%2Fx", "/%2F%2Fx"},
        {"", "/"},
        {"dashboard", "/"},
        {"https://x", "/"},
        {"javascript:alert(1)", "/"},
        {"//x", "/"},
        {"/\\x", "/"},
        {"/a\r\nSet-Cookie: b=c", "/"},
        {"/a\nb", "/"},
        {QStringLiteral("/a") + QChar(0) + QStringLiteral("b"), "/"},
        {"/\t/x", "/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tesk::workflow::sameOriginPath(row.asked), row.kept) << row.asked.toStdString();
}

// The cookie that binds a login attempt to the browser: a SAML provider
// posts its answer from another site, where only a Secure SameSite=None
// cookie still comes along.
TEST(SsoAttemptCookieTest, IsLaxUnlessACrossSitePostNeedsNoneOverHttps)
{
    const struct
    {
        bool crossSitePost;
        bool https;
        const char* cookie;
    } rows[] = {
        {false, false, "sso_attempt_p=k1; Path=/ssologin; Max-Age=300; HttpOnly; SameSite=Lax"},
        {false, true, "sso_attempt_p=k1; Path=/ssologin; Max-Age=300; HttpOnly; SameSite=Lax; Secure"},
        {true, true, "sso_attempt_p=k1; Path=/ssologin; Max-Age=300; HttpOnly; SameSite=None; Secure"},
        // Browsers drop a SameSite=None cookie that is not Secure.
        {true, false, "sso_attempt_p=k1; Path=/ssologin; Max-Age=300; HttpOnly; SameSite=Lax"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tesk::workflow::ssoAttemptCookie(QStringLiteral("sso_attempt_p"), QStringLiteral("k1"),
                                                   row.crossSitePost, row.https),
                  QString::fromLatin1(row.cookie))
            << row.crossSitePost << " " << row.https;
    }
}

} // namespace
