// "DownloadFile" on the real scan database (instance 300) and a running
// download engine, fetching from a loopback server of the test's own into a
// resources folder of the test's own. The block runs on the test's thread
// without a front end: a reply it sends fails, as to a client that left.

#include "core/download/downloadfileblock.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "core/download/basedownloader.h"
#include "core/download/cancelscanblock.h"
#include "core/intake/diskspace.h"
#include "core/intake/scanadmission.h"
#include "../intake/capturerun.h"
#include "core/coreworkflowblockregistry.h"
#include "support/outboundtestsupport.h"
#include "support/eventloopwait.h"
#include "support/testhttpserver.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <sys/mount.h>

namespace downloadfileblock_it {

using tesk::core::DownloadStatus;
using tesk::core::ScanRequest;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcd11");

TestResponse ok(const QByteArray& body)
{
    return testsupport::httpResponse(200, body);
}

class DownloadFileIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("downloadfile_it"), QStringLiteral("download-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(folder.isValid());
        // The setting names the folder the resources folder lies in.
        config->setResourcesPath(folder.path());
        ASSERT_TRUE(QDir().mkpath(config->resourcesPath()));
        ASSERT_TRUE(config->resourcesPath().startsWith(folder.path()));
        engine.setOutboundPolicy(&outbound);
        engine.start();
        registry.add<tesk::core::BaseDownloader>(&engine);
        registry.add(db.get());
        context.m_services = &registry;
    }

    void TearDown() override
    {
        engine.waitForeverForQuit();
        if (!mounted.isEmpty()) {
            EXPECT_EQ(::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH), 0) << mounted.toStdString();
        }
    }

    // The resources folder on a tmpfs of 1 MiB; its free bytes, or none
    // (the test is then skipped) when the mount fails.
    std::optional<quint64> mountSmallDisk()
    {
        const QString mountPoint = folder.filePath(QStringLiteral("small"));
        if (!QDir().mkpath(mountPoint)
            || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            return std::nullopt;
        mounted = mountPoint;
        config->setResourcesPath(mountPoint);
        EXPECT_TRUE(QDir().mkpath(config->resourcesPath()));
        return tesk::core::freeDiskSpace(config->resourcesPath());
    }

    void pending()
    {
        ScanRequest request;
        request.dataId = DATA_ID;
        db->addPendingDataId(DATA_ID, request);
    }

    // Runs the block on the link with the expected size and the limits; the
    // variables it left.
    QVariantMap download(const QUrl& url, qint64 expected, qint64 maxMib = 10, double timeoutMinutes = 1,
                         bool sync = true, const QVariantMap& extra = {})
    {
        context.m_variables = values(url, expected, maxMib, timeoutMinutes);
        context.m_variables.insert(extra);
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("DownloadFile"), options(sync), context));
        return context.m_variables;
    }

    static QVariantMap values(const QUrl& url, qint64 expected, qint64 maxMib = 10, double timeoutMinutes = 1)
    {
        return {{"test.url", url.toString()}, {"data_id", DATA_ID},       {"test.expected", expected},
                {"test.max", maxMib},         {"test.process_max", maxMib}, {"test.timeout", timeoutMinutes},
                {"test.skip", false},         {"rest.header.filename", "sample.bin"}};
    }

    static QVariantMap options(bool sync)
    {
        return {{"url", "&test.url"},
                                  {"data_id", "&data_id"},
                                  {"expected_size", "&test.expected"},
                                  {"max_process_size", "&test.process_max"},
                                  {"max_download_size", "&test.max"},
                                  {"download_timeout", "&test.timeout"},
                                  {"output", "downloadedFilePath"},
                                  {"error_reason", "download_error"},
                                  {"download_status", "download_status"},
                                  {"download_err_detail", "download_err_detail"},
                                  {"file_batch_linked", "batch_linked"},
                                  {"is_skip_hash", "&test.skip"},
                                  {"is_sync_scan", sync}};
    }

    QStringList filesLeft() const { return QDir(config->resourcesPath()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir folder;
    QString mounted;
    testsupport::LoopbackPolicy outbound;
    tesk::core::BaseDownloader engine;
    tesk::workflow::WorkflowContext context;
};

// The free bytes are measured as the upload measures them; a file that would
// fill them is refused before anything is created.
TEST_F(DownloadFileIT, AKnownSizeOfExactlyTheFreeBytesIsRefused)
{
    const std::optional<quint64> free = mountSmallDisk();
    if (!free)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    pending();
    const QVariantMap v = download(server.url(QStringLiteral("/a")), qint64(*free));
    EXPECT_EQ(v.value("_errorCode").toInt(), 400);
    EXPECT_EQ(v.value("_errorMsg").toString(), QStringLiteral("File download rejected due to insufficient disk space"));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
}

TEST_F(DownloadFileIT, AKnownSizeIsFetchedRegisteredAndHandedOn)
{
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    pending();
    testsupport::LogCapture log;
    const QUrl url(QStringLiteral("http://user:secret@127.0.0.1:%1/sample.bin").arg(server.port()));
    const QVariantMap v = download(url, 5);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
    EXPECT_FALSE(v.contains("download_error"));
    EXPECT_TRUE(v.value(tesk::core::DOWNLOAD_DB_UPDATED_VARIABLE).toBool());
    EXPECT_EQ(v.value("file_info.file_size").toLongLong(), 5);
    QFile file(v.value("downloadedFilePath").toString());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "hello");
    EXPECT_EQ(QFileInfo(file).canonicalPath(), QDir(config->resourcesPath()).canonicalPath());

    const std::unique_ptr<ScanRequest> request = cachedRequest(DATA_ID);
    ASSERT_TRUE(request);
    EXPECT_GT(request->requestId, 0u);
    EXPECT_EQ(request->downloadProgress, 100);
    EXPECT_EQ(request->downloadedBytes, 5);
    EXPECT_EQ(request->displayName, QStringLiteral("sample.bin"));
    EXPECT_EQ(request->requestType, QStringLiteral("rest"));
    // The password of the link is neither stored nor logged.
    EXPECT_EQ(request->downloadUrl, QStringLiteral("http://127.0.0.1:%1/sample.bin").arg(server.port()));
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QLatin1String("secret"))) << line.toStdString();
    const QList<QString> finished = log.linesWithId(4149);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.front().contains(QLatin1String("downloadStatus='1'"))) << finished.front().toStdString();
    EXPECT_TRUE(finished.front().contains(QLatin1String("downloadError=''"))) << finished.front().toStdString();
    EXPECT_TRUE(finished.front().contains(QLatin1String("duration='"))) << finished.front().toStdString();
    // A synchronous scan sends nothing: the reply is the responder's.
    EXPECT_EQ(log.countId(4148), 0);
    file.remove();
}

TEST_F(DownloadFileIT, AFailedReplyIsLoggedAndTheDownloadGoesOn)
{
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    pending();
    testsupport::LogCapture log;
    const QVariantMap v = download(server.url(QStringLiteral("/a")), 5, 10, 1, false);
    EXPECT_EQ(log.countId(4148), 1);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
    QFile::remove(v.value("downloadedFilePath").toString());
}

TEST_F(DownloadFileIT, AnEmptyResourceIsNotFetched)
{
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    pending();
    const QVariantMap v = download(server.url(QStringLiteral("/a")), 0);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
    EXPECT_EQ(v.value("file_info.file_size").toLongLong(), 0);
    EXPECT_EQ(QFileInfo(v.value("downloadedFilePath").toString()).size(), 0);
    EXPECT_EQ(cachedRequest(DATA_ID)->downloadProgress, 100);
    QFile::remove(v.value("downloadedFilePath").toString());
}

// Aborts: nothing downloaded, the pending request dropped, the reason and the
// reply's code and message left, no file behind.
TEST_F(DownloadFileIT, AbortsLeaveTheirCodeAndMessage)
{
    struct Case
    {
        const char* name;
        qint64 expected;
        bool pendingRequest;
        QVariantMap extra;
        int code;
        QString message;
        quint64 logId;
    };
    const Case cases[] = {
        {"a known size above the free space", qint64(1) << 62, true, {}, 400,
         "File download rejected due to insufficient disk space", 0},
        {"a closed batch", 5, true, {{"rest.header.batch", "no-such-batch"}}, 500, "Batch closed during file upload",
         4147},
        {"no pending request", 5, false, {}, 500, "Failed to request scan. Try again later.", 4152},
        {"a learned size above the download maximum", -1, true, {{"test.max", 1}}, 500,
         "File size exceeded the maximum DOWNLOAD size permitted by your configuration.", 0},
        {"a learned size above the processing maximum", -1, true, {{"test.process_max", 1}}, 500,
         "File size exceeded the maximum size permitted by your configuration.", 0},
        {"no resources folder", -1, true, {{"test.no_folder", true}}, 500, "Could not create resource file to download",
         4150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([](const TestRequest&) { return ok(QByteArray(2 * 1048576, 'x')); });
        db->clearCache();
        sql(QStringLiteral("DELETE FROM scan.file"));
        if (c.pendingRequest)
            pending();
        if (c.extra.contains("test.no_folder")) {
            ASSERT_TRUE(QDir(config->resourcesPath()).removeRecursively());
        }
        testsupport::LogCapture log;
        const QVariantMap v = download(server.url(QStringLiteral("/a")), c.expected, 10, 1, true, c.extra);
        QDir().mkpath(config->resourcesPath());
        EXPECT_EQ(v.value("download_error").toString(), QStringLiteral("DOWNLOAD"));
        EXPECT_EQ(v.value("_errorCode").toInt(), c.code);
        EXPECT_EQ(v.value("_errorMsg").toString().toStdString(), c.message.toStdString());
        EXPECT_FALSE(v.contains(tesk::core::DOWNLOAD_DB_UPDATED_VARIABLE));
        EXPECT_FALSE(v.contains("download_status"));
        EXPECT_FALSE(cachedRequest(DATA_ID));
        if (c.logId != 0) {
            EXPECT_EQ(log.countId(c.logId), 1);
        }
        EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
    }
}

// Failures after the request was made end as a final status; the file goes.
TEST_F(DownloadFileIT, FailuresAfterTheRequestEndAsAStatus)
{
    struct Case
    {
        const char* name;
        TestResponse answer;
        qint64 expected;
        qint64 maxMib;
        int status;
        QString detail;
        quint64 warning;
    };
    TestResponse endless{"HTTP/1.1 200 OK\r\n\r\n", false};
    endless.pieces = QList<QByteArray>(40, QByteArray(65536, 'x'));
    endless.pieceIntervalMs = 100;
    const Case cases[] = {
        {"a redirect", testsupport::httpResponse(302, QByteArray(), "Location: /elsewhere\r\n"), 5, 10,
         int(DownloadStatus::DownloadFailed), "Reach redirect limit", 0},
        {"an unknown size above a maximum of 0", endless, -1, 0, int(DownloadStatus::DownloadFailed),
         "File size exceeded the configured maximum DOWNLOAD size", 4290},
        {"an unknown size with no time to wait", TestResponse{"HTTP/1.1 200 OK\r\n\r\nsome", false}, -1, 10,
         int(DownloadStatus::Downloading), QString(), 4290},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&c](const TestRequest&) { return c.answer; });
        db->clearCache();
        sql(QStringLiteral("DELETE FROM scan.file"));
        pending();
        testsupport::LogCapture log;
        const double timeout = c.status == int(DownloadStatus::Downloading) ? 0 : 1;
        const QVariantMap v = download(server.url(QStringLiteral("/a")), c.expected, c.maxMib, timeout);
        EXPECT_EQ(v.value("download_status").toInt(), c.status);
        EXPECT_EQ(v.value("download_err_detail").toString().toStdString(), c.detail.toStdString());
        EXPECT_EQ(v.value("download_error").toString(), QStringLiteral("DOWNLOAD"));
        EXPECT_TRUE(v.value(tesk::core::DOWNLOAD_DB_UPDATED_VARIABLE).toBool());
        EXPECT_FALSE(v.contains("downloadedFilePath"));
        if (c.expected == -1) {
            EXPECT_EQ(v.value("file_info.file_size").toLongLong(), 0);
        }
        if (c.warning != 0) {
            EXPECT_EQ(log.countId(c.warning), 1);
        }
        EXPECT_TRUE(cachedRequest(DATA_ID));
        EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
    }
}

// The maxima hold only sizes the block learns or counts.
TEST_F(DownloadFileIT, AKnownSizeAboveTheMaximaIsNotRefusedHere)
{
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    pending();
    const QVariantMap v = download(server.url(QStringLiteral("/a")), 5, 0);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
    QFile::remove(v.value("downloadedFilePath").toString());
}

// The file closes while the last percentage seen is 99: the request still
// ends at 100 with the whole size.
TEST_F(DownloadFileIT, ADownloadLastSeenAt99EndsAt100)
{
    TestResponse slowTail = testsupport::httpResponse(200, QByteArray(99, 'x'), "Content-Length: 100\r\n");
    slowTail.pieces = {QByteArray(1, 'x')};
    slowTail.pieceIntervalMs = 1500;
    TestHttpServer server([&](const TestRequest&) { return slowTail; });
    pending();
    std::atomic<int> seen{-2};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            if (const std::unique_ptr<ScanRequest> request = cachedRequest(DATA_ID); request && request->downloadProgress == 99)
                seen = 99;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const QVariantMap v = download(server.url(QStringLiteral("/a")), 100);
    watching = false;
    watcher.join();
    EXPECT_EQ(seen.load(), 99);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
    const std::unique_ptr<ScanRequest> request = cachedRequest(DATA_ID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->downloadProgress, 100);
    EXPECT_EQ(request->downloadedBytes, 100);
    QFile::remove(v.value("downloadedFilePath").toString());
}

// Through a run with a front end: the client gets the data id at once and
// the channel goes, unless the scan is synchronous, which keeps it.
TEST_F(DownloadFileIT, TheClientIsAnsweredUnlessTheScanIsSynchronous)
{
    tesk::core::CoreWorkflowBlockRegistry blocks;
    blocks.addBlock<intaketest::CaptureRunBlock>();
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/downloadblockstest"), &blocks, QStringList());
    factory.setServices(&registry);
    TestHttpServer server([](const TestRequest&) { return ok("hello"); });
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "polled");
        db->clearCache();
        sql(QStringLiteral("DELETE FROM scan.file"));
        pending();
        intaketest::Capture::instance().reset();
        const std::optional<tesk::protocol::BackendMsg> reply = exchangetest::serveRequestWithBody(
            &factory,
            exchangetest::headMessage(tesk::protocol::FrontendMsg_Head::HTTP_POST, sync ? "/syncdownload" : "/download"),
            {}, values(server.url(QStringLiteral("/a")), 5));
        const std::optional<intaketest::Captured> captured = intaketest::Capture::instance().wait();
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->channelHeld, sync);
        EXPECT_EQ(captured->variables.value("download_status").toInt(), int(DownloadStatus::DownloadSuccess));
        if (sync) {
            EXPECT_FALSE(reply);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->response().code(), 200);
            EXPECT_EQ(exchangetest::bodyObject(*reply), (QJsonObject{{QStringLiteral("data_id"), DATA_ID}}));
        }
        QFile::remove(captured->variables.value("downloadedFilePath").toString());
    }
}

// An engine that closes files 8 s after a download ended: the block's five
// waits run out first, and the engine, which then still writes to the
// resource, releases it and the file when it is done.
class SlowClosingDownloader : public tesk::core::BaseDownloader
{
protected:
    void handleFinishedRequest(tesk::core::BaseDownloadContext* context) override
    {
        QTimer::singleShot(8000, this, [this, context] { BaseDownloader::handleFinishedRequest(context); });
    }
};

TEST_F(DownloadFileIT, AnUnfinishedDownloadOutlivesTheBlockInTheEngine)
{
    SlowClosingDownloader slow;
    slow.setOutboundPolicy(&outbound);
    slow.start();
    registry.add<tesk::core::BaseDownloader>(&slow);
    TestResponse held{"HTTP/1.1 200 OK\r\n\r\nsome", false};
    TestHttpServer server([&held](const TestRequest&) { return held; });
    pending();
    // No time to wait: the run ends while the download goes on.
    download(server.url(QStringLiteral("/a")), -1, 10, 0);
    // The block is gone; the engine still holds the file.
    EXPECT_EQ(filesLeft().size(), 1);
    EXPECT_TRUE(testsupport::spinUntil([&] { return filesLeft().isEmpty(); }, 20000, 50));
    slow.waitForeverForQuit();
}

// A cancel from another thread ends the wait with status 4; the published
// progress of an unknown size is the byte count meanwhile.
TEST_F(DownloadFileIT, ACancelMidwayEndsWithStatusFourAndTheFileGoes)
{
    TestResponse held{"HTTP/1.1 200 OK\r\n\r\nsome bytes", false};
    TestHttpServer server([&held](const TestRequest&) { return held; });
    pending();
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        const bool counted = testsupport::spinUntil(
            [&] {
                const std::unique_ptr<ScanRequest> request = cachedRequest(DATA_ID);
                return request && request->downloadedBytes > 0 && request->downloadProgress == -1;
            },
            30000, 50);
        if (counted) {
            QString error;
            tesk::core::CancelScanBlock::handleCancel(&registry, {DATA_ID}, error);
            cancelled = error.isEmpty();
        }
    });
    const QVariantMap v = download(server.url(QStringLiteral("/a")), -1);
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(v.value("download_status").toInt(), int(DownloadStatus::DownloadCancelled));
    EXPECT_EQ(v.value("download_error").toString(), QStringLiteral("DOWNLOAD"));
    EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
}

} // namespace downloadfileblock_it
