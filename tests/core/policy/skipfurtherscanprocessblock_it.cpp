// "SkipFurtherScanProcess" against verdicts stored in, and cached by, a real
// scan database.

#include "core/policy/skipfurtherscanprocessblock.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace skipfurtherscanprocessblock_it {

const QVariantMap OPTIONS{{"enabled", "&enabled"}, {"fileResult", "skip.%1"}};

class SkipFurtherScanProcessIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("skipfurther_it"), QStringLiteral("skipfurther-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        services.add<tesk::core::ScanDb>(db.get());
        context.m_services = &services;
    }

    bool start(const QVariantMap& variables, const QVariantMap& options = OPTIONS)
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("SkipFurtherScanProcess"), options, context);
    }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(SkipFurtherScanProcessIT, StopsOnlyWhenTheStoredVerdictsSwitchIsOn)
{
    const QStringList all{"infected_result", "suspicious_result", "failed_result", "not_scanned_result"};
    struct Row
    {
        const char* name;
        int verdict;
        QStringList switchesOn;
        bool stops;
    };
    const Row rows[] = {
        {"infected, switched", 1, {"infected_result"}, true},
        {"suspicious, only infected switched", 2, {"infected_result"}, false},
        {"suspicious, switched", 2, {"suspicious_result"}, true},
        {"failed, all switched", 3, all, true},
        {"not scanned, switched", 10, {"not_scanned_result"}, true},
        {"not scanned, only failed switched", 10, {"failed_result"}, false},
        {"potentially unwanted never stops", 22, all, false},
        {"no threat never stops", 0, all, false},
    };
    quint64 requestId = 70;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++requestId;
        const QString dataId = QStringLiteral("file-%1").arg(requestId);
        insertFile(requestId, dataId, QStringLiteral("verdict"), QString::number(row.verdict));
        QVariantMap variables{{"enabled", true}, {"data_id", dataId}, {"request_id", requestId}};
        for (const QString& name : all)
            variables.insert(QStringLiteral("skip.") + name, row.switchesOn.contains(name));
        EXPECT_EQ(start(variables), row.stops);
    }
}

TEST_F(SkipFurtherScanProcessIT, APatternWithoutAPlaceholderSwitchesAllFourVerdicts)
{
    insertFile(81, QStringLiteral("failed"), QStringLiteral("verdict"), QStringLiteral("3"));
    const QVariantMap options{{"enabled", "&enabled"}, {"fileResult", "skip_any"}};
    const QVariantMap variables{{"enabled", true}, {"data_id", "failed"}, {"request_id", 81}};
    EXPECT_FALSE(start(variables, options));
    QVariantMap switched = variables;
    switched.insert(QStringLiteral("skip_any"), true);
    EXPECT_TRUE(start(switched, options));
}

TEST_F(SkipFurtherScanProcessIT, AnUnknownRequestGoesOnAndACachedRequestsVerdictDecides)
{
    const QVariantMap on{{"enabled", true}, {"skip.infected_result", true}};
    QVariantMap unknown = on;
    unknown.insert({{"data_id", "unknown"}, {"request_id", 99}});
    EXPECT_FALSE(start(unknown));

    // The stored row says no threat; the cached request in progress says infected.
    insertFile(82, QStringLiteral("cached"), QStringLiteral("verdict"), QStringLiteral("0"));
    tesk::core::ScanRequest request = testsupport::scanRequest(QStringLiteral("cached"));
    request.verdict = tesk::Verdict::Infected;
    db->addToCache(request, false, false);
    for (const quint64 requestId : {quint64(82), quint64(99)}) {
        QVariantMap cached = on;
        cached.insert({{"data_id", "cached"}, {"request_id", requestId}});
        EXPECT_TRUE(start(cached)) << requestId;
    }
}

// Without a scan database any look-up would log the missing service; the
// option reads are logged too, so the log shows what each run looked at.
TEST_F(SkipFurtherScanProcessIT, GoesOnWithoutLookingWhenSwitchedOffOrNoSwitchIsOn)
{
    tesk::ServiceRegistry none;
    context.m_services = &none;
    testsupport::LogCapture log;
    EXPECT_FALSE(start({{"enabled", false}, {"skip.infected_result", true}}));
    const QList<QString> switchedOff = log.sync();
    ASSERT_EQ(switchedOff.size(), 1) << switchedOff.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(switchedOff.first().contains(QStringLiteral("name='enabled'")));

    EXPECT_FALSE(start({{"enabled", true}, {"skip.infected_result", false}, {"data_id", "x"}}));
    const QList<QString> noSwitch = log.sync();
    EXPECT_EQ(log.countId(2648), 3);
    for (const QString& line : noSwitch)
        EXPECT_FALSE(line.contains(QStringLiteral("WARNING"))) << line.toStdString();
}

} // namespace skipfurtherscanprocessblock_it
