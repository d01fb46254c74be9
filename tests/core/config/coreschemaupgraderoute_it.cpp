// POST "/admin/schema/upgrade" behind Debian's nginx on loopback, over the
// core's schema documents with the core's upgrade chain installed.

#include "core/config/coreschema.h"
#include "core/config/coreschemaconfigupgrader.h"
#include "core/config/coreschematestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <iostream>

namespace coreschemaupgraderoute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

// The keys under which SetUp registers the two callers: m1 holds the maintain right for reading,
// r1 may read and write rules but has no maintain right.
const QString MAINTAINER = QStringLiteral("m1");
const QString RULE_ADMIN = QStringLiteral("r1");

// The exported form of a stored value map: items shown without "active",
// with a "last_modified" of 0 where they have none.
QVariantMap exported(QVariantMap values)
{
    // Every level is taken out as a copy, changed and put back: the item, the list, then "config".
    // Leaving out one of these steps would lose the change. For example {"id": 1, "active": true}
    // becomes {"id": 1, "last_modified": 0}, while a "last_modified" already there is kept.
    QVariantMap config = values.value("config").toMap();
    for (auto entry = config.begin(); entry != config.end(); ++entry) {
        QVariantMap list = entry->toMap();
        QVariantList items = list.value("items").toList();
        for (QVariant& item : items) {
            QVariantMap map = item.toMap();
            map.remove("active");
            if (!map.contains("last_modified"))
                map.insert("last_modified", 0);
            item = map;
        }
        // A list stored without "items" gains an empty one here.
        list.insert("items", items);
        *entry = list;
    }
    values.insert("config", config);
    return values;
}

// Serves the shipped routes over a real store and calls them through curl. SetUp goes from the
// inside out: callers, store, routes, then the server, each of which needs the ones before it.
class CoreSchemaUpgradeRouteIT : public testsupport::DbpgSuite<CoreSchemaUpgradeRouteIT>
{
public:
    static constexpr const char* database = "coreschemaupgraderoute_it";
    static constexpr const char* instance = "core-schema-upgrade-route";

protected:
    void SetUp() override
    {
        // Comes first so that a machine that cannot serve skips the test before anything is
        // started.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        callers.add(MAINTAINER, QStringLiteral("maintainer"), {{"maintain", QStringList{QStringLiteral("read")}}});
        callers.add(RULE_ADMIN, QStringLiteral("rules"),
                    {{"rule", QStringList{QStringLiteral("read"), QStringLiteral("write")}}});

        // The chain is installed before the store starts, and the store has to be initialised and
        // registered with the services before the routes are loaded from them.
        policy.store.setConfigUpgrader(new tesk::core::CoreSchemaConfigUpgrader);
        policy.store.start();
        policy.store.waitForInitialized();
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so this also runs when no
        // server was started.
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    HttpReply upgrade(const QByteArray& body, const QString& key = MAINTAINER) const
    {
        // curl reads a --data-binary value that begins with "@" as a file name; the bodies sent
        // here are JSON objects and begin with a brace.
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(QStringLiteral("/admin/schema/upgrade"))});
    }

    // The members are destroyed from the bottom up, so the server goes before the routes, and
    // those before the store and the services they were loaded with.
    tesk::ServiceRegistry services;
    CannedCallers callers;
    testsupport::PolicyStore policy{coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE),
                                    coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE)};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(CoreSchemaUpgradeRouteIT, AVersion1ConfigurationComesBackAtVersion13)
{
    // Taken before the request, so that the last check can show that the store is as it was.
    const QVariantMap before = policy.store.exportConfig();
    const HttpReply reply = upgrade(coretest::schemaResource(QStringLiteral(":/test/schemaupgrade/version1.json")));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The route answers in the exported form, so the expected document is put through the same
    // change before the comparison.
    EXPECT_EQ(QJsonDocument::fromJson(reply.body),
              QJsonDocument(QJsonObject::fromVariantMap(
                  exported(coretest::schemaDocument(QStringLiteral(":/test/schemaupgrade/version1_upgraded.json"))))))
        << reply.body.toStdString();
    // Upgrading shows the result and stores nothing.
    EXPECT_EQ(policy.store.exportConfig(), before);
}

TEST_F(CoreSchemaUpgradeRouteIT, AVersionNoStepTakesAnswers400WithTheChainsText)
{
    // No step starts at 4.5. The chain's own message must reach the caller under "err", as a bad
    // request and not as a server error.
    const HttpReply reply = upgrade(R"({"schema-version": 4.5, "config-serial": 1, "config": {}})");
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(reply.body),
              QJsonDocument::fromJson(R"({"err": "No upgrader available for version 4.5"})"))
        << reply.body.toStdString();
}

TEST_F(CoreSchemaUpgradeRouteIT, ACallerWithoutTheMaintainRightOrWithoutCredentialIsRefused)
{
    // The same body succeeds for the maintainer, so the refusals come from the caller and not from
    // the content. Being allowed to write rules does not stand in for the maintain right (403),
    // and an empty key means a request without a credential (401).
    const QByteArray version1 = coretest::schemaResource(QStringLiteral(":/test/schemaupgrade/version1.json"));
    HttpReply reply = upgrade(version1, RULE_ADMIN);
    EXPECT_EQ(reply.status, 403) << reply.body.toStdString();
    reply = upgrade(version1, QString());
    EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
}

} // namespace

} // namespace coreschemaupgraderoute_it
