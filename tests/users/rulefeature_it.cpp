/*
 * Builds a ConfigDb on a running database module and registers one RuleFeature in it, then checks
 * that the lookup by entity type returns that same object for zones, rules and workflows, and null
 * for roles and users.
 */
#include "users/rulefeature.h"

#include "rest/configdb.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "users/entityfeatures.h"

#include <gtest/gtest.h>

namespace {

TEST(RuleFeatureIT, TheConfigurationStoreServesZonesRulesAndWorkflowsThroughTheFeature)
{
    const QVariantMap setup =
        testsupport::dbpgSetup(QStringLiteral("rulefeature_it"), QStringLiteral("rulefeature-it"));
    ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
    auto* manager = testsupport::startDbpgModule(setup);
    {
        // The policy store is declared ahead of the ConfigDb, so it is destroyed after it. The
        // inner scope ends both before the module is stopped below.
        testsupport::PolicyStore policy;
        tesk::rest::ConfigDb store;
        store.init(manager);
        tesk::rest::registerEntityFeatureTypes(store);
        auto* feature = new tesk::rest::RuleFeature(nullptr, &policy.store);
        store.setFeatures({{qMetaTypeId<tesk::rest::RuleFeature*>(), feature}});
        for (const tesk::rest::EntityType type : {tesk::rest::ZONE, tesk::rest::RULE, tesk::rest::WORKFLOW})
            EXPECT_EQ(store.selectConfigFeature(type), feature) << type;
        EXPECT_EQ(store.selectConfigFeature(tesk::rest::ROLE), nullptr);
        EXPECT_EQ(store.selectConfigFeature(tesk::rest::USER), nullptr);
    }
    testsupport::stopDbpgModule(manager);
}

} // namespace
