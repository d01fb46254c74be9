// The shipped user and directory administration routes over real HTTP:
// nginx in front of the backend, the shipped definitions and the real user,
// role and directory stores on a database of the test cluster. Callers
// authenticate with API keys, which need no session and no token header.

#include "backendtestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/passwordsettings.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/useradminstores.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/usermanager.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>

using testsupport::HttpReply;

namespace {

// The request bodies below spell this password out as a literal, so a change here must be made in
// those bodies too. At 12 characters it meets a minimum of 8 but not one of 20.
const QString ANN_PASSWORD = QStringLiteral("Ann-secret-1");
// Requests send these keys in plain form, while SetUp stores only their SHA-256 digests. The four
// must differ, as the key alone tells the backend who is calling.
const QString ROOT_KEY = QStringLiteral("00000000000000000000000000000000root");
const QString ANN_KEY = QStringLiteral("000000000000000000000000000000000ann");
const QString VAL_KEY = QStringLiteral("000000000000000000000000000000000val");
const QString JDOE_KEY = QStringLiteral("00000000000000000000000000000000jdoe");
// Sent in plain form as "t" in a reset request; the user's settings hold its MD5 digest.
const QString RESET_TOKEN = QStringLiteral("0123456789abcdef0123456789abcdef");
using testsupport::YEAR_2100;

// The JSON text in compact form, to compare bodies whatever their spacing
// and to print them readably when they differ.
std::string json(const QByteArray& text)
{
    // QJsonObject keeps its keys sorted, so {"b":1,"a":2} and {"a":2,"b":1} both give
    // {"a":2,"b":1}; the order of array elements still counts. Text that does not parse gives an
    // empty string, so an HTML error page never equals an expected JSON answer.
    return QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact).toStdString();
}

// A fresh first start for every test: the administrator "root", the local
// user "ann" (password ANN_PASSWORD, an expiry and a reset token, both far
// off), "val" with the role "viewer" (users: read only) and "jdoe" of the
// LDAP directory SALES, each with an API key; the shipped routes served.
class UserAdminRoutesIT : public testsupport::DbpgSuite<UserAdminRoutesIT>
{
public:
    static constexpr const char* database = "useradminroutes_it";
    static constexpr const char* instance = "useradminroutes-it";
    static constexpr bool requireCluster = true;

protected:
    // The order matters: the stores must run before their pointers are taken and rows are added,
    // and the routes start last, so that the first request already finds all users, roles and
    // keys.
    void SetUp() override
    {
        const QString unavailable = backendtest::servingUnavailable();
        // GTEST_SKIP returns from SetUp and the test body does not run, but googletest still calls
        // TearDown.
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(stores.start(manager, setup, services, dataFolder.path()));
        users = stores.users;
        directories = stores.directories;

        // The settings text for ann's row, holding her password together with the expiry and the
        // reset token's digest. It goes into a quoted SQL literal below, so it must not contain a
        // single quote.
        const QString annStored =
            testsupport::passwordSettings(*users, ANN_PASSWORD,
                                          {{"password_expiry_date", YEAR_2100},
                                           {"reset_password_token", digest(RESET_TOKEN)},
                                           {"reset_password_token_expiry_date", YEAR_2100}});
        // Directory 1 is the local one, while the id of SALES is looked up by name. Only val gets
        // role 2; root, ann and jdoe all get role 1, so a refusal of jdoe comes from the directory
        // and not from missing rights. The five values go into one arg() call, which replaces all
        // markers in a single pass, so a percent sign inside the settings text is left alone.
        sql(QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('SALES', 'LDAP', 1);"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('root', 'Root', 1, '%1', '{}'), ('ann', 'Ann', 1, '%2', '%5'), "
                           "('val', 'Val', 1, '%3', '{}'), "
                           "('jdoe', 'J', (SELECT directory_id FROM setup.shared_directory WHERE name = 'SALES'), "
                           "'%4', '{}');"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                           "CASE name WHEN 'val' THEN 2 ELSE 1 END FROM setup.shared_user "
                           "WHERE name IN ('root', 'ann', 'val', 'jdoe')")
                .arg(apiKeyDigest(ROOT_KEY), apiKeyDigest(ANN_KEY), apiKeyDigest(VAL_KEY), apiKeyDigest(JDOE_KEY),
                     annStored));
        // The database assigns the id, so it is read back by name; 0 means that no such user was
        // found.
        ann = users->getUserIdByName(QStringLiteral("LOCAL/ann"));
        ASSERT_NE(ann, 0u);

        // start() returns an error text, which is empty on success.
        const QString error = routes.start(&services);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        // The routes stop first because they serve requests from the stores. Both calls must also
        // cope with a SetUp that skipped or failed before the matching start.
        routes.stop();
        stores.stop();
    }

    // The digest has to match the form in which the backend looks the secret up: MD5 for reset
    // tokens here, SHA-256 for API keys below. With another algorithm, each seeded token or key
    // would be refused.
    static QString digest(const QString& token) { return tesk::hashString(token, QCryptographicHash::Md5); }
    static QString apiKeyDigest(const QString& key) { return tesk::hashString(key, QCryptographicHash::Sha256); }

    QString sql(const QString& statement) const { return testsupport::runSql(setup, statement); }

    // A request with the API key (none when empty) and a JSON body (none when empty).
    HttpReply request(const char* method, const char* path, const QString& key, const QByteArray& body = {})
    {
        // The method is always given, since curl would otherwise turn a request with --data-binary
        // into a POST and the PUT routes would not be reached. curl reads data that starts with
        // "@" as a file name, so a body must not begin with that character.
        QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(method)};
        if (!key.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("apikey: ") + key;
        if (!body.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                      << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        arguments << routes.served.url(QString::fromLatin1(path));
        return testsupport::curl(arguments);
    }

    // The body names no user: the password changed is that of the key's owner.
    HttpReply changePassword(const QString& key, const QByteArray& body)
    {
        return request("PUT", "/user/password", key, body);
    }

    // Asks the user manager directly instead of going over HTTP, so it checks the stored password
    // independently of the routes. It is a real login with its effects: a success ends a pending
    // reset, and a locked account gives false even for the right password.
    bool annLogsIn(const QString& password)
    {
        QString name = QStringLiteral("LOCAL/ann");
        return stores.userManager->validateUser(name, password, QStringLiteral("127.0.0.1"));
    }

    // Looks the user up again on each call, so it shows what the latest request has stored.
    QVariantMap annSettings() { return users->getUserById(ann).settings; }

    // Members are destroyed in reverse order, so the folder and the registry outlive the stores
    // and the routes that were started with them.
    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    testsupport::UserAdminStores stores;
    // Borrowed from the stores in SetUp; null before that and not to be used after stores.stop().
    tesk::rest::UserFeature* users = nullptr;
    tesk::rest::UserDirectoryFeature* directories = nullptr;
    quint64 ann = 0;
    backendtest::ServedShippedRoutes routes;
};

TEST_F(UserAdminRoutesIT, APasswordChangeNeedsTheOldPasswordAndClearsExpiryAndResetToken)
{
    QString error;
    // Sets the minimum explicitly, so the expected message with its 8 does not depend on the
    // default policy.
    ASSERT_TRUE(stores.store->setConfiguration(tesk::rest::passwordsetting::PATH, {{"minimum_password_length", 8}},
                                               QString(), error))
        << error.toStdString();
    // Each row breaks one condition. "Sh0rt" has 5 characters and comes with the right old
    // password, so only the policy can refuse it. The directory user gets 403 instead of 401,
    // which shows that the kind of user decides and not the old password "x".
    const struct
    {
        const char* name;
        QString key;
        QByteArray body;
        int status;
        const char* answer;
    } refused[] = {
        {"no caller", QString(), R"({"old_password": "Ann-secret-1", "new_password": "N3w-passw0rd"})", 401,
         R"({"err": "Authentication required"})"},
        {"the policy", ANN_KEY, R"({"old_password": "Ann-secret-1", "new_password": "Sh0rt"})", 400,
         R"({"err": "Password must have at least 8 characters."})"},
        {"no old password", ANN_KEY, R"({"new_password": "N3w-passw0rd"})", 400,
         R"({"err": "Missing key: old_password"})"},
        {"a directory user", JDOE_KEY, R"({"old_password": "x", "new_password": "N3w-passw0rd"})", 403,
         R"({"err": "Password change is only possible for local users"})"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = changePassword(row.key, row.body);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(json(reply.body), json(row.answer));
    }
    // None of the refusals may have touched the account: the old password still logs in and the
    // expiry is still stored.
    EXPECT_TRUE(annLogsIn(ANN_PASSWORD));
    EXPECT_EQ(annSettings().value("password_expiry_date").toLongLong(), YEAR_2100);

    const HttpReply changed =
        changePassword(ANN_KEY, R"({"old_password": "Ann-secret-1", "new_password": "N3w-passw0rd"})");
    EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_EQ(json(changed.body), json(R"({"result": "Success"})"));
    EXPECT_TRUE(annLogsIn(QStringLiteral("N3w-passw0rd")));
    const QVariantMap settings = annSettings();
    EXPECT_FALSE(settings.contains("password_expiry_date"));
    EXPECT_FALSE(settings.contains("reset_password_token"));
    EXPECT_FALSE(settings.contains("reset_password_token_expiry_date"));
}

TEST_F(UserAdminRoutesIT, WrongOldPasswordsLockTheAccountUntilAnAdministratorReleasesIt)
{
    // Both bodies ask for the same new password and differ only in the old one, so a different
    // outcome comes from the old password or the lock.
    const QByteArray wrong = R"({"old_password": "guess", "new_password": "N3w-passw0rd"})";
    const QByteArray right = R"({"old_password": "Ann-secret-1", "new_password": "N3w-passw0rd"})";
    // The local directory allows three failed logins; the fourth locks.
    for (int i = 0; i < 4; ++i) {
        // The rounds with i from 0 to 2 use up the allowed failures and i = 3 locks. All four get
        // the same answer, so the reply does not tell the caller when the lock falls.
        const HttpReply reply = changePassword(ANN_KEY, wrong);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(json(reply.body), json(R"({"err": "Invalid user name or password"})"));
    }
    // The old password is right this time, so only the lock can explain the 401. The login after
    // it shows that the lock covers the account and not just this route.
    EXPECT_EQ(changePassword(ANN_KEY, right).status, 401) << "locked";
    EXPECT_FALSE(annLogsIn(ANN_PASSWORD));

    // A refused release must leave the lock in place, which the next login confirms.
    EXPECT_EQ(request("POST", "/admin/lockouts/release", VAL_KEY).status, 403) << "releasing needs users: write";
    EXPECT_FALSE(annLogsIn(ANN_PASSWORD));
    const HttpReply released = request("POST", "/admin/lockouts/release", ROOT_KEY);
    EXPECT_EQ(released.status, 200) << released.body.toStdString();
    // Succeeds with the original password, so the release lifted the lock and none of the earlier
    // attempts changed anything.
    EXPECT_EQ(changePassword(ANN_KEY, right).status, 200);
}

TEST_F(UserAdminRoutesIT, AResetTokenChangesThePasswordOnceAndNotAfterItsExpiry)
{
    // The user id and the token stand in for a login, so the reset requests carry no API key.
    const QByteArray reset =
        QStringLiteral(R"({"u": "%1", "t": "%2", "new_password": "N3w-passw0rd"})").arg(ann).arg(RESET_TOKEN).toUtf8();
    const HttpReply changed = request("POST", "/user/resetpassword", QString(), reset);
    EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(annLogsIn(QStringLiteral("N3w-passw0rd")));
    EXPECT_FALSE(annSettings().contains("reset_password_token"));

    // Asks for a different password than the first reset did. Had the second reset gone through,
    // the login with the first new password would fail.
    const QByteArray again =
        QStringLiteral(R"({"u": "%1", "t": "%2", "new_password": "An0ther-one"})").arg(ann).arg(RESET_TOKEN).toUtf8();
    EXPECT_EQ(request("POST", "/user/resetpassword", QString(), again).status, 401) << "the change used the token up";
    EXPECT_TRUE(annLogsIn(QStringLiteral("N3w-passw0rd")));

    // A fresh token that expired a moment ago.
    sql(QStringLiteral("UPDATE setup.shared_user SET settings = (settings::jsonb || jsonb_build_object("
                       "'reset_password_token', '%1', 'reset_password_token_expiry_date', %2))::text "
                       "WHERE user_id = %3")
            .arg(digest(RESET_TOKEN))
            .arg(QDateTime::currentMSecsSinceEpoch() - 1000)
            .arg(ann));
    // The token's digest matches again, so this 401 comes from the expiry, which lies 1000 ms in
    // the past.
    EXPECT_EQ(request("POST", "/user/resetpassword", QString(), again).status, 401);
    EXPECT_TRUE(annLogsIn(QStringLiteral("N3w-passw0rd")));
    // A missing field is a malformed request and gives 400, unlike the 401 for a token that is
    // present but not accepted.
    EXPECT_EQ(request("POST", "/user/resetpassword", QString(), R"({"u": "1"})").status, 400) << "no token";
}

// A first start stores a policy of at least 8 characters; a minimum raised to
// 20 holds on the change and on the reset alike.
TEST_F(UserAdminRoutesIT, ThePolicyOfAFreshCoreAndARaisedMinimumHoldOnChangeAndReset)
{
    // Always sends ANN_PASSWORD as the old password, so it can only succeed until a reset or
    // change has replaced that password.
    const auto change = [&](const QString& password) {
        return changePassword(ANN_KEY, QJsonDocument(QJsonObject{{"old_password", ANN_PASSWORD},
                                                                 {"new_password", password}})
                                           .toJson(QJsonDocument::Compact));
    };
    // Needs a pending token: the one from SetUp serves the first call, and later calls need
    // armReset() before them.
    const auto reset = [&](const QString& password) {
        return request("POST", "/user/resetpassword", QString(),
                       QJsonDocument(QJsonObject{{"u", QString::number(ann)}, {"t", RESET_TOKEN},
                                                 {"new_password", password}})
                           .toJson(QJsonDocument::Compact));
    };
    // A change proves the old password, and a good login ends a pending
    // reset: each reset comes first.
    const auto armReset = [&] {
        sql(QStringLiteral("UPDATE setup.shared_user SET settings = (settings::jsonb || jsonb_build_object("
                           "'reset_password_token', '%1', 'reset_password_token_expiry_date', %2))::text "
                           "WHERE user_id = %3")
                .arg(digest(RESET_TOKEN))
                .arg(YEAR_2100)
                .arg(ann));
    };
    const char* const eight = R"({"err": "Password must have at least 8 characters."})";
    HttpReply reply = reset(QStringLiteral("z"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply.body), json(eight));
    reply = change(QStringLiteral("a"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply.body), json(eight));

    QString error;
    // Written to the store while the routes are running; the requests that follow must obey the
    // new minimum without a restart.
    ASSERT_TRUE(stores.store->setConfiguration(tesk::rest::passwordsetting::PATH, {{"minimum_password_length", 20}},
                                               QString(), error))
        << error.toStdString();
    // One character short of the minimum. With the "!" added at the end of the test it has exactly
    // 20 and must pass, so the two together pin the limit as inclusive.
    const QString nineteen = QStringLiteral("Nineteen-chars-long");
    ASSERT_EQ(nineteen.size(), 19);
    const char* const twenty = R"({"err": "Password must have at least 20 characters."})";
    // The change attempt with "a" carried the right old password and so ended the reset seeded in
    // SetUp. Without a new token the next reset would be refused for the token and not for the
    // length.
    armReset();
    reply = reset(nineteen);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply.body), json(twenty));
    reply = change(nineteen);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply.body), json(twenty));
    // The 12-character password still logs in under a minimum of 20: the policy judges new
    // passwords, not the stored one.
    EXPECT_TRUE(annLogsIn(ANN_PASSWORD));

    // Needed again, since both the refused change and the login just before have ended the pending
    // reset.
    armReset();
    reply = reset(nineteen + QLatin1Char('!'));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_TRUE(annLogsIn(nineteen + QLatin1Char('!')));
}

TEST_F(UserAdminRoutesIT, PasswordsAndResetTokensReachNoLogLine)
{
    // Starts after SetUp and before the first request, so it covers the lines that the two
    // requests cause.
    testsupport::LogCapture capture;
    const QByteArray reset =
        QStringLiteral(R"({"u": "%1", "t": "%2", "new_password": "N3w-passw0rd"})").arg(ann).arg(RESET_TOKEN).toUtf8();
    // Both requests must succeed, or the secrets might never have reached the code that handles
    // them. The first new password serves as the old one in the second request, so it passes
    // through in both roles.
    ASSERT_EQ(request("POST", "/user/resetpassword", QString(), reset).status, 200);
    ASSERT_EQ(changePassword(ANN_KEY, R"({"old_password": "N3w-passw0rd", "new_password": "An0ther-one"})").status,
              200);
    const QList<QString> lines = capture.sync();
    // An empty capture would pass the check below without proving anything.
    ASSERT_FALSE(lines.isEmpty());
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // offending lines.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {RESET_TOKEN, QStringLiteral("N3w-passw0rd"),
                                                   QStringLiteral("An0ther-one")}),
              QList<QString>());
}

TEST_F(UserAdminRoutesIT, TheRightsListHasTheRoleStoresRightsInOrder)
{
    const HttpReply reply = request("GET", "/admin/userrights", VAL_KEY);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // The order of the array counts in this comparison, so a reordered list of rights fails even
    // if its content is the same.
    EXPECT_EQ(json(reply.body), json(R"([
        {"id": "users", "display_name": "Users", "group_name": "Administration"},
        {"id": "audit", "display_name": "Audit log", "group_name": "Logs"},
        {"id": "config", "display_name": "Settings", "group_name": "Administration"}])"));
    EXPECT_EQ(reply.header("cache-control"), QByteArray("no-cache, no-store"));
    EXPECT_EQ(request("GET", "/admin/userrights", QString()).status, 401);
}

TEST_F(UserAdminRoutesIT, ADirectoryMovesWithinTheOrderOnly)
{
    tesk::rest::UserDirectory east;
    east.name = QStringLiteral("EAST");
    east.type = tesk::rest::UserDirectoryType::Local;
    east.enabled = true;
    QString error;
    // Returns the new directory's id, or 0 with the reason in error. The new directory joins LOCAL
    // and SALES as the third and goes to the end of the order.
    const quint64 c = directories->addDirectory(east, error);
    ASSERT_NE(c, 0u) << error.toStdString();
    const QList<quint64> before = directories->getUserDirectoryOrder();
    ASSERT_EQ(before.size(), 3);
    const quint64 a = before[0];
    const quint64 b = before[1];

    // The new directory is at index 2, the last of three, so an offset of 1 would put it at index
    // 3, outside the list.
    const QByteArray outside = QStringLiteral(R"({"id": %1, "offset": 1})").arg(c).toUtf8();
    const HttpReply refused = request("PUT", "/admin/userdirectory/order", ROOT_KEY, outside);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json(refused.body), json(R"({"err": "Invalid position"})"));
    EXPECT_EQ(directories->getUserDirectoryOrder(), before);
    // From index 2 an offset of -2 leads to index 0. The same valid body goes first with val's
    // key, so that its 403 can only come from the missing right.
    const QByteArray front = QStringLiteral(R"({"id": %1, "offset": -2})").arg(c).toUtf8();
    EXPECT_EQ(request("PUT", "/admin/userdirectory/order", VAL_KEY, front).status, 403);
    EXPECT_EQ(directories->getUserDirectoryOrder(), before);

    const HttpReply moved = request("PUT", "/admin/userdirectory/order", ROOT_KEY, front);
    EXPECT_EQ(moved.status, 200) << moved.body.toStdString();
    // The moved directory takes the front and the other two shift back by one, keeping their
    // order.
    EXPECT_EQ(directories->getUserDirectoryOrder(), (QList<quint64>{c, a, b}));
}

TEST_F(UserAdminRoutesIT, AFailedDirectoryTestAnswersItsDetailsAndASearchItsReason)
{
    // A free port has no listener, so the connection is refused at once and the test needs no LDAP
    // server.
    const QVariantMap unreachable{
        {"host", "127.0.0.1"}, {"port", testsupport::freeLoopbackTcpPort()}, {"encryption", "None"}};
    const QJsonObject directory{
        {"name", "acme"},
        {"type", "LDAP"},
        {"servers", QJsonArray{QJsonObject::fromVariantMap(unreachable)}},
        {"bind", QJsonObject{{"user", "cn=reader,dc=acme"}, {"password", "bind-secret"}}},
        {"user_base_dn", "dc=acme"},
        {"group_base_dn", "dc=acme"},
        {"schema", QJsonObject{{"user", QJsonObject{{"object_classes", QJsonArray{"inetOrgPerson"}},
                                                    {"account_attributes", QJsonArray{"uid"}},
                                                    {"display_name_attributes", QJsonArray{"displayName"}}}},
                               {"group", QJsonObject{{"object_classes", QJsonArray{"groupOfNames"}},
                                                     {"account_attributes", QJsonArray{"cn"}},
                                                     {"display_name_attributes", QJsonArray{"cn"}}}}}},
    };
    const QByteArray body = QJsonDocument(directory).toJson(QJsonDocument::Compact);
    EXPECT_EQ(request("POST", "/admin/userdirectory/test", VAL_KEY, body).status, 403);
    // The answer has one entry in "servers" for the one server tried, next to the general message.
    const HttpReply tested = request("POST", "/admin/userdirectory/test", ROOT_KEY, body);
    EXPECT_EQ(tested.status, 400);
    EXPECT_EQ(json(tested.body), json(R"({"code": "CONNECTION_ERROR_WITH_DETAIL",
                                         "servers": [{"error": "Server unreachable"}],
                                         "err": "Connection towards remote user directory has failed"})"));

    // val may search, as reading is enough here: the answer is 400 and not 403. Directory 1 is the
    // local one, which this search does not accept.
    const HttpReply local = request("POST", "/admin/userdirectory/finduser", VAL_KEY,
                                    R"({"directory_id": 1, "name": "a", "group": false})");
    EXPECT_EQ(local.status, 400);
    EXPECT_EQ(json(local.body), json(R"({"err": "INVALID"})"));
}

// Bodies of the wrong JSON type are the caller's fault, on every route that
// reads one.
TEST_F(UserAdminRoutesIT, ABodyOfTheWrongJsonTypeAnswers400)
{
    // Kept for comparison at the end, as several of the cases address the route that changes the
    // order.
    const QList<quint64> order = directories->getUserDirectoryOrder();
    const struct
    {
        const char* method;
        const char* path;
        QByteArray body;
        const char* error;
    } cases[] = {
        {"PUT", "/admin/userdirectory/order", "[1, 1]", R"({"err":"Invalid value type for option 'input'"})"},
        {"PUT", "/admin/userdirectory/order", R"({"id": [1], "offset": 1})",
         R"({"err":"Invalid value type for option 'id'"})"},
        // An empty body is the empty document, which lacks what the route needs.
        {"PUT", "/admin/userdirectory/order", "", R"({"err":"Missing key: id"})"},
        {"POST", "/admin/userdirectory/finduser", "[1]", R"({"err":"Invalid value type for option 'input'"})"},
        {"PUT", "/user/password", R"(["Ann-secret-1", "N3w-passw0rd"])",
         R"({"err":"Invalid value type for option 'input'"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.toStdString());
        // Root's key rules out a refusal for missing rights, so each 400 comes from the body.
        const HttpReply reply = request(c.method, c.path, ROOT_KEY, c.body);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        // Compares the raw bytes and not json(), so the expected texts must match the reply's
        // spacing exactly.
        EXPECT_EQ(reply.body, QByteArray(c.error));
    }
    EXPECT_EQ(directories->getUserDirectoryOrder(), order);
}

TEST_F(UserAdminRoutesIT, ARemovedApiKeyNoLongerAuthenticates)
{
    // Shows that the key works beforehand; otherwise the 401 after the removal would prove
    // nothing.
    ASSERT_EQ(request("GET", "/admin/userrights", VAL_KEY).status, 200);
    // The request removes the very key it authenticates with, and val's read-only role is enough
    // for that. Repeating it gives 401, because the key no longer identifies a caller.
    const HttpReply removed = request("DELETE", "/user/apikey", VAL_KEY);
    EXPECT_EQ(removed.status, 200) << removed.body.toStdString();
    EXPECT_EQ(request("GET", "/admin/userrights", VAL_KEY).status, 401);
    EXPECT_EQ(request("DELETE", "/user/apikey", VAL_KEY).status, 401);
    EXPECT_EQ(users->getUserByName(QStringLiteral("LOCAL/val")).name, QStringLiteral("LOCAL/val")) << "the user stays";
    // jdoe has the same role as root, so this 403 is due to being a directory user.
    EXPECT_EQ(request("DELETE", "/user/apikey", JDOE_KEY).status, 403);
}

} // namespace
