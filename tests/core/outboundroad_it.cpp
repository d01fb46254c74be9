// Scan from a URL ("downloadfrom") and webhook callbacks through Debian's
// nginx and the scan road as the core wires it (coretest::ScanHarness),
// against the outbound address policy: every spelling of loopback, names
// that lead there and the road's own front end are refused with a 400 that
// says why, and a loopback server of the test's own counts what reaches it.
// Only loopback is ever asked: private and public addresses are the
// policy's table (OutboundAddressTest), never requested. "outside.test" is
// the allow-listed stand-in for a host outside, on loopback too.

#include "scanharness.h"

#include "core/webhook/webhookresponser.h"
#include "rest/rulekeys.h"
#include "support/outboundtestsupport.h"
#include "support/rowname.h"
#include "support/testhttpserver.h"
#include "webhook/webhooktestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

namespace outboundroad_it {

namespace {

using testsupport::HttpReply;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

// The key registered as "fetcher" for the suite. Scans from a URL send it by default, because the
// rule answers anonymous ones with a 403.
const QString CALLER = QStringLiteral("0a1b2c");
// The one name on both allow lists after SetUp(). The scripted resolver leads it to loopback, so
// it reaches the test's own servers although a loopback address in the URL is refused.
const QString OUTSIDE = QStringLiteral("outside.test");

// Counts only the fetches proper, since a link is also probed with a HEAD. Tests that want nothing
// at all to arrive use requestCount(), which includes the probes.
qsizetype getsOf(const TestHttpServer& server)
{
    qsizetype count = 0;
    for (const TestRequest& request : server.requests())
        count += request.method == "GET" ? 1 : 0;
    return count;
}

// A HEAD gets the same status and Content-Length as the GET but no body, as HTTP requires: for
// "inside" both announce 6 bytes.
TestResponse fileAnswer(const TestRequest& request, const QByteArray& content)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                            + QByteArray::number(content.size()) + "\r\n\r\n";
    return TestResponse{request.method == "HEAD" ? head : head + content, true};
}

// One spelling of an address with the refusal it must meet. host goes into the URL as it stands,
// so an IPv6 address brings its own brackets.
struct AddressRow
{
    const char* name;
    // The host of the URL, on the counting server's port; empty for the
    // road's own front end.
    const char* host;
    // A fragment of the refusal.
    const char* refusal;
};

const AddressRow ADDRESS_ROWS[] = {
    {"loopback", "127.0.0.1", "address 127.0.0.1 is a loopback address"},
    {"loopback shortened", "127.1", "address 127.0.0.1 is a loopback address"},
    {"loopback as one number", "2130706433", "address 127.0.0.1 is a loopback address"},
    {"loopback in hexadecimal", "0x7f000001", "address 127.0.0.1 is a loopback address"},
    {"unspecified", "0.0.0.0", "address 0.0.0.0 is an unspecified address"},
    {"ipv4 mapped loopback", "[::ffff:127.0.0.1]", "address ::ffff:127.0.0.1 is a loopback address"},
    {"ipv4 compatible loopback", "[::127.0.0.1]", "is a loopback address"},
    {"ipv6 loopback", "[::1]", "address ::1 is a loopback address"},
    {"localhost", "localhost", "Cannot connect to host \"localhost\""},
    {"name resolving to loopback", "inside.test", "host \"inside.test\": address 127.0.0.1 is a loopback address"},
    {"the front end", "", "is this server itself"},
};

// One road for every case: the policy's download and webhook allow lists
// name only "outside.test", whose look-ups, like those of the other test
// names, a scripted resolver answers.
class OutboundRoadIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Nothing is created in this case, and SetUp() skips each test for the same reason.
        if (!coretest::ScanHarness::unavailable().isEmpty())
            return;
        road = new coretest::ScanHarness;
        const QString why = road->start(QStringLiteral("outboundroad_it"), coretest::oneRulePolicy(1, QStringLiteral("default")));
        // The reason is kept for SetUp(), which fails every test with it. road stays set so that
        // it can still be stopped and deleted, while resolver and responder remain null.
        if (!why.isEmpty()) {
            failedStart = new QString(why);
            return;
        }
        resolver = new testsupport::ScriptedResolver;
        resolver->answer(OUTSIDE, {{QHostAddress(QHostAddress::LocalHost)}});
        resolver->install(road->outbound);
        road->callers->add(CALLER, QStringLiteral("fetcher"), {});
        responder = new webhooktest::Running<tesk::core::WebhookResponser>(webhooktest::settings(0, 100, 100),
                                                                          &road->outbound);
        // The road gets a plain pointer; the responder stays owned by the Running object, which
        // therefore has to outlive the running road.
        road->services.add<tesk::core::WebhookResponser>(responder->responder.get());
    }

    static void TearDownTestSuite()
    {
        // Stopped before anything it uses is deleted.
        if (road)
            road->stop();
        // The responder was built on the road's outbound policy, and the resolver is installed in
        // that policy, so the order is responder, road, resolver. Those never created are null,
        // which delete accepts.
        delete responder;
        delete road;
        delete resolver;
        delete failedStart;
        // The pointers are static and may be used by another suite after this one. A stale
        // failedStart would fail that suite's SetUp() and be read after its deletion.
        responder = nullptr;
        road = nullptr;
        resolver = nullptr;
        failedStart = nullptr;
    }

    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // The text after the assertion is evaluated only when it fails, so a null failedStart is
        // never dereferenced.
        ASSERT_EQ(failedStart, nullptr) << failedStart->toStdString();
        // Set anew before each test, because the front-end rows replace a list with the loopback
        // networks on the shared road. Later tests would otherwise find loopback allowed.
        for (const tesk::OutboundUse use : {tesk::OutboundUse::Download, tesk::OutboundUse::Webhook})
            road->outbound.setAllowList(use, {OUTSIDE});
    }

    void TearDown() override
    {
        // road is null when the harness is unavailable and the test was skipped.
        if (HasFailure() && road)
            coretest::printRoadLogs(*road, log);
    }

    // The URL of the row's host on the counting server, or of the front end.
    QString target(const AddressRow& row, const QString& path) const
    {
        if (*row.host == '\0')
            return road->url(path);
        return QStringLiteral("http://%1:%2%3").arg(QLatin1String(row.host)).arg(inside.port()).arg(path);
    }

    // Without a body no data argument is added, and the request consists of its headers, as a scan
    // from a link does. A body must not begin with "@", which curl would take as the name of a
    // file to send.
    static HttpReply post(const QStringList& headers, const QString& key, const QByteArray& body = {})
    {
        QStringList arguments = testsupport::CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QStringLiteral("POST")};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        if (!body.isEmpty())
            arguments << QStringLiteral("--data-binary") << QString::fromLatin1(body);
        return road->request(arguments, QStringLiteral("/file"));
    }

    // An empty key sends the request anonymously.
    static HttpReply scanLink(const QString& link, const QString& key = CALLER)
    {
        return post({QStringLiteral("downloadfrom: ") + link}, key);
    }

    // Gives an empty string for a reply that is not JSON or has no "err", so the caller's text
    // check fails and shows the body.
    static QString errorOf(const HttpReply& reply)
    {
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("err")).toString();
    }

    static QString dataIdOf(const HttpReply& reply)
    {
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    }

    // The callback's status once one is stored; 0 when none came in time.
    static QJsonObject webhookStatus(const QString& dataId)
    {
        QJsonObject shown;
        // Asks the road again until a non-zero status is stored. The last reply is returned either
        // way, so callers compare the status and need no separate sign of a timeout.
        testsupport::spinUntil(
            [&] {
                const HttpReply reply = road->request({}, QStringLiteral("/file/%1/webhook").arg(dataId));
                shown = QJsonDocument::fromJson(reply.body).object();
                return shown.value(QStringLiteral("status_code")).toInt() != 0;
            },
            60000, 100);
        return shown;
    }

    static coretest::ScanHarness* road;
    static testsupport::ScriptedResolver* resolver;
    static webhooktest::Running<tesk::core::WebhookResponser>* responder;
    // Null when the road started or was never tried; otherwise the reason that start() gave.
    static QString* failedStart;

    testsupport::LogCapture log;
    // Nothing may reach it but an allowed request.
    TestHttpServer inside{[](const TestRequest& request) { return fileAnswer(request, "inside"); }};
};

coretest::ScanHarness* OutboundRoadIT::road = nullptr;
testsupport::ScriptedResolver* OutboundRoadIT::resolver = nullptr;
webhooktest::Running<tesk::core::WebhookResponser>* OutboundRoadIT::responder = nullptr;
QString* OutboundRoadIT::failedStart = nullptr;

// Inherits the suite functions and the static pointers along with the fixture. gtest runs them for
// this suite and again for OutboundRoadIT, so each suite gets a road of its own, one after the
// other.
class OutboundAddressRoadIT : public OutboundRoadIT, public testing::WithParamInterface<AddressRow>
{
};

TEST_P(OutboundAddressRoadIT, AScanFromTheAddressIsRefusedAndNothingReachesIt)
{
    const AddressRow& row = GetParam();
    // The front end stays refused when loopback is allowed.
    if (*row.host == '\0')
        road->outbound.setAllowList(tesk::OutboundUse::Download, testsupport::loopbackNetworks());
    const HttpReply reply = scanLink(target(row, QStringLiteral("/files/probe.txt")));
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_TRUE(errorOf(reply).startsWith(QLatin1String("Download url is not allowed: "))) << reply.body.toStdString();
    EXPECT_TRUE(errorOf(reply).contains(QLatin1String(row.refusal))) << reply.body.toStdString();
    // The total count is checked, not only the GETs: even a HEAD probe to the refused address
    // would fail the test.
    EXPECT_EQ(inside.requestCount(), 0);
}

// The callback address is judged while the upload is being taken, so the refusal is the answer to
// the upload itself. The upload carries a body and no key, so only the callback is at fault.
TEST_P(OutboundAddressRoadIT, ACallbackToTheAddressIsRefusedAndNothingReachesIt)
{
    const AddressRow& row = GetParam();
    if (*row.host == '\0')
        road->outbound.setAllowList(tesk::OutboundUse::Webhook, testsupport::loopbackNetworks());
    const HttpReply reply = post({QStringLiteral("callbackurl: ") + target(row, QStringLiteral("/hook"))}, QString(), "hello");
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_TRUE(errorOf(reply).startsWith(QLatin1String("Invalid callback URL: "))) << reply.body.toStdString();
    EXPECT_TRUE(errorOf(reply).contains(QLatin1String(row.refusal))) << reply.body.toStdString();
    EXPECT_EQ(inside.requestCount(), 0);
}

// Each of the 11 rows runs through both tests above, 22 in all.
INSTANTIATE_TEST_SUITE_P(Rows, OutboundAddressRoadIT, testing::ValuesIn(ADDRESS_ROWS), testsupport::rowName<AddressRow>);

TEST_F(OutboundRoadIT, AnAllowListedHostIsFetchedAndCalledBack)
{
    testsupport::LogCapture capture;
    const HttpReply reply = scanLink(QStringLiteral("http://%1:%2/files/allowed.txt").arg(OUTSIDE).arg(inside.port()));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    ASSERT_NE(road->finishedRequest(dataIdOf(reply)), nullptr);
    // The link is fetched once; the probe before it does not count as a GET.
    EXPECT_EQ(getsOf(inside), 1);

    // A password in the callback URL is used, never shown or logged.
    webhooktest::Receiver receiver({200});
    QUrl hook(receiver.url());
    // The receiver's URL gets the allow-listed name in place of its own host and keeps its port.
    // The delivery still arrives, because the resolver leads that name to loopback.
    hook.setHost(OUTSIDE);
    hook.setUserInfo(QStringLiteral("hooks:pw-51d0"));
    const HttpReply upload = post({QStringLiteral("callbackurl: ") + hook.toString()}, QString(), "hello");
    ASSERT_EQ(upload.status, 200) << upload.body.toStdString();
    const QJsonObject status = webhookStatus(dataIdOf(upload));
    EXPECT_EQ(status.value(QStringLiteral("status_code")).toInt(), 200);
    EXPECT_EQ(status.value(QStringLiteral("url")).toString(), hook.adjusted(QUrl::RemoveUserInfo).toString());
    ASSERT_EQ(receiver.requestCount(), 1);
    // The connection goes to a resolved address, but the Host header must still carry the name and
    // port from the URL.
    EXPECT_EQ(receiver.requests().first().headers.value("host"), (OUTSIDE + QLatin1Char(':') + QString::number(hook.port())).toUtf8());
    // Searched only after the delivery is confirmed, so the lines written while calling back are
    // included.
    for (const QString& line : capture.sync()) {
        EXPECT_FALSE(line.contains(QLatin1String("pw-51d0"))) << line.toStdString();
    }
}

TEST_F(OutboundRoadIT, ANameThatTurnsToLoopbackAfterItsFirstLookUpReachesNothing)
{
    // The first look-up gives an address that passes, the next one loopback. If only the first
    // were checked, the connection could end at the inside server, whose port the link uses.
    resolver->answer(QStringLiteral("rebind.test"), {{QHostAddress(QStringLiteral("203.0.113.12"))},
                                                    {QHostAddress(QHostAddress::LocalHost)}});
    const HttpReply reply = scanLink(QStringLiteral("http://rebind.test:%1/files/probe.txt").arg(inside.port()));
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_TRUE(errorOf(reply).contains(QLatin1String("address 127.0.0.1 is a loopback address"))) << reply.body.toStdString();

    // The callback's check passes on the first look-up; its delivery, on
    // the next, fails.
    resolver->answer(QStringLiteral("rebind.test"), {{QHostAddress(QStringLiteral("203.0.113.12"))},
                                                    {QHostAddress(QHostAddress::LocalHost)}});
    const HttpReply upload =
        post({QStringLiteral("callbackurl: http://rebind.test:%1/hook").arg(inside.port())}, QString(), "hello");
    // The upload is accepted here, unlike the scan above, because only the check has looked the
    // name up so far.
    ASSERT_EQ(upload.status, 200) << upload.body.toStdString();
    EXPECT_EQ(webhookStatus(dataIdOf(upload)).value(QStringLiteral("status_code")).toInt(), 444);
    // One look-up for the check and one for the delivery; those of the earlier scan are not in
    // this count.
    EXPECT_EQ(resolver->lookups(QStringLiteral("rebind.test")), 2);
    EXPECT_EQ(inside.requestCount(), 0);
}

TEST_F(OutboundRoadIT, AFetchWhoseGetRedirectsInsideAfterAHeadOfOkFails)
{
    // Answers the same link by method: the HEAD sees an ordinary file, so the probe passes, and
    // only the GET is sent on to the inside server.
    TestHttpServer outside([&](const TestRequest& request) {
        if (request.method == "HEAD")
            return fileAnswer(request, "outside");
        return testsupport::httpResponse(302, QByteArray(),
                                         "Location: http://127.0.0.1:" + QByteArray::number(inside.port()) + "/files/x\r\n");
    });
    const HttpReply reply = scanLink(QStringLiteral("http://%1:%2/files/turning.txt").arg(OUTSIDE).arg(outside.port()));
    // The 200 means only that the scan was accepted. The failed fetch shows later, in the finished
    // request's download status.
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const std::unique_ptr<tesk::core::ScanRequest> request = road->finishedRequest(dataIdOf(reply));
    ASSERT_NE(request, nullptr);
    // The road follows no redirect of a probed link; the engine checks
    // every hop it follows as a first request (BaseDownloaderIT).
    EXPECT_EQ(request->downloadStatus, qint32(tesk::core::DownloadStatus::DownloadFailed));
    EXPECT_EQ(getsOf(outside), 1);
    EXPECT_EQ(inside.requestCount(), 0);
}

TEST_F(OutboundRoadIT, AnAnonymousScanFromAUrlIsTakenOnlyWhenTheRuleAllowsIt)
{
    const QString link = QStringLiteral("http://%1:%2/files/anonymous.txt").arg(OUTSIDE).arg(inside.port());
    // The host is on the allow list, so the missing credential alone causes the 403. The count of
    // 0 shows that this is decided before the link is even probed.
    const HttpReply refused = scanLink(link, QString());
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_EQ(errorOf(refused), QStringLiteral("Scanning from a URL needs a credential under this rule"));
    EXPECT_EQ(inside.requestCount(), 0);

    // Changes rule 1, the one this road was started with, in the store of the running road, so the
    // next request already meets the new setting.
    const auto allow = [](bool allowed) {
        QString error;
        EXPECT_TRUE(road->policy->store.modifyItem(QStringLiteral("rule"), 1,
                                                   {{tesk::rest::rulekey::ALLOW_ANONYMOUS_DOWNLOAD, allowed}},
                                                   QStringLiteral("admin"), &error))
            << error.toStdString();
    };
    allow(true);
    const HttpReply taken = scanLink(link, QString());
    // Put back before the assertions: a failing ASSERT leaves the test at once, and the shared
    // road would go on allowing anonymous downloads in later tests.
    allow(false);
    ASSERT_EQ(taken.status, 200) << taken.body.toStdString();
    ASSERT_NE(road->finishedRequest(dataIdOf(taken)), nullptr);
    EXPECT_EQ(getsOf(inside), 1);
}

} // namespace

} // namespace outboundroad_it
