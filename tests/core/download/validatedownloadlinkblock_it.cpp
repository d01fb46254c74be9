// "ValidateDownloadLink" as a scan-from-URL request meets it: a definition
// under ":/downloadblockstest" runs the block on a real local socket whose
// other end plays the front end, and the link names a loopback server of
// the test's own that answers the HEAD probe.

#include "core/download/validatedownloadlinkblock.h"

#include "../intake/capturerun.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreworkflowblockregistry.h"
#include "core/download/basedownloader.h"
#include "support/outboundtestsupport.h"
#include "support/testhttpserver.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace validatedownloadlinkblock_it {

using intaketest::Capture;
using intaketest::Captured;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

constexpr qint64 MIB = 1048576;

TestResponse head(int status, const QByteArray& headers)
{
    return TestResponse{"HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n" + headers + "\r\n",
                        true};
}

// One request and how the server answers its probe.
struct Case
{
    const char* name;
    // Headers of the HEAD answer; the status line's status.
    QByteArray headers = {};
    int status = 200;
    // The link: the server's address with this path, or the text as it stands.
    QString path = QStringLiteral("/files/sample.bin");
    std::optional<QString> text = std::nullopt;
    bool local = false;
    std::string body = {};
    qint64 maxProcess = 10;
    qint64 maxDownload = 10;
    exchangetest::Pairs requestHeaders = {};
    // Silent: the server never answers.
    bool silent = false;

    // The outcome: the transition, and for a refusal its code and message.
    const char* mark = "default";
    int code = 0;
    QString message = {};
    // On acceptance the size written; the file name the run ends with (null: untouched).
    qint64 size = -1;
    QString fileName = {};
    // Warnings that must be logged.
    QList<quint64> warnings = {};
};

class ValidateDownloadLinkIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.setOutboundPolicy(&outbound);
        services.add<tesk::core::BaseDownloader>(&engine);
        registry.addBlock<intaketest::CaptureRunBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/downloadblockstest"), &registry,
                                                                    QStringList());
        factory->setServices(&services);
    }

    // Runs the request; what the run's last block saw.
    std::optional<Captured> serve(const QVariantMap& values, const exchangetest::Pairs& headers, const std::string& body)
    {
        Capture::instance().reset();
        exchangetest::serveRequestWithBody(
            factory.get(), exchangetest::headMessage(tesk::protocol::FrontendMsg_Head::HTTP_POST, "/link", headers), body,
            values);
        return Capture::instance().wait();
    }

    testsupport::LoopbackPolicy outbound;
    tesk::core::BaseDownloader engine;
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

TEST_F(ValidateDownloadLinkIT, ALinkIsAcceptedOrRefusedAsItsRequestAndProbeSay)
{
    const QByteArray tenMib = "Content-Length: " + QByteArray::number(10 * MIB) + "\r\n";
    const QByteArray aboveTenMib = "Content-Length: " + QByteArray::number(10 * MIB + 1) + "\r\n";
    const QString downloadLimit =
        QStringLiteral("File size exceeded the maximum DOWNLOAD size permitted by your configuration.");
    const Case cases[] = {
        {.name = "a file path as well", .headers = tenMib, .local = true, .body = "x", .mark = "error", .code = 400,
         .message = "Both filepath and downloadfrom header were given.", .warnings = {4134}},
        {.name = "body data as well", .headers = tenMib, .body = "x", .mark = "error", .code = 400,
         .message = "Both body data and download link were given.", .warnings = {4135}},
        {.name = "a bare word", .text = QStringLiteral("sample"), .mark = "error", .code = 400,
         .message = "Download url must start with http:// or https://.", .warnings = {4137}},
        {.name = "another scheme", .text = QStringLiteral("ftp://127.0.0.1/sample.bin"), .mark = "error", .code = 400,
         .message = "Download url must start with http:// or https://.", .warnings = {4137}},
        {.name = "a redirect", .headers = "Location: /elsewhere\r\nContent-Length: 0\r\n", .status = 302,
         .mark = "error", .code = 400, .message = "Redirect link not supported.", .warnings = {4138}},
        {.name = "404 without a length", .status = 404, .size = -1, .fileName = "sample.bin",
         .warnings = {4139, 4141}},
        {.name = "405 without a length", .status = 405, .size = -1, .fileName = "sample.bin",
         .warnings = {4139, 4141}},
        {.name = "no answer", .silent = true, .size = -1, .fileName = "sample.bin", .warnings = {4139, 4141}},
        {.name = "length 0", .headers = "Content-Length: 0\r\n", .size = 0, .fileName = "sample.bin",
         .warnings = {4144}},
        {.name = "10 MiB within both limits of 10", .headers = tenMib, .size = 10 * MIB, .fileName = "sample.bin"},
        {.name = "one byte above the download limit", .headers = aboveTenMib, .maxProcess = 10, .maxDownload = 10,
         .mark = "error", .code = 500, .message = downloadLimit, .fileName = "sample.bin", .warnings = {4142}},
        {.name = "above the processing limit only", .headers = aboveTenMib, .maxProcess = 10, .maxDownload = 20,
         .mark = "error", .code = 500,
         .message = "Failed to request scan. File size exceeded the maximum size permitted by your configuration.",
         .fileName = "sample.bin", .warnings = {4143}},
        {.name = "limits of 0", .headers = "Content-Length: 1\r\n", .maxProcess = 0, .maxDownload = 0,
         .mark = "error", .code = 500, .message = downloadLimit, .fileName = "sample.bin", .warnings = {4142}},
        {.name = "quoted name", .headers = "Content-Length: 5\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n",
         .size = 5, .fileName = "report.pdf"},
        {.name = "single-quoted name", .headers = "Content-Length: 5\r\nContent-Disposition: attachment; filename='report.pdf'\r\n",
         .size = 5, .fileName = "report.pdf"},
        {.name = "bare name", .headers = "Content-Length: 5\r\nContent-Disposition: attachment; filename=report.pdf\r\n",
         .size = 5, .fileName = "report.pdf"},
        {.name = "only the extended name",
         .headers = "Content-Length: 5\r\nContent-Disposition: attachment; filename*=UTF-8''report.pdf\r\n",
         .path = QStringLiteral("/files/my%20sample.bin"), .size = 5, .fileName = "my sample.bin"},
        {.name = "the client's name", .headers = "Content-Length: 5\r\nContent-Disposition: attachment; filename=report.pdf\r\n",
         .requestHeaders = {{"filename", "mine.txt"}}, .size = 5, .fileName = "mine.txt"},
        {.name = "no name anywhere", .headers = "Content-Length: 5\r\n", .path = QStringLiteral("/"), .size = 5,
         .fileName = "", .warnings = {4140}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&c](const TestRequest&) {
            return c.silent ? TestResponse{QByteArray(), false} : head(c.status, c.headers);
        });
        const QString link = c.text ? *c.text : server.url(c.path).toString();
        exchangetest::Pairs headers = c.requestHeaders;
        headers.push_back({"downloadfrom", link.toStdString()});
        testsupport::LogCapture log;
        const std::optional<Captured> run =
            serve({{"test.url", link}, {"test.local", c.local}, {"test.max_process", c.maxProcess},
                   {"test.max_download", c.maxDownload}},
                  headers, c.body);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->mark.toStdString(), c.mark);
        const QVariantMap& v = run->variables;
        if (QLatin1String(c.mark) == QLatin1String("error")) {
            EXPECT_EQ(v.value("_errorCode").toInt(), c.code);
            EXPECT_EQ(v.value("_errorMsg").toString().toStdString(), c.message.toStdString());
            EXPECT_FALSE(v.contains("link.url"));
            EXPECT_FALSE(v.contains("link.size"));
        } else {
            EXPECT_FALSE(v.contains("_errorCode"));
            EXPECT_EQ(v.value("link.url").toString().toStdString(), link.toStdString());
            EXPECT_EQ(v.value("link.size").typeId(), QMetaType::LongLong);
            EXPECT_EQ(v.value("link.size").toLongLong(), c.size);
        }
        if (c.fileName.isNull()) {
            EXPECT_FALSE(v.contains("rest.header.filename"));
        } else {
            EXPECT_EQ(v.value("rest.header.filename").toString().toStdString(), c.fileName.toStdString());
        }
        for (const quint64 id : c.warnings)
            EXPECT_EQ(log.countId(id), 1) << id;
        if (c.local || (c.code == 400 && c.status == 200)) {
            EXPECT_EQ(server.requestCount(), 0);
        }
        if (c.silent) {
            EXPECT_EQ(server.requestCount(), 1);
        }
    }
}

// No link: the block is not concerned, reads nothing (a body with data would
// be refused) and writes nothing.
TEST_F(ValidateDownloadLinkIT, WithoutALinkNothingIsReadOrWritten)
{
    const std::optional<Captured> run = serve({{"test.local", true}, {"test.max_process", 10}, {"test.max_download", 10}},
                                              {}, "body data");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->mark.toStdString(), "default");
    for (const char* key : {"_errorCode", "_errorMsg", "link.url", "link.size", "rest.header.filename"})
        EXPECT_FALSE(run->variables.contains(QLatin1String(key))) << key;
}

// An empty link never reaches the checks: the option reader refuses it.
TEST_F(ValidateDownloadLinkIT, AnEmptyLinkIsAnInvalidOptionValue)
{
    const std::optional<Captured> run =
        serve({{"test.url", QString()}, {"test.max_process", 10}, {"test.max_download", 10}}, {}, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->mark.toStdString(), "error");
    // The option reader's refusal of a wrong-typed value, not the block's.
    EXPECT_EQ(run->variables.value("_errorCode").toInt(), 400);
    const QVariant message = run->variables.value("_errorMsg");
    const QString text = message.typeId() == QMetaType::QVariantMap ? message.toMap().value("err").toString()
                                                                    : message.toString();
    EXPECT_EQ(text.toStdString(), "Invalid value type for option 'url'");
}

// Capitals in the scheme pass the scheme check; the probe of an HTTPS link to
// a plain server gets no answer and the link goes on with an unknown size.
TEST_F(ValidateDownloadLinkIT, ASchemeInCapitalsPasses)
{
    TestHttpServer server([](const TestRequest&) { return head(200, "Content-Length: 5\r\n"); });
    const QString link = QStringLiteral("HTTPS://127.0.0.1:%1/files/sample.bin").arg(server.port());
    const std::optional<Captured> run =
        serve({{"test.url", link}, {"test.max_process", 10}, {"test.max_download", 10}}, {}, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->mark.toStdString(), "default");
    EXPECT_EQ(run->variables.value("link.url").toString(), link);
}

} // namespace validatedownloadlinkblock_it
