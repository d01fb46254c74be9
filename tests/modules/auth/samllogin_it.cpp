/*
 * Drives SAML log-in end to end: a test provider builds and signs the answers, and the module is
 * reached through ExtensionManager::invoke with a message id and a QVariantMap. A test registers
 * the provider, starts an attempt with logIn, lets answerTo turn the log-in URL into a provider's
 * post, and hands that to redirect, whose code and output it checks. The attempt id travels as
 * RelayState and the request id as InResponseTo, so a post fits only the attempt it was made for.
 * The provider is shared by the suite, while the manager and m_setupId belong to one test, and
 * answerTo needs m_setupId set first.
 */
#include "support/testsamlprovider.h"

#include "authtestsupport.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"

#include "support/qtprinters.h"

#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

namespace auth = tesk::auth;
namespace saml = tesk::auth::saml;
using Signed = TestSamlProvider::Signed;
using Encryption = TestSamlProvider::Encryption;
using Response = TestSamlProvider::Response;
using Request = TestSamlProvider::Request;
using Algorithm = TestSamlProvider::Algorithm;

using authtest::BrowserKey;

// The provider's post as the core hands it on, with the browser's key.
QVariantMap fromBrowser(QVariantMap post)
{
    // The map is taken by value, so the caller's copy stays without the key. The key has to belong
    // to the digest sent by logIn, or redirect answers Failed.
    post.insert("browser_key", BrowserKey);
    return post;
}

// Drives the built module through the extension manager, as the core does,
// with one test provider per suite (its keys take a while to make).
class SamlLogInIT : public testing::Test
{
public:
    // The suite owns this raw pointer, so provider() may be used only between SetUpTestSuite and
    // TearDownTestSuite.
    static void SetUpTestSuite() { s_provider = new TestSamlProvider; }
    static void TearDownTestSuite()
    {
        delete s_provider;
        s_provider = nullptr;
    }

    // No settings are passed, so the module starts with its defaults. A test that needs a setting
    // has to call deinit and then init again with its own map.
    void SetUp() override { m_manager.init({}); }
    void TearDown() override { m_manager.deinit(); }

    static TestSamlProvider& provider() { return *s_provider; }

    // What invoke returns is dropped, so a test judges a call by the answer map alone. The answer
    // is a local, which lets several threads call this at once without sharing a result.
    QVariantMap call(int mid, const QVariantMap& input) const
    {
        QVariantMap answer;
        m_manager.invoke(auth::message(mid, input), answer);
        return answer;
    }

    // Registers the provider and returns the set-up id that the log-in and teardown messages take.
    // The check is an EXPECT because ASSERT macros need a function returning void; a failed set-up
    // is therefore reported here and the test runs on with whatever id came back.
    QString setUpProvider(bool wantsSignedRequests = false)
    {
        const QVariantMap answer = call(saml::SetupMid, provider().setupInput(wantsSignedRequests));
        EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
        return auth::answerOutput(answer).value("id").toString();
    }

    // The log-in URL of a new attempt, and the attempt id beside it.
    QVariantMap logIn(const QString& setupId) const
    {
        // Only the digest of the browser's key goes out with the log-in. The key itself follows
        // later with the post, where the module can match the two.
        const QVariantMap answer =
            call(saml::LoginMid, {{"id", setupId}, {"browser_digest", auth::browserKeyDigest(BrowserKey)}});
        EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
        return auth::answerOutput(answer);
    }

    // Logs in and has the provider answer the request, its answer changed
    // before signing by change and after it by alter: the provider's post.
    QVariantMap answerTo(const std::function<void(Response&)>& change = {},
                         const std::function<void(QByteArray&)>& alter = {})
    {
        // Each call starts a fresh attempt, so two posts from answerTo never stand for the same
        // one. The response is derived from the request read out of the URL, which gives it the
        // matching ids before change touches it.
        const Request request = TestSamlProvider::readRequest(QUrl(logIn(m_setupId).value("url").toString()));
        EXPECT_FALSE(request.id.isEmpty()) << "the log-in URL carries no AuthnRequest";
        Response response = provider().responseTo(request);
        if (change)
            change(response);
        // Signing happens in this call, which is why change yields a validly signed but different
        // answer, while alter leaves a document whose signature may no longer fit. An empty
        // function is skipped.
        QByteArray document = provider().document(response);
        if (alter)
            alter(document);
        return fromBrowser(TestSamlProvider::post(document, request.relayState));
    }

    // The answer code is left unchecked here, because many callers expect a refusal.
    QVariantMap redirect(const QVariantMap& post) const { return call(saml::RedirectMid, post); }

    static TestSamlProvider* s_provider;
    tesk::Extension::ExtensionManager m_manager{QList<QString>{auth::moduleName()}, QStringLiteral(QUILLON_MODULE_DIR)};
    // Stays empty until a test assigns it; answerTo and several rows below start their attempts
    // from it.
    QString m_setupId;
};

TestSamlProvider* SamlLogInIT::s_provider = nullptr;

TEST_F(SamlLogInIT, LogInSendsAnAuthnRequestToTheRedirectAddressWithTheAttemptAsRelayState)
{
    const QVariantMap login = logIn(setUpProvider());

    const QUrl url(login.value("url").toString());
    const Request request = TestSamlProvider::readRequest(url);
    // The query is cut from both sides, so only scheme, host and path are compared here:
    // section('?', 0, 0) turns "a/b?tenant=corp" into "a/b". The query is checked on the next
    // line.
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), provider().loginAddress().section('?', 0, 0));
    EXPECT_EQ(QUrlQuery(url).queryItemValue("tenant"), "corp") << "the address's own query is kept";
    EXPECT_FALSE(request.id.isEmpty());
    // The module later finds the attempt by RelayState, so it must be the very id that logIn
    // handed out.
    EXPECT_EQ(request.relayState, login.value("id").toString());
    EXPECT_EQ(request.destination, provider().loginAddress());
    EXPECT_EQ(request.assertionConsumer, provider().loginUrl());
    EXPECT_EQ(request.issuer, provider().entityId());
    // A signature could sit in the XML or in the redirect's query, so both places are checked. The
    // search for the bare word matches whatever namespace prefix is used.
    EXPECT_FALSE(request.xml.contains("Signature")) << "the provider asks for no signed requests";
    EXPECT_FALSE(QUrlQuery(url).hasQueryItem("Signature"));

    // A second attempt must get ids of its own; with repeated ones, an answer to one attempt could
    // be taken for the other.
    const Request second = TestSamlProvider::readRequest(QUrl(logIn(setUpProvider()).value("url").toString()));
    EXPECT_NE(second.id, request.id);
    EXPECT_NE(second.relayState, request.relayState);
}

TEST_F(SamlLogInIT, ASignedAuthnRequestVerifiesWithXmlsecAgainstTheClientCertificate)
{
    const Request request =
        TestSamlProvider::readRequest(QUrl(logIn(setUpProvider(true)).value("url").toString()));
    // Without a request the checks below would run on empty text, so the test stops here.
    ASSERT_FALSE(request.id.isEmpty());

    EXPECT_TRUE(provider().verifiesWithClientCertificate(request.xml)) << request.xml.toStdString();
    EXPECT_FALSE(provider().verifiesWithAnotherCertificate(request.xml)) << "the check tells keys apart";
    // The redirect binding's own signature over the query.
    EXPECT_TRUE(provider().querySignatureVerifies(request.query)) << request.query.toStdString();
    // "RelayState=abc" becomes "RelayState=xabc", which shows that the query signature covers the
    // RelayState and that the checking helper can say no.
    QByteArray altered = request.query;
    altered.replace("RelayState=", "RelayState=x");
    EXPECT_FALSE(provider().querySignatureVerifies(altered));
}

TEST_F(SamlLogInIT, EverySignedFormOfAResponseLogsTheUserIn)
{
    const struct
    {
        const char* name;
        Signed signedPart;
        Encryption encryption;
    } rows[] = {
        {"signed assertion", Signed::Assertion, Encryption::None},
        {"signed response", Signed::Response, Encryption::None},
        {"both signed", Signed::Both, Encryption::None},
        {"signed assertion encrypted with AES-GCM", Signed::Assertion, Encryption::ForClient},
        {"signed response around an encrypted assertion", Signed::Response, Encryption::ForClient},
    };
    m_setupId = setUpProvider();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The lambda may capture row by reference because answerTo calls it before returning.
        const QVariantMap post = answerTo([&](Response& response) {
            response.signedPart = row.signedPart;
            response.encryption = row.encryption;
        });

        const QVariantMap answer = redirect(post);

        // The first row that fails ends the test, since its output would have nothing to compare.
        ASSERT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
        // The whole map is compared, so an extra or missing claim fails as well, and so does a
        // different order of groups.
        const QVariantMap expected{{"email", "alice@corp.test"},
                                   {"groups", QStringList{"scanners", "auditors"}},
                                   {"name_id", "alice@corp.test"},
                                   {"subject_issuer", TestSamlProvider::providerEntityId()},
                                   {"id", post.value("RelayState")}};
        EXPECT_EQ(auth::answerOutput(answer), expected);
    }
}

// Each row's form plays an attempt up to the post, and the loop below sends that post and compares
// the code. A form receives the fixture, so it can start further attempts or spend one before it
// returns.
TEST_F(SamlLogInIT, RedirectRefusesWhatTheProviderDidNotVouchFor)
{
    using Form = std::function<QVariantMap(SamlLogInIT&)>;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Takes change by value and copies it into the returned lambda, because the form runs only
    // after this helper has returned.
    const auto changed = [](std::function<void(Response&)> change) -> Form {
        return [change](SamlLogInIT& test) { return test.answerTo(change); };
    };
    // Edits the finished document. By default just the assertion is signed, so an edit elsewhere
    // in the response leaves the signature valid.
    const auto altered = [](std::function<void(QByteArray&)> alter, Signed signedPart = Signed::Assertion) -> Form {
        return [alter, signedPart](SamlLogInIT& test) {
            return test.answerTo([signedPart](Response& response) { response.signedPart = signedPart; }, alter);
        };
    };
    // A forged assertion takes the signed one's place; the signed one still
    // verifies where it was moved to.
    const auto wrapped = [](const char* before, const char* after) {
        // Cuts out the signed assertion, makes an unsigned copy for another user, and writes
        // before, original, after and copy in its place. With two empty strings the assertions
        // stand side by side; with the Extensions tags the signed one is tucked inside that
        // element.
        return [before, after](QByteArray& document) {
            const qsizetype start = document.indexOf("<saml:Assertion ");
            const qsizetype end = document.indexOf("</saml:Assertion>") + qsizetype(qstrlen("</saml:Assertion>"));
            const QByteArray original = document.mid(start, end - start);
            QByteArray forged = original;
            // The copy gets its own ID, so a refusal does not come down to two elements sharing
            // one. This relies on the provider's ids beginning with "_assertion", as replace does
            // nothing when its text is absent.
            forged.replace("alice@corp.test", "mallory@corp.test").replace("ID=\"_assertion", "ID=\"_forged");
            const qsizetype signatureStart = forged.indexOf("<ds:Signature");
            // 15 is the length of "</ds:Signature>", so the end tag goes too.
            forged.remove(signatureStart, forged.indexOf("</ds:Signature>") + 15 - signatureStart);
            document.replace(start, end - start, QByteArray(QByteArray(before) + original + after + forged));
        };
    };
    const struct
    {
        const char* name;
        int rc;
        Form form;
    } rows[] = {
        {"unsigned response", auth::rc::InvalidSignature,
         changed([](Response& response) { response.signedPart = Signed::None; })},
        {"assertion altered after signing", auth::rc::InvalidSignature,
         altered([](QByteArray& document) { document.replace(">scanners<", ">administrators<"); })},
        {"response altered after signing", auth::rc::InvalidSignature,
         altered([](QByteArray& document) { document.replace(">scanners<", ">administrators<"); },
                 Signed::Response)},
        {"second assertion beside the signed one", auth::rc::InvalidSignature, altered(wrapped("", ""))},
        {"signed assertion wrapped in an extension", auth::rc::InvalidSignature,
         altered(wrapped("<samlp:Extensions>", "</samlp:Extensions>"))},
        {"assertion holding the response's signature", auth::rc::InvalidSignature,
         altered(
             [](QByteArray& document) {
                 // Only the response is signed in this row, so the first signature found is the
                 // response's.
                 const qsizetype start = document.indexOf("<ds:Signature");
                 const qsizetype end = document.indexOf("</ds:Signature>") + qsizetype(qstrlen("</ds:Signature>"));
                 const QByteArray signature = document.mid(start, end - start);
                 document.remove(start, end - start);
                 // The insertion point is looked up after the removal, because taking the
                 // signature out shifts everything behind it.
                 document.insert(document.indexOf("</saml:Assertion>"), signature);
             },
             Signed::Response)},
        {"wrong Destination", auth::rc::WrongUrl,
         changed([](Response& response) { response.destination = "https://evil.test/ssologin/saml/corp"; })},
        {"wrong Recipient", auth::rc::WrongUrl,
         changed([](Response& response) { response.recipient = "https://evil.test/ssologin/saml/corp"; })},
        {"wrong Audience", auth::rc::Failed,
         changed([](Response& response) { response.audience = "https://other-sp.test/saml"; })},
        {"no AudienceRestriction", auth::rc::Failed,
         changed([](Response& response) { response.audienceRestriction = false; })},
        {"another Issuer", auth::rc::Failed,
         changed([](Response& response) { response.issuer = "https://other-idp.test/saml"; })},
        {"confirmation without NotOnOrAfter", auth::rc::Failed,
         changed([](Response& response) { response.confirmationNotOnOrAfter = false; })},
        {"InResponseTo only on the unsigned Response", auth::rc::Failed,
         changed([](Response& response) { response.confirmationInResponseTo = false; })},
        {"signed with RSA-SHA1", auth::rc::InvalidSignature,
         changed([](Response& response) { response.algorithm = Algorithm::RsaSha1; })},
        {"response signed with RSA-SHA1", auth::rc::InvalidSignature,
         changed([](Response& response) {
             response.algorithm = Algorithm::RsaSha1;
             response.signedPart = Signed::Response;
         })},
        {"assertion encrypted with AES-CBC", auth::rc::DecryptionFailed,
         changed([](Response& response) { response.encryption = Encryption::ForClientCbc; })},
        {"xml:id outside what is signed", auth::rc::Failed,
         altered([](QByteArray& document) { document.replace("<samlp:Status>", "<samlp:Status xml:id=\"_s\">"); })},
        {"an assertion id accepted before", auth::rc::Failed,
         [](SamlLogInIT& test) {
             // Two separate attempts carry the same assertion id. The second has a fresh
             // RelayState and InResponseTo, so the repeated id is all that is left to refuse,
             // provided the first log-in succeeded.
             const auto again = [](Response& response) { response.assertionId = "_issued-once"; };
             EXPECT_EQ(auth::answerCode(test.redirect(test.answerTo(again))), 0);
             return test.answerTo(again);
         }},
        {"another browser", auth::rc::Failed,
         [](SamlLogInIT& test) {
             QVariantMap post = test.answerTo();
             // Replaces the key set by fromBrowser with one of the same length and alphabet, so
             // the mismatch is tested and not the form of the key.
             post.insert("browser_key", "fedcba9876543210fedcba9876543210");
             return post;
         }},
        {"no browser key", auth::rc::Failed,
         [](SamlLogInIT& test) {
             QVariantMap post = test.answerTo();
             post.remove("browser_key");
             return post;
         }},
        {"expired assertion", auth::rc::Failed,
         changed([&](Response& response) {
             // The window ran from 15 to 10 minutes ago, so the row holds under any clock leeway
             // below ten minutes. The next row starts its window ten minutes ahead for the same
             // reason.
             response.notBefore = now.addSecs(-900);
             response.notOnOrAfter = now.addSecs(-600);
         })},
        {"assertion not yet valid", auth::rc::Failed,
         changed([&](Response& response) { response.notBefore = now.addSecs(600); })},
        {"unknown InResponseTo", auth::rc::Failed,
         changed([](Response& response) { response.inResponseTo = "_never-requested"; })},
        {"InResponseTo of another pending attempt", auth::rc::Failed,
         [](SamlLogInIT& test) {
             QVariantMap post = test.answerTo();
             // Both attempts are pending for the same set-up and browser; only the pairing is
             // wrong, as the RelayState names the second and the InResponseTo the first.
             post.insert("RelayState", test.logIn(test.m_setupId).value("id"));
             return post;
         }},
        {"reused InResponseTo", auth::rc::Failed,
         [](SamlLogInIT& test) {
             // The identical post is sent twice: once here, where it must succeed, and again by
             // the loop.
             const QVariantMap post = test.answerTo();
             EXPECT_EQ(auth::answerCode(test.redirect(post)), 0);
             return post;
         }},
        {"assertion encrypted for another key", auth::rc::DecryptionFailed,
         changed([](Response& response) { response.encryption = Encryption::ForAnotherKey; })},
        {"DOCTYPE declaring an entity", auth::rc::Failed,
         altered([](QByteArray& document) {
             // The edit breaks the assertion's signature too, yet the row expects Failed and not
             // InvalidSignature, so the DOCTYPE has to be refused before the signature is judged.
             document.prepend("<!DOCTYPE samlp:Response [<!ENTITY leak SYSTEM \"file:///etc/hostname\">]>");
             document.replace(">scanners<", ">&leak;<");
         })},
        {"provider status other than success", auth::rc::Cancelled,
         changed([](Response& response) {
             // The response is unsigned, as in the first row, but Cancelled is expected here, so
             // the status must be read before a signature is demanded.
             response.status = "urn:oasis:names:tc:SAML:2.0:status:Requester";
             response.signedPart = Signed::None;
         })},
    };
    m_setupId = setUpProvider();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The form runs only now, so each attempt starts when its row is reached. The checks below
        // are EXPECTs, which lets the remaining rows run after a failure.
        const QVariantMap post = row.form(*this);

        const QVariantMap answer = redirect(post);

        EXPECT_EQ(auth::answerCode(answer), row.rc) << auth::answerError(answer).toStdString();
        EXPECT_FALSE(auth::answerError(answer).isEmpty());
        const QVariantMap output = auth::answerOutput(answer);
        EXPECT_FALSE(output.contains("name_id")) << "no claims with a refusal";
        if (row.rc == auth::rc::Cancelled) {
            EXPECT_EQ(output.value("id"), post.value("RelayState")) << "the attempt is named for the page map";
        }
    }
}

TEST_F(SamlLogInIT, AnAttemptIsRedeemedOnceAndEndsWithItsSetUp)
{
    // This attempt is answered but held back until after the teardown, where its otherwise good
    // post must fail.
    m_setupId = setUpProvider();
    const QVariantMap pending = answerTo();
    const Request request = TestSamlProvider::readRequest(QUrl(logIn(m_setupId).value("url").toString()));
    // One request gets two answers that differ only in audience. The refused one is sent first, so
    // the failure of the good one shows that the attempt was already spent.
    const Response good = provider().responseTo(request);
    Response refused = good;
    refused.audience = "https://other-sp.test/saml";

    EXPECT_EQ(auth::answerCode(
                  redirect(fromBrowser(TestSamlProvider::post(provider().document(refused), request.relayState)))),
              auth::rc::Failed);
    EXPECT_EQ(auth::answerCode(
                  redirect(fromBrowser(TestSamlProvider::post(provider().document(good), request.relayState)))),
              auth::rc::Failed)
        << "a refused attempt is used up too";

    EXPECT_EQ(auth::answerCode(call(saml::TeardownMid, {{"id", m_setupId}})), 0);

    EXPECT_EQ(auth::answerCode(redirect(pending)), auth::rc::Failed);
    // Any negative code will do here; the test does not fix which one.
    EXPECT_LT(auth::answerCode(call(saml::LoginMid, {{"id", m_setupId}})), 0);
}

// AES-CBC has no integrity of its own; it is taken only where the module's
// setting allows it.
TEST_F(SamlLogInIT, AnAssertionEncryptedWithAesCbcIsAcceptedOnlyWhereTheSettingAllowsIt)
{
    // SetUp has already started the manager without settings, so it is stopped and started again.
    // The provider is set up after the restart, and TearDown then ends this second run.
    m_manager.deinit();
    m_manager.init({{auth::moduleName(), QVariantMap{{"allow_aes_cbc", true}}}});
    m_setupId = setUpProvider();
    // AES-GCM is tried as well, since allowing CBC must not shut it out.
    for (const Encryption encryption : {Encryption::ForClientCbc, Encryption::ForClient}) {
        const QVariantMap answer = redirect(answerTo([&](Response& response) { response.encryption = encryption; }));
        EXPECT_EQ(auth::answerCode(answer), 0) << auth::answerError(answer).toStdString();
    }
}

TEST_F(SamlLogInIT, ConcurrentRedirectsEachGetTheirOwnUser)
{
    m_setupId = setUpProvider();
    constexpr int Threads = 4;
    constexpr int PostsPerThread = 2;
    std::vector<QVariantMap> posts;
    // The eight posts are made one after another, so only redirect runs concurrently. Each has its
    // own user name, which would expose an answer mixed up between threads.
    for (int i = 0; i < Threads * PostsPerThread; ++i) {
        posts.push_back(answerTo([i](Response& response) {
            response.nameId = QStringLiteral("user%1@corp.test").arg(i);
            response.encryption = i % 2 ? Encryption::ForClient : Encryption::None;
        }));
    }

    // Sized in advance, so the vector never reallocates and each thread writes only its own
    // elements without a lock.
    std::vector<QVariantMap> answers(posts.size());
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            // Thread 1 takes posts 1 and 5, thread 2 takes 2 and 6. The step of four keeps the
            // parity, so threads 1 and 3 send only encrypted assertions and threads 0 and 2 only
            // plain ones.
            for (int i = t; i < int(posts.size()); i += Threads)
                answers[i] = redirect(posts[i]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    for (int i = 0; i < int(posts.size()); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(auth::answerCode(answers[i]), 0) << auth::answerError(answers[i]).toStdString();
        const QVariantMap output = auth::answerOutput(answers[i]);
        EXPECT_EQ(output.value("name_id").toString(), QStringLiteral("user%1@corp.test").arg(i));
        EXPECT_EQ(output.value("id"), posts[i].value("RelayState"));
    }
}

} // namespace
