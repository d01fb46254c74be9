// Generating a YARA rule package as a client does: Debian's nginx in front
// of the shipped definitions, the rule sources store, the core's update pool
// and our engine-kernel module on the scan road, one local and one HTTP rule
// source; the package the pool takes is installed into the module, whose
// rules then match an uploaded file.

#include "scanharness.h"
#include "update/coreupdatepoolfixture.h"
#include "yara/yarapackagegeneratortestaccess.h"

#include "common/extension/auditlog.h"
#include "core/yara/yarapackagegenerator.h"
#include "core/yara/yararulesfeature.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/packagefolder.h"
#include "support/samplefiles.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace yarapackageroad_it {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// Session keys. SetUp registers each with its rights, and CannedCallers::as turns one into a
// caller's request arguments; an empty key stands for a caller without a session.
const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
const QString OUTSIDER = QStringLiteral("c3");
const QString GENERATE = QStringLiteral("/admin/yara/generate");
const QString PACKAGE = QStringLiteral("/admin/yara/package");
// Milliseconds: 60000 is 60 s, the limit for the long waits below.
constexpr int MINUTE = 60000;

// The rule matches when the marker occurs anywhere in the scanned bytes. The marker goes between
// the quotes unescaped, so it must hold no quote or backslash.
QByteArray markerRule(const QByteArray& name, const QByteArray& marker)
{
    return "rule " + name + "\n{\n  strings:\n    $a = \"" + marker + "\"\n  condition:\n    $a\n}\n";
}

class YaraPackageRoadIT : public testing::Test
{
protected:
    // A missing prerequisite skips the test, while a failing start is a failure. Both return
    // early, and googletest still calls TearDown, which must therefore cope with a half-built
    // fixture.
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("data/filestore"))));
        ASSERT_EQ(road.start(QStringLiteral("yarapackageroad_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("yara"), {{"yara.filescan", true}})),
                  QString());
        // Rows in the database outlive a test, so both kinds are cleared before the store and the
        // pool are initialized.
        testsupport::runSql(road.setup, QStringLiteral("TRUNCATE yara.source"));
        updatetest::clearStores(road.setup);
        store.init(road.modules.get());
        road.services.add<tesk::core::YaraRulesFeature>(&store);
        audit.init(road.modules.get());
        // The pool is given pointers to objects of this fixture and of the road, so it has to be
        // gone before they are; TearDown sees to that.
        pool = std::make_unique<tesk::core::UpdatePool>(folder.filePath(QStringLiteral("updates")), &audit, nullptr,
                                                        &road.status, &road.kernel, false);
        pool->init(road.modules.get(), &road.kernel);
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
        coreupdatetest::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        road.services.add<tesk::core::UpdatePool>(pool.get());
        generator = std::make_unique<tesk::core::YaraPackageGenerator>(folder.filePath(QStringLiteral("data")));
        generator->setLocalSourceRoot(folder.filePath(QStringLiteral("rules")));
        // The rule pages are on loopback.
        road.allowLoopback();
        generator->setOutboundPolicy(&road.outbound);
        generator->setContext(&road.services);
        generator->initdb();
        generator->start();
        road.services.add<tesk::core::YaraPackageGenerator>(generator.get());
        // READER lacks write and OUTSIDER has a right on scans only, so a missing right can be
        // told apart from a missing session.
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        road.callers->add(WRITER, QStringLiteral("writer"), {{"engines", readWrite}});
        road.callers->add(READER, QStringLiteral("reader"), {{"engines", QStringList{QStringLiteral("read")}}});
        road.callers->add(OUTSIDER, QStringLiteral("outsider"), {{"scan", QStringList{QStringLiteral("read")}}});
    }

    // Undoes SetUp backwards: each service is taken out of the registry before its object is
    // destroyed, and the road, whose parts the pool points to, stops last.
    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.services.add<tesk::core::YaraPackageGenerator>(nullptr);
        generator.reset();
        road.services.add<tesk::core::UpdatePool>(nullptr);
        // Null when SetUp returned early. Interruption and quit only ask the pool to end; wait
        // gives it up to 60 s before reset destroys it.
        if (pool) {
            pool->requestInterruption();
            pool->quit();
            EXPECT_TRUE(pool->wait(QDeadlineTimer(MINUTE)));
            pool.reset();
        }
        road.services.add<tesk::core::YaraRulesFeature>(nullptr);
        road.stop();
    }

    HttpReply send(const char* method, const QString& path, const QString& key)
    {
        return road.request(CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QLatin1String(method)}, path);
    }

    // A status other than 200 is recorded as a failure, yet the body is still parsed; one that is
    // not JSON yields an empty map, so the caller's comparison fails too.
    QVariantMap information(const QString& key = READER)
    {
        const HttpReply reply = send("GET", PACKAGE, key);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).toVariant().toMap();
    }

    // Writes straight to the store, past the HTTP route. ASSERT_TRUE leaves just this helper, so a
    // test goes on after a failed insert, already marked as failed.
    void addSource(const QString& source, const QString& type)
    {
        tesk::core::YaraSource record;
        record.source = source;
        record.type = type;
        record.state = QStringLiteral("enabled");
        ASSERT_TRUE(store.insertSource(record));
    }

    // Members are destroyed in reverse order, so the folder outlives the parts that keep files in
    // it.
    QTemporaryDir folder;
    testsupport::LogCapture log;
    coretest::ScanHarness road;
    tesk::audit::AuditLog audit{false};
    tesk::core::YaraRulesFeature store;
    std::unique_ptr<tesk::core::UpdatePool> pool;
    std::unique_ptr<tesk::core::YaraPackageGenerator> generator;
    yaratest::RuleSourcePages pages;
};

TEST_F(YaraPackageRoadIT, AGenerationAnswersAtOnceShowsItsProgressAndItsRulesMatchUploadedFiles)
{
    const QByteArray localMarker = "QUILLON-LOCAL-RULE-MARKER";
    const QByteArray httpMarker = "QUILLON-HTTP-RULE-MARKER";
    const QString rules = folder.filePath(QStringLiteral("rules"));
    ASSERT_TRUE(QDir().mkpath(rules));
    updatetest::writeFile(rules + QStringLiteral("/local.yar"), markerRule("LocalRule", localMarker));
    addSource(rules, QStringLiteral("local"));
    const QByteArray zip = testsupport::writtenArchive(
        folder.filePath(QStringLiteral("rules.zip")),
        {updatetest::fileEntry(QStringLiteral("net/http.yar"), markerRule("HttpRule", httpMarker))});
    pages.serve(QStringLiteral("/rules.zip"), zip);
    addSource(pages.url(QStringLiteral("/rules.zip")), QStringLiteral("http"));

    // Closed pages hold the download, which keeps the generation running until open is called;
    // otherwise it could finish before its progress is read.
    pages.close();
    const HttpReply started = send("POST", GENERATE, WRITER);
    EXPECT_EQ(started.status, 202) << started.body.toStdString();
    EXPECT_EQ(started.body, QByteArray("{}"));
    ASSERT_TRUE(pages.waitForHeldRequest());
    const QVariantMap running = information();
    EXPECT_EQ(running.value(QStringLiteral("status")), QVariant(QStringLiteral("inprogress")));
    EXPECT_EQ(running.value(QStringLiteral("start_time")).toLongLong(), generator->startTime());
    pages.open();
    ASSERT_TRUE(testsupport::spinUntil([&] { return generator->isIdle(); }, MINUTE, 10));
    // Idle again, with no start time, and no issue was reported for either source.
    EXPECT_EQ(information(), (QVariantMap{{"status", "idle"}, {"start_time", ""}, {"issues", QVariantMap()}}));

    tesk::update::Package generated;
    // An empty engineId after the loop means the pool took no such package.
    for (const tesk::update::Package& package : pool->getDatabasePackages()) {
        if (package.engineId == QLatin1String("yara_5_linux"))
            generated = package;
    }
    ASSERT_FALSE(generated.engineId.isEmpty());
    // The pool has only stored the package, so the test installs it and then loads the engine
    // itself, in that order, before it scans.
    EXPECT_EQ(generated.state, tesk::update::PackageState::downloaded);
    const QString packageFolder = pool->getDatabasesDir().filePath(generated.folder);
    QVariantMap output;
    QString error;
    ASSERT_TRUE(road.kernel.installDatabase(QString(), packageFolder + QStringLiteral("/packagedescriptor.yml"),
                                            packageFolder, MINUTE, output, error, false, true))
        << error.toStdString();
    ASSERT_TRUE(road.kernel.loadEngine(QStringLiteral("yara_5_linux"), QStringLiteral("1"), MINUTE, output));

    // Each marker occurs in one rule only, so a match shows that this source reached the package;
    // the third row shows that the rules do not match just anything.
    const struct
    {
        const char* name;
        QByteArray bytes;
        tesk::Verdict verdict;
    } cases[] = {
        {"the local source's rule", "text with " + localMarker + " inside\n", tesk::Verdict::YaraRuleMatched},
        {"the archive's rule", "text with " + httpMarker + " inside\n", tesk::Verdict::YaraRuleMatched},
        {"no rule", "nothing of interest\n", tesk::Verdict::NoThreatDetected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = road.finishedRequest(road.scanned(c.bytes, QStringLiteral("text.txt")));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
    }
}

TEST_F(YaraPackageRoadIT, OnlyTheEnginesRightsStartAGenerationOrReadItsState)
{
    // No session gives 401; a session without the needed right gives 403, and a read right does
    // not allow the POST.
    const struct
    {
        const char* method;
        QString path;
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {"POST", GENERATE, QString(), 401, R"({"err":"Authentication required"})"},
        {"POST", GENERATE, READER, 403, R"({"err":"Permission denied"})"},
        {"POST", GENERATE, OUTSIDER, 403, R"({"err":"Permission denied"})"},
        {"GET", PACKAGE, QString(), 401, R"({"err":"Authentication required"})"},
        {"GET", PACKAGE, OUTSIDER, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.key.toStdString());
        const HttpReply reply = send(c.method, c.path, c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // None of the refused requests may have started a run or left a package behind.
    EXPECT_TRUE(generator->isIdle());
    EXPECT_TRUE(pool->getDatabasePackages().isEmpty());
    // A reader sees the state; the writer's right holds reading too.
    EXPECT_EQ(information(READER).value(QStringLiteral("status")), QVariant(QStringLiteral("idle")));
    EXPECT_EQ(information(WRITER).value(QStringLiteral("status")), QVariant(QStringLiteral("idle")));
}

} // namespace yarapackageroad_it
