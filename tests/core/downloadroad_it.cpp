// POST "/file" naming a link in the header "downloadfrom" instead of a body,
// and POST "/file/<data id>/cancel", through Debian's nginx and the scan road
// as the core wires it (coretest::ScanHarness), against a loopback server of
// the test's own that serves the file.

#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "rest/rulekeys.h"
#include "common/foundation/util/verdict.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "support/testhttpserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <iostream>

namespace downloadroad_it {

namespace {

using testsupport::HttpReply;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

// The file's headers for HEAD, and for GET the file: its head at once, then
// one byte every interval, or held open after its head when stalled.
TestResponse serveFile(const TestRequest& request, const QByteArray& content, int intervalMs, bool stalled)
{
    // The length announced is that of the whole file even when stalled, so a client that has got
    // fewer bytes keeps waiting for the rest.
    const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                            + QByteArray::number(content.size()) + "\r\n\r\n";
    if (request.method == "HEAD")
        return TestResponse{head, true};
    // Four bytes go out and the connection stays open: the download has begun but can't finish by
    // itself.
    if (stalled)
        return TestResponse{head + content.left(4), false};
    TestResponse answer{head, true};
    // With one piece for each byte, the transfer time grows with the file: 50 bytes at 60 ms take
    // about 3 seconds.
    for (const char byte : content)
        answer.pieces.append(QByteArray(1, byte));
    answer.pieceIntervalMs = intervalMs;
    return answer;
}

class DownloadRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp and the test body isn't run, but googletest still calls
        // TearDown, so road.stop() also meets a road that was never started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // Its callers carry no credential.
        ASSERT_EQ(road.start(QStringLiteral("downloadroad_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("default"), {}, {},
                                                     {{tesk::rest::rulekey::ALLOW_ANONYMOUS_DOWNLOAD, true}})),
                  QString());
        road.allowLoopback();
    }

    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    HttpReply post(const QString& path, const QStringList& more = {}) const
    {
        return road.request(QStringList{QStringLiteral("-X"), QStringLiteral("POST")} + more, path);
    }

    // The header and its value form one argument. No body is sent unless the caller adds one
    // through more.
    HttpReply scanLink(const QString& link, const QStringList& more = {}) const
    {
        return post(QStringLiteral("/file"), QStringList{QStringLiteral("-H"), QStringLiteral("downloadfrom: ") + link} + more);
    }

    // The status is expected, not asserted: on a failure the test goes on with whatever the body
    // parses to, an empty object when it isn't JSON.
    QJsonObject result(const QString& dataId) const
    {
        const HttpReply shown = road.request({}, QStringLiteral("/file/") + dataId);
        EXPECT_EQ(shown.status, 200) << shown.body.toStdString();
        return QJsonDocument::fromJson(shown.body).object();
    }

    // A missing level gives an empty object and in the end an empty string, so callers need no
    // checks of their own.
    static QString verdictShown(const QJsonObject& document)
    {
        return document.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString();
    }

    // Asks the database directly, since a refused request gives the client no id by which a stored
    // row could be looked up.
    qint64 fileRows() const
    {
        return testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.file")).toLongLong();
    }

    // Declared before the road, so it is made first and destroyed last and can take lines for the
    // road's whole life.
    testsupport::LogCapture log;
    coretest::ScanHarness road;
};

// Follows one infected file: accepted with an id, seen partly downloaded, scanned, then removed.
// The 60 ms between bytes stretch the download so that the polling below can catch it midway.
TEST_F(DownloadRoadIT, ALinkedFileIsDownloadedScannedAndRemoved)
{
    const QByteArray content = testsupport::eicar();
    // The handler holds content by reference, so content must be declared first, to outlive the
    // server.
    TestHttpServer server([&](const TestRequest& request) { return serveFile(request, content, 60, false); });
    // A password in the link is used for the download but neither stored, shown
    // nor logged by the blocks (the engine's DEBUG trace of transitions shows
    // the expressions it evaluates as they are).
    QUrl link = server.url(QStringLiteral("/files/sample.com"));
    link.setUserInfo(QStringLiteral("reader:pw-7f3c9"));
    // toString() keeps the password, unlike toDisplayString(), so the road really gets it.
    const HttpReply reply = scanLink(link.toString());
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    ASSERT_EQ(answer.keys(), QStringList{QStringLiteral("data_id")});
    const QString dataId = answer.value(QStringLiteral("data_id")).toString();

    // The progress is published while the file arrives.
    int progress = -1;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            const QJsonObject info = result(dataId).value(QStringLiteral("download_info")).toObject();
            // A missing field counts as -1, and neither that, 0 nor 100 ends the wait: a value in
            // between is what shows progress during the transfer.
            progress = info.value(QStringLiteral("progress")).toInt(-1);
            return progress > 0 && progress < 100;
        },
        30000, 100));

    const std::unique_ptr<tesk::core::ScanRequest> request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, tesk::Verdict::Infected);
    EXPECT_EQ(request->size, quint64(content.size()));
    EXPECT_EQ(request->displayName, QStringLiteral("sample.com"));
    const QJsonObject document = result(dataId);
    EXPECT_EQ(verdictShown(document), tesk::verdictToString(tesk::Verdict::Infected, false));
    EXPECT_EQ(document.value(QStringLiteral("download_info")).toObject().value(QStringLiteral("url")).toString(),
              server.url(QStringLiteral("/files/sample.com")).toString());
    // The expected url is made anew by the server, without the user info set on link, so a stored
    // user name or password would fail here.
    EXPECT_EQ(request->downloadUrl, server.url(QStringLiteral("/files/sample.com")).toString());
    for (const QString& line : log.sync()) {
        if (!line.startsWith(QLatin1String("[DEBUG")) && !line.startsWith(QLatin1String("[DUMP"))) {
            EXPECT_FALSE(line.contains(QLatin1String("pw-7f3c9"))) << line.toStdString();
        }
    }
    // The downloaded file and the kernel's copy are gone.
    EXPECT_TRUE(testsupport::spinUntil([&] { return road.kernelFiles().isEmpty(); }, 20000))
        << road.kernelFiles().join(' ').toStdString();
}

TEST_F(DownloadRoadIT, ALinkWithABodyOrAnotherSchemeIsRefusedAndNothingIsStored)
{
    // The server would deliver the file, so a refusal comes from the request itself and not from a
    // failed download.
    TestHttpServer server([&](const TestRequest& request) { return serveFile(request, "hello", 0, false); });
    const QString link = server.url(QStringLiteral("/files/sample.txt")).toString();
    struct Case
    {
        const char* name;
        QString link;
        QStringList more;
        QString message;
    };
    // The first link is good by itself and is refused for the body sent with it; the second has no
    // body and fails on its scheme.
    const Case cases[] = {
        {"a body as well", link, {QStringLiteral("--data-binary"), QStringLiteral("body data")},
         QStringLiteral("Both body data and download link were given.")},
        {"an ftp link", QStringLiteral("ftp://127.0.0.1/sample.txt"), {},
         QStringLiteral("Download url must start with http:// or https://.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = scanLink(c.link, c.more);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("err")).toString(), c.message);
    }
    // Checked once after both cases; zero also presumes that the database holds no rows from other
    // tests.
    EXPECT_EQ(fileRows(), 0);
    EXPECT_EQ(road.status.getScanQueueInformation(), 0);
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(DownloadRoadIT, AHeldDownloadIsCancelledAndAFinishedScanCannotBe)
{
    // Stalled, so the download can't complete before the cancel arrives, however slowly the test
    // runs.
    TestHttpServer server([&](const TestRequest& request) { return serveFile(request, QByteArray(4096, 'x'), 0, true); });
    const HttpReply reply = scanLink(server.url(QStringLiteral("/files/held.bin")).toString());
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    ASSERT_EQ(dataId.size(), 32);

    const HttpReply cancelled = post(QStringLiteral("/file/%1/cancel").arg(dataId));
    ASSERT_EQ(cancelled.status, 200) << cancelled.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(cancelled.body).object(),
              (QJsonObject{{QStringLiteral("data_id"), dataId}, {QStringLiteral("status"), QStringLiteral("Cancelled")}}));
    // Waiting for the finished request here makes sure that the second cancel below meets a
    // finished scan.
    const std::unique_ptr<tesk::core::ScanRequest> request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(verdictShown(result(dataId)), tesk::verdictToString(tesk::Verdict::Cancelled, false));

    const HttpReply again = post(QStringLiteral("/file/%1/cancel").arg(dataId));
    EXPECT_EQ(again.status, 400) << again.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(again.body).object().value(QStringLiteral("err")).toString(),
              QStringLiteral("Given scan is already finished. Cancel is not allowed."));
    // This id has 32 characters like a real one, so the 404 is about an id that isn't known rather
    // than one of the wrong length.
    const HttpReply unknown = post(QStringLiteral("/file/0123456789abcdef0123456789abcdef/cancel"));
    EXPECT_EQ(unknown.status, 404) << unknown.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(unknown.body).object().value(QStringLiteral("err")).toString(),
              QStringLiteral("Given dataid has not been found."));
    EXPECT_TRUE(testsupport::spinUntil([&] { return road.kernelFiles().isEmpty(); }, 20000))
        << road.kernelFiles().join(' ').toStdString();
}

} // namespace

} // namespace downloadroad_it
