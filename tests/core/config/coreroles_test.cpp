/*
 * Checks two guards that depend on the rules of a scan policy: whether a role may be deleted and
 * whether a certificate list may be taken. The fixture stores one rule that names role 12 for
 * scanning, role 11 for results and certificate "a", and the tests put questions to a delete guard
 * and a validator built over it. Both are made from a plain pointer to the rules, and both must
 * refuse once that object is gone.
 */
#include "core/config/coreroles.h"

#include "core/config/corecertsvalidator.h"
#include "rest/role.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/qtprinters.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

tesk::rest::Role roleNumbered(quint64 id)
{
    tesk::rest::Role role;
    role.setId(id);
    return role;
}

// The rules of a scan policy, read as the configuration database reads them.
class CoreRulesTest : public ::testing::Test
{
protected:
    testsupport::PolicyStore policy{
        userstest::scanPolicySchema(),
        userstest::scanPolicy(R"({"items": [{"id": 1, "name": "lab", "active": true, "scan_allowed": ["12"],
                                  "result_allowed": [{"role": 11, "visibility": 3}], "allow_cert.cert": "a"}]})",
                              R"({"items": []})", R"({"items": []})")};
    // Declared after the policy because it is given the store's address: members are destroyed in
    // reverse order, so the rules go first.
    std::unique_ptr<tesk::rest::RuleFeature> rules =
        std::make_unique<tesk::rest::RuleFeature>(nullptr, &policy.store);
};

TEST_F(CoreRulesTest, ARoleIsInUseOnlyUnderItsOwnId)
{
    const auto guard = tesk::core::roleDeleteGuard(rules.get());
    // "12" holds the texts "1" and "2", but names neither.
    EXPECT_TRUE(guard(roleNumbered(1)));
    EXPECT_TRUE(guard(roleNumbered(2)));
    EXPECT_FALSE(guard(roleNumbered(12)));
    // Role 11 stands only in "result_allowed", so that list counts as use just as "scan_allowed"
    // does.
    EXPECT_FALSE(guard(roleNumbered(11)));
}

TEST_F(CoreRulesTest, OnceTheRulesAreGoneNoRoleIsDeletedAndNoCertificateListIsTaken)
{
    const auto guard = tesk::core::roleDeleteGuard(rules.get());
    tesk::core::CoreCertsValidator certs(rules.get(), nullptr);
    const QVariantMap keepsA{{"certs", QVariantList{QVariantMap{{"name", "a"}, {"secret_key", "secret_a"}}}}};
    ASSERT_TRUE(guard(roleNumbered(2)));
    ASSERT_EQ(certs.validate(keepsA), QString());

    // No rule names role 2, so its answer turns to false only because the rules can no longer be
    // asked.
    rules.reset();
    EXPECT_FALSE(guard(roleNumbered(2)));
    EXPECT_EQ(certs.validate(keepsA), QStringLiteral("Error while modifying cert information. Cannot check the rules"));
}

} // namespace
