// "AddScanQueue" and "SubScanQueue" on a real status manager, and
// "CheckScanQueue" reading the same counter against the scan settings of a
// configuration store on the test cluster.

#include "core/dispatch/scanqueueblocks.h"

#include "../coreblockrun.h"
#include "../scansettingstestsupport.h"
#include "../status/statustestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/status/corestatusmanager.h"
#include "support/dbpgmodule.h"
#include "support/qtprinters.h"

#include <QtCore/QDebug>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>

namespace scanqueueblocks_it {

using tesk::core::CoreStatusManager;

class ScanQueueBlocks : public testing::Test
{
protected:
    void SetUp() override
    {
        services.add<CoreStatusManager>(&status);
        context.m_services = &services;
    }

    bool start(const QString& type, const QVariantMap& options = {})
    {
        return coretest::startBlock(type, options, context);
    }

    void setQueued(quint32 count) { statustest::setQueued(status, count); }

    testsupport::LogCapture log;
    CoreStatusManager status;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ScanQueueBlocks, AddScanQueueCountsEveryRunAndLogsOnlyWhenAsked)
{
    EXPECT_TRUE(start(QStringLiteral("AddScanQueue")));
    EXPECT_EQ(status.getScanQueueInformation(), 1u);
    EXPECT_EQ(log.countId(4799), 0);

    EXPECT_TRUE(start(QStringLiteral("AddScanQueue"), {{"islog", true}}));
    EXPECT_TRUE(start(QStringLiteral("AddScanQueue"), {{"islog", false}}));
    EXPECT_EQ(status.getScanQueueInformation(), 3u);
    EXPECT_EQ(log.countId(4799), 1);
    EXPECT_TRUE(context.m_variables.isEmpty());
}

TEST_F(ScanQueueBlocks, TheAcceptanceLineDecodesTheFileHeadersShortensEveryHeaderAndDropsAddressCredentials)
{
    const QString longPath = QString(124, u'a') + QString(100, u'b') + QString(128, u'c');
    context.m_variables = {
        {"rest.header.filepath", longPath},
        {"rest.header.filename", "r%C3%A9sum%C3%A9%20final.pdf"},
        {"rest.header.callbackurl", "https://hook:s3cret@callback.test/done?x=%2F"},
        {"rest.header.sanitizedurl", "https://callback.test/sanitized"},
        {"rest.header.downloadfrom", "https://reader:s3cret@files.test/a%20b.pdf"},
        {"id", "0123456789abcdef0123456789abcdef"},
    };
    ASSERT_TRUE(start(QStringLiteral("AddScanQueue"), {{"islog", true}, {"data_id", "&id"}}));

    QString runId;
    QDebug(&runId) << static_cast<QObject*>(QThread::currentThread());
    const QList<QString> lines = log.linesWithId(4799);
    ASSERT_EQ(lines.size(), 1);
    const QString line = lines.first();
    for (const QString& part :
         {QStringLiteral("INFO"), QStringLiteral("common.workflow"), QStringLiteral("Asynchronous scan: request accepted"),
          QStringLiteral("filepath='%1...%2'").arg(QString(124, u'a'), QString(128, u'c')),
          QStringLiteral("filename='r\u00e9sum\u00e9 final.pdf'"),
          QStringLiteral("callbackurl='https://callback.test/done?x=%2F'"),
          QStringLiteral("sanitizedurl='https://callback.test/sanitized'"),
          QStringLiteral("downloadfrom='https://files.test/a%20b.pdf'"),
          QStringLiteral("data_id='0123456789abcdef0123456789abcdef'"), QStringLiteral("id='%1'").arg(runId.trimmed())})
        EXPECT_TRUE(line.contains(part)) << part.toStdString() << " in " << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1Char('b') + QString(5, u'b'))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("s3cret"))) << line.toStdString();
}

// A decoded name could otherwise end the line and forge the next one; the
// escapes count towards the shortened length.
TEST_F(ScanQueueBlocks, TheAcceptanceLineEscapesControlCharactersBeforeShortening)
{
    context.m_variables = {
        {"rest.header.filename", "a.pdf%0D%0AINFO forged"},
        {"rest.header.filepath", QString(QStringLiteral("%0A") + QString(300, u'p'))},
        {"rest.header.callbackurl", "https://callback.test/\x1b[2J"},
    };
    ASSERT_TRUE(start(QStringLiteral("AddScanQueue"), {{"islog", true}}));
    const QList<QString> lines = log.linesWithId(4799);
    ASSERT_EQ(lines.size(), 1);
    const QString line = lines.first();
    for (const QString& part : {QStringLiteral("filename='a.pdf\\r\\nINFO forged'"),
                                QStringLiteral("filepath='\\n%1...%2'").arg(QString(122, u'p'), QString(128, u'p')),
                                QStringLiteral("callbackurl='https://callback.test/\\x1b[2J'")})
        EXPECT_TRUE(line.contains(part)) << part.toStdString() << " in " << line.toStdString();
    for (const QChar c : line)
        EXPECT_GE(c.unicode(), 0x20) << line.toStdString();
}

TEST_F(ScanQueueBlocks, TheAcceptanceLineWithoutHeadersOrDataIdCarriesEmptyTexts)
{
    ASSERT_TRUE(start(QStringLiteral("AddScanQueue"), {{"islog", true}}));
    const QList<QString> lines = log.linesWithId(4799);
    ASSERT_EQ(lines.size(), 1);
    for (const char* name : {"filepath", "filename", "callbackurl", "sanitizedurl", "downloadfrom", "data_id"}) {
        const QString part = QStringLiteral("%1=''").arg(QLatin1String(name));
        EXPECT_TRUE(lines.first().contains(part)) << part.toStdString() << " in " << lines.first().toStdString();
    }
}

TEST_F(ScanQueueBlocks, SubScanQueueLowersTheCounterAndSucceedsOnlyForFailedOrNoText)
{
    struct Row
    {
        const char* name;
        QVariantMap variables;
        QVariantMap options;
        bool result;
    };
    const QVariantMap errorOption{{"error", "&outcome"}};
    const Row rows[] = {
        {"FAILED", {{"outcome", "FAILED"}}, errorOption, true},
        {"failed in lower case", {{"outcome", "failed"}}, errorOption, false},
        {"another text", {{"outcome", "OK"}}, errorOption, false},
        {"the empty text", {{"outcome", ""}}, errorOption, false},
        {"no option", {}, {}, true},
        {"a reference to nothing", {}, errorOption, true},
        {"a number", {{"outcome", 3}}, errorOption, true},
        {"a list", {{"outcome", QStringList{"FAILED"}}}, errorOption, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setQueued(2);
        context.m_variables = row.variables;
        EXPECT_EQ(start(QStringLiteral("SubScanQueue"), row.options), row.result);
        EXPECT_EQ(status.getScanQueueInformation(), 1u);
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("_errorCode")));

        // Never below 0.
        setQueued(0);
        EXPECT_EQ(start(QStringLiteral("SubScanQueue"), row.options), row.result);
        EXPECT_EQ(status.getScanQueueInformation(), 0u);
    }
}

TEST_F(ScanQueueBlocks, AddingThenSubtractingLeavesTheCounterWhereItWas)
{
    setQueued(3);
    ASSERT_TRUE(start(QStringLiteral("AddScanQueue")));
    EXPECT_EQ(status.getScanQueueInformation(), 4u);
    ASSERT_TRUE(start(QStringLiteral("SubScanQueue")));
    EXPECT_EQ(status.getScanQueueInformation(), 3u);
}

TEST_F(ScanQueueBlocks, ConcurrentRunsAreAllCounted)
{
    constexpr int THREADS = 4;
    constexpr int RUNS = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this] {
            tesk::workflow::WorkflowContext own;
            own.m_services = &services;
            for (int i = 0; i < RUNS; ++i)
                coretest::startBlock(QStringLiteral("AddScanQueue"), {}, own);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(status.getScanQueueInformation(), quint32(THREADS * RUNS));
}

class CheckScanQueueIT : public testsupport::DbpgSuite<CheckScanQueueIT>
{
public:
    static constexpr const char* database = "scanqueue_it";
    static constexpr const char* instance = "scanqueue-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        settings = std::make_unique<coretest::ScanSettings>(manager);
        services.add<CoreStatusManager>(&status);
        services.add<tesk::rest::ConfigDb>(&settings->store);
        context.m_services = &services;
    }

    void TearDown() override { settings.reset(); }

    // The value CheckScanQueue stores under "full".
    QVariant check(const QVariantMap& options = {})
    {
        context.m_variables.clear();
        QVariantMap all{{"output", "full"}};
        all.insert(options);
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("CheckScanQueue"), all, context));
        return context.m_variables.value(QStringLiteral("full"));
    }

    void setQueued(quint32 count) { statustest::setQueued(status, count); }

    testsupport::LogCapture log;
    CoreStatusManager status;
    std::unique_ptr<coretest::ScanSettings> settings;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(CheckScanQueueIT, TheQueueIsFullOnceTheCounterReachesTheCapacity)
{
    struct Row
    {
        const char* name;
        QVariantMap scan;
        quint32 queued;
        bool full;
    };
    const QVariantMap capacity10{{"max_queue_per_agent", 10}};
    const Row rows[] = {
        {"10 of 10", capacity10, 10, true},
        {"9 of 10", capacity10, 9, false},
        {"11 of 10", capacity10, 11, true},
        {"an empty queue", capacity10, 0, false},
        {"capacity 0", {{"max_queue_per_agent", 0}}, 0, true},
        {"capacity absent", {}, 0, true},
        {"capacity as text", {{"max_queue_per_agent", "10"}}, 9, false},
        // Compared unsigned: -1 is the largest capacity there is.
        {"a negative capacity", {{"max_queue_per_agent", -1}}, 1000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->set(row.scan);
        setQueued(row.queued);
        EXPECT_EQ(check(), QVariant(row.full));
        EXPECT_EQ(check({{"is_distribute_extracted_request", false}}), QVariant(row.full));
    }
}

TEST_F(CheckScanQueueIT, AnExtractedRequestHandedOnIsNeverFullAndNeedsNoCapacity)
{
    // A queue that would be full, and no configuration store to read its
    // capacity from.
    setQueued(5);
    settings->set({});
    tesk::ServiceRegistry statusOnly;
    statusOnly.add<CoreStatusManager>(&status);
    context.m_services = &statusOnly;

    EXPECT_EQ(check({{"is_distribute_extracted_request", true}}), QVariant(false));
    context.m_variables = {{"distributed", true}};
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("CheckScanQueue"),
                                     {{"output", "full"}, {"is_distribute_extracted_request", "&distributed"}}, context));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("full")), QVariant(false));
    EXPECT_EQ(log.countId(4756), 0);
}

TEST_F(CheckScanQueueIT, TheBlocksOfTheQueueMoveTheCounterItReads)
{
    settings->setCapacity(2);
    EXPECT_EQ(check(), QVariant(false));
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("AddScanQueue"), {}, context));
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("AddScanQueue"), {}, context));
    EXPECT_EQ(check(), QVariant(true));
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("SubScanQueue"), {}, context));
    EXPECT_EQ(check(), QVariant(false));
}

} // namespace scanqueueblocks_it
