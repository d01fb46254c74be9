/*
 * Runs the built authentication module in-process and checks OpenID Connect log-ins from set-up to
 * claims, plus the settings check for OpenID Connect and SAML. Requests go as message maps through
 * the extension manager; answers carry a code, an error text and an output map. A log-in takes
 * three steps in order: set-up yields an id, log-in with that id yields the provider's URL and a
 * state, and redirect turns the provider's callback into claims. One provider serves the whole
 * suite, so its behaviour is reset before each test, while the manager is new each time.
 */
#include "authtestsupport.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"

#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/testoidcprovider.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace auth = tesk::auth;
namespace oidc = tesk::auth::oidc;
using Signing = TestOidcProvider::Signing;
using Behaviour = TestOidcProvider::Behaviour;

using authtest::BrowserKey;

// The log-in carries a digest of the browser's key, not the key itself; that comes back with the
// callback as browser_key, which lets the module check that the browser that began the log-in also
// ends it.
QVariantMap loginInput(const QString& setupId)
{
    return {{"id", setupId}, {"browser_digest", auth::browserKeyDigest(BrowserKey)}};
}

std::string dump(const QVariantMap& map)
{
    QString text;
    QDebug(&text) << map;
    return text.toStdString();
}

// Drives the built module through the extension manager, as the core does,
// against one provider per suite (its keys take a while to make).
class AuthModuleIT : public testing::Test
{
public:
    // Made before the first fixture is constructed, which matters because the fixture's member
    // initializers already use provider().
    static void SetUpTestSuite() { s_provider = new TestOidcProvider; }
    static void TearDownTestSuite()
    {
        delete s_provider;
        s_provider = nullptr;
    }

    // A behaviour set by an earlier test would carry over with the shared provider, so it goes
    // back to the default before the module starts.
    void SetUp() override
    {
        provider().setBehaviour({});
        m_manager.init({});
    }
    // The module-teardown test has called deinit itself by then, so a second call has to be
    // harmless.
    void TearDown() override { m_manager.deinit(); }

    static TestOidcProvider& provider() { return *s_provider; }

    // The answer is local and the method const, so several threads may call it on one fixture, as
    // the parallel tests do. A refusal shows in the answer's code, not as a test failure here.
    QVariantMap call(int mid, const QVariantMap& input) const
    {
        QVariantMap answer;
        m_manager.invoke(auth::message(mid, input), answer);
        return answer;
    }

    // Checks with EXPECT because googletest's ASSERT macros need a function returning void; after
    // a failure the caller goes on with whatever id came back.
    QString setUpProvider()
    {
        const QVariantMap answer = call(oidc::SetupMid, provider().setupInput());
        EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
        return auth::answerOutput(answer).value("id").toString();
    }

    // Logs in and lets the provider authorize; the callback's parameters
    // with the browser's key, as the core hands them on.
    QVariantMap authorizedCallback(const QString& setupId)
    {
        const QVariantMap login = call(oidc::LoginMid, loginInput(setupId));
        EXPECT_EQ(auth::answerCode(login), 0) << auth::answerError(login).toStdString();
        // authorize plays the user's part at the provider: it takes the log-in URL and returns the
        // callback's parameters, normally state and code. The browser's key is no part of them and
        // is added afterwards.
        QVariantMap callback = provider().authorize(QUrl(auth::answerOutput(login).value("url").toString()));
        callback.insert("browser_key", BrowserKey);
        return callback;
    }

    QVariantMap redirect(const QVariantMap& callback) const { return call(oidc::RedirectMid, callback); }

    static TestOidcProvider* s_provider;
    // Declared before m_manager, so the provider's authority is trusted before the manager exists
    // and until after it is gone.
    const testsupport::ScopedTrustedAuthority m_trust{provider().authority()};
    tesk::Extension::ExtensionManager m_manager{QList<QString>{auth::moduleName()}, QStringLiteral(QUILLON_MODULE_DIR)};
};

TestOidcProvider* AuthModuleIT::s_provider = nullptr;

TEST_F(AuthModuleIT, LogInSendsTheBrowserToTheProviderWithTheCodeFlowAndPkce)
{
    const QString setupId = setUpProvider();

    const QVariantMap answer = call(oidc::LoginMid, loginInput(setupId));

    ASSERT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
    const QVariantMap output = auth::answerOutput(answer);
    const QUrl url(output.value("url").toString());
    const QUrlQuery query(url);
    const auto item = [&](const char* name) { return query.queryItemValue(name, QUrl::FullyDecoded); };
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), provider().idp().value("authorization_endpoint").toString());
    EXPECT_EQ(item("response_type"), "code");
    EXPECT_EQ(item("client_id"), "quillon-core");
    EXPECT_EQ(item("redirect_uri"), provider().sp().value("login_url").toString());
    EXPECT_EQ(item("scope"), "openid profile email");
    // The id in the answer is the state in the URL: when the callback returns with that state, it
    // names the attempt.
    EXPECT_EQ(item("state"), output.value("id").toString());
    EXPECT_EQ(item("code_challenge_method"), "S256");
    // SHA-256 gives 32 bytes, which base64 turns into 44 characters including one = of padding;
    // without the padding 43 remain. For the nonce, 22 characters at 6 bits each are what 16 bytes
    // need.
    EXPECT_EQ(item("code_challenge").size(), 43) << "a base64url SHA-256";
    EXPECT_GE(item("nonce").size(), 22);

    const QVariantMap second = auth::answerOutput(call(oidc::LoginMid, loginInput(setupId)));
    EXPECT_NE(second.value("id"), output.value("id")) << "every attempt has an id of its own";
}

TEST_F(AuthModuleIT, TheFullFlowReturnsTheProvidersClaimsWithIdAndSub)
{
    for (const Signing signing : {Signing::Rs256, Signing::Es256}) {
        SCOPED_TRACE(signing == Signing::Rs256 ? "RS256" : "ES256");
        // Behaviour's fields are, in order, how the token is signed, claims to put over the usual
        // ones, the subject userinfo names, the issuer discovery reports, and whether token
        // answers are held back. An empty field keeps the normal behaviour.
        provider().setBehaviour({signing, {}, {}, {}, false});
        const QVariantMap callback = authorizedCallback(setUpProvider());
        ASSERT_TRUE(callback.contains("code")) << dump(callback);

        const QVariantMap answer = redirect(callback);

        ASSERT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
        // The whole map is compared, so a claim lost or added fails. Beyond the provider's own
        // claims the module returns id, which is the state, and subject_issuer.
        QVariantMap expected = provider().userClaims();
        expected.insert("id", callback.value("state"));
        expected.insert("subject_issuer", provider().issuer());
        EXPECT_EQ(auth::answerOutput(answer), expected);
    }
}

TEST_F(AuthModuleIT, RedirectRefusesWhatIsNotAValidLogInOfThisProvider)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Row
    {
        const char* name;
        Behaviour behaviour;
        int rc;
        // Turns the provider's callback into what reaches the module.
        std::function<QVariantMap(AuthModuleIT&, const QVariantMap&)> callback;
    };
    const auto unchanged = [](AuthModuleIT&, const QVariantMap& callback) { return callback; };
    // The HS256 row uses the provider's public key as the HMAC secret; a check that let the
    // token's header choose the algorithm would accept it. Times are in seconds, so now - 3600
    // expired an hour ago and now + 365 * 86400 lies 31536000 s ahead.
    const Row rows[] = {
        {"forged signature", {Signing::ForeignKey, {}, {}, {}, false}, auth::rc::InvalidSignature, unchanged},
        {"algorithm none", {Signing::None, {}, {}, {}, false}, auth::rc::InvalidSignature, unchanged},
        {"HS256 keyed with the public key", {Signing::Hs256WithPublicKey, {}, {}, {}, false},
         auth::rc::InvalidSignature, unchanged},
        {"kid missing from the key set", {Signing::UnknownKid, {}, {}, {}, false}, auth::rc::InvalidSignature,
         unchanged},
        {"expired", {Signing::Rs256, {{"exp", now - 3600}}, {}, {}, false}, auth::rc::Failed, unchanged},
        {"wrong audience", {Signing::Es256, {{"aud", "someone-else"}}, {}, {}, false}, auth::rc::Failed, unchanged},
        {"wrong issuer", {Signing::Rs256, {{"iss", "https://127.0.0.1:1/oidc"}}, {}, {}, false}, auth::rc::Failed,
         unchanged},
        {"wrong nonce", {Signing::Rs256, {{"nonce", "not-the-attempts"}}, {}, {}, false}, auth::rc::Failed,
         unchanged},
        {"userinfo names another subject", {Signing::Rs256, {}, "user-8", {}, false}, auth::rc::Failed, unchanged},
        {"several audiences, issued to another party",
         {Signing::Rs256, {{"aud", QJsonArray{"other", "quillon-core"}}, {"azp", "other"}}, {}, {}, false},
         auth::rc::Failed, unchanged},
        {"several audiences, no authorized party",
         {Signing::Rs256, {{"aud", QJsonArray{"other", "quillon-core"}}, {"azp", QJsonValue()}}, {}, {}, false},
         auth::rc::Failed, unchanged},
        {"issued to another party", {Signing::Rs256, {{"azp", "other"}}, {}, {}, false}, auth::rc::Failed, unchanged},
        {"not valid before a day from now", {Signing::Rs256, {{"nbf", now + 86400}}, {}, {}, false}, auth::rc::Failed,
         unchanged},
        {"issued a year ahead", {Signing::Rs256, {{"iat", now + 365 * 86400}}, {}, {}, false}, auth::rc::Failed,
         unchanged},
        {"brought back by another browser", {}, auth::rc::Failed,
         [](AuthModuleIT&, QVariantMap callback) {
             callback.insert("browser_key", "fedcba9876543210fedcba9876543210");
             return callback;
         }},
        {"brought back without the browser's key", {}, auth::rc::Failed,
         [](AuthModuleIT&, QVariantMap callback) {
             callback.remove("browser_key");
             return callback;
         }},
        {"unknown state", {}, auth::rc::Failed,
         [](AuthModuleIT&, QVariantMap callback) {
             callback.insert("state", "never-issued");
             return callback;
         }},
        {"replayed state",
         {},
         auth::rc::Failed,
         [](AuthModuleIT& test, const QVariantMap& callback) {
             // The first redirect must succeed, which uses the attempt up; the test body then
             // sends the same callback a second time, and that one is refused.
             EXPECT_EQ(auth::answerCode(test.redirect(callback)), 0);
             return callback;
         }},
        {"provider error", {}, auth::rc::Cancelled,
         [](AuthModuleIT&, const QVariantMap& callback) {
             // A provider that refuses sends error instead of code. The answer is Cancelled, not
             // Failed, so the two can be told apart.
             return QVariantMap{{"state", callback.value("state")}, {"error", "access_denied"}};
         }},
    };
    // One set-up serves the whole table, while each row logs in anew because an attempt can be
    // redeemed once.
    const QString setupId = setUpProvider();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        provider().setBehaviour(row.behaviour);
        const QVariantMap callback = authorizedCallback(setupId);
        ASSERT_TRUE(callback.contains("code")) << dump(callback);

        const QVariantMap answer = redirect(row.callback(*this, callback));

        EXPECT_EQ(auth::answerCode(answer), row.rc) << auth::answerError(answer).toStdString();
        EXPECT_FALSE(auth::answerError(answer).isEmpty());
        EXPECT_FALSE(auth::answerOutput(answer).contains("sub")) << "no claims with a refusal";
    }
}

// Times within the clock skew, and several audiences with the client as the
// authorized party, are accepted.
TEST_F(AuthModuleIT, ClaimsWithinTheirLimitsAreAccepted)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // 30 s ahead is accepted here, while the refusal table has nbf a day and iat a year ahead.
    // With two audiences azp decides: quillon-core passes, other does not.
    const QJsonObject rows[] = {
        {{"aud", QJsonArray{"other", "quillon-core"}}, {"azp", "quillon-core"}},
        {{"nbf", now + 30}, {"iat", now + 30}},
    };
    const QString setupId = setUpProvider();
    for (const QJsonObject& claims : rows) {
        SCOPED_TRACE(QJsonDocument(claims).toJson().toStdString());
        provider().setBehaviour({Signing::Rs256, claims, {}, {}, false});
        const QVariantMap answer = redirect(authorizedCallback(setupId));
        EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
    }
}

TEST_F(AuthModuleIT, ALogInNotBoundToABrowserIsRefused)
{
    const QString setupId = setUpProvider();
    // An invalid QVariant leaves browser_digest out; the other value is present but malformed.
    // Both are refused with the same message, and already at log-in, not at the redirect.
    for (const QVariant& digest : {QVariant(), QVariant("not-a-digest")}) {
        QVariantMap input{{"id", setupId}};
        if (digest.isValid())
            input.insert("browser_digest", digest);
        const QVariantMap answer = call(oidc::LoginMid, input);
        EXPECT_EQ(auth::answerCode(answer), auth::rc::Failed);
        EXPECT_EQ(auth::answerError(answer), "The log-in carries no valid \"browser_digest\"");
    }
}

TEST_F(AuthModuleIT, AnUnknownKidMakesTheModuleReadTheKeySetOnceMore)
{
    provider().setBehaviour({Signing::Es256, {}, {}, {}, false});
    const QString setupId = setUpProvider();
    // Rotated after the set-up, so a key set read before this lacks the new kid. The count is
    // taken after both, so exactly one more read is due: N becomes N + 1 and stays there through
    // the second log-in.
    provider().rotateEcKey();
    const qsizetype keySetReads = provider().requestCount("/oidc/jwks");

    const QVariantMap answer = redirect(authorizedCallback(setupId));

    EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
    EXPECT_EQ(provider().requestCount("/oidc/jwks"), keySetReads + 1);

    // The new set is kept: the next token under that kid needs no read.
    EXPECT_EQ(auth::answerCode(redirect(authorizedCallback(setupId))), 0);
    EXPECT_EQ(provider().requestCount("/oidc/jwks"), keySetReads + 1);
}

TEST_F(AuthModuleIT, AProviderCertificateFromAnotherAuthorityIsRefusedAndGetsNoRequest)
{
    // Answers as the provider would, but behind a certificate nobody trusts.
    const testsupport::TestPki otherPki = testsupport::makeTestPki(testsupport::TestKeyKind::Ec);
    // Replies just as the provider does, so its certificate is what sets it apart. Only
    // token_endpoint is moved to it: set-up and authorization still succeed, and the refusal falls
    // on the code exchange.
    testsupport::TestHttpServer impostor(
        [](const testsupport::TestRequest& request) { return provider().serve(request); }, otherPki.server);
    QVariantMap input = provider().setupInput();
    QVariantMap idp = input.value("idp").toMap();
    idp.insert("token_endpoint", impostor.url(QStringLiteral("/oidc/token")).toString());
    input.insert("idp", idp);
    const QVariantMap setup = call(oidc::SetupMid, input);
    ASSERT_EQ(auth::answerCode(setup), 0) << auth::answerError(setup).toStdString();
    const QVariantMap callback = authorizedCallback(auth::answerOutput(setup).value("id").toString());

    const QVariantMap answer = redirect(callback);

    EXPECT_EQ(auth::answerCode(answer), auth::rc::Failed);
    EXPECT_TRUE(auth::answerOutput(answer).isEmpty());
    // The TLS handshake fails before HTTP begins, so no request is counted and the code is not
    // sent; the error text must not repeat it either.
    EXPECT_EQ(impostor.requestCount(), 0) << "the code went to a server that is not the provider";
    EXPECT_FALSE(auth::answerError(answer).contains(callback.value("code").toString()));
}

TEST_F(AuthModuleIT, SetUpRefusesADiscoveryDocumentOfAnotherIssuer)
{
    provider().setBehaviour({Signing::Rs256, {}, {}, "https://127.0.0.1:1/elsewhere", false});

    const QVariantMap answer = call(oidc::SetupMid, provider().setupInput());

    EXPECT_EQ(auth::answerCode(answer), auth::rc::Failed);
    EXPECT_TRUE(auth::answerError(answer).contains(provider().issuer())) << auth::answerError(answer).toStdString();
}

TEST_F(AuthModuleIT, TearDownEndsTheSetUpAndItsPendingAttempts)
{
    const QString setupId = setUpProvider();
    const QVariantMap pending = authorizedCallback(setupId);
    ASSERT_TRUE(pending.contains("code")) << dump(pending);

    // The pending callback is complete; only the set-up is removed beneath it. A later log-in then
    // fails because its id is gone, and the redirect because the attempt went with its set-up.
    EXPECT_EQ(auth::answerCode(call(oidc::TeardownMid, {{"id", setupId}})), 0);

    EXPECT_LT(auth::answerCode(call(oidc::LoginMid, loginInput(setupId))), 0);
    EXPECT_EQ(auth::answerCode(redirect(pending)), auth::rc::Failed);
    EXPECT_EQ(auth::answerCode(redirect(authorizedCallback(setUpProvider()))), 0) << "other set-ups live on";
}

TEST_F(AuthModuleIT, ValidateChecksTheSettingsOfBothKindsOfDirectory)
{
    const testsupport::TestPki pki = testsupport::makeTestPki(testsupport::TestKeyKind::Rsa);
    const QString certificate = QString::fromLatin1(pki.server.certificate.toPem());
    // The same certificate as plain base64 of its DER bytes, without the PEM header, footer and
    // line breaks.
    const QString bareCertificate = QString::fromLatin1(pki.server.certificate.toDer().toBase64());
    const QString privateKey = QString::fromLatin1(pki.server.key.toPem());
    // Good settings with one entry of idp changed, or removed when value is invalid. toMap returns
    // a copy, so idp has to be put back.
    const auto oidcWith = [](const char* key, const QVariant& value) {
        QVariantMap input = provider().setupInput();
        QVariantMap idp = input.value("idp").toMap();
        if (value.isValid())
            idp.insert(key, value);
        else
            idp.remove(key);
        input.insert("idp", idp);
        return input;
    };
    // An invalid key means a client without a private key, and support_private_key follows that.
    // The changes go in last and win, so {} as key with support_private_key set to true makes the
    // row where the key is in use but missing.
    const auto saml = [](const QString& x509, const QVariant& key, const QVariantMap& spChanges = {},
                         const QVariantMap& idpChanges = {}) {
        QVariantMap sp{{"login_url", "https://quillon.test/ssologin/saml/corp"},
                       {"support_private_key", key.isValid()},
                       {"support_entity_id", true},
                       {"entity_id", "https://quillon.test/saml/corp"}};
        if (key.isValid())
            sp.insert("private_key", key);
        sp.insert(spChanges);
        QVariantMap idp{{"entity_id", "corp"},
                        {"x509_cert", x509},
                        {"authn_request_signed", false},
                        {"login_method", QVariantMap{{"redirect", "https://idp.test/saml/sso"}}}};
        idp.insert(idpChanges);
        return QVariantMap{{"idp", idp}, {"sp", sp}};
    };
    const QString ecKey = QString::fromLatin1(testsupport::makeTestKey(testsupport::TestKeyKind::Ec).toPem());
    const struct
    {
        const char* name;
        int mid;
        QVariantMap input;
        QString error; // empty: accepted
    } rows[] = {
        {"good OpenID Connect settings", oidc::ValidateMid, provider().setupInput(), {}},
        {"http to a loopback host", oidc::ValidateMid, oidcWith("token_endpoint", "http://localhost:8080/token"), {}},
        {"http token endpoint elsewhere", oidc::ValidateMid,
         oidcWith("token_endpoint", "http://idp.example.test/token"),
         "The identity provider setting \"token_endpoint\" must be an https URL; plain http is accepted only for a "
         "loopback host"},
        {"http end-session endpoint elsewhere", oidc::ValidateMid,
         oidcWith("end_session_endpoint", "http://10.1.2.3/logout"),
         "The identity provider setting \"end_session_endpoint\" must be an https URL; plain http is accepted only "
         "for a loopback host"},
        {"missing issuer", oidc::ValidateMid, oidcWith("issuer", {}),
         "The identity provider setting \"issuer\" is missing"},
        {"good SAML settings", auth::saml::ValidateMid, saml(certificate, privateKey), {}},
        {"SAML certificate as metadata carries it", auth::saml::ValidateMid, saml(bareCertificate, {}), {}},
        {"SAML x509_cert that is no certificate", auth::saml::ValidateMid, saml("MIIBnotacert", {}),
         "The identity provider setting \"x509_cert\" is not a certificate"},
        {"SAML private_key that is no key", auth::saml::ValidateMid, saml(certificate, certificate),
         "The service provider setting \"private_key\" is not a private key"},
        {"SAML private_key that is not RSA", auth::saml::ValidateMid, saml(certificate, ecKey),
         "The service provider setting \"private_key\" is not an RSA key"},
        {"SAML private key in use but missing", auth::saml::ValidateMid,
         saml(certificate, {}, {{"support_private_key", true}}),
         "The service provider setting \"private_key\" is missing"},
        {"SAML client without an entity id", auth::saml::ValidateMid, saml(certificate, {}, {{"entity_id", ""}}),
         "The service provider setting \"entity_id\" is missing"},
        {"SAML provider without an entity id", auth::saml::ValidateMid,
         saml(certificate, {}, {}, {{"entity_id", ""}}),
         "The identity provider setting \"entity_id\" is missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap answer = call(row.mid, row.input);
        EXPECT_EQ(auth::answerCode(answer), row.error.isEmpty() ? 0 : auth::rc::Failed);
        EXPECT_EQ(auth::answerError(answer), row.error);
    }
}

TEST_F(AuthModuleIT, ParallelLogInsAndRedirectsEachGetTheirOwnClaims)
{
    const QString setupId = setUpProvider();
    constexpr int Threads = 4;
    constexpr int LoginsPerThread = 3;
    // One slot per thread, sized before the threads start: each worker writes only its own, so no
    // lock is needed.
    std::vector<QStringList> ids(Threads);
    std::vector<QStringList> failures(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        // t is copied, since by reference a worker would see the loop's later values.
        workers.emplace_back([&, t] {
            for (int i = 0; i < LoginsPerThread; ++i) {
                const QVariantMap login = call(oidc::LoginMid, loginInput(setupId));
                QVariantMap callback = provider().authorize(QUrl(auth::answerOutput(login).value("url").toString()));
                callback.insert("browser_key", BrowserKey);
                const QVariantMap answer = redirect(callback);
                if (auth::answerCode(answer) != 0)
                    failures[t].append(auth::answerError(answer));
                ids[t].append(auth::answerOutput(answer).value("id").toString());
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    QSet<QString> distinct;
    for (int t = 0; t < Threads; ++t) {
        EXPECT_TRUE(failures[t].isEmpty()) << failures[t].join("; ").toStdString();
        for (const QString& id : ids[t])
            distinct.insert(id);
    }
    // 4 threads with 3 log-ins each give 12 ids. Each id is the attempt's state, so a repeated
    // answer, or several empty ids after failures, would leave fewer than 12.
    EXPECT_EQ(distinct.size(), Threads * LoginsPerThread);
}

TEST_F(AuthModuleIT, ModuleTeardownAnswersEveryCallInFlightOnce)
{
    const QString setupId = setUpProvider();
    constexpr int Calls = 4;
    // Collected while the provider still answers normally; from the next setBehaviour on, its
    // token endpoint holds answers back, which parks each redirect in the middle of its exchange.
    std::vector<QVariantMap> callbacks;
    for (int i = 0; i < Calls; ++i)
        callbacks.push_back(authorizedCallback(setupId));
    provider().setBehaviour({Signing::Rs256, {}, {}, {}, true});
    const qsizetype tokenRequests = provider().requestCount("/oidc/token");

    std::vector<QVariantMap> answers(Calls);
    std::vector<std::thread> workers;
    for (int i = 0; i < Calls; ++i)
        workers.emplace_back([&, i] { answers[i] = redirect(callbacks[i]); });
    // Every call is waiting for its token answer.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return provider().requestCount("/oidc/token") == tokenRequests + Calls; }, 20000));

    // Called with the 4 redirects waiting. Each must be answered with an error, or its thread
    // would not end and join would block.
    m_manager.deinit();
    for (std::thread& worker : workers)
        worker.join();

    for (const QVariantMap& answer : answers) {
        EXPECT_EQ(auth::answerCode(answer), auth::rc::Failed);
        EXPECT_TRUE(auth::answerError(answer).contains("shutting down")) << auth::answerError(answer).toStdString();
    }
    EXPECT_LT(auth::answerCode(call(oidc::LoginMid, loginInput(setupId))), 0) << "nothing runs after teardown";
}

} // namespace
