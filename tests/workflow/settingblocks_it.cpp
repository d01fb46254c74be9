/*
 * Runs the ServeWelcomeWizard block on a real configuration store and checks what it reports in
 * three states: the default, a stored value and no configuration at all. The fixture starts the
 * database module, opens the store on it and registers the store as a service, through which the
 * block reaches it from the context. The test changes the state through the store or directly in
 * the database and then runs the block again.
 */
#include "common/extension/extensionmanager.h"
#include "common/foundation/serviceregistry.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "support/pgcluster.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::ConfigDb;
using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

const QString WIZARD = QStringLiteral("/admin/welcome_wizard");

// A configuration store on a database of its own on the test cluster.
class ServeWelcomeWizardIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_setup = testsupport::dbpgSetup(QStringLiteral("wizard_it"), QStringLiteral("wizard-it"));
        ASSERT_FALSE(m_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        m_manager = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                        QStringLiteral(QUILLON_MODULE_DIR));
        m_manager->init({{QStringLiteral("dbpg"), m_setup}});
        m_store = std::make_unique<ConfigDb>();
        m_store->init(m_manager.get());
        m_services.add<ConfigDb>(m_store.get());
        m_context.m_services = &m_services;
    }

    // GoogleTest calls this even after a fatal failure in SetUp, so the manager may still be null.
    // The store goes before the manager it was initialised with.
    void TearDown() override
    {
        // No event reaches the store once the module is down.
        if (m_manager)
            m_manager->deinit();
        m_store.reset();
        m_manager.reset();
    }

    QVariant served()
    {
        // Otherwise the result of an earlier call could pass for the new one.
        m_context.m_variables.clear();
        const Outcome outcome = runBlock(QStringLiteral("ServeWelcomeWizard"), {{"output", "wizard"}}, m_context);
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        return m_context.m_variables.value(QStringLiteral("wizard"));
    }

    QVariantMap m_setup;
    std::unique_ptr<tesk::Extension::ExtensionManager> m_manager;
    std::unique_ptr<ConfigDb> m_store;
    tesk::ServiceRegistry m_services;
    tesk::workflow::WorkflowContext m_context;
};

TEST_F(ServeWelcomeWizardIT, ServesWhetherTheWizardIsFinished)
{
    // The store's default.
    EXPECT_EQ(served(), QVariant(QVariantMap{{"finished", false}}));

    QString error;
    ASSERT_TRUE(m_store->setConfiguration(WIZARD, {{"finished", true}}, QString(), error)) << error.toStdString();
    EXPECT_EQ(served(), QVariant(QVariantMap{{"finished", true}}));

    // The row is deleted behind the store's back, so the cached value has to go as well. Once the
    // configuration reads as empty, the false below is the block's own answer.
    testsupport::runSql(m_setup, QStringLiteral("DELETE FROM setup.shared_parameter WHERE key = '%1'").arg(WIZARD));
    tesk::rest::ConfigDbTestAccess::baseConfig(*m_store)->removeConfigValueInCache(WIZARD);
    ASSERT_TRUE(m_store->getConfiguration(WIZARD).isEmpty());
    EXPECT_EQ(served(), QVariant(QVariantMap{{"finished", false}}));
}

} // namespace
