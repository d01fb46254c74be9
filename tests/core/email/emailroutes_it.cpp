// The e-mail settings routes and the forgotten-password route as a client
// meets them: Debian's nginx on loopback in front of the shipped
// definitions, the core's own configuration store on the real database
// module, callers among the test's canned sessions, and the tests' SMTP
// server.

#include "core/config/coreconfigcallers.h"
#include "core/email/smtptestserver.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "core/email/emailblocks.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/passwordsettings.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/testservers.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emailroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;
using tesk::core::EMAIL_CONFIG_PATH;

// ADMIN may read and write both "maintain" and "users", while READER may just read "maintain".
// Requests sent with QString() in place of a key are expected to meet 401.
const QString ADMIN = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");

// Parsing and printing again makes the comparison independent of white space and member order. A
// body that is not JSON comes out empty, so it can't be mistaken for "{}".
std::string compact(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact).toStdString();
}

// The certificates and the SMTP server live as long as the suite, while the core, its routes and
// the serving nginx are made anew for each test. Requests go through nginx to the shipped routes,
// and the tests then look at three places: the reply, the core's configuration store and the mail
// the SMTP server received.
class EmailRoutesIT : public testsupport::DbpgSuite<EmailRoutesIT>
{
public:
    static constexpr const char* database = "emailroutes_it";
    static constexpr const char* instance = "email-routes";

    static void startedDbpg()
    {
        pki = std::make_unique<testsupport::TestPki>(testsupport::makeTestPki());
        // An exception here would leave the suite without an explanation. It is recorded as a
        // failure instead and smtp stays null, which SetUp checks before each test.
        try {
            smtp = std::make_unique<emailtest::SmtpTestServer>(pki->server);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    static void TearDownTestSuite()
    {
        // The SMTP server was built from the certificates, so it goes before them. This function
        // hides the base class's function of the same name, so the base's clean-up has to be
        // called explicitly.
        smtp.reset();
        pki.reset();
        DbpgSuite<EmailRoutesIT>::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        // This comes before the assertions so that a machine that can't serve the routes skips the
        // tests instead of failing them.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_TRUE(smtp);
        // The server is shared by the suite, so mail left by an earlier test would spoil the
        // message counts of this one.
        smtp->clear();
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        // start, load and serve return an error text that is empty on success. Comparing with
        // QString() makes a failure print its reason.
        ASSERT_EQ(core.start(manager, setup, services), QString());
        // The test server's certificate comes from the suite's own authority, which no system
        // trusts. Placing the authority's certificate in the core's data directory gives the
        // core's mail client something to verify the server against.
        testsupport::writePrivateFile(core.dataDirectory.filePath(tesk::core::SMTP_CA_CERTIFICATE_FILE),
                                      pki->authority.certificate.toPem());
        loader = coretest::dataDirectoryLoader(core.iniFiles, core.dataDirectory.path());
        services.add(loader.get());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        core.callers.add(ADMIN, QStringLiteral("admin"), {{"maintain", readWrite}, {"users", readWrite}});
        core.callers.add(READER, QStringLiteral("reader"), {{"maintain", QStringList{QStringLiteral("read")}}});
        // The routes are loaded after the registry has received the asset and the loader, and
        // nginx starts last, when there are routes to serve.
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    // GoogleTest calls TearDown even after a SetUp that skipped or failed, so finish also runs
    // when serve was never reached.
    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    // A JSON body is sent with every call, so routes that need no arguments are called with an
    // empty map. The key picks the canned caller whose headers are added.
    HttpReply send(const char* method, const QString& path, const QVariantMap& body, const QString& key) const
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QString::fromLatin1(method), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  tesk::mapToJson(body), served.url(path)});
    }

    HttpReply get(const QString& path, const QString& key) const
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    // The password is the one value a caller can vary, so a refusal with another password can be
    // put down to it alone. The port is read from the running server on each call.
    QVariantMap settings(const QString& password = emailtest::SMTP_PASSWORD) const
    {
        return {{"server", "127.0.0.1"},
                {"port", smtp->startTlsPort()},
                {"username", emailtest::SMTP_USER},
                {"password", password},
                {"authmethod", 1},
                {"connectiontype", 2},
                {"email", "core@quillon.test"},
                {"reset_link_base", "https://quillon.test"}};
    }

    static inline std::unique_ptr<testsupport::TestPki> pki;
    static inline std::unique_ptr<emailtest::SmtpTestServer> smtp;
    // Members are destroyed in reverse order, so the serving side and the routes go first, before
    // the loader, the core and the asset that they reach through the registry.
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(EmailRoutesIT, GoodSettingsAreVerifiedStoredAndShownWithoutThePassword)
{
    HttpReply reply = send("PUT", EMAIL_CONFIG_PATH, settings(), ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The store is read directly, past the routes, because the route leaves the password out and
    // could not show in what form it was kept.
    const QVariantMap stored = core.store().getConfiguration(EMAIL_CONFIG_PATH);
    EXPECT_EQ(stored.value("server").toString(), QStringLiteral("127.0.0.1"));
    EXPECT_NE(stored.value("password").toString(), emailtest::SMTP_PASSWORD);

    reply = get(EMAIL_CONFIG_PATH, READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QVariantMap shown = QJsonDocument::fromJson(reply.body).toVariant().toMap();
    EXPECT_FALSE(shown.contains(QStringLiteral("password")));
    EXPECT_EQ(shown.value("reset_link_base").toString(), QStringLiteral("https://quillon.test"));
    // The search of the raw body also catches the password under another name or nested deeper,
    // which the check for the key would miss.
    EXPECT_FALSE(reply.body.contains(emailtest::SMTP_PASSWORD.toUtf8()));

    reply = send("POST", QStringLiteral("/admin/config/email/verify"), settings(), ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // Both the PUT and the verify request have checked the settings by now, and neither may do so
    // by sending a mail.
    EXPECT_TRUE(smtp->messages().isEmpty());
}

TEST_F(EmailRoutesIT, AWrongPasswordOrAMissingRightChangesNothing)
{
    // Good settings are stored first so that the comparison at the end is against real content and
    // not against an empty configuration.
    ASSERT_EQ(send("PUT", EMAIL_CONFIG_PATH, settings(), ADMIN).status, 200);
    const QVariantMap before = core.store().getConfiguration(EMAIL_CONFIG_PATH);

    HttpReply reply = send("PUT", EMAIL_CONFIG_PATH, settings(QStringLiteral("wrong")), ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid email configuration"})");
    reply = send("POST", QStringLiteral("/admin/config/email/verify"), settings(QStringLiteral("wrong")), ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid email configuration"})");
    // The changed port would fail verification too, but the expected text is that of the value
    // check, so a negative number must be refused even when the settings are marked as not
    // verified.
    QVariantMap unverified = settings();
    unverified.insert(QStringLiteral("isverified"), false);
    unverified.insert(QStringLiteral("port"), -1);
    reply = send("PUT", EMAIL_CONFIG_PATH, unverified, ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Value cannot be negative: port"})");

    // A known caller without the write right gets 403, while a request without a session gets 401.
    reply = send("PUT", EMAIL_CONFIG_PATH, settings(), READER);
    EXPECT_EQ(reply.status, 403) << reply.body.toStdString();
    reply = send("PUT", EMAIL_CONFIG_PATH, settings(), QString());
    EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
    reply = send("POST", QStringLiteral("/admin/config/email/verify"), settings(), QString());
    EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
    reply = get(EMAIL_CONFIG_PATH, QString());
    EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
    EXPECT_FALSE(reply.body.contains("password"));
    // One comparison after the last request covers all the refused ones above.
    EXPECT_EQ(core.store().getConfiguration(EMAIL_CONFIG_PATH), before);
}

// A mail server that never speaks: a socket listening on loopback that no
// one accepts from, so a client's connection completes and then waits for
// the greeting until the test takes it.
class StalledMailServer
{
public:
    StalledMailServer()
        : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // The port is left at 0, which lets the system pick a free one, and getsockname reads back
        // which it was. If any step fails, m_port stays 0, and the test checks for that before it
        // uses the server.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(m_socket, 4) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~StalledMailServer()
    {
        if (m_taken >= 0)
            ::close(m_taken);
        if (m_socket >= 0)
            ::close(m_socket);
    }
    // A copy would close the same descriptors a second time.
    StalledMailServer(const StalledMailServer&) = delete;
    StalledMailServer& operator=(const StalledMailServer&) = delete;

    quint16 port() const { return m_port; }

    // Takes the first connection, waiting at most the deadline for one.
    bool take(int deadlineMs)
    {
        // poll gives 1 when a connection is ready, 0 when the time is up and -1 on an error, so
        // the last two both end as false. Calling accept only after a 1 keeps it from blocking
        // beyond the deadline.
        pollfd waiting{m_socket, POLLIN, 0};
        if (::poll(&waiting, 1, deadlineMs) != 1)
            return false;
        m_taken = ::accept(m_socket, nullptr, nullptr);
        return m_taken >= 0;
    }

    // Whether the taken connection is still open and silent: a client that
    // gave up would have closed it, which reads as ready.
    bool stillWaiting() const
    {
        pollfd taken{m_taken, POLLIN, 0};
        // The check for a negative descriptor is needed because poll ignores those and returns 0,
        // which would look like an open, silent connection. The timeout of 0 makes this a look at
        // the present moment without waiting.
        return m_taken >= 0 && ::poll(&taken, 1, 0) == 0;
    }

    // Whether another connection is waiting now.
    bool anotherWaiting() const
    {
        // The system completes connections into the listen queue without accept, so a further
        // client shows up here as readable. The result means "another" only after take has removed
        // the first one.
        pollfd waiting{m_socket, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    int m_socket = -1;
    int m_taken = -1;
    quint16 m_port = 0;
};

TEST_F(EmailRoutesIT, AForgottenPasswordOfAnUnknownAccountAnswersAsAnyOtherAndSendsNothing)
{
    // Without settings, then with them: the same answer either way.
    for (int round = 0; round < 2; ++round) {
        const HttpReply reply = send("POST", QStringLiteral("/forgotpassword"), {{"username", "nobody"}}, QString());
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(compact(reply.body), "{}");
        // The settings are stored between the rounds, so round 0 asks without a mail configuration
        // and round 1 with one.
        if (round == 0) {
            ASSERT_EQ(send("PUT", EMAIL_CONFIG_PATH, settings(), ADMIN).status, 200);
        }
    }
    EXPECT_TRUE(smtp->messages().isEmpty());
}

// Adds what a reset needs to the base fixture: stored mail settings and a local user "ann" with an
// e-mail address and a role, but no password yet.
class EmailResetRoutesIT : public EmailRoutesIT
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(EmailRoutesIT::SetUp());
        // GTEST_SKIP in the base only returns from the base's SetUp and is not a fatal failure, so
        // the line above lets it through. Without this check the set-up would go on against a core
        // that was never started.
        if (IsSkipped())
            return;
        ASSERT_EQ(send("PUT", EMAIL_CONFIG_PATH, settings(), ADMIN).status, 200);
        testsupport::runSql(
            setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                                  "VALUES ('ann', 'Ann', 1, '', '{\"email\": \"ann@quillon.test\"}');"
                                  "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, 1 "
                                  "FROM setup.shared_user WHERE name = 'ann'"));
        // The database assigns the id, so it is read back. It is trimmed because it goes into
        // request paths and is compared with the id in the mailed link.
        ann = testsupport::runSql(setup, QStringLiteral("SELECT user_id FROM setup.shared_user WHERE name = 'ann'"))
                  .trimmed();
        ASSERT_FALSE(ann.isEmpty());
    }

    // The HTML body of the only mail received.
    QString onlyMailBody() const
    {
        const QList<QVariantMap> received = smtp->messages();
        EXPECT_EQ(received.size(), 1);
        // ASSERT can't be used in a function that returns a value, so the count is checked with
        // EXPECT and the function leaves before first() is called on an empty list.
        if (received.size() != 1)
            return {};
        EXPECT_EQ(received.first().value("rcpt_tos").toStringList(), QStringList{QStringLiteral("ann@quillon.test")});
        const QVariantList parts = received.first().value("parts").toList();
        return QString::fromUtf8(QByteArray::fromBase64(parts.value(0).toMap().value("data").toByteArray()));
    }

    // Returns the whole settings column, not just the password, so comparing two readings shows
    // any change to it and the expiry date can be searched for in the same text.
    QString storedPasswordOfAnn() const
    {
        return testsupport::runSql(setup, QStringLiteral("SELECT settings FROM setup.shared_user WHERE name = 'ann'"));
    }

    // The temporary password an administrator's reset mailed, as the
    // reader's mail program shows it.
    QString mailedTemporaryPassword() const
    {
        // The option makes ".*" stop at the first "</b><br>". Otherwise the match could run on to
        // a later one and take in more than the password.
        static const QRegularExpression shown(QStringLiteral("Here is your temporary password: <b>(.*)</b><br>"),
                                              QRegularExpression::InvertedGreedinessOption);
        QString password = shown.match(onlyMailBody()).captured(1);
        // "&amp;" has to be replaced last. A password containing "&lt;" is mailed as "&amp;lt;";
        // replacing "&amp;" first would make that "&lt;", and the next step would wrongly turn it
        // into "<".
        password.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        return password;
    }

    // Writes to the store directly, so a test can set a minimum that the policy route would
    // refuse. Callers wrap it in ASSERT_NO_FATAL_FAILURE because a failed assertion in here ends
    // just this function.
    void setPolicyMinimum(qint64 minimum)
    {
        QString error;
        ASSERT_TRUE(core.store().setConfiguration(tesk::rest::passwordsetting::PATH,
                                                  {{"minimum_password_length", minimum}}, QString(), error))
            << error.toStdString();
    }

    // The reply to a login through the shipped route, and the headers its
    // session cookie and token give later requests (none when refused).
    std::pair<HttpReply, QStringList> login(const QString& name, const QString& password) const
    {
        const HttpReply reply = send("POST", QStringLiteral("/login"), {{"username", name}, {"password", password}},
                                     QString());
        // The pattern takes the name and the 32 hex digits up to the first semicolon, so
        // attributes such as the path don't end up in the Cookie header of later requests.
        static const QRegularExpression cookie(QStringLiteral("^(session_id_quillon=[0-9a-f]{32});"));
        const QString session = cookie.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1);
        const QString token = QJsonDocument::fromJson(reply.body).object().value("yvo-csrf-token").toString();
        // A session is usable only with both its cookie and its token, so if either is missing the
        // header list is left empty, even after a 200.
        if (reply.status != 200 || session.isEmpty() || token.isEmpty())
            return {reply, {}};
        return {reply,
                {QStringLiteral("-H"), QStringLiteral("Cookie: ") + session, QStringLiteral("-H"),
                 QStringLiteral("yvo-csrf-token: ") + token}};
    }

    QString ann;
};

TEST_F(EmailResetRoutesIT, AForgottenPasswordMailsALinkWhoseTokenSetsANewPasswordOnce)
{
    HttpReply reply = send("POST", QStringLiteral("/forgotpassword"), {{"username", "ann"}}, QString());
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    // The answer goes before the mail.
    EXPECT_TRUE(testsupport::spinUntil([] { return !smtp->messages().isEmpty(); }, 60000, 20));
    const QString body = onlyMailBody();
    // The link stands in HTML, where "&" may be written as "&amp;", so both forms match. The first
    // capture is the user id and the second the token.
    const QRegularExpression link(QStringLiteral("https://quillon\\.test/#/rspw\\?u=(\\d+)&(?:amp;)?t=([0-9a-zA-Z-]+)"));
    const QRegularExpressionMatch found = link.match(body);
    ASSERT_TRUE(found.hasMatch()) << body.toStdString();
    EXPECT_EQ(found.captured(1), ann);

    const QVariantMap change{{"u", ann}, {"t", found.captured(2)}, {"new_password", "N3w-passw0rd!"}};
    const QString before = storedPasswordOfAnn();
    // No session is sent: the user id and the token from the mail are what authorises the change.
    // The same body is sent again below, so the only difference is that the token has been used.
    reply = send("POST", QStringLiteral("/user/resetpassword"), change, QString());
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_NE(storedPasswordOfAnn(), before);
    reply = send("POST", QStringLiteral("/user/resetpassword"), change, QString());
    EXPECT_EQ(reply.status, 401) << "the token is used up";
}

// With a mail server that never answers, an existing and a missing account
// get the same answer, and the existing one's while its mail still waits.
TEST_F(EmailResetRoutesIT, AForgottenPasswordIsAnsweredBeforeTheMailIsSent)
{
    StalledMailServer stalled;
    ASSERT_NE(stalled.port(), 0);
    // The stored map is reused with just its port changed, and it goes straight to the store. A
    // PUT would verify the settings against the silent server and never get them stored.
    QVariantMap stored = core.store().getConfiguration(EMAIL_CONFIG_PATH);
    stored.insert(QStringLiteral("port"), stalled.port());
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, stored, QString(), error)) << error.toStdString();

    // The known account has to ask first, so that the connection taken next is the one for its
    // mail. A connection found waiting after the second request can then be blamed on the missing
    // account.
    const HttpReply known = send("POST", QStringLiteral("/forgotpassword"), {{"username", "ann"}}, QString());
    ASSERT_TRUE(stalled.take(60000)) << "no mail was sent";
    const HttpReply missing = send("POST", QStringLiteral("/forgotpassword"), {{"username", "nobody"}}, QString());
    EXPECT_EQ(known.status, 200) << known.body.toStdString();
    EXPECT_EQ(missing.status, known.status);
    EXPECT_EQ(missing.body, known.body);
    EXPECT_EQ(compact(known.body), "{}");
    // The mail client is still waiting for a greeting here, after both replies have arrived, so
    // neither reply can have depended on the mail being sent.
    EXPECT_TRUE(stalled.stillWaiting()) << "the answers came only after the mail client gave up";
    EXPECT_FALSE(stalled.anotherWaiting()) << "a missing account sent mail";
    EXPECT_TRUE(smtp->messages().isEmpty());
}

// nginx counts "/forgotpassword" as it counts logins: of a burst from one
// address all but the few its burst allows meet 429, and only an answered
// request can have sent mail.
TEST_F(EmailResetRoutesIT, ABurstOfForgottenPasswordsFromOneAddressMeets429AndSendsNoMoreMail)
{
    const QList<int> statuses = testsupport::curlBurst(
        {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
         QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
         tesk::mapToJson({{"username", "ann"}})},
        served.url(QStringLiteral("/forgotpassword")), 100);
    ASSERT_EQ(statuses.size(), 100);
    EXPECT_EQ(statuses.count(200) + statuses.count(429), 100) << "other answers: " << ::testing::PrintToString(statuses);
    // 21 pass at once and one more every two seconds: half would take a minute.
    EXPECT_GE(statuses.count(429), 50);
    EXPECT_GE(statuses.count(200), 1);
    // This is an upper bound and not an equality because a mail may still be on its way when its
    // request has been answered.
    EXPECT_LE(smtp->messages().size(), statuses.count(200));
}

TEST_F(EmailResetRoutesIT, AnAdministratorsResetMailsATemporaryPassword)
{
    const QString before = storedPasswordOfAnn();
    HttpReply reply = send("POST", QStringLiteral("/admin/user/%1/resetpassword").arg(ann), {}, ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    // The mail is read without waiting, unlike after "/forgotpassword", so this route must have
    // handed it over before it replied.
    const QString body = onlyMailBody();
    EXPECT_TRUE(body.contains(QStringLiteral("temporary password"))) << body.toStdString();
    EXPECT_NE(storedPasswordOfAnn(), before);
    EXPECT_TRUE(storedPasswordOfAnn().contains(QStringLiteral("password_expiry_date")));

    reply = send("POST", QStringLiteral("/admin/user/999999/resetpassword"), {}, ADMIN);
    EXPECT_EQ(reply.status, 404) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), R"({"err":"User not found"})");
    reply = send("POST", QStringLiteral("/admin/user/%1/resetpassword").arg(ann), {}, READER);
    EXPECT_EQ(reply.status, 403);
    reply = send("POST", QStringLiteral("/admin/user/%1/resetpassword").arg(ann), {}, QString());
    EXPECT_EQ(reply.status, 401);
    // The three refused requests must not have added a mail to the first one.
    EXPECT_EQ(smtp->messages().size(), 1);
}

// The temporary password logs in, and the login's reply carries its expiry,
// 72 hours after the reset, which tells the client to have it changed; once
// changed, the new password logs in without one and the temporary one no
// longer does. The temporary password is as long as the policy asks.
TEST_F(EmailResetRoutesIT, TheMailedTemporaryPasswordLogsInOnceAndMustBeChanged)
{
    routes.manager->setAddToContext({{QStringLiteral("product_name"), QStringLiteral("quillon")}});
    ASSERT_NO_FATAL_FAILURE(setPolicyMinimum(40));
    // The times before and after the request enclose the moment of the reset, so the expiry can be
    // checked without knowing that moment exactly.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const HttpReply reset = send("POST", QStringLiteral("/admin/user/%1/resetpassword").arg(ann), {}, ADMIN);
    ASSERT_EQ(reset.status, 200) << reset.body.toStdString();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QString temporary = mailedTemporaryPassword();
    ASSERT_EQ(temporary.size(), 40) << "the policy's minimum";

    const auto [first, annSession] = login(QStringLiteral("ann"), temporary);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    ASSERT_FALSE(annSession.isEmpty());
    const QVariantMap answered = QJsonDocument::fromJson(first.body).toVariant().toMap();
    EXPECT_EQ(answered.value("name").toString(), QStringLiteral("LOCAL/ann"));
    const qint64 expiry = answered.value("password_expiry_date").toLongLong();
    // 259200000 is 72 hours in milliseconds: 72 * 3600 * 1000. If the reply had no expiry, the
    // value would be 0 and fail here.
    EXPECT_GE(expiry, before + 259200000);
    EXPECT_LE(expiry, after + 259200000);

    // This has exactly 40 characters, the minimum set above, so the policy accepts it with nothing
    // to spare.
    const QString changed = QStringLiteral("A-new-password-of-forty-characters-00001");
    // The change is made by ann in the session that the temporary password opened, and it has to
    // name that password as the old one.
    const HttpReply change = curl(annSession
                                  + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                                QStringLiteral("Content-Type: application/json"),
                                                QStringLiteral("--data-binary"),
                                                tesk::mapToJson({{"old_password", temporary}, {"new_password", changed}}),
                                                served.url(QStringLiteral("/user/password"))});
    ASSERT_EQ(change.status, 200) << change.body.toStdString();
    const auto [second, unused] = login(QStringLiteral("ann"), changed);
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    EXPECT_FALSE(QJsonDocument::fromJson(second.body).object().contains("password_expiry_date"));
    EXPECT_EQ(login(QStringLiteral("ann"), temporary).first.status, 401);
}

// A policy no generated password can meet (a minimum beyond the longest the
// policy route accepts, as an imported package can bring) refuses the reset
// with the policy's text: nothing is stored and nothing is mailed.
TEST_F(EmailResetRoutesIT, AResetThePasswordPolicyRefusesAnswers400WithItsTextAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(setPolicyMinimum(200));
    const QString before = storedPasswordOfAnn();
    const HttpReply reply = send("POST", QStringLiteral("/admin/user/%1/resetpassword").arg(ann), {}, ADMIN);
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    // The number in the text is the minimum set above, which shows that it was the policy that
    // refused the reset.
    EXPECT_EQ(compact(reply.body), R"({"err":"Password must have at least 200 characters."})");
    EXPECT_EQ(storedPasswordOfAnn(), before);
    EXPECT_TRUE(smtp->messages().isEmpty());
}

} // namespace emailroutes_it
