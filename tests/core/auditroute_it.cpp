// The audit-log route as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, an audit log on the real database module
// and callers the user manager finds among the test's canned sessions.

#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

// Callers who may read the configuration history, the update history, or
// neither.
const QString CONFIG_READER = QStringLiteral("c1");
const QString UPDATE_READER = QStringLiteral("d2");
const QString NEITHER = QStringLiteral("e3");

// Time stamps in milliseconds: past what an int holds.
constexpr qint64 T = 1700000000000;

// Each test gets a fresh fixture: SetUp fills the audit log, registers three callers and only then
// puts the shipped routes behind nginx, so a test body just sends requests and compares replies.
class AuditRouteIT : public testsupport::DbpgSuite<AuditRouteIT>
{
public:
    static constexpr const char* database = "auditroute_it";
    static constexpr const char* instance = "audit-route";

protected:
    void SetUp() override
    {
        // A skip leaves SetUp here, yet GoogleTest still runs TearDown, so served.finish is also
        // called when serve was not.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        audit.init(manager);
        // SetUp stores its entries again for each test and the tests compare exact totals, so none
        // may remain from an earlier one.
        ASSERT_FALSE(audit.doCleanup(0));
        // The registry is given the address of a member, so audit has to outlive it.
        services.add<tesk::audit::AuditLog>(&audit);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        const QStringList read{QStringLiteral("read")};
        // Each caller holds a single read right. NEITHER has one too, for a third log, so its
        // refusal comes from the missing right and not from an unknown key.
        callers.add(CONFIG_READER, QStringLiteral("configs"), {{"configlog", read}});
        callers.add(UPDATE_READER, QStringLiteral("updates"), {{"updatelog", read}});
        callers.add(NEITHER, QStringLiteral("scans"), {{"scanlog", read}});

        // Five configuration entries, newest last, at levels 0 and 1, and one update.
        for (int i = 0; i < 5; ++i)
            store(QStringLiteral("config"), T + i, QStringLiteral(R"({"n": %1})").arg(i), i % 2);
        // Later than every configuration entry and of another system: it must not show up in the
        // configuration totals.
        store(QStringLiteral("update"), T + 10, QStringLiteral("engine updated"), 0);

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    // A fatal failure in here ends only this helper. SetUp goes on, but GoogleTest then leaves out
    // the test body.
    void store(const QString& system, qint64 time, const QString& message, int level)
    {
        QVariant result;
        QString error;
        ASSERT_TRUE(audit.invoke(QStringLiteral("audit.insertLog"),
                                 QVariantList{audit.getInstanceId(), system, QStringLiteral("users"),
                                              QStringLiteral("edit"), message, time, level, QString()},
                                 result, error))
            << error.toStdString();
    }

    HttpReply get(const QString& pathAndQuery, const QString& key) const
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(pathAndQuery)});
    }

    // The expectation is non-fatal because a fatal one needs a void function. A body that is not
    // JSON becomes an empty map, so the caller's comparisons fail instead of crashing.
    static QVariantMap page(const HttpReply& reply)
    {
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).toVariant().toMap();
    }

    // Messages stay variants because a stored JSON text comes back as an object and a plain text
    // as a string.
    static QVariantList messagesOf(const QVariantMap& page)
    {
        QVariantList messages;
        for (const QVariant& entry : page.value(QStringLiteral("logs")).toList())
            messages.append(entry.toMap().value(QStringLiteral("message")));
        return messages;
    }

    // Members are destroyed in reverse order: the served backend goes first, and the audit log
    // last, after the registry that points to it.
    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    CannedCallers callers;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(AuditRouteIT, AConfigHistoryReaderPagesThroughRealEntriesByTheQuery)
{
    const auto n = [](int value) { return QVariant(QVariantMap{{"n", value}}); };
    // Newest first, the entries are n = 4, 3, 2, 1, 0. Index 2 counts from zero, so a page of two
    // holds 2 and 1, while total_count still counts all five matches.
    QVariantMap second = page(get(QStringLiteral("/admin/audit/config?first_index=2&page_size=2"), CONFIG_READER));
    EXPECT_EQ(second.value(QStringLiteral("total_count")), QVariant(5));
    EXPECT_EQ(messagesOf(second), (QVariantList{n(2), n(1)}));

    struct Case
    {
        const char* query;
        int total;
    };
    // Level 0 belongs to n = 0, 2, 4 and level 1 to n = 1, 3. Both time limits are inclusive: from
    // T + 1 leaves n = 1 to 4, and up to T + 3 leaves 1 to 3. The search term matches the
    // operation stored with each entry.
    const Case cases[] = {
        {"", 5},
        {"?level=0", 3},
        {"?level=1&view=all", 2},
        {"?from_time=1700000000001", 4},
        {"?from_time=1700000000001&to_time=1700000000003", 3},
        {"?search_term=edit&view=instance", 5},
    };
    for (const Case& c : cases) {
        const QVariantMap filtered =
            page(get(QStringLiteral("/admin/audit/config") + QString::fromLatin1(c.query), CONFIG_READER));
        EXPECT_EQ(filtered.value(QStringLiteral("total_count")), QVariant(c.total)) << c.query;
        // Without page_size the reply holds every match, so list and total agree.
        EXPECT_EQ(filtered.value(QStringLiteral("logs")).toList().size(), c.total) << c.query;
    }

    // A number that is none is the client's fault.
    for (const char* query : {"?first_index=abc", "?to_time=17e11", "?page_size=-1"}) {
        // 17e11 has the value of T but is not written as an integer, and -1 is an integer out of
        // range; both are refused like plain text.
        const HttpReply refused = get(QStringLiteral("/admin/audit/config") + QString::fromLatin1(query), CONFIG_READER);
        EXPECT_EQ(refused.status, 400) << query << ": " << refused.body.toStdString();
    }
}

TEST_F(AuditRouteIT, EachHistoryNeedsItsOwnRight)
{
    struct Case
    {
        const char* path;
        QString key;
        int status;
        QByteArray error;
    };
    // An empty key stands for a caller who sends none. The right to one history does not open the
    // other, in either direction, and a log name the route does not know gives 404 even to a
    // caller with a valid key.
    const Case cases[] = {
        {"/admin/audit/config", QString(), 401, R"({"err":"Authentication required"})"},
        {"/admin/audit/config", NEITHER, 403, R"({"err":"Permission denied"})"},
        {"/admin/audit/config", UPDATE_READER, 403, R"({"err":"Permission denied"})"},
        {"/admin/audit/update", CONFIG_READER, 403, R"({"err":"Permission denied"})"},
        {"/admin/audit/scan", CONFIG_READER, 404, R"({"err":"Unknown audit log"})"},
        {"/admin/audit/update", UPDATE_READER, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + c.key.toStdString());
        const HttpReply reply = get(QString::fromLatin1(c.path), c.key);
        EXPECT_EQ(reply.status, c.status);
        // The successful case has no fixed body here; its content is checked after the loop.
        if (!c.error.isEmpty()) {
            EXPECT_EQ(reply.body, c.error);
        }
    }
    const QVariantMap updates = page(get(QStringLiteral("/admin/audit/update"), UPDATE_READER));
    EXPECT_EQ(messagesOf(updates), QVariantList{QVariant("engine updated")});
}

} // namespace
