#include "core/coreworkflowblockregistry.h"
#include "schemaconfig/module/schemaconfigblocks.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

using tesk::core::CoreWorkflowBlockRegistry;
using tesk::workflow::WorkflowBlockRegistry;

namespace {

const QStringList schemaConfigNames{"StoreSchema", "StoreSchemaSerial", "CreateItem",   "ListItems",
                                    "GetItem",     "DeleteItem",        "ModifyItem",   "GetPage",
                                    "ModifyPage",  "ExportConfig",      "ReorderItem",  "ImportConfig",
                                    "StoreDefaultConfig", "UpgradeConfig"};

TEST(CoreWorkflowBlockRegistryTest, TheModuleAddsItsFourteenBlocksBesideEveryGenericOneAndImportConfigStaysOne)
{
    const WorkflowBlockRegistry generic;
    CoreWorkflowBlockRegistry registry;
    const QStringList built = registry.getBlocks().keys();
    EXPECT_TRUE(built.contains(QStringLiteral("ImportConfig")));
    tesk::schemaconfig::SchemaConfigModule::init(&registry);

    const QStringList names = registry.getBlocks().keys();
    for (const QString& name : generic.getBlocks().keys())
        EXPECT_TRUE(names.contains(name)) << name.toStdString();
    for (const QString& name : schemaConfigNames)
        EXPECT_TRUE(names.contains(name)) << name.toStdString();
    EXPECT_EQ(names.count(QStringLiteral("ImportConfig")), 1);
    // Thirteen new names: "ImportConfig" was a core name already.
    EXPECT_EQ(names.size(), built.size() + 13);

    tesk::workflow::WorkflowContext context;
    for (const QString& name : schemaConfigNames) {
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(registry.createWorkflowBlock(name, context));
        EXPECT_NE(dynamic_cast<tesk::schemaconfig::SchemaConfigBlock*>(block.get()), nullptr) << name.toStdString();
    }
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> import(
        registry.createWorkflowBlock(QStringLiteral("ImportConfig"), context));
    EXPECT_NE(dynamic_cast<tesk::schemaconfig::ImportConfigBlock*>(import.get()), nullptr);
}

TEST(CoreWorkflowBlockRegistryTest, NullRegistryGetsNothingAndRegistrationRunsTwiceHarmlessly)
{
    tesk::schemaconfig::SchemaConfigModule::init(nullptr);
    tesk::schemaconfig::initSchemaConfigWorkflows();
    CoreWorkflowBlockRegistry registry;
    const qsizetype built = registry.getBlocks().size();
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    EXPECT_EQ(registry.getBlocks().size(), built + 13);
}

// The core's start-up order: registry, factory over every shipped
// definition, the module's blocks, then validation.
TEST(CoreWorkflowBlockRegistryTest, EveryShippedDefinitionValidatesWithTheCoreRegistry)
{
    tesk::workflow::initShippedWorkflows();
    tesk::schemaconfig::initSchemaConfigWorkflows();
    CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows"), &registry, {});
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    EXPECT_EQ(testsupport::thrownMessage([&] { factory.validateWorkflows(); }), QStringLiteral("no exception"));

    tesk::workflow::WorkflowContext context = factory.getTemplateContext();
    const std::unique_ptr<tesk::workflow::BaseWorkflow> invalid(
        factory.createWorkflow(context, QStringLiteral("invalid_rest_request.workflow")));
    EXPECT_NE(invalid, nullptr);
}

} // namespace
