// Listing and replacing the YARA rule sources as a client does: Debian's
// nginx on loopback in front of the shipped definitions, the sources store
// on the real database module, and callers the user manager finds among the
// test's canned sessions.

#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "core/yara/yararulestestaccess.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace yararoute_it {

// WRITER gets write and READER read, with neither given both, so a test shows which right a
// request needs.
const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");

const QString SOURCES = QStringLiteral("/admin/yara/sources");

// The class passes itself to its base, which can take the two public names below from it and
// provides the module manager and the cluster's setup connection.
class YaraRouteIT : public testsupport::DbpgSuite<YaraRouteIT>
{
public:
    static constexpr const char* database = "yararoute_it";
    static constexpr const char* instance = "yara-route";

protected:
    void SetUp() override
    {
        // When serving is unavailable the test is skipped, but a missing cluster fails it.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // Rows left by an earlier test would show up in the exact lists compared below.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE yara.source"));
        audit.init(manager);
        services.add<tesk::audit::AuditLog>(&audit);
        store.init(manager);
        services.add<tesk::core::YaraRulesFeature>(&store);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        callers.add(WRITER, QStringLiteral("writer"), {{"engines", QStringList{QStringLiteral("write")}}});
        callers.add(READER, QStringLiteral("reader"), {{"engines", QStringList{QStringLiteral("read")}}});

        // The routes are loaded after the store and the audit log are registered, and serving
        // starts last, so no request meets a half-built backend. An empty string means success.
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    // The data option alone would make curl send a POST, so the method is named. A body starting
    // with @ would be read as a file name.
    HttpReply put(const QByteArray& body, const QString& key)
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(SOURCES)});
    }

    HttpReply get(const QString& key) { return curl(CannedCallers::as(key) + QStringList{served.url(SOURCES)}); }

    // Reads past the HTTP route, each row as source|type|state, such as
    // "/srv/rules|local|enabled".
    QStringList stored() { return yaratest::sourceRows(store.getSources()); }

    // callers takes the audit log's address when it is built, so audit comes first; on
    // destruction, served goes before the routes and services it uses.
    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    tesk::core::YaraRulesFeature store;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(YaraRouteIT, AWriterReplacesTheSourcesAndAReaderListsThem)
{
    const HttpReply empty = get(READER);
    ASSERT_EQ(empty.status, 200) << empty.body.toStdString();
    // With nothing stored, both lists are present and empty, not left out.
    EXPECT_EQ(QJsonDocument::fromJson(empty.body).toVariant(),
              QVariant(QVariantMap{{"local_sources", QVariantList()}, {"http_sources", QVariantList()}}));

    const HttpReply replaced = put(R"({"local_sources": [{"source": "/srv/rules", "state": "enabled"}],
                                       "http_sources": [{"source": "http://127.0.0.1/r.zip", "state": "disabled"}]})",
                                   WRITER);
    ASSERT_EQ(replaced.status, 200) << replaced.body.toStdString();
    EXPECT_EQ(replaced.body, QByteArray("{}"));
    // The body names no type: the list an entry stands in decides it, so the entry under
    // http_sources is stored as http.
    EXPECT_EQ(stored(), (QStringList{"/srv/rules|local|enabled", "http://127.0.0.1/r.zip|http|disabled"}));

    const HttpReply listed = get(READER);
    ASSERT_EQ(listed.status, 200) << listed.body.toStdString();
    // A source just stored lists last_update 0. QVariant compares numbers by value, so this int
    // equals whatever number type the JSON parser yields.
    const QVariantMap expected{
        {"local_sources",
         QVariantList{QVariantMap{{"source", "/srv/rules"}, {"state", "enabled"}, {"last_update", 0}}}},
        {"http_sources",
         QVariantList{QVariantMap{{"source", "http://127.0.0.1/r.zip"}, {"state", "disabled"}, {"last_update", 0}}}},
    };
    EXPECT_EQ(QJsonDocument::fromJson(listed.body).toVariant(), QVariant(expected));
}

TEST_F(YaraRouteIT, RefusedListsAnswer400WithTheErrorMap)
{
    // With one row stored, a refused request that still cleared or changed the table would be
    // noticed.
    ASSERT_EQ(put(R"({"local_sources": [{"source": "/srv/kept", "state": "on"}], "http_sources": []})", WRITER).status,
              200);
    // Refused are a missing list, a field beyond the two, an entry without state and a top-level
    // array. The answers are compared byte for byte, so a reworded message must change here too.
    const struct
    {
        QByteArray body;
        QByteArray answer;
    } cases[] = {
        {R"({"local_sources": []})",
         R"({"err":"Missing required field: local_sources and http_sources are reuired"})"},
        {R"({"local_sources": [], "http_sources": [], "x": 1})",
         R"({"err":"Only local_sources and http_sources are allowed as a source list"})"},
        {R"({"local_sources": [{"source": "/srv/new"}], "http_sources": []})",
         R"({"err":"Missing required field from source: source and state are required"})"},
        {R"([])", R"({"err":"Invalid value type for option 'input'"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const HttpReply reply = put(c.body, WRITER);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(stored(), QStringList{"/srv/kept|local|on"});
}

TEST_F(YaraRouteIT, OnlyACallerWithTheEnginesWriteRightChangesTheSources)
{
    ASSERT_EQ(put(R"({"local_sources": [{"source": "/srv/kept", "state": "on"}], "http_sources": []})", WRITER).status,
              200);
    const struct
    {
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {QString(), 401, R"({"err":"Authentication required"})"},
        {READER, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // Let through, two empty lists would wipe the stored row, so its survival below shows that
        // the refused request wrote nothing.
        const HttpReply reply = put(R"({"local_sources": [], "http_sources": []})", c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // Reading needs a session as well.
    const HttpReply anonymous = get(QString());
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(stored(), QStringList{"/srv/kept|local|on"});
}

} // namespace yararoute_it
