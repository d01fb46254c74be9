// An engine's configuration changed as an administrator changes it: Debian's
// nginx in front of the shipped routes, the scan road as the core wires it
// with our engine-kernel module running a signature-engine package the test
// installs, and the core update pool over the road's database holding that
// package in production.

#include "../scanharness.h"
#include "../update/coreupdatepoolfixture.h"

#include "core/engines/enginekernelframe.h"
#include "support/packagefolder.h"
#include "support/samplefiles.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace engineconfigurationroad_it {

using testsupport::HttpReply;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::PackageState;

const QString ENGINE = QStringLiteral("sigav_1_linux");
const QString ENGINE_VERSION = QStringLiteral("2");
// The address of the engine's page: its configuration id.
const QString CONFIG = QStringLiteral("/admin/engine/sigav_linux/config");
const QString ADMIN = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
constexpr int MINUTE = 60000;

// The configuration document our kernel takes, with the file-size limit in MiB.
QString limitedTo(int mib)
{
    return QStringLiteral(R"({"schema-version":1,"config-serial":1,"config":{"engine.sigav_1_linux.config":)"
                          R"({"values":{"max_file_size":%1,"heuristic_alerts":false}}}})")
        .arg(mib);
}

class EngineConfigurationRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(road.start(QStringLiteral("engineconfigurationroad_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("open"))),
                  QString());
        updatetest::clearStores(road.setup);
        audit.init(road.modules.get());
        ASSERT_FALSE(audit.doCleanup(0));
        pool = std::make_unique<tesk::core::UpdatePool>(folder.filePath(QStringLiteral("updates")), &audit, nullptr,
                                                        &road.status, &road.kernel, false);
        pool->init(road.modules.get(), &road.kernel);
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        road.services.add<tesk::core::UpdatePool>(pool.get());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        road.callers->add(ADMIN, QStringLiteral("admin"), {{"engines", readWrite}});
        road.callers->add(READER, QStringLiteral("reader"), {{"engines", QStringList{QStringLiteral("read")}}});
        installAndLoad(limitedTo(1));
    }

    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        if (pool) {
            road.services.add<tesk::core::UpdatePool>(nullptr);
            pool->requestInterruption();
            pool->quit();
            EXPECT_TRUE(pool->wait(QDeadlineTimer(MINUTE)));
            pool.reset();
        }
        road.stop();
    }

    // Version 2 of the signature engine with a database that detects the
    // test file, installed and loaded with the configuration, its settings
    // brought into the pool as the load block brings them, and the pool's
    // production record of the package.
    void installAndLoad(const QString& configuration)
    {
        const updatetest::SignedPackage engine = updatetest::writeSignaturePackage(
            folder.filePath(QStringLiteral("engine")), "engine", ENGINE_VERSION,
            {updatetest::fileEntry(QStringLiteral("engine.json"), R"({"kind": "signature"})")});
        const updatetest::SignedPackage database = updatetest::writeSignaturePackage(
            folder.filePath(QStringLiteral("database")), "database", QStringLiteral("2026.12.28"),
            {updatetest::fileEntry(QStringLiteral("package.ndb"),
                                   "Road.Eicar:0:*:" + testsupport::eicar().toHex() + "\n")});
        QVariantMap output;
        QString error;
        ASSERT_TRUE(road.kernel.installEngine(engine.descriptor, engine.archive, MINUTE, output, error))
            << error.toStdString();
        ASSERT_TRUE(road.kernel.installDatabase(ENGINE_VERSION, database.descriptor, database.archive, MINUTE, output,
                                                error))
            << error.toStdString();
        output.clear();
        ASSERT_TRUE(road.kernel.loadEngine(ENGINE, ENGINE_VERSION, MINUTE, output, configuration));
        tesk::core::enginekernel::synchroniseSettings(*pool, ENGINE, output, pool->getEngineConfiguration(ENGINE));
        updatetest::insertRows(road.setup, updatetest::instanceIdOf(road.modules.get()),
                               QList<updatetest::Row>{{1, "sigav_1_linux", "2", "sigav_1_linux_2",
                                                       PackageState::production,
                                                       QDateTime::currentMSecsSinceEpoch()}});
    }

    HttpReply send(const char* method, const QString& key, const QByteArray& body = {}) const
    {
        QStringList arguments =
            testsupport::CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QLatin1String(method)};
        if (!body.isNull())
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return road.request(arguments, CONFIG);
    }

    // The one engine result of the bytes scanned on the road; an empty one
    // after a failure.
    tesk::core::ScanResult scannedResult(const QByteArray& bytes, const QString& name)
    {
        const QString dataId = road.scanned(bytes, name);
        const std::unique_ptr<tesk::core::ScanRequest> request = road.finishedRequest(dataId);
        if (!request)
            return {};
        const QList<tesk::core::ScanResult> results =
            road.scanDb->queryScanResults(request->dataId, request->requestId, road.scanDb->getInstanceId(), false);
        EXPECT_EQ(results.size(), 1);
        return results.value(0);
    }

    // The configuration audit entries: module|user|rows.
    QList<QString> configurationAudit()
    {
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item : audit.queryAuditLog(
                 QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true))
            lines.prepend(item.module + u'|' + item.source + u'|' + item.message);
        return lines;
    }

    // The test file and two MiB after it: above a limit of one MiB, below
    // one of four.
    const QByteArray padded = testsupport::eicar() + QByteArray(2 << 20, 'x');
    testsupport::LogCapture log;
    QTemporaryDir folder;
    coretest::ScanHarness road;
    tesk::audit::AuditLog audit{true};
    std::unique_ptr<tesk::core::UpdatePool> pool;
};

TEST_F(EngineConfigurationRoadIT, RaisingTheFileSizeLimitReloadsTheEngineSoTheLargerFileIsFoundInfected)
{
    HttpReply reply = send("GET", READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"heuristic_alerts":false,"max_file_size":1})");
    const tesk::core::ScanResult limited = scannedResult(padded, QStringLiteral("padded.com"));
    // Past its limit the engine answers the file not scanned whole, a
    // failure that names the limit, never clean.
    EXPECT_EQ(limited.verdict, tesk::Verdict::Failed);
    EXPECT_TRUE(limited.scanDescription.startsWith(QStringLiteral("Not scanned whole: the limit \"max_file_size\"")))
        << limited.scanDescription.toStdString();
    EXPECT_EQ(limited.engineVersion, ENGINE_VERSION);

    const QByteArray raised = R"({"heuristic_alerts":false,"max_file_size":4})";
    reply = send("PUT", READER, raised);
    EXPECT_EQ(reply.status, 403) << reply.body.toStdString();
    EXPECT_EQ(scannedResult(padded, QStringLiteral("padded.com")).verdict, tesk::Verdict::Failed);
    ASSERT_FALSE(audit.doCleanup(0));

    reply = send("PUT", ADMIN, raised);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, raised);
    EXPECT_EQ(send("GET", READER).body, raised);
    const tesk::core::ScanResult found = scannedResult(padded, QStringLiteral("padded.com"));
    EXPECT_EQ(found.verdict, tesk::Verdict::Infected) << found.scanDescription.toStdString();
    EXPECT_EQ(found.engineVersion, ENGINE_VERSION);
    // The change's own entry alone: the validation import leaves none.
    const QList<QString> entries = configurationAudit();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries.first().startsWith(QStringLiteral("engine configuration|admin|[[\"sigav\",")))
        << entries.first().toStdString();
}

TEST_F(EngineConfigurationRoadIT, TheEnginesDefaultsAreTakenAndAValueOutsideTheRangeChangesNothing)
{
    HttpReply reply = send("PUT", ADMIN, R"({"max_file_size": 4001})");
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"err":"error modifying engine configuration"})");
    EXPECT_EQ(send("GET", READER).body, R"({"heuristic_alerts":false,"max_file_size":1})");
    EXPECT_EQ(scannedResult(padded, QStringLiteral("padded.com")).verdict, tesk::Verdict::Failed);

    // The values the engine's schema gives as its defaults.
    const QByteArray defaults = R"({"heuristic_alerts":false,"max_file_size":256})";
    reply = send("PUT", ADMIN, defaults);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, defaults);
    EXPECT_EQ(send("GET", READER).body, defaults);
    EXPECT_EQ(scannedResult(padded, QStringLiteral("padded.com")).verdict, tesk::Verdict::Infected);
}

} // namespace engineconfigurationroad_it
