// The webhook signing-key routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the real key manager and
// rule store on the test database, and callers the user manager finds among
// the test's canned sessions.

#include "core/shippedroutestestsupport.h"
#include "users/scanpolicytestsupport.h"

#include "rest/asymmetrickeymanager.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "users/rulefeature.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace webhookcertroutes_it {

namespace {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

// Session keys of the three callers, which request() passes to curl. SetUp() gives each its
// permissions: read, read and write, or none on webhook_auth. An empty key stands for a caller
// without a session.
const QString READER = QStringLiteral("a1");
const QString WRITER = QStringLiteral("b2");
const QString OUTSIDER = QStringLiteral("c3");

// Pair 1 is named by two rules (one with its signature flag off), pair 2 by none.
QVariantMap policyValues()
{
    // Rules refer to pairs by id, and ids start at 1 in each test, so the first pair a test
    // generates is in use from the start. Rule 3 carries id 0, which no pair gets, and must not
    // turn up among the users of a pair.
    return userstest::scanPolicy(R"({"items": [
        {"id": 1, "name": "signed", "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": 1},
        {"id": 2, "name": "unsigned", "include_webhook_signature": false,
         "include_webhook_signature.webhook_certificate_id": 1},
        {"id": 3, "name": "zero", "include_webhook_signature.webhook_certificate_id": 0}]})",
                                 R"({"items": []})", R"({"items": []})");
}

// Each test gets an emptied key table, a new key manager and a backend of its own. Requests go
// through curl to the served routes, while keys lets a test look at the stored pairs without
// passing through the routes.
class WebhookCertRoutesIT : public testsupport::DbpgSuite<WebhookCertRoutesIT>
{
public:
    static constexpr const char* database = "webhookcertroutes_it";
    static constexpr const char* instance = "webhookcert-routes";

protected:
    // The order matters: callers and the key manager are put into the registry before the routes
    // are loaded with it, and serving starts once the routes are there. GoogleTest runs TearDown()
    // even when this stops early by a skip or a failed assertion, so keys may still be null there.
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // The helpers return an error text, empty on success. Comparing with QString() prints that
        // text when a step fails.
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        callers.add(READER, QStringLiteral("reader"), {{"webhook_auth", QStringList{"read"}}});
        callers.add(WRITER, QStringLiteral("writer"), {{"webhook_auth", QStringList{"read", "write"}}});
        // The outsider has a valid session with a permission on something else, so its 403 comes
        // from the lacking webhook_auth and not from an unknown caller.
        callers.add(OUTSIDER, QStringLiteral("outsider"), {{"scanlog", QStringList{"read"}}});
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});

        // RESTART IDENTITY sets the id counter back to 1. Without it the ids would go on from the
        // previous test, and the rules naming pair 1 would no longer match the first pair
        // generated.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        // The user store may have stored the shared key already; else one of ours.
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_secret (name, secret) "
                                                  "VALUES ('setup_info_key', '%1') ON CONFLICT (name) DO NOTHING")
                                       .arg(QString::fromLatin1(QByteArrayLiteral("webhook-cert-routes-key!").toBase64())));
        keys = std::make_unique<tesk::rest::AsymmetricKeyManager>();
        keys->init(manager);
        services.add<tesk::rest::AsymmetricKeyManager>(keys.get());

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        // Serving ends before the key manager goes, because the routes being served work with that
        // manager.
        EXPECT_TRUE(served.finish(HasFailure()));
        keys.reset();
    }

    HttpReply request(const char* method, const QString& path, const QString& key,
                      const QByteArray& body = QByteArray()) const
    {
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QString::fromLatin1(method)};
        // Null and empty differ here: QByteArray() sends neither a body nor a content type, while
        // an empty but non-null array would send both the header and an empty body.
        if (!body.isNull())
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return curl(arguments + QStringList{served.url(path)});
    }

    // A body that is not JSON ends up as an empty map or list, so the caller's comparison fails
    // instead of the parsing.
    static QVariant json(const HttpReply& reply) { return QJsonDocument::fromJson(reply.body).toVariant(); }

    // Generates a pair as the writer and returns its id, or 0 when the reply has none. The name is
    // pasted into the JSON unescaped, so it must not contain a quote or a backslash.
    quint64 generate(const QByteArray& name) const
    {
        const HttpReply reply = request("POST", QStringLiteral("/admin/webhookcert"), WRITER,
                                        QByteArray(R"({"name": ")") + name + "\"}");
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return json(reply).toMap().value(QStringLiteral("id")).toULongLong();
    }

    // Members are destroyed in reverse order: the served backend goes first, then the routes, and
    // the registry last, after everything that was set up with it.
    tesk::ServiceRegistry services;
    CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyValues()};
    // A pointer, because the manager is made only after SetUp() has emptied the table, and is
    // dropped in TearDown() before the other members.
    std::unique_ptr<tesk::rest::AsymmetricKeyManager> keys;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(WebhookCertRoutesIT, AWriterGeneratesListsDescribesAndDeletesPairs)
{
    const HttpReply created =
        request("POST", QStringLiteral("/admin/webhookcert"), WRITER, QByteArrayLiteral(R"({"name": "k1"})"));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QVariantMap record = json(created).toMap();
    EXPECT_EQ(record.value(QStringLiteral("id")).toULongLong(), 1u);
    EXPECT_EQ(record.value(QStringLiteral("name")), QVariant(QStringLiteral("k1")));
    // The creation reply reports the pair as unused although rules 1 and 2 already name id 1; the
    // listing further down reports the same pair as in use.
    EXPECT_EQ(record.value(QStringLiteral("in_usage")), QVariant(false));
    EXPECT_EQ(record.value(QStringLiteral("used_by_rule")), QVariant(QVariantList()));
    // A PEM block would bring "KEY" in its BEGIN line, so this shows that neither half of the pair
    // is in the reply. The search is case-sensitive and ignores lower-case field names.
    EXPECT_FALSE(created.body.contains("KEY")) << created.body.toStdString();
    EXPECT_EQ(generate("k2"), 2u);

    const HttpReply listed = request("GET", QStringLiteral("/admin/webhookcert"), READER);
    ASSERT_EQ(listed.status, 200) << listed.body.toStdString();
    const QVariantList all = json(listed).toList();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all.at(0).toMap().value(QStringLiteral("in_usage")), QVariant(true));
    EXPECT_EQ(all.at(1).toMap().value(QStringLiteral("in_usage")), QVariant(false));

    const HttpReply info = request("GET", QStringLiteral("/admin/webhookcert/1"), READER);
    ASSERT_EQ(info.status, 200) << info.body.toStdString();
    // A rule counts as a user by the id it names, even with its signature flag off, which is why
    // "unsigned" is listed too.
    EXPECT_EQ(json(info).toMap().value(QStringLiteral("used_by_rule")), QVariant(QVariantList{"signed", "unsigned"}));

    // Pair 2 can be deleted because no rule names it; pair 1 would be refused with 409.
    const HttpReply deleted = request("DELETE", QStringLiteral("/admin/webhookcert/2"), WRITER);
    EXPECT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_EQ(deleted.body, QByteArrayLiteral(R"({"result":"Success"})"));
    EXPECT_EQ(json(request("GET", QStringLiteral("/admin/webhookcert"), READER)).toList().size(), 1);
}

TEST_F(WebhookCertRoutesIT, EachRefusalHasItsStatusAndCode)
{
    // This pair gets id 1, which makes it both the taken name and the pair in use for the rows
    // below. With three pairs generated in all, id 7 stays unknown.
    generate("k1");
    // Names are taken as they come: blanks only, and letter case counts.
    EXPECT_EQ(generate("   "), 2u);
    EXPECT_EQ(generate("K1"), 3u);
    struct Case
    {
        const char* method;
        const char* path;
        // A null key makes the request without a session, which is the 401 row.
        QString key;
        QByteArray body;
        int status;
        // Left empty, only the status is checked, as for the body that is an array instead of an
        // object.
        QByteArray reply;
    };
    // The writer's rows get past the permission check and reach the checks on names and ids. Pair
    // 1 is in use, yet the reader's attempt to delete it gets 403 and not 409, so the permission
    // is decided first.
    const Case cases[] = {
        {"POST", "/admin/webhookcert", WRITER, R"({"name": "k1"})", 400, R"({"err":"ASYMMETRIC_KEY_NAME_IS_EXISTED"})"},
        {"POST", "/admin/webhookcert", WRITER, R"({"name": ""})", 400, R"({"err":"ASYMMETRIC_KEY_NAME_IS_EMPTY"})"},
        {"POST", "/admin/webhookcert", WRITER, R"({})", 400, R"({"err":"ASYMMETRIC_KEY_NAME_IS_EMPTY"})"},
        {"POST", "/admin/webhookcert", WRITER, R"(["k3"])", 400, {}},
        {"GET", "/admin/webhookcert/7", READER, QByteArray(), 404, R"({"err":"ASYMMETRIC_KEY_NOT_FOUND"})"},
        {"GET", "/admin/webhookcert/7/publickey", READER, QByteArray(), 404, R"({"err":"ASYMMETRIC_KEY_NOT_FOUND"})"},
        {"DELETE", "/admin/webhookcert/1", WRITER, QByteArray(), 409, R"({"err":"ASYMMETRIC_KEY_IN_USE"})"},
        {"DELETE", "/admin/webhookcert/7", WRITER, QByteArray(), 404, R"({"err":"ASYMMETRIC_KEY_NOT_FOUND"})"},
        {"POST", "/admin/webhookcert", READER, R"({"name": "k3"})", 403, R"({"err":"Permission denied"})"},
        {"DELETE", "/admin/webhookcert/1", READER, QByteArray(), 403, R"({"err":"Permission denied"})"},
        {"GET", "/admin/webhookcert", OUTSIDER, QByteArray(), 403, R"({"err":"Permission denied"})"},
        {"GET", "/admin/webhookcert/1/publickey", QString(), QByteArray(), 401, R"({"err":"Authentication required"})"},
    };
    for (const Case& c : cases) {
        // All rows share the same assertions, so the trace tells which request failed.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.key.toStdString() + " " + c.body.toStdString());
        const HttpReply reply = request(c.method, QString::fromLatin1(c.path), c.key, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
    }
    // Asked of the manager directly: no refused creation added a pair and no refused deletion
    // removed one.
    EXPECT_EQ(keys->getAsymmetricKeyNames(), (QStringList{"k1", "   ", "K1"}));
}

TEST_F(WebhookCertRoutesIT, ARefusedDeletionIsAnInternalServerError)
{
    // Takes up id 1, which the rules name. Were the pair to be deleted the first one, the reply
    // would be 409 and the database would never be asked.
    const quint64 id = generate("unnamed by rules");
    ASSERT_EQ(id, 1u);
    // Pair 2 is named by no rule.
    const quint64 free = generate("free");
    // The trigger makes PostgreSQL itself refuse the deletion, after the route's own checks have
    // passed. It has to be dropped again at the end, since the table is shared with the other
    // tests and their deletions would fail too.
    const testsupport::ScopedSql refusing(
        setup,
        QStringLiteral("CREATE FUNCTION setup.refuse_route_deletion() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN RAISE EXCEPTION 'deletion refused'; END; $$;"
                       "CREATE TRIGGER refuse_route_deletion BEFORE DELETE ON setup.asymmetric_key "
                       "FOR EACH ROW EXECUTE FUNCTION setup.refuse_route_deletion()"),
        QStringLiteral("DROP TRIGGER refuse_route_deletion ON setup.asymmetric_key;"
                       "DROP FUNCTION setup.refuse_route_deletion()"));
    const HttpReply reply = request("DELETE", QStringLiteral("/admin/webhookcert/%1").arg(free), WRITER);
    EXPECT_EQ(reply.status, 500);
    // The exact body also shows that the database's message, "deletion refused", does not reach
    // the client.
    EXPECT_EQ(reply.body, QByteArrayLiteral(R"({"err":"INTERNAL_SERVER_ERROR"})"));
    EXPECT_EQ(keys->getAsymmetricKeyNames().size(), 2);
}

TEST_F(WebhookCertRoutesIT, ThePublicKeyIsDownloadedAsAPemFile)
{
    const quint64 id = generate("k1");
    const HttpReply reply = request("GET", QStringLiteral("/admin/webhookcert/%1/publickey").arg(id), READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.header("content-type"), QByteArrayLiteral("text/plain"));
    EXPECT_EQ(reply.header("content-disposition"), QByteArrayLiteral("attachment; filename=\"public.pem\""));
    // The download is the manager's text byte for byte. Two empty texts would also be equal, so
    // the next check asks for the PEM heading.
    EXPECT_EQ(reply.body, keys->getPublicKey(id).toUtf8());
    EXPECT_TRUE(reply.body.startsWith("-----BEGIN PUBLIC KEY-----\n"));
}

} // namespace

} // namespace webhookcertroutes_it
