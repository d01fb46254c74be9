// The bounds of the scan road on uploads as a client meets them through
// Debian's nginx: the rule's size held to a chunked body as it arrives, the
// scan queue's capacity, the body's time limit and the largest upload of any
// rule, each leaving nothing behind.

#include "scanharness.h"
#include "scandbtestaccess.h"
#include "scansettingstestsupport.h"

#include "core/status/statusconstants.h"
#include "support/eventloopwait.h"
#include "support/patternedbytes.h"
#include "support/samplefiles.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scanroadbounds_it {

namespace {

using testsupport::HttpReply;

constexpr qsizetype MIB = 1048576;
const QByteArray CLEAN = "A plain text file within the road's bounds.\n";
const QByteArray TOO_LARGE = R"({"err":"File is too large"})";

QByteArray itemsJson(const QVariantList& items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(items)}}).toJson();
}

// Rules of the loopback zone over the default definition: "open" with the
// default settings (files up to 200 MiB) and "one mebibyte".
QVariantMap boundsPolicy()
{
    const QVariantMap workflow{{"id", 1}, {"name", tesk::rest::DEFAULT_WF}, {"active", true},
                               {"workflow", coretest::defaultScanDefinition()},
                               {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
    const auto rule = [](int id, const QString& name, const QVariantMap& settings) {
        return QVariantMap{{"id", id}, {"name", name}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                           {"option_values", settings}};
    };
    const QVariantList rules{rule(1, "open", {}), rule(2, "one mebibyte", {{"scan.filescan.max_file_size", 1}})};
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(itemsJson(rules), itemsJson({workflow}), zones);
}


// The bytes of the files under the folder.
qint64 bytesUnder(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

// One request written by hand on a connection of its own, so that its body
// can stay unfinished for as long as a test needs; the connection closes
// when it goes.
class RawRequest
{
public:
    // Sends the head ("\r\n"-ended lines, the blank one included) and the
    // first bytes of the body.
    RawRequest(quint16 port, const QByteArray& head, const QByteArray& body)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const QByteArray sent = head + body;
        m_sent = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::send(m_fd, sent.constData(), size_t(sent.size()), MSG_NOSIGNAL) == sent.size();
    }
    ~RawRequest() { ::close(m_fd); }
    RawRequest(const RawRequest&) = delete;
    RawRequest& operator=(const RawRequest&) = delete;

    bool sent() const { return m_sent; }

    // Reads the reply until it is whole (by its length or its last chunk),
    // the server closes or the time runs out; then status(), header() and
    // body() tell of it.
    void readReply(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!whole() && !clock.hasExpired(timeoutMs)) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            m_reply.append(buffer, qsizetype(got));
        }
    }

    int status() const
    {
        const QList<QByteArray> words = m_reply.left(m_reply.indexOf("\r\n")).split(' ');
        return words.size() > 1 ? words.at(1).toInt() : 0;
    }

    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : m_reply.left(headEnd()).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    // The body, its chunks joined.
    QByteArray body() const
    {
        const QByteArray raw = m_reply.mid(headEnd() + 4);
        if (header("transfer-encoding") != "chunked")
            return raw;
        QByteArray joined;
        qsizetype at = 0;
        for (;;) {
            const qsizetype lineEnd = raw.indexOf("\r\n", at);
            bool ok = false;
            const qsizetype size = lineEnd < 0 ? 0 : raw.mid(at, lineEnd - at).toLongLong(&ok, 16);
            if (!ok || size == 0)
                return joined;
            joined += raw.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
    }

private:
    qsizetype headEnd() const { return m_reply.indexOf("\r\n\r\n"); }

    bool whole() const
    {
        if (headEnd() < 0)
            return false;
        if (header("transfer-encoding") == "chunked")
            return m_reply.endsWith("\r\n0\r\n\r\n");
        const QByteArray length = header("content-length");
        return !length.isEmpty() && m_reply.size() - headEnd() - 4 >= length.toLongLong();
    }

    int m_fd = -1;
    bool m_sent = false;
    QByteArray m_reply;
};

// The head of an upload of "/file" under the rule, the body's framing the
// given header.
QByteArray uploadHead(const QByteArray& framing, const QByteArray& rule = "open")
{
    return "POST /file HTTP/1.1\r\nHost: 127.0.0.1\r\nfilename: slow.bin\r\nrule: " + rule + "\r\n" + framing
        + "\r\n\r\n";
}

class ScanRoadBoundsIT : public testing::Test
{
protected:
    // Each suite has its own database: ctest runs suites at once.
    explicit ScanRoadBoundsIT(QString database = QStringLiteral("scanroadbounds_it"),
                              QVariantMap policy = boundsPolicy(), QByteArray internalSettings = {})
        : m_database(std::move(database))
        , m_policy(std::move(policy))
    {
        road.internalSettings = std::move(internalSettings);
    }

    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(road.start(m_database, m_policy), QString());
        cachedBefore = tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb);
    }

    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    // The bytes in a file of the test's folder; its path.
    QString fileOf(const QByteArray& bytes)
    {
        const QString path = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        EXPECT_EQ(out.write(bytes), bytes.size());
        return path;
    }

    // curl's POST of the file to "/file" under the rule, chunked or with its length.
    QStringList uploadArguments(const QString& path, bool chunked, const QString& rule = QStringLiteral("open")) const
    {
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + path, QStringLiteral("-H"), QStringLiteral("filename: upload.bin"),
                              QStringLiteral("-H"), QStringLiteral("rule: ") + rule};
        if (chunked)
            arguments << QStringLiteral("-H") << QStringLiteral("Transfer-Encoding: chunked");
        return arguments;
    }

    HttpReply upload(const QByteArray& bytes, bool chunked, const QString& rule = QStringLiteral("open"))
    {
        return road.request(uploadArguments(fileOf(bytes), chunked, rule), QStringLiteral("/file"));
    }

    static QString dataIdOf(const HttpReply& reply)
    {
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    }

    // Waits until the core is done with every request it was given: the
    // queue counter back at 0 and the kernel's resource folder empty; with
    // refusedOnly, also no request left in the scan database's cache, where
    // only scanned ones stay. False when that takes a minute.
    bool drained(bool refusedOnly = true)
    {
        return testsupport::spinUntil(
            [&] {
                return road.status.getScanQueueInformation() == 0 && road.kernelFiles().isEmpty()
                       && (!refusedOnly || tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb) == cachedBefore);
            },
            60000, 20);
    }

    quint16 port() const { return road.served.configuration.port; }

    testsupport::LogCapture log;
    QTemporaryDir folder;
    int uploads = 0;
    coretest::ScanHarness road;
    QStringList cachedBefore;

private:
    const QString m_database;
    const QVariantMap m_policy;
};

// nginx would have read the whole body first and kept it on disk; now the
// core counts the pieces as they come and answers once the rule's size is
// passed, while nginx holds none of it.
TEST_F(ScanRoadBoundsIT, AChunkedUploadPastItsRulesSizeIsRefused413WhileNginxKeepsNothingOfIt)
{
    const QString path = fileOf(QByteArray(64 * MIB, 'x'));
    auto reply = std::async(std::launch::async, [&] {
        return road.request(uploadArguments(path, true, QStringLiteral("one mebibyte")), QStringLiteral("/file"));
    });
    qint64 held = 0;
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        held = std::max(held, bytesUnder(road.bodyFolder()));
    const HttpReply refused = reply.get();
    EXPECT_EQ(refused.status, 413) << refused.body.toStdString();
    EXPECT_EQ(refused.body, TOO_LARGE);
    EXPECT_LT(held, 4 * MIB);
    EXPECT_EQ(bytesUnder(road.bodyFolder()), 0);
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(road.log().contains(QLatin1String("buffered to a temporary file")));

    // Its Content-Length twin is refused the same way, before a byte is read.
    EXPECT_EQ(road.request(uploadArguments(path, false, QStringLiteral("one mebibyte")), QStringLiteral("/file")).body,
              TOO_LARGE);
    EXPECT_TRUE(drained());
}

TEST_F(ScanRoadBoundsIT, AChunkedUploadWithinTheBoundScansAsItsContentLengthTwin)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        const char* rule;
    };
    const Case cases[] = {
        {"a clean text", CLEAN, "open"},
        {"the test virus", testsupport::eicar(), "open"},
        {"three pieces and a byte", testsupport::patternedBytes(3 * MIB + 1), "open"},
        {"exactly the rule's size", testsupport::patternedBytes(MIB), "one mebibyte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString rule = QString::fromLatin1(c.rule);
        const HttpReply twinReply = upload(c.bytes, false, rule);
        const HttpReply chunkedReply = upload(c.bytes, true, rule);
        EXPECT_EQ(chunkedReply.header("content-type"), twinReply.header("content-type"));
        const auto twin = road.finishedRequest(dataIdOf(twinReply));
        const auto chunked = road.finishedRequest(dataIdOf(chunkedReply));
        ASSERT_NE(twin, nullptr);
        ASSERT_NE(chunked, nullptr);
        EXPECT_EQ(chunked->verdict, twin->verdict);
        EXPECT_EQ(chunked->blocked, twin->blocked);
        EXPECT_EQ(chunked->size, quint64(c.bytes.size()));
        EXPECT_EQ(chunked->size, twin->size);
        EXPECT_EQ(chunked->sha256,
                  QString::fromLatin1(QCryptographicHash::hash(c.bytes, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(chunked->sha256, twin->sha256);
        EXPECT_EQ(chunked->displayName, twin->displayName);
        EXPECT_EQ(chunked->rule, twin->rule);
        EXPECT_EQ(road.scanDb->queryScanResults(chunked->dataId, chunked->requestId, road.scanDb->getInstanceId(), false).size(),
                  road.scanDb->queryScanResults(twin->dataId, twin->requestId, road.scanDb->getInstanceId(), false).size());
    }
    EXPECT_TRUE(drained(false));
}

// Four uploads whose clients hold their bodies fill a queue of four: the
// fifth is answered at once, its body unread, and the queue takes uploads
// again once the four are gone.
TEST_F(ScanRoadBoundsIT, BeyondTheQueuesCapacityAnUploadIsAnswered503WithRetryAfterBeforeItsBodyIsRead)
{
    const coretest::ScopedScanSettings capacity(road.callers->store, {{tesk::core::MAX_QUEUE_PER_AGENT, 4}});
    const QByteArray head = uploadHead("Content-Length: " + QByteArray::number(MIB));
    std::vector<std::unique_ptr<RawRequest>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawRequest>(port(), head, QByteArray(1000, 's')));
        ASSERT_TRUE(slow.back()->sent());
    }
    // A body's file in the engine kernel opens a little after its upload
    // takes its place in the queue.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return road.status.getScanQueueInformation() == 4 && road.kernelFiles().size() == 4; }, 30000));

    RawRequest fifth(port(), head, QByteArray(1000, 'f'));
    ASSERT_TRUE(fifth.sent());
    fifth.readReply(30000);
    EXPECT_EQ(fifth.status(), 503);
    EXPECT_EQ(fifth.header("retry-after"), "5");
    EXPECT_EQ(fifth.body(), R"({"err":"Server is too busy. Try again later."})");
    // The four hold their places and their resources; the fifth took none.
    EXPECT_EQ(road.status.getScanQueueInformation(), 4u);
    EXPECT_EQ(road.kernelFiles().size(), 4);

    slow.clear();
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(log.countId(4728), 4);
    EXPECT_NE(road.finishedRequest(dataIdOf(upload(CLEAN, false))), nullptr);
}

// A road whose bodies have two seconds to arrive.
class TimeLimitedScanRoadIT : public ScanRoadBoundsIT
{
protected:
    TimeLimitedScanRoadIT()
        : ScanRoadBoundsIT(QStringLiteral("scanroadbounds_time_it"), boundsPolicy(),
                           "[internal]\nbody_transfer_timeout=2\n")
    {
    }
};

TEST_F(TimeLimitedScanRoadIT, ABodyThatPassesItsTimeLimitEnds408AndLeavesNoResource)
{
    struct Case
    {
        const char* what;
        QByteArray framing;
        QByteArray firstBytes;
    };
    const Case cases[] = {
        {"Content-Length", "Content-Length: " + QByteArray::number(MIB), QByteArray(1000, 'l')},
        {"chunked", "Transfer-Encoding: chunked", "3e8\r\n" + QByteArray(1000, 'c') + "\r\n"},
    };
    int timedOut = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QElapsedTimer clock;
        clock.start();
        // The client sends the first bytes and then nothing, holding on.
        RawRequest stalled(port(), uploadHead(c.framing), c.firstBytes);
        ASSERT_TRUE(stalled.sent());
        stalled.readReply(30000);
        EXPECT_EQ(stalled.status(), 408);
        EXPECT_EQ(stalled.body(), R"({"err":"Request timeout"})");
        EXPECT_GE(clock.elapsed(), 2000);
        EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(testsupport::spinUntil([&] { return log.countId(3997) == ++timedOut; }, 10000));
    }
    // A body that comes in time is scanned.
    EXPECT_NE(road.finishedRequest(dataIdOf(upload(CLEAN, true))), nullptr);
}

// A road whose one rule takes files up to a mebibyte: nginx bounds the upload
// route by it.
class SmallRuleScanRoadIT : public ScanRoadBoundsIT
{
protected:
    SmallRuleScanRoadIT()
        : ScanRoadBoundsIT(QStringLiteral("scanroadbounds_small_it"),
                           coretest::oneRulePolicy(1, QStringLiteral("open"), {{"scan.filescan.max_file_size", 1}}))
    {
    }
};

// A declared length above the bound never reaches the core; a chunked body
// is cut by nginx as soon as it passes the bound.
TEST_F(SmallRuleScanRoadIT, NginxRefusesABodyLargerThanAnyRuleTakes)
{
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        const HttpReply refused = upload(testsupport::patternedBytes(MIB + 1), chunked);
        EXPECT_EQ(refused.status, 413);
        // nginx's own page, not the core's answer.
        EXPECT_TRUE(refused.body.contains("413 Request Entity Too Large")) << refused.body.toStdString();
        EXPECT_TRUE(drained());
        if (!chunked) {
            EXPECT_EQ(log.countId(4728), 0);
            EXPECT_TRUE(road.log().contains(QLatin1String("client intended to send too large body")));
        }
    }
    EXPECT_NE(road.finishedRequest(dataIdOf(upload(testsupport::patternedBytes(MIB), true))), nullptr);
}

} // namespace

} // namespace scanroadbounds_it
