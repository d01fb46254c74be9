/*
 * Runs the download engine on its own thread against small HTTP and TLS servers and checks what
 * each download leaves behind: status, error details, byte counts, file content, log lines and the
 * requests the server saw. A test hands the engine a URL, a file, options and a data id, then
 * waits until the returned resource reports that it is finished. The fixture keeps the files alive
 * beside the engine and hands out log lines in portions, so that a case sees just its own. Minute
 * length and outbound policy must be set before the engine's thread starts. The last two tests
 * build their own engines to check what happens to waiting and running downloads when the thread
 * ends.
 */
#include "core/download/basedownloader.h"

#include "core/coreconstants.h"

#include "common/foundation/logtestsupport.h"
#include "support/outboundtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/testhttpserver.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tesk::core {

class BaseDownloaderTestAccess
{
public:
    // Before the engine's thread starts.
    static void shortenMinutes(BaseDownloader& engine, qint64 milliseconds) { engine.minuteMs = milliseconds; }
};

} // namespace tesk::core

namespace tesk::core {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DownloadStatus. A status missing from the table prints as an empty text.
inline void PrintTo(DownloadStatus status, std::ostream* os)
{
    *os << DOWNLOAD_STATUS_TO_STRING.value(status).toStdString();
}

} // namespace tesk::core

namespace basedownloader_it {

using tesk::core::BaseDownloader;
using tesk::core::BaseDownloaderTestAccess;
using tesk::core::BaseDownloadOptions;
using tesk::core::BaseDownloadResource;
using tesk::core::DownloadStatus;
using testsupport::httpResponse;
using testsupport::spinUntil;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

// A time-out "minute" of the engine under test.
constexpr qint64 testMinuteMs = 300;
// An upper bound for waits that normally end much sooner. It is 100 test minutes (30000 / 300), so
// the engine's one-minute time-out fires long before a test gives up.
constexpr int finishWaitMs = 30000;

// Made on first use and shared by the TLS tests, so authority and server certificate match
// wherever they are used together.
const testsupport::TestPki& pki()
{
    static const testsupport::TestPki made = testsupport::makeTestPki();
    return made;
}

// With -1 the size is unknown until an answer tells it, and the redirect limit is the engine's
// own, which lets four redirects pass and refuses the fifth.
BaseDownloadOptions options(qint64 expectedSize = -1, int maxRedirects = -1)
{
    BaseDownloadOptions made;
    made.verb = "GET";
    made.expectedSize = expectedSize;
    made.maxRedirects = maxRedirects;
    return made;
}

// The stall interval of the cases whose attempt after a stall must end on
// its own: its progress starts the stall timer again, and a loaded sanitizer
// build can hold the answer's end back for several hundred milliseconds.
constexpr int stallMs = 1000;

// The retries count restarts, not attempts: 3 retries allow 4 requests. Size and redirect limit
// stay at the defaults of options().
BaseDownloadOptions stalling(int intervalMs, int retries)
{
    BaseDownloadOptions made = options();
    made.stallIntervalMs = intervalMs;
    made.stallRetries = retries;
    return made;
}

TestResponse redirectTo(const QByteArray& location)
{
    // The body must never reach the target file.
    return httpResponse(302, "the body of a redirect answer", "Location: " + location + "\r\n");
}

// Headers, then the body in one piece, then silence on an open connection.
// Without a length the body runs to the close. The network layer reports
// progress only once 150 ms have passed since the request, so the body comes
// 200 ms after the headers: its one report starts the stall timer after the
// whole body is on its way to the file, however slow the machine, and the
// stall cannot cut it short.
TestResponse stalledAfter(const QByteArray& head, const QByteArray& body)
{
    // The false keeps the connection open after the body. The client then has neither a full
    // length nor a close to end on, and its stall timer must do it.
    TestResponse response("HTTP/1.1 200 OK\r\n" + (head.isEmpty() ? QByteArray("Connection: close\r\n") : head) + "\r\n",
                          false);
    response.pieces = {body};
    response.pieceIntervalMs = 200;
    return response;
}

TestResponse silence()
{
    // Not a single byte and no close, so the client sees no progress and no error.
    return TestResponse{QByteArray(), false};
}

// The log lines of the id that contain the fragment.
int countOf(const QList<QString>& lines, quint64 id, const QString& fragment = QString())
{
    // An empty fragment is contained in any line, so the default counts all lines of the id.
    return int(testsupport::linesOf(lines, id, fragment).size());
}

class BaseDownloaderIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Minute length and policy are set before start(), because from then on the engine's
        // thread may read them. The servers listen on loopback addresses, which need a policy that
        // lets them through.
        BaseDownloaderTestAccess::shortenMinutes(engine, testMinuteMs);
        engine.setOutboundPolicy(&outbound);
        engine.start();
    }

    // A download into a new file of the test's folder, which the engine opens.
    std::unique_ptr<BaseDownloadResource> start(const QUrl& url, const BaseDownloadOptions& with,
                                                const QString& dataId = QStringLiteral("data-1"))
    {
        // Numbering by the files made so far gives a new name per download: target-0, target-1 and
        // so on. No case can thus find content left by another.
        auto file = std::make_unique<QFile>(folder.filePath(QStringLiteral("target-%1").arg(files.size())));
        std::unique_ptr<BaseDownloadResource> resource(engine.download(url, file.get(), with, dataId));
        // The engine works with the bare pointer, so the file is kept until the fixture ends.
        // Moving the unique_ptr does not move the QFile. The file is kept even when the download
        // was refused, so that files.back() belongs to the latest call.
        files.push_back(std::move(file));
        return resource;
    }

    // A failed start or a wait that runs out is recorded here, but the resource is returned all
    // the same; callers assert on it before they use it, since it may be null.
    std::unique_ptr<BaseDownloadResource> fetch(const QUrl& url, const BaseDownloadOptions& with)
    {
        std::unique_ptr<BaseDownloadResource> resource = start(url, with);
        EXPECT_TRUE(resource);
        if (resource) {
            EXPECT_TRUE(spinUntil([&resource] { return resource->isFinished(); }, finishWaitMs))
                << url.toString().toStdString();
        }
        return resource;
    }

    // What the last download left on disk.
    QByteArray lastContent() const
    {
        // A second QFile opened by name sees what has reached the disk, not what the engine's own
        // QFile may still buffer. The text "(missing)" keeps an absent file apart from an empty
        // one.
        QFile reader(files.back()->fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray("(missing)");
    }

    // A failed stat gives 0, which no expected mode equals. The mask drops the file type and keeps
    // the permission bits.
    mode_t lastMode() const
    {
        struct stat status = {};
        if (::stat(QFile::encodeName(files.back()->fileName()).constData(), &status) != 0)
            return 0;
        return status.st_mode & 0777;
    }

    // The lines logged since the previous call.
    QList<QString> newLines()
    {
        // The capture returns all lines since it began, so seenLines marks where the last call
        // stopped. With 12 lines seen and 15 now captured, the result is the last 3.
        const QList<QString> all = capture.sync();
        const QList<QString> fresh = all.mid(seenLines);
        seenLines = all.size();
        return fresh;
    }

    testsupport::LogCapture capture;
    qsizetype seenLines = 0;
    QTemporaryDir folder;
    std::vector<std::unique_ptr<QFile>> files;
    testsupport::LoopbackPolicy outbound;
    // Declared last and therefore destroyed first: the engine is gone before the policy it points
    // to, the files it writes and the folder that holds them.
    BaseDownloader engine;
};

TestResponse plainRoute(const TestRequest& request)
{
    const QByteArray path = request.path;
    if (path == "/len")
        return httpResponse(200, "hello world");
    if (path == "/nolen")
        return TestResponse{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", true};
    if (path == "/long")
        return httpResponse(200, QByteArray(100, 'L'));
    if (path == "/short")
        return httpResponse(200, "abc");
    if (path.startsWith("/hop/")) {
        // The number is the count of redirects still to come. "/hop/4" leads over 3, 2 and 1 to
        // "/hop/0", which makes four redirects and five requests.
        const int left = path.mid(5).toInt();
        return left == 0 ? httpResponse(200, "landed") : redirectTo("/hop/" + QByteArray::number(left - 1));
    }
    if (path == "/dir/rel")
        return redirectTo("../len");
    if (path == "/tofile")
        return redirectTo("file:///etc/hostname");
    // Closes without sending a byte, so the client has no status line to go by.
    if (path == "/drop")
        return TestResponse{QByteArray(), true};
    return httpResponse(404, "no such file");
}

TEST_F(BaseDownloaderIT, DownloadsEndWithTheStatusDetailsAndLogOfTheirAnswer)
{
    TestHttpServer server(plainRoute);
    struct LogCount
    {
        quint64 id;
        int count;
        QString fragment;
    };
    // A size or redirect limit of -1 leaves the choice to the engine. A requests value of -1
    // leaves the number unchecked, for the cases where the network layer may ask again by itself.
    struct Case
    {
        const char* name;
        QString path;
        qint64 expectedSize;
        int maxRedirects;
        DownloadStatus status;
        QString details;
        QByteArray content;
        qsizetype requests;
        QList<LogCount> logs;
    };
    const QString limit = QStringLiteral("Reach redirect limit");
    const QString connection = QStringLiteral("Connection error");
    const QString unsupported = QStringLiteral("Unsupported URL scheme");
    // A limit of 0 or 1 refuses the first redirect, and 2 lets the one redirect of "/hop/1"
    // through. The default acts like 5: "/hop/5" is asked for down to "/hop/1", five requests, and
    // the redirect that this last one answers is refused with count='4'.
    const QList<Case> cases = {
        {"length learned", "/len", -1, -1, DownloadStatus::DownloadSuccess, "", "hello world", 1,
         {{4156, 1, "[INFO"}, {4172, 1, "result='success'"}}},
        {"length known", "/len", 11, -1, DownloadStatus::DownloadSuccess, "", "hello world", 1, {}},
        // The body ends with the connection; when the close overtakes the
        // answer on a loaded machine, the network layer asks once more.
        {"no length, size unknown", "/nolen", -1, -1, DownloadStatus::DownloadSuccess, "", "hello world", -1, {}},
        {"short body, known size", "/short", 10, -1, DownloadStatus::DownloadFailed,
         "Content length mismatched", "abc", 1, {{4172, 1, "result='failed', error='Content length mismatched'"}}},
        // The chunk that crosses the size is written before the check fails.
        {"long body, known size", "/long", 10, -1, DownloadStatus::DownloadFailed, "Data writing error",
         QByteArray(100, 'L'), 1, {{4157, 1, "[WARNING]"}}},
        {"four redirects followed", "/hop/4", -1, -1, DownloadStatus::DownloadSuccess, "", "landed", 5,
         {{4173, 4, "[DEBUG"}, {4159, 0, ""}}},
        {"fifth redirect fails", "/hop/5", -1, -1, DownloadStatus::DownloadFailed, limit, "", 5,
         {{4159, 1, "[WARNING]"}, {4159, 1, "count='4'"}}},
        {"redirect limit 0", "/hop/1", -1, 0, DownloadStatus::DownloadFailed, limit, "", 1, {{4159, 1, "count='0'"}}},
        {"redirect limit 1", "/hop/1", -1, 1, DownloadStatus::DownloadFailed, limit, "", 1, {{4159, 1, "count='0'"}}},
        {"redirect limit 2", "/hop/1", -1, 2, DownloadStatus::DownloadSuccess, "", "landed", 2, {}},
        {"relative redirect", "/dir/rel", -1, -1, DownloadStatus::DownloadSuccess, "", "hello world", 2,
         {{4173, 1, "/len"}}},
        {"redirect to a file", "/tofile", -1, -1, DownloadStatus::DownloadFailed, unsupported, "", 1, {}},
        {"file scheme", "file:///etc/hostname", -1, -1, DownloadStatus::DownloadFailed, unsupported, "", 0,
         {{4156, 0, ""}}},
        // The network layer itself asks again once when a connection closes before any answer.
        {"dropped connection", "/drop", -1, -1, DownloadStatus::DownloadFailed, connection, "", -1,
         {{4166, 1, "error='RemoteHostClosedError'"}}},
        // The body of an error answer never reaches the file.
        {"error answer", "/missing", -1, -1, DownloadStatus::DownloadFailed, connection, "", 1,
         {{4166, 1, "error='ContentNotFoundError'"}}},
    };
    // The cases share one server whose count keeps growing, so each case is judged by the
    // difference from the count before it.
    qsizetype requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path without a leading slash is a complete URL of its own and does not go to the test
        // server, as with the file scheme.
        const QUrl url = c.path.startsWith(QLatin1Char('/')) ? server.url(c.path) : QUrl(c.path);
        const std::unique_ptr<BaseDownloadResource> resource = fetch(url, options(c.expectedSize, c.maxRedirects));
        ASSERT_TRUE(resource);
        EXPECT_EQ(resource->getStatus(), c.status);
        EXPECT_EQ(resource->getErrorDetails(), c.details);
        // Bytes written count even when the download fails: "/long" reports all 100 although 10
        // were expected, and "/short" reports 3.
        EXPECT_EQ(resource->getDownloadedBytes(), c.content.size());
        EXPECT_EQ(lastContent(), c.content);
        // Checked for failed downloads as well: a target file is readable and writable by its
        // owner alone, whatever the outcome.
        EXPECT_EQ(lastMode(), mode_t(0600));
        if (c.status == DownloadStatus::DownloadSuccess) {
            // Holds also for "/nolen", where no header gave a length: after a success the size is
            // that of the body received.
            EXPECT_EQ(resource->getSize(), c.content.size());
        }
        // A finished download has no progress to report, whether it succeeded or failed; a running
        // one gives 0 or more, as the cancel test shows.
        EXPECT_EQ(resource->getDownloadProgress(), -1);
        if (c.requests >= 0) {
            EXPECT_EQ(server.requestCount() - requestsBefore, c.requests);
        }
        requestsBefore = server.requestCount();
        const QList<QString> lines = newLines();
        for (const LogCount& log : c.logs)
            EXPECT_EQ(countOf(lines, log.id, log.fragment), log.count) << log.id << " " << log.fragment.toStdString();
    }
}

TEST_F(BaseDownloaderIT, ARedirectThatLeavesHttpsIsRefusedWithoutFetching)
{
    const testsupport::ScopedTrustedAuthority trusted(pki().authority.certificate);
    TestHttpServer plain([](const TestRequest&) { return httpResponse(200, "downgraded"); });
    // Taken before the TLS server is made, whose handler refers to it. The plain server is up and
    // would answer, so a count of 0 at the end means the engine never asked.
    const QUrl downgrade = plain.url(QStringLiteral("/landing"));
    TestHttpServer secure(
        [&downgrade](const TestRequest& request) {
            return request.path == "/direct" ? httpResponse(200, "over tls")
                                             : redirectTo(downgrade.toString().toUtf8());
        },
        pki().server);

    // Trusted: the refusal below is not a TLS failure.
    const auto direct = fetch(secure.url(QStringLiteral("/direct")), options());
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->getStatus(), DownloadStatus::DownloadSuccess);
    EXPECT_EQ(lastContent(), QByteArray("over tls"));

    const auto refused = fetch(secure.url(QStringLiteral("/go")), options());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getStatus(), DownloadStatus::DownloadFailed);
    // The details name both addresses in full, the one that redirected first and the refused
    // target second.
    EXPECT_EQ(refused->getErrorDetails(), QStringLiteral("Redirect from %1 to %2 refused: it leaves HTTPS")
                                              .arg(secure.url(QStringLiteral("/go")).toString(), downgrade.toString()));
    EXPECT_EQ(lastContent(), QByteArray());
    EXPECT_EQ(plain.requestCount(), 0);
}

// Each hop is checked as a first request: a redirect to a name that leads
// inside is refused with the policy's reason before anything is asked.
TEST_F(BaseDownloaderIT, ARedirectToARefusedAddressEndsTheDownloadUnsent)
{
    testsupport::ScriptedResolver resolver;
    resolver.answer(QStringLiteral("outside.test"), {{QHostAddress(QHostAddress::LocalHost)}});
    resolver.install(outbound);
    outbound.setAllowList(tesk::OutboundUse::Download, {QStringLiteral("outside.test")});
    TestHttpServer inside([](const TestRequest&) { return httpResponse(200, "inside"); });
    TestHttpServer turning([&inside](const TestRequest& request) {
        return request.path == "/direct"
                   ? httpResponse(200, "outside")
                   : redirectTo("http://inside.test:" + QByteArray::number(inside.port()) + "/secret");
    });
    // Shows that the resolver and the list let the first name through, so the refusal below must
    // come from the redirect's target.
    const auto direct = fetch(QUrl(QStringLiteral("http://outside.test:%1/direct").arg(turning.port())), options());
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->getStatus(), DownloadStatus::DownloadSuccess);
    EXPECT_EQ(lastContent(), QByteArray("outside"));

    const auto refused = fetch(QUrl(QStringLiteral("http://outside.test:%1/go").arg(turning.port())), options());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getStatus(), DownloadStatus::DownloadFailed);
    EXPECT_EQ(refused->getErrorDetails(),
              QStringLiteral("Cannot connect to host \"inside.test\": address 127.0.0.1 is a loopback address"));
    EXPECT_EQ(lastContent(), QByteArray());
    EXPECT_EQ(inside.requestCount(), 0);
}

TEST_F(BaseDownloaderIT, AnUntrustedCertificateIsLoggedWithItsChain)
{
    // No ScopedTrustedAuthority here, so the certificate that the redirect test above accepts is
    // unknown to the client.
    TestHttpServer secure([](const TestRequest&) { return httpResponse(200, "never"); }, pki().server);

    const auto resource = fetch(secure.url(QStringLiteral("/file")), options());
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadFailed);
    EXPECT_EQ(resource->getErrorDetails(), QStringLiteral("Connection error"));
    EXPECT_EQ(lastContent(), QByteArray());
    // The handshake fails before any HTTP is sent, so the server never gets a request to count.
    EXPECT_EQ(secure.requestCount(), 0);

    const QList<QString> lines = newLines();
    const QList<QString> summary = testsupport::linesOf(lines, 4168);
    ASSERT_EQ(summary.size(), 1);
    // How many errors a TLS library reports for one certificate can differ, so the number is read
    // from the summary line. It must be at least 1 and equal the number of 4171 lines.
    const QRegularExpressionMatch count = QRegularExpression(QStringLiteral("count='(\\d+)'")).match(summary.at(0));
    ASSERT_TRUE(count.hasMatch()) << summary.at(0).toStdString();
    EXPECT_GE(count.captured(1).toInt(), 1);
    EXPECT_EQ(countOf(lines, 4171, "[WARNING]"), count.captured(1).toInt());
    EXPECT_EQ(countOf(lines, 4169, "[WARNING]"), 1);
    EXPECT_GE(countOf(lines, 4166, "SslHandshakeFailedError"), 1);

    // The server presents its own certificate only.
    const QList<QString> items = testsupport::linesOf(lines, 4170);
    ASSERT_EQ(items.size(), 1);
    const QString digest = QString::fromLatin1(pki().server.certificate.digest(QCryptographicHash::Md5).toHex());
    // The digest must match exactly, while the certificate's names may be anything, even empty.
    // The closing $ makes sure that the line ends with the message id, with no further field after
    // it.
    const QRegularExpression nine(
        QStringLiteral("Certificate chain item, cert='.+', index='0', digest='\"%1\"', issuerOrganization='.*', "
                       "issuerOrganizationalUnitName='.*', issuerCommonName='.*', subjectOrganization='.*', "
                       "subjectOrganizationalUnitName='.*', subjectCommonName='.*' \\[msgid: 4170\\]$")
            .arg(digest));
    EXPECT_TRUE(nine.match(items.at(0)).hasMatch()) << items.at(0).toStdString();
}

TEST_F(BaseDownloaderIT, UserInfoOfAnAddressNeverReachesTheLog)
{
    TestHttpServer server(plainRoute);
    // One redirect makes the engine log a line of id 4156 for each of two requests and one of id
    // 4173 between them, so the search covers the first address and the one derived from it.
    QUrl url = server.url(QStringLiteral("/hop/1"));
    url.setUserInfo(QStringLiteral("reader:s3cr3t-pass"));

    const auto resource = fetch(url, options());
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadSuccess);
    const QList<QString> lines = newLines();
    EXPECT_EQ(countOf(lines, 4156), 2);
    EXPECT_EQ(countOf(lines, 4173), 1);
    // Name and password are both looked for. Comparing with an empty list prints the offending
    // lines on a failure, which a bare count would not.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {QStringLiteral("s3cr3t-pass"), QStringLiteral("reader")}),
              QList<QString>());
}

TEST_F(BaseDownloaderIT, AStallFailsOrRestartsFromTheFirstByte)
{
    struct Case
    {
        const char* name;
        int retries;
        DownloadStatus status;
        QString details;
        QByteArray content;
        qsizetype requests;
    };
    // Restarted attempts write from the start; the file holds the last one's content only.
    const Case cases[] = {
        {"no restart", 0, DownloadStatus::DownloadFailed, "Server took too long to respond", QByteArray(1000, 'a'), 1},
        {"three restarts", 3, DownloadStatus::DownloadSuccess, "", "fresh", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> attempts{0};
        TestHttpServer server([&attempts](const TestRequest&) {
            // Attempts 1 to 3 send 1000 bytes of 'a', 'b' and 'c' and then stall; the fourth sends
            // five bytes, "fresh". Were the file not emptied on a restart, 995 old bytes would
            // follow them. Without restarts the 1000 bytes of 'a' stay in the file although the
            // download failed.
            const int attempt = ++attempts;
            return attempt <= 3 ? stalledAfter("", QByteArray(1000, char('a' + attempt - 1)))
                                : httpResponse(200, "fresh");
        });

        const auto resource = fetch(server.url(QStringLiteral("/slow")), stalling(stallMs, c.retries));
        ASSERT_TRUE(resource);
        EXPECT_EQ(resource->getStatus(), c.status);
        EXPECT_EQ(resource->getErrorDetails(), c.details);
        EXPECT_EQ(lastContent(), c.content);
        ASSERT_EQ(server.requestCount(), c.requests);
        for (const TestRequest& request : server.requests()) {
            EXPECT_EQ(request.path, QByteArray("/slow"));
            // No Range header may appear: a restart asks for the whole resource again instead of
            // going on where the last attempt stopped.
            EXPECT_FALSE(request.headers.contains("range"));
        }
        const QList<QString> lines = newLines();
        EXPECT_EQ(countOf(lines, 4160, "[INFO"), c.retries == 0 ? 1 : 3);
        EXPECT_EQ(countOf(lines, 4161, "[WARNING]"), c.retries == 0 ? 1 : 0);
    }
}

TEST_F(BaseDownloaderIT, ASlowBodyKeepsItsAttemptAliveAfterARestart)
{
    // The first attempt passes 6000 bytes and stalls; the second sends less in
    // steady pieces, and its own progress must keep its stall timer from firing.
    constexpr int pieces = 20;
    constexpr int pieceBytes = 260;
    std::atomic<int> attempts{0};
    TestHttpServer server([&attempts](const TestRequest&) {
        if (++attempts == 1)
            return stalledAfter("", QByteArray(6000, 'a'));
        TestResponse slow{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true};
        for (int piece = 0; piece < pieces; ++piece)
            slow.pieces.append(QByteArray(pieceBytes, char('0' + piece % 10)));
        slow.pieceIntervalMs = 200;
        return slow;
    });

    // The second attempt (4000 ms) outlasts the stall interval and stays below
    // the first one's mark; each piece is a step of progress. A loaded
    // sanitizer build holds the network thread's deliveries back for up to
    // about two seconds, so the interval leaves room for that.
    const auto resource = fetch(server.url(QStringLiteral("/pieces")), stalling(3000, 1));
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadSuccess);
    EXPECT_EQ(resource->getErrorDetails(), QString());
    EXPECT_EQ(resource->getDownloadedBytes(), pieces * pieceBytes);
    // The first piece consists of '0' characters, so an 'a' here would be a remnant of the first
    // attempt.
    EXPECT_EQ(lastContent().left(pieceBytes), QByteArray(pieceBytes, '0'));
    EXPECT_EQ(lastContent().size(), pieces * pieceBytes);
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(BaseDownloaderIT, ASizeLearnedBeforeARestartHoldsAgainstAShorterBody)
{
    std::atomic<int> attempts{0};
    TestHttpServer server([&attempts](const TestRequest&) {
        // The first answer announces 5000 bytes and stalls after 1000. The second is complete in
        // itself with a length of 5, but the size learned first stays in force, so 5 against 5000
        // is a mismatch.
        return ++attempts == 1 ? stalledAfter("Content-Length: 5000\r\n", QByteArray(1000, 'a'))
                               : httpResponse(200, "fresh");
    });

    const auto resource = fetch(server.url(QStringLiteral("/learned")), stalling(stallMs, 1));
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->getSize(), 5000);
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadFailed);
    EXPECT_EQ(resource->getErrorDetails(), QStringLiteral("Content length mismatched"));
    // The count starts again with the restart: 5, not 1005.
    EXPECT_EQ(resource->getDownloadedBytes(), 5);
}

TEST_F(BaseDownloaderIT, ASilentServerEndsOnlyByTheOverallTimeOut)
{
    TestHttpServer server([](const TestRequest&) { return silence(); });
    // No progress ever starts the stall timer, however short.
    BaseDownloadOptions with = stalling(50, 0);
    // One shortened minute, 300 ms, which is six times the stall interval. A stall timer running
    // from the start would fire first and end the download with another status.
    with.timeoutMinutes = 1;

    const std::unique_ptr<BaseDownloadResource> resource =
        start(server.url(QStringLiteral("/silent")), with, QStringLiteral("silent-7"));
    ASSERT_TRUE(resource);
    ASSERT_TRUE(spinUntil([&resource] { return resource->isFinished(); }, finishWaitMs));
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadTimeout);
    // A time-out has a status of its own, so the details stay empty, unlike those of a stall.
    EXPECT_EQ(resource->getErrorDetails(), QString());
    EXPECT_EQ(server.requestCount(), 1);
    const QList<QString> lines = newLines();
    EXPECT_EQ(countOf(lines, 4164, "context->dataId='silent-7'"), 1);
    EXPECT_EQ(countOf(lines, 4160), 0);
}

TEST_F(BaseDownloaderIT, ADownloadIsUnfinishedWhileARedirectOrRestartIsSetUp)
{
    // Seen by the server as each request arrives, that is while the engine sets up that attempt.
    std::atomic<BaseDownloadResource*> watched{nullptr};
    std::atomic<int> finishedSeen{0};
    std::atomic<int> attempts{0};
    TestHttpServer server([&](const TestRequest&) {
        // The first request is redirected, the second stalls after 1000 bytes and the third
        // completes, so one download passes through a redirect and a restart.
        const int attempt = ++attempts;
        if (attempt > 1 && watched.load() && watched.load()->isFinished())
            ++finishedSeen;
        if (attempt == 1)
            return redirectTo("/next");
        return attempt == 2 ? stalledAfter("", QByteArray(1000, 's')) : httpResponse(200, "done");
    });

    std::unique_ptr<BaseDownloadResource> resource = start(server.url(QStringLiteral("/first")), stalling(stallMs, 1));
    ASSERT_TRUE(resource);
    watched = resource.get();
    ASSERT_TRUE(spinUntil([&resource] { return resource->isFinished(); }, finishWaitMs));
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_EQ(finishedSeen.load(), 0);
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadSuccess);
    EXPECT_EQ(lastContent(), QByteArray("done"));
}

TEST_F(BaseDownloaderIT, CancelEndsARunningDownloadAndNoRedirectRestartsIt)
{
    TestHttpServer elsewhere([](const TestRequest&) { return httpResponse(200, "must not be fetched"); });
    const QByteArray target = elsewhere.url(QStringLiteral("/target")).toString().toUtf8();
    // A redirect whose body never ends: its target is known, its reply still runs.
    TestHttpServer server([&target](const TestRequest&) {
        // Promises 5000 bytes, sends 600 and then keeps still. The redirect is known from the
        // headers, but the reply does not finish, which leaves time to cancel in between.
        TestResponse holding("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 5000\r\n\r\n", false);
        holding.pieces = {QByteArray(300, 'r'), QByteArray(300, 'r')};
        holding.pieceIntervalMs = 200;
        return holding;
    });

    const std::unique_ptr<BaseDownloadResource> resource =
        start(server.url(QStringLiteral("/hold")), options(), QStringLiteral("data-42"));
    ASSERT_TRUE(resource);
    // The length of an answer other than 200 sets an unknown size to 0.
    ASSERT_TRUE(spinUntil([&resource] { return resource->getSize() == 0; }, finishWaitMs));
    EXPECT_EQ(resource->getDownloadProgress(), 0);
    // The id must match as a whole and in letter case: an empty id, the beginning "data-4" and the
    // upper-case form cancel nothing.
    EXPECT_FALSE(engine.cancel(QString()));
    EXPECT_FALSE(engine.cancel(QStringLiteral("data-4")));
    EXPECT_FALSE(engine.cancel(QStringLiteral("DATA-42")));
    EXPECT_FALSE(resource->isFinished());

    EXPECT_TRUE(engine.cancel(QStringLiteral("data-42")));
    // The test waits after the cancel instead of expecting the end at once, because the return
    // value says that a running download was found.
    ASSERT_TRUE(spinUntil([&resource] { return resource->isFinished(); }, finishWaitMs));
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadCancelled);
    EXPECT_EQ(resource->getErrorDetails(), QString());
    EXPECT_EQ(lastContent(), QByteArray());
    EXPECT_EQ(elsewhere.requestCount(), 0);
    EXPECT_EQ(server.requestCount(), 1);
    const QList<QString> lines = newLines();
    EXPECT_EQ(countOf(lines, 4163, "[DEBUG"), 1);
    EXPECT_EQ(countOf(lines, 4163, "dataId='data-42'"), 1);
    // The download is no longer among those the engine knows, so the same id now finds nothing.
    EXPECT_FALSE(engine.cancel(QStringLiteral("data-42")));
}

TEST_F(BaseDownloaderIT, CancelAfterTheEndChangesNothing)
{
    TestHttpServer server(plainRoute);
    const auto resource = fetch(server.url(QStringLiteral("/len")), options());
    ASSERT_TRUE(resource);
    // "data-1" is the id that start() gives by default, so the answer is false because the
    // download has ended and not because the id is unknown.
    EXPECT_FALSE(engine.cancel(QStringLiteral("data-1")));
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadSuccess);
    EXPECT_EQ(lastContent(), QByteArray("hello world"));
    EXPECT_EQ(countOf(newLines(), 4163), 0);
}

TEST_F(BaseDownloaderIT, AFileThatCannotBeOpenedStartsNothing)
{
    TestHttpServer server(plainRoute);
    // QFile does not create missing folders, so opening this path fails. The engine answers with a
    // null resource, as it does for a null file, and sends nothing.
    QFile unwritable(folder.filePath(QStringLiteral("missing/folder/target")));
    EXPECT_EQ(engine.download(server.url(QStringLiteral("/len")), &unwritable, options(), QStringLiteral("x")),
              nullptr);
    EXPECT_EQ(engine.download(server.url(QStringLiteral("/len")), nullptr, options(), QStringLiteral("x")), nullptr);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(BaseDownloaderIT, StoppingTheEngineEndsEveryDownloadItKnows)
{
    TestHttpServer server([](const TestRequest&) { return silence(); });
    std::vector<std::unique_ptr<BaseDownloadResource>> running;
    for (int i = 0; i < 3; ++i)
        running.push_back(start(server.url(QStringLiteral("/wait/%1").arg(i)), options(), QStringLiteral("d%1").arg(i)));
    // Waiting for three requests makes sure that all downloads are under way. Downloads still
    // waiting to start are the subject of the teardown test further down.
    ASSERT_TRUE(spinUntil([&server] { return server.requestCount() == 3; }, finishWaitMs));

    engine.waitForQuit();
    ASSERT_TRUE(engine.isFinished());
    for (const auto& resource : running) {
        // Checked without a further wait: once the thread has ended, nothing is left that could
        // still finish a download.
        EXPECT_TRUE(resource->isFinished());
        EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadFailed);
        EXPECT_EQ(resource->getErrorDetails(), QStringLiteral("Download stopped"));
    }

    // Nothing would ever serve a download handed to the stopped engine.
    const std::unique_ptr<BaseDownloadResource> late = start(server.url(QStringLiteral("/late")), options());
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->isFinished());
    EXPECT_EQ(late->getErrorDetails(), QStringLiteral("Download stopped"));
    EXPECT_FALSE(engine.cancel(QStringLiteral("d0")));
    EXPECT_EQ(server.requestCount(), 3);
}

// The engine goes while downloads from several threads wait for its thread,
// which a queued call holds: its destructor stops the thread, whose
// clean-up must end every download it never started, and nothing is
// fetched.
TEST(BaseDownloaderTeardownIT, DownloadsWaitingToStartEndStoppedWhenTheEngineGoes)
{
    constexpr int callers = 4;
    constexpr int perCaller = 25;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TestHttpServer server([](const TestRequest&) { return silence(); });
    std::vector<std::unique_ptr<QFile>> files;
    for (int i = 0; i < callers * perCaller; ++i)
        files.push_back(std::make_unique<QFile>(folder.filePath(QStringLiteral("target-%1").arg(i))));
    // Given its full size of 100 before the threads start, so the vector never grows while they
    // write. Thread c fills slots c * 25 to c * 25 + 24, thread 2 for example 50 to 74, so no lock
    // is needed. It lives outside the engine's scope to be looked at afterwards.
    std::vector<std::unique_ptr<BaseDownloadResource>> resources(files.size());
    {
        testsupport::LoopbackPolicy outbound;
        BaseDownloader engine;
        engine.setOutboundPolicy(&outbound);
        engine.start();
        // Policy, engine and this flag go in reverse order at the end of the scope, but the queued
        // call has written the flag before the wait below ends and does not touch it again.
        std::atomic<bool> holding{false};
        QMetaObject::invokeMethod(
            &engine,
            [&engine, &holding] {
                holding = true;
                // Until the destructor asks the thread to stop; the bound
                // only ends a broken test.
                const QDeadlineTimer bound(finishWaitMs);
                while (!engine.isInterruptionRequested() && !bound.hasExpired())
                    QThread::yieldCurrentThread();
            },
            Qt::QueuedConnection);
        // Only once the call holds the engine's thread is it certain that none of the downloads
        // handed over next can start.
        ASSERT_TRUE(spinUntil([&holding] { return holding.load(); }, finishWaitMs));
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                for (int i = c * perCaller; i < (c + 1) * perCaller; ++i) {
                    resources[size_t(i)].reset(engine.download(server.url(QStringLiteral("/never/%1").arg(i)),
                                                               files[size_t(i)].get(), options(),
                                                               QStringLiteral("d%1").arg(i)));
                }
            });
        }
        // The threads use the engine by reference, so they must have ended before the scope
        // destroys it.
        for (std::thread& thread : threads)
            thread.join();
        for (const auto& resource : resources) {
            ASSERT_TRUE(resource);
            // Still unfinished although handed over, so the end seen after the scope can only be
            // the work of the engine's clean-up.
            EXPECT_FALSE(resource->isFinished());
        }
    }
    for (const auto& resource : resources) {
        EXPECT_TRUE(resource->isFinished());
        EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadFailed);
        EXPECT_EQ(resource->getErrorDetails(), QStringLiteral("Download stopped"));
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// Its clean-up, once the loop has ended, waits until a cancel is on its way:
// the application's quit ending the loop while a scan is being cancelled.
class EndingDownloader : public BaseDownloader
{
public:
    std::atomic<bool> ending{false};
    std::atomic<bool> cancelling{false};

protected:
    void deinit() override
    {
        // Tells the test that the event loop is over while the base class has not yet dealt with
        // the downloads; the cancel is sent into this gap.
        ending = true;
        // The bound only ends a broken test.
        const QDeadlineTimer bound(finishWaitMs);
        while (!cancelling && !bound.hasExpired())
            QThread::yieldCurrentThread();
        // The base clean-up runs after the wait in any case, even when the bound has passed, so
        // downloads are ended in a broken test too.
        BaseDownloader::deinit();
    }
};

TEST(BaseDownloaderTeardownIT, ACancelRacingTheEndOfTheLoopReturnsWithoutCancelling)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TestHttpServer server([](const TestRequest&) { return silence(); });
    // The cancel comes before, during or after the clean-up takes the
    // engine's downloads; each round ends with the engine's thread.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        QFile file(folder.filePath(QStringLiteral("target-%1").arg(round)));
        std::unique_ptr<BaseDownloadResource> resource;
        std::atomic<bool> returned{false};
        // Starts as true, the value the test must not see, so the final check rests on what
        // cancel() returned.
        std::atomic<bool> answer{true};
        // Declared outside the engine's scope, so that a cancel that is still blocked can be
        // joined after the engine has been destroyed.
        std::thread canceller;
        bool inTime = false;
        {
            testsupport::LoopbackPolicy outbound;
            EndingDownloader engine;
            engine.setOutboundPolicy(&outbound);
            engine.start();
            resource.reset(engine.download(server.url(QStringLiteral("/wait")), &file, options(), QStringLiteral("d")));
            ASSERT_TRUE(resource);
            // The server serves all rounds and gets one request in each, so round 0 waits for 1
            // and round 19 for 20. The download is then running when the loop ends.
            ASSERT_TRUE(spinUntil([&server, round] { return server.requestCount() == round + 1; }, finishWaitMs));
            // As the application's quit does: no interruption is asked for.
            engine.quit();
            ASSERT_TRUE(spinUntil([&engine] { return engine.ending.load(); }, finishWaitMs));
            canceller = std::thread([&] {
                // Set right before the cancel, which releases deinit() at about the moment
                // cancel() starts. Which of the two gets ahead varies from round to round.
                engine.cancelling = true;
                answer = engine.cancel(QStringLiteral("d"));
                returned = true;
            });
            // A bounded wait in place of a join, which would hang the test for good if cancel()
            // never returned.
            inTime = spinUntil([&returned] { return returned.load(); }, finishWaitMs);
            // The thread must end before the engine leaves the scope, because its deinit() is the
            // override above and uses members of the derived class.
            engine.wait();
            EXPECT_FALSE(engine.cancel(QStringLiteral("d")));
            if (inTime)
                canceller.join();
        }
        // A cancel left blocked is released with the engine's posted events.
        if (canceller.joinable())
            canceller.join();
        // Asserted after the join, because leaving the round with a joinable std::thread would end
        // the whole program through std::terminate.
        ASSERT_TRUE(inTime) << "a cancel racing the end of the loop never returned";
        EXPECT_FALSE(answer);
        EXPECT_TRUE(resource->isFinished());
        EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadFailed);
        EXPECT_EQ(resource->getErrorDetails(), QStringLiteral("Download stopped"));
    }
}

} // namespace basedownloader_it
