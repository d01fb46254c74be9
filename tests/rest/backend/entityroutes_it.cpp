// The shipped user, role and directory routes over real HTTP: nginx in front
// of the backend, the real user, role and directory stores on a database of
// the test cluster, and real logins into the real session store, whose
// sessions a change of password or roles ends.

#include "backendtestsupport.h"

#include "common/foundation/thread/ownerthreadcall.h"
#include "rest/configdb.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"
#include "support/useradminstores.h"
#include "support/userfeatures.h"
#include "users/sessionhandler.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace entityroutes_it {

using testsupport::curl;
using backendtest::jsonBody;
using testsupport::HttpReply;

namespace {

// The name reaches the backend as product_name and comes back in the session cookie, which
// request() composes from this constant. The pattern in login() spells the name out, so a change
// here needs the same change there, or login() would return sessions without an id.
const QString PRODUCT = QStringLiteral("quillon");
const QString PASSWORD = QStringLiteral("Old-passw0rd-1");
// It differs from PASSWORD, so a login with one of the two tells which password is stored at that
// moment.
const QString NEW_PASSWORD = QStringLiteral("New-passw0rd-2");
// Role ids after the first start: 1 the administrators, then these.
const QString VIEWER_ROLE = QStringLiteral("2");
// These numbers follow the order of roles.roles in SetUp. Moving an entry there shifts the ids,
// and with them the roles that the INSERT in SetUp hands to root, val and sam.
const QString SELF_ROLE = QStringLiteral("3");
const QString KEEPER_ROLE = QStringLiteral("4");

// The result goes to curl as a request body. An empty map still gives the two characters {}, which
// request() would send, so a caller that wants no body passes an empty QByteArray instead.
QByteArray json(const QVariantMap& map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// A logged-in caller: the cookie and the token its requests carry.
struct Session
{
    // An empty id stands for nobody logged in: request() then leaves out the cookie and the token
    // together.
    QString id;
    QString token;
};

// A fresh first start for every test: the local users "root" (role
// "keeper": users read and write, but not the administrator role), "ann"
// (the administrators), "val" ("viewer": users read) and "sam" ("self":
// users selfonly), all with the password PASSWORD; the user manager and
// its stores on an event-loop thread of their own, as in the core.
class EntityRoutesIT : public testsupport::DbpgSuite<EntityRoutesIT>
{
public:
    static constexpr const char* database = "entityroutes_it";
    static constexpr const char* instance = "entityroutes-it";

protected:
    // A skip or a fatal assertion leaves this method at that point, and GoogleTest still calls
    // TearDown. Whatever is started here therefore needs a guard there that also holds when the
    // start was not reached.
    void SetUp() override
    {
        const QString unavailable = backendtest::servingUnavailable();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_NE(manager, nullptr) << "no test cluster: run the tests through scripts/test";
        testsupport::clearUserTables(setup);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        // The rights named by the roles, and by the tests that create roles, are keys of
        // availableRights: "users" guards the routes under test, and "audit" serves as the
        // harmless right of a newly created role.
        tesk::rest::RoleFeature::SetupConfig roles;
        roles.availableRights = {{"users", "Users", "Administration"}, {"audit", "Audit log", "Logs"}};
        roles.roles = {{"viewer", "Viewer", {{"users", QStringList{"read"}}}},
                       {"self", "Self", {{"users", QStringList{"selfonly"}}}},
                       {"keeper", "Keeper", {{"users", QStringList{"read", "write"}}}}};
        users = testsupport::addUserFeatures(*store, services, dataFolder.path(), roles);
        ASSERT_NE(users, nullptr);

        // With a fixed salt the hash needs computing once, and the same settings text can serve
        // all four accounts.
        const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
        // The password is stored as its salted hash beside the salt, in one JSON object. Taking
        // the hash from the user feature itself keeps the rows in step with what a real login
        // through /login checks.
        const QString stored = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"password", users->_hashPassword(PASSWORD, salt)}, {"salt", salt}})
                .toJson(QJsonDocument::Compact));
        // The CASE gives root role 4, ann 1, val 2 and, through ELSE, sam 3. The WHERE clause
        // keeps the first start's own account out, which would otherwise fall into ELSE too. All
        // four texts are passed in one arg() call, so a percent sign inside the stored settings is
        // not taken for a place marker.
        sql(QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('root', 'Root', 1, '', '%1'), ('ann', 'Ann', 1, '', '%1'), "
                           "('val', 'Val', 1, '', '%1'), ('sam', 'Sam', 1, '', '%1');"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                           "CASE name WHEN 'root' THEN %2 WHEN 'ann' THEN 1 WHEN 'val' THEN %3 ELSE %4 END "
                           "FROM setup.shared_user WHERE name IN ('root', 'ann', 'val', 'sam')")
                .arg(stored, KEEPER_ROLE, VIEWER_ROLE, SELF_ROLE));
        for (const char* name : {"root", "ann", "val", "sam"}) {
            // The rows hold the bare name and directory 1, while the lookup takes the directory's
            // name in front, as in "LOCAL/root". An id of 0 means no such user, so this also shows
            // that the rows written by SQL are visible to the user feature.
            const quint64 id = users->getUserIdByName(QStringLiteral("LOCAL/") + QLatin1String(name));
            ASSERT_NE(id, 0u) << name;
            ids.insert(QString::fromLatin1(name), id);
        }

        // The thread has to run before the next call, which waits for a result produced on it.
        owner.start();
        // The manager is built and initialised on the owner thread and handed back as a plain
        // pointer, which the unique_ptr takes over. TearDown destroys it on that same thread.
        userManager.reset(tesk::callOnOwnerThread(&owner, [&] {
            auto* made = new tesk::rest::UserManager(dataFolder.path());
            made->init(store.get(), new tesk::rest::SessionHandler(users));
            return made;
        }));
        // The registry gets a bare pointer while the fixture keeps the ownership, so the routes
        // must have stopped before the manager is destroyed.
        services.add<tesk::rest::UserManager>(userManager.get());

        // The user routes decide on the body in transition expressions.
        evaluation.init();
        // Set directly after init(), so TearDown calls deinit() for a pool that was started and
        // leaves it alone when SetUp ended earlier.
        evaluating = true;
        services.add(&evaluation);
        // The services the routes work with are registered before this point. The call reports a
        // failure as text, and an empty text means the routes are being served.
        const QString error = routes.start(&services, {{QStringLiteral("product_name"), PRODUCT}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        // This login passes through the real route, so a test body starts with proof that serving,
        // password check and session store work together.
        root = login(QStringLiteral("root"));
        ASSERT_FALSE(root.id.isEmpty());
    }

    void TearDown() override
    {
        // The teardown runs against the order of SetUp: first the routes that use the services,
        // then the pool, then the user manager, and last the store that the manager was
        // initialised with.
        routes.stop();
        if (evaluating)
            evaluation.deinit();
        // If the thread was never started, no manager was made either, so there is nothing to
        // destroy and no thread to run the call on.
        if (owner.isRunning())
            tesk::runOnOwnerThread(&owner, [&] { userManager.reset(); });
        store.reset();
    }

    QString sql(const QString& statement) const { return testsupport::runSql(setup, statement); }

    // Builds one curl command line. Cookie and token go together or not at all, and the content
    // type is sent just with a body, so a call with an empty session and no body is a bare
    // request.
    HttpReply request(const char* method, const QString& path, const Session& as, const QByteArray& body = {})
    {
        QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(method)};
        if (!as.id.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Cookie: session_id_%1=%2").arg(PRODUCT, as.id)
                      << QStringLiteral("-H") << QStringLiteral("yvo-csrf-token: ") + as.token;
        if (!body.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                      << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        return curl(arguments << routes.served.url(path));
    }

    // The user logs in with the password; an empty session when refused.
    Session login(const QString& name, const QString& password = PASSWORD)
    {
        // The empty session keeps earlier credentials out of the login request.
        const HttpReply reply = request("POST", QStringLiteral("/login"), {},
                                        json({{"username", name}, {"password", password}}));
        // The id must be exactly 32 lowercase hexadecimal digits directly followed by a semicolon.
        // Any other cookie captures nothing, so even a reply of 200 then yields a session with an
        // empty id, which the callers' isEmpty() checks notice.
        static const QRegularExpression cookie(QStringLiteral("^session_id_quillon=([0-9a-f]{32});"));
        if (reply.status != 200)
            return {};
        // The two halves come from different places: the id from the cookie header, the token from
        // the JSON body.
        return {cookie.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1),
                jsonBody(reply).value(QStringLiteral("yvo-csrf-token")).toString()};
    }

    // Whether the session still names a caller.
    bool valid(const Session& session) { return request("GET", QStringLiteral("/user"), session).status == 200; }

    // A name that SetUp did not insert gives id 0 and thus the path /admin/user/0, not an error.
    QString userPath(const char* name) const { return QStringLiteral("/admin/user/%1").arg(ids.value(name)); }

    QTemporaryDir dataFolder;
    testsupport::TestEventLoopThread owner;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    tesk::rest::UserFeature* users = nullptr;
    // TearDown empties this on the owner thread, so the fixture's destructor, which runs on the
    // test's thread, finds nothing left to delete.
    std::unique_ptr<tesk::rest::UserManager> userManager;
    tesk::workflow::EvaluationPool evaluation{1};
    bool evaluating = false;
    backendtest::ServedShippedRoutes routes;
    QMap<QString, quint64> ids;
    // Opened once per test by SetUp. Its user holds "keeper", so the management requests below
    // succeed by the write right on users and not by the administrator role.
    Session root;
};

// One account is followed through its whole life, so the steps depend on each other. The ones that
// later steps cannot do without, such as the creation that yields the id, are fatal assertions.
TEST_F(EntityRoutesIT, AUserIsCreatedReadListedChangedAndDeletedAndNoReplyShowsItsSecrets)
{
    const QVariantMap fresh{{"name", "eve"},          {"display_name", "Eve"},
                            {"directory_id", 1},      {"roles", QStringList{VIEWER_ROLE}},
                            {"password", PASSWORD},   {"email", "eve@example.org"}};
    HttpReply reply = request("POST", QStringLiteral("/admin/user"), root, json(fresh));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const quint64 eve = jsonBody(reply).value("id").toULongLong();
    ASSERT_EQ(eve, users->getUserIdByName(QStringLiteral("LOCAL/eve")));
    const QString path = QStringLiteral("/admin/user/%1").arg(eve);
    EXPECT_FALSE(login(QStringLiteral("eve")).id.isEmpty()) << "the password was stored to log in with";

    // The very same body a second time: nothing but the name already taken can be the cause of the
    // refusal.
    reply = request("POST", QStringLiteral("/admin/user"), root, json(fresh));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"UNIQUE"})");

    reply = request("GET", path, root);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(jsonBody(reply).value("display_name"), QVariant("Eve"));
    // The body carries the changed field alone, so the update leaves the fields it does not name
    // as they were.
    reply = request("PUT", path, root, json({{"display_name", "Evelyn"}}));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");

    // A password change and the old password stay out of every answer.
    ASSERT_EQ(request("PUT", path, root, json({{"password", NEW_PASSWORD}})).status, 200);
    // Both answers are fetched after the password change, when the account has a former password
    // as well as a current one.
    const HttpReply item = request("GET", path, root);
    const HttpReply list = request("GET", QStringLiteral("/admin/user"), root);
    ASSERT_EQ(list.status, 200);
    // The six are the first start's account, root, ann, val, sam and eve.
    EXPECT_EQ(QJsonDocument::fromJson(list.body).array().size(), 6) << "the wizard's account and five";
    for (const HttpReply* answer : {&item, &list}) {
        // The quotation marks belong to the searched text. They match a whole JSON key, so
        // "password" is not found inside a longer key such as "old_passwords", which has its own
        // entry.
        for (const char* secret : {"\"password\"", "\"salt\"", "\"old_passwords\"", "\"api_key\""})
            EXPECT_FALSE(answer->body.contains(secret)) << secret << " in " << answer->body.toStdString();
    }
    EXPECT_TRUE(list.body.contains("Evelyn"));

    reply = request("DELETE", path, root);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // A missing user comes back as a record with id 0, not as an error.
    EXPECT_EQ(users->getUserById(eve).id(), 0u);
    for (const char* method : {"GET", "DELETE"}) {
        reply = request(method, path, root);
        EXPECT_EQ(reply.status, 404) << method;
        EXPECT_EQ(reply.body, R"({"err":"Item does not exist"})") << method;
    }
    // An update of a missing user answers with the same status as reading or deleting it but with
    // another error text, so it stands outside the loop.
    reply = request("PUT", path, root, json({{"display_name", "Ghost"}}));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"NOTEXISTS"})");
}

TEST_F(EntityRoutesIT, ARoleIsCreatedReadListedChangedAndDeletedWhenNobodyHoldsIt)
{
    const QVariantMap auditors{{"name", "auditors"}, {"display_name", "Auditors"},
                               {"rights", QVariantMap{{"audit", QStringList{"read"}}}}};
    HttpReply reply = request("POST", QStringLiteral("/admin/role"), root, json(auditors));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString path = QStringLiteral("/admin/role/%1").arg(jsonBody(reply).value("id").toULongLong());

    reply = request("GET", path, root);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(jsonBody(reply).value("display_name"), QVariant("Auditors"));
    reply = request("PUT", path, root, json({{"display_name", "Log readers"}}));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = request("GET", QStringLiteral("/admin/role"), root);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("Log readers"));

    // val holds this role since SetUp. The following read shows that the refused deletion left the
    // role in place.
    reply = request("DELETE", QStringLiteral("/admin/role/%1").arg(VIEWER_ROLE), root);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Failed to delete the user role, still being assigned to existing users"})");
    EXPECT_EQ(request("GET", QStringLiteral("/admin/role/%1").arg(VIEWER_ROLE), root).status, 200);

    // Nobody was given the new role, so its deletion passes; the repetition then has to report a
    // missing item.
    EXPECT_EQ(request("DELETE", path, root).status, 200);
    reply = request("DELETE", path, root);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"Item does not exist"})");
    // Reading takes the users right, changing its write.
    const Session val = login(QStringLiteral("val"));
    EXPECT_EQ(request("GET", QStringLiteral("/admin/role"), val).status, 200);
    EXPECT_EQ(request("POST", QStringLiteral("/admin/role"), val, json(auditors)).status, 403);
}

// Two separate rules protect role 1. The test first meets the one for any role still assigned,
// then takes the role from its holders so that the second, which concerns this role alone, has to
// answer.
TEST_F(EntityRoutesIT, TheAdministratorRoleStaysAlsoOnceNobodyHoldsIt)
{
    HttpReply reply = request("DELETE", QStringLiteral("/admin/role/1"), root);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Failed to delete the user role, still being assigned to existing users"})");

    // ann and the first start's own account hold it.
    const QStringList holders =
        sql(QStringLiteral("SELECT string_agg(user_id::text, ',') FROM setup.shared_user_role WHERE role_id = 1"))
            .split(QLatin1Char(','));
    ASSERT_EQ(holders.size(), 2);
    // The sent list replaces the old one: roles [1] becomes [2], and after both rounds role 1 has
    // no holder. The caller root is not among the holders, so its own session outlives these
    // changes.
    for (const QString& holder : holders) {
        ASSERT_EQ(request("PUT", QStringLiteral("/admin/user/") + holder, root,
                          json({{"roles", QStringList{VIEWER_ROLE}}}))
                      .status,
                  200);
    }
    reply = request("DELETE", QStringLiteral("/admin/role/1"), root);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"The administrator role cannot be deleted"})");
    EXPECT_EQ(request("GET", QStringLiteral("/admin/role/1"), root).status, 200);
}

TEST_F(EntityRoutesIT, ADirectoryIsCreatedReadListedChangedAndDeleted)
{
    const QVariantMap corp{{"name", "Corp"}, {"type", "Local"}, {"lockout_timeout", 5}, {"lockout_attempts", 2}};
    HttpReply reply = request("POST", QStringLiteral("/admin/userdirectory"), root, json(corp));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString path = QStringLiteral("/admin/userdirectory/%1").arg(jsonBody(reply).value("id").toULongLong());

    reply = request("GET", path, root);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(jsonBody(reply).value("name"), QVariant("CORP")) << "directory names are kept in capitals";
    // The update repeats the full record with one value altered, from 2 to 4 attempts, unlike the
    // user and role updates above, which send single fields.
    QVariantMap changed = corp;
    changed.insert("lockout_attempts", 4);
    reply = request("PUT", path, root, json(changed));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = request("GET", QStringLiteral("/admin/userdirectory"), root);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("CORP"));

    reply = request("POST", QStringLiteral("/admin/userdirectory"), root, json({{"name", "Bad"}, {"type", "ldap"}}));
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();

    EXPECT_EQ(request("DELETE", path, root).status, 200);
    reply = request("GET", path, root);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"Item does not exist"})");
}

// "selfonly" opens the caller's own record, and not the fields that would
// let it raise its rights or replace its password without the old one.
TEST_F(EntityRoutesIT, ASelfOnlyUserReadsAndChangesOnlyItsOwnRecordAndNeitherItsRolesNorItsPassword)
{
    const Session sam = login(QStringLiteral("sam"));
    ASSERT_FALSE(sam.id.isEmpty());
    // The rows run in this order with one session of sam, and the checks after the loop look at
    // the sum of them. The row "both" mixes an allowed field with a refused one: the display name
    // must remain "Samuel" from the earlier row and not become "S", so a refusal covers the whole
    // body.
    const struct
    {
        const char* name;
        const char* method;
        QString path;
        QVariantMap body;
        int status;
    } cases[] = {
        {"own record", "GET", userPath("sam"), {}, 200},
        {"another record", "GET", userPath("root"), {}, 403},
        {"the list", "GET", QStringLiteral("/admin/user"), {}, 403},
        {"own display name", "PUT", userPath("sam"), {{"display_name", "Samuel"}}, 200},
        {"another's display name", "PUT", userPath("val"), {{"display_name", "Valerie"}}, 403},
        {"own roles", "PUT", userPath("sam"), {{"roles", QStringList{"1"}}}, 403},
        {"own password", "PUT", userPath("sam"), {{"password", NEW_PASSWORD}}, 403},
        {"both", "PUT", userPath("sam"), {{"display_name", "S"}, {"roles", QStringList{"1"}}}, 403},
        // A reset token of its own choosing would replace the password too.
        {"own reset token", "PUT", userPath("sam"),
         {{"reset_password_token", "5f933566e6a228758725650790720349"},
          {"reset_password_token_expiry_date", testsupport::YEAR_2100}},
         403},
        {"own email", "PUT", userPath("sam"), {{"email", "sam@example.org"}}, 200},
        // Its name, directory and entry would make it another account.
        {"own name", "PUT", userPath("sam"), {{"name", "root2"}}, 403},
        {"own directory", "PUT", userPath("sam"), {{"directory_id", 2}}, 403},
        {"own directory entry", "PUT", userPath("sam"), {{"dn", "uid=root,ou=people,dc=example"}}, 403},
        {"own group flag", "PUT", userPath("sam"), {{"group", true}}, 403},
        {"an unknown field", "PUT", userPath("sam"), {{"display_name", "S"}, {"shoe_size", 9}}, 403},
        {"a new user", "POST", QStringLiteral("/admin/user"), {{"name", "x"}}, 403},
        {"another's deletion", "DELETE", userPath("val"), {}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty map means a request without a body, as in the GET and DELETE rows.
        const HttpReply reply = request(c.method, c.path, sam, c.body.isEmpty() ? QByteArray() : json(c.body));
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        if (c.status == 403) {
            EXPECT_EQ(reply.body, R"({"err":"Permission denied"})");
        }
    }
    // The status codes alone would not show a change stored in spite of a refusal, so the record
    // itself is read through the user feature.
    const tesk::rest::User after = users->getUserById(ids.value("sam"));
    EXPECT_EQ(after.displayName, QStringLiteral("Samuel"));
    EXPECT_EQ(after.name, QStringLiteral("LOCAL/sam"));
    EXPECT_FALSE(after.settings.contains("dn"));
    EXPECT_FALSE(after.settings.contains("group"));
    EXPECT_EQ(after.roles, QStringList{SELF_ROLE});
    EXPECT_FALSE(after.settings.contains("reset_password_token"));
    EXPECT_FALSE(login(QStringLiteral("sam"), PASSWORD).id.isEmpty()) << "the old password still works";
    EXPECT_EQ(users->getUserById(ids.value("val")).displayName, QStringLiteral("Val"));
}

// Keys are made by the server: a client's own is refused before anything
// is stored.
TEST_F(EntityRoutesIT, AKeyInTheBodyIsRefused)
{
    const QString key = QStringLiteral("0123456789abcdef0123456789abcdef0123");
    // Apart from api_key this is the same set of fields that the first test creates a user with,
    // so the key is what the refusal is about.
    const QVariantMap fresh{{"name", "kim"},        {"display_name", "Kim"}, {"directory_id", 1},
                            {"roles", QStringList{VIEWER_ROLE}}, {"password", PASSWORD},
                            {"email", "kim@example.org"}, {"api_key", key}};
    HttpReply reply = request("POST", QStringLiteral("/admin/user"), root, json(fresh));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid key: api_key"})");
    EXPECT_EQ(users->getUserIdByName(QStringLiteral("LOCAL/kim")), 0u);

    // The display name travels along to show that an acceptable field beside the key is not stored
    // either.
    reply = request("PUT", userPath("val"), root, json({{"api_key", key}, {"display_name", "V"}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid key: api_key"})");
    // Joining both columns with a bar lets one comparison show that neither the key nor the name
    // moved.
    EXPECT_EQ(sql(QStringLiteral("SELECT api_key || '|' || display_name FROM setup.shared_user WHERE name = 'val'")),
              QStringLiteral("|Val"));
}

// Whoever loses a password or roles loses the sessions opened with them.
TEST_F(EntityRoutesIT, APasswordOrRolesChangeEndsEverySessionOfThatUserOnly)
{
    // The roles row assigns role 2, which val already holds. The sessions are expected to end all
    // the same, so sending the field is enough and the list need not differ.
    const struct
    {
        const char* name;
        QVariantMap body;
        bool ends;
    } cases[] = {
        {"display name", {{"display_name", "Valerie"}}, false},
        {"password", {{"password", NEW_PASSWORD}}, true},
        {"roles", {{"roles", QStringList{VIEWER_ROLE}}}, true},
    };
    // Follows the stored password from row to row: once the password row has run, the roles row
    // can log in with the new one only.
    QString password = PASSWORD;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two sessions, because the change must end all of the user's sessions and not just the
        // latest. The check of root below covers the other side, that another user's session
        // stays.
        const Session first = login(QStringLiteral("val"), password);
        const Session second = login(QStringLiteral("val"), password);
        ASSERT_TRUE(valid(first) && valid(second));
        const HttpReply reply = request("PUT", userPath("val"), root, json(c.body));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(valid(first), !c.ends);
        EXPECT_EQ(valid(second), !c.ends);
        EXPECT_TRUE(valid(root));
        if (c.body.contains("password"))
            password = NEW_PASSWORD;
    }
    EXPECT_FALSE(login(QStringLiteral("val"), NEW_PASSWORD).id.isEmpty());
}

} // namespace

// Each route is tried without a session, expecting 401, and the changing ones again as val,
// expecting 403. The difference matters: the first caller is unknown, the second is known but
// lacks the right.
TEST_F(EntityRoutesIT, NoCredentialIsRefusedEverywhereAndAReaderChangesNothing)
{
    // One recognisable value goes out with each request, whatever the method, so a single
    // comparison at the end can tell whether any of them was stored.
    const QByteArray body = json({{"display_name", "Changed"}});
    const QString role = QStringLiteral("/admin/role/%1").arg(VIEWER_ROLE);
    const QString directory = QStringLiteral("/admin/userdirectory/1");
    const struct
    {
        const char* method;
        QString path;
    } routes[] = {
        {"GET", QStringLiteral("/admin/user")},      {"POST", QStringLiteral("/admin/user")},
        {"GET", userPath("val")},                    {"PUT", userPath("val")},
        {"DELETE", userPath("val")},                 {"GET", QStringLiteral("/admin/role")},
        {"POST", QStringLiteral("/admin/role")},     {"GET", role},
        {"PUT", role},                               {"DELETE", role},
        {"GET", QStringLiteral("/admin/userdirectory")}, {"POST", QStringLiteral("/admin/userdirectory")},
        {"GET", directory},                          {"PUT", directory},
        {"DELETE", directory},
    };
    const Session val = login(QStringLiteral("val"));
    ASSERT_FALSE(val.id.isEmpty());
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path.toStdString());
        EXPECT_EQ(request(route.method, route.path, {}, body).status, 401);
        // "val" may read users, roles and directories, and change none of them.
        if (qstrcmp(route.method, "GET") != 0) {
            EXPECT_EQ(request(route.method, route.path, val, body).status, 403);
        }
    }
    // Reading the three items back as root covers both kinds of damage: the 200 shows that no
    // DELETE went through, and the name that no PUT did.
    for (const QString& path : {userPath("val"), role, directory}) {
        const HttpReply reply = request("GET", path, root);
        ASSERT_EQ(reply.status, 200) << path.toStdString();
        EXPECT_NE(jsonBody(reply).value(QStringLiteral("display_name")), QVariant("Changed")) << path.toStdString();
    }
}

} // namespace entityroutes_it
