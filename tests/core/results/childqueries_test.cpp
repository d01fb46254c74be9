// The rights test of the child and blocked-leaf queries.

#include "core/results/childqueries.h"

#include <gtest/gtest.h>

namespace childqueries_test {

namespace {

using tesk::core::fetchAllowed;

TEST(ChildQueriesTest, TheFetchRightsDecideWhoSeesARequest)
{
    const QVariant noUser;
    const QStringList none;
    const QStringList selfOnly{QStringLiteral("selfonly")};
    struct Case
    {
        const char* what;
        quint32 owner;
        QVariant user;
        QStringList rights;
        bool allowed;
    };
    const Case cases[] = {
        {"no rights, nobody's request, no user", 0, noUser, none, true},
        {"no rights, nobody's request, user 0", 0, 0, none, true},
        {"no rights, nobody's request, a user", 0, 7, none, false},
        {"no rights, the owner", 7, 7, none, false},
        {"no rights, no user", 7, noUser, none, false},
        {"selfonly, the owner", 7, 7, selfOnly, true},
        {"selfonly, the owner as a wider number", 7, quint64(7), selfOnly, true},
        {"selfonly, another user", 7, 8, selfOnly, false},
        {"selfonly, no user", 7, noUser, selfOnly, false},
        {"selfonly, nobody's request, no user", 0, noUser, selfOnly, true},
        {"selfonly, nobody's request, a user", 0, 8, selfOnly, false},
        {"selfonly in another letter case", 7, 8, {QStringLiteral("SelfOnly")}, true},
        {"read, another user", 7, 8, {QStringLiteral("read")}, true},
        {"read, no user", 7, noUser, {QStringLiteral("read")}, true},
        {"anyone, nobody's request, a user", 0, 8, {QStringLiteral("anyone")}, true},
        {"selfonly beside read, another user", 7, 8, {QStringLiteral("selfonly"), QStringLiteral("read")}, true},
        {"selfonly twice, another user", 7, 8, {QStringLiteral("selfonly"), QStringLiteral("selfonly")}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetchAllowed(c.owner, c.user, c.rights), c.allowed) << c.what;
}

} // namespace

} // namespace childqueries_test
