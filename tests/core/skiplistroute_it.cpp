// Adding and removing skip-list hashes as a client does: Debian's nginx on
// loopback in front of the shipped definitions, the configuration store with
// the skip-list validator on the real database module, and callers the user
// manager finds among the test's canned sessions.

#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "core/skiplist/skiplist.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/skiplistvalidator.h"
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

namespace skiplistroute_it {

// Session keys of the two callers: SetUp gives one the write right on "skip", the other the read
// right.
const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");

const QString ADD = QStringLiteral("/admin/config/skip/add");
const QString REMOVE = QStringLiteral("/admin/config/skip/remove");
const QString HASH = QStringLiteral("0cc175b9c0f1b6a831c399e269772661");

class SkipListRouteIT : public testsupport::DbpgSuite<SkipListRouteIT>
{
public:
    static constexpr const char* database = "skiplistroute_it";
    static constexpr const char* instance = "skip-route";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        audit.init(manager);
        services.add<tesk::audit::AuditLog>(&audit);
        // start() returns the reason for a failure, so an empty text is success; load() and
        // serve() below do the same.
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        // The callers' start empties the parameters: the lists' default goes in after it.
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) VALUES "
                                                  "('%1', '{\"blacklist\": {}, \"skip\": {}, \"whitelist\": {}}', 0) "
                                                  "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value")
                                       .arg(tesk::core::SKIP_CONFIGURATION_KEY));
        callers.store.addValidator(tesk::core::SKIP_CONFIGURATION_KEY,
                                   new tesk::rest::SkiplistValidator(&callers.store));
        // Lets the test see through skiplist that a change made over HTTP reaches the object that
        // answers lookups.
        callers.store.addListener(&skiplist);
        callers.add(WRITER, QStringLiteral("writer"), {{"skip", QStringList{QStringLiteral("write")}}});
        callers.add(READER, QStringLiteral("reader"), {{"skip", QStringList{QStringLiteral("read")}}});

        // Comes after the audit log and the callers are set up, as the definitions are loaded
        // against the registry both were given.
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    // Runs after a skipped or failed SetUp too, so finish() may be called on a backend that served
    // nothing.
    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    // The body goes to curl as an argument, not through a file, so it must not begin with "@",
    // which curl would take for the start of a file name.
    HttpReply post(const QString& path, const QByteArray& body, const QString& key)
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    QVariantMap stored() { return callers.store.getConfiguration(tesk::core::SKIP_CONFIGURATION_KEY); }

    // Declared ahead of callers, which is given its address: members are built in this order and
    // destroyed in reverse.
    tesk::audit::AuditLog audit{false};
    tesk::ServiceRegistry services;
    // Outlives the store, which tells it of changes.
    tesk::core::Skiplist skiplist;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    // Is given routes.manager to serve, so it stands after routes and is destroyed first.
    backendtest::ServedBackend served;
};

TEST_F(SkipListRouteIT, AWriterAddsAndRemovesAHashAndTheSkipListFollows)
{
    const QByteArray request = QStringLiteral(R"({"blacklist": {"%1": {"comment": "seen in the wild"}}})").arg(HASH).toUtf8();
    const HttpReply added = post(ADD, request, WRITER);
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    // The lists SetUp stored are empty, so the whole object after the add is the one entry beside
    // two empty lists.
    const QVariantMap expected{{"blacklist", QVariantMap{{HASH, QVariantMap{{"comment", "seen in the wild"}}}}},
                               {"skip", QVariantMap()},
                               {"whitelist", QVariantMap()}};
    // Compared as parsed values, so spacing and the order of members in the answer do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(added.body).toVariant(), QVariant(expected));
    EXPECT_EQ(stored(), expected);
    EXPECT_TRUE(skiplist.isBlacklisted(QStringList{HASH.toUpper()}));

    // Added in lower case and removed in upper case: letter case is ignored when the hash to take
    // out is looked for.
    const HttpReply removed = post(REMOVE, QStringLiteral(R"(["%1"])").arg(HASH.toUpper()).toUtf8(), WRITER);
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    EXPECT_TRUE(stored().value("blacklist").toMap().isEmpty());
    EXPECT_FALSE(skiplist.isBlacklisted(QStringList{HASH}));
}

TEST_F(SkipListRouteIT, RefusalsAnswer400WithTheReasonAndStoreNothing)
{
    // The two routes refuse a body of the wrong type in different words: add reports the type of
    // its option 'input', remove says that its data must be a list. The hash sent in a list to
    // remove is well formed; it is not found because the lists are still empty.
    const struct
    {
        const QString* path;
        QByteArray body;
        QByteArray answer;
    } cases[] = {
        {&ADD, R"({"Blacklist": {"0cc175b9c0f1b6a831c399e269772661": {"comment": ""}}})",
         R"({"err":"Invalid skip type. Skip type must be blacklist|whitelist|skip"})"},
        {&ADD, R"(["0cc175b9c0f1b6a831c399e269772661"])", R"({"err":"Invalid value type for option 'input'"})"},
        {&ADD, "not json", R"({"err":"Invalid JSON body"})"},
        {&REMOVE, R"({"hash": "0cc175b9c0f1b6a831c399e269772661"})", R"({"err":"Input data must be list"})"},
        {&REMOVE, R"(["0cc175b9c0f1b6a831c399e269772661"])", R"({"err":"Hash not found"})"},
        {&REMOVE, R"([])", R"({"err":"Remove hash list is empty"})"},
    };
    const QVariantMap before = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const HttpReply reply = post(*c.path, c.body, WRITER);
        EXPECT_EQ(reply.status, 400);
        // The answer is compared byte for byte, unlike the parsed comparison of a successful add.
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(stored(), before);
}

TEST_F(SkipListRouteIT, OnlyACallerWithTheSkipWriteRightChangesTheLists)
{
    // A well-formed add that the writer could make, so the refusals below come from the caller and
    // not from the body.
    const QByteArray request = QStringLiteral(R"({"blacklist": {"%1": {"comment": ""}}})").arg(HASH).toUtf8();
    const struct
    {
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {QString(), 401, R"({"err":"Authentication required"})"},
        {READER, 403, R"({"err":"Permission denied"})"},
    };
    const QVariantMap before = stored();
    for (const auto& c : cases) {
        for (const QString* path : {&ADD, &REMOVE}) {
            SCOPED_TRACE(path->toStdString() + " " + c.key.toStdString());
            // Each path gets a body of its own shape. HASH is not listed, so a removal that got
            // past the check of rights would answer 400 and not 401 or 403.
            const HttpReply reply = post(*path, *path == ADD ? request : QStringLiteral(R"(["%1"])").arg(HASH).toUtf8(), c.key);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.body);
        }
    }
    EXPECT_EQ(stored(), before);
}

} // namespace skiplistroute_it
