// A cloud request's status as a client reads it: Debian's nginx on loopback
// in front of the shipped definitions, the real cloud request store and
// callers the user manager finds among the test's canned sessions.

#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "core/cloud/clouddb.h"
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

namespace cloudstatusroute_it {

const QString READER = QStringLiteral("c1");
const QString OTHER = QStringLiteral("d2");
const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
// Quarantined from another user's upload: the quarantine keys it by hash, not by owner.
const QString FILE_ID = QStringLiteral("5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9");

class CloudStatusRouteIT : public testsupport::DbpgSuite<CloudStatusRouteIT>
{
public:
    static constexpr const char* database = "cloudstatusroute_it";
    static constexpr const char* instance = "cloud-route";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        audit.init(manager);
        services.add<tesk::audit::AuditLog>(&audit);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        store.init(manager);
        services.add<tesk::core::CloudDb>(&store);
        callers.add(READER, QStringLiteral("reader"), {{"quarantine", QStringList{QStringLiteral("read")}}});
        callers.add(OTHER, QStringLiteral("other"), {{"skip", QStringList{QStringLiteral("read")}}});

        tesk::core::CloudRequest request;
        request.dataId = DATA_ID;
        request.fileId = FILE_ID;
        request.state = tesk::core::CloudRequestState::UPLOADING;
        request.startTime = 1;
        store.insertRequest(request);

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        testsupport::runSql(setup, QStringLiteral("DELETE FROM cloud.request"));
    }

    HttpReply get(const QString& path, const QString& key)
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    tesk::core::CloudDb store;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(CloudStatusRouteIT, AQuarantineReaderSeesTheStatusOfAnyRequest)
{
    const struct
    {
        QString query;
        QVariant body;
    } cases[] = {
        {QString(), QVariantMap{{"cloud_id", DATA_ID}, {"status", "uploading"}}},
        {QStringLiteral("?instance_id=abc"), QVariantMap{{"cloud_id", DATA_ID}, {"status", "uploading"}}},
        {QStringLiteral("?instance_id=-1"), QVariantMap{{"cloud_id", DATA_ID}, {"status", "uploading"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const HttpReply reply = get(QStringLiteral("/admin/cloud/") + DATA_ID + c.query, READER);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(reply.body).toVariant(), c.body);
    }
    const QString unknown = QStringLiteral("ffffffffffffffffffffffffffffffff");
    const HttpReply missing = get(QStringLiteral("/admin/cloud/") + unknown, READER);
    ASSERT_EQ(missing.status, 200) << missing.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(missing.body).toVariant(), QVariant(QVariantMap{{unknown, "Not Found"}}));
}

TEST_F(CloudStatusRouteIT, OnlyACallerWithTheQuarantineReadRightIsAnswered)
{
    const struct
    {
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {QString(), 401, R"({"err":"Authentication required"})"},
        {OTHER, 403, R"({"err":"Permission denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const HttpReply reply = get(QStringLiteral("/admin/cloud/") + DATA_ID, c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

} // namespace cloudstatusroute_it
