// POST "/file/sync", the synchronous scan, through Debian's nginx and the scan
// road as the core wires it (coretest::ScanHarness, which holds the monitor):
// the result on the upload's own connection, the time-out reply, a client
// that leaves while held, and the wait's setting "/admin/config/file/sync".

#include "heldscans.h"
#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/verdict.h"
#include "rest/baseconfig.h"
#include "rest/rulekeys.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "support/testhttpserver.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace syncscanroad_it {

namespace {

using testsupport::HttpReply;
using tesk::Verdict;

const QString SYNC_PATH = QStringLiteral("/admin/config/file/sync");
const QByteArray CLEAN = "a plain text file for the synchronous road\n";
const QString WRITER = QStringLiteral("c3");

QString verdictShown(const QJsonObject& document)
{
    return document.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_all_result_a")).toString();
}

// A client connection of the test's own, so that it can leave while held.
class RawClient
{
public:
    explicit RawClient(const QUrl& url)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(url.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd == -1 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            close();
    }
    ~RawClient() { close(); }

    bool send(const QByteArray& bytes) const
    {
        qsizetype sent = 0;
        while (m_fd != -1 && sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 1)
                return false;
            sent += n;
        }
        return m_fd != -1;
    }

    void close()
    {
        if (m_fd != -1)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

} // namespace

class SyncScanRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        // Every scan passes an external scanner that answers once the file
        // named "released" exists: a test that removes it holds its scans.
        // Its callers carry no credential, also when they scan from a URL.
        ASSERT_EQ(road.start(QStringLiteral("syncscanroad_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("default"), coretest::HeldScans::ruleSettings(), {},
                                                     {{tesk::rest::rulekey::ALLOW_ANONYMOUS_DOWNLOAD, true}})),
                  QString());
        held.configure(road);
        road.allowLoopback();
        // An earlier test's setting stays in the test database.
        QString error;
        ASSERT_TRUE(road.callers->store.setConfiguration(SYNC_PATH, {{"timeout", 5}}, QStringLiteral("test"), error))
            << error.toStdString();
        road.callers->add(WRITER, QStringLiteral("writer"),
                          {{"scan", QStringList{QStringLiteral("read"), QStringLiteral("write")}}});
    }

    void TearDown() override
    {
        release();
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    void release() const { held.release(); }
    void hold() const { held.hold(); }

    HttpReply syncScan(const QByteArray& bytes, const QString& name, const QStringList& more = {})
    {
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();
        return road.request(QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                        QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: ") + name}
                                + more,
                            QStringLiteral("/file/sync"));
    }

    HttpReply settingRequest(const QString& method, const QByteArray& body = {}) const
    {
        QStringList arguments = testsupport::CannedCallers::as(WRITER) + QStringList{QStringLiteral("-X"), method};
        if (!body.isEmpty())
            arguments << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        return road.request(arguments, SYNC_PATH);
    }

    // The data id of the one request the monitor holds, from its hand-over line.
    QString heldDataId()
    {
        QString dataId;
        const bool seen = testsupport::spinUntil(
            [&] {
                const QList<QString> lines = log.linesWithId(4477);
                if (lines.isEmpty())
                    return false;
                dataId = QRegularExpression(QStringLiteral("data_id='([0-9a-f]{32})'")).match(lines.first()).captured(1);
                return true;
            },
            30000);
        EXPECT_TRUE(seen);
        return dataId;
    }

    testsupport::LogCapture log;
    QTemporaryDir folder;
    coretest::HeldScans held{folder.filePath(QStringLiteral("released"))};
    coretest::ScanHarness road;
    int uploads = 0;
};

TEST_F(SyncScanRoadIT, AnUploadIsAnsweredWithItsResultDocumentOnTheSameConnection)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        Verdict verdict;
    } cases[] = {
        {"clean.txt", CLEAN, Verdict::NoThreatDetected},
        {"eicar.com", testsupport::eicar(), Verdict::Infected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = syncScan(c.bytes, QString::fromLatin1(c.name));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QJsonObject document = QJsonDocument::fromJson(reply.body).object();
        EXPECT_EQ(verdictShown(document), tesk::verdictToString(c.verdict, false)) << reply.body.toStdString();
        const QString dataId = document.value(QStringLiteral("data_id")).toString();
        ASSERT_FALSE(dataId.isEmpty()) << reply.body.toStdString();
        const auto request = road.finishedRequest(dataId);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        EXPECT_EQ(road.syncScan->pendingCount(), 0);
    }
}

// Uploads from several clients at once, with no finished file kept in the
// cache (its size 0): each client gets its own file's document, the one a
// poll shows afterwards, and each file has its one row and a result per
// engine shown.
TEST_F(SyncScanRoadIT, UploadsOfManyClientsAtOnceAreEachAnsweredWithTheirOwnDocument)
{
    road.scanDb->notify(QStringLiteral("/admin/config/scan"), {{"max_queue_per_agent", 0}});
    constexpr int CLIENTS = 8;
    constexpr int EACH = 3;
    struct Upload
    {
        QByteArray bytes;
        Verdict verdict;
        HttpReply reply;
    };
    std::vector<Upload> uploads;
    for (int i = 0; i < CLIENTS * EACH; ++i) {
        const bool infected = i % 4 == 0;
        uploads.push_back({infected ? testsupport::eicar() : CLEAN + QByteArray::number(i),
                           infected ? Verdict::Infected : Verdict::NoThreatDetected, {}});
    }
    // The files written here, so that the clients' threads only run curl.
    QStringList files;
    for (size_t i = 0; i < uploads.size(); ++i) {
        files.append(folder.filePath(QStringLiteral("many-%1").arg(i)));
        QFile out(files.last());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(uploads[i].bytes) == uploads[i].bytes.size());
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = c * EACH; i < (c + 1) * EACH; ++i)
                uploads[size_t(i)].reply = road.request(
                    {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                     QLatin1Char('@') + files.at(i), QStringLiteral("-H"), QStringLiteral("filename: many.txt")},
                    QStringLiteral("/file/sync"));
        });
    }
    for (std::thread& client : clients)
        client.join();

    QSet<QString> dataIds;
    for (size_t i = 0; i < uploads.size(); ++i) {
        SCOPED_TRACE(i);
        const HttpReply& reply = uploads[i].reply;
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QJsonObject document = QJsonDocument::fromJson(reply.body).object();
        EXPECT_EQ(verdictShown(document), tesk::verdictToString(uploads[i].verdict, false));
        const QString dataId = document.value(QStringLiteral("data_id")).toString();
        dataIds.insert(dataId);
        ASSERT_NE(road.finishedRequest(dataId), nullptr);
        const HttpReply polled = road.request({}, QStringLiteral("/file/") + dataId);
        ASSERT_EQ(polled.status, 200) << polled.body.toStdString();
        EXPECT_EQ(polled.body, reply.body);
        const auto engines = document.value(QStringLiteral("scan_results"))
                                 .toObject()
                                 .value(QStringLiteral("scan_details"))
                                 .toObject()
                                 .size();
        EXPECT_EQ(testsupport::runSql(road.setup,
                                      QStringLiteral("SELECT count(*) || ' ' || (SELECT count(*) FROM scan.result r "
                                                     "WHERE r.instance_id = f.instance_id AND r.request_id = f.request_id) "
                                                     "FROM scan.file f WHERE data_id = '%1' GROUP BY f.instance_id, "
                                                     "f.request_id")
                                          .arg(dataId)),
                  QStringLiteral("1 %1").arg(engines));
    }
    EXPECT_EQ(dataIds.size(), qsizetype(uploads.size()));
    EXPECT_EQ(road.syncScan->pendingCount(), 0);
}

// Stored, they are what the webhook state reply and the replay after a
// restart read.
TEST_F(SyncScanRoadIT, TheCallbackUrlsOfASynchronousScanAreStoredWithItsRequest)
{
    const QString hook = QStringLiteral("http://127.0.0.1:9/hook");
    const QString sanitized = QStringLiteral("http://127.0.0.1:9/sanitized");
    const HttpReply reply =
        syncScan(CLEAN, QStringLiteral("hooked.txt"),
                 {QStringLiteral("-H"), QStringLiteral("callbackurl: ") + hook, QStringLiteral("-H"),
                  QStringLiteral("sanitizedurl: ") + sanitized});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    ASSERT_NE(road.finishedRequest(dataId), nullptr);
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT callback_url || ' ' || sanitized_callback_url "
                                                             "FROM scan.file WHERE data_id = '%1'")
                                                  .arg(dataId)),
              hook + QLatin1Char(' ') + sanitized);
}

TEST_F(SyncScanRoadIT, ALinkedFileIsDownloadedAndAnsweredWithItsResult)
{
    const QByteArray content = testsupport::eicar();
    testsupport::TestHttpServer server([&](const testsupport::TestRequest& request) {
        const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                                + QByteArray::number(content.size()) + "\r\n\r\n";
        return testsupport::TestResponse{request.method == "HEAD" ? head : head + content, true};
    });
    const HttpReply reply = road.request(
        {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
         QStringLiteral("downloadfrom: ") + server.url(QStringLiteral("/files/linked.com")).toString()},
        QStringLiteral("/file/sync"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject document = QJsonDocument::fromJson(reply.body).object();
    EXPECT_EQ(verdictShown(document), tesk::verdictToString(Verdict::Infected, false)) << reply.body.toStdString();
    ASSERT_NE(road.finishedRequest(document.value(QStringLiteral("data_id")).toString()), nullptr);
}

// The wait made 0 ends at the hand-over: the client gets the data id, the
// scan goes on and its result can be fetched by it.
TEST_F(SyncScanRoadIT, AnExpiredWaitAnswers408WithTheDataIdAndTheScanGoesOn)
{
    road.syncScan->notify(SYNC_PATH, {{QStringLiteral("timeout"), 0}});
    hold();
    const HttpReply reply = syncScan(CLEAN, QStringLiteral("late.txt"));
    ASSERT_EQ(reply.status, 408) << reply.body.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    ASSERT_EQ(answer.keys(), QStringList{QStringLiteral("data_id")}) << reply.body.toStdString();
    const QString dataId = answer.value(QStringLiteral("data_id")).toString();
    release();
    const auto request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, Verdict::NoThreatDetected);
    const HttpReply shown = road.request({}, QStringLiteral("/file/") + dataId);
    ASSERT_EQ(shown.status, 200) << shown.body.toStdString();
    EXPECT_EQ(verdictShown(QJsonDocument::fromJson(shown.body).object()),
              tesk::verdictToString(Verdict::NoThreatDetected, false));
}

TEST_F(SyncScanRoadIT, AClientThatLeavesWhileHeldLeavesItsScanCancelled)
{
    hold();
    RawClient client(QUrl(road.url(QStringLiteral("/"))));
    ASSERT_TRUE(client.send("POST /file/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nfilename: left.txt\r\nContent-Length: "
                            + QByteArray::number(CLEAN.size()) + "\r\n\r\n" + CLEAN));
    const QString dataId = heldDataId();
    ASSERT_FALSE(dataId.isEmpty());
    ASSERT_TRUE(testsupport::spinUntil([&] { return road.syncScan->pendingCount() == 1; }));
    client.close();
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            const auto request = road.scanDb->queryScanRequest(dataId);
            return request && request->verdict == Verdict::Cancelled;
        },
        30000));
    EXPECT_EQ(road.syncScan->pendingCount(), 0);
    release();
    const auto request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, Verdict::Cancelled);
}

TEST_F(SyncScanRoadIT, RefusalsBeforeTheHandOverAnswerAsTheUploadRouteDoes)
{
    struct Case
    {
        const char* what;
        QStringList headers;
        int status;
        QByteArray body;
    } cases[] = {
        {"no rule of that name", {QStringLiteral("-H"), QStringLiteral("rule: nothing")}, 403,
         R"({"err":"No scan rule accepts this request"})"},
        {"metadata that is no object", {QStringLiteral("-H"), QStringLiteral("metadata: [1]")}, 400,
         R"({"err":"Invalid format metadata"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = syncScan(CLEAN, QStringLiteral("refused.txt"), c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(reply.body).toJson(QJsonDocument::Compact), c.body);
    }
    EXPECT_EQ(log.countId(4477), 0);
}

TEST_F(SyncScanRoadIT, TheWaitSettingReachesTheMonitorAndIsCheckedBeforeItIsStored)
{
    EXPECT_EQ(road.syncScan->getTimeout(), 300000);
    HttpReply reply = settingRequest(QStringLiteral("PUT"), R"({"timeout": 10})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(road.syncScan->getTimeout(), 600000);
    reply = settingRequest(QStringLiteral("GET"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).toJson(QJsonDocument::Compact), R"({"timeout":10})");

    reply = settingRequest(QStringLiteral("PUT"), R"({"timeout": 31})");
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(road.syncScan->getTimeout(), 600000);
}

} // namespace syncscanroad_it
