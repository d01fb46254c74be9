// The scan history clean-up block against the real scan database and its
// clean-up passes.

#include "core/results/scanhistorycleanupblock.h"

#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"

#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace scanhistorycleanupblock_it {

namespace {

using tesk::sql::DbPrivateTestAccess;

constexpr qint64 HOUR = 3600000;

class ScanHistoryCleanupIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("scanhistorycleanup_it"), QStringLiteral("cleanup-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        registry.add(db.get());
        seed();
    }

    // Files of this core uploaded 25 and 23 hours ago, and another core's
    // old one, in place of any others.
    static void seed()
    {
        sql(QStringLiteral("DELETE FROM scan.file"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString columns = QStringLiteral("upload_timestamp");
        insertFile(1, QStringLiteral("old"), columns, QString::number(now - 25 * HOUR));
        insertFile(2, QStringLiteral("recent"), columns, QString::number(now - 23 * HOUR));
        insertFile(3, QStringLiteral("theirs"), columns, QString::number(now - 25 * HOUR), 44);
    }

    // Runs the block with "input" referring to the hours given; none: the
    // variable is missing.
    bool cleanUp(const std::optional<QVariant>& hours)
    {
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        if (hours)
            context->insert(QStringLiteral("hours"), *hours);
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
            blocks.createWorkflowBlock(QStringLiteral("ScanHistoryCleanup"), *context));
        EXPECT_NE(block, nullptr);
        return block && block->start({{QStringLiteral("input"), QStringLiteral("&hours")}});
    }

    static QStringList files()
    {
        return sql(QStringLiteral("SELECT string_agg(data_id, ',' ORDER BY request_id) FROM scan.file"))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    bool armed() { return DbPrivateTestAccess::cleanupArmed(d()); }

    tesk::core::CoreWorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

TEST_F(ScanHistoryCleanupIT, TwentyFourHoursRemovesOnlyOlderHistoryOnTheNextPasses)
{
    for (const QVariant& hours : {QVariant(24), QVariant(QStringLiteral("24")), QVariant(24.0)}) {
        SCOPED_TRACE(hours.toString().toStdString());
        seed();
        ASSERT_TRUE(cleanUp(hours));
        EXPECT_TRUE(testsupport::spinUntil([&] { return files() == QStringList{"recent", "theirs"}; }, 15000))
            << files().join(',').toStdString();
    }
}

TEST_F(ScanHistoryCleanupIT, ZeroRemovesAllOfThisInstancesHistory)
{
    ASSERT_TRUE(cleanUp(0));
    EXPECT_TRUE(testsupport::spinUntil([&] { return files() == QStringList{"theirs"}; }, 15000))
        << files().join(',').toStdString();
}

TEST_F(ScanHistoryCleanupIT, AnAgeThatIsMissingNotWholeOrNegativeArmsNothing)
{
    const std::optional<QVariant> cases[] = {
        std::nullopt, QVariant(QStringLiteral("abc")), QVariant(-1), QVariant(QStringLiteral("-24")),
        QVariant(1.5), QVariant(QStringLiteral("24 hours")),
    };
    for (const std::optional<QVariant>& hours : cases) {
        SCOPED_TRACE(hours ? hours->toString().toStdString() : "missing");
        testsupport::LogCapture log;
        EXPECT_FALSE(cleanUp(hours));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorMsgString")),
                  QVariant(QStringLiteral("Invalid clean-up range")));
        const QList<QString> refused = log.linesWithId(9152);
        ASSERT_EQ(refused.size(), 1);
        EXPECT_TRUE(refused.first().contains(QStringLiteral("[WARNING]")));
        EXPECT_FALSE(armed());
    }
    EXPECT_EQ(files(), (QStringList{"old", "recent", "theirs"}));
}

} // namespace

} // namespace scanhistorycleanupblock_it
