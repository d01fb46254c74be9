// The status, health and readiness routes and the health-check settings as
// a client meets them: Debian's nginx on loopback in front of the shipped
// definitions, the core's own configuration store, the real status manager,
// health checker and core update pool, and callers the user manager finds
// among the test's canned sessions.

#include "healthcheckertestsupport.h"

#include "../config/coreconfigcallers.h"
#include "../shippedroutestestsupport.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/foundation/globalasset.h"
#include "core/status/statusconstants.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace healthroutes_it {

using testsupport::CannedCallers;
using testsupport::HttpReply;

const QString STATUS_READER = QStringLiteral("a1");
const QString HEALTH_READER = QStringLiteral("b2");
const QString MAINTAINER = QStringLiteral("c3");
const QString RULE_READER = QStringLiteral("d4");
using coreupdatetest::MODULE_ENGINES;

std::string compact(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact).toStdString();
}

QVariant json(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant();
}

class HealthRoutesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        asset.setCoreMode(tesk::NORMAL);
        services.add(&asset);
        ASSERT_EQ(core.start(manager(), dbpg, services), QString());
        const QStringList read{QStringLiteral("read")};
        core.callers.add(STATUS_READER, QStringLiteral("status"), {{"agents", read}});
        core.callers.add(HEALTH_READER, QStringLiteral("health"), {{"healthcheck", read}});
        core.callers.add(MAINTAINER, QStringLiteral("maintainer"), {{"maintain", read}});
        core.callers.add(RULE_READER, QStringLiteral("rules"), {{"rule", read}});
        services.add(&statusManager);

        insert(QList<updatetest::Row>{{1, "avira_1_linux", "1.0", "avira", tesk::update::PackageState::production, 1,
                                       "", "Avira", "av"}});
        ASSERT_NO_FATAL_FAILURE(folders(QStringLiteral("av"), {QStringLiteral("avira")}));
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::UpdatePool>(pool.get());
        // Our engine-kernel module reports its own engines through the pool.
        ASSERT_TRUE(coreupdatetest::moduleEnginesReported(statusManager));

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        if (pool)
            stopPool();
        if (checker)
            checker->waitForeverForQuit();
        checker.reset();
        CoreUpdatePoolIT::TearDown();
    }

    // The core's checker, started as the core starts it, after its first check.
    void startChecker()
    {
        checker = std::make_unique<tesk::core::HealthChecker>(&asset, &core.store(), &statusManager);
        tesk::core::HealthCheckerTestAccess::setInterval(*checker, statustest::NEVER_MS);
        core.store().addListener(checker.get());
        statusManager.addListener(checker.get());
        checker->start();
        tesk::core::HealthCheckerTestAccess::check(*checker);
    }

    HttpReply get(const QString& path, const QString& key = QString()) const
    {
        return testsupport::curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    HttpReply send(const char* method, const QString& path) const
    {
        return testsupport::curl({QStringLiteral("-X"), QString::fromLatin1(method), served.url(path)});
    }

    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
    std::unique_ptr<tesk::core::HealthChecker> checker;
};

TEST_F(HealthRoutesIT, TheProbesAnswerWithoutASessionAndReadinessFollowsTheChecker)
{
    HttpReply reply = get(QStringLiteral("/health"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), R"({"database":{"status":"connected"}})");

    // Before the first check the core is not ready.
    reply = get(QStringLiteral("/ready"));
    EXPECT_EQ(reply.status, 503) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    reply = get(QStringLiteral("/ready?verbose=1"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json(reply).toMap().value("database"), QVariant(QVariantMap{{"status", false}}));

    startChecker();
    reply = get(QStringLiteral("/ready"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    reply = get(QStringLiteral("/ready?verbose=1"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(compact(reply.body), R"({"database":{"status":true},"engines":[],)"
                                   R"("number_active_av_engines":{"status":true,"threshold":0},)"
                                   R"("scan_queue":{"max_number_in_queue":500,"number_in_queue":0,"status":true,)"
                                   R"("threshold":100}})");

    // An empty text is no verbosity: the caller's fault, not unreadiness.
    reply = get(QStringLiteral("/ready?verbose="));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value type for option 'verbose'"})");

    // The near misses reach the invalid-request definition.
    for (const auto& [method, path] : {std::pair("POST", "/ready"), std::pair("GET", "/ready/"),
                                       std::pair("POST", "/health")}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        EXPECT_EQ(send(method, QString::fromLatin1(path)).status, 404);
    }
}

// Our module's file-type engine is on line; no Avira engine is.
TEST_F(HealthRoutesIT, ARequiredEngineThatIsDownMakesTheCoreUnready)
{
    const struct
    {
        const char* name;
        QStringList required;
        int status;
        const char* engines;
    } rows[] = {
        {"a required engine on line", {"filetype"}, 200,
         R"([{"engine_id":"filetype","required":true,"status":true}])"},
        {"a required engine down", {"filetype", "avira"}, 503,
         R"([{"engine_id":"avira","required":true,"status":false},)"
         R"({"engine_id":"filetype","required":true,"status":true}])"},
    };
    startChecker();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        ASSERT_TRUE(core.store().setConfiguration(tesk::core::HEALTHCHECK_CONFIGURATION_KEY,
                                                  {{"required_engines", row.required}}, QString(), error))
            << error.toStdString();
        tesk::core::HealthCheckerTestAccess::check(*checker);
        HttpReply reply = get(QStringLiteral("/ready"));
        EXPECT_EQ(reply.status, row.status) << reply.body.toStdString();
        reply = get(QStringLiteral("/ready?verbose=1"));
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(QJsonDocument::fromVariant(json(reply).toMap().value("engines")).toJson(QJsonDocument::Compact)
                      .toStdString(),
                  row.engines);
    }
}

TEST_F(HealthRoutesIT, TheCoreStatusNeedsTheAgentsRight)
{
    const struct
    {
        QString key;
        int status;
    } refused[] = {{QString(), 401}, {HEALTH_READER, 403}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(get(QStringLiteral("/admin/status"), c.key).status, c.status);
    }
    const HttpReply reply = get(QStringLiteral("/admin/status"), STATUS_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QVariantMap body = json(reply).toMap();
    EXPECT_EQ(body.value("external_nodes_allowed"), QVariant(false));
    const QVariantList statuses = body.value("statuses").toList();
    ASSERT_EQ(statuses.size(), 1);
    const QVariantMap record = statuses.first().toMap();
    EXPECT_EQ(record.value("total_scan_queue").toInt(), 500);
    QStringList ids;
    for (const QVariant& engine : record.value("engines").toList())
        ids.append(engine.toMap().value("id").toString());
    EXPECT_EQ(ids, MODULE_ENGINES + QStringList{"avira_1_linux"});
    EXPECT_EQ(record.value("issues"),
              QVariant(QVariantList{QVariantMap{{"severity", "warning"}, {"description", "1 engines are not deployed"}}}));
}

TEST_F(HealthRoutesIT, TheHealthCheckSettingsAreBehindTheirOwnRightAndOtherSectionsAnswerAsBefore)
{
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::HEALTHCHECK_CONFIGURATION_KEY,
                                              {{"required_engines", QStringList{"Avira"}}, {"scan_queue", 80}},
                                              QString(), error))
        << error.toStdString();
    HttpReply reply = get(QStringLiteral("/admin/config/healthcheck"), HEALTH_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The pool's package and the engines on line, the anti-malware side first.
    EXPECT_EQ(compact(reply.body), R"({"database":true,"enable_feature":true,"engines":[)"
                                   R"({"display_name":"Archive","id":"archive","is_selected":false},)"
                                   R"({"display_name":"Avira","id":"avira","is_selected":true},)"
                                   R"({"display_name":"Compress","id":"compress","is_selected":false},)"
                                   R"({"display_name":"Sigav","id":"sigav","is_selected":false},)"
                                   R"({"display_name":"FileType","id":"filetype","is_selected":false},)"
                                   R"({"display_name":"Yara","id":"yara","is_selected":false}],)"
                                   R"("number_active_av_engines":0,"scan_queue":80})");

    const struct
    {
        const char* path;
        QString key;
        int status;
        const char* body;
    } cases[] = {
        {"/admin/config/healthcheck", QString(), 401, R"({"err":"Authentication required"})"},
        {"/admin/config/healthcheck", MAINTAINER, 403, R"({"err":"Permission denied"})"},
        {"/admin/config/healthcheck", RULE_READER, 403, R"({"err":"Permission denied"})"},
        {"/admin/config/nothing", MAINTAINER, 404, R"({"err":"Unknown configuration list: nothing"})"},
        {"/admin/config/nothing", HEALTH_READER, 403, R"({"err":"Permission denied"})"},
        {"/admin/config/rule", HEALTH_READER, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + c.key.toStdString());
        reply = get(QString::fromLatin1(c.path), c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(compact(reply.body), c.body);
    }
    // The rule list of a core without rules.
    reply = get(QStringLiteral("/admin/config/rule"), RULE_READER);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(compact(reply.body), "[]");
}

} // namespace healthroutes_it
