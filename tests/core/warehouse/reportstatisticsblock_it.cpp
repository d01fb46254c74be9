// "ReportStatistics" against an HTTPS server on 127.0.0.1 with a certificate
// authority made by the test, the real network manager, the configuration
// store on the test database and a core configuration file naming the
// endpoint and its key.

#include "core/warehouse/reportstatisticsblock.h"

#include "../coreblockrun.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/network/networkmanager.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/testcertificates.h"
#include "support/testhttpserver.h"
#include "update/updatesettings.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QSettings>
#include <QtNetwork/QNetworkRequest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace reportstatisticsblock_it {

using testsupport::TestHttpServer;
using testsupport::TestRequest;

// 36 bytes that a header can carry as they are, and their Base64 text.
const QByteArray KEY_BYTES = QByteArrayLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
// 36 bytes make 48 characters without padding, so a cut at a multiple of 4 is still valid Base64,
// only shorter.
const QString KEY_TEXT = QString::fromLatin1(KEY_BYTES.toBase64());

const QVariantMap STATISTICS{{"veltrix", QVariantMap{{"total_scanned_files", 3}}},
                             {"quarl_cdr", QVariantMap{{"enable", true}}},
                             {"dlp", QVariantMap{{"enable", false}}},
                             {"vulnerabilities", QVariantMap{{"enable", false}}}};
const QVariantMap AGENTS{{"statuses", QVariantList{QVariantMap{{"id", "remote"}}}}};

// Builds the stored report settings; only the two flags the tests vary are parameters, the other
// sections stay on.
QVariantMap flags(bool files, bool node)
{
    return {{"reporting", true},
            {"time", "3:00"},
            {"report_info_enable", QVariantMap{{"files_scanned_info", files},
                                               {"cdr_info", true},
                                               {"dlp_info", true},
                                               {"vul_info", true},
                                               {"node_info", node}}}};
}

// Joins the block to real parts: SetUp stores the settings and registers the services in the
// context, run starts the block with its two variables, and received waits for what the server
// got.
class ReportStatisticsIT : public testsupport::DbpgSuite<ReportStatisticsIT>
{
public:
    static constexpr const char* database = "reportstatistics_it";
    static constexpr const char* instance = "reportstatistics-core";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        configDb.init(manager);
        // The pickup folder is stored on purpose although the expected report holds only source
        // and period, so a report that copied the whole configuration would fail the comparison.
        store(tesk::update::UPDATE_CONFIG_PATH, {{"source", "online"}, {"pickupfolder", "/srv/pickup"}, {"period", 4}});
        store(tesk::core::STATISTIC_CONFIG_PATH, flags(true, true));
        services.add<tesk::rest::ConfigDb>(&configDb);
        services.add(&network);
        context.m_services = &services;
        configure(server.url(QStringLiteral("/stats/usages")).toString(), KEY_TEXT);
        // The direct connection runs the lambda inside the emit, in the emitting thread, so the
        // request pointer is read before the sender goes on. That thread need not be the test's,
        // hence the atomic.
        QObject::connect(
            &network, &tesk::NetworkManager::postWithByteArray_signal, &network,
            [this](QNetworkRequest* request, QByteArray*) { protocol = int(request->sslConfiguration().protocol()); },
            Qt::DirectConnection);
    }

    // A failed ASSERT here leaves only this helper, not the test that called it.
    void store(const QString& path, const QVariantMap& value)
    {
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(configDb)->insert(path, tesk::mapToJson(value)));
    }

    // Can be called again within a test to switch endpoint or key. Assigning the new loader
    // destroys the old one, so services.add must follow at once to stop the registry from pointing
    // at the destroyed loader.
    void configure(const QString& url, const QString& key)
    {
        const QString ini = files.writeNew("[global]\ninstance_name=reportstatistics\n[internal]\nusage_report_url="
                                           + url.toUtf8() + "\nusage_report_apikey=" + key.toUtf8() + "\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(loader.get());
    }

    // The options name the variables "si" and "as" by a leading "&". Both are set anew on each
    // call, so nothing from an earlier run carries over. A true result says nothing about
    // delivery; callers must wait for the server.
    bool run(const QVariantMap& statisticInfo = {{"from_time", 1}, {"statistics", STATISTICS}})
    {
        context.m_variables = {{"si", statisticInfo}, {"as", AGENTS}};
        return coretest::startBlock("ReportStatistics", {{"statistic_info", "&si"}, {"agent_status", "&as"}}, context);
    }

    // The one request the server got; its body parsed.
    QVariantMap received()
    {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
        // timeout the empty request list yields an empty map.
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.requestCount() >= 1; }, 20000));
        const QList<TestRequest> requests = server.requests();
        EXPECT_EQ(requests.size(), 1);
        return requests.isEmpty() ? QVariantMap() : QJsonDocument::fromJson(requests.first().body).toVariant().toMap();
    }

    // The order of these members matters. pki comes before trust and server, which are built from
    // it, and destruction runs backwards: the context and services go before the loader, configDb
    // and network they point to, and network goes before the server.
    testsupport::LogCapture capture;
    const testsupport::TestPki pki = testsupport::makeTestPki();
    const testsupport::ScopedTrustedAuthority trust{pki.authority.certificate};
    TestHttpServer server{[](const TestRequest&) { return testsupport::httpResponse(200, "{}"); }, pki.server};
    tesk::NetworkManager network;
    tesk::rest::ConfigDb configDb;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    // Stays -1 until a post is signalled, so the protocol check also fails if the signal never
    // came.
    std::atomic<int> protocol{-1};
};

TEST_F(ReportStatisticsIT, OnePostCarriesTheReportTheKeyAndTheTlsFloor)
{
    ASSERT_TRUE(run());
    const QVariantMap body = received();
    // value(0) gives a default request if none arrived, so the checks below fail instead of
    // reading past the end.
    const TestRequest request = server.requests().value(0);
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QByteArray("/stats/usages"));
    EXPECT_EQ(request.headers.value("content-type"), QByteArray("application/json"));
    // The header carries the decoded 36 bytes, not the Base64 text that stands in the
    // configuration file.
    EXPECT_EQ(request.headers.value("apikey"), KEY_BYTES);
    EXPECT_EQ(protocol.load(), int(QSsl::TlsV1_2OrLater));
    EXPECT_FALSE(request.body.contains('\n'));
    // Parsing the body and writing it compactly must give the same bytes, which rules out any
    // extra white space.
    EXPECT_EQ(request.body, QJsonDocument::fromJson(request.body).toJson(QJsonDocument::Compact));
    // The whole map is compared, so an additional key fails too: neither from_time nor the pickup
    // folder may be passed on.
    EXPECT_EQ(body, (QVariantMap{{"data", QVariantMap{{"statistics", STATISTICS},
                                                       {"node_statuses", AGENTS},
                                                       {"update_config", QVariantMap{{"source", "online"},
                                                                                     {"period", 4}}}}}}))
        << request.body.toStdString();

    const QList<QString> lines = capture.sync();
    const QList<QString> sending = testsupport::linesOf(lines, 3964);
    ASSERT_EQ(sending.size(), 1);
    EXPECT_TRUE(sending.first().contains(QLatin1String("Sending statistics info...")));
    EXPECT_TRUE(sending.first().contains(QLatin1String("common.workflow")));
    EXPECT_TRUE(sending.first().contains(QLatin1String("workflow='"))) << sending.first().toStdString();
    // Neither form of the key, encoded or decoded, may turn up in a captured log line.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {KEY_TEXT, QString::fromLatin1(KEY_BYTES)}), QList<QString>());
    // The variables outlive the block in the context, so the key must not have been left among
    // them.
    for (const QVariant& value : std::as_const(context.m_variables))
        EXPECT_FALSE(QJsonDocument::fromVariant(value).toJson().contains(KEY_BYTES));
}

TEST_F(ReportStatisticsIT, TheSettingsFlagsLeaveOutWhatTheyTurnOff)
{
    // The expected names are in ascending order because QVariantMap::keys() returns them sorted.
    // Turning off files_scanned_info removes only "veltrix"; the other three sections stay.
    const struct
    {
        const char* name;
        QVariantMap settings;
        QVariantMap statisticInfo;
        QStringList statistics;
        bool nodes;
    } cases[] = {
        {"no file section", flags(false, true), {{"statistics", STATISTICS}}, {"dlp", "quarl_cdr", "vulnerabilities"}, true},
        {"no nodes", flags(true, false), {{"statistics", STATISTICS}}, {"dlp", "quarl_cdr", "veltrix", "vulnerabilities"}, false},
        {"missing flags count as on", {{"reporting", true}}, {{"statistics", STATISTICS}},
         {"dlp", "quarl_cdr", "veltrix", "vulnerabilities"}, true},
        {"no statistics", flags(true, true), {{"from_time", 1}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(tesk::core::STATISTIC_CONFIG_PATH, c.settings);
        // The server keeps its requests across the cases, so the count taken before a run is also
        // the index of that run's request: the third case starts with 2 and reads value(2).
        const qsizetype before = server.requestCount();
        ASSERT_TRUE(run(c.statisticInfo));
        ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() > before; }, 20000));
        const QByteArray sent = server.requests().value(before).body;
        const QVariantMap data = QJsonDocument::fromJson(sent).toVariant().toMap().value("data").toMap();
        EXPECT_EQ(data.value("statistics").toMap().keys(), c.statistics) << sent.toStdString();
        // An absent key would also give an empty key list above. An invalid QVariant does not
        // convert to a map, so this proves that "statistics" is sent as an object even when it is
        // empty.
        EXPECT_TRUE(data.value("statistics").canConvert<QVariantMap>());
        EXPECT_EQ(data.contains("node_statuses"), c.nodes);
        EXPECT_TRUE(data.contains("update_config"));
    }
}

TEST_F(ReportStatisticsIT, NothingIsSentWithoutAnHttpsEndpointAndAWellFormedKey)
{
    // Each case breaks one thing only. The short key's 44 characters decode to 33 bytes instead of
    // 36, and the 48 asterisks have the right length but lie outside the Base64 alphabet.
    const struct
    {
        const char* name;
        QString url;
        QString key;
    } cases[] = {
        {"no endpoint", QString(), KEY_TEXT},
        {"no key", server.url(QStringLiteral("/stats/usages")).toString(), QString()},
        {"a short key", server.url(QStringLiteral("/stats/usages")).toString(), KEY_TEXT.left(44)},
        {"a key that is no Base64", server.url(QStringLiteral("/stats/usages")).toString(), QString(48, u'*')},
        {"plain HTTP", QStringLiteral("http://127.0.0.1:%1/stats/usages").arg(server.port()), KEY_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.url, c.key);
        // An unusable endpoint or key does not fail the block: it returns true, logs 3965 and
        // never reaches the 3964 line that announces sending.
        EXPECT_TRUE(run());
        EXPECT_EQ(capture.countId(3964), 0);
    }
    // The capture spans the whole loop, so this expects one line for each of the five cases.
    EXPECT_EQ(capture.countId(3965), int(std::size(cases)));
    // Let a request that should not exist arrive before counting.
    configure(server.url(QStringLiteral("/stats/usages")).toString(), KEY_TEXT);
    ASSERT_TRUE(run());
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() >= 1; }, 20000));
    // Had one of the five cases sent something as well, the count would be above the single valid
    // post.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(ReportStatisticsIT, OptionsThatAreNoMapsSendNothing)
{
    // The variables are set by hand because run() takes only a map for "si". Here it is a string
    // while "as" stays valid, and unlike a bad endpoint this makes the block itself fail.
    context.m_variables = {{"si", "text"}, {"as", AGENTS}};
    EXPECT_FALSE(coretest::startBlock("ReportStatistics", {{"statistic_info", "&si"}, {"agent_status", "&as"}}, context));
    EXPECT_EQ(capture.countId(3964), 0);
}

} // namespace reportstatisticsblock_it
