// Adding external scanners and actions as a client does: Debian's nginx on
// loopback in front of the shipped definitions, the configuration store with
// its external-item validators and an audit log on the real database module,
// and callers the user manager finds among the test's canned sessions.

#include "core/configeventfence.h"
#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/externalitemvalidators.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

// Callers who may change the external items, and who may only read them.
const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");

const QString SCANNERS = QStringLiteral("/admin/config/external/scanners");
const QString ACTIONS = QStringLiteral("/admin/config/external/actions");

class ExternalItemRouteIT : public testsupport::DbpgSuite<ExternalItemRouteIT>
{
public:
    static constexpr const char* database = "externalitemroute_it";
    static constexpr const char* instance = "external-route";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY;"
                                                  "TRUNCATE setup.shared_external_action RESTART IDENTITY"));
        audit.init(manager);
        ASSERT_FALSE(audit.doCleanup(0));
        services.add<tesk::audit::AuditLog>(&audit);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        testsupport::addExternalItemValidators(callers.store);
        fence.follow(callers.store);
        const QStringList write{QStringLiteral("write")};
        callers.add(WRITER, QStringLiteral("writer"), {{"external", write}});
        callers.add(READER, QStringLiteral("reader"), {{"external", QStringList{QStringLiteral("read")}}});

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    // Posts the JSON body to the path as the caller of the key, once every
    // earlier change has reached the store.
    HttpReply post(const QString& path, const QByteArray& body, const QString& key)
    {
        EXPECT_TRUE(fence.pass(setup));
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    static QVariantMap json(const HttpReply& reply)
    {
        return QJsonDocument::fromJson(reply.body).toVariant().toMap();
    }

    QString count(const QString& table)
    {
        return testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM %1").arg(table));
    }

    // Declared before the callers, whose store tells it.
    coretest::ConfigEventFence fence;
    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(ExternalItemRouteIT, AWriterAddsItemsAndEachAdditionIsAuditedInTheirName)
{
    const QString command = QStringLiteral("/usr/bin/clamscan --stdout");
    const HttpReply added = post(SCANNERS, R"({"name": "clam", "command": "/usr/bin/clamscan --stdout"})", WRITER);
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(command.toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(json(added), (QVariantMap{{"id", "1"}, {"name", "clam"}, {"command", command}, {"cmd_hash", hash}}));

    const HttpReply action = post(ACTIONS, R"({"name": "notify", "command": "/usr/local/bin/notify"})", WRITER);
    ASSERT_EQ(action.status, 200) << action.body.toStdString();
    EXPECT_EQ(json(action).value(QStringLiteral("name")), QVariant("notify"));
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_action")), QStringLiteral("1"));

    const QList<tesk::audit::AuditLogItem> entries =
        audit.queryAuditLog(QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, {}, true);
    ASSERT_EQ(entries.size(), 2);
    // Newest first.
    EXPECT_EQ(entries.at(1).source, QStringLiteral("writer"));
    EXPECT_EQ(QJsonDocument::fromJson(entries.at(1).message.toUtf8()).toVariant(),
              QVariant(QVariantList{
                  QVariantList{QString(SCANNERS + QStringLiteral(".command")), QVariant::fromValue(nullptr), command},
                  QVariantList{QString(SCANNERS + QStringLiteral(".name")), QVariant::fromValue(nullptr),
                               QStringLiteral("clam")}}));
    EXPECT_EQ(entries.at(0).source, QStringLiteral("writer"));
    EXPECT_TRUE(entries.at(0).message.contains(QLatin1String("notify"))) << entries.at(0).message.toStdString();
}

TEST_F(ExternalItemRouteIT, OnlyACallerWithTheExternalWriteRightAddsItems)
{
    struct Case
    {
        QString key;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {QString(), 401, R"({"err":"Authentication required"})"},
        {READER, 403, R"({"err":"Permission denied"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const HttpReply reply = post(SCANNERS, R"({"name": "clam", "command": "/bin/clam"})", c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_scanner")), QStringLiteral("0"));
    EXPECT_TRUE(audit.queryAuditLog(QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, {}, false).isEmpty());
}

TEST_F(ExternalItemRouteIT, ARefusedItemIsAnsweredWith400AndTheRefusal)
{
    ASSERT_EQ(post(SCANNERS, R"({"name": "clam", "command": "/bin/clam"})", WRITER).status, 200);
    struct Case
    {
        const char* body;
        QByteArray answer;
    };
    const Case cases[] = {
        {R"({"name": "clam", "command": "/bin/other"})", R"({"err":"name is duplicated: clam"})"},
        {R"({"name": "id", "command": "/bin/other"})", R"({"err":"Invalid value: name"})"},
        {R"({"id": "7", "name": "other", "command": "/bin/other"})", R"({"err":"External scanner is not found"})"},
        {R"({"name": "other", "command": "/bin/other", "shell": true})", R"({"err":"Invalid key: shell"})"},
        {"not json", R"({"err":"Invalid JSON body"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(SCANNERS, c.body, WRITER);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(count(QStringLiteral("setup.shared_external_scanner")), QStringLiteral("1"));
}

} // namespace
