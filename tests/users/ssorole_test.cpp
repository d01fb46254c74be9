/*
 * Tests the strategies that turn the claims of a login into role ids. Each strategy is given its
 * details by setup() and then answers match(). The default role ignores the claims; the matcher
 * goes through its rules in order, lets the first matching value of a rule decide, and goes on to
 * the next rule when that yields no role. Further tests cover details that setup() refuses and the
 * rules that stay in force after such a refusal.
 */
#include "users/ssorole.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <memory>

namespace ssorole_test {

using tesk::rest::SsoDefaultRole;
using tesk::rest::SsoRole;
using tesk::rest::SsoRoleMatcher;

namespace {

QVariantMap value(const QString& condition, const QVariantList& roleIds)
{
    return {{"type", "regex"}, {"condition", condition}, {"role_ids", roleIds}};
}

QVariantMap rule(const QString& key, const QVariantList& values)
{
    return {{"key", key}, {"values", values}};
}

// One row: details go to setup(), claims to match(), and expected is compared with the list
// returned, in order and type.
struct Case
{
    const char* name;
    // Shared rather than unique, because a list built from braces copies its rows.
    std::shared_ptr<SsoRole> strategy;
    QVariant details;
    QVariantMap claims;
    QVariantList expected;
};

// Gives each row a strategy of its own, so no rule of one row reaches the next.
std::shared_ptr<SsoRole> defaultRole()
{
    return std::make_shared<SsoDefaultRole>();
}

std::shared_ptr<SsoRole> mapping()
{
    return std::make_shared<SsoRoleMatcher>();
}

TEST(SsoRoleTest, ClaimsGetTheRolesOfTheFirstRuleAndValueThatGrantAny)
{
    // The rule on "groups" stands before the one on "email", so with both claims present the group
    // decides, whatever the order of the claims.
    const QVariantList groupsThenMail{rule("groups", {value("^admins$", {1})}), rule("email", {value(".*@corp", {2})})};
    // In the row with empty role_ids, the first "admins" matches and grants nothing. The second
    // "admins" of that rule, with role 1, is then not tried, and the rule on "email" gives 2. A
    // default role without "default" gives role 0 and not an empty list.
    const QList<Case> cases = {
        {"default role for anyone", defaultRole(), QVariantMap{{"default", 3}}, {}, {3}},
        {"default role as numeric text", defaultRole(), QVariantMap{{"default", "3"}}, {{"groups", "x"}}, {3}},
        {"default role without default", defaultRole(), QVariantMap{{"other", 3}}, {}, {0}},
        {"first value wins although both match", mapping(),
         QVariantList{rule("groups", {value("adm.*", {1}), value("admin.*", {2})})}, {{"groups", "administrator"}},
         {1}},
        {"absent claim is skipped", mapping(), groupsThenMail, {{"email", "ann@corp"}}, {2}},
        {"claim names are case-sensitive", mapping(), groupsThenMail, {{"Groups", "admins"}}, {}},
        {"present claim matching nothing goes on", mapping(), groupsThenMail,
         {{"groups", "users"}, {"email", "ann@corp"}}, {2}},
        {"two matching rules give the first", mapping(), groupsThenMail,
         {{"groups", "admins"}, {"email", "ann@corp"}}, {1}},
        {"empty role_ids goes on to the next rule", mapping(),
         QVariantList{rule("groups", {value("admins", {}), value("admins", {1})}), rule("email", {value(".*", {2})})},
         {{"groups", "admins"}, {"email", "x"}}, {2}},
        {"empty condition matches the empty text", mapping(), QVariantList{rule("email", {value("", {4})})},
         {{"email", ""}}, {4}},
        {"a condition must match the whole value", mapping(),
         QVariantList{rule("groups", {value("admins", {4})}), rule("groups", {value("admins|users", {5})})},
         {{"groups", "not-admins"}}, {}},
        {"an alternation is anchored as a whole", mapping(),
         QVariantList{rule("groups", {value("admins|users", {5})})}, {{"groups", "users-guests"}}, {}},
        {"the whole value matches", mapping(), QVariantList{rule("email", {value(".*@corp\\.example", {4})})},
         {{"email", "ann@corp.example"}}, {4}},
        {"claim without text form reads empty", mapping(),
         QVariantList{rule("groups", {value("^$", {5})})}, {{"groups", QVariantList{"admins"}}}, {5}},
        {"invalid pattern never matches", mapping(), QVariantList{rule("email", {value("(", {4})})},
         {{"email", "("}}, {}},
        {"rule without values grants nothing", mapping(),
         QVariantList{QVariantMap{{"key", "email"}}, rule("email", {value("a", {6})})}, {{"email", "a"}}, {6}},
        {"role ids keep their stored types", mapping(), QVariantList{rule("email", {value("a", {"7", 8.0})})},
         {{"email", "a"}}, {"7", 8.0}},
    };
    for (const Case& c : cases) {
        // Also holds for the row with the invalid pattern: setup() accepts it, and only the match
        // comes to nothing.
        ASSERT_TRUE(c.strategy->setup(c.details)) << c.name;
        EXPECT_EQ(c.strategy->match(c.claims), c.expected) << c.name;
    }
}

// The default role needs a map and the matcher a list, and neither may be empty. A map that merely
// lacks "default" passes, as the table above shows.
TEST(SsoRoleTest, DetailsThatCannotConfigureAStrategyFailItsSetup)
{
    const QList<std::pair<std::shared_ptr<SsoRole>, QVariant>> cases = {
        {defaultRole(), QVariantMap()},
        {defaultRole(), QVariantList{QVariantMap{{"default", 1}}}},
        {mapping(), QVariantList()},
        {mapping(), QVariantMap{{"key", "groups"}}},
    };
    for (const auto& [strategy, details] : cases)
        EXPECT_FALSE(strategy->setup(details)) << testing::PrintToString(details);
}

TEST(SsoRoleTest, AFailedSetupKeepsTheRulesItHad)
{
    SsoRoleMatcher matcher;
    ASSERT_TRUE(matcher.setup(QVariantList{rule("email", {value("a", {1})})}));
    // The refused list must not clear the rule set before it, so the claim still gives role 1.
    EXPECT_FALSE(matcher.setup(QVariantList()));
    EXPECT_EQ(matcher.match({{"email", "a"}}), QVariantList{1});
}

TEST(SsoRoleTest, OnlyTheDefaultRoleMayBeChangedLocally)
{
    EXPECT_TRUE(SsoDefaultRole().roleModifiable());
    EXPECT_FALSE(SsoRoleMatcher().roleModifiable());
}

} // namespace

}  // namespace ssorole_test
