/*
 * Runs a downloader against local HTTP and HTTPS servers and compares four views of each transfer:
 * the return value or result object, the bytes in the target, the requests the server saw and the
 * log lines. The fixture starts one downloader per test and captures the log. Tests then either
 * call the blocking functions or go through fetch(), which turns the completion signal into a
 * returned result. Servers may be created per case, but the log capture spans a whole test, so
 * tables compare differences in line counts. The last two tests build their own downloader to look
 * at its behaviour before the start and at its base address.
 */
#include "common/foundation/network/httpdownloader.h"

#include "support/outboundtestsupport.h"

#include "networktestsupport.h"
#include "support/testhttpserver.h"

#include "support/qtprinters.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace tesk;
using testsupport::httpResponse;
using testsupport::spinUntil;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

// The static is built on first use and then shared, so the authority a test trusts is the one that
// belongs to the server certificate it presents.
const testsupport::TestPki& pki()
{
    static const testsupport::TestPki made = testsupport::makeTestPki();
    return made;
}

TestResponse answer(const QByteArray& body)
{
    return httpResponse(200, body);
}

TestResponse redirectTo(const QByteArray& location)
{
    return httpResponse(302, QByteArray(), "Location: " + location + "\r\n");
}

// Headers and the first part of a body, then silence on an open connection.
TestResponse stalledAfter(const QByteArray& head, const QByteArray& firstPart)
{
    // The extra line break ends the header block, so each line in head must bring its own "\r\n".
    return TestResponse{"HTTP/1.1 200 OK\r\n" + head + "\r\n" + firstPart, false};
}

// The retries come on top of the first attempt: 1 leads to two requests, 0 to a single one. The
// download reports through the timedOut pointer, so the caller's flag must outlive the transfer.
DownloadOptions quickStall(int intervalMs, int retries, bool* timedOut = nullptr)
{
    DownloadOptions options;
    options.stallInterval = intervalMs;
    options.retries = retries;
    options.timedOut = timedOut;
    return options;
}

class HttpDownloaderIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests pass absolute URLs or set their own base, so nothing is fetched from this one.
        downloader = std::make_unique<HttpDownloader>(QStringLiteral("http://127.0.0.1:9/unused"));
        // Without the start, blocking calls would return false at once.
        downloader->start();
    }

    // Downloads asynchronously and hands back the result once it is done.
    std::unique_ptr<DownloadResource> fetch(const QUrl& url, QIODevice* device,
                                            const DownloadOptions& options = DownloadOptions())
    {
        // Stays null when the signal does not come in time. The expectation below does not end the
        // test, so callers must assert the pointer before using it.
        std::unique_ptr<DownloadResource> result;
        QObject receiver;
        // The lambda takes ownership of the resource. It accepts any completion of this
        // downloader, so only one asynchronous download may run during a fetch: a second result
        // would replace the first. The local receiver ends the connection on return, so a late
        // signal cannot write to a variable that is gone.
        QObject::connect(downloader.get(), &HttpDownloader::downloadDone_signal, &receiver,
                         [&result](DownloadResource* resource) { result.reset(resource); });
        EXPECT_TRUE(downloader->download(url, device, options));
        EXPECT_TRUE(spinUntil([&result] { return result != nullptr; }, 30000)) << url.toString().toStdString();
        return result;
    }

    // Declared before the downloader and therefore destroyed after it, so the log outputs stay in
    // place while the downloader shuts down.
    testsupport::LogCapture capture;
    std::unique_ptr<HttpDownloader> downloader;
};

TEST_F(HttpDownloaderIT, DeliversBlockingAndAsynchronousDownloads)
{
    TestHttpServer server([](const TestRequest&) { return answer("hello world"); });

    QBuffer blocking;
    blocking.open(QIODevice::ReadWrite);
    EXPECT_TRUE(downloader->waitForDownload(server.url(QStringLiteral("/a")), &blocking, DownloadOptions()));
    EXPECT_EQ(blocking.data(), QByteArray("hello world"));

    std::string text;
    EXPECT_TRUE(downloader->downloadToBuffer(server.url(QStringLiteral("/b")).toString().toStdString(), text));
    EXPECT_EQ(text, "hello world");

    QBuffer async;
    async.open(QIODevice::ReadWrite);
    const auto result = fetch(server.url(QStringLiteral("/c")), &async);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error);
    EXPECT_EQ(result->errorString, QString());
    EXPECT_EQ(result->httpStatus, QVariant(200));
    EXPECT_EQ(result->downloadedSize, 11);
    EXPECT_EQ(result->url, server.url(QStringLiteral("/c")));
    EXPECT_EQ(async.data(), QByteArray("hello world"));

    // Each of the three entry points logs one start line. They come back in logging order, so
    // index 2 is the asynchronous download.
    const QList<QString> started = capture.linesWithId(331);
    ASSERT_EQ(started.size(), 3);
    EXPECT_TRUE(started.at(2).contains(QStringLiteral("Downloading, url='QUrl(\"%1\")'")
                                           .arg(server.url(QStringLiteral("/c")).toString())))
        << started.at(2).toStdString();
}

TEST_F(HttpDownloaderIT, ResolvesRelativeUrlsAgainstTheBaseAddress)
{
    TestHttpServer server([](const TestRequest&) { return answer("x"); });
    const QString root = server.url(QString()).toString();
    struct Case
    {
        QString base;
        QUrl url;
        QByteArray expectedPath;
    };
    // The base gets a slash appended even if it ends in one, hence the double slash in the second
    // row. An absolute URL ignores the base.
    const Case cases[] = {
        {root + QStringLiteral("/files"), QUrl(QStringLiteral("pkg.zip")), "/files/pkg.zip"},
        {root + QStringLiteral("/files/"), QUrl(QStringLiteral("pkg.zip")), "/files//pkg.zip"},
        {root + QStringLiteral("/files"), server.url(QStringLiteral("/other/abs.zip")), "/other/abs.zip"},
    };
    for (const Case& c : cases) {
        downloader->setBaseAddress(c.base);
        QString out;
        EXPECT_TRUE(downloader->downloadToBuffer(c.url, out, DownloadOptions())) << c.base.toStdString();
        EXPECT_EQ(server.requests().constLast().path, c.expectedPath) << c.base.toStdString();
    }
}

TEST_F(HttpDownloaderIT, DeliversAnHttpErrorWithItsBody)
{
    TestHttpServer server([](const TestRequest&) { return httpResponse(404, "no such file"); });

    QBuffer blocking;
    blocking.open(QIODevice::ReadWrite);
    int status = -1;
    DownloadOptions reporting;
    reporting.httpStatus = &status;
    // A 404 still counts as delivered here, so the call returns true; the asynchronous result
    // below marks the same answer as an error.
    EXPECT_TRUE(downloader->waitForDownload(server.url(QStringLiteral("/missing")), &blocking, reporting));
    EXPECT_EQ(blocking.data(), QByteArray("no such file"));
    // The blocking caller tells the error from a success by the status alone.
    EXPECT_EQ(status, 404);

    QBuffer async;
    async.open(QIODevice::ReadWrite);
    const auto result = fetch(server.url(QStringLiteral("/missing")), &async);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    // The text is the name of the QNetworkReply error value, not a readable sentence.
    EXPECT_EQ(result->errorString, QStringLiteral("ContentNotFoundError"));
    EXPECT_EQ(result->httpStatus, QVariant(404));
    EXPECT_EQ(async.data(), QByteArray("no such file"));
}

TEST_F(HttpDownloaderIT, SizeMismatchRestartsThenFailsWithInvalidSize)
{
    // The first attempt delivers more than the later ones: nothing of it may remain.
    std::atomic<int> attempts{0};
    TestHttpServer server([&attempts](const TestRequest&) {
        // The first request gets 60 bytes and each later one 20, while the header announces 100,
        // so no attempt can match.
        const QByteArray body = ++attempts == 1 ? QByteArray(60, 'a') : QByteArray(20, 'b');
        return httpResponse(200, body, "Content-Length: 100\r\n");
    });

    QString out;
    EXPECT_FALSE(downloader->downloadToBuffer(server.url(QStringLiteral("/short")), out, DownloadOptions()));
    // Leftovers would show here: writing 20 bytes over the first 60 without truncating would leave
    // 40 times 'a' behind the 'b's.
    EXPECT_EQ(out, QString(20, u'b'));
    // The default options allow three restarts, which makes four requests with the first.
    EXPECT_EQ(server.requestCount(), 4);
    EXPECT_EQ(capture.linesWithId(601).size(), 3);
    // The mismatch is logged once, for the last attempt: its actual size is 20, not the 60 of the
    // first.
    const QList<QString> mismatch = capture.linesWithId(1994);
    ASSERT_EQ(mismatch.size(), 1);
    EXPECT_TRUE(mismatch.at(0).contains(QLatin1String("Content length mismatch:, expected='100', actual='20'")))
        << mismatch.at(0).toStdString();

    QBuffer async;
    async.open(QIODevice::ReadWrite);
    // One retry means two attempts, which takes the server's total from 4 to 6.
    const auto result = fetch(server.url(QStringLiteral("/short")), &async, quickStall(-1, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(server.requestCount(), 6);
    EXPECT_TRUE(result->error);
    EXPECT_EQ(result->errorString, QStringLiteral("Invalid size"));
    // The status stays 200: the failure lies in the body, so a caller who looks at the status
    // alone would miss it.
    EXPECT_EQ(result->httpStatus, QVariant(200));
    EXPECT_EQ(async.data(), QByteArray(20, 'b'));
}

TEST_F(HttpDownloaderIT, StalledTransferRestartsThenTimesOut)
{
    struct Case
    {
        const char* name;
        QByteArray head;
        QString expectedError;
    };
    // A Content-Length that the data fell short of has the last word.
    const Case cases[] = {
        {"announced size", "Content-Length: 1000\r\n", QStringLiteral("Invalid size")},
        {"no size", "Connection: close\r\n", QStringLiteral("OperationCanceledError")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new server starts each case with a request count of zero. The handler refers to the
        // loop's case, which outlives the server.
        TestHttpServer server([&c](const TestRequest&) { return stalledAfter(c.head, "0123456789"); });
        // The capture keeps the lines of the previous case, so these counts are subtracted below.
        const int stallsBefore = capture.linesWithId(601).size();
        const int failuresBefore = capture.linesWithId(602).size();

        bool timedOut = false;
        QBuffer target;
        target.open(QIODevice::ReadWrite);
        const auto result = fetch(server.url(QStringLiteral("/stall")), &target, quickStall(300, 1, &timedOut));
        ASSERT_TRUE(result);
        // The flag is set in both cases, even where the error text speaks of the size. It is the
        // way to recognise a timeout whatever the text says.
        EXPECT_TRUE(timedOut);
        EXPECT_TRUE(result->error);
        EXPECT_EQ(result->errorString, c.expectedError);
        EXPECT_EQ(server.requestCount(), 2);
        // Both attempts delivered the same ten bytes; twenty here would mean that the restart
        // appended to the old data.
        EXPECT_EQ(target.data(), QByteArray("0123456789"));
        // Both attempts stall and are logged, but the final failure is logged once.
        EXPECT_EQ(capture.linesWithId(601).size() - stallsBefore, 2);
        EXPECT_EQ(capture.linesWithId(602).size() - failuresBefore, 1);
    }
}

TEST_F(HttpDownloaderIT, BlockingStallReportsTimedOut)
{
    TestHttpServer server([](const TestRequest&) { return stalledAfter("Content-Length: 1000\r\n", "abc"); });
    bool timedOut = false;
    QBuffer target;
    target.open(QIODevice::ReadWrite);
    // With no retries the first stall ends the call: 3 of 1000 announced bytes arrive, nothing
    // follows, and the call returns false after one request.
    EXPECT_FALSE(downloader->waitForDownload(server.url(QStringLiteral("/stall")), &target, quickStall(200, 0, &timedOut)));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpDownloaderIT, FollowsAtMostFourRedirects)
{
    // The path selects the behaviour. "/chain/N" counts down and ends with a body at 0; "/loop/N"
    // counts up without end, so no URL repeats; other paths redirect to the address in the X-Self
    // header, which lets a URL point at itself.
    TestHttpServer server([](const TestRequest& request) {
        const QByteArray path = request.path;
        if (path.startsWith("/chain/")) {
            const int left = path.mid(7).toInt();
            return left == 0 ? answer("final") : redirectTo("/chain/" + QByteArray::number(left - 1));
        }
        if (path.startsWith("/loop/"))
            return redirectTo("/loop/" + QByteArray::number(path.mid(6).toInt() + 1));
        return redirectTo(request.headers.value("x-self"));
    });
    const QByteArray self = server.url(QStringLiteral("/self")).toEncoded();

    struct Case
    {
        QString path;
        qsizetype requests;
        // Expected number of lines with id 555, which counts redirects seen, including one that is
        // no longer followed.
        int reported;
        // Expected number of lines with id 556: 0 or 1, so it also serves as a condition below.
        int limitReached;
        int status;
        QByteArray body;
        QString finalPath;
    };
    // "/loop/0" requests 0 to 4, which is four followed redirects. The fifth is reported but not
    // followed, so the 302 itself becomes the result, without an error. A redirect to the same URL
    // is neither reported nor followed and ends after one request.
    const Case cases[] = {
        {QStringLiteral("/chain/2"), 3, 2, 0, 200, "final", QStringLiteral("/chain/0")},
        {QStringLiteral("/chain/4"), 5, 4, 0, 200, "final", QStringLiteral("/chain/0")},
        {QStringLiteral("/loop/0"), 5, 5, 1, 302, "", QStringLiteral("/loop/4")},
        {QStringLiteral("/self"), 1, 0, 0, 302, "", QStringLiteral("/self")},
    };
    // One server handles all the cases, so its running total has to be subtracted too.
    qsizetype requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const int reportedBefore = capture.linesWithId(555).size();
        const int limitBefore = capture.linesWithId(556).size();

        DownloadOptions options;
        options.headers.insert("X-Self", self);
        QBuffer target;
        target.open(QIODevice::ReadWrite);
        const auto result = fetch(server.url(c.path), &target, options);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->error) << result->errorString.toStdString();
        EXPECT_EQ(result->httpStatus, QVariant(c.status));
        EXPECT_EQ(result->url, server.url(c.finalPath));
        EXPECT_EQ(target.data(), c.body);
        EXPECT_EQ(server.requestCount() - requestsBefore, c.requests);
        requestsBefore = server.requestCount();
        EXPECT_EQ(capture.linesWithId(555).size() - reportedBefore, c.reported);
        const QList<QString> limit = capture.linesWithId(556);
        // Must be an assertion that ends the test: the lookup of the last line below needs a list
        // that is not empty.
        ASSERT_EQ(limit.size() - limitBefore, c.limitReached);
        if (c.limitReached) {
            EXPECT_TRUE(limit.constLast().contains(QLatin1String("count='4'"))) << limit.constLast().toStdString();
        }
    }

    // The blocking call counts the unfollowed redirect as delivered.
    QString out;
    EXPECT_TRUE(downloader->downloadToBuffer(server.url(QStringLiteral("/loop/0")), out, DownloadOptions()));
}

TEST_F(HttpDownloaderIT, RefusesRedirectsThatLeaveHttps)
{
    // Without this trust the handshake would fail before the redirect could be seen.
    const testsupport::ScopedTrustedAuthority trust(pki().authority.certificate);
    TestHttpServer plain([](const TestRequest&) { return answer("plain"); });
    // The target travels in a request header, so one server can serve every row.
    TestHttpServer secure([](const TestRequest& request) { return redirectTo(request.headers.value("x-target")); },
                          pki().server);
    struct Case
    {
        QByteArray target;
        QString expectedError;
    };
    // The rows cover two separate reasons: a plain HTTP target loses the encryption, and a file
    // target has a scheme that is not followed at all.
    const Case cases[] = {
        {plain.url(QStringLiteral("/file")).toEncoded(),
         QStringLiteral("Redirect from %1 to %2 refused: it leaves HTTPS")
             .arg(secure.url(QStringLiteral("/start")).toString(), plain.url(QStringLiteral("/file")).toString())},
        {"file:///etc/hostname", QStringLiteral("Redirect from %1 to file:///etc/hostname refused: only HTTP and HTTPS "
                                                "are followed")
                                     .arg(secure.url(QStringLiteral("/start")).toString())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        DownloadOptions options;
        options.headers.insert("X-Target", c.target);
        QBuffer target;
        target.open(QIODevice::ReadWrite);
        const auto result = fetch(secure.url(QStringLiteral("/start")), &target, options);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->error);
        EXPECT_EQ(result->errorString, c.expectedError);
        // The result keeps the status of the answer whose redirect was refused.
        EXPECT_EQ(result->httpStatus, QVariant(302));

        QString out;
        // A refused redirect fails the blocking call, unlike one left unfollowed because of the
        // limit, which counts as delivered.
        EXPECT_FALSE(downloader->downloadToBuffer(secure.url(QStringLiteral("/start")), out, options));
    }
    // Shows that the refusal comes before any request goes to the plain server.
    EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(HttpDownloaderIT, DropsCredentialsOnRedirectToAnotherOrigin)
{
    // Both servers run on the same host, so the port alone makes the origins differ.
    TestHttpServer other([](const TestRequest&) { return answer("other"); });
    TestHttpServer origin([](const TestRequest& request) {
        return request.path == "/final" ? answer("same") : redirectTo(request.headers.value("x-next"));
    });
    struct Case
    {
        const char* name;
        QUrl next;
        TestHttpServer* receiver;
        bool credentialsKept;
    };
    const Case cases[] = {
        {"same origin", origin.url(QStringLiteral("/final")), &origin, true},
        {"other port", other.url(QStringLiteral("/final")), &other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadOptions options;
        options.headers = {{"apikey", "k-123"},
                           {"Authorization", "Bearer t-456"},
                           {"Cookie", "session=s-789"},
                           {"X-Next", c.next.toEncoded()}};
        QString out;
        EXPECT_TRUE(downloader->downloadToBuffer(origin.url(QStringLiteral("/start")), out, options));
        // In the first row this server has seen both the start and the final request, so the last
        // one is the redirected one.
        const TestRequest received = c.receiver->requests().constLast();
        EXPECT_EQ(received.path, QByteArray("/final"));
        EXPECT_EQ(received.headers.contains("apikey"), c.credentialsKept);
        EXPECT_EQ(received.headers.contains("authorization"), c.credentialsKept);
        EXPECT_EQ(received.headers.contains("cookie"), c.credentialsKept);
        // An ordinary header survives in both rows, which shows that the credentials are removed
        // selectively and not by dropping all headers.
        EXPECT_EQ(received.headers.value("x-next"), c.next.toEncoded());
    }
}

// A downloader that fetches what a caller names: the policy's refusal ends
// the download unsent, and a redirect, even to an allowed address, is
// not followed.
TEST_F(HttpDownloaderIT, ACheckedDownloaderFetchesOnlyAllowedAddressesAndFollowsNoRedirect)
{
    TestHttpServer target([](const TestRequest&) { return answer("inside"); });
    TestHttpServer turning([&target](const TestRequest&) { return redirectTo(target.url(QStringLiteral("/x")).toEncoded()); });
    // The downloader receives a pointer to the policy. Declared first, the policy is destroyed
    // after the downloader.
    tesk::OutboundPolicy policy;
    auto checked = std::make_unique<HttpDownloader>(QString());
    checked->checkAddresses(&policy, tesk::OutboundUse::Source);
    checked->start();

    QString out;
    // With no allow list set, the loopback address is refused: the server sees no request and one
    // line records the refusal.
    EXPECT_FALSE(checked->downloadToBuffer(target.url(QStringLiteral("/rules.zip")), out, DownloadOptions()));
    EXPECT_EQ(target.requestCount(), 0);
    EXPECT_EQ(capture.countId(9463), 1);

    // The change reaches the running downloader through the pointer. It permits both servers, so
    // what fails next is the redirect and not the address.
    policy.setAllowList(tesk::OutboundUse::Source, testsupport::loopbackNetworks());
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    int status = 0;
    DownloadOptions options;
    options.httpStatus = &status;
    // A redirect ends the download as failed, with no second request.
    EXPECT_FALSE(checked->waitForDownload(turning.url(QStringLiteral("/rules.zip")), &buffer, options));
    EXPECT_EQ(turning.requestCount(), 1);
    EXPECT_EQ(target.requestCount(), 0);
    // Stops the downloader while the buffer and the status it was given are still alive; both are
    // destroyed before it.
    checked->waitForeverForQuit();
}

TEST_F(HttpDownloaderIT, DownloadsOverTrustedTls)
{
    const testsupport::ScopedTrustedAuthority trust(pki().authority.certificate);
    TestHttpServer server([](const TestRequest&) { return answer("secret payload"); }, pki().server);
    QString out;
    EXPECT_TRUE(downloader->downloadToBuffer(server.url(QStringLiteral("/pkg")), out, DownloadOptions()));
    EXPECT_EQ(out, QStringLiteral("secret payload"));
    // The failing handshake in the next test logs this id, so its absence means that no
    // certificate error was reported.
    EXPECT_EQ(capture.linesWithId(486).size(), 0);
}

TEST_F(HttpDownloaderIT, FailsOnAnUntrustedCertificateAndLogsTheChain)
{
    // The authority is not trusted in this test, so the handshake fails and no HTTP request
    // reaches the server.
    TestHttpServer server([](const TestRequest&) { return answer("never"); }, pki().server);
    QBuffer target;
    target.open(QIODevice::ReadWrite);
    const auto result = fetch(server.url(QStringLiteral("/pkg")), &target);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    EXPECT_EQ(result->errorString, QStringLiteral("SslHandshakeFailedError"));
    EXPECT_EQ(server.requestCount(), 0);

    const QList<QString> summary = capture.linesWithId(486);
    ASSERT_EQ(summary.size(), 1);
    const QList<QString> errors = capture.linesWithId(497);
    // The number of certificate errors is left open; it only has to agree with the count in the
    // summary line.
    ASSERT_GE(errors.size(), 1);
    EXPECT_TRUE(summary.at(0).contains(QStringLiteral("count='%1'").arg(errors.size()))) << summary.at(0).toStdString();
    EXPECT_EQ(capture.linesWithId(1220).size(), 1);
    const QList<QString> chain = capture.linesWithId(1221);
    // One entry, the server's own certificate at index 0; the issuing authority is not listed as a
    // second.
    ASSERT_EQ(chain.size(), 1);
    EXPECT_TRUE(chain.at(0).contains(QLatin1String("index='0'")));
    // The MD5 digest serves as a fingerprint that ties the logged entry to the certificate the
    // server presented.
    EXPECT_TRUE(chain.at(0).contains(
        QStringLiteral("digest='\"%1\"'")
            .arg(QString::fromLatin1(pki().server.certificate.digest(QCryptographicHash::Md5).toHex()))))
        << chain.at(0).toStdString();
    EXPECT_TRUE(chain.at(0).contains(QLatin1String("issuerCommonName='QList(\"Quillon Test CA\")'")));
    EXPECT_TRUE(chain.at(0).contains(QLatin1String("subjectCommonName='QList(\"127.0.0.1\")'")));
    EXPECT_EQ(capture.linesWithId(1222).size(), 1);

    QString out;
    EXPECT_FALSE(downloader->downloadToBuffer(server.url(QStringLiteral("/pkg")), out, DownloadOptions()));
}

TEST_F(HttpDownloaderIT, FailsWhenTheTargetRefusesTheData)
{
    TestHttpServer server([](const TestRequest&) {
        // The answer has no Content-Length and ends when the connection closes, so the failure
        // cannot come from a size comparison.
        return TestResponse{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nunwritable", true};
    });
    QBuffer readOnly;
    // Opened for reading only, the buffer rejects every write.
    readOnly.open(QIODevice::ReadOnly);
    const auto result = fetch(server.url(QStringLiteral("/data")), &readOnly);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    EXPECT_TRUE(result->errorString.startsWith(
        QStringLiteral("Cannot write the download of %1: ").arg(server.url(QStringLiteral("/data")).toString())))
        << result->errorString.toStdString();
    EXPECT_FALSE(downloader->waitForDownload(server.url(QStringLiteral("/data")), &readOnly, DownloadOptions()));
}

TEST_F(HttpDownloaderIT, ReportsTheSizeOfARunningDownloadIntoAFile)
{
    // Sends 1000 of 5000 announced bytes and then stalls, which keeps the download running while
    // its size is queried. For the same reason the test calls download() directly: fetch() would
    // wait for the end.
    TestHttpServer server(
        [](const TestRequest&) { return stalledAfter("Content-Length: 5000\r\n", QByteArray(1000, 'x')); });
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("pkg.bin")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(downloader->download(server.url(QStringLiteral("/pkg")), &file, DownloadOptions()));

    EXPECT_TRUE(spinUntil([&] { return downloader->getDownloadedSize(file.fileName()) == 1000; }, 10000));
    // The lookup goes by file path and must accept other spellings of it: a double slash or a
    // "/./" still finds the download. A path without a running download gives -1.
    EXPECT_EQ(downloader->getDownloadedSize(dir.path() + QStringLiteral("//pkg.bin")), 1000);
    EXPECT_EQ(downloader->getDownloadedSize(dir.path() + QStringLiteral("/./pkg.bin")), 1000);
    EXPECT_EQ(downloader->getDownloadedSize(dir.path() + QStringLiteral("/other.bin")), -1);

    // The file must outlive the download: stop before it goes.
    downloader->waitForeverForQuit();
    EXPECT_EQ(downloader->getDownloadedSize(file.fileName()), -1);
}

TEST_F(HttpDownloaderIT, StopEndsRunningDownloadsAsFailures)
{
    TestHttpServer server([](const TestRequest&) { return stalledAfter("Content-Length: 100\r\n", "partial"); });

    QBuffer asyncTarget;
    asyncTarget.open(QIODevice::ReadWrite);
    bool asyncDone = false;
    QObject receiver;
    QObject::connect(downloader.get(), &HttpDownloader::downloadDone_signal, &receiver,
                     [&asyncDone](DownloadResource* resource) {
                         // The slot owns the resource, so it must delete it if the signal comes
                         // after all.
                         asyncDone = true;
                         delete resource;
                     });
    ASSERT_TRUE(downloader->download(server.url(QStringLiteral("/async")), &asyncTarget, DownloadOptions()));

    QBuffer blockingTarget;
    blockingTarget.open(QIODevice::ReadWrite);
    std::atomic<int> blockingResult{-1};
    // The blocking call needs its own thread, because this one has to stop the downloader
    // meanwhile. The result is atomic as two threads use it; -1 means that the call has not
    // returned.
    std::thread waiter([&] {
        blockingResult = downloader->waitForDownload(server.url(QStringLiteral("/blocking")), &blockingTarget,
                                                     DownloadOptions())
                             ? 1
                             : 0;
    });
    // Kept for later instead of asserted here: leaving the test with an unjoined std::thread would
    // terminate the process.
    const bool bothStarted = spinUntil([&] { return server.requestCount() == 2; }, 10000);
    // Stopping is what releases the waiting thread, so it comes before the join.
    downloader->waitForeverForQuit();
    waiter.join();
    ASSERT_TRUE(bothStarted);

    EXPECT_EQ(blockingResult, 0);
    // The condition is never true, so this waits the full 200 ms and gives a late completion
    // signal the chance to show up.
    spinUntil([] { return false; }, 200);
    EXPECT_FALSE(asyncDone);

    QBuffer late;
    late.open(QIODevice::ReadWrite);
    // A stopped downloader refuses new work, so the server's count stays at 2.
    EXPECT_FALSE(downloader->waitForDownload(server.url(QStringLiteral("/late")), &late, DownloadOptions()));
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(HttpDownloaderIT, ManyShortBlockingDownloadsFromTwoThreadsAllReturn)
{
    // The body repeats the request path, so each caller can tell its own answer from one meant for
    // the other thread.
    TestHttpServer server([](const TestRequest& request) { return answer(request.path); });
    constexpr int perThread = 100;
    // Both threads increment this, so it must be atomic. They also use the test's locals by
    // reference and are joined before those go.
    std::atomic<int> delivered{0};
    const auto run = [&](const QString& prefix) {
        for (int i = 0; i < perThread; ++i) {
            const QString path = prefix + QString::number(i);
            QString out;
            if (downloader->downloadToBuffer(server.url(path), out, DownloadOptions()) && out == path)
                ++delivered;
        }
    };
    std::thread first(run, QStringLiteral("/first/"));
    std::thread second(run, QStringLiteral("/second/"));
    first.join();
    second.join();
    // One lost or mixed-up answer leaves the total below 200, and a call that never returned would
    // block the joins above.
    EXPECT_EQ(delivered, 2 * perThread);
}

TEST(HttpDownloaderTest, RefusesANullDeviceAndAStoppedDownloader)
{
    // Deliberately not started, so the first checks meet a downloader that is not running.
    HttpDownloader downloader(QStringLiteral("http://127.0.0.1:9"));
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    const QUrl url(QStringLiteral("http://127.0.0.1:9/x"));

    EXPECT_FALSE(downloader.download(url, nullptr, DownloadOptions()));
    EXPECT_FALSE(downloader.waitForDownload(url, nullptr, DownloadOptions()));
    // Not running: every blocking call returns at once.
    EXPECT_FALSE(downloader.waitForDownload(url, &buffer, DownloadOptions()));
    EXPECT_EQ(downloader.getDownloadedSize(QStringLiteral("/tmp/x")), -1);

    downloader.start();
    // Repeated after the start: now the null device alone can be the reason for the refusal.
    EXPECT_FALSE(downloader.waitForDownload(url, nullptr, DownloadOptions()));
}

TEST(HttpDownloaderTest, BaseAddressGainsATrailingSlash)
{
    struct Case
    {
        QString configured;
        QString expected;
    };
    // The slash matters for relative names: by the URL rules "pkg.zip" against "/files" replaces
    // the last segment and gives "/pkg.zip", while "/files/" gives "/files/pkg.zip". It is added
    // without looking for an existing one, so the second row ends in two.
    const Case cases[] = {
        {QStringLiteral("http://updates.example/files"), QStringLiteral("http://updates.example/files/")},
        {QStringLiteral("http://updates.example/files/"), QStringLiteral("http://updates.example/files//")},
    };
    for (const Case& c : cases) {
        HttpDownloader downloader(c.configured);
        EXPECT_EQ(downloader.getBaseAddress().toString(), c.expected);
        // The setter must apply the same rule as the constructor.
        downloader.setBaseAddress(QStringLiteral("https://mirror.example"));
        EXPECT_EQ(downloader.getBaseAddress().toString(), QStringLiteral("https://mirror.example/"));
    }
}

} // namespace
