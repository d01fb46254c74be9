// The shipped login, logout, current-user and download-id routes over real
// HTTP: nginx in front of the backend, the real session and download-id
// stores, and the user store on a database of the test cluster.

#include "backendtestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/sessioncookievalidator.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"
#include "support/userfeatures.h"
#include "users/sessionhandler.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/sessionblocks.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>

namespace sessionroutes_it {

using testsupport::curl;
using backendtest::jsonBody;
using testsupport::HttpReply;

namespace {

const QString PRODUCT = QStringLiteral("quillon");
const QString ANN_PASSWORD = QStringLiteral("Ann-secret-1");
const QString LOU_PASSWORD = QStringLiteral("Lou-secret-2");
const QString ROOT_KEY = QStringLiteral("00000000000000000000000000000000root");


QByteArray loginBody(const QString& name, const QString& password)
{
    return QJsonDocument(QJsonObject{{"username", name}, {"password", password}}).toJson(QJsonDocument::Compact);
}

// A fresh first start for every test: the administrator "root" (API key
// ROOT_KEY), "ann" (role 2) and "lou", local users with passwords, the local
// directory locking an account after two failed logins. The user manager
// and its stores live on an event-loop thread of their own, as in the core,
// so that the download ids' sweep runs while the test waits.
class SessionRoutesIT : public testsupport::DbpgSuite<SessionRoutesIT>
{
public:
    static constexpr const char* database = "sessionroutes_it";
    static constexpr const char* instance = "sessionroutes-it";

protected:
    void SetUp() override
    {
        const QString unavailable = backendtest::servingUnavailable();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_NE(manager, nullptr) << "no test cluster: run the tests through scripts/test";
        testsupport::clearUserTables(setup);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        tesk::rest::RoleFeature::SetupConfig roles;
        roles.availableRights = {{"users", "Users", "Administration"}};
        roles.roles = {{"viewer", "Viewer", {{"users", QStringList{"read"}}}}};
        users = testsupport::addUserFeatures(*store, services, dataFolder.path(), roles);
        ASSERT_NE(users, nullptr);

        const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
        const auto stored = [&](const QString& password) {
            return QString::fromUtf8(
                QJsonDocument(QJsonObject{{"password", users->_hashPassword(password, salt)}, {"salt", salt}})
                    .toJson(QJsonDocument::Compact));
        };
        sql(QStringLiteral("UPDATE setup.shared_directory SET settings = "
                           "'{\"lockout_attempts\": 2, \"lockout_timeout\": 3600000}' WHERE directory_id = 1;"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('root', 'Root', 1, '%1', '{}'), ('ann', 'Ann', 1, '', '%2'), "
                           "('lou', 'Lou', 1, '', '%3');"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, "
                           "CASE name WHEN 'root' THEN 1 ELSE 2 END FROM setup.shared_user WHERE name IN ('root', 'ann', 'lou')")
                .arg(tesk::hashString(ROOT_KEY, QCryptographicHash::Sha256), stored(ANN_PASSWORD),
                     stored(LOU_PASSWORD)));
        ASSERT_NE(users->getUserIdByName(QStringLiteral("LOCAL/ann")), 0u);

        owner.start();
        userManager.reset(tesk::callOnOwnerThread(&owner, [&] {
            auto* made = new tesk::rest::UserManager(dataFolder.path());
            made->init(store.get(), new tesk::rest::SessionHandler(users));
            return made;
        }));
        services.add<tesk::rest::UserManager>(userManager.get());

        // The login route decides on the password's expiry in a transition expression.
        evaluation.init();
        evaluating = true;
        services.add(&evaluation);
        const QString error = routes.start(&services, {{QStringLiteral("product_name"), PRODUCT}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        routes.stop();
        if (evaluating)
            evaluation.deinit();
        // Whatever identified a caller stays out of every log line.
        if (!HasFatalFailure() && !IsSkipped()) {
            QList<QString> lines = capture.sync();
            lines.append(routes.served.log().split(QLatin1Char('\n')));
            EXPECT_EQ(testsupport::linesGivingAway(lines, secrets), QList<QString>());
        }
        tesk::runOnOwnerThread(&owner, [&] { userManager.reset(); });
        store.reset();
    }

    QString sql(const QString& statement) const { return testsupport::runSql(setup, statement); }

    HttpReply request(const char* method, const QString& path, const QStringList& headers = {},
                      const QByteArray& body = {})
    {
        QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(method)};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        if (!body.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                      << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        return curl(arguments << routes.served.url(path));
    }

    HttpReply login(const QString& name, const QString& password)
    {
        return request("POST", QStringLiteral("/login"), {}, loginBody(name, password));
    }

    // The session id the reply's cookie sets; empty without one.
    static QString cookieSession(const HttpReply& reply)
    {
        static const QRegularExpression pattern(QStringLiteral("^session_id_quillon=([0-9a-f]{32});"));
        return pattern.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1);
    }

    static QString cookieHeader(const QString& sessionId)
    {
        return QStringLiteral("Cookie: lang=en; session_id_%1=%2").arg(PRODUCT, sessionId);
    }

    // ann logs in; the session id and token, both noted as secrets.
    std::pair<QString, QString> annSession()
    {
        const HttpReply reply = login(QStringLiteral("ann"), ANN_PASSWORD);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString id = cookieSession(reply);
        const QString token = jsonBody(reply).value(QStringLiteral("yvo-csrf-token")).toString();
        EXPECT_FALSE(id.isEmpty());
        EXPECT_FALSE(token.isEmpty());
        secrets << id << token;
        return {id, token};
    }

    testsupport::LogCapture capture;
    QStringList secrets{ANN_PASSWORD, LOU_PASSWORD, ROOT_KEY};
    QTemporaryDir dataFolder;
    testsupport::TestEventLoopThread owner;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    tesk::rest::UserFeature* users = nullptr;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    tesk::workflow::EvaluationPool evaluation{1};
    bool evaluating = false;
    backendtest::ServedShippedRoutes routes;
};

TEST_F(SessionRoutesIT, ALoginSetsTheSessionCookieAndAnswersTheCurrentUserWithItsToken)
{
    const HttpReply reply = login(QStringLiteral("ann"), ANN_PASSWORD);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString id = cookieSession(reply);
    ASSERT_FALSE(id.isEmpty()) << reply.header("set-cookie").toStdString();
    secrets << id;
    // Plain HTTP: no Secure, and SameSite as configured (Lax by default).
    EXPECT_EQ(QString::fromLatin1(reply.header("set-cookie")),
              QStringLiteral("session_id_quillon=%1; path=/; HttpOnly; SameSite=Lax").arg(id));

    const QVariantMap body = jsonBody(reply);
    EXPECT_EQ(body.value(QStringLiteral("name")).toString(), QStringLiteral("LOCAL/ann"));
    EXPECT_EQ(body.value(QStringLiteral("display_name")).toString(), QStringLiteral("Ann"));
    EXPECT_FALSE(body.contains(QStringLiteral("password_expiry_date"))) << "a password without expiry";
    const QString token = body.value(QStringLiteral("yvo-csrf-token")).toString();
    EXPECT_FALSE(token.isEmpty());
    secrets << token;
    EXPECT_FALSE(reply.body.contains(id.toLatin1()));

    QString error;
    ASSERT_TRUE(store->setConfiguration(tesk::rest::SESSION_COOKIE_CONFIG_PATH, {{"samesite", "Strict"}}, QString(),
                                        error))
        << error.toStdString();
    const HttpReply strict = login(QStringLiteral("LOCAL/ann"), ANN_PASSWORD);
    ASSERT_EQ(strict.status, 200);
    secrets << cookieSession(strict) << jsonBody(strict).value(QStringLiteral("yvo-csrf-token")).toString();
    EXPECT_TRUE(QString::fromLatin1(strict.header("set-cookie")).endsWith(QStringLiteral("; HttpOnly; SameSite=Strict")))
        << strict.header("set-cookie").toStdString();
}

TEST_F(SessionRoutesIT, EveryRefusedLoginLooksTheSameAndSetsNoCookie)
{
    // A failure beyond the directory's two locks lou out; then her right password is refused too.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login(QStringLiteral("lou"), QStringLiteral("wrong")).status, 401);

    const struct
    {
        const char* name;
        QString user;
        QString password;
    } cases[] = {
        {"wrong password", QStringLiteral("ann"), QStringLiteral("Ann-secret-2")},
        {"unknown user", QStringLiteral("nobody"), ANN_PASSWORD},
        {"locked user", QStringLiteral("lou"), LOU_PASSWORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = login(c.user, c.password);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(jsonBody(reply), (QVariantMap{{"err", "Invalid user name or password"}}))
            << reply.body.toStdString();
        EXPECT_TRUE(reply.header("set-cookie").isEmpty());
    }
}

TEST_F(SessionRoutesIT, TheCookieNeedsTheTokenHeaderExceptForGettingTheCurrentUser)
{
    const auto [id, token] = annSession();

    const HttpReply current = request("GET", QStringLiteral("/user"), {cookieHeader(id)});
    ASSERT_EQ(current.status, 200) << current.body.toStdString();
    EXPECT_EQ(jsonBody(current).value(QStringLiteral("name")).toString(), QStringLiteral("LOCAL/ann"));
    EXPECT_EQ(jsonBody(current).value(QStringLiteral("yvo-csrf-token")).toString(), token);

    for (const QStringList& headers : {QStringList{cookieHeader(id)},
                                       QStringList{cookieHeader(id), QStringLiteral("yvo-csrf-token: wrong")}}) {
        const HttpReply refused = request("POST", QStringLiteral("/logout"), headers);
        EXPECT_EQ(refused.status, 401) << headers.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(jsonBody(refused), (QVariantMap{{"err", "Authentication required"}}));
    }
    // Neither refusal ended the session.
    EXPECT_EQ(request("GET", QStringLiteral("/user"), {cookieHeader(id)}).status, 200);
}

// Whoever learnt the old password is logged out: a change keeps only the
// session that made it, a reset by the mailed token keeps none.
TEST_F(SessionRoutesIT, APasswordChangeEndsTheOtherSessionsAndAResetEndsThemAll)
{
    const auto [mine, myToken] = annSession();
    const auto [other, otherToken] = annSession();
    const auto status = [&](const QString& id) { return request("GET", QStringLiteral("/user"), {cookieHeader(id)}).status; };
    const QString changedPassword = QStringLiteral("Ann-changed-secret-3");
    const QString resetPassword = QStringLiteral("Ann-reset-secret-4");
    const QString resetToken = QStringLiteral("00112233445566778899aabbccddeeff");
    secrets << changedPassword << resetPassword << resetToken;

    const HttpReply changed =
        request("PUT", QStringLiteral("/user/password"), {cookieHeader(mine), QStringLiteral("yvo-csrf-token: ") + myToken},
                QJsonDocument(QJsonObject{{"old_password", ANN_PASSWORD}, {"new_password", changedPassword}})
                    .toJson(QJsonDocument::Compact));
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_EQ(status(other), 401);
    EXPECT_EQ(status(mine), 200);

    // A login with the password ends a pending reset: the token comes after.
    const HttpReply again = login(QStringLiteral("ann"), changedPassword);
    ASSERT_EQ(again.status, 200);
    const QString third = cookieSession(again);
    secrets << third << jsonBody(again).value(QStringLiteral("yvo-csrf-token")).toString();
    const quint64 ann = users->getUserIdByName(QStringLiteral("LOCAL/ann"));
    QString error;
    ASSERT_TRUE(users->modify(tesk::rest::USER, ann,
                              {{"reset_password_token", tesk::hashString(resetToken, QCryptographicHash::Md5)},
                               {"reset_password_token_expiry_date", QDateTime::currentMSecsSinceEpoch() + 3600000}},
                              error, QStringLiteral("LOCAL/ann")))
        << error.toStdString();
    const HttpReply reset = request(
        "POST", QStringLiteral("/user/resetpassword"), {cookieHeader(mine)},
        QJsonDocument(QJsonObject{{"u", QString::number(ann)}, {"t", resetToken}, {"new_password", resetPassword}})
            .toJson(QJsonDocument::Compact));
    ASSERT_EQ(reset.status, 200) << reset.body.toStdString();
    EXPECT_EQ(status(mine), 401);
    EXPECT_EQ(status(third), 401);
    EXPECT_EQ(login(QStringLiteral("ann"), resetPassword).status, 200);
}

// A password that expires is a temporary one (an administrator's reset):
// the login's reply carries the expiry, which tells the client to have the
// password changed, until it has passed and the password no longer logs in.
TEST_F(SessionRoutesIT, ALoginWithAPasswordThatExpiresAnswersTheExpiry)
{
    const auto expireAnnAt = [&](qint64 expiry) {
        sql(QStringLiteral("UPDATE setup.shared_user SET settings = (settings::jsonb || "
                           "jsonb_build_object('password_expiry_date', %1::bigint))::text WHERE name = 'ann'")
                .arg(expiry));
    };
    const qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 3600000;
    expireAnnAt(expiry);
    const HttpReply reply = login(QStringLiteral("ann"), ANN_PASSWORD);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    secrets << cookieSession(reply) << jsonBody(reply).value(QStringLiteral("yvo-csrf-token")).toString();
    const QVariantMap body = jsonBody(reply);
    EXPECT_EQ(body.value(QStringLiteral("name")).toString(), QStringLiteral("LOCAL/ann"));
    EXPECT_EQ(body.value(QStringLiteral("password_expiry_date")).toLongLong(), expiry);
    EXPECT_FALSE(jsonBody(login(QStringLiteral("lou"), LOU_PASSWORD)).contains(QStringLiteral("password_expiry_date")));

    expireAnnAt(QDateTime::currentMSecsSinceEpoch() - 1);
    const HttpReply expired = login(QStringLiteral("ann"), ANN_PASSWORD);
    EXPECT_EQ(expired.status, 401);
    EXPECT_FALSE(expired.body.contains("password_expiry_date"));
}

// The cookie is split into its pairs: the id must be the whole value of the
// cookie of exactly our name.
TEST_F(SessionRoutesIT, OnlyTheWholeValueOfOurOwnCookieIsASession)
{
    const auto [id, token] = annSession();
    const QString cookies[] = {
        QStringLiteral("Cookie: other=session_id_%1=%2").arg(PRODUCT, id),
        QStringLiteral("Cookie: session_id_%1=%2x").arg(PRODUCT, id),
        QStringLiteral("Cookie: session_id_%1=%2; x=1").arg(PRODUCT, id.toUpper()),
        QStringLiteral("Cookie: xsession_id_%1=%2").arg(PRODUCT, id),
    };
    for (const QString& cookie : cookies)
        EXPECT_EQ(request("GET", QStringLiteral("/user"), {cookie}).status, 401) << cookie.toStdString();
    EXPECT_EQ(request("GET", QStringLiteral("/user"), {QStringLiteral("Cookie: a=b ; session_id_%1=%2 ").arg(PRODUCT, id)})
                  .status,
              200);
}

// No other site may frame an answer, whoever gave it.
void expectNeverFramed(const HttpReply& reply)
{
    EXPECT_EQ(reply.header("x-frame-options"), QByteArrayLiteral("DENY")) << reply.status;
    EXPECT_EQ(reply.header("content-security-policy"), QByteArrayLiteral("frame-ancestors 'none'")) << reply.status;
}

TEST_F(SessionRoutesIT, NoAnswerMayBeFramedByAnotherSite)
{
    expectNeverFramed(login(QStringLiteral("nobody"), QStringLiteral("wrong")));
    expectNeverFramed(request("GET", QStringLiteral("/user"), {QStringLiteral("apikey: ") + ROOT_KEY}));
}

// nginx counts the logins of an address: of a burst sent at once, all but
// the few its burst allows meet 429, wherever the core's own lockout stands.
TEST_F(SessionRoutesIT, ABurstOfLoginsFromOneAddressMeets429)
{
    const QList<int> statuses = testsupport::curlBurst(
        {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
         QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
         QString::fromUtf8(loginBody(QStringLiteral("nobody"), QStringLiteral("wrong")))},
        routes.served.url(QStringLiteral("/login")), 100);
    ASSERT_EQ(statuses.size(), 100);
    EXPECT_EQ(statuses.count(401) + statuses.count(429), 100) << "other answers: " << ::testing::PrintToString(statuses);
    // 21 pass at once and one more every two seconds: half would take a minute.
    EXPECT_GE(statuses.count(429), 50);
}

// Behind a reverse proxy every client reaches nginx from the proxy's
// address. Only from a trusted proxy does the forwarded header name the
// client (its rightmost entry that is no trusted proxy), for the core's
// lockout and for nginx's login limit alike, which counts an IPv6 client by
// its /64; from any other peer a forged header changes nothing.
TEST_F(SessionRoutesIT, ClientsBehindATrustedProxyAreCountedApartAndAForgedHeaderChangesNothing)
{
    const struct
    {
        const char* name;
        QStringList proxies;
        bool apart;
    } rows[] = {
        {"no trusted proxy", {}, false},
        {"trusted proxies elsewhere", {QStringLiteral("127.0.0.2/32"), QStringLiteral("2001:db8:ffff::/48")}, false},
        {"the peer is a trusted proxy", {QStringLiteral("127.0.0.1/32")}, true},
    };
    // What a proxy appends goes last; an entry the client wrote itself comes before.
    const auto from = [](const char* client) {
        return QStringLiteral("X-Forwarded-For: 198.51.100.200, %1").arg(QLatin1String(client));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        users->releaseAllLockouts();
        backendtest::ServedShippedRoutes proxied;
        proxied.served.configuration.proxies = row.proxies;
        const QString error = proxied.start(&services, {{QStringLiteral("product_name"), PRODUCT}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const auto loginFrom = [&](const char* client, const QString& password) {
            return curl(QStringList{QStringLiteral("-H"), from(client), QStringLiteral("-H"),
                                    QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                    QString::fromUtf8(loginBody(QStringLiteral("lou"), password)),
                                    proxied.served.url(QStringLiteral("/login"))});
        };

        // Three failures lock lou out from where they came.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(loginFrom("192.0.2.1", QStringLiteral("wrong")).status, 401);
        EXPECT_EQ(loginFrom("192.0.2.1", LOU_PASSWORD).status, 401);
        const HttpReply other = loginFrom("192.0.2.2", LOU_PASSWORD);
        EXPECT_EQ(other.status, row.apart ? 200 : 401) << "lou from another client";
        secrets << cookieSession(other) << jsonBody(other).value(QStringLiteral("yvo-csrf-token")).toString();

        // nginx lets a burst of 20 pass at once, then one login each two seconds.
        const auto burst = [&](const char* client, int count) {
            return testsupport::curlBurst(
                QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"), from(client),
                            QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                            QStringLiteral("--data-binary"),
                            QString::fromUtf8(loginBody(QStringLiteral("nobody"), QStringLiteral("wrong")))},
                proxied.served.url(QStringLiteral("/login")), count);
        };
        EXPECT_GE(burst("2001:db8:1:2::1", 50).count(429), 20);
        EXPECT_GE(burst("2001:db8:1:2:ffff::9", 10).count(429), 5) << "the same /64";
        EXPECT_EQ(burst("2001:db8:1:3::1", 20).count(429) == 0, row.apart) << "another /64";
        proxied.stop();
    }
}

TEST_F(SessionRoutesIT, LogoutEndsTheSessionAndExpiresTheCookie)
{
    const auto [id, token] = annSession();
    const HttpReply reply =
        request("POST", QStringLiteral("/logout"), {cookieHeader(id), QStringLiteral("yvo-csrf-token: ") + token});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(jsonBody(reply), (QVariantMap{{"result", "Success"}}));
    EXPECT_EQ(reply.header("set-cookie"),
              QByteArrayLiteral("session_id_quillon=; path=/; expires='Thu, 01 Jan 1970 00:00:00 GMT'"));
    EXPECT_TRUE(reply.header("clear-cookie").isEmpty());

    EXPECT_EQ(request("GET", QStringLiteral("/user"), {cookieHeader(id)}).status, 401);
    EXPECT_EQ(request("POST", QStringLiteral("/logout"), {cookieHeader(id), QStringLiteral("yvo-csrf-token: ") + token})
                  .status,
              401);
}

TEST_F(SessionRoutesIT, AnApiKeyNeedsNoTokenHeader)
{
    const QString apiKey = QStringLiteral("apikey: ") + ROOT_KEY;
    const HttpReply current = request("GET", QStringLiteral("/user"), {apiKey});
    ASSERT_EQ(current.status, 200) << current.body.toStdString();
    EXPECT_EQ(jsonBody(current).value(QStringLiteral("name")).toString(), QStringLiteral("LOCAL/root"));
    EXPECT_FALSE(jsonBody(current).contains(QStringLiteral("yvo-csrf-token")));

    const HttpReply download = request("POST", QStringLiteral("/user/downloadid"), {apiKey});
    EXPECT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(request("GET", QStringLiteral("/user"), {QStringLiteral("apikey: 0000")}).status, 401);
}

TEST_F(SessionRoutesIT, ADownloadIdWorksOnceFromItsAddressAndIsSweptAfterTenSeconds)
{
    const QString apiKey = QStringLiteral("apikey: ") + ROOT_KEY;
    const auto newId = [&] {
        const HttpReply reply = request("POST", QStringLiteral("/user/downloadid"), {apiKey});
        const QString id = jsonBody(reply).value(QStringLiteral("download_id")).toString();
        if (!id.isEmpty())
            secrets << id;
        return std::make_pair(reply.status, id);
    };
    // The id as a later request from the address would present it.
    const auto use = [&](const QString& id, const QString& source) {
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.insert(QStringLiteral("source"), source);
        context.insert(QStringLiteral("id"), id);
        tesk::workflow::ValidateDownloadIdBlock block(context);
        const bool used = block.start({{"download_id", "&id"}});
        if (used) {
            EXPECT_EQ(context.m_variables.value(QStringLiteral("user.name")).toString(), QStringLiteral("LOCAL/root"));
        }
        return used;
    };

    const auto [status, first] = newId();
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(newId().first, 409);
    // Registered from 127.0.0.1; ::1 is the same client.
    EXPECT_FALSE(use(first, QStringLiteral("10.0.0.9")));
    EXPECT_TRUE(use(first, QStringLiteral("::1")));
    EXPECT_FALSE(use(first, QStringLiteral("127.0.0.1")));

    // An unused id blocks a new one until the sweep takes it.
    const auto [again, unused] = newId();
    ASSERT_EQ(again, 200);
    QElapsedTimer clock;
    clock.start();
    int swept = 409;
    while (swept == 409 && !clock.hasExpired(40000)) {
        QThread::msleep(500);
        swept = newId().first;
    }
    EXPECT_EQ(swept, 200);
    EXPECT_GE(clock.elapsed(), 10000 - 1000);
    EXPECT_FALSE(use(unused, QStringLiteral("127.0.0.1")));
}

} // namespace

}  // namespace sessionroutes_it
