/*
 * Validates the workflow definitions built into the product against the block registry and checks
 * that the one for invalid requests can be created. The test executable keeps its own definitions
 * under the same resource root, so their paths are collected first and given to the factory.
 */
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDirIterator>

#include <memory>

#include <gtest/gtest.h>

using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowFactory;

namespace {

// This executable's own definitions under ":/workflows/": one folder each.
QStringList testFixtures()
{
    // A new fixture folder has to be added here.
    const QStringList folders{"audit", "blocks", "broken", "child", "exec", "invalid", "routes", "valid"};
    QStringList fixtures;
    QDirIterator walk(QStringLiteral(":/workflows"), QDir::AllEntries | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        for (const QString& folder : folders) {
            // The closing slash limits the match to what lies inside the folder.
            if (path.startsWith(QStringLiteral(":/workflows/%1/").arg(folder)))
                fixtures.append(path);
        }
    }
    return fixtures;
}

TEST(ShippedWorkflowsTest, EveryShippedDefinitionValidatesWithTheProductRegistries)
{
    // Has to come before the factory, which works on ":/workflows".
    tesk::workflow::initShippedWorkflows();
    WorkflowBlockRegistry registry;
    WorkflowFactory factory(QStringLiteral(":/workflows"), &registry, testFixtures());
    // Comparing the text makes a failure print the exception's message.
    EXPECT_EQ(testsupport::thrownMessage([&] { factory.validateWorkflows(); }), QStringLiteral("no exception"));

    // The invalid-request definition answers requests no route takes.
    tesk::workflow::WorkflowContext context = factory.getTemplateContext();
    const std::unique_ptr<tesk::workflow::BaseWorkflow> invalid(
        factory.createWorkflow(context, QStringLiteral("invalid_rest_request.workflow")));
    EXPECT_NE(invalid, nullptr);
}

} // namespace
