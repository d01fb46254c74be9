// The clean-up blocks where no store is needed: how a definition may give the
// store name, and a status request on a core without its stores.

#include "dbadmintestsupport.h"

#include "core/coreworkflowblockregistry.h"

#include "workflow/workflowconfiguration.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowvalidator.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace cleanupdbblocks_test {

namespace {

// The validator's lines for a definition whose one block has these options.
QStringList validated(tesk::core::CoreWorkflowBlockRegistry& registry, const QString& type, const QVariantMap& options)
{
    const QJsonObject definition = QJsonObject::fromVariantMap(
        {{"triggers", QVariantMap()},
         {"blocks", QVariantMap{{"start", QVariantMap{{"type", type}, {"options", options}, {"transition", QVariantMap()}}}}}});
    const std::unique_ptr<tesk::workflow::WorkflowConfiguration> parsed =
        tesk::workflow::WorkflowConfigurationLoader::parseUncached(definition);
    parsed->setName(QStringLiteral("fixture.workflow"));
    return tesk::workflow::WorkflowValidator(&registry).validateWorkflow(parsed.get());
}

TEST(CleanupDbBlocksTest, TheStoreNameComesOnlyFromTheContext)
{
    tesk::core::CoreWorkflowBlockRegistry registry;
    const struct
    {
        const char* what;
        const char* type;
        QVariantMap options;
        QStringList lines;
    } cases[] = {
        {"a reference", "CleanupDb", {{"db_name", "&db"}, {"output", "cleanup"}}, {}},
        // A literal would let a definition clean a store without any caller naming it.
        {"a literal store name", "CleanupDb", {{"db_name", "quarantine"}, {"output", "cleanup"}},
         {"fixture.workflow: Value for option 'db_name' is invalid for block 'CleanupDb'"}},
        {"no store name", "CleanupDb", {{"output", "cleanup"}},
         {"fixture.workflow: Required option 'db_name' is missing for block 'CleanupDb'"}},
        {"no output", "CleanupDb", {{"db_name", "&db"}},
         {"fixture.workflow: Required option 'output' is missing for block 'CleanupDb'"}},
        {"the status block", "GetCleanupDbStatus", {{"output", "cleanup.status"}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validated(registry, QString::fromLatin1(c.type), c.options), c.lines) << c.what;
}

// Fail closed: a core without its stores has no status to report.
TEST(CleanupDbBlocksTest, AStatusRequestWithoutTheStoresFailsAndStoresNothing)
{
    dbadmintest::BlockRunner blocks;
    EXPECT_FALSE(blocks.run(QStringLiteral("GetCleanupDbStatus"), {{"output", "cleanup.status"}}));
    EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("cleanup.status")));
}

} // namespace

} // namespace cleanupdbblocks_test
