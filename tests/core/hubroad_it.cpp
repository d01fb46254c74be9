// A hub deployment in one process (coretest::HubRoadFixture): one instance
// scans each submitted file, the other reads its verdict.

#include "hubroadfixture.h"

#include "common/foundation/util/verdict.h"
#include "core/nas/nasfile.h"
#include "support/samplefiles.h"

#include <gtest/gtest.h>

namespace hubroad_it {

using tesk::Verdict;
using tesk::core::ScanRequest;
namespace nas = tesk::core::nas;

class HubRoadCshrdMqrbIT : public coretest::HubRoadFixture
{
};

TEST_F(HubRoadCshrdMqrbIT, OneInstanceScansEachSubmittedFileAcknowledgesItAndLeavesNoCopyBehind)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        const char* name;
        Verdict verdict;
    };
    const Case cases[] = {
        {"the test string", testsupport::eicar(), "eicar.com", Verdict::Infected},
        {"a clean file", "nothing to see here\n", "notes.txt", Verdict::NoThreatDetected},
    };
    int acknowledged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = newDataId();
        const QString storedId = hub.putOnStorage(c.bytes);
        ASSERT_FALSE(storedId.isEmpty());
        ASSERT_EQ(storedFiles().size(), 1);
        submit(dataId, storedId, QString::fromLatin1(c.name));

        ASSERT_TRUE(logged(ACKNOWLEDGED, ++acknowledged));
        EXPECT_EQ(log.countId(REJECTED), 0);
        std::unique_ptr<ScanRequest> request = a.finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(request, nullptr);
        coretest::ScanHarness* ran = runner(*request);
        ASSERT_NE(ran, nullptr) << request->instanceId;
        coretest::ScanHarness* other = ran == &a ? &b : &a;
        // The verdict is the deployment's: the other instance reads it too.
        const std::unique_ptr<ScanRequest> seen = other->finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->verdict, c.verdict);
        EXPECT_EQ(request->verdict, c.verdict);

        EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
            << storedFiles().join(' ').toStdString();
        EXPECT_TRUE(QDir(ran->networkStorage->getNasFolderPath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_TRUE(a.kernelFiles().isEmpty()) << a.kernelFiles().join(' ').toStdString();
        EXPECT_TRUE(b.kernelFiles().isEmpty()) << b.kernelFiles().join(' ').toStdString();
        // One run settled it: a second would have acknowledged or rejected too.
        EXPECT_EQ(log.countId(ACKNOWLEDGED), acknowledged);
        EXPECT_EQ(log.countId(REJECTED), 0);
    }
}

// A run that stops after its scan and before it settles its message leaves
// the message to come again, to this instance or another: it is settled
// without a second scan, which would redo the result without the first
// run's stored copy or headers, and the stored copy still there goes.
TEST_F(HubRoadCshrdMqrbIT, AFinishedRequestWhoseMessageComesAgainIsAcknowledgedWithoutASecondScan)
{
    const QString dataId = newDataId();
    submit(dataId, hub.putOnStorage(testsupport::eicar()), QStringLiteral("eicar.com"));
    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    const std::unique_ptr<ScanRequest> finished = a.finishedRequest(dataId, WAIT_MS);
    ASSERT_NE(finished, nullptr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS));

    struct Case
    {
        const char* what;
        bool storedCopyLeft;
    };
    const Case cases[] = {{"its stored copy removed already", false}, {"its stored copy still there", true}};
    int acknowledged = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.storedCopyLeft) {
            const QString storedId = hub.putOnStorage(testsupport::eicar());
            ASSERT_FALSE(storedId.isEmpty());
            ASSERT_TRUE(hub.sharedCache->insertCachingValues(dataId, {{"file_id", storedId}}));
        }
        ASSERT_TRUE(
            hubBlock(QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}}, {{"data_id", dataId}}));
        ASSERT_TRUE(logged(ACKNOWLEDGED, ++acknowledged));
        EXPECT_EQ(log.countId(REJECTED), 0);
        EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
            << storedFiles().join(' ').toStdString();
        const std::unique_ptr<ScanRequest> seen = a.finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->verdict, Verdict::Infected);
        EXPECT_EQ(seen->displayName, QStringLiteral("eicar.com"));
        EXPECT_EQ(seen->instanceId, finished->instanceId);
        EXPECT_EQ(seen->duration, finished->duration);
    }
}

TEST_F(HubRoadCshrdMqrbIT, AnUnknownDataIdIsRejectedForGood)
{
    const QString unknown = newDataId();
    ASSERT_TRUE(hubBlock(QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}}, {{"data_id", unknown}}));
    ASSERT_TRUE(logged(REJECTED, 1));

    // A file sent after it is scanned; a requeued message would have come
    // back on the way.
    const QString dataId = newDataId();
    submit(dataId, hub.putOnStorage("after the unknown one\n"), QStringLiteral("after.txt"));
    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    EXPECT_EQ(log.countId(REJECTED), 1);
}

TEST_F(HubRoadCshrdMqrbIT, AMissingStoredFileIsRequeuedOnceAndDroppedOnTheSecondDelivery)
{
    const QString storedId = hub.putOnStorage("removed before the scan\n");
    int status = 0;
    QString error;
    ASSERT_TRUE(
        nas::deleteFileOnNas(hub.networkStorage.get(), nas::NASProcessFileType::ORIGIN, storedId, status, error))
        << error.toStdString();
    const QString dataId = newDataId();
    submit(dataId, storedId, QStringLiteral("gone.txt"));

    ASSERT_TRUE(logged(REJECTED, 2));
    const QString after = newDataId();
    submit(after, hub.putOnStorage("after the missing one\n"), QStringLiteral("after.txt"));
    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    EXPECT_EQ(log.countId(REJECTED), 2);
    for (coretest::ScanHarness* instance : {&a, &b})
        EXPECT_TRUE(QDir(instance->networkStorage->getNasFolderPath()).entryList(QDir::Files).isEmpty());
}

TEST_F(HubRoadCshrdMqrbIT, TheFilesOfASharedBatchAreCountedThroughTheCacheAndAClosedBatchTakesNoMore)
{
    namespace field = tesk::cshrd::field;
    // The batch as the hub opens it: its row and record, and its counters in
    // the shared cache.
    ScanRequest batch;
    batch.requestType = QStringLiteral("batch");
    batch.dataId = newDataId();
    // Its files are scanned under its rule.
    batch.rule = QStringLiteral("open");
    batch.ruleId = 1;
    QString error;
    hub.scanDb->insertBatchRequest(error, batch);
    ASSERT_EQ(error, QString());
    const std::unique_ptr<ScanRequest> opened = hub.scanDb->getScanBatch(batch.dataId);
    ASSERT_NE(opened, nullptr);
    const QString counters = field::batchKeyPrefix() + batch.dataId;
    cachedKeys << counters << batch.dataId;
    // The hub's caching worker shares the batch's record, its rule among its fields.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const QStringList record = hub.sharedCache->getCachingValues(batch.dataId, {field::requestStatic()});
            return !record.isEmpty() && QJsonDocument::fromJson(record.first().toUtf8()).object().value(QStringLiteral("rule")).toString() == QLatin1String("open");
        },
        WAIT_MS));
    ASSERT_TRUE(hub.sharedCache->insertCachingValues(
        counters, {{field::batchOpen(), 1}, {field::batchPending(), 0}, {field::batchHasFiles(), 0},
                   {field::batchVerdict(), 255}, {field::batchPriority(), 255}, {field::batchBlocked(), 0}}));
    const QStringList shown{field::batchPending(), field::batchHasFiles(), field::batchVerdict(),
                            field::batchBlocked()};

    const struct
    {
        QByteArray bytes;
        const char* name;
    } files[] = {
        {"first of the batch\n", "first.txt"},
        {testsupport::eicar(), "eicar.com"},
        {"last of the batch\n", "last.txt"},
    };
    for (const auto& file : files)
        submit(newDataId(), hub.putOnStorage(file.bytes), QString::fromLatin1(file.name), batch.dataId);
    ASSERT_TRUE(logged(ACKNOWLEDGED, 3));
    EXPECT_EQ(log.countId(REJECTED), 0);
    EXPECT_EQ(log.countId(5117), 0);
    // Every file linked and reported, the worst verdict kept, blocked.
    EXPECT_EQ(hub.sharedCache->getCachingValues(counters, QStringList(shown)), (QStringList{"0", "1", "1", "1"}));
    EXPECT_EQ(log.countId(9172), 0);

    // The hub closes the batch: a file sent for it now is not scanned.
    ASSERT_TRUE(hub.sharedCache->insertCachingValues(counters, {{field::batchOpen(), 0}}));
    const QString late = newDataId();
    submit(late, hub.putOnStorage("after the close\n"), QStringLiteral("late.txt"), batch.dataId);
    ASSERT_TRUE(logged(ACKNOWLEDGED, 4));
    EXPECT_EQ(log.countId(5117), 1);
    EXPECT_EQ(log.countId(REJECTED), 0);
    EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
        << storedFiles().join(' ').toStdString();
    for (coretest::ScanHarness* instance : {&a, &b}) {
        EXPECT_TRUE(QDir(instance->networkStorage->getNasFolderPath()).entryList(QDir::Files).isEmpty());
        EXPECT_TRUE(instance->kernelFiles().isEmpty()) << instance->kernelFiles().join(' ').toStdString();
        const std::unique_ptr<ScanRequest> request = instance->scanDb->queryScanRequest(late);
        EXPECT_TRUE(!request || request->duration < 0) << "scanned by " << instance->instanceName.toStdString();
    }
    EXPECT_EQ(hub.sharedCache->getCachingValues(counters, QStringList(shown)), (QStringList{"0", "1", "1", "1"}));
}

// The rule admits only callers of role 2. The rule is chosen, and the rights
// checked, for one caller: the request's session cookie's, else its API
// key's.
class HubRoadRightsCshrdMqrbIT : public coretest::HubRoadFixture
{
protected:
    static inline const QString MEMBER = QStringLiteral("6d656d6265726d656d6265726d656d62");
    static inline const QString OUTSIDER = QStringLiteral("6f7574736964656f7574736964656f75");

    QVariantMap policy() const override
    {
        return coretest::oneRulePolicy(1, QStringLiteral("members"), {}, {QStringLiteral("2")});
    }

    void SetUp() override
    {
        HubRoadFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (coretest::ScanHarness* instance : {&a, &b}) {
            instance->callers->add(MEMBER, QStringLiteral("member"), {}, {QStringLiteral("2")});
            instance->callers->add(OUTSIDER, QStringLiteral("outsider"), {}, {QStringLiteral("1")});
        }
    }

    void submitWith(const QString& dataId, const QString& fileName, const QVariantMap& headers)
    {
        coretest::HubSubmission file;
        file.dataId = dataId;
        file.storedId = hub.putOnStorage(testsupport::eicar());
        file.fileName = fileName;
        file.ruleName = QStringLiteral("members");
        file.headers = headers;
        cachedKeys.append(dataId);
        ASSERT_FALSE(file.storedId.isEmpty());
        ASSERT_EQ(coretest::submitThroughHub(hub, file), QString());
    }
};

TEST_F(HubRoadRightsCshrdMqrbIT, AMessageWhoseCachedCallerTheRuleRefusesIsDroppedUnscanned)
{
    const QString refused = newDataId();
    submitWith(refused, QStringLiteral("refused.com"), {{"apikey", OUTSIDER}});
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(REJECTED) + log.countId(ACKNOWLEDGED) >= 1; },
                                       WAIT_MS));
    EXPECT_EQ(log.countId(REJECTED), 1);
    EXPECT_EQ(log.countId(ACKNOWLEDGED), 0);

    // A member's files after it is scanned, by API key and by a session
    // cookie beside an outsider's key: the cookie's caller is the one both
    // steps read. The refused message, had it been requeued, would have
    // come back on the way. The cookie under the product's name and under
    // none: the harness's runs name no product.
    const QString cookie = QStringLiteral("session_id_quillon=%1; session_id_=%1").arg(MEMBER);
    const QString byKey = newDataId();
    submitWith(byKey, QStringLiteral("admitted.com"), {{"apikey", MEMBER}});
    const QString byCookie = newDataId();
    submitWith(byCookie, QStringLiteral("cookie.com"),
               {{"cookie", cookie}, {"yvo-csrf-token", "token"}, {"apikey", OUTSIDER}});
    ASSERT_TRUE(logged(ACKNOWLEDGED, 2));
    for (const QString& admitted : {byKey, byCookie}) {
        const std::unique_ptr<ScanRequest> scanned = a.finishedRequest(admitted, WAIT_MS);
        ASSERT_NE(scanned, nullptr) << admitted.toStdString();
        EXPECT_EQ(scanned->verdict, Verdict::Infected);
    }
    EXPECT_EQ(log.countId(REJECTED), 1);

    // A caller that could not be looked up is no refusal: the message goes
    // back to the queue and is scanned once the look-up answers.
    testsupport::CannedSessionHandler::playOutages(1);
    const QString afterOutage = newDataId();
    submitWith(afterOutage, QStringLiteral("outage.com"), {{"apikey", MEMBER}});
    ASSERT_TRUE(logged(ACKNOWLEDGED, 3));
    const std::unique_ptr<ScanRequest> retried = a.finishedRequest(afterOutage, WAIT_MS);
    ASSERT_NE(retried, nullptr);
    EXPECT_EQ(retried->verdict, Verdict::Infected);
    EXPECT_GE(log.countId(REJECTED), 2);
    for (coretest::ScanHarness* instance : {&a, &b}) {
        const std::unique_ptr<ScanRequest> request = instance->scanDb->queryScanRequest(refused);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, Verdict::InProgress) << "never scanned";
    }
}

} // namespace hubroad_it
