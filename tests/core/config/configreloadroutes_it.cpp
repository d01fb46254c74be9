// GET "/admin/latestconfig", POST "/admin/reloadconfig" and POST
// "/admin/config/updateurl/revert" as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the core's own configuration
// store and the stored schema configuration on the real database module, a
// core configuration file of the test's making, and canned callers.

#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/config/configtestsupport.h"
#include "core/config/coreconfigpaths.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "schemaconfig/schemadb.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace configreloadroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

// Callers who may maintain and update, who may only read them, and who
// hold neither right.
const QString ADMIN = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
const QString OTHER = QStringLiteral("c3");

const QString LATEST = QStringLiteral("/admin/latestconfig");
const QString RELOAD = QStringLiteral("/admin/reloadconfig");
const QString REVERT = QStringLiteral("/admin/config/updateurl/revert");

class ConfigReloadRoutesIT : public testsupport::DbpgSuite<ConfigReloadRoutesIT>
{
public:
    static constexpr const char* database = "configreloadroutes_it";
    static constexpr const char* instance = "config-reload-routes";

protected:
    // Skips where nothing can be served. The order matters: the tables are emptied before core
    // starts the store on them, this fixture's loader is added after core has registered its own
    // so that the routes work with the one reading ini, and the services are in place before
    // routes.load looks at them. A fatal failure here keeps the test body from running, but
    // TearDown still runs.
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_config, setup.schema_config_history"));
        ASSERT_EQ(core.start(manager, setup, services), QString());
        // No log keys: a reload leaves the process's logging as the tests have it.
        ini = files.writeNew("[internal]\nupdateurl=https://updates.example.org\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(loader.get());
        schemaDb.init(manager);
        services.add(&schemaDb);
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        const QStringList read{QStringLiteral("read")};
        // READER has the rights these routes ask for, but without write. OTHER has write, but on a
        // right none of them asks for. Between them they tell a missing level from a missing
        // right.
        core.callers.add(ADMIN, QStringLiteral("admin"), {{"maintain", readWrite}, {"update", readWrite}});
        core.callers.add(READER, QStringLiteral("reader"), {{"maintain", read}, {"update", read}});
        core.callers.add(OTHER, QStringLiteral("other"), {{"scan", readWrite}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    // key picks the canned caller; with an empty one each of the three routes answers 401. No body
    // is sent, not even with POST.
    HttpReply send(const char* method, const QString& path, const QString& key) const
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QLatin1String(method), served.url(path)});
    }

    QVariantMap updateSetting() { return core.store().getConfiguration(tesk::core::UPDATE_URL_CONFIG_PATH); }

    // services holds plain pointers to core's parts, loader and schemaDb, so it is declared first
    // and destroyed last. served goes first, before the routes it serves.
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    testsupport::IniFiles files;
    QString ini;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::schemaconfig::SchemaDB schemaDb;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(ConfigReloadRoutesIT, TheLatestConfigurationIsTheStoredDocumentOr404)
{
    HttpReply reply = send("GET", LATEST, READER);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"No stored configuration"})");
    // The row is written with SQL, past the store, and the next answer is compared as raw bytes:
    // the stored text comes back with nothing wrapped round it.
    testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_config (id, text) VALUES "
                                              "(1, '{\"config\":{\"a\":1},\"schema-version\":13}')"));
    reply = send("GET", LATEST, READER);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"config":{"a":1},"schema-version":13})");
}

TEST_F(ConfigReloadRoutesIT, AReloadOfARefusedFileAnswers500WithTheLoadersText)
{
    HttpReply reply = send("POST", RELOAD, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, "{}");

    // Overwrites the file that ini names, so the loader finds the new text under the path it
    // already has, and its message quotes that path.
    files.write(files.lastName(), "[internal]\nupdateurl=@Variant(abc)\n");
    reply = send("POST", RELOAD, ADMIN);
    EXPECT_EQ(reply.status, 500);
    const QString expected =
        QStringLiteral("Invalid value of key \"internal/updateurl\" in file \"%1\": encoded values are not accepted")
            .arg(ini);
    // Read from the parsed JSON, because the message contains quotes, which are escaped in the raw
    // body.
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value("err").toString(), expected)
        << reply.body.toStdString();
    // A refused reload leaves the earlier values standing: the address is still the one from
    // SetUp, neither empty nor the refused text.
    EXPECT_EQ(loader->updateUrl(), QStringLiteral("https://updates.example.org"));
}

TEST_F(ConfigReloadRoutesIT, RevertingStoresTheFilesAddressOrAnswers500)
{
    QString error;
    // Two keys are stored to show that the revert replaces the whole value: afterwards updateurl
    // holds the file's address and updatemode is gone, not still "offline".
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::UPDATE_URL_CONFIG_PATH,
                                              {{"updateurl", "https://old.example.org"}, {"updatemode", "offline"}},
                                              {}, error));
    HttpReply reply = send("POST", REVERT, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(updateSetting(), (QVariantMap{{"updateurl", "https://updates.example.org"}}));

    files.write(files.lastName(), "[internal]\nupdateurl=no scheme here\n");
    // Reloads the loader directly and not through RELOAD, so that the revert alone is under test.
    // It meets an address it cannot use and must leave the result of the first revert as it was.
    loader->updateConfiguration();
    reply = send("POST", REVERT, ADMIN);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"err":"Failed to revert update url to default"})");
    EXPECT_EQ(updateSetting(), (QVariantMap{{"updateurl", "https://updates.example.org"}}));
}

TEST_F(ConfigReloadRoutesIT, EachRouteAsksForItsRight)
{
    // 401 is for a request without a caller, 403 for a known caller without the right. READER
    // appears in the POST rows alone, since read is enough for the GET.
    const struct
    {
        const char* method;
        QString path;
        QString key;
        int status;
    } rows[] = {
        {"GET", LATEST, {}, 401},     {"GET", LATEST, OTHER, 403},   {"POST", RELOAD, {}, 401},
        {"POST", RELOAD, READER, 403}, {"POST", RELOAD, OTHER, 403},  {"POST", REVERT, {}, 401},
        {"POST", REVERT, READER, 403}, {"POST", REVERT, OTHER, 403},
    };
    // Read before the loop, as the refused reverts must not reach the store; comparing two reads
    // needs no knowledge of the setting's starting value.
    const QVariantMap before = updateSetting();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path.toStdString() + " as " + row.key.toStdString());
        EXPECT_EQ(send(row.method, row.path, row.key).status, row.status);
    }
    EXPECT_EQ(updateSetting(), before);
}

} // namespace

} // namespace configreloadroutes_it
