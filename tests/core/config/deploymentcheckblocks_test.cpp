#include "core/coreblockrun.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace deploymentcheckblocks_test {

const QString LOCAL = QStringLiteral(":/workflows/filescan_extract.workflow");
const QString DISTRIBUTED = QStringLiteral(":/workflows/filescan_extract_distributed.workflow");

// Runs the blocks on a core configuration of the given "global" lines.
class DeploymentCheckBlocksTest : public testing::Test
{
protected:
    void configure(const QByteArray& global)
    {
        const QString ini = files.writeNew("[global]\n" + global + "instance_name=checks\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services = std::make_unique<tesk::ServiceRegistry>();
        services->add(loader.get());
        run = std::make_unique<tesk::workflow::WorkflowContext>();
        run->m_services = services.get();
    }

    testsupport::LogCapture capture;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    std::unique_ptr<tesk::ServiceRegistry> services;
    std::unique_ptr<tesk::workflow::WorkflowContext> run;
};

QVariantMap archiveOptions()
{
    return {{"data_id", "&data_id"}, {"distributed_archive_option", "&distributed"}, {"activated_by", "&activated_by"},
            {"extract_workflow", "out.workflow"}, {"output", "out.flag"}};
}

struct ArchiveRow
{
    const char* name;
    QByteArray global;
    QVariant activatedBy;  // invalid: not in the context
    QVariant distributed;  // invalid: not in the context
    bool succeeds;
    QString path;
    bool flag;
    quint64 logId;
    QString logText;
};

TEST_F(DeploymentCheckBlocksTest, TheModeTheStarterAndTheRequestChooseTheExtraction)
{
    const QString notInstance = "Not in instance mode, use local extraction, data_id='d1'";
    const QString notByBroker = "Instance mode, not activated by message queue, use local extraction, data_id='d1'";
    const QString byBroker = "Instance mode and activated by message queue, use distribted extraction='%1', data_id='d1'";
    const QVariant none;
    // Rows that need no "distributed_archive_option" have none to read.
    const QList<ArchiveRow> rows{
        {"mode 0", "dbmode=0\n", "message_queue", none, true, LOCAL, false, 5124, notInstance},
        {"mode 1", "dbmode=1\n", "message_queue", none, true, LOCAL, false, 5124, notInstance},
        {"no mode is mode 1", "", "message_queue", none, true, LOCAL, false, 5124, notInstance},
        {"mode 3", "dbmode=3\n", "message_queue", none, true, LOCAL, false, 5124, notInstance},
        {"mode 4", "dbmode=4\n", "message_queue", none, true, LOCAL, false, 5124, notInstance},
        {"mode 2 without a starter", "dbmode=2\n", none, none, true, LOCAL, false, 5125, notByBroker},
        {"mode 2 with the starter in another case", "dbmode=2\n", "Message_Queue", none, true, LOCAL, false, 5125,
         notByBroker},
        {"mode 2 with a number as starter", "dbmode=2\n", 7, none, true, LOCAL, false, 5125, notByBroker},
        {"mode 2 from the broker, not enabled", "dbmode=2\n", "message_queue", false, true, LOCAL, false, 5126,
         byBroker.arg("false")},
        {"mode 2 from the broker, enabled", "dbmode=2\n", "message_queue", true, true, DISTRIBUTED, true, 5126,
         byBroker.arg("true")},
        {"mode 2 from the broker, nothing to read", "dbmode=2\n", "message_queue", none, false, {}, false, 0, {}},
    };
    for (const ArchiveRow& row : rows) {
        SCOPED_TRACE(row.name);
        configure(row.global);
        tesk::workflow::WorkflowContext& context = *run;
        context.insert("data_id", "d1");
        if (row.activatedBy.isValid())
            context.insert("activated_by", row.activatedBy);
        if (row.distributed.isValid())
            context.insert("distributed", row.distributed);
        const int logged = capture.countId(row.logId);
        EXPECT_EQ(coretest::startBlock("CheckDistributedArchive", archiveOptions(), context), row.succeeds);
        if (!row.succeeds) {
            EXPECT_FALSE(context.m_variables.contains("out.workflow"));
            EXPECT_FALSE(context.m_variables.contains("out.flag"));
            continue;
        }
        EXPECT_EQ(context.m_variables.value("out.workflow"), QVariant(row.path));
        EXPECT_EQ(context.m_variables.value("out.flag"), QVariant(row.flag));
        const QList<QString> lines = capture.linesWithId(row.logId).mid(logged);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("[INFO"));
        EXPECT_TRUE(lines[0].endsWith("(core.workflow) " + row.logText + " [msgid: " + QString::number(row.logId) + "]"))
            << lines[0].toStdString();
    }
}

TEST_F(DeploymentCheckBlocksTest, OnlyModeThreeIsNonPersistent)
{
    const QList<std::pair<QByteArray, bool>> rows{{"dbmode=0\n", false}, {"dbmode=1\n", false}, {"dbmode=2\n", false},
                                                  {"dbmode=3\n", true},  {"dbmode=4\n", false}, {"", false}};
    for (const auto& [global, expected] : rows) {
        SCOPED_TRACE(global.toStdString());
        configure(global);
        tesk::workflow::WorkflowContext& context = *run;
        EXPECT_TRUE(coretest::startBlock("CheckNonPersistentEnabled", {{"non_persistent_enabled", "np"}}, context));
        EXPECT_EQ(context.m_variables.value("np"), QVariant(expected));
    }
}

TEST_F(DeploymentCheckBlocksTest, WithoutTheConfigurationBothFailAndWriteNothing)
{
    configure("dbmode=3\n");
    run->m_services = nullptr;
    tesk::workflow::WorkflowContext& context = *run;
    context.insert("data_id", "d1");
    context.insert("distributed", true);
    EXPECT_FALSE(coretest::startBlock("CheckDistributedArchive", archiveOptions(), context));
    EXPECT_FALSE(coretest::startBlock("CheckNonPersistentEnabled", {{"non_persistent_enabled", "np"}}, context));
    EXPECT_FALSE(context.m_variables.contains("out.workflow"));
    EXPECT_FALSE(context.m_variables.contains("np"));
    EXPECT_EQ(capture.countId(4756), 2);
}

} // namespace deploymentcheckblocks_test
