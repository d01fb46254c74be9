#include "workflow/blocks/ssoblocks.h"

#include "workflowtestsupport.h"

#include <gtest/gtest.h>

using workflowtest::Outcome;
using workflowtest::runBlock;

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

// Without a single-sign-on manager or a user store (none configured, or not
// started yet) the blocks neither crash nor let anybody in: a login address
// is unavailable (503), an account is neither stored nor logged in, and
// single sign-on reads as disabled.
TEST(SsoBlocksTest, WithoutTheirServicesNothingPassesAndNothingBreaks)
{
    tesk::workflow::WorkflowContext context;
    const Outcome url = runBlock(QStringLiteral("GetOidcUrl"),
                                 {{"page", "/history"}, {"output", "sso"}, {"response.headers", "headers"}}, context);
    EXPECT_FALSE(url.result);
    EXPECT_EQ(url.status, 503);
    EXPECT_EQ(url.error, QStringLiteral("Single sign-on is not available"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("sso")));

    const Outcome enabled = runBlock(QStringLiteral("CheckEnabledSso"), {{"output", "state"}}, context);
    EXPECT_TRUE(enabled.result) << enabled.error.toStdString();
    EXPECT_EQ(context.m_variables.value(QStringLiteral("state")), QVariant(QVariantMap{{"enabled", false}}));

    context.insert(QStringLiteral("sid"), QStringLiteral("session-1"));
    const Outcome cached = runBlock(QStringLiteral("CacheBackdoorSessionId"), {{"session_id", "&sid"}}, context);
    EXPECT_TRUE(cached.result) << cached.error.toStdString();

    context.insert(QStringLiteral("claims"), QVariantMap{{"sso_user", "eve"}, {"directory_id", 2}});
    const Outcome stored = runBlock(QStringLiteral("NewSsoUser"), {{"claims", "&claims"}}, context);
    EXPECT_FALSE(stored.result);
    EXPECT_EQ(stored.status, 503);
    EXPECT_EQ(stored.error, QStringLiteral("Single sign-on is not available"));
    workflowtest::expectNoSsoLogin(context.m_variables.value(QStringLiteral("claims")).toMap(), context);
}

} // namespace
