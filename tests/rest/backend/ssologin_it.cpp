// The single-sign-on routes served by Debian's nginx through the REST
// backend, with our "auth" module, the test identity providers, and the
// user and directory stores on the test database.

#include "backendtestsupport.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "rest/configdb.h"
#include "rest/passwordsettings.h"
#include "rest/passwordvalidator.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/testcertificates.h"
#include "support/testeventloopthread.h"
#include "support/testoidcprovider.h"
#include "support/testsamlprovider.h"
#include "support/userfeatures.h"
#include "users/sessionhandler.h"
#include "users/ssomanager.h"
#include "users/ssotestbodies.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

using testsupport::changed;
using testsupport::curl;
using backendtest::jsonBody;
using testsupport::HttpReply;

namespace {

// SetUp() hands this to the routes as product_name, and the cookie names end in it. The patterns
// in cookieSession() and startLogin() and the ATTEMPT_COOKIE constant spell "quillon" out, so a
// new value here has to be carried over to them.
const QString PRODUCT = QStringLiteral("quillon");
const QString PASSWORD = QStringLiteral("Ann-secret-1");


// The session id the reply's cookie sets; empty without one.
QString cookieSession(const HttpReply& reply)
{
    // The plus sign asks for at least one hex digit, so a cookie cleared with
    // "session_id_quillon=;" does not match. Without a match captured(1) is an empty string, which
    // is why callers test the result with isEmpty().
    static const QRegularExpression pattern(QStringLiteral("^session_id_quillon=([0-9a-f]+);"));
    return pattern.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1);
}

QString cookieHeader(const QString& sessionId)
{
    return QStringLiteral("Cookie: session_id_%1=%2").arg(PRODUCT, sessionId);
}

const QString ATTEMPT_COOKIE = QStringLiteral("sso_attempt_quillon");

// A role granted by one mapping rule: the claim matching the pattern.
QVariantMap mappedRole(const QString& claim, const QString& pattern, int roleId, const QString& scope = QString())
{
    // With ("department", "^Security$", 2) the rule reads: where the claim "department" matches
    // that regular expression, grant role 2. A user whose claim does not match gets no role from
    // it, which the SAML test sees as NOROLE_MATCHED for "Sales".
    QVariantMap rule{{"key", claim},
                     {"values", QVariantList{QVariantMap{{"type", "regex"}, {"condition", pattern},
                                                         {"role_ids", QVariantList{roleId}}}}}};
    // The OpenID Connect rule names the scope "email", the SAML rule has none. The key is then
    // left out instead of being stored empty.
    if (!scope.isEmpty())
        rule.insert("scope", scope);
    return {{"option", "role mapping"}, {"details", QVariantList{rule}}};
}

// A core's user side on a fresh test database (the first-start "LOCAL"
// directory and roles administrator (1) and "operators" (2)), our "auth"
// module, the SSO manager, and the shipped routes served by nginx.
class SsoLoginIT : public testsupport::DbpgSuite<SsoLoginIT>
{
public:
    static constexpr const char* database = "ssologin_it";
    static constexpr const char* instance = "ssologin-it";

protected:
    // The order matters: the services are registered before the routes start, because the routes
    // get the registry and may be called as soon as nginx listens. The user manager needs the
    // store, the user feature and a running owner thread first.
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp() at once, so nothing below is set up and the test body
        // does not run. TearDown() still runs after a skip and leaves out its log check then.
        const QString unavailable = backendtest::servingUnavailable();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_NE(manager, nullptr) << "no test cluster: run the tests through scripts/test";
        testsupport::clearUserTables(setup);

        auth.init({});
        registry.add(&auth);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        users = testsupport::addUserFeatures(*store, registry, dataFolder.path(), testsupport::ssoRoleSetup());
        // The tests create directories directly through this feature and not over HTTP, so they
        // need no administrator session to switch single sign-on on.
        directories = qobject_cast<tesk::rest::UserDirectoryFeature*>(
            store->selectConfigFeature(tesk::rest::DIRECTORY));
        // The session store serves other threads from its own event loop,
        // as in the core, while the test waits for curl.
        owner.start();
        // The manager is created on the owner thread and TearDown() destroys it there as well, so
        // its whole life is tied to that thread's event loop. owner.start() has to come first, or
        // there would be no loop to run the call.
        userManager.reset(tesk::callOnOwnerThread(&owner, [&] {
            auto* made = new tesk::rest::UserManager(dataFolder.path());
            made->init(store.get(), new tesk::rest::SessionHandler(users));
            return made;
        }));
        // The registry is given a plain pointer while the unique_ptr keeps the ownership. The
        // manager therefore has to outlive the served routes, which TearDown() ensures by stopping
        // them first.
        registry.add(userManager.get());
        registry.add(&sso);
        // "/ssologin" chooses its way by a script expression.
        evaluation.init();
        registry.add(&evaluation);

        // start() returns an error text, empty on success. A failed assertion here ends SetUp()
        // with a fatal failure, so the test body does not run against routes that are not served.
        const QString error = routes.start(&registry, {{QStringLiteral("product_name"), PRODUCT}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        // The routes stop before anything they use is taken down, so no request can reach a user
        // manager or store that is already gone. The nginx log is read after this point too.
        routes.stop();
        // Session ids, tokens and passwords stay out of every log line.
        if (!HasFatalFailure() && !IsSkipped()) {
            // The core's captured lines and nginx's log are searched together for everything the
            // helpers put into secrets. Comparing with an empty list makes a failure print the
            // offending lines. After a fatal failure the check is left out, so it does not bury
            // the first error.
            QList<QString> lines = capture.sync();
            lines.append(routes.served.log().split(QLatin1Char('\n')));
            EXPECT_EQ(testsupport::linesGivingAway(lines, secrets), QList<QString>());
        }
        evaluation.deinit();
        sso.deactivate(false);
        // The manager was initialised with a pointer to the store, so it goes before
        // store.reset(), and on the thread that made it.
        tesk::runOnOwnerThread(&owner, [&] { userManager.reset(); });
        store.reset();
        auth.deinit();
    }

    // An id of 0 means the directory was refused, with the reason in error. The EXPECT reports
    // that reason but lets the function return, so callers assert on the id themselves before they
    // start a login.
    quint64 createDirectory(const QVariantMap& body)
    {
        QString error;
        const quint64 id = directories->createDirectory(body, error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    // "Corp" on the OpenID Connect provider; users of "@example.test" are
    // operators unless another role strategy is given.
    quint64 activateOidc(const TestOidcProvider& provider, const QVariantMap& role = {})
    {
        QVariantMap body = testsupport::oidcBody();
        body.insert("idp", provider.idp());
        body.insert("sp", changed(provider.sp(), "scopes", {}));
        body.insert("user_identified_by", "${email}");
        body.insert("role", role.isEmpty() ? mappedRole("email", ".*@example\\.test$", 2, "email") : role);
        return createDirectory(body);
    }

    // "Saml" on the SAML provider; users of the department "Security" are
    // operators unless another role strategy is given.
    quint64 activateSaml(const TestSamlProvider& provider, const QString& nameTemplate = QStringLiteral("${name_id}"),
                         const QVariantMap& role = {})
    {
        QVariantMap body = testsupport::samlBody(QString());
        body.insert("enabled", true);
        body.insert("idp", provider.idp());
        body.insert("sp", provider.sp());
        body.insert("user_identified_by", nameTemplate);
        body.insert("role", role.isEmpty() ? mappedRole("department", "^Security$", 2) : role);
        return createDirectory(body);
    }

    HttpReply get(const QString& path, const QStringList& headers = {})
    {
        QStringList arguments;
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return curl(arguments << routes.served.url(path));
    }

    // The first step in the browser: the provider's address for the page.
    // The browser keeps the attempt's cookie.
    QString startLogin(const QString& page)
    {
        // The page is encoded whole, so "/dashboard?a=1" travels as "%2Fdashboard%3Fa%3D1" and its
        // question mark and equals sign stay part of the one parameter. Line breaks and tabs in a
        // page reach the server the same way, as data.
        const HttpReply reply = get(QStringLiteral("/ssologin?page=")
                                    + QString::fromLatin1(QUrl::toPercentEncoding(page)));
        // EXPECT is used here because the ASSERT macros return without a value and so work only in
        // functions returning void. The helpers below that return a reply do the same.
        EXPECT_EQ(reply.status, 302) << reply.body.toStdString();
        attemptCookie = reply.header("set-cookie");
        static const QRegularExpression key(QStringLiteral("^sso_attempt_quillon=([0-9a-f]{32});"));
        // Each start overwrites the key, and returnHeaders() sends the latest one. A test
        // therefore has to finish one login before it starts the next, or the callback would
        // arrive with the cookie of another attempt.
        attemptKey = key.match(QString::fromLatin1(attemptCookie)).captured(1);
        EXPECT_FALSE(attemptKey.isEmpty()) << attemptCookie.toStdString();
        secrets << attemptKey;
        return QString::fromLatin1(reply.header("location"));
    }

    // The attempt's cookie as the browser sends it back; none when told so.
    QStringList returnHeaders(bool withAttemptCookie) const
    {
        if (!withAttemptCookie)
            return {};
        // The unrelated "other=1" in front makes the server find its cookie among several pairs,
        // not just at the start of the header.
        return {QStringLiteral("Cookie: other=1; %1=%2").arg(ATTEMPT_COOKIE, attemptKey)};
    }

    // The provider's callback as the browser brings it back.
    HttpReply finishOidc(const QVariantMap& callback, bool withAttemptCookie = true)
    {
        QUrlQuery query;
        for (auto it = callback.cbegin(); it != callback.cend(); ++it) {
            // QUrlQuery expects its items already encoded and leaves a plus sign as it is, which a
            // server may decode as a space. Encoding each value first keeps codes and states
            // intact, and FullyEncoded does not encode the percent signs again.
            query.addQueryItem(it.key(), QString::fromLatin1(QUrl::toPercentEncoding(it.value().toString())));
            noteSecret(it.key(), it.value().toString());
        }
        return get(QStringLiteral("/ssologin/oidc/corp?") + query.toString(QUrl::FullyEncoded),
                   returnHeaders(withAttemptCookie));
    }

    HttpReply oidcLogin(TestOidcProvider& provider, const QString& page)
    {
        // This is the whole browser round trip in one call: the login start redirects to the
        // provider, the provider object answers that address with the callback's fields, and
        // finishOidc() brings them back to the core. The callback must hold a state, or the core
        // could not tie it to the attempt.
        const QVariantMap callback = provider.authorize(QUrl(startLogin(page)));
        EXPECT_TRUE(callback.contains("state")) << testing::PrintToString(callback);
        return noted(finishOidc(callback));
    }

    // What a provider's return carries that no log may show; short test
    // values of other rows would match any line.
    void noteSecret(const QString& name, const QString& value)
    {
        static const QStringList carried{"code", "state", "SAMLResponse", "RelayState"};
        // The RelayState "x" of the oversized form is passed over by the length limit, while real
        // codes and states are long enough to be noted. A field such as "error" is not in the
        // list, since its value may well appear in a log.
        if (carried.contains(name) && value.size() >= 16)
            secrets << value;
    }

    // The reply, its session id noted as a secret.
    HttpReply noted(const HttpReply& reply)
    {
        // The session id comes from the Set-Cookie header and the token from the JSON body of
        // "/login" and "/user". Looking in both places lets the same helper serve redirects and
        // JSON replies.
        secrets << cookieSession(reply) << jsonBody(reply).value("yvo-csrf-token").toString();
        return reply;
    }

    // The form the provider's page posts; sent from a file, which holds
    // bodies of any size.
    HttpReply postSaml(const QVariantMap& fields, bool withAttemptCookie = true)
    {
        QByteArrayList pairs;
        for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
            // SAMLResponse is base64, which contains plus signs, slashes and equals signs. In a
            // form body a bare plus sign decodes to a space and would spoil the document, so both
            // names and values are encoded.
            pairs.append(QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value().toString()));
            noteSecret(it.key(), it.value().toString());
        }
        const QString path = dataFolder.filePath(QStringLiteral("form"));
        if (!backendtest::writeFile(path, pairs.join('&')))
            return {};
        // The leading @ makes curl read the body from the file, and --data-binary sends its bytes
        // unchanged. A body of a mebibyte would not fit into a single command-line argument on
        // Linux. The file is overwritten by the next post.
        QStringList arguments{QStringLiteral("-H"), QStringLiteral("Content-Type: application/x-www-form-urlencoded"),
                              QStringLiteral("--data-binary"), QLatin1Char('@') + path};
        for (const QString& header : returnHeaders(withAttemptCookie))
            arguments << QStringLiteral("-H") << header;
        return noted(curl(arguments << routes.served.url(QStringLiteral("/ssologin/saml/corp"))));
    }

    // A SAML login of the provider's user as the test changes its answer,
    // posted by the browser that started it unless told otherwise.
    HttpReply samlLogin(TestSamlProvider& provider, const std::function<void(TestSamlProvider::Response&)>& change,
                        bool withAttemptCookie = true)
    {
        // The request is read from the redirect's address because the answer has to refer to its
        // id and hand back its relay state. The page is fixed to "/history/7", so a successful
        // login leads there.
        const TestSamlProvider::Request request =
            TestSamlProvider::readRequest(QUrl(startLogin(QStringLiteral("/history/7"))));
        EXPECT_FALSE(request.id.isEmpty());
        TestSamlProvider::Response response = provider.responseTo(request);
        // The department satisfies the default role rule, and the mail address feeds the "${mail}"
        // template. Every user of this helper gets the same address unless the test changes it,
        // which is what the tests about shared addresses rely on.
        response.attributes = {{"department", {"Security"}}, {"mail", {"shared@corp.test"}}};
        // An empty std::function converts to false, so passing {} posts the answer as it stands.
        // The change runs after the defaults and before document() builds the answer, so it can
        // override an attribute and still ends up in what is posted.
        if (change)
            change(response);
        return postSaml(TestSamlProvider::post(provider.document(response), request.relayState), withAttemptCookie);
    }

    // GET "/user" with the session's cookie; empty unless it answers 200.
    QVariantMap currentUser(const QString& sessionId)
    {
        const HttpReply reply = get(QStringLiteral("/user"), {cookieHeader(sessionId)});
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        // The reply to "/user" carries the CSRF token, so it goes through noted() before its body
        // is returned. On any other status the empty map makes the caller's comparisons fail as
        // well.
        return reply.status == 200 ? jsonBody(noted(reply)) : QVariantMap();
    }

    // The account must exist already: the test creates it as "LOCAL/ann", and the login uses the
    // short name. No method is given because curl sends a POST once there is a body.
    HttpReply localLogin()
    {
        const QByteArray body = QJsonDocument(QJsonObject{{"username", "ann"}, {"password", PASSWORD}})
                                    .toJson(QJsonDocument::Compact);
        return noted(curl({QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                           QStringLiteral("--data-binary"), QString::fromUtf8(body),
                           routes.served.url(QStringLiteral("/login"))}));
    }

    // An unknown name gives a user with the id 0, which the tests use to show that a refused login
    // stored no account.
    tesk::rest::User storedUser(const QString& fullName) { return users->getUserByName(fullName); }

    // Members are built in the order of declaration and destroyed in reverse. Being first, the
    // capture is in place before the other members are built and is still there while they are
    // destroyed.
    testsupport::LogCapture capture;
    QStringList secrets{PASSWORD};
    // The whole Set-Cookie header is kept for the test that checks its attributes. The key below
    // is just the cookie's value, which is what a browser sends back.
    QByteArray attemptCookie;
    QString attemptKey;
    QTemporaryDir dataFolder;
    // QStringLiteral needs a string literal, so the build has to define QUILLON_MODULE_DIR with
    // its quotes. The list names the "auth" module alone, so no other extension takes part.
    tesk::Extension::ExtensionManager auth{QList<QString>{tesk::auth::moduleName()},
                                           QStringLiteral(QUILLON_MODULE_DIR)};
    testsupport::TestEventLoopThread owner;
    tesk::ServiceRegistry registry;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    tesk::rest::UserFeature* users = nullptr;
    tesk::rest::UserDirectoryFeature* directories = nullptr;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    // The manager keeps hold of the registry's address, so the registry is declared before it and
    // is destroyed after it.
    tesk::rest::SsoManager sso{&registry};
    tesk::workflow::EvaluationPool evaluation{1};
    backendtest::ServedShippedRoutes routes;
};

TEST_F(SsoLoginIT, WithSingleSignOnOffTheLoginStartIsNotFound)
{
    // SetUp() activates no provider directory, so this is the state of every test until it calls
    // activateOidc() or activateSaml().
    const HttpReply reply = get(QStringLiteral("/ssologin?page=/dashboard"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(jsonBody(reply), (QVariantMap{{"err", "Single sign-on is not enabled"}}));
}

TEST_F(SsoLoginIT, AnOpenIdConnectLoginOpensASessionAndReturnsToThePageAskedFor)
{
    TestOidcProvider provider;
    // The provider's authority is trusted just for this scope, so it has to be in place before the
    // directory is activated and stay there through the logins that talk to the provider.
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    ASSERT_NE(activateOidc(provider), 0u);

    const HttpReply reply = oidcLogin(provider, QStringLiteral("/dashboard?a=1"));
    ASSERT_EQ(reply.status, 302) << reply.body.toStdString();
    EXPECT_EQ(reply.header("location"), "/dashboard?a=1");
    const QString sessionId = cookieSession(reply);
    ASSERT_FALSE(sessionId.isEmpty()) << reply.header("set-cookie").toStdString();
    EXPECT_TRUE(reply.header("set-cookie").contains("HttpOnly"));

    const tesk::rest::User user = storedUser(QStringLiteral("CORP/ann@example.test"));
    EXPECT_NE(user.id(), 0u);
    EXPECT_EQ(user.roles, QStringList{"2"});

    const QVariantMap current = currentUser(sessionId);
    EXPECT_EQ(current.value("id").toULongLong(), user.id());
    EXPECT_EQ(current.value("name"), QVariant("CORP/ann@example.test"));
    EXPECT_EQ(current.value("display_name"), QVariant("ann@example.test"));
    EXPECT_EQ(current.value("roles"), QVariant(QVariantList{"2"}));
    EXPECT_EQ(current.value("directory").toMap().value("id").toULongLong(), user.directoryId);
    EXPECT_FALSE(current.value("yvo-csrf-token").toString().isEmpty());

    // A second login of the same user finds the stored one.
    const HttpReply again = oidcLogin(provider, QStringLiteral("/"));
    ASSERT_EQ(again.status, 302) << again.body.toStdString();
    // The same id shows that the second login was matched to the stored account. A second account
    // of that name would have an id of its own.
    EXPECT_EQ(currentUser(cookieSession(again)).value("id").toULongLong(), user.id());
}

// Whatever page the login was started for, the way back stays on this
// server.
TEST_F(SsoLoginIT, TheWayBackLeadsOnlyToPathsOfThisServer)
{
    TestOidcProvider provider;
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    ASSERT_NE(activateOidc(provider), 0u);

    // Browsers read "//x" as another host, treat a backslash like a slash and drop tabs inside an
    // address, so "/\\x" and "/\t/x" would both lead away as "//x" does. The line break would
    // start a second header in the reply. An empty page has nothing to return to.
    const struct
    {
        const char* asked;
        const char* location;
    } rows[] = {
        {"/dashboard?a=1", "/dashboard?a=1"},
        {"https://x", "/"},
        {"//x", "/"},
        {"/\\x", "/"},
        {"/a\r\nSet-Cookie: b=c", "/"},
        {"/\t/x", "/"},
        {"", "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked);
        const HttpReply reply = oidcLogin(provider, QString::fromLatin1(row.asked));
        ASSERT_EQ(reply.status, 302) << reply.body.toStdString();
        EXPECT_EQ(reply.header("location"), row.location);
        // A page that is turned down does not fail the login: a session is opened all the same,
        // and just the destination falls back to "/".
        EXPECT_EQ(reply.header("set-cookie").count("session_id_"), 1);
    }
}

// The provider's answers that must not open a session, each with the word
// the browser is shown.
TEST_F(SsoLoginIT, RefusedProviderAnswersOpenNoSessionAndNameTheReason)
{
    TestOidcProvider provider;
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    ASSERT_NE(activateOidc(provider), 0u);

    using Signing = TestOidcProvider::Signing;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Rows that leave out the last member keep its default of true. An empty behaviour is a valid
    // answer, as the replay part below relies on, so the cookie row is refused for the missing
    // cookie alone. The times are in seconds: exp 1000 lies in January 1970, and 86400 is one day.
    const struct
    {
        const char* name;
        TestOidcProvider::Behaviour behaviour;
        bool providerError;
        const char* word;
        bool withAttemptCookie = true;
    } rows[] = {
        {"forged", {Signing::ForeignKey, {}, {}, {}, false}, false, "INVALID_SIGNATURE_ERROR"},
        {"expired", {Signing::Rs256, QJsonObject{{"exp", 1000}}, {}, {}, false}, false, "GENERAL_ERROR"},
        {"provider error", {}, true, "CANCEL_LOGIN"},
        {"without the attempt's cookie", {}, false, "GENERAL_ERROR", false},
        {"several audiences, issued to another party",
         {Signing::Rs256, QJsonObject{{"aud", QJsonArray{"other", "quillon-core"}}, {"azp", "other"}}, {}, {}, false},
         false, "GENERAL_ERROR"},
        {"not valid before a day from now", {Signing::Rs256, QJsonObject{{"nbf", now + 86400}}, {}, {}, false}, false,
         "GENERAL_ERROR"},
        {"issued a year ahead", {Signing::Rs256, QJsonObject{{"iat", now + 365 * 86400}}, {}, {}, false}, false,
         "GENERAL_ERROR"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        provider.setBehaviour(row.behaviour);
        // An attempt can be used once, so every row starts a login of its own.
        QVariantMap callback = provider.authorize(QUrl(startLogin(QStringLiteral("/dashboard"))));
        ASSERT_TRUE(callback.contains("state")) << testing::PrintToString(callback);
        if (row.providerError) {
            // A provider that reports an error sends it in place of the code and keeps the state,
            // so the core can still find the attempt it belongs to.
            callback.remove("code");
            callback.insert("error", "access_denied");
        }
        // The capture runs through all rows, so the lines are counted right before the callback
        // and compared afterwards. Exactly one more means that this refusal was logged, and logged
        // once.
        const qsizetype warnings = capture.linesWithId(3951).size();
        const HttpReply reply = finishOidc(callback, row.withAttemptCookie);
        EXPECT_EQ(capture.linesWithId(3951).size(), warnings + 1) << "each refusal is logged";
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(jsonBody(reply), (QVariantMap{{"err", row.word}}));
        EXPECT_TRUE(reply.header("set-cookie").isEmpty());
        EXPECT_TRUE(reply.header("location").isEmpty());
        // This holds for each row because no earlier one succeeds. The replay check, whose first
        // login stores the account, therefore has to stay below the loop.
        EXPECT_EQ(storedUser(QStringLiteral("CORP/ann@example.test")).id(), 0u);
    }

    // A replayed answer is refused as well: the attempt was used up.
    provider.setBehaviour({});
    const QVariantMap callback = provider.authorize(QUrl(startLogin(QStringLiteral("/dashboard"))));
    ASSERT_EQ(noted(finishOidc(callback)).status, 302);
    // The attempt's cookie is sent this time too, so the refusal does not come from a missing
    // cookie.
    const HttpReply replayed = finishOidc(callback);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(jsonBody(replayed), (QVariantMap{{"err", "GENERAL_ERROR"}}));
}

// The SAML provider posts its signed answer through the browser as a form.
TEST_F(SsoLoginIT, ASamlLoginOpensASessionOnlyForAUserWithRoles)
{
    TestSamlProvider provider;
    ASSERT_NE(activateSaml(provider), 0u);

    // Unlike samlLogin(), this varies the subject, the department and which part is signed, so the
    // role rule and the signature check can be tried separately.
    const auto login = [&](const char* nameId, const char* department, TestSamlProvider::Signed signing) {
        const TestSamlProvider::Request request =
            TestSamlProvider::readRequest(QUrl(startLogin(QStringLiteral("/history/7"))));
        EXPECT_FALSE(request.id.isEmpty());
        TestSamlProvider::Response response = provider.responseTo(request);
        response.nameId = QString::fromLatin1(nameId);
        response.attributes = {{"department", {department}}};
        response.signedPart = signing;
        return postSaml(TestSamlProvider::post(provider.document(response), request.relayState));
    };

    const HttpReply sales = login("carol@corp.test", "Sales", TestSamlProvider::Signed::Assertion);
    EXPECT_EQ(sales.status, 401);
    EXPECT_EQ(jsonBody(sales), (QVariantMap{{"err", "NOROLE_MATCHED"}}));
    EXPECT_TRUE(sales.header("set-cookie").isEmpty());
    EXPECT_EQ(storedUser(QStringLiteral("SAML/carol@corp.test")).id(), 0u) << "no user without roles";

    // The department would earn a role, so the missing signature is the one thing that stands in
    // the way. This has to run before the genuine login below, which stores the same account and
    // would spoil the check for the id 0.
    const HttpReply forged = login("alice@corp.test", "Security", TestSamlProvider::Signed::None);
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(jsonBody(forged), (QVariantMap{{"err", "INVALID_SIGNATURE_ERROR"}}));
    EXPECT_EQ(storedUser(QStringLiteral("SAML/alice@corp.test")).id(), 0u);

    const HttpReply alice = login("alice@corp.test", "Security", TestSamlProvider::Signed::Assertion);
    ASSERT_EQ(alice.status, 302) << alice.body.toStdString();
    EXPECT_EQ(alice.header("location"), "/history/7");
    const QString sessionId = cookieSession(alice);
    ASSERT_FALSE(sessionId.isEmpty());
    const tesk::rest::User user = storedUser(QStringLiteral("SAML/alice@corp.test"));
    EXPECT_EQ(user.roles, QStringList{"2"});
    const QVariantMap current = currentUser(sessionId);
    EXPECT_EQ(current.value("id").toULongLong(), user.id());
    EXPECT_EQ(current.value("name"), QVariant("SAML/alice@corp.test"));
    EXPECT_EQ(current.value("roles"), QVariant(QVariantList{"2"}));
}

// The provider's answers the SAML assertion consumer refuses, each logged
// at WARNING, none opening a session or storing a user.
TEST_F(SsoLoginIT, RefusedSamlAnswersOpenNoSession)
{
    TestSamlProvider provider;
    ASSERT_NE(activateSaml(provider), 0u);
    using Response = TestSamlProvider::Response;
    // Each row spoils one property of an otherwise acceptable answer. In the last one the
    // reference to the request stands outside the signed part, where it could be changed without
    // breaking the signature, so it must not count.
    const struct
    {
        const char* name;
        std::function<void(Response&)> change;
        const char* word;
        bool withAttemptCookie = true;
    } rows[] = {
        {"without the attempt's cookie", {}, "GENERAL_ERROR", false},
        {"without NotOnOrAfter", [](Response& r) { r.confirmationNotOnOrAfter = false; }, "GENERAL_ERROR"},
        {"without audience", [](Response& r) { r.audienceRestriction = false; }, "GENERAL_ERROR"},
        {"of another Issuer", [](Response& r) { r.issuer = "https://other-idp.test/saml"; }, "GENERAL_ERROR"},
        {"signed with RSA-SHA1", [](Response& r) { r.algorithm = TestSamlProvider::Algorithm::RsaSha1; },
         "INVALID_SIGNATURE_ERROR"},
        {"InResponseTo only on the unsigned Response", [](Response& r) { r.confirmationInResponseTo = false; },
         "GENERAL_ERROR"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype warnings = capture.linesWithId(3951).size();
        const HttpReply reply = samlLogin(provider, row.change, row.withAttemptCookie);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(jsonBody(reply), (QVariantMap{{"err", row.word}}));
        EXPECT_TRUE(reply.header("set-cookie").isEmpty());
        EXPECT_EQ(capture.linesWithId(3951).size(), warnings + 1) << "each refusal is logged";
        EXPECT_EQ(storedUser(QStringLiteral("SAML/alice@corp.test")).id(), 0u);
    }

    // The same signed answer posted twice opens one session only.
    const TestSamlProvider::Request request =
        TestSamlProvider::readRequest(QUrl(startLogin(QStringLiteral("/history/7"))));
    TestSamlProvider::Response response = provider.responseTo(request);
    response.attributes = {{"department", {"Security"}}};
    // The form is built once and posted twice with the same cookie, so the two requests are
    // identical and the second can be refused just because the first used the login up.
    const QVariantMap form = TestSamlProvider::post(provider.document(response), request.relayState);
    EXPECT_EQ(postSaml(form).status, 302);
    const HttpReply replayed = postSaml(form);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_TRUE(replayed.header("set-cookie").isEmpty());
}

// The account is the provider's subject: another user who presents the same
// address never reaches it.
TEST_F(SsoLoginIT, TwoSubjectsWithTheSameAddressNeverShareAnAccount)
{
    TestSamlProvider provider;
    ASSERT_NE(activateSaml(provider, QStringLiteral("${mail}")), 0u);

    const HttpReply first = samlLogin(provider, [](TestSamlProvider::Response& r) { r.nameId = "alice@corp.test"; });
    ASSERT_EQ(first.status, 302) << first.body.toStdString();
    const tesk::rest::User account = storedUser(QStringLiteral("SAML/shared@corp.test"));
    ASSERT_NE(account.id(), 0u);

    const HttpReply second = samlLogin(provider, [](TestSamlProvider::Response& r) { r.nameId = "mallory@corp.test"; });
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(jsonBody(second), (QVariantMap{{"err", "SUBJECT_MISMATCH"}}));
    EXPECT_TRUE(second.header("set-cookie").isEmpty());
    // The count covers the whole test so far, so it also shows that the first subject's login did
    // not log this message.
    EXPECT_EQ(capture.linesWithId(3933).size(), 1);

    // The first user still reaches the account.
    const HttpReply again = samlLogin(provider, [](TestSamlProvider::Response& r) { r.nameId = "alice@corp.test"; });
    ASSERT_EQ(again.status, 302) << again.body.toStdString();
    EXPECT_EQ(currentUser(cookieSession(again)).value("id").toULongLong(), account.id());
}

// An account that no subject holds (made before subjects were kept, or by a
// configuration import) proves nothing about who logs in under its name: the
// provider's user with that address gets a new account with the directory's
// default role, never the stored account's administrator role.
TEST_F(SsoLoginIT, AnAccountWithoutASubjectIsNotTakenOverByAUserOfTheSameAddress)
{
    // The default role does not look at any claim, so a new account has role 2. The stored one has
    // role 1, and the role in the session tells which of the two was reached.
    const QVariantMap defaultRole{{"option", "default role"}, {"details", QVariantMap{{"default", 2}}}};
    // The rows are inserted directly, so the account holds no subject. PostgreSQL runs the role
    // insert even though the outer SELECT does not read from it, and one statement thus stores
    // both rows and returns the id. A result that is no number converts to 0, which the callers
    // assert against.
    const auto storeAdministrator = [&](quint64 directory, const QString& name) {
        return testsupport::runSql(
                   setup, QStringLiteral("WITH u AS (INSERT INTO setup.shared_user (name, display_name, directory_id) "
                                         "VALUES ('%1', '%1', %2) RETURNING user_id), r AS (INSERT INTO "
                                         "setup.shared_user_role SELECT user_id, 1 FROM u) SELECT user_id FROM u")
                              .arg(name)
                              .arg(directory))
            .toULongLong();
    };
    const auto expectNewAccount = [&](const HttpReply& login, quint64 administrator, const QString& name) {
        ASSERT_EQ(login.status, 302) << login.body.toStdString();
        const QVariantMap current = currentUser(cookieSession(login));
        EXPECT_NE(current.value("id").toULongLong(), administrator);
        EXPECT_EQ(current.value("name"), QVariant(name));
        EXPECT_EQ(current.value("roles"), QVariant(QVariantList{"2"}));
        // The old account's row stays in the table with active at 0, so the new account can bear
        // the same name while the old id can still be looked up.
        EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT active FROM setup.shared_user WHERE user_id = %1")
                                                 .arg(administrator)),
                  QStringLiteral("0"))
            << "the old account is deleted";
    };
    {
        // The braces end the provider and its trusted authority before the SAML part begins. The
        // account can be stored only after activateOidc(), since it needs the directory's id, and
        // has to be there before the login.
        SCOPED_TRACE("OpenID Connect");
        TestOidcProvider provider;
        const testsupport::ScopedTrustedAuthority trust(provider.authority());
        const quint64 directory = activateOidc(provider, defaultRole);
        ASSERT_NE(directory, 0u);
        const quint64 administrator = storeAdministrator(directory, QStringLiteral("ann@example.test"));
        ASSERT_NE(administrator, 0u);
        expectNewAccount(oidcLogin(provider, QStringLiteral("/")), administrator, QStringLiteral("CORP/ann@example.test"));
    }
    {
        SCOPED_TRACE("SAML");
        TestSamlProvider provider;
        const quint64 directory = activateSaml(provider, QStringLiteral("${mail}"), defaultRole);
        ASSERT_NE(directory, 0u);
        const quint64 administrator = storeAdministrator(directory, QStringLiteral("shared@corp.test"));
        ASSERT_NE(administrator, 0u);
        expectNewAccount(samlLogin(provider, {}), administrator, QStringLiteral("SAML/shared@corp.test"));
    }
    // One line comes from each of the two protocols, as the capture runs through both blocks.
    EXPECT_EQ(capture.linesWithId(3955).size(), 2);
}

TEST_F(SsoLoginIT, ATemplateWithoutAPlaceholderIsRefused)
{
    TestSamlProvider provider;
    QVariantMap body = testsupport::samlBody(QString());
    body.insert("idp", provider.idp());
    body.insert("sp", provider.sp());
    // A fixed text would give every user of the provider the same account name. The test calls the
    // feature directly because the createDirectory() helper reports a refusal as a failure.
    body.insert("user_identified_by", "nameid");
    QString error;
    EXPECT_EQ(directories->createDirectory(body, error), 0u);
    EXPECT_EQ(error, "Key 'user_identified_by' holds no ${...} placeholder");
}

// The start of a login binds it to the browser with a cookie for the login
// routes only, and the return's code and state stay out of nginx's access log.
TEST_F(SsoLoginIT, TheAttemptCookieBindsTheLoginAndTheAccessLogShowsNoCodeOrState)
{
    TestOidcProvider provider;
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    ASSERT_NE(activateOidc(provider), 0u);

    const QVariantMap callback = provider.authorize(QUrl(startLogin(QStringLiteral("/dashboard"))));
    // startLogin() fills attemptCookie as a side effect, so these checks have to follow it. The
    // path covers the return addresses below "/ssologin" but not "/user", and 300 seconds give the
    // user five minutes at the provider. Lax still allows the cookie on the provider's redirect,
    // which is a top-level GET.
    EXPECT_TRUE(attemptCookie.contains("; Path=/ssologin;")) << attemptCookie.toStdString();
    EXPECT_TRUE(attemptCookie.contains("; Max-Age=300;"));
    EXPECT_TRUE(attemptCookie.contains("; HttpOnly"));
    EXPECT_TRUE(attemptCookie.contains("; SameSite=Lax"));
    const HttpReply reply = finishOidc(callback);
    ASSERT_EQ(reply.status, 302) << reply.body.toStdString();

    // nginx writes the access-log line only after the reply has gone out.
    const QLatin1String served("\"GET /ssologin/oidc/corp HTTP/1.1\" 302");
    // Without this wait the checks below could pass on a log that does not hold the request yet.
    // The expected line ends the path at "corp", so it also shows that the query was left out.
    EXPECT_TRUE(testsupport::spinUntil([&] { return routes.served.log().contains(served); }, 10000))
        << routes.served.log().toStdString();
    const QString log = routes.served.log();
    for (const char* name : {"code", "state"}) {
        const QString value = callback.value(QLatin1String(name)).toString();
        ASSERT_FALSE(value.isEmpty()) << name;
        EXPECT_FALSE(log.contains(value)) << name;
    }
}

TEST_F(SsoLoginIT, AFormBodyBeyondOneMebibyteIsNotRead)
{
    TestSamlProvider provider;
    ASSERT_NE(activateSaml(provider), 0u);
    // 1048577 is 1024 * 1024 + 1, so the value alone is over the limit, and the letter A is not
    // lengthened by the encoding. No login was started here, yet the reply names the size, so the
    // body is turned down before the attempt matters.
    const HttpReply reply = postSaml({{"SAMLResponse", QString(1048577, QLatin1Char('A'))}, {"RelayState", "x"}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(jsonBody(reply), (QVariantMap{{"err", "Request body too large"}}));
}

// A local login while single sign-on is on keeps its session through a
// change of the single-sign-on directory, until logout.
TEST_F(SsoLoginIT, ALocalLoginWhileSingleSignOnIsOnSurvivesAnotherDirectoryUntilLogout)
{
    QString error;
    ASSERT_NE(users->createUser({{"name", "ann"}, {"display_name", "Ann"}, {"directory_id", 1},
                                 {"roles", QStringList{"1"}}, {"password", PASSWORD}, {"email", "ann@corp.test"}},
                                error),
              0u)
        << error.toStdString();

    // This login comes before any provider directory exists, so its session is not recorded as one
    // to keep. The same login after activateOidc() is.
    const HttpReply before = localLogin();
    ASSERT_EQ(before.status, 200) << before.body.toStdString();
    EXPECT_FALSE(sso.isBackdoorSession(cookieSession(before))) << "single sign-on is off";

    TestOidcProvider provider;
    const testsupport::ScopedTrustedAuthority trust(provider.authority());
    ASSERT_NE(activateOidc(provider), 0u);
    const HttpReply local = localLogin();
    ASSERT_EQ(local.status, 200) << local.body.toStdString();
    const QString kept = cookieSession(local);
    ASSERT_FALSE(kept.isEmpty());
    const HttpReply ssoLogin = oidcLogin(provider, QStringLiteral("/"));
    ASSERT_EQ(ssoLogin.status, 302) << ssoLogin.body.toStdString();
    const QString ended = cookieSession(ssoLogin);
    EXPECT_TRUE(sso.isBackdoorSession(kept));
    EXPECT_FALSE(sso.isBackdoorSession(ended)) << "single-sign-on logins are not kept";

    // Activating the second directory ends the session opened through the first, while the local
    // one goes on working. Both sessions have to be open before this line for the comparison to
    // mean anything.
    TestSamlProvider saml;
    ASSERT_NE(activateSaml(saml), 0u);
    EXPECT_EQ(get(QStringLiteral("/user"), {cookieHeader(ended)}).status, 401);
    EXPECT_EQ(currentUser(kept).value("name"), QVariant("LOCAL/ann"));

    // The logout needs the token from the login's reply next to the cookie, since the cookie alone
    // is not accepted for a POST. Afterwards the manager has to forget the session as well, or the
    // record would outlive it.
    const HttpReply logout = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                   cookieHeader(kept), QStringLiteral("-H"),
                                   QStringLiteral("yvo-csrf-token: ") + jsonBody(local).value("yvo-csrf-token").toString(),
                                   routes.served.url(QStringLiteral("/logout"))});
    EXPECT_EQ(logout.status, 200) << logout.body.toStdString();
    EXPECT_FALSE(sso.isBackdoorSession(kept));
    EXPECT_EQ(get(QStringLiteral("/user"), {cookieHeader(kept)}).status, 401);
}

} // namespace
