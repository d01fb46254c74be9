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

} // namespace
